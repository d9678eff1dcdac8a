// Helpers of the benchmarks that time real execs against the driver host
// and the agent (driver_host_bench, exec_latency_bench): a child program
// started with its standard output read for a ready line, a temporary
// directory, one short-lived process timed from its parent (fork, execve,
// exit, reap), the CPU time a process has spent (user and system, from
// /proc), the machine's fork count, and percentiles.
// Confined to the calling thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/proc_reader.h"

extern char** environ;

namespace tkbench {

// A program of this build tree, for a benchmark in <build>/bench:
// <build>/bench/<benchmark> -> <build>/<relative>.
inline std::string BuildPath(const std::string& relative) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return relative;
  std::string path(self, static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/'));  // <build>/bench
  path = path.substr(0, path.rfind('/'));  // <build>
  return path + "/" + relative;
}

inline uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program run as a child with extra environment entries; its standard
// output goes to a pipe (read by WaitForLine) or to a file.
class ChildProgram {
 public:
  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { Stop(); }

  // False when the program cannot be started. `output_file` empty: the
  // output is read through WaitForLine.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             const std::string& output_file = "") {
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_file.empty()) {
      if (pipe2(out, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_addopen(&actions, 2, output_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), environment.begin(), environment.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    out_ = out[0];
    if (spawned != 0) pid_ = 0;
    return spawned == 0;
  }
  // Reads the output until a line starting with `prefix` (false at its
  // end or after `timeout_s`).
  bool WaitForLine(const std::string& prefix, int timeout_s = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{out_, POLLIN, 0};
      if (poll(&waiting, 1, 1000) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) return false;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.rfind(prefix, 0) == 0) return true;
      line.clear();
    }
    return false;
  }
  // SIGTERM, then reaps it; says so when it had ended by itself before
  // (a figure taken meanwhile is not the program's).
  void Stop() {
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        std::fprintf(stderr, "pid %d had ended by itself: %s %d\n", static_cast<int>(pid_),
                     WIFSIGNALED(status) ? "signal" : "exit code",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      } else {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = 0;
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

// One short-lived process of `path` timed from its parent: fork, execve,
// exit, reap. Gives the nanoseconds, 0 when the exec or the program failed.
inline uint64_t TimedExec(const std::string& path) {
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const uint64_t start = MonotonicNs();
  const pid_t child = fork();
  if (child == 0) {
    execve(path.c_str(), argv, environ);
    _exit(127);
  }
  if (child < 0) return 0;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 0;
  const uint64_t elapsed = MonotonicNs() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : 0;
}

// The CPU seconds (user and system) a process has spent, its ended
// threads included; negative when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  driverhost::ProcStat stat;
  if (!driverhost::ReadProcStat(pid, &stat)) return -1;
  return static_cast<double>(stat.utime_ticks + stat.stime_ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The run time of the process's live threads in nanoseconds (the first
// field of each task's schedstat): finer than the clock ticks of its stat.
inline uint64_t ThreadsRuntimeNs(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string text;
    const std::string name = "task/" + task.path().filename().string() + "/schedstat";
    if (driverhost::ReadProcFile(pid, name.c_str(), &text, 256)) {
      total += std::strtoull(text.c_str(), nullptr, 10);
    }
  }
  return total;
}

// Waits (10 s at most) until the process has used no CPU for 200 ms: the
// reports of the last exits handled.
inline void WaitUntilIdle(pid_t pid) {
  uint64_t last = ThreadsRuntimeNs(pid);
  const uint64_t deadline = MonotonicNs() + 10000000000ull;
  uint64_t quiet_since = MonotonicNs();
  while (MonotonicNs() < deadline) {
    usleep(20000);  // paces the samples only
    const uint64_t now = ThreadsRuntimeNs(pid);
    if (now - last > 2000000) quiet_since = MonotonicNs();  // 2 ms of work: not idle
    last = now;
    if (MonotonicNs() - quiet_since >= 200000000ull) return;
  }
}

// The processes the machine has forked since boot (/proc/stat).
inline uint64_t MachineForks() {
  std::ifstream stat("/proc/stat");
  std::string word;
  while (stat >> word) {
    if (word == "processes") {
      uint64_t count = 0;
      stat >> count;
      return count;
    }
  }
  return 0;
}

// The value below which `fraction` of the samples lie.
inline double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()));
  return samples[at];
}

// True when no process holds `pid` any more (or it names none).
inline bool ProcessGone(long pid) {
  return pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// Removes the copies `<dir>/<prefix><pid>` an earlier run left behind when
// it was killed before it could remove its own: those whose pid no process
// holds any more. A running benchmark's copy is left alone.
inline void RemoveStaleCopies(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    if (ProcessGone(std::stol(digits))) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

// Churns 64 log files of argv[1] at full speed: each created (or emptied)
// and written, every second one deleted again.
inline constexpr char kFileChurner[] = R"py(
import os, sys
folder = sys.argv[1]
i = 0
while True:
    path = os.path.join(folder, "churn-%d.log" % (i % 64))
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    os.write(fd, b"churn")
    os.close(fd)
    if i % 2 == 0:
        os.unlink(path)
    i += 1
)py";

// Copies a program (e.g. /bin/true) to `to`, executable.
inline bool CopyProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::filesystem::permissions(to, std::filesystem::perms::owner_all, ec);
  return !ec;
}

}  // namespace tkbench
