// Tier-2, live as root, with the host's eBPF feeds on a ring buffer of one
// page: while the drain is held inside the handling of a fork, the
// machine's execs overflow the buffer, and what was lost reaches the
// driver's queue statistics (the control request a service reads them
// with), with the time of the loss. Skips where the eBPF programs cannot
// load here.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"

extern char** environ;

namespace {

using namespace kernelemu;

// Holds the drain thread in the first fork it hands on until released.
class DrainGate {
 public:
  void Pass(uint64_t, bool looked_up) {
    if (!looked_up) return;
    std::unique_lock guard(lock_);
    if (released_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(guard, [&] { return released_; });
  }
  bool WaitHeld() {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(60), [&] { return held_; });
  }
  void Release() {
    std::lock_guard guard(lock_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A child that lives until its pipe closes: a fork the feed hands on.
class WaitingChild {
 public:
  WaitingChild() {
    if (pipe(fds_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds_[1]);
      char byte;
      (void)!read(fds_[0], &byte, 1);
      _exit(0);
    }
    close(fds_[0]);
  }
  ~WaitingChild() {
    close(fds_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

bool RunTrue() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

class FeedLossesLiveTest : public tktest::HostFixture {
 protected:
  // The hook calls into the gate until the host has stopped: the gate
  // outlives the host's stop, and lets the drain go before it.
  void TearDown() override {
    gate_.Release();
    HostFixture::TearDown();
  }
  DrainGate gate_;
};

TEST_F(FeedLossesLiveTest, AnOverflowingRingBufferIsCountedInTheDriversStatistics) {
  if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
  SetLiveProcessesVisible(true);
  DrainGate& gate = gate_;
  host_.SetForkHookForTesting([this](uint64_t pid, bool looked_up) { gate_.Pass(pid, looked_up); });
  driverhost::HostOptions options;
  options.run_directory = root_;
  options.enumerate_running_processes = false;
  options.live_process_events = true;
  options.live_bpf_events = true;
  options.bpf_ring_bytes = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  std::string error;
  ASSERT_EQ(host_.Start(options, &error), STATUS_SUCCESS) << error;
  if (!host_.bpf_feed().running()) {
    GTEST_SKIP() << "the eBPF feeds do not load here: " << host_.live_feed_note();
  }
  ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
  ASSERT_EQ(service_.Handshake(), 0);
  const auto statistics = [&] { return service_.QueueStatistics(); };
  // The machine's own processes may fill one page already: what the
  // driver counts is never more than the feeds lost.
  EXPECT_LE(statistics().dropped_count, host_.FeedLosses());

  WaitingChild child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(gate.WaitHeld()) << "no fork reached the host";
  // The drain is held: each exec's records now fill the one page until
  // the programs find no room.
  for (int i = 0; i < 10000 && host_.bpf_feed().lost() == 0; ++i) ASSERT_TRUE(RunTrue());
  const uint64_t lost = host_.bpf_feed().lost();
  ASSERT_GT(lost, 0u) << "the buffer never overflowed";

  const wire::SendStatistics held = statistics();
  EXPECT_GE(held.dropped_count, lost) << "every record lost so far is counted";
  EXPECT_NE(held.last_drop_time, 0u);
  gate.Release();
  // Once the drain goes on, nothing lost is counted twice.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunTrue());
  const wire::SendStatistics later = statistics();
  EXPECT_LE(later.dropped_count, host_.FeedLosses());
  EXPECT_GE(later.dropped_count, held.dropped_count);
}

}  // namespace
