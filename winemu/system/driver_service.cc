#include "winemu/system/driver_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "winemu/files/volumes.h"
#include "winemu/ipc/filter_port.h"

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

// Reaps a child that ended; true while it still runs.
bool StillRuns(pid_t child) {
  if (child <= 0) return false;
  int status = 0;
  return waitpid(child, &status, WNOHANG) == 0;
}

}  // namespace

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
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  std::vector<std::string> args = {image.program, "--run-dir", image.runDirectory};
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

int DriverServiceProcessId(const std::u16string& service_name) {
  std::lock_guard guard(Lock());
  auto it = Records().find(service_name);
  return it == Records().end() || !StillRuns(it->second.child) ? 0 : it->second.child;
}

}  // namespace winemu
