#include "Kernel/DriverHost/feeds/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Kernel/KernelEmu/kernel_services.h"
#include "winemu/processes/proc_stat.h"

namespace driverhost {

namespace {

// "/proc/<pid>/<name>" or "/proc/self/<name>" into `out`.
void ProcPath(int pid, const char* name, char (&out)[64]) {
  if (pid == 0) {
    std::snprintf(out, sizeof out, "/proc/self/%s", name);
  } else {
    std::snprintf(out, sizeof out, "/proc/%d/%s", pid, name);
  }
}

// The next blank-separated word of `text` from `*at` (empty at the end).
std::string_view NextWord(std::string_view text, size_t* at) {
  while (*at < text.size() && (text[*at] == ' ' || text[*at] == '\n')) ++*at;
  const size_t start = *at;
  while (*at < text.size() && text[*at] != ' ' && text[*at] != '\n') ++*at;
  return text.substr(start, *at - start);
}

// A whole word as a number (a leading '-' kept as its two's complement).
bool ParseNumber(std::string_view word, int base, uint64_t* value) {
  const char* begin = word.data();
  const char* end = word.data() + word.size();
  std::from_chars_result result{};
  if (!word.empty() && word[0] == '-') {
    int64_t negative = 0;
    result = std::from_chars(begin, end, negative, base);
    *value = static_cast<uint64_t>(negative);
  } else {
    result = std::from_chars(begin, end, *value, base);
  }
  return !word.empty() && result.ec == std::errc() && result.ptr == end;
}

}  // namespace

bool ParseProcStat(std::string_view text, ProcStat* stat) {
  winemu::ProcStat line;
  if (!winemu::ParseProcStat(text, &line)) return false;
  stat->pid = line.pid;
  stat->name = std::move(line.comm);
  stat->state = line.state;
  stat->parent_pid = line.ppid;
  stat->utime_ticks = line.utime_ticks;
  stat->stime_ticks = line.stime_ticks;
  stat->start_ticks = line.start_time_ticks;
  return true;
}

bool ParseProcSyscall(std::string_view text, ProcSyscall* call) {
  size_t at = 0;
  uint64_t number = 0;
  const std::string_view first = NextWord(text, &at);
  if (first.empty() || first[0] == '-' || !ParseNumber(first, 10, &number)) return false;
  call->number = static_cast<long>(number);
  call->stack_pointer = 0;
  call->program_counter = 0;
  for (uint64_t& arg : call->args) {
    std::string_view word = NextWord(text, &at);
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      word.remove_prefix(2);
    }
    if (!ParseNumber(word, 16, &arg)) return false;
  }
  // The stack pointer and program counter follow; a line without them
  // (or with other words there) leaves both 0.
  uint64_t registers[2] = {};
  for (uint64_t& value : registers) {
    std::string_view word = NextWord(text, &at);
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      word.remove_prefix(2);
    }
    if (word.empty() || !ParseNumber(word, 16, &value)) return true;
  }
  call->stack_pointer = registers[0];
  call->program_counter = registers[1];
  return true;
}

std::vector<std::string> SplitNulList(std::string_view data) {
  std::vector<std::string> parts;
  SplitNulListInto(data, &parts);
  return parts;
}

void SplitNulListInto(std::string_view data, std::vector<std::string>* parts) {
  size_t count = 0;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view part = data.substr(at, end - at);
    if (count < parts->size()) {
      (*parts)[count].assign(part);  // into the string's own buffer
    } else {
      parts->emplace_back(part);
    }
    ++count;
    at = end + 1;
  }
  parts->resize(count);
}

bool ReadProcFile(int pid, const char* name, std::string* text, size_t limit) {
  char path[64];
  ProcPath(pid, name, path);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char chunk[4096];
  bool ok = true;
  while (text->size() < limit) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(chunk, std::min(static_cast<size_t>(n), limit - text->size()));
  }
  close(fd);
  return ok;
}

bool ReadProcLine(int pid, const char* name, std::string* text, size_t limit) {
  char path[64];
  ProcPath(pid, name, path);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  ssize_t n;
  do {
    n = read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  text->assign(chunk, std::min(static_cast<size_t>(n), limit));
  return true;
}

bool ReadProcStat(int pid, ProcStat* stat) {
  std::string text;
  return ReadProcLine(pid, "stat", &text, 4096) && ParseProcStat(text, stat);
}

bool ReadProcSyscall(int pid, ProcSyscall* call) {
  std::string text;
  return ReadProcLine(pid, "syscall", &text, 512) && ParseProcSyscall(text, call);
}

namespace {

// What the pidfd of a process tells of it (Linux 6.13 and later).
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroup_id;
  uint32_t pid, tgid, ppid;
  uint32_t ids[8];  // real, effective, saved and file system user and group ids
  uint32_t spare;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoPid = 1;

}  // namespace

bool ReadParentPid(int pid, uint64_t* parent_pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd >= 0) {
    PidfdInfo info{};
    info.mask = kPidfdInfoPid;
    const int asked = ioctl(pidfd, kPidfdGetInfo, &info);
    close(pidfd);
    if (asked == 0 && (info.mask & kPidfdInfoPid) != 0) {
      *parent_pid = info.ppid;
      return true;
    }
  }
  // A kernel that cannot tell it through the pidfd.
  ProcStat stat;
  if (!ReadProcStat(pid, &stat)) return false;
  *parent_pid = stat.parent_pid;
  return true;
}

// A seam only tests and the benchmarks drive: they read a process's arguments.
std::vector<std::string> ReadProcCommandLine(int pid) {
  std::string text;
  if (!ReadProcFile(pid, "cmdline", &text)) return {};
  return SplitNulList(text);
}

bool ReadProcStatusField(int pid, std::string_view field, std::string* value) {
  std::string text;
  if (!ReadProcFile(pid, "status", &text, 16384)) return false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    if (line.size() > field.size() && line.substr(0, field.size()) == field &&
        line[field.size()] == ':') {
      std::string_view rest = line.substr(field.size() + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      value->assign(rest);
      return true;
    }
    at = end + 1;
  }
  return false;
}

uint64_t ProcessOfThread(int tid) {
  std::string tgid;
  return ReadProcStatusField(tid, "Tgid", &tgid) ? std::strtoull(tgid.c_str(), nullptr, 10) : 0;
}

bool ReadProcOwner(int pid, uid_t* uid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat facts {};
  if (::stat(path, &facts) != 0) return false;
  *uid = facts.st_uid;
  return true;
}

namespace {

// Calls `each` with every numeric entry of a /proc directory.
void ForEachNumericEntry(const char* directory, const std::function<void(int id)>& each) {
  DIR* listing = opendir(directory);
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    int id = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto parsed = std::from_chars(entry->d_name, end, id);
    if (parsed.ec == std::errc() && parsed.ptr == end && id > 0) each(id);
  }
  closedir(listing);
}

}  // namespace

void ForEachThreadId(int pid, const std::function<void(int tid)>& each) {
  char directory[64];
  ProcPath(pid, "task", directory);
  ForEachNumericEntry(directory, each);
}

namespace {

// This process's descriptor directory, opened once (per process: a fork's
// child opens its own): a link read in it walks no /proc path.
struct DescriptorDirectory {
  pid_t pid = 0;
  int fd = -1;
};
std::atomic<DescriptorDirectory*> descriptor_directory{nullptr};

int OwnDescriptorDirectory() {
  const auto pid = static_cast<pid_t>(kernelemu::OwnProcessId());
  DescriptorDirectory* known = descriptor_directory.load(std::memory_order_acquire);
  if (known != nullptr && known->pid == pid) return known->fd;
  const int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto* opened = new DescriptorDirectory{pid, fd};
  if (descriptor_directory.compare_exchange_strong(known, opened, std::memory_order_acq_rel)) {
    return fd;  // kept for the process's life (an earlier one's, a fork's, too)
  }
  // Another thread opened it first.
  close(fd);
  delete opened;
  return known != nullptr && known->pid == pid ? known->fd : -1;
}

}  // namespace

std::string DescriptorPath(int fd) {
  char target[4096];
  ssize_t n = -1;
  // The entry's name, the number's digits (made per exec: no formatting).
  char name[16];
  *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
  if (const int directory = OwnDescriptorDirectory(); directory >= 0) {
    // The directory's own number is no descriptor of the caller's (one it
    // closed before the directory took its number).
    if (fd == directory) return std::string();
    n = readlinkat(directory, name, target, sizeof target - 1);
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, target, sizeof target - 1);
  }
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

ssize_t ProcMemory::Read(uint64_t address, void* out, size_t size) const {
  if (pid_ <= 0) return -1;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  return process_vm_readv(pid_, &local, 1, &remote, 1, 0);
}

size_t ProcMemory::ReadSpans(RemoteSpan* spans, size_t count) const {
  for (size_t i = 0; i < count; ++i) spans[i].read = false;
  if (pid_ <= 0) return 0;
  iovec local[kSpansPerCall];
  iovec remote[kSpansPerCall];
  size_t whole = 0;
  size_t next = 0;
  while (next < count) {
    const size_t batch = std::min(count - next, kSpansPerCall);
    for (size_t i = 0; i < batch; ++i) {
      local[i] = {spans[next + i].out, spans[next + i].size};
      remote[i] = {reinterpret_cast<void*>(static_cast<uintptr_t>(spans[next + i].address)),
                   spans[next + i].size};
    }
    const ssize_t n = process_vm_readv(pid_, local, batch, remote, batch, 0);
    if (n < 0 && errno != EFAULT) return whole;  // the process is gone or out of reach
    // The call reads the spans in their order and stops at the first byte
    // it cannot read: the spans before it are whole, that one is not.
    size_t left = n < 0 ? 0 : static_cast<size_t>(n);
    size_t done = 0;
    while (done < batch && spans[next + done].size <= left) {
      left -= spans[next + done].size;
      spans[next + done].read = true;
      ++done;
    }
    whole += done;
    next += done;
    if (done < batch) ++next;  // the span it stopped in is left unread
  }
  return whole;
}

}  // namespace driverhost
