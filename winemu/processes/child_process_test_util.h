// A child process for tests that read other processes: forks, changes to a
// directory and executes /bin/sh running "read line" with its standard
// input on a pipe, so it waits until the test ends it. The argument vector
// is the test's choice (argv[0] included). The constructor returns once the
// shell waits in its read, however slow the machine is; a child that cannot
// get there (no directory, no user change, no shell) ends the test program
// with a message saying which step failed. The destructor closes the pipe,
// which ends the child, and reaps it. Confined to the test's thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/wait_for.h"

namespace tktest {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), '?' when
// the process is gone or its state cannot be read.
inline char ProcessStateLetter(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return '?';
  char buffer[512];
  const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  buffer[got] = 0;
  const char* close = std::strrchr(buffer, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

class ChildProcess {
 public:
  // argv[0] is what the child's argument vector starts with; the program
  // run is always /bin/sh with "-c" "read line" inserted after it, so the
  // child's arguments are argv[0], "-c", "read line", argv[1], ...
  // With `run_as_uid` (0 or more) the child takes that user and group id
  // before it executes (the test must run as root for that).
  ChildProcess(const std::vector<std::string>& argv, const std::string& directory,
               int run_as_uid = -1) {
    int fds[2];
    if (::pipe(fds) != 0) Abandon("no pipe for the standard input", errno);
    // The child's report of its start: the exec closes the write end (it is
    // closed on exec), so the parent reads the end of the file; a step that
    // fails before writes which one it was and its errno.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) Abandon("no pipe for the start report", errno);
    std::vector<std::string> args = {argv.empty() ? "/bin/sh" : argv[0], "-c", "read line"};
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) Abandon("fork failed", errno);
    if (pid_ == 0) {
      ::close(started[0]);
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      if (!directory.empty() && ::chdir(directory.c_str()) != 0) Report(started[1], kChdir);
      if (run_as_uid >= 0 && (::setgid(static_cast<gid_t>(run_as_uid)) != 0 ||
                              ::setuid(static_cast<uid_t>(run_as_uid)) != 0)) {
        Report(started[1], kUser);
      }
      ::execv("/bin/sh", raw.data());
      Report(started[1], kExec);
    }
    ::close(fds[0]);
    ::close(started[1]);
    stdin_ = fds[1];
    args_ = args;
    // Read to the end: nothing comes once the exec is past its point of no
    // return, a failed step's report otherwise.
    int report[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof(report)) {
      const ssize_t part =
          ::read(started[0], reinterpret_cast<char*>(report) + got, sizeof(report) - got);
      if (part < 0 && errno == EINTR) continue;
      if (part <= 0) break;
      got += static_cast<size_t>(part);
    }
    ::close(started[0]);
    if (got != 0) {
      const std::string step = report[0] == kChdir  ? "chdir to " + directory
                               : report[0] == kUser ? "setgid/setuid " + std::to_string(run_as_uid)
                               : report[0] == kExec ? std::string("execv /bin/sh")
                                                    : std::string("the start");
      Abandon("the child's " + step + " failed", report[1]);
    }
    // The exec sets the command line when it lays out the new program's
    // stack, after it closed the pipe; the shell then loads and reads its
    // standard input, the one wait of its start ('S'). The bound is only a
    // backstop: the exec is past its point of no return here.
    if (!WaitFor([this] { return Execed() && ProcessStateLetter(pid_) == 'S'; },
                 std::chrono::seconds(60))) {
      Abandon("the shell did not wait in its read within 60 s", 0);
    }
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child and reaps it; its pid is then free.
  void Stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The child's whole argument vector.
  const std::vector<std::string>& args() const { return args_; }

 private:
  // The steps of the child before the shell runs, as it reports them.
  enum : int { kChdir = 1, kUser = 2, kExec = 3 };

  // In the child: tells the parent which step failed and with which errno.
  [[noreturn]] static void Report(int fd, int step) {
    const int report[2] = {step, errno};
    (void)!::write(fd, report, sizeof(report));
    ::_exit(127);
  }

  // In the parent: a test cannot go on without its child.
  [[noreturn]] static void Abandon(const std::string& what, int error) {
    std::fprintf(stderr, "tktest::ChildProcess: %s%s%s\n", what.c_str(), error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    std::fflush(stderr);
    std::abort();
  }

  bool Execed() const {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(pid_));
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    char buffer[4096];
    const size_t got = std::fread(buffer, 1, sizeof(buffer), file);
    std::fclose(file);
    // The shell's second argument is "-c" once it runs.
    const std::string text(buffer, got);
    return text.find(std::string("-c\0read line", 12)) != std::string::npos;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<std::string> args_;
};

}  // namespace tktest
