#include "winemu/processes/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/internal/environment_block_memory.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/security/process_trust.h"

namespace winemu {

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

// Process facts that tests set.
struct ProcessState {
  std::mutex lock;
  std::set<DWORD> protected_pids;
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

int PidfdOpen(DWORD pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// Linux's answer to a memory request, as the Windows call reports it.
void SetMemoryError(int err) {
  SetLastError(err == EPERM || err == EACCES ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
}

}  // namespace

namespace {

// The process's own id, asked of the system once; a child of fork() asks
// again (its handler forgets the parent's id before the child runs on).
std::atomic<DWORD> g_ownPid{0};

void ForgetOwnPid() { g_ownPid.store(0, std::memory_order_relaxed); }

}  // namespace

DWORD GetCurrentProcessId() {
  const DWORD known = g_ownPid.load(std::memory_order_relaxed);
  if (known != 0) return known;
  static const bool forgotten_at_fork = ::pthread_atfork(nullptr, nullptr, ForgetOwnPid) == 0;
  const auto pid = static_cast<DWORD>(::getpid());
  if (forgotten_at_fork) g_ownPid.store(pid, std::memory_order_relaxed);
  return pid;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

namespace {

// What an open knows of the process before it reads the system: nothing,
// its start key, or its creation time.
struct KnownStart {
  uint64_t start_key = 0;
  uint64_t creation_time = 0;
};

HANDLE OpenProcessKnown(ACCESS_MASK access, DWORD pid, const KnownStart& known) {
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A key names its pid in its low bits: one of another pid names no
  // process that this pid could be.
  if (known.start_key != 0 && ProcessStartKeyOf(pid, known.start_key >> 22) != known.start_key) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The pidfd is opened first: it names one process (a thread id that is
  // not its process's own id has none), and while it has not turned
  // readable that process has not exited, so the pid cannot have been
  // taken by another one in between and the facts read below are its own.
  const bool self = pid == GetCurrentProcessId();
  int pidfd = -1;
  if (!self) {
    pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER
                                                     : Win32ErrorFromErrno(errno));
      return nullptr;
    }
  }
  const auto fail = [pidfd](DWORD error) -> HANDLE {
    if (pidfd >= 0) ::close(pidfd);
    SetLastError(error);
    return nullptr;
  };
  ProcStat stat;
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  if (!internal::ReadProcStatAt(AT_FDCWD, stat_path.c_str(), &stat) || stat.state == 'Z' ||
      stat.state == 'X') {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // A process that started before the pidfd was opened and still holds
  // the pid now is the one the pidfd names: a pid is held by one process
  // at a time. So a start read here that is the known one needs no look at
  // the pidfd; a key of another start names a process that has gone.
  const bool start_key_matches =
      known.start_key != 0 && ProcessStartKeyOf(pid, stat.start_time_ticks) == known.start_key;
  if (known.start_key != 0 && !start_key_matches) return fail(ERROR_INVALID_PARAMETER);
  const bool started_before =
      start_key_matches ||
      (known.creation_time != 0 &&
       internal::CreateTimeFromStartTicks(stat.start_time_ticks) == known.creation_time);
  if (pidfd >= 0 && !started_before) {
    pollfd exited{pidfd, POLLIN, 0};
    if (::poll(&exited, 1, 0) != 0) return fail(ERROR_INVALID_PARAMETER);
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
    return fail(ERROR_ACCESS_DENIED);
  }
  // Memory and information rights need what ptrace-level access gives: the
  // environment file is readable exactly then.
  if (!self && (granted & kMemoryAndInformationAccess) != 0) {
    const std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
    int probe = ::open(environ_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
      return fail(errno == ENOENT || errno == ESRCH ? ERROR_INVALID_PARAMETER
                                                    : ERROR_ACCESS_DENIED);
    }
    ::close(probe);
  }
  return InsertHandle(std::make_shared<ProcessObject>(pid, stat.start_time_ticks, pidfd, granted));
}

}  // namespace

HANDLE OpenProcess(ACCESS_MASK access, bool /*inherit*/, DWORD pid) {
  return OpenProcessKnown(access, pid, KnownStart{});
}

HANDLE OpenStartedProcess(ACCESS_MASK access, DWORD pid, uint64_t start_key,
                          uint64_t creation_time) {
  return OpenProcessKnown(access, pid, KnownStart{start_key, creation_time});
}

HANDLE OpenThread(ACCESS_MASK access, bool /*inherit*/, DWORD tid) {
  uint64_t tgid = 0;
  DWORD emulated_pid = 0;
  if (internal::EmulatedThreadProcess(tid, &emulated_pid)) {
    ACCESS_MASK granted = access;
    if (access & (MAXIMUM_ALLOWED | GENERIC_ALL)) granted = THREAD_ALL_ACCESS;
    return InsertHandle(std::make_shared<ThreadObject>(tid, emulated_pid, granted));
  }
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

namespace {

// The pidfd that names this process to the kernel, opened on first use and
// kept; a child made by fork opens its own (the parent's, which it may
// have closed since, is left alone).
int SelfPidfd() {
  static std::mutex lock;
  static pid_t owner = 0;
  static int fd = -1;
  std::lock_guard<std::mutex> hold(lock);
  const pid_t self = ::getpid();
  if (owner != self) {
    fd = PidfdOpen(static_cast<DWORD>(self));
    owner = fd >= 0 ? self : 0;
  }
  return fd;
}

}  // namespace

uint64_t KernelProcessHandle(HANDLE process) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return 0;
  const int fd = object->pidfd() >= 0 ? object->pidfd() : object->IsCurrent() ? SelfPidfd() : -1;
  return fd >= 0 ? static_cast<uint64_t>(fd) : 0;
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
          object->IsAlive() && internal::Wow64Machine(object->pid()) == IMAGE_FILE_MACHINE_I386
              ? kPeb32Address
              : 0;
      std::memcpy(info, &peb32, sizeof(peb32));
      return STATUS_SUCCESS;
    }
    case ProcessProtectionInformation: {
      if (ProcessProtectionClassMissing()) return STATUS_INVALID_INFO_CLASS;
      if (return_length != nullptr) *return_length = 1;
      if (length < 1 || length > 4 || info == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
      std::memset(info, 0, length);
      BYTE protection = 0;
      if (!TestProcessProtection(object->pid(), &protection)) {
        protection = object->IsCurrent() ? CurrentProcessProtection()
                                         : LaunchedProcessProtection(object->pid());
      }
      *static_cast<BYTE*>(info) = protection;
      return STATUS_SUCCESS;
    }
  }
  if (static_cast<uint32_t>(info_class) == ProcessBreakOnTermination) {
    if (return_length != nullptr) *return_length = sizeof(uint32_t);
    return NtQueryProcessBreakOnTermination(process, info, length);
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
  *process_machine = internal::Wow64Machine(object->pid());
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
  bool emulated_ok = false;
  if (internal::ReadEmulatedMemory(object->pid(), address, buffer, size, bytes_read,
                                   &emulated_ok)) {
    return emulated_ok;
  }
  // The machine (a read of the executable's header) is asked only for an
  // address that can lie in the 32-bit ranges.
  if (internal::InEnvironmentBlockRange(address, false) ||
      (internal::InEnvironmentBlockRange(address, true) &&
       internal::Wow64Machine(object->pid()) == IMAGE_FILE_MACHINE_I386)) {
    return internal::ReadEnvironmentBlock(*object, address, buffer, size, bytes_read);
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
  const bool wow64 = internal::Wow64Machine(object->pid()) == IMAGE_FILE_MACHINE_I386;
  if (internal::InEnvironmentBlockRange(address, wow64)) {
    return internal::WriteEnvironmentBlock(*object, address, buffer, size, bytes_written);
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

void SetProtectedProcessForTesting(DWORD pid, bool is_protected) {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (is_protected) {
    state.protected_pids.insert(pid);
  } else {
    state.protected_pids.erase(pid);
  }
}

}  // namespace winemu
