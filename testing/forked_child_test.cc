// The owner of a forked child: a child that waits until it is killed is
// ended and reaped when its owner goes (as when a failed assertion returns
// from the test early), and a wait for its exit is bounded.
#include "testing/forked_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace {

// Whether `pid` names a child of this process that has not been reaped.
bool IsUnreapedChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ForkedChild, APausedChildIsKilledAndReapedWhenItsOwnerGoes) {
  pid_t pid = -1;
  {
    tktest::ForkedChild child = tktest::ForkedChild::Fork([] {
      for (;;) ::pause();
    });
    pid = child.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(IsUnreapedChild(pid));
  }
  EXPECT_FALSE(IsUnreapedChild(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ForkedChild, AWaitForTheExitIsBoundedAndEndsTheChildAtItsLimit) {
  tktest::ForkedChild paused = tktest::ForkedChild::Fork([] {
    for (;;) ::pause();
  });
  const pid_t pid = paused.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(paused.WaitForExit(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_FALSE(IsUnreapedChild(pid));

  tktest::ForkedChild exiting = tktest::ForkedChild::Fork([] { ::_exit(3); });
  ASSERT_GT(exiting.pid(), 0);
  const std::optional<int> status = exiting.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(exiting.WaitForExit(), std::nullopt) << "reaped already";
}

}  // namespace
