#include "Kernel/KernelEmu/kernel_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace kernelemu {
namespace {

// Writers keep two plain counters equal under the lock held exclusively;
// readers under it held shared must never see them apart, and no
// increment may be lost. Run with more threads than cores so that holders
// are preempted inside and waiters really sleep on the word.
TEST(PushLock, ExclusiveHoldersExcludeEveryoneAndSharedOnesSeeNoTornState) {
  PushLock lock;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<uint64_t> torn{0};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ExclusivePushLockGuard guard(lock);
        ++first;
        if (round % 64 == 0) std::this_thread::yield();
        ++second;
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        SharedPushLockGuard guard(lock);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(first, uint64_t{kWriters} * kRounds);
  EXPECT_EQ(second, first);
}

// Shared holders hold it together (a second one enters while the first
// holds, and the first may take it again); an exclusive one waits until the
// last of them leaves and then gets it; a shared one that comes while it
// holds waits for its release.
TEST(PushLock, SharedHoldersOverlapAndAnExclusiveOneWaitsForTheLast) {
  PushLock lock;
  lock.AcquireShared();
  lock.AcquireShared();  // the same holder again
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    lock.AcquireShared();
    second_in = true;
    lock.ReleaseShared();
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return second_in.load(); }));
  second.join();

  std::atomic<bool> exclusive_in{false};
  std::atomic<bool> exclusive_out{false};
  std::atomic<bool> release_exclusive{false};
  std::thread writer([&] {
    lock.AcquireExclusive();
    exclusive_in = true;
    while (!release_exclusive) std::this_thread::yield();
    exclusive_out = true;
    lock.ReleaseExclusive();
  });
  lock.ReleaseShared();
  // Still held shared once: the writer must not be in.
  std::this_thread::yield();
  EXPECT_FALSE(exclusive_in.load());
  lock.ReleaseShared();
  ASSERT_TRUE(tktest::WaitFor([&] { return exclusive_in.load(); }));

  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    SharedPushLockGuard guard(lock);
    // A reader let in while the writer held would see it not yet out.
    EXPECT_TRUE(exclusive_out.load());
    reader_in = true;
  });
  release_exclusive = true;
  ASSERT_TRUE(tktest::WaitFor([&] { return reader_in.load(); }));
  reader.join();
  writer.join();
  // Free again: both kinds are taken at once.
  lock.AcquireExclusive();
  lock.ReleaseExclusive();
  lock.AcquireShared();
  lock.ReleaseShared();
}

// A gate a work item waits at until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  int Entered() {
    std::lock_guard guard(lock_);
    return entered_;
  }
  void Open() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// A periodic timer runs once per period of the installed clock, never
// before its deadline, and not at all once stopped.
TEST(PeriodicWork, RunsEachPeriodOfTheClockAndNeverAfterStop) {
  winemu::ScopedManualClock clock;
  std::atomic<int> runs{0};
  PeriodicWork timer;
  const uint64_t due = winemu::GetTickCount64() + 5000;
  ASSERT_TRUE(timer.Start(5000, [&] { runs.fetch_add(1); }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  clock->Advance(4999);
  // The queue's wait is still for the deadline: nothing ran early.
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  EXPECT_EQ(runs.load(), 0);
  clock->Advance(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(due + 5000)) << "the next period";
  clock->Advance(5000);
  ASSERT_TRUE(tktest::WaitFor([&] { return runs.load() == 2; }));
  timer.Stop();
  clock->Advance(20000);
  ExQueueDelayedWorkItem([] {});
  ExFlushWorkQueue();
  EXPECT_EQ(runs.load(), 2);
}

// The timers share the delayed queue's threads: while an item holds one
// of them, a timer still runs at its deadline on the other, and Stop waits
// for a run in progress.
// The item comes before the timer starts, or after, when the thread that
// waits for the deadline may be the one to take it and must hand the wait
// over.
class PeriodicWorkBesideItems : public ::testing::TestWithParam<bool> {};

TEST_P(PeriodicWorkBesideItems, RunsWhileAnItemHoldsAQueueThreadAndStopWaitsForItsRun) {
  const bool item_first = GetParam();
  winemu::ScopedManualClock clock;
  Gate item_gate;
  auto hold_a_thread = [&] {
    ASSERT_TRUE(ExQueueDelayedWorkItem([&] { item_gate.Pass(); }));
    ASSERT_TRUE(tktest::WaitFor([&] { return item_gate.Entered() == 1; }));
  };
  if (item_first) hold_a_thread();
  Gate run_gate;
  PeriodicWork timer;
  const uint64_t due = winemu::GetTickCount64() + 1000;
  ASSERT_TRUE(timer.Start(1000, [&] { run_gate.Pass(); }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  if (!item_first) {
    hold_a_thread();
    ASSERT_TRUE(tktest::WaitForClockWaiter(due)) << "nobody waits for the deadline";
  }
  clock->Advance(1000);
  ASSERT_TRUE(tktest::WaitFor([&] { return run_gate.Entered() == 1; }))
      << "the timer waited behind a held item";
  std::atomic<bool> stopped{false};
  auto stop = std::async(std::launch::async, [&] {
    timer.Stop();
    stopped = true;
  });
  EXPECT_FALSE(stopped.load()) << "Stop returned while its run was held";
  run_gate.Open();
  stop.get();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(run_gate.Entered(), 1);
  item_gate.Open();
  ExFlushWorkQueue();
}

INSTANTIATE_TEST_SUITE_P(ItemFirstOrTimerFirst, PeriodicWorkBesideItems, ::testing::Bool());

}  // namespace
}  // namespace kernelemu
