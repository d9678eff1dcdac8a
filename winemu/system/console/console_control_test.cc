#include "winemu/system/console/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "testing/wait_for.h"

namespace winemu {
namespace {

std::atomic<int> g_seen{-1};

bool TakeEverything(DWORD control_type) {
  g_seen.store(static_cast<int>(control_type));
  return true;
}

// In a fresh process: the signal is sent to the process (as kill or a
// service manager sends it), and the exit code tells what became of it.
[[noreturn]] void SignalSelf(int signal_number, bool handled) {
  StartConsoleControl();
  if (handled) (void)SetConsoleCtrlHandler(&TakeEverything, true);
  ::kill(::getpid(), signal_number);
  if (!tktest::WaitFor([] { return g_seen.load() >= 0; })) ::_exit(99);
  ::_exit(10 + g_seen.load());
}

class ConsoleControlDeathTest : public ::testing::Test {
 protected:
  ConsoleControlDeathTest() : style_(GTEST_FLAG_GET(death_test_style)) {
    // Each case needs a process whose signal mask and reader are its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~ConsoleControlDeathTest() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(ConsoleControlDeathTest, SignalsReachTheHandlersOrEndTheProcess) {
  struct Case {
    int signal_number;
    bool handled;
    int exit_code;
  };
  const Case cases[] = {
      {SIGINT, true, 10 + static_cast<int>(CTRL_C_EVENT)},
      {SIGTERM, true, 10 + static_cast<int>(CTRL_C_EVENT)},
      // A hang-up is a stop request as the others are, not the close event
      // a handler may leave to the default end of the process.
      {SIGHUP, true, 10 + static_cast<int>(CTRL_C_EVENT)},
      // No handler took it: the exit code a shell shows for the signal.
      {SIGINT, false, 128 + SIGINT},
      {SIGTERM, false, 128 + SIGTERM},
      {SIGHUP, false, 128 + SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal_number << " handled " << c.handled);
    EXPECT_EXIT(SignalSelf(c.signal_number, c.handled), ::testing::ExitedWithCode(c.exit_code), "");
  }
}

}  // namespace
}  // namespace winemu
