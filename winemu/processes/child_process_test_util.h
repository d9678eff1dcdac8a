// A child process for tests that read other processes: forks, changes to a
// directory and executes /bin/sh running "read line" with its standard
// input on a pipe, so it waits until the test ends it. The argument vector
// is the test's choice (argv[0] included). The destructor closes the pipe,
// which ends the child, and reaps it. Confined to the test's thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tktest {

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
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args = {argv.empty() ? "/bin/sh" : argv[0], "-c", "read line"};
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
      if (run_as_uid >= 0 && (::setgid(static_cast<gid_t>(run_as_uid)) != 0 ||
                              ::setuid(static_cast<uid_t>(run_as_uid)) != 0)) {
        ::_exit(125);
      }
      ::execv("/bin/sh", raw.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    stdin_ = fds[1];
    args_ = args;
    // Wait until the child runs the shell (its command line is set then).
    for (int i = 0; i < 2000 && !Execed(); ++i) ::usleep(1000);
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
