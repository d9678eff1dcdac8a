// Child processes over fork/exec with a start gate, pipes, mutexes and the
// C runtime's descriptor calls.
#include "winemu/processes/launch/process_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/base/wstring.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/internal/environment_block_memory.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/launch/command_interpreter.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/processes.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/tokens.h"

extern char** environ;

namespace winemu {

struct PROC_THREAD_ATTRIBUTE_LIST {
  uint32_t magic;
  uint32_t capacity;
  bool has_protection;
  DWORD protection;
};

namespace {

using file_internal::FileObject;
using internal::DescriptorObject;
using internal::ProcessObject;
using internal::ThreadObject;

constexpr uint32_t kAttributeListMagic = 0x4C415054;  // "TPAL"
constexpr const char* kProtectionVariable = "TARNVIK_PROCESS_PROTECTION";

// One child this process created.
struct Launch {
  DWORD pid = 0;
  uint64_t start_time = 0;
  int gate = -1;  // our end of the start gate while the child waits
  bool suspended = false;
  int std_fds[3] = {-1, -1, -1};  // input, output, error to hand over
  BYTE protection = 0;
  bool reaped = false;
  bool has_exit_code = false;
  DWORD exit_code = 0;
  bool has_termination_code = false;
  DWORD termination_code = 0;

  void CloseStdFds() {
    for (int& fd : std_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// The Linux user a child of CreateProcessAsUserW becomes before it runs.
struct ChildCredentials {
  uid_t uid = 0;
  std::vector<gid_t> gids;  // the primary group first
};

struct LaunchState {
  std::mutex lock;
  std::map<DWORD, std::shared_ptr<Launch>> children;
  std::atomic<int> ppl_supported{-1};  // -1 default, 0 no, 1 yes
};

LaunchState& State() {
  static LaunchState* state = new LaunchState;
  return *state;
}

std::shared_ptr<Launch> FindLaunch(DWORD pid) {
  LaunchState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.children.find(pid);
  return it == state.children.end() ? nullptr : it->second;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// An eventfd-backed event that another process can take with
// DuplicateHandle.
class ShareableEventObject : public WaitableObject {
 public:
  ShareableEventObject(int fd, bool manual_reset) : fd_(fd), manual_reset_(manual_reset) {}
  ~ShareableEventObject() override { ::close(fd_); }
  int fd() const { return fd_; }
  DWORD WaitFor(uint32_t timeout_ms) override {
    const uint64_t start = GetTickCount64();
    for (;;) {
      pollfd item{fd_, POLLIN, 0};
      if (::poll(&item, 1, 0) > 0) {
        if (manual_reset_) return WAIT_OBJECT_0;
        uint64_t count = 0;
        if (::read(fd_, &count, sizeof(count)) == sizeof(count)) return WAIT_OBJECT_0;
      }
      if (timeout_ms != INFINITE && GetTickCount64() - start >= timeout_ms) return WAIT_TIMEOUT;
      pollfd again{fd_, POLLIN, 0};
      ::poll(&again, 1, 2);
    }
  }

 private:
  const int fd_;
  const bool manual_reset_;
};

class MutexObject : public WaitableObject {
 public:
  DWORD WaitFor(uint32_t timeout_ms) override {
    const DWORD me = GetCurrentThreadId();
    std::unique_lock<std::mutex> hold(mutex_);
    if (!WaitForMs(cv_, hold, timeout_ms, [&] { return owner_ == 0 || owner_ == me; })) {
      return WAIT_TIMEOUT;
    }
    owner_ = me;
    ++count_;
    return WAIT_OBJECT_0;
  }
  void TakeInitially() {
    std::lock_guard<std::mutex> hold(mutex_);
    owner_ = GetCurrentThreadId();
    count_ = 1;
  }
  bool Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (owner_ != GetCurrentThreadId()) return false;
    if (--count_ == 0) {
      owner_ = 0;
      cv_.notify_all();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  DWORD owner_ = 0;
  uint32_t count_ = 0;
};

struct NamedMutexes {
  std::mutex lock;
  std::map<WString, std::weak_ptr<MutexObject>> names;
};

NamedMutexes& Mutexes() {
  static NamedMutexes* mutexes = new NamedMutexes;
  return *mutexes;
}

// The descriptor behind a handle of this process, or -1. The descriptor
// stays owned by the handle.
int DescriptorOfObject(const std::shared_ptr<HandleObject>& object) {
  if (!object) return -1;
  if (auto file = std::dynamic_pointer_cast<FileObject>(object)) return file->fd;
  if (auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object)) {
    return descriptor->fd();
  }
  if (auto process = std::dynamic_pointer_cast<ProcessObject>(object)) return process->pidfd();
  if (auto event = std::dynamic_pointer_cast<ShareableEventObject>(object)) return event->fd();
  return -1;
}

int DescriptorOf(HANDLE handle) {
  const int fd = DescriptorFromHandleValue(reinterpret_cast<uintptr_t>(handle));
  if (fd >= 0) return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
  return DescriptorOfObject(ReferenceHandleObject(handle));
}

bool ToLinuxPath(const WString& path, std::string* linux_path) {
  if (!path.empty() && path[0] == u'/') {
    *linux_path = Utf16ToUtf8(path);
    return true;
  }
  return DosPathToLinux(path, linux_path);
}

// Sends the child its standard descriptors and lets it execute.
void OpenGate(Launch& launch) {
  int present[3] = {0, 0, 0};
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    if (launch.std_fds[i] >= 0) {
      present[i] = 1;
      fds.push_back(launch.std_fds[i]);
    }
  }
  iovec data{present, sizeof(present)};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  }
  // A child that died meanwhile has closed its end; it simply never runs.
  (void)::sendmsg(launch.gate, &message, MSG_NOSIGNAL);
  ::close(launch.gate);
  launch.gate = -1;
  launch.suspended = false;
  launch.CloseStdFds();
}

// In the forked child: wait at the gate, take the standard descriptors and
// execute. Only async-signal-safe calls.
[[noreturn]] void RunChild(int gate, const char* program, char* const* argv, char* const* envp,
                           const char* directory, const ChildCredentials* user) {
  ::setpgid(0, 0);
  if (user != nullptr) {
    // The groups (the primary one among them) first, while the child may
    // still change them; then the user.
    // The raw calls change this one thread, the only one of the fork. The
    // parent learns the outcome (0 or the errno) before CreateProcess
    // returns, and whether the user may execute the program.
    int outcome = 0;
    if (::syscall(SYS_setgroups, user->gids.size(), user->gids.data()) != 0 ||
        ::syscall(SYS_setresgid, user->gids[0], user->gids[0], user->gids[0]) != 0 ||
        ::syscall(SYS_setresuid, user->uid, user->uid, user->uid) != 0) {
      outcome = errno == 0 ? EPERM : errno;
    } else if (::access(program, X_OK) != 0) {
      outcome = errno == 0 ? EACCES : errno;
    }
    (void)::send(gate, &outcome, sizeof outcome, MSG_NOSIGNAL);
    if (outcome != 0) ::_exit(126);
  }
  int present[3] = {0, 0, 0};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  iovec data{present, sizeof(present)};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(gate, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof(present))) ::_exit(1);  // never resumed
  int received[3] = {-1, -1, -1};
  size_t count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      if (count > 3) count = 3;
      std::memcpy(received, CMSG_DATA(header), count * sizeof(int));
    }
  }
  // Move the received descriptors out of the way of 0..2 first.
  for (size_t i = 0; i < count; ++i) {
    const int moved = ::fcntl(received[i], F_DUPFD_CLOEXEC, 10);
    ::close(received[i]);
    received[i] = moved;
  }
  size_t next = 0;
  for (int slot = 0; slot < 3; ++slot) {
    int source = -1;
    if (present[slot] != 0 && next < count) source = received[next++];
    if (source < 0) source = ::open("/dev/null", slot == 0 ? O_RDONLY : O_WRONLY);
    if (source >= 0 && source != slot) {
      ::dup2(source, slot);
      ::close(source);
    }
  }
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (directory != nullptr && ::chdir(directory) != 0) ::_exit(126);
  ::execve(program, argv, envp);
  ::_exit(127);
}

// Records the end of children that ended without anyone asking for their
// exit code, so that no zombie outlives the next launch. Holds the lock.
void ReapEnded(LaunchState& state) {
  for (auto& [pid, launch] : state.children) {
    if (launch->reaped) continue;
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (done == 0) continue;
    launch->reaped = true;
    if (done > 0) {
      launch->has_exit_code = true;
      launch->exit_code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                            : 128 + static_cast<DWORD>(WTERMSIG(status));
    }
    if (launch->has_termination_code) {
      launch->has_exit_code = true;
      launch->exit_code = launch->termination_code;
    }
  }
}

bool CreateChild(const char16_t* application_name, char16_t* command_line, bool inherit_handles,
                 DWORD flags, const void* environment, const char16_t* current_directory,
                 const STARTUPINFOW* startup, PROCESS_INFORMATION* info,
                 const ChildCredentials* user = nullptr) {
  if (application_name != nullptr || command_line == nullptr || info == nullptr ||
      startup == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (inherit_handles) return Fail(ERROR_NOT_SUPPORTED);
  // Protection.
  BYTE protection = 0;
  if ((flags & CREATE_PROTECTED_PROCESS) != 0) {
    if (!IsProtectedProcessLightSupported()) return Fail(ERROR_NOT_SUPPORTED);
    if ((flags & EXTENDED_STARTUPINFO_PRESENT) == 0 || startup->cb != sizeof(STARTUPINFOEXW)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto* list = reinterpret_cast<const STARTUPINFOEXW*>(startup)->lpAttributeList;
    if (list == nullptr || list->magic != kAttributeListMagic || !list->has_protection) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    if (list->protection == PROTECTION_LEVEL_SAME) {
      protection = CurrentProcessProtection();
    } else if (list->protection == PROTECTION_LEVEL_ANTIMALWARE_LIGHT) {
      protection = MakeProtection(PsProtectedTypeProtectedLight, PsProtectedSignerAntimalware);
    } else {
      return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  // Program, arguments, directory, environment: all made before the fork.
  const std::vector<WString> words = SplitCommandLine(command_line);
  std::string program;
  if (words[0].empty() || !ToLinuxPath(words[0], &program) ||
      ::access(program.c_str(), X_OK) != 0) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  std::string directory;
  if (current_directory != nullptr && current_directory[0] != u'\0') {
    struct stat st;
    if (!ToLinuxPath(current_directory, &directory) || ::stat(directory.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return Fail(ERROR_DIRECTORY);
    }
  }
  std::vector<std::string> argv_text;
  for (const WString& word : words) argv_text.push_back(Utf16ToUtf8(word));
  // The command interpreter runs its command through /bin/sh.
  (void)ApplyInterpreterStandIn(command_line, &program, &argv_text, directory);
  std::vector<std::string> env_text;
  if (environment != nullptr && (flags & CREATE_UNICODE_ENVIRONMENT) != 0) {
    const auto* at = static_cast<const char16_t*>(environment);
    while (*at != u'\0') {
      WStringView entry(at);
      env_text.push_back(Utf16ToUtf8(entry));
      at += entry.size() + 1;
    }
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      env_text.emplace_back(*entry);
    }
  }
  const std::string prefix = std::string(kProtectionVariable) + "=";
  std::erase_if(env_text, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  // A child runs on this process's drive, also when a test installed it
  // in-process, never on the default root.
  const std::string root = SandboxRoot();
  if (!root.empty()) {
    constexpr char kRootVariable[] = "TARNVIK_SANDBOX_ROOT=";
    std::erase_if(env_text, [&](const std::string& e) { return e.rfind(kRootVariable, 0) == 0; });
    env_text.push_back(kRootVariable + root);
  }
  if (protection != 0) {
    char value[8];
    std::snprintf(value, sizeof(value), "%02x", protection);
    env_text.push_back(prefix + value);
  }
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto launch = std::make_shared<Launch>();
  launch->protection = protection;
  if ((startup->dwFlags & STARTF_USESTDHANDLES) != 0) {
    const HANDLE handles[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int i = 0; i < 3; ++i) {
      if (!IsValidHandleValue(handles[i])) continue;
      const int fd = DescriptorOf(handles[i]);
      if (fd < 0) {
        launch->CloseStdFds();
        return Fail(ERROR_INVALID_HANDLE);
      }
      launch->std_fds[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
  }
  int gate[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, gate) != 0) {
    launch->CloseStdFds();
    SetLastErrorFromErrno(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    launch->CloseStdFds();
    SetLastErrorFromErrno(err);
    return false;
  }
  if (pid == 0) {
    ::close(gate[0]);
    RunChild(gate[1], program.c_str(), argv.data(), envp.data(),
             directory.empty() ? nullptr : directory.c_str(), user);
  }
  ::close(gate[1]);
  if (user != nullptr) {
    // The child reports whether it became the user; one that could not
    // ends without running anything.
    int outcome = EPIPE;
    ssize_t got;
    do {
      got = ::recv(gate[0], &outcome, sizeof outcome, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof outcome) || outcome != 0) {
      ::close(gate[0]);
      launch->CloseStdFds();
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Fail(outcome == EACCES   ? ERROR_ACCESS_DENIED
                  : outcome == ENOENT ? ERROR_FILE_NOT_FOUND
                                      : ERROR_PRIVILEGE_NOT_HELD);
    }
  }
  // The child leads its own group; set it from here as well so that a job
  // assignment right after creation finds the group.
  ::setpgid(pid, pid);
  launch->pid = static_cast<DWORD>(pid);
  launch->gate = gate[0];
  launch->suspended = true;
  internal::ProcStat stat;
  if (internal::ReadProcStat(launch->pid, 0, &stat)) launch->start_time = stat.start_time_ticks;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  {
    LaunchState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    ReapEnded(state);
    state.children[launch->pid] = launch;
  }
  info->hProcess = InsertHandle(
      std::make_shared<ProcessObject>(launch->pid, launch->start_time, pidfd, PROCESS_ALL_ACCESS));
  info->hThread =
      InsertHandle(std::make_shared<ThreadObject>(launch->pid, launch->pid, THREAD_ALL_ACCESS));
  info->dwProcessId = launch->pid;
  info->dwThreadId = launch->pid;
  if ((flags & CREATE_SUSPENDED) == 0) {
    LaunchState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    OpenGate(*launch);
  }
  return true;
}

}  // namespace

// ---- Pipes ------------------------------------------------------------------

bool CreatePipe(HANDLE* read_end, HANDLE* write_end, const SECURITY_ATTRIBUTES* /*attributes*/,
                DWORD size) {
  if (read_end == nullptr || write_end == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (size > 0) ::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(size));
  auto reader = std::make_shared<FileObject>();
  reader->fd = fds[0];
  reader->readable = true;
  reader->access = FILE_GENERIC_READ;
  auto writer = std::make_shared<FileObject>();
  writer->fd = fds[1];
  writer->writable = true;
  writer->access = FILE_GENERIC_WRITE;
  *read_end = InsertHandle(reader);
  *write_end = InsertHandle(writer);
  return true;
}

bool PeekNamedPipe(HANDLE pipe, void* /*buffer*/, DWORD /*size*/, DWORD* bytes_read,
                   DWORD* total_available, DWORD* left_this_message) {
  auto file = ReferenceHandle<FileObject>(pipe);
  struct stat st;
  if (!file || ::fstat(file->fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  int available = 0;
  if (::ioctl(file->fd, FIONREAD, &available) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (bytes_read != nullptr) *bytes_read = 0;
  if (total_available != nullptr) *total_available = static_cast<DWORD>(available);
  if (left_this_message != nullptr) *left_this_message = 0;
  if (available == 0) {
    // A pipe whose every writer has gone reports that, as Windows does.
    pollfd item{file->fd, POLLIN, 0};
    if (::poll(&item, 1, 0) > 0 && (item.revents & POLLHUP) != 0) return Fail(ERROR_BROKEN_PIPE);
  }
  return true;
}

// ---- Attributes -------------------------------------------------------------

bool InitializeProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD count, DWORD flags,
                                       size_t* size) {
  if (size == nullptr || flags != 0 || count != 1) return Fail(ERROR_INVALID_PARAMETER);
  if (list == nullptr || *size < sizeof(PROC_THREAD_ATTRIBUTE_LIST)) {
    *size = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  list->magic = kAttributeListMagic;
  list->capacity = count;
  list->has_protection = false;
  list->protection = 0;
  return true;
}

bool UpdateProcThreadAttribute(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD /*flags*/,
                               uintptr_t attribute, const void* value, size_t size,
                               void* /*previous*/, size_t* /*return_size*/) {
  if (list == nullptr || list->magic != kAttributeListMagic || value == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (attribute != PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL) return Fail(ERROR_NOT_SUPPORTED);
  if (size != sizeof(DWORD)) return Fail(ERROR_BAD_LENGTH);
  std::memcpy(&list->protection, value, sizeof(DWORD));
  list->has_protection = true;
  return true;
}

void DeleteProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list) {
  if (list != nullptr) list->magic = 0;
}

bool IsProtectedProcessLightSupported() { return State().ppl_supported.load() != 0; }

void SetProtectedProcessLightSupportedForTesting(std::optional<bool> supported) {
  State().ppl_supported.store(supported.has_value() ? (*supported ? 1 : 0) : -1);
}

// ---- Processes --------------------------------------------------------------

bool CreateProcessW(const char16_t* application_name, char16_t* command_line,
                    const SECURITY_ATTRIBUTES* /*process_attributes*/,
                    const SECURITY_ATTRIBUTES* /*thread_attributes*/, bool inherit_handles,
                    DWORD creation_flags, const void* environment,
                    const char16_t* current_directory, const STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information) {
  // Without CREATE_UNICODE_ENVIRONMENT an environment block would be ANSI,
  // which the layer does not read.
  if (environment != nullptr && (creation_flags & CREATE_UNICODE_ENVIRONMENT) == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return CreateChild(application_name, command_line, inherit_handles, creation_flags, environment,
                     current_directory, startup_info, process_information);
}

bool CreateProcessAsUserW(HANDLE token, const char16_t* application_name, char16_t* command_line,
                          const SECURITY_ATTRIBUTES* process_attributes,
                          const SECURITY_ATTRIBUTES* thread_attributes, bool inherit_handles,
                          DWORD creation_flags, const void* environment,
                          const char16_t* current_directory, const STARTUPINFOW* startup_info,
                          PROCESS_INFORMATION* process_information) {
  (void)process_attributes;
  (void)thread_attributes;
  uint32_t uid = 0;
  std::vector<uint32_t> gids;
  if (!IsValidHandleValue(token) || !GetTokenLinuxCredentials(token, &uid, &gids) || gids.empty()) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (environment != nullptr && (creation_flags & CREATE_UNICODE_ENVIRONMENT) == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Only root can start a child as another user; a process of the token's
  // own user starts it as itself. Anything else is refused rather than run
  // with this process's credentials.
  if (::geteuid() != 0) {
    if (uid != ::geteuid()) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    return CreateChild(application_name, command_line, inherit_handles, creation_flags, environment,
                       current_directory, startup_info, process_information);
  }
  ChildCredentials user;
  user.uid = static_cast<uid_t>(uid);
  user.gids.assign(gids.begin(), gids.end());
  return CreateChild(application_name, command_line, inherit_handles, creation_flags, environment,
                     current_directory, startup_info, process_information, &user);
}

DWORD ResumeThread(HANDLE thread) {
  DWORD error = 0;
  auto object = internal::ResolveThread(thread, THREAD_SUSPEND_RESUME, 0, &error);
  if (!object) {
    SetLastError(error);
    return 0xFFFFFFFF;
  }
  if (internal::EmulatedThreadProcess(object->tid(), nullptr)) {
    return internal::ResumeEmulatedThread(thread);
  }
  if (internal::IsHeldRealThread(object->tid())) return internal::ResumeRealThread(object->tid());
  if (object->tid() != object->pid()) return 0;
  auto launch = FindLaunch(object->pid());
  if (!launch) return 0;
  LaunchState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!launch->suspended) return 0;
  OpenGate(*launch);
  return 1;
}

namespace internal {

bool PlaceChildStdHandle(const ProcessObject& process, int slot, uint64_t value) {
  auto launch = FindLaunch(process.pid());
  if (slot < 0 || slot > 2 || !launch || launch->start_time != process.start_time()) return true;
  // A protected child's parameters cannot be written by an unprotected
  // process.
  if (launch->protection != 0 && CurrentProcessProtection() == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // Only a handle this layer put into the child stands for an object the
  // child can be given.
  std::shared_ptr<HandleObject> object;
  for (const ForeignHandle& handle : ForeignHandlesOf(process.pid())) {
    if (handle.value == value) object = handle.object;
  }
  const int fd = DescriptorOfObject(object);
  if (fd < 0) return true;
  LaunchState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // A child that already runs has read its parameters.
  if (!launch->suspended) return true;
  if (launch->std_fds[slot] >= 0) ::close(launch->std_fds[slot]);
  launch->std_fds[slot] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return true;
}

}  // namespace internal

bool TerminateChildProcess(HANDLE process, DWORD exit_code) {
  if (process == GetCurrentProcess()) return TerminateProcess(process, exit_code);
  DWORD error = 0;
  auto object = internal::ResolveProcess(process, PROCESS_TERMINATE, 0, &error);
  if (!object) return Fail(error);
  if (object->IsCurrent()) return TerminateProcess(GetCurrentProcess(), exit_code);
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("TerminateProcess", std::to_string(object->pid()), &code)) {
      return Fail(static_cast<DWORD>(code));
    }
  }
  if (!object->IsAlive()) return Fail(ERROR_ACCESS_DENIED);
  RecordTerminationCode(object->pid(), exit_code);
  const long sent = object->pidfd() >= 0
                        ? ::syscall(SYS_pidfd_send_signal, object->pidfd(), SIGKILL, nullptr, 0)
                        : ::kill(static_cast<pid_t>(object->pid()), SIGKILL);
  if (sent != 0) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

void RecordTerminationCode(DWORD pid, DWORD exit_code) {
  auto launch = FindLaunch(pid);
  if (!launch) return;
  LaunchState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!launch->reaped && !launch->has_termination_code) {
    launch->has_termination_code = true;
    launch->termination_code = exit_code;
  }
}

bool GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (exit_code == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return true;
  }
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return Fail(error);
  auto launch = FindLaunch(object->pid());
  if (!launch || launch->start_time != object->start_time()) {
    if (object->IsAlive()) {
      *exit_code = STILL_ACTIVE;
      return true;
    }
    return Fail(ERROR_ACCESS_DENIED);
  }
  LaunchState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!launch->reaped) {
    ReapEnded(state);
    if (!launch->reaped) {
      *exit_code = STILL_ACTIVE;
      return true;
    }
  }
  if (!launch->has_exit_code) return Fail(ERROR_ACCESS_DENIED);
  *exit_code = launch->exit_code;
  return true;
}

BYTE LaunchedProcessProtection(DWORD pid) {
  auto launch = FindLaunch(pid);
  return launch ? launch->protection : 0;
}

bool SetDescriptorEvent(HANDLE event) {
  auto object = ReferenceHandleObject(event);
  int fd = -1;
  if (auto shareable = std::dynamic_pointer_cast<ShareableEventObject>(object)) {
    fd = shareable->fd();
  } else if (auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object)) {
    WString type;
    if (DescriptorTypeName(GetCurrentProcessId(), descriptor->fd(), &type) && type == u"Event") {
      fd = descriptor->fd();
    }
  }
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof(one)) != sizeof(one)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

DWORD WaitForProcessObject(HANDLE process, DWORD timeout_ms) {
  auto object = ReferenceHandle<ProcessObject>(process);
  if (!object || (object->access() & SYNCHRONIZE) == 0) {
    SetLastError(!object ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  const uint64_t start = GetTickCount64();
  for (;;) {
    if (!object->IsAlive()) return WAIT_OBJECT_0;
    if (timeout_ms != INFINITE && GetTickCount64() - start >= timeout_ms) return WAIT_TIMEOUT;
    if (object->pidfd() >= 0) {
      pollfd item{object->pidfd(), POLLIN, 0};
      ::poll(&item, 1, 2);
    } else {
      ::usleep(2000);
    }
  }
}

bool internal::ImagePathOfExeLink(std::string target, DWORD flags, WString* path) {
  // The executable of a process whose file was deleted keeps its old name.
  static const std::string kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  if (!LinuxPathToDos(target, path)) return false;
  if ((flags & PROCESS_NAME_NATIVE) != 0) {
    WString native;
    if (!DosPathToDevicePath(*path, &native)) return false;
    *path = std::move(native);
  }
  return true;
}

bool QueryFullProcessImageNameW(HANDLE process, DWORD flags, char16_t* buffer, DWORD* size) {
  if (size == nullptr || buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) return Fail(error);
  std::string target;
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("QueryFullProcessImageName", std::to_string(object->pid()), &code)) {
      return Fail(static_cast<DWORD>(code));
    }
  }
  if (!object->IsAlive() || !internal::ReadProcLink(object->pid(), "exe", &target)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  WString path;
  if (!internal::ImagePathOfExeLink(std::move(target), flags, &path)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (path.size() + 1 > *size) {
    *size = static_cast<DWORD>(path.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(path.size());
  return true;
}

namespace {

// The number and first three arguments of the system call the thread `tid`
// of process `pid` waits in (its syscall line); false when it waits in
// none. `running` is set when the line says the thread is on a processor.
bool ReadWaitingCall(DWORD pid, DWORD tid, long* number, uint64_t args[3], bool* running) {
  std::string line;
  if (!internal::ReadProcFile(pid, ("task/" + std::to_string(tid) + "/syscall").c_str(), &line)) {
    return false;
  }
  if (line.rfind("running", 0) == 0) {
    *running = true;
    return false;
  }
  char* end = nullptr;
  *number = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str() || *number < 0) return false;
  for (int i = 0; i < 3; ++i) {
    const char* at = end;
    args[i] = std::strtoull(at, &end, 16);
    if (end == at) return false;
  }
  return true;
}

// The NUL-ended path at `address` of the process's memory (read through
// the handle, which needs PROCESS_VM_READ); empty when it cannot be read.
std::string ReadRemotePath(HANDLE process, uint64_t address) {
  std::string path;
  char chunk[256];
  while (address != 0 && path.size() < 4096) {
    // Within one page, so a path that ends before an unmapped page reads.
    const size_t n = std::min(sizeof chunk, static_cast<size_t>(4096 - (address % 4096)));
    if (!ReadProcessMemory(process, address, chunk, n, nullptr)) return {};
    const char* stop = static_cast<const char*>(std::memchr(chunk, '\0', n));
    if (stop != nullptr) return path.append(chunk, static_cast<size_t>(stop - chunk));
    path.append(chunk, n);
    address += n;
  }
  return {};
}

// The file an exec call of the process names: its path as the call's
// caller sees it, made whole against the working directory (or the
// directory descriptor of execveat) and resolved; empty when it cannot be.
std::string ExecTargetOf(HANDLE process, DWORD pid, long number, const uint64_t args[3]) {
  const bool at = number != SYS_execve;
  std::string path = ReadRemotePath(process, at ? args[1] : args[0]);
  if (path.empty()) return {};  // execveat with AT_EMPTY_PATH among them
  if (path.front() != '/') {
    const int dirfd = static_cast<int>(static_cast<int32_t>(args[0]));
    std::string base;
    const std::string link = !at || dirfd == AT_FDCWD ? "cwd" : "fd/" + std::to_string(dirfd);
    if (!internal::ReadProcLink(pid, link, &base)) return {};
    path = base + "/" + path;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

}  // namespace

ProcessExecState QueryProcessExecImage(HANDLE process, DWORD flags, WString* image) {
  image->clear();
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) {
    SetLastError(error);
    return ProcessExecState::kNone;
  }
  const DWORD pid = object->pid();
  // A thread other than the first may exec; Linux gives it the first's id
  // only once the exec has gone past the point of no return.
  std::vector<DWORD> tids;
  if (!ListProcessThreadIds(pid, &tids) || tids.empty()) tids.assign(1, pid);
  bool running = false;
  for (const DWORD tid : tids) {
    long number = -1;
    uint64_t args[3] = {};
    if (!ReadWaitingCall(pid, tid, &number, args, &running)) continue;
    if (number != SYS_execve && number != SYS_execveat) continue;
    const std::string target = ExecTargetOf(process, pid, number, args);
    if (!target.empty() && !internal::ImagePathOfExeLink(target, flags, image)) image->clear();
    return ProcessExecState::kInExec;
  }
  return running ? ProcessExecState::kOnProcessor : ProcessExecState::kNone;
}

// ---- Mutexes ------------------------------------------------------------------

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* /*attributes*/, bool initial_owner,
                    const char16_t* name) {
  std::shared_ptr<MutexObject> mutex;
  bool existed = false;
  if (name != nullptr && name[0] != u'\0') {
    NamedMutexes& names = Mutexes();
    std::lock_guard<std::mutex> hold(names.lock);
    mutex = names.names[name].lock();
    existed = mutex != nullptr;
    if (!existed) {
      mutex = std::make_shared<MutexObject>();
      names.names[name] = mutex;
    }
  } else {
    mutex = std::make_shared<MutexObject>();
  }
  if (initial_owner && !existed) mutex->TakeInitially();
  HANDLE handle = InsertHandle(mutex);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

bool ReleaseMutex(HANDLE mutex) {
  auto object = ReferenceHandle<MutexObject>(mutex);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!object->Release()) return Fail(ERROR_NOT_OWNER);
  return true;
}

// ---- Handles as a child sees them --------------------------------------------

uint64_t HandleValueForChild(HANDLE handle) {
  const int fd = DescriptorOf(handle);
  return fd < 0 ? 0 : DescriptorHandleValue(fd);
}

HANDLE CreateShareableEvent(bool manual_reset, bool initial_state) {
  const int fd = ::eventfd(initial_state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return InsertHandle(std::make_shared<ShareableEventObject>(fd, manual_reset));
}

// ---- The C runtime's descriptors ------------------------------------------------

HANDLE GetStdHandle(DWORD std_id) {
  int fd = -1;
  if (std_id == STD_INPUT_HANDLE) fd = 0;
  if (std_id == STD_OUTPUT_HANDLE) fd = 1;
  if (std_id == STD_ERROR_HANDLE) fd = 2;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (::fcntl(fd, F_GETFD) < 0) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(DescriptorHandleValue(fd)));
}

int _open_osfhandle(intptr_t handle, int /*flags*/) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (DescriptorFromHandleValue(static_cast<uint64_t>(handle)) >= 0) {
    const int fd = DescriptorOf(h);
    if (fd < 0) errno = EBADF;
    return fd;
  }
  const int fd = DescriptorOf(h);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return -1;
  CloseHandle(h);
  return copy;
}

intptr_t _get_osfhandle(int fd) {
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<intptr_t>(DescriptorHandleValue(fd));
}

}  // namespace winemu
