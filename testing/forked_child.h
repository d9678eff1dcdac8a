// tktest::ForkedChild: the owner of a child a test forked. The destructor
// kills and reaps the child whatever the test's assertions did, so a child
// that waits until it is killed never outlives a failed test (it would hold
// the pipes of the test runner and make it wait out its time-out). The pid
// stays the child's until it is reaped, so killing it by that pid before the
// reap reaches no other process. Confined to the test's thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "testing/wait_for.h"

namespace tktest {

class ForkedChild {
 public:
  // Forks: the child runs `child_body`, then exits with 0. The parent owns
  // the child (pid() is negative when the fork failed).
  template <typename Body>
  static ForkedChild Fork(Body&& child_body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      child_body();
      ::_exit(0);
    }
    return ForkedChild(pid);
  }
  explicit ForkedChild(pid_t pid) : pid_(pid) {}
  ~ForkedChild() { Kill(); }
  ForkedChild(ForkedChild&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ForkedChild& operator=(ForkedChild&&) = delete;

  pid_t pid() const { return pid_; }

  // Kills and reaps the child (nothing once it is reaped).
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Waits up to `limit` for the child to end by itself and reaps it: its
  // wait status; none when it still ran at the limit (it is killed and
  // reaped then) or was reaped already.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      Kill();
      return std::nullopt;
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace tktest
