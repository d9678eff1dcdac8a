// Child processes for the process tests: a SleepingChild forks and executes
// /bin/sleep with a long duration, so it runs until the test ends it. The
// pid stays the child's until it is reaped (an ended child stays a zombie),
// so killing it by that pid before the reap can never reach another
// process. The destructor kills and reaps it. Confined to the test's thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/wait_for.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/child_process_test_util.h"

namespace tktest {

class SleepingChild {
 public:
  SleepingChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the child sleeps in sleep: its executable is sleep's and
    // its program is loaded (the executable is switched before the program
    // is mapped, so the state tells the end of the loading).
    // The benchmarks use it too, without the test framework: a child that
    // never gets there ends the program with a message.
    if (!WaitFor([this] { return Execed() && State() == 'S'; })) {
      std::fprintf(stderr, "SleepingChild: the child %d did not come to sleep in sleep\n",
                   static_cast<int>(pid_));
      std::abort();
    }
  }
  ~SleepingChild() { Reap(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // Ends the child, leaving it unreaped (a zombie that no longer runs).
  void Kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      WaitForState('Z');
    }
  }
  // Ends and reaps the child; its pid may then be reused.
  void Reap() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  // Reaps a child that has already ended (by the code under test); the
  // signal that ended it, or 0.
  int WaitForExit() {
    if (pid_ <= 0 || reaped_) return 0;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  // The state letter of /proc/<pid>/stat ('S', 'T', 'Z', ...), '?' when gone.
  char State() const { return ProcessStateLetter(pid_); }
  // Waits (up to 10 s) until the state letter is `state`.
  bool WaitForState(char state) const {
    return WaitFor([this, state] { return State() == state; });
  }

 private:
  bool Execed() const {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid_));
    char target[4096];
    const ssize_t got = ::readlink(path, target, sizeof(target) - 1);
    if (got <= 0) return false;
    target[got] = 0;
    return std::string(target).find("sleep") != std::string::npos;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The drive path of the sleep program (Z: is the Linux root).
inline WString SleepImagePath() {
  char* resolved = ::realpath("/bin/sleep", nullptr);
  std::string path = resolved != nullptr ? resolved : "/bin/sleep";
  std::free(resolved);
  WString out = u"Z:";
  for (char c : path) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

}  // namespace tktest
