#include "winemu/system/services/driver_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/processes/internal/proc_files.h"

extern char** environ;

namespace winemu {
namespace {

struct Record {
  DriverServiceImage image;
  pid_t child = 0;
};

std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<std::u16string, Record>& Records() {
  static auto* records = new std::map<std::u16string, Record>;
  return *records;
}

// True while the child runs. A child found ended is reaped here and its
// pid cleared, so no later stop signals a pid the system may have given to
// another process since.
bool StillRuns(pid_t& child) {
  if (child <= 0) return false;
  int status = 0;
  if (waitpid(child, &status, WNOHANG) == 0) return true;
  child = 0;
  return false;
}

// The directory part of a path ("" for none), without a trailing '/'.
std::string DirectoryOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value after `option` in a command line; empty when absent.
std::string OptionValue(const std::vector<std::string>& argv, const char* option) {
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return std::string();
}

// Whether `pid` runs a host of `program_name` whose run directory lies in
// `sandbox` and whose service is gone: the service its command line names
// is no longer its parent (a host of an older build, which names none,
// counts when init has taken it over).
bool IsStaleHost(pid_t pid, const std::string& program_name, const std::string& sandbox) {
  std::string text;
  if (!internal::ReadProcFile(static_cast<DWORD>(pid), "cmdline", &text)) return false;
  std::vector<std::string> argv;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    argv.emplace_back(text, at, end - at);
    at = end + 1;
  }
  if (argv.empty() || FileNameOf(argv[0]) != program_name) return false;
  const std::string run_directory = OptionValue(argv, "--run-dir");
  if (run_directory.empty() || DirectoryOf(run_directory) != sandbox) return false;
  internal::ProcStat stat;
  if (!internal::ReadProcStat(static_cast<DWORD>(pid), 0, &stat) || stat.state == 'Z') {
    return false;
  }
  const std::string service = OptionValue(argv, "--service-pid");
  if (service.empty()) return stat.ppid == 1;
  return static_cast<long>(stat.ppid) != std::strtol(service.c_str(), nullptr, 10);
}

// Ends the process behind `pidfd`: SIGTERM (and SIGCONT, for one that was
// stopped) lets a host unload its driver; one that has not ended after
// kEndWaitMs gets SIGKILL. The waits are for another process's end and
// take real time.
void EndProcess(int pidfd) {
  constexpr int kEndWaitMs = 5000;
  const auto signal = [pidfd](int number) {
    return syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0;
  };
  const auto ended = [pidfd] {
    pollfd wait{pidfd, POLLIN, 0};
    for (;;) {
      const int ready = poll(&wait, 1, kEndWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      return ready != 0;
    }
  };
  if (!signal(SIGTERM)) return;  // gone already
  (void)signal(SIGCONT);
  if (ended()) return;
  if (signal(SIGKILL)) (void)ended();
}

// The kernel loads a driver from its image's bytes, so an installed driver
// file needs no execute permission; the host program it holds is run, so
// an ELF file without it gets it for its owner.
void MakeLoadable(const std::string& program) {
  struct stat facts {};
  if (access(program.c_str(), X_OK) == 0 || stat(program.c_str(), &facts) != 0 ||
      !S_ISREG(facts.st_mode)) {
    return;
  }
  char magic[4] = {};
  const int file = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = file >= 0 ? read(file, magic, sizeof magic) : -1;
  if (file >= 0) close(file);
  static constexpr char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (got != 4 || std::memcmp(magic, kElfMagic, 4) != 0) return;
  (void)chmod(program.c_str(), facts.st_mode | S_IXUSR);
}

}  // namespace

void EndStaleDriverHosts(const DriverServiceImage& image, int keep_pid) {
  const std::string program_name = FileNameOf(image.program);
  const std::string sandbox = DirectoryOf(image.runDirectory);
  if (program_name.empty() || sandbox.empty()) return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  std::vector<pid_t> stale;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (pid == getpid() || pid == keep_pid) continue;
    if (IsStaleHost(static_cast<pid_t>(pid), program_name, sandbox)) stale.push_back(pid);
  }
  closedir(proc);
  for (const pid_t pid : stale) {
    // The pidfd pins the process; checked again through it, so that a
    // process that took the id meanwhile is never signalled.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (IsStaleHost(pid, program_name, sandbox)) EndProcess(pidfd);
    close(pidfd);
  }
}

void SetDriverServiceImage(const std::u16string& service_name, const DriverServiceImage& image) {
  std::lock_guard guard(Lock());
  Records()[service_name].image = image;
}

bool GetDriverServiceImage(const std::u16string& service_name, DriverServiceImage* image) {
  std::lock_guard guard(Lock());
  auto it = Records().find(service_name);
  if (it == Records().end()) return false;
  *image = it->second.image;
  return true;
}

DWORD StartDriverServiceAndWait(const std::u16string& service_name, uint32_t timeout_ms) {
  DriverServiceImage image;
  {
    std::lock_guard guard(Lock());
    auto it = Records().find(service_name);
    if (it == Records().end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (StillRuns(it->second.child)) {
      SetKernelObjectDirectory(it->second.image.runDirectory);
      return ERROR_SUCCESS;
    }
    it->second.child = 0;
    image = it->second.image;
  }
  MakeLoadable(image.program);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  // A host of an earlier service of this sandbox that outlived it still
  // holds its watches: it goes before this service's own starts.
  EndStaleDriverHosts(image, 0);
  // The host ends with this process (it watches the pid named here).
  std::vector<std::string> args = {image.program, "--run-dir", image.runDirectory, "--service-pid",
                                   std::to_string(getpid())};
  args.insert(args.end(), image.arguments.begin(), image.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TARNVIK_SANDBOX_ROOT=", 21) != 0) environment.emplace_back(*e);
  }
  const std::string root = SandboxRoot();
  if (!root.empty()) environment.push_back("TARNVIK_SANDBOX_ROOT=" + root);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, image.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return ERROR_FILE_NOT_FOUND;
  }
  // Wait for the "ready" line on the child's standard output.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ready = false;
  bool ended = false;
  while (!ready && !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{out[0], POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = read(out[0], &c, 1);
    if (n <= 0) {
      ended = true;
    } else if (c == '\n') {
      ready = line.rfind("ready ", 0) == 0;
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  close(out[0]);
  if (!ready) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return ended ? ERROR_GEN_FAILURE : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  std::lock_guard guard(Lock());
  Records()[service_name].child = child;
  SetKernelObjectDirectory(image.runDirectory);
  return ERROR_SUCCESS;
}

DWORD StopDriverService(const std::u16string& service_name) {
  pid_t child = 0;
  {
    std::lock_guard guard(Lock());
    auto it = Records().find(service_name);
    if (it == Records().end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    child = it->second.child;
    it->second.child = 0;
  }
  if (child <= 0) return ERROR_SERVICE_NOT_ACTIVE;
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return ERROR_SUCCESS;
}

DWORD EndDriverService(const std::u16string& service_name) {
  pid_t child = 0;
  {
    std::lock_guard guard(Lock());
    auto it = Records().find(service_name);
    if (it == Records().end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    child = it->second.child;
    it->second.child = 0;
    // One reaped already is not signalled: its pid may be another's now.
    if (!StillRuns(child)) return ERROR_SERVICE_NOT_ACTIVE;
  }
  // Still unreaped, and out of the record: nobody else reaps it meanwhile.
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ERROR_SUCCESS;
}

int DriverServiceProcessId(const std::u16string& service_name) {
  std::lock_guard guard(Lock());
  auto it = Records().find(service_name);
  return it == Records().end() || !StillRuns(it->second.child) ? 0 : it->second.child;
}

bool DriverServiceStarted(const std::u16string& service_name) {
  std::lock_guard guard(Lock());
  auto it = Records().find(service_name);
  return it != Records().end() && it->second.child > 0;
}

}  // namespace winemu
