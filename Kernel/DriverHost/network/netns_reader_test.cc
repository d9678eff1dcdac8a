// The namespace reader the netlink feeds run on, and the feeds' refusal of a
// namespace they cannot enter.
#include "Kernel/DriverHost/network/netns_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "Kernel/DriverHost/network/isolation_queue.h"
#include "Kernel/DriverHost/network/netns_test_util.h"
#include "Kernel/DriverHost/network/network_feed.h"

namespace {

using driverhost::NamespaceReader;

// The inode of the network namespace the calling thread is in.
ino_t ThreadNamespace() {
  struct stat st {};
  return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

TEST(NamespaceReader, OpensInTheNamespaceThenRunsUntilStopped) {
  tktest::TestNetns ns;
  std::string reason;
  if (!ns.Create(&reason)) GTEST_SKIP() << reason;
  struct stat target {};
  ASSERT_EQ(stat(ns.path().c_str(), &target), 0);
  const ino_t own = ThreadNamespace();
  ASSERT_NE(target.st_ino, own);

  NamespaceReader reader;
  ino_t opened_in = 0;
  std::atomic<bool> ran{false};
  std::atomic<bool> woke{false};
  std::string error;
  ASSERT_TRUE(reader.Start(
      ns.path(),
      [&](std::string*) {
        opened_in = ThreadNamespace();
        return true;
      },
      [&] {
        ran = true;
        pollfd stop{reader.stop_fd(), POLLIN, 0};
        while (poll(&stop, 1, -1) < 0) {
        }
        woke = (stop.revents & POLLIN) != 0;
      },
      &error))
      << error;
  EXPECT_EQ(opened_in, target.st_ino);  // open ran after the thread entered
  EXPECT_EQ(ThreadNamespace(), own);    // the caller stays where it was
  reader.Stop();                        // returns only once run returned
  EXPECT_TRUE(ran);
  EXPECT_TRUE(woke);
  EXPECT_EQ(reader.stop_fd(), -1);
  reader.Stop();  // a second stop is harmless
}

TEST(NamespaceReader, AFailedOpenEndsTheThreadWithoutRunning) {
  NamespaceReader reader;
  bool ran = false;
  std::string error;
  EXPECT_FALSE(reader.Start(
      "",
      [](std::string* why) {
        *why = "no socket for you";
        return false;
      },
      [&] { ran = true; }, &error));
  EXPECT_EQ(error, "no socket for you");
  EXPECT_FALSE(ran);
  EXPECT_EQ(reader.stop_fd(), -1);
}

// Every feed refuses a namespace it cannot enter and says which one.
TEST(NamespaceReader, FeedsRefuseANamespaceTheyCannotEnter) {
  const std::string missing =
      "/run/netns/tk-missing-" + std::to_string(getpid()) + "-" + std::to_string(gettid());
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {missing, "No such file or directory"},
      {"/proc/self/status", ""},  // a file, but no namespace (or no right to enter)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    driverhost::NetworkFeed feed;
    EXPECT_FALSE(feed.Start(
        c.path, [](const driverhost::FlowEnd&) {}, [](const driverhost::SocketClosed&) {}, &error));
    EXPECT_NE(error.find("network namespace " + c.path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    feed.Stop();

    error.clear();
    driverhost::IsolationQueue queue;
    EXPECT_FALSE(queue.Start(
        c.path, 7, [](const driverhost::ConnectionAttempt&) { return true; }, &error));
    EXPECT_NE(error.find("network namespace " + c.path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
