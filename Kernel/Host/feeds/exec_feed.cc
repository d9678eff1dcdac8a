#include "Kernel/Host/feeds/exec_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Kernel/Host/feeds/permission_groups.h"
#include "Kernel/Host/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/live_process_query.h"

namespace driverhost {

using namespace kernelemu;

namespace {

constexpr uint64_t kPage = 4096;

// The bytes from `address` to the end of its page, at most `size`: a read
// that stays in one page never runs into the unmapped page after it.
size_t InPage(uint64_t address, size_t size) {
  return static_cast<size_t>(std::min<uint64_t>(size, kPage - address % kPage));
}

// Reads the NUL-ended string at `pointer` of the waiting process's memory
// onto `*text`; false when a read fails or the string passes `limit`
// bytes.
bool ReadString(const ProcMemory& memory, uint64_t pointer, size_t limit, std::string* text) {
  char chunk[kPage];
  for (;;) {
    const uint64_t at = pointer + text->size();
    const ssize_t n = memory.Read(at, chunk, InPage(at, sizeof chunk));
    if (n <= 0) return false;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
    text->append(chunk, end != nullptr ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n));
    if (text->size() > limit) return false;
    if (end != nullptr) return true;
  }
}

// Reads a NUL-ended pointer array and the strings it points to from the
// memory of the waiting process (at most kMaxExecArguments strings of at
// most kMaxExecArgumentBytes in all, NULs not counted); false when a read
// fails or the strings pass the byte cap.
bool ReadStringVector(const ProcMemory& memory, uint64_t address, std::vector<std::string>* out) {
  size_t total = 0;
  uint64_t pointers[kPage / 8];
  size_t held = 0, next = 0;  // pointers read ahead, and the next one's index
  for (size_t i = 0; i < kMaxExecArguments; ++i) {
    if (next == held) {
      const uint64_t at = address + i * 8;
      const ssize_t n = memory.Read(at, pointers, InPage(at, sizeof pointers));
      if (n < 8) return false;
      held = static_cast<size_t>(n) / 8;
      next = 0;
    }
    const uint64_t pointer = pointers[next++];
    if (pointer == 0) return true;
    std::string text;
    if (!ReadString(memory, pointer, kMaxExecArgumentBytes - total, &text)) return false;
    total += text.size();
    out->push_back(std::move(text));
  }
  return true;
}

// The system call the task waits in (`tid` of process `pid`, 0: the
// process's first thread). A task shows "running" there until it is off
// its processor, and an exec that has just raised its permission event may
// not have gone to sleep for the answer yet (on a busy machine it may wait
// long for a processor); it will, since it waits for that answer, so its
// call is read again until it shows one (for kRunningWait at most). False
// when the task is in no call, is gone, or went on running.
bool ReadWaitingCall(int pid, int tid, ProcSyscall* call) {
  constexpr auto kRunningWait = std::chrono::seconds(2);
  char name[48];
  if (tid == 0) {
    std::snprintf(name, sizeof name, "syscall");
  } else {
    std::snprintf(name, sizeof name, "task/%d/syscall", tid);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    std::string text;
    if (!ReadProcLine(pid, name, &text, 512)) return false;
    if (ParseProcSyscall(text, call)) return true;
    if (text.rfind("running", 0) != 0) return false;
    if (std::chrono::steady_clock::now() - start >= kRunningWait) return false;
    if (attempt < 16) {
      sched_yield();
    } else {
      const timespec pause{0, 20000};  // paces the reads only
      nanosleep(&pause, nullptr);
    }
  }
}

bool IsExecCall(const ProcSyscall& call) {
  return call.number == SYS_execve || call.number == SYS_execveat;
}

// The exec call a thread of `pid` waits in: its first thread's, else (an
// exec from another thread of a threaded program) the one of its threads
// that is in an exec call.
bool FindExecCall(int pid, ProcSyscall* call) {
  if (ReadWaitingCall(pid, 0, call) && IsExecCall(*call)) return true;
  bool found = false;
  ForEachThreadId(pid, [&](int tid) {
    if (!found && tid != pid) found = ReadWaitingCall(pid, tid, call) && IsExecCall(*call);
  });
  return found;
}

// The arguments of the exec call `call` that `pid` waits in.
std::vector<std::string> ArgumentsOfCall(int pid, const ProcSyscall& call) {
  std::vector<std::string> arguments;
  const uint64_t argv = call.number == SYS_execve ? call.args[1] : call.args[2];
  if (argv == 0) return arguments;
  const ProcMemory memory(pid);
  if (!ReadStringVector(memory, argv, &arguments)) arguments.clear();
  return arguments;
}

// The file (its inode and device) that the exec call `call` of `pid`
// names, as the process sees it: its path through the process's root,
// working directory or directory descriptor; false when it cannot be read.
bool NamedFile(int pid, const ProcSyscall& call, uint64_t* inode, uint64_t* device) {
  const bool at = call.number == SYS_execveat;
  std::string name;
  if (!ReadString(ProcMemory(pid), at ? call.args[1] : call.args[0], 4096, &name)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string path;
  if (!name.empty() && name[0] == '/') {
    path = proc + "/root" + name;
  } else {
    const int dirfd = at ? static_cast<int>(call.args[0]) : AT_FDCWD;
    path = (dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd)) +
           (name.empty() ? "" : "/" + name);  // empty: execveat of the descriptor itself
  }
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return false;
  *inode = file.st_ino;
  *device = file.st_dev;
  return true;
}

}  // namespace

std::vector<std::string> ExecArguments(int pid) {
  // The exec waits inside the system call, before the new image replaces
  // the old one: /proc/<pid>/cmdline still shows the caller's arguments
  // (another program's, or the same program's before the exec), while the
  // call's own arguments are still in the caller's memory. Those or none:
  // what the process shows of itself is never the exec's.
  ProcSyscall call;
  if (!FindExecCall(pid, &call)) return {};
  return ArgumentsOfCall(pid, call);
}

bool ExecFeed::Start(const std::vector<std::string>& directories, Decide decide,
                     std::string* error) {
  decide_ = std::move(decide);
  own_pid_ = getpid();
  fanotify_fd_ =
      fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fanotify_fd_ < 0) {
    *error = std::string("fanotify_init: ") + std::strerror(errno);
    return false;
  }
  // Above every other descriptor: a host that dies releases this group
  // first, which lets every exec it holds go (permission_groups.h).
  fanotify_fd_ = RaisePermissionGroup(fanotify_fd_, PermissionGroupPlace::kExec);
  for (const std::string& directory : directories) {
    if (fanotify_mark(fanotify_fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      directory.c_str()) != 0) {
      *error = "fanotify_mark " + directory + ": " + std::strerror(errno);
      close(fanotify_fd_);
      fanotify_fd_ = -1;
      return false;
    }
  }
  VerdictBound::Hooks hooks;
  hooks.allow = [this](int fd) { Answer(fd, true); };
  hooks.drain = [this] { return AllowUnread(); };
  if (!bound_.Start(kVerdictBoundMs, kDeciders, std::move(hooks), error)) {
    Stop();
    return false;
  }
  FeedReader::Loop loop;
  loop.sources = [this] { return std::vector<pollfd>{{fanotify_fd_, POLLIN, 0}}; };
  loop.handle = [this](const pollfd* sources) { return ReadEvents(sources[0]); };
  loop.readers = kDeciders;
  if (!reader_.Start(std::move(loop), error)) {
    Stop();
    return false;
  }
  return true;
}

void ExecFeed::Stop() {
  reader_.Stop();
  bound_.Stop();
  // Closing the group lets every exec still waiting run.
  if (fanotify_fd_ >= 0) close(fanotify_fd_);
  fanotify_fd_ = -1;
}

void ExecFeed::Answer(int fd, bool allow) {
  const fanotify_response response{static_cast<__s32>(fd),
                                   static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
  // Fails only while the group closes, which lets the exec go as well.
  (void)!write(fanotify_fd_, &response, sizeof response);
}

void ExecFeed::Respond(int fd, bool allow) {
  Answer(fd, allow);
  close(fd);
}

size_t ExecFeed::AllowUnread() {
  size_t answered = 0;
  fanotify_event_metadata event;
  // The group is read without blocking: until it is empty.
  while (read(fanotify_fd_, &event, sizeof event) >= static_cast<ssize_t>(FAN_EVENT_METADATA_LEN)) {
    if (event.vers != FANOTIFY_METADATA_VERSION) continue;
    if ((event.mask & FAN_Q_OVERFLOW) != 0) {
      overflows_.fetch_add(1, std::memory_order_relaxed);
    } else if (event.fd >= 0) {
      Respond(event.fd, true);
      if (static_cast<pid_t>(event.pid) != own_pid_) ++answered;
    }
  }
  return answered;
}

bool ExecFeed::ReadEvents(const pollfd& source) {
  if ((source.revents & POLLIN) == 0) return true;
  // One event at a time: the events after it wake the other readers.
  fanotify_event_metadata event;
  const ssize_t n = read(fanotify_fd_, &event, sizeof event);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n < static_cast<ssize_t>(FAN_EVENT_METADATA_LEN) || event.vers != FANOTIFY_METADATA_VERSION) {
    return true;
  }
  if ((event.mask & FAN_Q_OVERFLOW) != 0) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
  } else if (event.fd >= 0) {
    if (static_cast<pid_t>(event.pid) == own_pid_) {
      Respond(event.fd, true);  // the host's own execs go at once
    } else {
      Handle(event.fd, event.pid);
    }
  }
  return true;
}

void ExecFeed::Handle(int fd, int pid) {
  const uint64_t ticket = bound_.Hold(fd);
  ProcessFacts facts;
  facts.process_id = static_cast<uint64_t>(pid);
  if (!ReadParentPid(pid, &facts.parent_process_id)) facts.parent_process_id = 0;
  // The creation time every other lookup of the process gives (its fork,
  // from its stat line): a response that checks it before ending the
  // process must find the same one. The time of the exec where the line
  // cannot be read.
  ProcStat stat;
  ExecImage image;
  if (ReadProcStat(pid, &stat)) image.task_start_ticks = stat.start_ticks;
  facts.create_time =
      image.task_start_ticks != 0 ? winemu::CreateTimeOfStartTicks(image.task_start_ticks) : 0;
  if (facts.create_time == 0) facts.create_time = KeQuerySystemTimePrecise();
  image.parent_pid = facts.parent_process_id;
  struct stat file;
  if (fstat(fd, &file) == 0) {
    image.inode = file.st_ino;
    image.device = file.st_dev;
  }
  // The real user of the waiting process (its status line's first "Uid").
  std::string uid;
  if (ReadProcStatusField(pid, "Uid", &uid)) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (end != uid.c_str()) facts.linux_uid = static_cast<int64_t>(value);
  }
  facts.image_path = NtPathOfLinuxPath(DescriptorPath(fd));
  CreateNotice notice;
  notice.parent_process_id = facts.parent_process_id;
  notice.creating_process_id = facts.parent_process_id;
  notice.image_file_name = facts.image_path;
  ProcSyscall call;
  if (FindExecCall(pid, &call)) {
    notice.command_line = winemu::BuildCommandLineAsRun(ArgumentsOfCall(pid, call));
    image.stack_pointer = call.stack_pointer;
    image.program_counter = call.program_counter;
    if (!NamedFile(pid, call, &image.named_inode, &image.named_device)) {
      image.named_inode = image.named_device = 0;
    }
  } else {
    notice.command_line = winemu::BuildCommandLineAsRun({});
  }
  const bool allow = NT_SUCCESS(decide_(facts, notice, image));
  // A verdict after the bound comes too late: the exec runs already.
  if (bound_.Settle(ticket)) Answer(fd, allow);
  close(fd);
}

}  // namespace driverhost
