#include "winemu/processes/processes.h"

#include "winemu/processes/process_launch.h"
#include "winemu/security/process_trust.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <typeinfo>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/files/volumes.h"

namespace winemu {
namespace internal {

bool ReadProcFile(DWORD pid, const char* name, std::string* contents) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  *contents = std::move(data);
  return true;
}

bool ReadProcLink(DWORD pid, const std::string& name, std::string* target) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  char buffer[4096];
  ssize_t got = ::readlink(path.c_str(), buffer, sizeof(buffer));
  if (got < 0 || static_cast<size_t>(got) >= sizeof(buffer)) return false;
  target->assign(buffer, static_cast<size_t>(got));
  return true;
}

bool ReadProcStat(DWORD pid, DWORD tid, ProcStat* stat) {
  std::string text;
  const std::string name = tid == 0 ? "stat" : "task/" + std::to_string(tid) + "/stat";
  if (!ReadProcFile(pid, name.c_str(), &text)) return false;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields start after the last closing parenthesis.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  stat->comm = text.substr(open + 1, close - open - 1);
  std::vector<std::string> fields;
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // fields[0] is field 3 of the file (the state).
  if (fields.size() < 21) return false;
  auto number = [&](size_t field) -> uint64_t {
    return std::strtoull(fields[field - 3].c_str(), nullptr, 10);
  };
  stat->state = fields[0].empty() ? '?' : fields[0][0];
  stat->ppid = static_cast<DWORD>(number(4));
  stat->utime_ticks = number(14);
  stat->stime_ticks = number(15);
  stat->priority = std::strtoll(fields[18 - 3].c_str(), nullptr, 10);
  stat->num_threads = number(20);
  stat->start_time_ticks = number(22);
  stat->vsize = number(23);
  return true;
}

bool ReadProcStatusNumber(DWORD pid, const char* field, uint64_t* value) {
  std::string text;
  if (!ReadProcFile(pid, "status", &text)) return false;
  const std::string key = std::string(field) + ":";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, key.size(), key) == 0) {
      const char* start = text.c_str() + at + key.size();
      while (*start == ' ' || *start == '\t') ++start;
      char* stop = nullptr;
      unsigned long long parsed = std::strtoull(start, &stop, 10);
      if (stop == start) return false;
      *value = parsed;
      return true;
    }
    at = end + 1;
  }
  return false;
}

ProcessObject::~ProcessObject() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessObject::IsCurrent() const { return pid_ == static_cast<DWORD>(::getpid()); }

bool ProcessObject::IsAlive() const {
  if (IsCurrent()) return true;
  if (pidfd_ >= 0) {
    // A pidfd turns readable when its process has exited.
    pollfd poll_fd{pidfd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, 0) > 0) return false;
  }
  ProcStat stat;
  if (!ReadProcStat(pid_, 0, &stat)) return false;
  return stat.start_time_ticks == start_time_ && stat.state != 'Z' && stat.state != 'X';
}

DescriptorObject::~DescriptorObject() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<ProcessObject> ResolveProcess(HANDLE handle, ACCESS_MASK all_of, ACCESS_MASK any_of,
                                              DWORD* error) {
  std::shared_ptr<ProcessObject> process;
  if (handle == GetCurrentProcess()) {
    process =
        std::make_shared<ProcessObject>(static_cast<DWORD>(::getpid()), 0, -1, PROCESS_ALL_ACCESS);
  } else {
    process = ReferenceHandle<ProcessObject>(handle);
  }
  if (!process) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((process->access() & all_of) != all_of ||
      (any_of != 0 && (process->access() & any_of) == 0)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return process;
}

std::shared_ptr<ThreadObject> ResolveThread(HANDLE handle, ACCESS_MASK all_of, ACCESS_MASK any_of,
                                            DWORD* error) {
  std::shared_ptr<ThreadObject> thread;
  if (handle == GetCurrentThread()) {
    thread = std::make_shared<ThreadObject>(GetCurrentThreadId(), static_cast<DWORD>(::getpid()),
                                            THREAD_ALL_ACCESS);
  } else {
    thread = ReferenceHandle<ThreadObject>(handle);
  }
  if (!thread) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((thread->access() & all_of) != all_of || (any_of != 0 && (thread->access() & any_of) == 0)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return thread;
}

ACCESS_MASK DescriptorAccess(DWORD pid, int fd) {
  std::string info;
  if (!ReadProcFile(pid, ("fdinfo/" + std::to_string(fd)).c_str(), &info)) return 0;
  const size_t at = info.find("flags:");
  if (at == std::string::npos) return 0;
  const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return FILE_GENERIC_READ;
    case O_WRONLY:
      return FILE_GENERIC_WRITE;
    default:
      return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  }
}

}  // namespace internal

using internal::DescriptorObject;
using internal::ProcessObject;
using internal::ProcStat;
using internal::ThreadObject;

namespace {

constexpr ACCESS_MASK kProtectedProcessAccess =
    PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE;
constexpr ACCESS_MASK kMemoryAndInformationAccess = PROCESS_VM_READ | PROCESS_VM_WRITE |
                                                    PROCESS_VM_OPERATION |
                                                    PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE;

uint16_t HostMachine() {
#if defined(__aarch64__)
  return IMAGE_FILE_MACHINE_ARM64;
#else
  return IMAGE_FILE_MACHINE_AMD64;
#endif
}

// Process facts that tests set, and the bytes written into synthetic ranges.
struct ProcessState {
  std::mutex lock;
  std::map<DWORD, uint16_t> machines;
  std::set<DWORD> protected_pids;
  ProcessImageHook image_hook;
  std::map<DWORD, uint64_t> image_reads;
  // (pid, start time) -> address -> byte.
  std::map<std::pair<DWORD, uint64_t>, std::map<uint64_t, uint8_t>> overlays;
  // (pid, start time) -> handle value -> handle.
  std::map<std::pair<DWORD, uint64_t>, std::map<uint64_t, ForeignHandle>> foreign;
  uint64_t next_foreign = kForeignHandleBase;
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

int PidfdOpen(DWORD pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

int PidfdGetfd(int pidfd, int fd) {
  return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// The WOW64 machine of a process: a test override, else the ELF class and
// machine of its executable.
uint16_t ProcessMachine(DWORD pid) {
  {
    ProcessState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = state.machines.find(pid);
    if (it != state.machines.end()) return it->second;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IMAGE_FILE_MACHINE_UNKNOWN;
  unsigned char header[EI_NIDENT + 4] = {};
  const ssize_t got = ::pread(fd, header, sizeof(header), 0);
  ::close(fd);
  if (got < static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return IMAGE_FILE_MACHINE_UNKNOWN;
  }
  if (header[EI_CLASS] != ELFCLASS32) return IMAGE_FILE_MACHINE_UNKNOWN;
  const uint16_t machine =
      static_cast<uint16_t>(header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8));
  if (machine == EM_386) return IMAGE_FILE_MACHINE_I386;
  if (machine == EM_ARM) return IMAGE_FILE_MACHINE_ARMNT;
  return IMAGE_FILE_MACHINE_UNKNOWN;
}

WString LinuxPathToDrivePath(const std::string& linux_path) {
  WString dos;
  if (!linux_path.empty() && linux_path[0] == '/' && LinuxPathToDos(linux_path, &dos)) return dos;
  return Utf8ToUtf16(linux_path);
}

std::vector<std::string> SplitNul(const std::string& data) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    parts.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Reads what the synthetic block says about a live process.
bool ReadImageFacts(const ProcessObject& process, ProcessImageFacts* facts) {
  const DWORD pid = process.pid();
  facts->pid = pid;
  std::string cmdline;
  if (!internal::ReadProcFile(pid, "cmdline", &cmdline)) return false;
  facts->command_line = BuildWindowsCommandLine(SplitNul(cmdline));
  std::string cwd;
  if (internal::ReadProcLink(pid, "cwd", &cwd)) {
    facts->current_directory = LinuxPathToDrivePath(cwd);
    if (facts->current_directory.empty() || facts->current_directory.back() != u'\\') {
      facts->current_directory.push_back(u'\\');
    }
  }
  std::string exe;
  if (internal::ReadProcLink(pid, "exe", &exe)) facts->image_path = LinuxPathToDrivePath(exe);
  std::string environ_text;
  if (internal::ReadProcFile(pid, "environ", &environ_text)) {
    for (const std::string& entry : SplitNul(environ_text)) {
      if (entry.empty()) continue;
      facts->environment += Utf8ToUtf16(entry);
      facts->environment.push_back(u'\0');
    }
  }
  facts->environment.push_back(u'\0');
  for (int fd = 0; fd < 3; ++fd) {
    std::string target;
    facts->std_handles[fd] = internal::ReadProcLink(pid, "fd/" + std::to_string(fd), &target)
                                 ? DescriptorHandleValue(fd)
                                 : 0;
  }
  facts->wow64 = ProcessMachine(pid) == IMAGE_FILE_MACHINE_I386;
  return true;
}

void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
void Put64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

std::vector<uint8_t> TextBytes(const std::u16string& text, bool terminate) {
  std::vector<uint8_t> bytes((text.size() + (terminate ? 1 : 0)) * 2, 0);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

// A text length in bytes as a counted string holds it (at most 0xFFFE).
uint16_t CountedLength(size_t characters) {
  return static_cast<uint16_t>(std::min<size_t>(characters * 2, 0xFFFE));
}

struct Region {
  uint64_t address;
  std::vector<uint8_t> bytes;
};

// Lays the facts out as the system's structures.
std::vector<Region> LayOut(const ProcessImageFacts& facts) {
  std::vector<Region> regions;

  std::vector<uint8_t> peb(0x800, 0);
  Put64(peb, 0x10, 0x0000000140000000ull);  // image base
  Put64(peb, 0x20, facts.parameters64_address);
  Put32(peb, 0x118, 10);  // OS major version
  regions.push_back({kPeb64Address, std::move(peb)});

  std::vector<uint8_t> parameters(0x440, 0);
  Put32(parameters, 0x00, 0x440);
  Put32(parameters, 0x04, 0x440);
  Put32(parameters, 0x08, 1);  // normalised
  Put64(parameters, 0x20, facts.std_handles[0]);
  Put64(parameters, 0x28, facts.std_handles[1]);
  Put64(parameters, 0x30, facts.std_handles[2]);
  const uint16_t cwd_length = CountedLength(facts.current_directory.size());
  Put16(parameters, 0x38, cwd_length);
  Put16(parameters, 0x3A, static_cast<uint16_t>(std::max<int>(cwd_length + 2, 520)));
  Put64(parameters, 0x40, facts.current_directory64_address);
  const uint16_t image_length = CountedLength(facts.image_path.size());
  Put16(parameters, 0x60, image_length);
  Put16(parameters, 0x62, static_cast<uint16_t>(image_length + 2));
  Put64(parameters, 0x68, kImagePath64Address);
  const int command_length = std::clamp<int>(
      CountedLength(facts.command_line.size()) + facts.command_line_length_adjust, 0, 0xFFFF);
  Put16(parameters, 0x70, static_cast<uint16_t>(command_length));
  Put16(parameters, 0x72, static_cast<uint16_t>(std::min(command_length + 2, 0xFFFF)));
  Put64(parameters, 0x78, facts.command_line64_address);
  Put64(parameters, 0x80, kEnvironment64Address);
  Put64(parameters, 0x3F0, facts.environment.size() * 2);
  regions.push_back({facts.parameters64_address, std::move(parameters)});

  regions.push_back({facts.command_line64_address, TextBytes(facts.command_line, true)});
  regions.push_back({facts.current_directory64_address, TextBytes(facts.current_directory, true)});
  regions.push_back({kImagePath64Address, TextBytes(facts.image_path, true)});
  regions.push_back({kEnvironment64Address, TextBytes(facts.environment, false)});

  if (facts.wow64) {
    std::vector<uint8_t> peb32(0x480, 0);
    Put32(peb32, 0x08, 0x00400000);
    Put32(peb32, 0x10, static_cast<uint32_t>(facts.parameters32_address));
    regions.push_back({kPeb32Address, std::move(peb32)});

    std::vector<uint8_t> parameters32(0x2A0, 0);
    Put32(parameters32, 0x00, 0x2A0);
    Put32(parameters32, 0x04, 0x2A0);
    Put32(parameters32, 0x08, 1);
    Put32(parameters32, 0x18, static_cast<uint32_t>(facts.std_handles[0]));
    Put32(parameters32, 0x1C, static_cast<uint32_t>(facts.std_handles[1]));
    Put32(parameters32, 0x20, static_cast<uint32_t>(facts.std_handles[2]));
    Put16(parameters32, 0x24, cwd_length);
    Put16(parameters32, 0x26, static_cast<uint16_t>(std::max<int>(cwd_length + 2, 520)));
    Put32(parameters32, 0x28, static_cast<uint32_t>(facts.current_directory32_address));
    Put16(parameters32, 0x40, static_cast<uint16_t>(command_length));
    Put16(parameters32, 0x42, static_cast<uint16_t>(std::min(command_length + 2, 0xFFFF)));
    Put32(parameters32, 0x44, static_cast<uint32_t>(kCommandLine32Address));
    regions.push_back({facts.parameters32_address, std::move(parameters32)});
    regions.push_back(
        {facts.current_directory32_address, TextBytes(facts.current_directory, true)});
    regions.push_back({kCommandLine32Address, TextBytes(facts.command_line, true)});
  }
  return regions;
}

// The synthetic regions of a process as a read sees them now: the facts,
// the test hook, then the bytes written earlier. Empty when the process is
// gone.
std::vector<Region> CurrentImage(const ProcessObject& process, uint64_t address) {
  ProcessImageFacts facts;
  if (!process.IsAlive() || !ReadImageFacts(process, &facts)) return {};
  ProcessImageHook hook;
  uint64_t read_index = 0;
  ProcessState& state = State();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    hook = state.image_hook;
    if (hook) read_index = state.image_reads[process.pid()]++;
  }
  if (hook) hook(read_index, address, facts);
  std::vector<Region> regions = LayOut(facts);
  std::lock_guard<std::mutex> hold(state.lock);
  auto overlay = state.overlays.find({process.pid(), process.start_time()});
  if (overlay != state.overlays.end()) {
    for (Region& region : regions) {
      auto it = overlay->second.lower_bound(region.address);
      for (; it != overlay->second.end() && it->first < region.address + region.bytes.size();
           ++it) {
        region.bytes[it->first - region.address] = it->second;
      }
    }
  }
  return regions;
}

const Region* FindRegion(const std::vector<Region>& regions, uint64_t address) {
  for (const Region& region : regions) {
    if (address >= region.address && address < region.address + region.bytes.size()) {
      return &region;
    }
  }
  return nullptr;
}

bool InSyntheticRange(uint64_t address, bool wow64) {
  if (address >= kPeb64Address && address < kEnvironment64Address + 0x10000000ull) return true;
  return wow64 && address >= kCurrentDirectory32Address && address < kPeb32Address + 0x1000;
}

// Linux's answer to a memory request, as the Windows call reports it.
void SetMemoryError(int err) {
  SetLastError(err == EPERM || err == EACCES ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
}

std::pair<DWORD, uint64_t> ProcessKey(const ProcessObject& process) {
  return {process.pid(), process.start_time()};
}

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

HANDLE OpenProcess(ACCESS_MASK access, bool /*inherit*/, DWORD pid) {
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ProcStat stat;
  uint64_t tgid = 0;
  if (!internal::ReadProcStat(pid, 0, &stat) || stat.state == 'Z' || stat.state == 'X' ||
      !internal::ReadProcStatusNumber(pid, "Tgid", &tgid) || tgid != pid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool is_protected;
  {
    ProcessState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    is_protected = state.protected_pids.count(pid) != 0;
  }
  ACCESS_MASK granted = access;
  if (access & MAXIMUM_ALLOWED) {
    granted = is_protected ? kProtectedProcessAccess : PROCESS_ALL_ACCESS;
  } else if (access & GENERIC_ALL) {
    granted = (access & ~GENERIC_ALL) | PROCESS_ALL_ACCESS;
  }
  if (is_protected && (granted & ~kProtectedProcessAccess) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Memory and information rights need what ptrace-level access gives: the
  // environment file is readable exactly then.
  if (pid != GetCurrentProcessId() && (granted & kMemoryAndInformationAccess) != 0) {
    const std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
    int probe = ::open(environ_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
      SetLastError(errno == ENOENT || errno == ESRCH ? ERROR_INVALID_PARAMETER
                                                     : ERROR_ACCESS_DENIED);
      return nullptr;
    }
    ::close(probe);
  }
  int pidfd = -1;
  if (pid != GetCurrentProcessId()) {
    pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
      return nullptr;
    }
    // The pid may have been reused between the two reads: the pidfd names
    // whatever runs now, so confirm it is the process whose start was read.
    ProcStat again;
    if (!internal::ReadProcStat(pid, 0, &again) ||
        again.start_time_ticks != stat.start_time_ticks) {
      ::close(pidfd);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  return InsertHandle(std::make_shared<ProcessObject>(pid, stat.start_time_ticks, pidfd, granted));
}

HANDLE OpenThread(ACCESS_MASK access, bool /*inherit*/, DWORD tid) {
  uint64_t tgid = 0;
  ProcStat stat;
  if (tid == 0 || !internal::ReadProcStatusNumber(tid, "Tgid", &tgid) ||
      !internal::ReadProcStat(static_cast<DWORD>(tgid), tid, &stat)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ACCESS_MASK granted = access;
  if (access & (MAXIMUM_ALLOWED | GENERIC_ALL)) granted = THREAD_ALL_ACCESS;
  return InsertHandle(std::make_shared<ThreadObject>(tid, static_cast<DWORD>(tgid), granted));
}

DWORD GetProcessId(HANDLE process) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(process, 0, 0, &error);
  if (!object) {
    SetLastError(error);
    return 0;
  }
  return object->pid();
}

DWORD GetThreadId(HANDLE thread) {
  DWORD error = 0;
  auto object = internal::ResolveThread(thread, 0, 0, &error);
  if (!object) {
    SetLastError(error);
    return 0;
  }
  return object->tid();
}

DWORD GetProcessIdOfThread(HANDLE thread) {
  DWORD error = 0;
  auto object = internal::ResolveThread(thread, 0, 0, &error);
  if (!object) {
    SetLastError(error);
    return 0;
  }
  return object->pid();
}

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, void* info,
                                   DWORD length, DWORD* return_length) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  switch (info_class) {
    case ProcessBasicInformation: {
      if (return_length != nullptr) *return_length = sizeof(PROCESS_BASIC_INFORMATION);
      if (length != sizeof(PROCESS_BASIC_INFORMATION) || info == nullptr) {
        return STATUS_INFO_LENGTH_MISMATCH;
      }
      PROCESS_BASIC_INFORMATION basic{};
      ProcStat stat;
      const bool alive = object->IsAlive() && internal::ReadProcStat(object->pid(), 0, &stat);
      basic.ExitStatus = alive ? STATUS_PENDING : 0;
      basic.PebBaseAddress = alive ? kPeb64Address : 0;
      basic.AffinityMask = 0;
      basic.BasePriority = alive ? static_cast<int32_t>(stat.priority) : 0;
      basic.UniqueProcessId = object->pid();
      basic.InheritedFromUniqueProcessId = alive ? stat.ppid : 0;
      std::memcpy(info, &basic, sizeof(basic));
      return STATUS_SUCCESS;
    }
    case ProcessWow64Information: {
      if (return_length != nullptr) *return_length = sizeof(uint64_t);
      if (length != sizeof(uint64_t) || info == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
      const uint64_t peb32 =
          object->IsAlive() && ProcessMachine(object->pid()) == IMAGE_FILE_MACHINE_I386
              ? kPeb32Address
              : 0;
      std::memcpy(info, &peb32, sizeof(peb32));
      return STATUS_SUCCESS;
    }
    case ProcessProtectionInformation: {
      if (return_length != nullptr) *return_length = 1;
      if (length < 1 || length > 4 || info == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
      std::memset(info, 0, length);
      *static_cast<BYTE*>(info) = object->IsCurrent() ? CurrentProcessProtection()
                                                      : LaunchedProcessProtection(object->pid());
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

bool IsWow64Process2(HANDLE process, uint16_t* process_machine, uint16_t* native_machine) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  if (process_machine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *process_machine = ProcessMachine(object->pid());
  if (native_machine != nullptr) *native_machine = HostMachine();
  return true;
}

bool ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                       size_t* bytes_read) {
  if (bytes_read != nullptr) *bytes_read = 0;
  DWORD error = 0;
  auto object = internal::ResolveProcess(process, PROCESS_VM_READ, 0, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  if (size == 0) return true;
  if (buffer == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  const bool wow64 = ProcessMachine(object->pid()) == IMAGE_FILE_MACHINE_I386;
  if (InSyntheticRange(address, wow64)) {
    const std::vector<Region> regions = CurrentImage(*object, address);
    const Region* region = FindRegion(regions, address);
    if (region == nullptr) {
      SetLastError(ERROR_PARTIAL_COPY);
      return false;
    }
    const size_t offset = static_cast<size_t>(address - region->address);
    const size_t available = region->bytes.size() - offset;
    const size_t copied = std::min(available, size);
    std::memcpy(buffer, region->bytes.data() + offset, copied);
    if (bytes_read != nullptr) *bytes_read = copied;
    if (copied < size) {
      SetLastError(ERROR_PARTIAL_COPY);
      return false;
    }
    return true;
  }
  if (!object->IsAlive()) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t got =
      ::process_vm_readv(static_cast<pid_t>(object->pid()), &local, 1, &remote, 1, 0);
  if (got < 0) {
    SetMemoryError(errno);
    return false;
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<size_t>(got);
  if (static_cast<size_t>(got) < size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  return true;
}

bool WriteProcessMemory(HANDLE process, uint64_t address, const void* buffer, size_t size,
                        size_t* bytes_written) {
  if (bytes_written != nullptr) *bytes_written = 0;
  DWORD error = 0;
  auto object =
      internal::ResolveProcess(process, PROCESS_VM_WRITE | PROCESS_VM_OPERATION, 0, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  if (size == 0) return true;
  if (buffer == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return false;
  }
  const bool wow64 = ProcessMachine(object->pid()) == IMAGE_FILE_MACHINE_I386;
  if (InSyntheticRange(address, wow64)) {
    const std::vector<Region> regions = CurrentImage(*object, address);
    const Region* region = FindRegion(regions, address);
    if (region == nullptr || address - region->address + size > region->bytes.size()) {
      SetLastError(ERROR_NOACCESS);
      return false;
    }
    // Only the bytes that differ from what the block says now are kept, so
    // the fields generated from /proc (lengths, texts) stay live.
    const auto* source = static_cast<const uint8_t*>(buffer);
    const size_t offset = static_cast<size_t>(address - region->address);
    ProcessState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    auto& overlay = state.overlays[ProcessKey(*object)];
    for (size_t i = 0; i < size; ++i) {
      if (source[i] != region->bytes[offset + i]) overlay[address + i] = source[i];
    }
    if (bytes_written != nullptr) *bytes_written = size;
    return true;
  }
  if (!object->IsAlive()) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  iovec local{const_cast<void*>(buffer), size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t put =
      ::process_vm_writev(static_cast<pid_t>(object->pid()), &local, 1, &remote, 1, 0);
  if (put < 0) {
    SetMemoryError(errno);
    return false;
  }
  if (bytes_written != nullptr) *bytes_written = static_cast<size_t>(put);
  if (static_cast<size_t>(put) < size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  return true;
}

int DescriptorFromHandleValue(uint64_t value) {
  if (value < kDescriptorHandleBase || value >= kForeignHandleBase || (value & 3) != 0) return -1;
  return static_cast<int>((value - kDescriptorHandleBase) / 4);
}

std::vector<ForeignHandle> ForeignHandlesOf(DWORD pid) {
  std::vector<ForeignHandle> handles;
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  for (const auto& [key, table] : state.foreign) {
    if (key.first != pid) continue;
    for (const auto& [value, handle] : table) handles.push_back(handle);
  }
  return handles;
}

bool DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     ACCESS_MASK access, bool /*inherit*/, DWORD options) {
  DWORD error = 0;
  auto from = internal::ResolveProcess(source_process, PROCESS_DUP_HANDLE, 0, &error);
  if (!from) {
    SetLastError(error);
    return false;
  }
  std::shared_ptr<ProcessObject> to;
  if (target_process != nullptr) {
    to = internal::ResolveProcess(target_process, PROCESS_DUP_HANDLE, 0, &error);
    if (!to) {
      SetLastError(error);
      return false;
    }
  }
  const uint64_t value = reinterpret_cast<uintptr_t>(source);
  const bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;

  // Find the object behind the source handle.
  std::shared_ptr<HandleObject> object;
  ACCESS_MASK source_access = 0;
  if (from->IsCurrent()) {
    const int fd = DescriptorFromHandleValue(value);
    if (source == GetCurrentProcess() || source == GetCurrentThread()) {
      if (source == GetCurrentProcess()) {
        object = std::make_shared<ProcessObject>(GetCurrentProcessId(), 0, -1, PROCESS_ALL_ACCESS);
        source_access = PROCESS_ALL_ACCESS;
      } else {
        object = std::make_shared<ThreadObject>(GetCurrentThreadId(), GetCurrentProcessId(),
                                                THREAD_ALL_ACCESS);
        source_access = THREAD_ALL_ACCESS;
      }
    } else if (fd >= 0) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      source_access = internal::DescriptorAccess(GetCurrentProcessId(), fd);
      object = std::make_shared<DescriptorObject>(copy, source_access);
    } else {
      object = ReferenceHandleObject(source);
      if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      if (auto process = std::dynamic_pointer_cast<ProcessObject>(object)) {
        source_access = process->access();
      } else if (auto thread = std::dynamic_pointer_cast<ThreadObject>(object)) {
        source_access = thread->access();
      } else if (auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object)) {
        source_access = descriptor->access();
      } else {
        source_access = access;
      }
      if (close_source) CloseHandle(source);
    }
  } else {
    const int fd = DescriptorFromHandleValue(value);
    if (fd >= 0) {
      if (target_process == nullptr && close_source) {
        // A descriptor of another process cannot be closed from outside on
        // Linux; the process keeps it open.
        return true;
      }
      if (!from->IsAlive() || from->pidfd() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      const int copy = PidfdGetfd(from->pidfd(), fd);
      if (copy < 0) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return false;
      }
      source_access = internal::DescriptorAccess(from->pid(), fd);
      object = std::make_shared<DescriptorObject>(copy, source_access);
    } else {
      ProcessState& state = State();
      std::lock_guard<std::mutex> hold(state.lock);
      auto table = state.foreign.find(ProcessKey(*from));
      if (table == state.foreign.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      auto it = table->second.find(value);
      if (it == table->second.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      object = it->second.object;
      source_access = it->second.access;
      if (close_source) table->second.erase(it);
    }
  }

  if (target_process == nullptr) {
    if (target != nullptr) *target = nullptr;
    return true;
  }
  const ACCESS_MASK granted = (options & DUPLICATE_SAME_ACCESS) ? source_access : access;
  if (to->IsCurrent()) {
    HANDLE copy = InsertHandle(object);
    if (target != nullptr) {
      *target = copy;
    } else {
      CloseHandle(copy);
    }
    return true;
  }
  if (!to->IsAlive()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  const uint64_t new_value = state.next_foreign;
  state.next_foreign += 4;
  state.foreign[ProcessKey(*to)][new_value] = ForeignHandle{new_value, object, granted};
  if (target != nullptr) *target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(new_value));
  return true;
}

// ---- Object types -------------------------------------------------------------

namespace {

constexpr const char16_t* kTypeNames[] = {
    u"Directory", u"SymbolicLink", u"Token",     u"Job",     u"Process",       u"Thread",
    u"Event",     u"Mutant",       u"Semaphore", u"Timer",   u"IoCompletion",  u"Section",
    u"Key",       u"ALPC Port",    u"File",      u"Desktop", u"WindowStation", u"Unknown",
};
constexpr uint8_t kFirstTypeIndex = 2;

// The type of a descriptor from its /proc link; null when it does not exist.
const char16_t* DescriptorType(DWORD pid, int fd);

}  // namespace

const char16_t* ObjectTypeNameByIndex(uint8_t type_index) {
  const size_t slot = static_cast<size_t>(type_index) - kFirstTypeIndex;
  if (type_index < kFirstTypeIndex || slot >= std::size(kTypeNames)) return u"Unknown";
  return kTypeNames[slot];
}

uint8_t ObjectTypeIndexByName(WStringView type_name) {
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (type_name == kTypeNames[i]) return static_cast<uint8_t>(i + kFirstTypeIndex);
  }
  return ObjectTypeIndexByName(u"Unknown");
}

const char16_t* HandleObjectTypeName(const HandleObject& object) {
  if (dynamic_cast<const ProcessObject*>(&object) != nullptr) return u"Process";
  if (dynamic_cast<const ThreadObject*>(&object) != nullptr) return u"Thread";
  if (auto* descriptor = dynamic_cast<const DescriptorObject*>(&object)) {
    const char16_t* type = DescriptorType(GetCurrentProcessId(), descriptor->fd());
    return type != nullptr ? type : u"File";
  }
  // The other facilities' classes are told apart by their names.
  const std::string class_name = typeid(object).name();
  struct Rule {
    const char* fragment;
    const char16_t* type;
  };
  static constexpr Rule kRules[] = {
      {"Token", u"Token"},         {"Key", u"Key"},         {"Registry", u"Key"},
      {"Event", u"Event"},         {"Mutant", u"Mutant"},   {"Mutex", u"Mutant"},
      {"Semaphore", u"Semaphore"}, {"Section", u"Section"}, {"Mapping", u"Section"},
      {"Timer", u"Timer"},         {"Job", u"Job"},         {"Completion", u"IoCompletion"},
      {"Port", u"ALPC Port"},      {"File", u"File"},
  };
  for (const Rule& rule : kRules) {
    if (class_name.find(rule.fragment) != std::string::npos) return rule.type;
  }
  return u"File";
}

bool DescriptorTypeName(DWORD pid, int fd, WString* type_name) {
  const char16_t* type = DescriptorType(pid, fd);
  if (type == nullptr) return false;
  *type_name = type;
  return true;
}

namespace {

const char16_t* DescriptorType(DWORD pid, int fd) {
  std::string target;
  if (!internal::ReadProcLink(pid, "fd/" + std::to_string(fd), &target)) return nullptr;
  const char16_t* type = u"File";
  if (target.rfind("anon_inode:", 0) == 0) {
    if (target.find("eventfd") != std::string::npos ||
        target.find("signalfd") != std::string::npos) {
      type = u"Event";
    } else if (target.find("pidfd") != std::string::npos) {
      type = u"Process";
    } else if (target.find("timerfd") != std::string::npos) {
      type = u"Timer";
    } else if (target.find("eventpoll") != std::string::npos) {
      type = u"IoCompletion";
    }
  } else if (target.rfind("/memfd:", 0) == 0) {
    type = u"Section";
  }
  return type;
}

}  // namespace

NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS info_class, void* info, DWORD length,
                       DWORD* return_length) {
  WString type_name;
  ACCESS_MASK granted = 0;
  const uint64_t value = reinterpret_cast<uintptr_t>(handle);
  if (handle == GetCurrentProcess()) {
    type_name = u"Process";
    granted = PROCESS_ALL_ACCESS;
  } else if (handle == GetCurrentThread()) {
    type_name = u"Thread";
    granted = THREAD_ALL_ACCESS;
  } else if (const int fd = DescriptorFromHandleValue(value); fd >= 0) {
    if (!DescriptorTypeName(GetCurrentProcessId(), fd, &type_name)) return STATUS_INVALID_HANDLE;
    granted = internal::DescriptorAccess(GetCurrentProcessId(), fd);
  } else {
    auto object = ReferenceHandleObject(handle);
    if (!object) return STATUS_INVALID_HANDLE;
    type_name = HandleObjectTypeName(*object);
    if (auto process = std::dynamic_pointer_cast<ProcessObject>(object)) {
      granted = process->access();
    } else if (auto thread = std::dynamic_pointer_cast<ThreadObject>(object)) {
      granted = thread->access();
    } else if (auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object)) {
      granted = descriptor->access();
    }
  }
  switch (info_class) {
    case ObjectBasicInformation: {
      if (return_length != nullptr) *return_length = sizeof(OBJECT_BASIC_INFORMATION);
      if (info == nullptr || length < sizeof(OBJECT_BASIC_INFORMATION)) {
        return STATUS_INFO_LENGTH_MISMATCH;
      }
      OBJECT_BASIC_INFORMATION basic{};
      basic.GrantedAccess = granted;
      basic.HandleCount = 1;
      basic.PointerCount = 1;
      std::memcpy(info, &basic, sizeof(basic));
      return STATUS_SUCCESS;
    }
    case ObjectTypeInformation: {
      const DWORD needed =
          static_cast<DWORD>(sizeof(OBJECT_TYPE_INFORMATION) + (type_name.size() + 1) * 2);
      if (return_length != nullptr) *return_length = needed;
      if (info == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
      auto* record = static_cast<OBJECT_TYPE_INFORMATION*>(info);
      std::memset(record, 0, sizeof(*record));
      auto* text = reinterpret_cast<char16_t*>(static_cast<uint8_t*>(info) + sizeof(*record));
      std::memcpy(text, type_name.c_str(), (type_name.size() + 1) * 2);
      record->TypeName.Length = static_cast<uint16_t>(type_name.size() * 2);
      record->TypeName.MaximumLength = static_cast<uint16_t>(type_name.size() * 2 + 2);
      record->TypeName.Buffer = text;
      record->TotalNumberOfObjects = 1;
      record->TotalNumberOfHandles = 1;
      record->ValidAccessMask = 0x001FFFFF;
      record->TypeIndex = ObjectTypeIndexByName(type_name);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

// ---- Test state and command lines --------------------------------------------------

void SetProcessImageHookForTesting(ProcessImageHook hook) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.image_hook = std::move(hook);
  state.image_reads.clear();
}

void SetProcessMachineForTesting(DWORD pid, std::optional<uint16_t> machine) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (machine) {
    state.machines[pid] = *machine;
  } else {
    state.machines.erase(pid);
  }
}

void SetProtectedProcessForTesting(DWORD pid, bool is_protected) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (is_protected) {
    state.protected_pids.insert(pid);
  } else {
    state.protected_pids.erase(pid);
  }
}

WString BuildWindowsCommandLine(const std::vector<std::string>& argv) {
  WString line;
  for (size_t index = 0; index < argv.size(); ++index) {
    if (index > 0) line.push_back(u' ');
    if (index == 0) {
      // The program is read up to the next blank, or between quotes without
      // escapes, so it is quoted only when it holds a blank.
      const WString program = LinuxPathToDrivePath(argv[0]);
      if (program.empty() || program.find_first_of(u" \t") != WString::npos) {
        line += u"\"" + program + u"\"";
      } else {
        line += program;
      }
      continue;
    }
    const WString arg = Utf8ToUtf16(argv[index]);
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == WString::npos) {
      line += arg;
      continue;
    }
    line.push_back(u'"');
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        line.append(backslashes * 2 + 1, u'\\');
      } else {
        line.append(backslashes, u'\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, u'\\');
    line.push_back(u'"');
  }
  return line;
}

}  // namespace winemu
