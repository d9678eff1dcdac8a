// The service control manager's records (in the shared registry) and the
// run state of this process's view of them.
#include "winemu/system/services/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/proc_stat.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/security/security_objects.h"
#include "winemu/system/services/driver_service.h"
#include "winemu/system/services/internal/service_channel.h"

extern char** environ;

namespace winemu {
namespace {

// Ends in a separator, so a service name can be appended directly.
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\";
constexpr DWORD kServiceDisabled = 4;
constexpr uint32_t kDriverStartTimeoutMs = 30000;
// Waits for a child service's process (real time: another process's pace).
constexpr auto kChildStartTimeout = std::chrono::seconds(30);
constexpr auto kChildReplyTimeout = std::chrono::seconds(30);
constexpr auto kChildExitStopTimeout = std::chrono::seconds(10);

// An own-process service run as this process's child: its thread starts the
// program, reads its reports until it ends, and starts it again when the
// service's failure actions say so. Guarded by the manager's lock.
struct ChildService {
  // The first element is also the path given to execve.
  std::vector<std::string> argv;   // the program (a Linux path) and its arguments
  std::vector<WString> arguments;  // the start's arguments, for the service main
  std::thread thread;
  // -1 while no child runs. Only the watcher thread closes it, and it does so under the lock, so a
  // sender that holds the lock never writes to a reused descriptor.
  int channel = -1;            // the manager's end of the current child's channel
  pid_t pid = 0;               // the current child, 0 between two
  bool connected = false;      // the current child has reported
  // Unlike `connected`, this is not cleared for a restarted child: it tells a start that never
  // worked from a service that ran and ended.
  bool everConnected = false;  // some child of this start has
  DWORD lastReported = 0;      // the current child's last reported state
  bool stopping = false;       // a stop was asked: the end is no failure
  bool abandoned = false;      // the manager forgets it: end the child now
  bool finished = false;       // the thread is done, the service stopped
  DWORD startError = 0;        // why the first child never reported
  // The single slot for a handler's answer. ControlChildService clears it before sending, then
  // waits for it to be set.
  bool replied = false;
  DWORD reply = 0;
};

// What this process knows about one service's run; the configuration stays in the registry.
// RunStateOf makes an entry on first mention, so an entry does not prove that the service exists.
struct RunState {
  WString name;  // as created
  DWORD state = SERVICE_STOPPED;
  DWORD processId = 0;
  // Counted down by QueryServiceStatusEx, which moves the state to `pendingFinal` when it reaches
  // 0.
  DWORD pendingPolls = 0;  // queries that still see start-pending
  DWORD pendingFinal = SERVICE_RUNNING;
  bool scripted = false;  // the next start follows the script
  DWORD scriptPolls = 0;
  DWORD scriptFinal = SERVICE_RUNNING;
  uint32_t restarts = 0;
  // Also selects the next failure action, so it counts on across restarts.
  uint32_t failures = 0;  // since the service was created
  DWORD type = 0;         // the record's type, once read (it never changes)
  bool everStarted = false;
  // The child process of an own-process service, while one runs or is
  // restarted, and its last report.
  std::shared_ptr<ChildService> child;
  // Supplies the accepted controls, exit codes, checkpoint and wait hint of a live child's status;
  // the state itself is kept in `state`.
  SERVICE_STATUS reported{};
};

struct ManagerState {
  std::mutex lock;
  // One condition serves every wait (first report, handler's answer, restart delay, exit), so
  // notifiers wake all waiters and each one tests its own predicate.
  std::condition_variable_any changed;
  // A reference to an entry survives insertions but not erasure, so code that releases the lock
  // must look its entry up again.
  std::map<std::string, RunState> services;  // by lower-case name
  // Services whose objects this layer entered (by lower-case name).
  std::set<std::string> entered;
  // Every child service's watcher not yet joined.
  std::vector<std::shared_ptr<ChildService>> children;
  bool exitHookSet = false;
};

ManagerState& State() {
  // Never freed: the exit hook and watcher threads may still use it while the process ends.
  static auto* state = new ManagerState();
  return *state;
}

// Folds ASCII letters only: "Spooler" gives "spooler", while other letters keep their case. Every
// lookup in the run-state map must go through here.
std::string KeyOf(std::u16string_view name) {
  std::string key = Utf16ToUtf8(WString(name));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return key;
}

// This one service counts as existing without a registry record, and its run state begins as
// running.
bool IsSecurityCenter(std::u16string_view name) { return KeyOf(name) == "wscsvc"; }

RunState& RunStateOf(ManagerState& state, std::u16string_view name) {
  RunState& run = state.services[KeyOf(name)];
  if (run.name.empty()) {
    // The first spelling seen is kept, and it is the one that the listing shows.
    run.name = WString(name);
    if (IsSecurityCenter(name)) run.state = SERVICE_RUNNING;
  }
  return run;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Null for a handle that is closed, of another kind, or a secured object other than a service. The
// shared pointer keeps the object alive for the rest of the caller's work.
std::shared_ptr<SecuredObjectHandle> ServiceOf(SC_HANDLE handle) {
  auto object = ReferenceHandle<SecuredObjectHandle>(handle);
  if (!object || object->security()->type != SE_SERVICE) return nullptr;
  return object;
}

// ---- The record in the registry -------------------------------------------

class Key {
 public:
  // Opens or creates the service's key in the 64-bit registry view. A failure leaves the object
  // false and sets no last error, so callers test it and choose the code.
  Key(std::u16string_view name, bool create) {
    const WString path = ServiceKeyPath(name);
    const LSTATUS result =
        create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, nullptr)
               : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                               KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key_);
    if (result != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // A copy would close the same key twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }

  void SetDword(const char16_t* value, DWORD data) {
    RegSetValueExW(key_, value, 0, REG_DWORD, &data, sizeof data);
  }
  void SetText(const char16_t* value, std::u16string_view text, DWORD type = REG_SZ) {
    // The terminator is stored with the text: "ab" takes 6 bytes. For REG_MULTI_SZ the added NUL
    // is the one that ends the list, so the caller passes the strings with just their own
    // terminators.
    WString stored(text);
    stored.push_back(0);
    RegSetValueExW(key_, value, 0, type, stored.data(),
                   static_cast<DWORD>(stored.size() * sizeof(char16_t)));
  }
  void SetBytes(const char16_t* value, const std::vector<uint8_t>& bytes) {
    RegSetValueExW(key_, value, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  void DeleteValue(const char16_t* value) { (void)RegDeleteValueW(key_, value); }
  bool GetDword(const char16_t* value, DWORD* data) {
    DWORD size = sizeof *data;
    DWORD type = 0;
    // A value of another type counts as missing.
    return RegQueryValueExW(key_, value, nullptr, &type, data, &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
  }
  bool GetText(const char16_t* sub_key, const char16_t* value, WString* text) {
    char16_t buffer[512] = {};
    // One unit of the zeroed buffer is held back, so the text is terminated in any case. A value
    // that needs more than 511 units, its terminator included, gives false, not a shortened text.
    DWORD size = sizeof buffer - sizeof(char16_t);
    if (RegGetValueW(key_, sub_key, value, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
      return false;
    }
    *text = buffer;
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

// A service exists when its key has a DWORD `Type`; a bare key does not count.
bool RecordExists(std::u16string_view name) {
  DWORD type = 0;
  DWORD size = sizeof type;
  return RegGetValueW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), u"Type",
                      RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &type,
                      &size) == ERROR_SUCCESS;
}

// The fallback covers a missing service, a missing value and a value of another type alike.
DWORD RecordDword(std::u16string_view name, const char16_t* value, DWORD fallback) {
  DWORD data = fallback;
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), value,
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &data,
                   &size) != ERROR_SUCCESS) {
    return fallback;
  }
  return data;
}

bool IsDriverType(DWORD type) {
  return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

// The altitude of a minifilter's default instance; empty when it has none.
WString AltitudeOf(std::u16string_view name) {
  // Takes two steps: the `DefaultInstance` value names a subkey of `Instances`, and that subkey
  // holds the altitude. A gap at either step gives an empty text, which callers take as no
  // altitude.
  Key key(name, false);
  WString instance;
  WString altitude;
  if (!key || !key.GetText(u"Instances", u"DefaultInstance", &instance)) return WString();
  const WString sub = u"Instances\\" + instance;
  if (!key.GetText(sub.c_str(), u"Altitude", &altitude)) return WString();
  return altitude;
}

void RemoveRecord(std::u16string_view name) {
  // The record and the secured object go together. The run state and the listing are left to the
  // caller, since FinishChildService has to keep the run state.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
  UnregisterSecuredObject(SE_SERVICE, name);
}

// Mirrors a service into the listing of service_database.h.
void PublishListing(const RunState& run, DWORD type) {
  // Called with the manager's lock held, and takes the list's own lock inside; the list code never
  // calls back, so this order cannot deadlock. No display name is set, so the listing shows the
  // service name in its place.
  EmulatedService listed;
  listed.name = run.name;
  listed.type = type;
  listed.state = run.state;
  listed.processId = run.processId;
  SetEmulatedService(listed);
}

// Starts a driver's host, outside the lock. ERROR_SUCCESS when it runs.
DWORD StartDriverHost(const WString& name, DWORD* process_id) {
  DriverServiceImage image;
  // Success without a process: `process_id` keeps the caller's 0 and the driver is only marked as
  // running.
  if (!GetDriverServiceImage(name, &image)) return ERROR_SUCCESS;  // nothing to run
  const DWORD started = StartDriverServiceAndWait(name, kDriverStartTimeoutMs);
  if (started == ERROR_SUCCESS) *process_id = static_cast<DWORD>(DriverServiceProcessId(name));
  return started;
}

// Stays true between two children of a restarting service, when there is no pid. A finished child
// may remain in the entry until the next start replaces it.
bool LiveChild(const RunState& run) { return run.child && !run.child->finished; }

// The process of a child service another process of the sandbox started:
// the pid its manager published, while that process lives and serves its
// control socket; 0 otherwise.
DWORD ForeignChildPid(std::u16string_view name) {
  const DWORD pid = RecordDword(name, u"ProcessId", 0);
  // The published pid may be this very process, when it is itself the service; it is not foreign
  // to itself.
  if (pid == 0 || static_cast<pid_t>(pid) == getpid()) return 0;
  // Signal 0 only probes. EPERM still means that the process exists, under another user.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  char stat_path[64];
  std::snprintf(stat_path, sizeof stat_path, "/proc/%u/stat", pid);
  const int stat_file = open(stat_path, O_RDONLY | O_CLOEXEC);
  if (stat_file < 0) return 0;
  char text[1024] = {};
  const ssize_t got = ::read(stat_file, text, sizeof text - 1);
  close(stat_file);
  ProcStat stat_line;
  // A zombie answers the probe above until its parent reaps it, so the state letter from /proc
  // decides.
  if (got <= 0 || !ParseProcStat(std::string_view(text, static_cast<size_t>(got)), &stat_line) ||
      stat_line.state == 'Z') {
    return 0;
  }
  const std::string socket_path = internal::ServiceControlSocketPath(WString(name));
  struct stat facts {};
  // The pid may have passed to an unrelated process since it was published, so the service's
  // control socket must exist as well.
  if (socket_path.empty() || stat(socket_path.c_str(), &facts) != 0 || !S_ISSOCK(facts.st_mode)) {
    return 0;
  }
  return pid;
}

// One control request to a foreign child service over its control socket:
// the handler's answer, or a Win32 error.
DWORD ControlForeignChild(std::u16string_view name, DWORD control) {
  const std::string path = internal::ServiceControlSocketPath(WString(name));
  // A sequenced-packet socket keeps message borders: one recv yields one whole message, so a
  // different length means that no valid answer came.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Applies to the wait for the answer, in seconds.
  const timeval wait{30, 0};
  internal::ServiceChannelMessage request{};
  request.kind = internal::kChannelControl;
  request.control = control;
  internal::ServiceChannelMessage reply{};
  // Stands for each failure but a timeout: no connection, a failed send, a closed socket or a
  // malformed answer.
  DWORD result = ERROR_SERVICE_NOT_ACTIVE;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
      send(fd, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
    const ssize_t got = recv(fd, &reply, sizeof reply, 0);
    if (got == static_cast<ssize_t>(sizeof reply) && reply.kind == internal::kChannelReply) {
      result = reply.result;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result = ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
  close(fd);
  return result;
}

}  // namespace

// Turns the stored image path into an argument vector for execve. An empty result is no error:
// StartServiceW then runs the service as emulated state, without a program of its own.
std::vector<std::string> RunnableServiceImage(std::u16string_view name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<char16_t> buffer(4096, 0);
  // One unit short of the zeroed buffer, so a value stored without a terminator still ends.
  DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(char16_t));
  DWORD type = 0;
  const LSTATUS read = RegQueryValueExW(key, u"ImagePath", nullptr, &type,
                                        reinterpret_cast<uint8_t*>(buffer.data()), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  const WString image(buffer.data());
  const std::vector<WString> parts = SplitCommandLine(image);
  std::string program;
  // The first part must translate to a Linux path. The later parts are passed on as text, even
  // where they look like paths.
  if (parts.empty() || parts[0].empty() || !DosPathToLinux(parts[0], &program)) return {};
  // A driver's image is loaded, not executed: it needs only be readable
  // (the driver host start makes it runnable, driver_service.h).
  const bool driver = IsDriverType(RecordDword(name, u"Type", 0));
  struct stat facts {};
  if (stat(program.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      access(program.c_str(), driver ? R_OK : X_OK) != 0) {
    return {};
  }
  // An ELF program: a service's image is a program, never a script.
  char magic[4] = {};
  const int file = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = file >= 0 ? ::read(file, magic, sizeof magic) : -1;
  if (file >= 0) close(file);
  static constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
  // A file shorter than four bytes, or one that could not be opened, fails on the count before the
  // bytes are compared.
  if (got != 4 || std::memcmp(magic, kElfMagic, 4) != 0) return {};
  std::vector<std::string> argv = {program};
  for (size_t index = 1; index < parts.size(); ++index) argv.push_back(Utf16ToUtf8(parts[index]));
  return argv;
}

namespace {

// Whether the failure action for the service's `failure`-th failure (from
// 0) starts it again; the action's delay in *delay_ms.
bool FailureRestarts(std::u16string_view name, uint32_t failure, DWORD* delay_ms) {
  // The value has a 20-byte head with the action count at offset 12, then 8 bytes per action
  // (type, delay). ChangeServiceConfig2W writes this layout, so the two must change together.
  std::vector<uint8_t> bytes(4096, 0);
  DWORD size = static_cast<DWORD>(bytes.size());
  DWORD type = 0;
  DWORD count = 0;
  WString command;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                    &raw) != ERROR_SUCCESS) {
    return false;
  }
  if (RegQueryValueExW(raw, u"FailureActions", nullptr, &type, bytes.data(), &size) ==
          ERROR_SUCCESS &&
      size >= 20) {
    std::memcpy(&count, bytes.data() + 12, 4);
    // The count is cut to what the data holds: 36 bytes have room for (36 - 20) / 8 = 2 actions,
    // whatever the head says. This keeps the read below inside the value.
    count = std::min<DWORD>(count, (size - 20) / 8);
  }
  RegCloseKey(raw);
  {
    Key key(name, false);
    if (key) key.GetText(nullptr, u"FailureCommand", &command);
  }
  if (count == 0) return false;
  // Past the end the last action repeats: with three actions, failures 0, 1, 2, 3 and 4 use
  // actions 0, 1, 2, 2 and 2.
  const DWORD index = std::min<DWORD>(failure, count - 1);
  SC_ACTION action{};
  std::memcpy(&action, bytes.data() + 20 + 8 * index, sizeof action);
  if (delay_ms != nullptr) *delay_ms = action.Delay;
  // A command action is not run. It counts as a restart when its text begins with this command for
  // the same service, in the same spelling.
  const WString starts = u"sc.exe start " + WString(name);
  return action.Type == SC_ACTION_RESTART ||
         (action.Type == SC_ACTION_RUN_COMMAND && command.rfind(starts, 0) == 0);
}

// The environment of a child service: this process's, with the sandbox root
// and the launch (service name, channel, arguments) set.
std::vector<std::string> ChildEnvironment(std::u16string_view name, int channel,
                                          const std::vector<WString>& arguments) {
  std::vector<std::string> environment;
  const auto ours = [](const char* entry) {
    for (const char* variable :
         {"TARNVIK_SANDBOX_ROOT", internal::kServiceLaunchVariable,
          internal::kServiceChannelVariable, internal::kServiceArgumentsVariable}) {
      const size_t length = std::strlen(variable);
      // The '=' must follow at once, so a variable whose name merely begins the same way is kept.
      if (std::strncmp(entry, variable, length) == 0 && entry[length] == '=') return true;
    }
    return false;
  };
  // This process may itself have been started as a child service, so its own launch values are
  // dropped before the child's are added. Otherwise the child could find two entries of one name.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!ours(*entry)) environment.emplace_back(*entry);
  }
  const std::string root = SandboxRoot();
  if (!root.empty()) environment.push_back("TARNVIK_SANDBOX_ROOT=" + root);
  environment.push_back(std::string(internal::kServiceLaunchVariable) + "=" +
                        Utf16ToUtf8(WString(name)));
  // The descriptor number stays right in the child because fork keeps numbers and the flag that
  // would close it at exec is cleared there.
  environment.push_back(std::string(internal::kServiceChannelVariable) + "=" +
                        std::to_string(channel));
  if (!arguments.empty()) {
    environment.push_back(std::string(internal::kServiceArgumentsVariable) + "=" +
                          internal::JoinServiceArguments(arguments));
  }
  return environment;
}

// Starts one child of the service: ERROR_SUCCESS with the manager's end of
// its channel and its pid. The child ends when the thread that started it
// ends (the watcher lives as long as the service runs) and so with this
// process.
DWORD SpawnChild(std::u16string_view name, const ChildService& child, int* channel, pid_t* pid) {
  int pair[2];
  // Both ends close on exec, so programs started by other threads do not inherit them and hold the
  // channel open.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  // The child points descriptors 0 and 1 at /dev/null, which would overwrite a channel with such a
  // low number.
  if (pair[1] <= 2) {
    close(pair[0]);
    close(pair[1]);
    return ERROR_INVALID_HANDLE;
  }
  // All strings and pointer arrays are built before the fork. In the child of a multithreaded
  // process another thread's copy of the allocator lock may be held for good, so nothing may
  // allocate there.
  std::vector<std::string> args = child.argv;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment(name, pair[1], child.arguments);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Read before the fork, for the child's comparison with its actual parent.
  const pid_t parent = getpid();
  const pid_t forked = fork();
  if (forked < 0) {
    const DWORD error = Win32ErrorFromErrno(errno);
    close(pair[0]);
    close(pair[1]);
    return error;
  }
  if (forked == 0) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. If it had ended before, the
    // child has a new parent by now and leaves by itself.
    if (getppid() != parent) _exit(127);
    // A service has no console: no terminal's signals, none blocked.
    (void)setpgid(0, 0);
    // The signal mask survives exec, so blocks set in the calling thread would otherwise pass to
    // the service.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input and output go to /dev/null; standard error stays as inherited.
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0) {
      (void)dup2(nothing, 0);
      (void)dup2(nothing, 1);
    }
    (void)fcntl(pair[1], F_SETFD, 0);
    // On success the manager's end of the channel closes here in the child, so only this process
    // holds it.
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers copied from the parent, such as the one that stops child
    // services. The watcher sees a child that ended without a report, and the start fails.
    _exit(127);
  }
  // With this copy left open, the watcher's recv would never see the end of the channel after the
  // child ends.
  close(pair[1]);
  *channel = pair[0];
  *pid = forked;
  return ERROR_SUCCESS;
}

// The end of a child service's run: the service is stopped (and removed
// when it was marked for deletion). REQUIRES state.lock.
void FinishChildService(ManagerState& state, std::u16string_view name, ChildService& child) {
  // Releases the waits in StartChildService, ControlChildService and the exit hook, and lets
  // JoinFinishedChildren collect the thread.
  child.finished = true;
  {
    Key key(name, false);
    // Without the published pid, other processes stop looking for this child.
    if (key) key.DeleteValue(u"ProcessId");
  }
  auto it = state.services.find(KeyOf(name));
  // The entry may have been erased or may belong to a later start by now; its state must then stay
  // untouched.
  if (it != state.services.end() && it->second.child.get() == &child) {
    RunState& run = it->second;
    run.state = SERVICE_STOPPED;
    run.processId = 0;
    run.pendingPolls = 0;
    // Carries out a deletion that DeleteService put off because the service was running. A reset
    // sets `abandoned` and leaves the registry record in place.
    if (!child.abandoned && RecordDword(name, u"DeleteFlag", 0) != 0) {
      // The open handles still read the service's last state.
      RemoveRecord(name);
      RemoveEmulatedService(name);
    } else {
      PublishListing(run, run.type);
    }
  }
  state.changed.notify_all();
}

// The watcher of one start of a child service (its own thread).
void WatchChildService(WString name, std::shared_ptr<ChildService> child) {
  ManagerState& state = State();
  // Each turn is the life of one child: start it, read its messages until the channel ends, reap
  // it, then finish or go round for a restart.
  for (;;) {
    int channel = -1;
    pid_t pid = 0;
    // Runs without the lock, so status queries are not held up by the fork.
    const DWORD spawned = SpawnChild(name, *child, &channel, &pid);
    {
      std::lock_guard<std::mutex> hold(state.lock);
      if (spawned != ERROR_SUCCESS) {
        // Only a missing file keeps its own code; other causes are reported as a service that did
        // not answer in time.
        child->startError =
            spawned == ERROR_FILE_NOT_FOUND ? spawned : ERROR_SERVICE_REQUEST_TIMEOUT;
        FinishChildService(state, name, *child);
        return;
      }
      child->channel = channel;
      child->pid = pid;
      child->connected = false;
      child->lastReported = 0;
      // A reset may have come while the child was being started, when there was no pid to kill;
      // its mark is honoured here.
      if (child->abandoned) kill(pid, SIGKILL);
    }
    for (;;) {
      internal::ServiceChannelMessage message{};
      // Waits without the lock, on a local copy of the descriptor that only this thread closes.
      const ssize_t got = recv(channel, &message, sizeof message, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero bytes mean that the child's end is closed; an error or a message of another size ends
      // the reading too.
      if (got != static_cast<ssize_t>(sizeof message)) break;
      std::lock_guard<std::mutex> hold(state.lock);
      if (message.kind == internal::kChannelReply) {
        child->replied = true;
        child->reply = message.result;
      } else if (message.kind == internal::kChannelStatus) {
        // True once per child, so each restarted child publishes its own pid.
        const bool first = !child->connected;
        child->connected = true;
        child->everConnected = true;
        child->lastReported = message.status.dwCurrentState;
        if (first) {
          // Other processes of the sandbox see the service's process.
          Key key(name, false);
          if (key) key.SetDword(u"ProcessId", static_cast<DWORD>(pid));
        }
        auto it = state.services.find(KeyOf(name));
        // Only the start that the entry still refers to may update it; a late message must not
        // change a newer run.
        if (it != state.services.end() && it->second.child == child) {
          RunState& run = it->second;
          run.reported = message.status;
          // The process is the service's until it has ended.
          run.state = message.status.dwCurrentState == SERVICE_STOPPED
                          ? SERVICE_STOP_PENDING
                          : message.status.dwCurrentState;
          run.processId = static_cast<DWORD>(pid);
          PublishListing(run, run.type);
        }
      }
      state.changed.notify_all();
    }
    // The wait reaps the child so that its pid is freed. The exit status is not used: whether the
    // run failed is judged by the last report.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool failed = false;
    uint32_t failure = 0;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      // Closed and cleared under one hold of the lock, together with the pid, so no other thread
      // signals or writes to something that has been reused.
      close(child->channel);
      child->channel = -1;
      child->pid = 0;
      if (!child->everConnected && child->startError == 0) {
        child->startError = ERROR_SERVICE_REQUEST_TIMEOUT;
      }
      // A failure is an end nobody asked for after at least one report. A child killed while
      // running counts; one that reported stopped first, or never reported, does not.
      failed = child->connected && child->lastReported != SERVICE_STOPPED && !child->stopping &&
               !child->abandoned;
      auto it = state.services.find(KeyOf(name));
      if (failed && it != state.services.end() && it->second.child == child) {
        // Takes the number before the increment, so the first failure selects action 0.
        failure = it->second.failures++;
        // Keeps the service from looking stopped, and so from being started a second time, while a
        // restart is pending.
        it->second.state = SERVICE_START_PENDING;
        it->second.processId = 0;
      } else {
        failed = false;
      }
      if (!failed) {
        FinishChildService(state, name, *child);
        return;
      }
    }
    DWORD delay_ms = 0;
    // Read without the lock; the checks after the delay therefore look at everything again.
    const bool restarts = FailureRestarts(name, failure, &delay_ms);
    std::unique_lock<std::mutex> hold(state.lock);
    if (restarts) {
      // The action's delay, on the installed clock; a stop or the
      // manager's reset cuts it short.
      (void)WaitForMs(state.changed, hold, delay_ms,
                      [&] { return child->stopping || child->abandoned; });
    }
    // The lock was free during the registry read and the delay, so the service may have been
    // deleted, stopped or started anew. Each of these ends this watcher without another child.
    auto it = state.services.find(KeyOf(name));
    if (!restarts || child->stopping || child->abandoned || it == state.services.end() ||
        it->second.child != child) {
      FinishChildService(state, name, *child);
      return;
    }
    ++it->second.restarts;
  }
}

// At the end of this process each child service gets the stop control and a
// little time to stop; what still runs then ends with the process.
void StopChildServicesAtExit() {
  ManagerState& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  for (const auto& child : state.children) {
    if (child->finished || child->channel < 0) continue;
    // Keeps the watcher from treating the coming end as a failure and starting the program again.
    child->stopping = true;
    internal::ServiceChannelMessage request{};
    request.kind = internal::kChannelControl;
    request.control = SERVICE_CONTROL_STOP;
    (void)send(child->channel, &request, sizeof request, MSG_NOSIGNAL);
  }
  // One deadline for all: the stops are sent first and the services stop side by side, so the exit
  // is delayed by 10 seconds at most here, not 10 per service. The wait frees the lock, which the
  // watchers need to finish.
  const auto deadline = std::chrono::steady_clock::now() + kChildExitStopTimeout;
  state.changed.wait_until(hold, deadline, [&] {
    for (const auto& child : state.children) {
      if (!child->finished) return false;
    }
    return true;
  });
}

// Joins the watchers of finished starts; REQUIRES state.lock, which it
// releases while it joins.
void JoinFinishedChildren(std::unique_lock<std::mutex>& hold) {
  ManagerState& state = State();
  std::vector<std::shared_ptr<ChildService>> done;
  auto& children = state.children;
  for (auto it = children.begin(); it != children.end();) {
    if ((*it)->finished) {
      // Taken off the shared list before the lock is released, so two callers cannot join the same
      // thread.
      done.push_back(*it);
      it = children.erase(it);
    } else {
      ++it;
    }
  }
  if (done.empty()) return;
  // Other threads may change the state from here on. StartChildService therefore looks up its
  // entry only after this call.
  hold.unlock();
  for (const auto& child : done) {
    if (child->thread.joinable()) child->thread.join();
  }
  hold.lock();
}

// StartServiceW of an own-process service whose program runs here.
bool StartChildService(const WString& name, DWORD type, std::vector<std::string> argv,
                       std::vector<WString> arguments) {
  ManagerState& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  JoinFinishedChildren(hold);
  RunState& run = RunStateOf(state, name);
  // StartServiceW tested this too but has released the lock since; of two starts at the same time,
  // the second is refused here.
  if (run.state != SERVICE_STOPPED || LiveChild(run)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  auto child = std::make_shared<ChildService>();
  child->argv = std::move(argv);
  child->arguments = std::move(arguments);
  // Set before the thread exists, because the watcher compares this pointer to decide whether the
  // entry is its own.
  run.child = child;
  run.type = type;
  run.state = SERVICE_START_PENDING;
  run.processId = 0;
  run.pendingPolls = 0;
  // A start that runs a real program discards a script, which describes emulated starts only.
  run.scripted = false;
  run.everStarted = true;
  run.reported = SERVICE_STATUS{};
  state.children.push_back(child);
  if (!state.exitHookSet) {
    // Registered with the first child; the hook walks the whole list, so once is enough.
    state.exitHookSet = true;
    std::atexit(&StopChildServicesAtExit);
  }
  // The new thread may start its program at once but cannot record it until the wait below frees
  // the lock. By then `thread` is assigned and can be joined.
  child->thread = std::thread(WatchChildService, name, child);
  const auto deadline = std::chrono::steady_clock::now() + kChildStartTimeout;
  // Any first report ends the wait, start-pending included, so a successful return does not mean
  // that the service is running yet.
  const bool answered =
      state.changed.wait_until(hold, deadline, [&] { return child->connected || child->finished; });
  // Looked at before the timeout. A child that reported and then ended quickly counts as a
  // successful start, since `everConnected` stays true.
  if (child->finished && !child->everConnected) {
    return Fail(child->startError != 0 ? child->startError : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  if (!answered) {
    // Not at its dispatcher in time: the start failed, the child ends.
    child->stopping = true;
    // The pid is 0 until the watcher has recorded a child, and kill with 0 would signal this
    // process's own group.
    if (child->pid > 0) kill(child->pid, SIGKILL);
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  return true;
}

// ControlService of a running child service; REQUIRES state.lock (held by
// `hold`). The stop goes to the service's handler; the call returns with the
// state the service then reported.
bool ControlChildService(std::unique_lock<std::mutex>& hold, RunState& run, DWORD control,
                         SERVICE_STATUS* status) {
  ManagerState& state = State();
  // `run` may go while the lock is released: only copies are used below.
  std::shared_ptr<ChildService> child = run.child;
  const DWORD type = run.type;
  if (control == SERVICE_CONTROL_STOP) {
    // Set before the request goes out, so a service that exits straight after answering is not
    // restarted.
    child->stopping = true;
    state.changed.notify_all();  // a restart that waits gives up
    // Between two children there is nobody to ask; the mark alone makes the watcher give up its
    // restart.
    if (child->channel >= 0) {
      // Cleared under the lock before sending, so the answer to an earlier request is not taken
      // for this one.
      child->replied = false;
      internal::ServiceChannelMessage request{};
      request.kind = internal::kChannelControl;
      request.control = control;
      if (send(child->channel, &request, sizeof request, MSG_NOSIGNAL) !=
          static_cast<ssize_t>(sizeof request)) {
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
      }
      const auto deadline = std::chrono::steady_clock::now() + kChildReplyTimeout;
      // A service may also end without answering, which counts as a stop.
      if (!state.changed.wait_until(hold, deadline,
                                    [&] { return child->replied || child->finished; })) {
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
      }
      // The handler refused. The stop mark is taken back so that a later crash is again a failure
      // with its actions, and the handler's code becomes the last error.
      if (child->replied && child->reply != ERROR_SUCCESS && !child->finished) {
        child->stopping = false;
        return Fail(child->reply);
      }
    }
  }
  if (status != nullptr) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = type;
    status->dwCurrentState = child->finished ? SERVICE_STOPPED : SERVICE_STOP_PENDING;
    // Interrogate sends nothing: it answers with the child's last report, or start-pending when
    // the current child has made none.
    if (control == SERVICE_CONTROL_INTERROGATE && !child->finished) {
      status->dwCurrentState =
          child->lastReported != 0 ? child->lastReported : SERVICE_START_PENDING;
    }
  }
  return true;
}

}  // namespace

WString ServiceKeyPath(std::u16string_view name) { return kServicesKey + WString(name); }

bool EnsureServiceObject(std::u16string_view name) {
  if (name.empty()) return false;
  // Looked up before the lock is taken, which keeps this registry read outside it.
  const bool exists = IsSecurityCenter(name) || RecordExists(name);
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (exists) {
    if (!FindSecuredObject(SE_SERVICE, name)) {
      RegisterSecuredObject(SE_SERVICE, name, std::string());
    }
    state.entered.insert(KeyOf(name));
    return true;
  }
  // An object this layer entered for a record that is gone (another
  // process deleted the service) goes with it; others stay as entered.
  if (state.entered.erase(KeyOf(name)) != 0) {
    UnregisterSecuredObject(SE_SERVICE, name);
    // A service created later under this name then starts with fresh counters and state.
    state.services.erase(KeyOf(name));
    return false;
  }
  return true;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* display_name,
                         ACCESS_MASK access, DWORD service_type, DWORD start_type,
                         DWORD error_control, const char16_t* image_path,
                         const char16_t* load_order_group, DWORD* tag, const char16_t* dependencies,
                         const char16_t* start_name, const char16_t* /*password*/) {
  if (!ReferenceHandle<HandleObject>(manager)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (image_path == nullptr || image_path[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string_view service(name);
  int64_t fault = 0;
  // Comes after the argument checks and before anything is written, so an injected failure leaves
  // no record behind.
  if (TakeApiFault("CreateService", Utf16ToUtf8(WString(service)), &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return nullptr;
  }
  if (RecordExists(service) || IsSecurityCenter(service)) {
    // A service marked for deletion keeps its name until its record is removed, and the caller
    // learns which of the two cases it met.
    SetLastError(RecordDword(service, u"DeleteFlag", 0) != 0 ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                             : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  {
    Key key(service, true);
    if (!key) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // RecordExists looks for this value, so other calls see the service from here on.
    key.SetDword(u"Type", service_type);
    key.SetDword(u"Start", start_type);
    key.SetDword(u"ErrorControl", error_control);
    key.SetText(u"ImagePath", image_path, REG_EXPAND_SZ);
    // Without a display name the service name is stored in its place.
    key.SetText(u"DisplayName", display_name != nullptr ? display_name : name);
    if (load_order_group != nullptr && load_order_group[0] != 0) {
      key.SetText(u"Group", load_order_group);
    }
    if (tag != nullptr) {
      *tag = 1;
      key.SetDword(u"Tag", *tag);
    }
    if (dependencies != nullptr && dependencies[0] != 0) {
      // Walks the double-NUL list up to its final NUL: for "A", "BC" it moves 2 units, then 3, and
      // the stored list is 5 units long. SetText adds the last terminator.
      const char16_t* end = dependencies;
      while (end[0] != 0) end += std::char_traits<char16_t>::length(end) + 1;
      WString list(dependencies, static_cast<size_t>(end - dependencies));
      key.SetText(u"DependOnService", list, REG_MULTI_SZ);
    }
    key.SetText(u"ObjectName",
                start_name != nullptr && start_name[0] != 0 ? start_name : u"LocalSystem");
  }
  {
    ManagerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!FindSecuredObject(SE_SERVICE, service)) {
      RegisterSecuredObject(SE_SERVICE, service, std::string());
    }
    state.entered.insert(KeyOf(service));
    // Drops what is left of an earlier service of this name, so its failure and restart counts do
    // not carry over.
    state.services.erase(KeyOf(service));
    RunState& run = RunStateOf(state, service);
    run.type = service_type;
    PublishListing(run, service_type);
  }
  HANDLE handle = nullptr;
  const DWORD opened = OpenSecuredObject(SE_SERVICE, service, access, &handle);
  if (opened != ERROR_SUCCESS) {
    SetLastError(opened);
    return nullptr;
  }
  return handle;
}

bool DeleteService(SC_HANDLE service) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if ((object->granted() & SERVICE_DELETE_ACCESS) == 0) return Fail(ERROR_ACCESS_DENIED);
  // A copy, because the object is unregistered further down while the name is still in use.
  const WString name = object->security()->name;
  int64_t fault = 0;
  if (TakeApiFault("DeleteService", Utf16ToUtf8(name), &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  if (!RecordExists(name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (RecordDword(name, u"DeleteFlag", 0) != 0) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  RunState& run = RunStateOf(state, name);
  // A child service of another process goes when that process ends it.
  if (run.state != SERVICE_STOPPED || ForeignChildPid(name) != 0) {
    Key key(name, false);
    // Deletion waits for the end of the run. ControlService carries it out when it stops an
    // emulated service or driver, FinishChildService when a child ends; until then the flag blocks
    // a new start and a new creation.
    if (key) key.SetDword(u"DeleteFlag", 1);
    return true;
  }
  RemoveRecord(name);
  RemoveEmulatedService(name);
  state.services.erase(KeyOf(name));
  return true;
}

// After the common checks a service starts in one of three ways: as a child process when its
// own-process image can run here, through a driver host, or as state alone. The manager's lock is
// released between the checks and the start.
bool StartServiceW(SC_HANDLE service, DWORD argc, const char16_t** argv) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if ((object->granted() & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
  const WString name = object->security()->name;
  const bool security_center = IsSecurityCenter(name);
  if (!security_center && !RecordExists(name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const DWORD type = security_center ? SERVICE_WIN32_SHARE_PROCESS
                                     : RecordDword(name, u"Type", SERVICE_WIN32_OWN_PROCESS);
  {
    ManagerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    const RunState& run = RunStateOf(state, name);
    // An early refusal; StartChildService repeats it under the hold of the lock in which it
    // changes the state.
    if (run.state != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    // Another process of the sandbox may be running the service while the state here says stopped.
    if (!LiveChild(run) && ForeignChildPid(name) != 0) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  if (RecordDword(name, u"DeleteFlag", 0) != 0) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (RecordDword(name, u"Start", SERVICE_DEMAND_START) == kServiceDisabled) {
    return Fail(ERROR_SERVICE_DISABLED);
  }
  int64_t fault = 0;
  if (TakeApiFault("StartService", Utf16ToUtf8(name), &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  if (!IsDriverType(type) && (type & SERVICE_WIN32_OWN_PROCESS) != 0 && !security_center) {
    std::vector<std::string> image = RunnableServiceImage(name);
    // No runnable image is not a failure: the code below then marks the service as running.
    if (!image.empty()) {
      std::vector<WString> arguments;
      // A null vector means no arguments, whatever the count says.
      for (DWORD index = 0; argv != nullptr && index < argc; ++index) {
        if (argv[index] == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        arguments.emplace_back(argv[index]);
        // Newlines are refused here, before the arguments are joined into one environment value.
        if (arguments.back().find(u'\n') != WString::npos) return Fail(ERROR_INVALID_PARAMETER);
      }
      return StartChildService(name, type, std::move(image), std::move(arguments));
    }
  }
  DWORD process_id = 0;
  if (IsDriverType(type)) {
    // Two running minifilters cannot share an altitude. A driver without one skips the comparison.
    const WString altitude = AltitudeOf(name);
    if (!altitude.empty()) {
      std::vector<WString> running;
      {
        ManagerState& state = State();
        std::lock_guard<std::mutex> hold(state.lock);
        for (const auto& [key, other] : state.services) {
          // Only names are collected under the lock; the altitudes are read from the registry
          // after it is released.
          if (key != KeyOf(name) && other.state != SERVICE_STOPPED) running.push_back(other.name);
        }
      }
      for (const WString& other : running) {
        if (AltitudeOf(other) == altitude) return Fail(ERROR_FLT_INSTANCE_ALTITUDE_COLLISION);
      }
    }
    // May block for up to 30 seconds, so no lock is held. A failed start leaves the run state as
    // it was.
    const DWORD started = StartDriverHost(name, &process_id);
    if (started != ERROR_SUCCESS) return Fail(started);
  } else {
    // A service without a program of its own is shown as hosted by this process.
    process_id = GetCurrentProcessId();
  }
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  RunState& run = RunStateOf(state, name);
  // A script serves one start. With 2 polls the service goes to start-pending first; with 0 it
  // takes the final state at once, which may be stopped.
  if (run.scripted) {
    run.scripted = false;
    run.pendingPolls = run.scriptPolls;
    run.pendingFinal = run.scriptFinal;
    run.state = run.pendingPolls > 0 ? SERVICE_START_PENDING : run.pendingFinal;
  } else {
    run.state = SERVICE_RUNNING;
  }
  run.processId = run.state == SERVICE_STOPPED ? 0 : process_id;
  run.everStarted = true;
  PublishListing(run, type);
  return true;
}

// Takes stop and interrogate only. A live child is handled by ControlChildService and a foreign
// one over its socket; the tail of the function stops drivers and emulated services.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  const WString name = object->security()->name;
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
    return Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  // Only the stop needs an access right here; interrogate passes with any service handle.
  if (control == SERVICE_CONTROL_STOP && (object->granted() & SERVICE_STOP) == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  int64_t fault = 0;
  if (TakeApiFault("ControlService", Utf16ToUtf8(name), &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  const DWORD type = IsSecurityCenter(name) ? SERVICE_WIN32_SHARE_PROCESS
                                            : RecordDword(name, u"Type", SERVICE_WIN32_OWN_PROCESS);
  {
    ManagerState& state = State();
    std::unique_lock<std::mutex> hold(state.lock);
    RunState& run = RunStateOf(state, name);
    // The lock goes along by reference because the callee waits on it and so releases it for a
    // time.
    if (LiveChild(run)) return ControlChildService(hold, run, control, status);
    if (run.state == SERVICE_STOPPED) {
      // A child service of another process gets the control through its
      // control socket.
      const DWORD foreign = ForeignChildPid(name);
      if (foreign == 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);
      // The foreign service may take up to 30 seconds to answer.
      hold.unlock();
      // Interrogate is answered without asking the other process: its published pid has just been
      // found alive.
      DWORD state_after = SERVICE_RUNNING;
      if (control == SERVICE_CONTROL_STOP) {
        const DWORD result = ControlForeignChild(name, control);
        if (result != ERROR_SUCCESS) return Fail(result);
        state_after = SERVICE_STOP_PENDING;
      }
      if (status != nullptr) {
        *status = SERVICE_STATUS{};
        status->dwServiceType = type;
        status->dwCurrentState = state_after;
      }
      return true;
    }
    if (control == SERVICE_CONTROL_INTERROGATE) {
      if (status != nullptr) {
        *status = SERVICE_STATUS{};
        status->dwServiceType = type;
        status->dwCurrentState = run.state;
      }
      return true;
    }
  }
  // Only a stop gets this far, for a service without a live child. The driver's host is stopped
  // without the lock.
  if (IsDriverType(type) && DriverServiceProcessId(name) > 0) (void)StopDriverService(name);
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // Looked up again, since the lock was free while the host stopped.
  RunState& run = RunStateOf(state, name);
  run.state = SERVICE_STOPPED;
  run.processId = 0;
  run.pendingPolls = 0;
  if (status != nullptr) {
    *status = SERVICE_STATUS{};
    status->dwServiceType = type;
    status->dwCurrentState = SERVICE_STOPPED;
  }
  if (RecordDword(name, u"DeleteFlag", 0) != 0) {
    // The deletion that DeleteService put off while the service ran.
    RemoveRecord(name);
    RemoveEmulatedService(name);
    state.services.erase(KeyOf(name));
  } else {
    PublishListing(run, type);
  }
  return true;
}

bool QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, uint8_t* buffer, DWORD size,
                          DWORD* needed) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (level != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if ((object->granted() & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (needed == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  // The needed size is already stored, so a caller may ask with a null buffer first and allocate
  // from the answer.
  if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // A reference into the object, which `object` keeps alive until the return.
  const WString& name = object->security()->name;
  SERVICE_STATUS_PROCESS status;
  DWORD type = 0;
  {
    ManagerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    type = RunStateOf(state, name).type;
  }
  // Read from the registry only until it is known, and outside the lock; the result is cached in
  // the run state below.
  if (type == 0) {
    type = IsSecurityCenter(name) ? SERVICE_WIN32_SHARE_PROCESS
                                  : RecordDword(name, u"Type", SERVICE_WIN32_OWN_PROCESS);
  }
  status.dwServiceType = type;
  {
    ManagerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    RunState& run = RunStateOf(state, name);
    run.type = type;
    // The state here does not cover a service that another process started, so a stopped one is
    // checked against the published pid.
    if (!LiveChild(run) && run.state == SERVICE_STOPPED) {
      const DWORD foreign = ForeignChildPid(name);
      if (foreign != 0) {
        // Another process's child service, while its process lives.
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        status.dwProcessId = foreign;
        std::memcpy(buffer, &status, sizeof status);
        return true;
      }
    }
    if (LiveChild(run)) {
      // What the service's process last reported, while it runs.
      status.dwCurrentState = run.state;
      status.dwControlsAccepted = run.reported.dwControlsAccepted;
      status.dwWin32ExitCode = run.reported.dwWin32ExitCode;
      status.dwServiceSpecificExitCode = run.reported.dwServiceSpecificExitCode;
      status.dwCheckPoint = run.reported.dwCheckPoint;
      status.dwWaitHint = run.reported.dwWaitHint;
      status.dwProcessId = run.processId;
      std::memcpy(buffer, &status, sizeof status);
      return true;
    }
    if (run.state == SERVICE_START_PENDING) {
      // With 2 polls the first query leaves 1, the second leaves 0 and sets the final state, and
      // both still answer start-pending; the third sees the final state. With no polls left, as
      // after the state was set by hand, one query answers start-pending.
      if (run.pendingPolls > 0) --run.pendingPolls;
      status.dwCurrentState = SERVICE_START_PENDING;
      if (run.pendingPolls == 0) {
        run.state = run.pendingFinal;
        if (run.state == SERVICE_STOPPED) run.processId = 0;
      }
    } else {
      status.dwCurrentState = run.state;
    }
    // Read after the step above, so the last pending answer carries process id 0 if the start ends
    // as stopped.
    status.dwProcessId = run.processId;
    if (status.dwCurrentState == SERVICE_STOPPED && !run.everStarted) {
      // A launch-protected service that never ran reports no code but the
      // manager's wait hint; others the never-started code.
      if (RecordDword(name, u"LaunchProtected", 0) != 0) {
        status.dwWaitHint = 2000;
      } else {
        status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
      }
    }
    if (status.dwCurrentState == SERVICE_RUNNING) {
      // An emulated service has no report of its own, so a running one gets this fixed set.
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    }
  }
  std::memcpy(buffer, &status, sizeof status);
  return true;
}

bool ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, void* info) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  int64_t fault = 0;
  if (TakeApiFault("ChangeServiceConfig2", Utf16ToUtf8(object->security()->name), &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  if ((object->granted() & SERVICE_CHANGE_CONFIG) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Opens without creating, so configuring a deleted service fails and does not leave a partial
  // record.
  Key key(object->security()->name, false);
  if (!key) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  switch (info_level) {
    case SERVICE_CONFIG_DESCRIPTION: {
      const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
      key.SetText(u"Description",
                  description->lpDescription != nullptr ? description->lpDescription : u"");
      return true;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      // Stored as Windows keeps it: reset period, two pointer-sized slots,
      // the action count, a slot, then the actions.
      const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
      // Two actions give 20 + 16 = 36 bytes. The gaps are zero, so no pointer value from the
      // caller's structure gets into the registry.
      std::vector<uint8_t> bytes(20 + 8 * static_cast<size_t>(actions->cActions), 0);
      std::memcpy(bytes.data(), &actions->dwResetPeriod, 4);
      std::memcpy(bytes.data() + 12, &actions->cActions, 4);
      for (DWORD index = 0; index < actions->cActions; ++index) {
        std::memcpy(bytes.data() + 20 + 8 * index, &actions->lpsaActions[index], 8);
      }
      key.SetBytes(u"FailureActions", bytes);
      // Written each time, so a command from an earlier configuration does not outlive its
      // actions.
      key.SetText(u"FailureCommand", actions->lpCommand != nullptr ? actions->lpCommand : u"");
      return true;
    }
    case SERVICE_CONFIG_LAUNCH_PROTECTED: {
      const auto* launch = static_cast<const SERVICE_LAUNCH_PROTECTED_INFO*>(info);
      // Checked before the write, so an unknown level leaves the stored value alone.
      if (launch->dwLaunchProtected > SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      key.SetDword(u"LaunchProtected", launch->dwLaunchProtected);
      return true;
    }
    default:
      return Fail(ERROR_INVALID_LEVEL);
  }
}

// Forces a state without starting or ending a process, and makes the entry if the name is new.
void SetEmulatedServiceState(std::u16string_view name, DWORD state_value) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  RunState& run = RunStateOf(state, name);
  run.state = state_value;
  // Ends the countdown of a scripted start that is still pending.
  run.pendingPolls = 0;
  if (state_value != SERVICE_STOPPED) run.everStarted = true;
  if (state_value == SERVICE_STOPPED) run.processId = 0;
}

void ScriptServiceStart(std::u16string_view name, DWORD pending_polls, DWORD final_state) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  RunState& run = RunStateOf(state, name);
  // Only arms the script; the state does not change before the next StartServiceW, and arming
  // again replaces the earlier values.
  run.scripted = true;
  run.scriptPolls = pending_polls;
  run.scriptFinal = final_state;
}

bool SimulateServiceFailure(std::u16string_view name) {
  {
    ManagerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    auto it = state.services.find(KeyOf(name));
    if (it != state.services.end() && LiveChild(it->second)) {
      // A service's own process fails for real: it is killed.
      const pid_t pid = it->second.child->pid;
      // True means that the signal was sent. The watcher notices the end later, counts the failure
      // and applies the failure actions with their delay.
      return it->second.state == SERVICE_RUNNING && pid > 0 && kill(pid, SIGKILL) == 0;
    }
  }
  // Reads the layout used by FailureRestarts, but for an emulated service, whose restart takes
  // effect at once without the action's delay.
  std::vector<uint8_t> bytes(4096, 0);
  DWORD size = static_cast<DWORD>(bytes.size());
  DWORD type = 0;
  DWORD count = 0;
  WString command;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                    &raw) == ERROR_SUCCESS) {
    if (RegQueryValueExW(raw, u"FailureActions", nullptr, &type, bytes.data(), &size) ==
            ERROR_SUCCESS &&
        size >= 20) {
      std::memcpy(&count, bytes.data() + 12, 4);
      count = std::min<DWORD>(count, (size - 20) / 8);
    }
    RegCloseKey(raw);
    Key key(name, false);
    if (key) key.GetText(nullptr, u"FailureCommand", &command);
  }
  const WString starts = u"sc.exe start " + WString(name);
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  RunState& run = RunStateOf(state, name);
  // Only a running service can fail; in another state nothing is counted.
  if (run.state != SERVICE_RUNNING) return false;
  bool restart = false;
  if (count > 0) {
    // Uses the count before this failure, so the first failure takes action 0 and those past the
    // end repeat the last action.
    const DWORD index = std::min<DWORD>(run.failures, count - 1);
    DWORD action = 0;
    std::memcpy(&action, bytes.data() + 20 + 8 * index, 4);
    restart = action == SC_ACTION_RESTART ||
              (action == SC_ACTION_RUN_COMMAND && command.rfind(starts, 0) == 0);
  }
  ++run.failures;
  if (restart) {
    // A restarted emulated service simply stays running with the same process id; only the
    // counters show what happened.
    ++run.restarts;
  } else {
    run.state = SERVICE_STOPPED;
    run.processId = 0;
  }
  return true;
}

bool QueryServiceConfig2W(SC_HANDLE service, DWORD info_level, uint8_t* buffer, DWORD size,
                          DWORD* needed) {
  auto object = ServiceOf(service);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  int64_t fault = 0;
  if (TakeApiFault("QueryServiceConfig2", Utf16ToUtf8(object->security()->name), &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  // The other levels that ChangeServiceConfig2W stores cannot be read back through this call.
  if (info_level != SERVICE_CONFIG_LAUNCH_PROTECTED) return Fail(ERROR_INVALID_LEVEL);
  if ((object->granted() & SERVICE_QUERY_CONFIG) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (needed == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  *needed = sizeof(SERVICE_LAUNCH_PROTECTED_INFO);
  if (buffer == nullptr || size < sizeof(SERVICE_LAUNCH_PROTECTED_INFO)) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // Needed because the read below falls back to a default and could not tell a deleted service
  // from an unprotected one.
  if (!RecordExists(object->security()->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const SERVICE_LAUNCH_PROTECTED_INFO info{
      RecordDword(object->security()->name, u"LaunchProtected", SERVICE_LAUNCH_PROTECTED_NONE)};
  std::memcpy(buffer, &info, sizeof info);
  return true;
}

uint32_t ServiceRestartCount(std::u16string_view name) {
  ManagerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // A name not seen before gives 0.
  return RunStateOf(state, name).restarts;
}

void ResetServiceManager() {
  ManagerState& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  // Child services end now; their watchers are joined.
  for (const auto& child : state.children) {
    // Tells a watcher that is just starting a child to kill it, waits for restarts to give up, and
    // deferred deletions to stay undone.
    child->abandoned = true;
    if (child->pid > 0) kill(child->pid, SIGKILL);
  }
  state.changed.notify_all();
  std::vector<std::shared_ptr<ChildService>> children;
  // Takes the whole list, so no other caller joins the same threads.
  children.swap(state.children);
  // The watchers need the lock to finish; joining them while holding it would never end.
  hold.unlock();
  for (const auto& child : children) {
    if (child->thread.joinable()) child->thread.join();
  }
  hold.lock();
  // Cleared only after the joins, because the ending watchers still look up their entries.
  state.services.clear();
  // Only secured objects that this layer entered are removed, and the registry records stay.
  for (const std::string& name : state.entered) {
    UnregisterSecuredObject(SE_SERVICE, Utf8ToUtf16(name));
  }
  state.entered.clear();
}

}  // namespace winemu
