#include "core/sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "winemu/base/clock.h"

namespace {

using namespace std::chrono_literals;

// Runs `fn` on another thread and returns its result.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  return std::async(std::launch::async, fn).get();
}

// Starts `fn`, which blocks on a lock (not on the clock), on another thread,
// waits until it is about to block, and returns its future. `entered` is set
// by `fn` right before its wait. The short pause after it only gives a
// check that the waiter has not got through a chance to see it blocked; a
// waiter on the clock is started with StartClockWaiter instead.
template <typename Fn>
auto StartWaiter(std::atomic<bool>& entered, Fn fn) {
  auto future = std::async(std::launch::async, [&entered, fn] {
    entered = true;
    return fn();
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(3ms);
  return future;
}

// Starts `fn`, which waits on the manual clock, and returns once its wait is
// registered with the clock (its deadline taken), so that a test moving the
// clock afterwards always moves it past a deadline that was already set, on
// a busy machine too.
template <typename Fn>
auto StartClockWaiter(std::atomic<bool>& entered, Fn fn) {
  const size_t before = winemu::ManualClock::WaitersForTesting().size();
  auto future = std::async(std::launch::async, [&entered, fn] {
    entered = true;
    return fn();
  });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (winemu::ManualClock::WaitersForTesting().size() <= before &&
         future.wait_for(0ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  return future;
}

// Advances the manual clock in steps until `future` is ready; returns the
// milliseconds advanced. Gives up after `limit_ms`.
template <typename Future>
uint64_t AdvanceUntilReady(winemu::ScopedManualClock& clock, Future& future, uint64_t step_ms,
                           uint64_t limit_ms) {
  uint64_t advanced = 0;
  while (future.wait_for(2ms) != std::future_status::ready && advanced < limit_ms) {
    clock->Advance(step_ms);
    advanced += step_ms;
  }
  return advanced;
}

// ---- SrwLock ----

TEST(SrwLockTest, RecordsModeOfLastAcquisitionAndReleasesInIt) {
  Mutex::SrwLock lock;
  EXPECT_EQ(lock.mode(), Mutex::SrwMode::kNever);

  lock.LockShared();
  EXPECT_EQ(lock.mode(), Mutex::SrwMode::kShared);
  // A second reader gets in while the first holds it shared.
  EXPECT_TRUE(OnOtherThread([&] {
    if (!lock.TryLockShared()) return false;
    lock.Unlock();
    return true;
  }));
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLockExclusive(); }));
  lock.Unlock();
  // Released in shared mode: a writer gets in now; the mode stays recorded.
  EXPECT_EQ(lock.mode(), Mutex::SrwMode::kShared);

  lock.LockExclusive();
  EXPECT_EQ(lock.mode(), Mutex::SrwMode::kExclusive);
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLockShared(); }));
  lock.Unlock();
  EXPECT_EQ(lock.mode(), Mutex::SrwMode::kExclusive);
  EXPECT_TRUE(OnOtherThread([&] {
    if (!lock.TryLockShared()) return false;
    lock.Unlock();
    return true;
  }));
}

TEST(SrwLockTest, UnlockOfNeverTakenLockTracesAndReleasesNothing) {
  tktest::LogCapture capture;
  Mutex::SrwLock lock;
  lock.Unlock();
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
  EXPECT_EQ(lock.mode(), Mutex::SrwMode::kNever);
  // The lock is still usable in both modes.
  ASSERT_TRUE(lock.TryLockExclusive());
  lock.Unlock();
  ASSERT_TRUE(lock.TryLockShared());
  lock.Unlock();
}

TEST(SrwLockTest, WriterWaitsForReadersAndReadersSeeItsWrites) {
  Mutex::SrwLock lock;
  int value = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        {
          Mutex::SrwLockGuard hold(lock, Mutex::SrwMode::kExclusive);
          ++value;
        }
        Mutex::SrwLockGuard read(lock, Mutex::SrwMode::kShared);
        EXPECT_GT(value, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(value, 8000);
}

TEST(SrwGuardTest, ExclusiveGuardErrorsAndRelease) {
  Mutex::SrwExclusiveGuard empty;
  try {
    empty.Lock();
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::operation_not_permitted));
  }

  Mutex::SrwLock lock;
  {
    Mutex::SrwExclusiveGuard guard(lock);
    EXPECT_TRUE(guard.OwnsLock());
    EXPECT_EQ(lock.mode(), Mutex::SrwMode::kExclusive);
    try {
      guard.Lock();
      FAIL() << "no exception";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    EXPECT_FALSE(OnOtherThread([&] { return lock.TryLockShared(); }));
  }
  // The destructor released it.
  ASSERT_TRUE(lock.TryLockExclusive());
  lock.Unlock();

  Mutex::SrwExclusiveGuard deferred(lock, std::defer_lock);
  EXPECT_FALSE(deferred.OwnsLock());
  EXPECT_TRUE(lock.TryLockShared());  // not taken by a deferred guard
  lock.Unlock();
  deferred.Lock();
  EXPECT_TRUE(deferred.OwnsLock());
  deferred.Unlock();
  EXPECT_FALSE(deferred.OwnsLock());
}

TEST(SrwGuardTest, LockGuardReleasesInTheModeItTook) {
  Mutex::SrwLock lock;
  {
    Mutex::SrwLockGuard reader(lock, Mutex::SrwMode::kShared);
    EXPECT_EQ(lock.mode(), Mutex::SrwMode::kShared);
  }
  {
    Mutex::SrwLockGuard writer(lock, Mutex::SrwMode::kExclusive);
    EXPECT_EQ(lock.mode(), Mutex::SrwMode::kExclusive);
  }
  lock.LockShared();
  { Mutex::SrwLockGuard adopted(lock, std::adopt_lock); }
  ASSERT_TRUE(lock.TryLockExclusive());
  lock.Unlock();
}

// ---- ILock implementations ----

TEST(LockTest, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  Mutex::CriticalSectionLock lock;
  Mutex::ILock& as_interface = lock;
  as_interface.Lock();
  EXPECT_TRUE(lock.TryLock());      // the owner again
  EXPECT_TRUE(lock.TryLockFor(5));  // and again
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLock(); }));
  lock.Unlock();
  lock.Unlock();
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLockFor(1000); }));
  as_interface.Unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    Mutex::LockGuard hold(lock);
    return true;
  }));
  lock.Reset();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

TEST(LockTest, SemaphoreIsReleasedByAnyThreadAndCountsToOne) {
  Mutex::SemaphoreLock lock;
  lock.Lock();
  EXPECT_FALSE(lock.TryLock());  // not re-entrant
  OnOtherThread([&] {
    lock.Unlock();
    return 0;
  });
  // Released twice: the count stays at its maximum of 1.
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();

  // A blocked Lock ends when another thread releases.
  lock.Lock();
  std::atomic<bool> entered{false};
  auto waiter = StartWaiter(entered, [&] {
    lock.Lock();
    return true;
  });
  EXPECT_EQ(waiter.wait_for(5ms), std::future_status::timeout);
  lock.Unlock();
  EXPECT_TRUE(waiter.get());
  lock.Unlock();
}

TEST(LockTest, MutexTryLockFailsAtOnceWhileAnotherThreadHoldsIt) {
  Mutex::MutexLock lock;
  lock.Lock();
  EXPECT_TRUE(lock.TryLock());  // re-entrant for the owner
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLock(); }));
  // A thread that does not own it cannot release it.
  OnOtherThread([&] {
    lock.Unlock();
    return 0;
  });
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLock(); }));
  lock.Unlock();
  EXPECT_FALSE(OnOtherThread([&] { return lock.TryLock(); }));  // still held once
  lock.Unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    const bool taken = lock.TryLock();
    if (taken) lock.Unlock();
    return taken;
  }));
}

TEST(LockTest, MutexTryLockForGivesUpAfterItsTimeOnTheClock) {
  winemu::ScopedManualClock clock;
  Mutex::MutexLock lock;
  lock.Lock();
  std::atomic<bool> entered{false};
  auto waiter = StartClockWaiter(entered, [&] { return lock.TryLockFor(50); });
  clock->Advance(49);
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1);
  EXPECT_FALSE(waiter.get());
  lock.Unlock();
}

TEST(LockTest, MutexTryLockForTakesTheLockWhenReleasedInTime) {
  winemu::ScopedManualClock clock;
  Mutex::MutexLock lock;
  lock.Lock();
  std::atomic<bool> entered{false};
  auto waiter = StartClockWaiter(entered, [&] {
    const bool taken = lock.TryLockFor(50);
    if (taken) lock.Unlock();
    return taken;
  });
  clock->Advance(20);
  lock.Unlock();
  EXPECT_TRUE(waiter.get());
}

TEST(LockTest, MutexResetLeavesAFreeMutex) {
  Mutex::MutexLock lock;
  lock.Lock();
  lock.Lock();
  lock.Reset();
  EXPECT_TRUE(OnOtherThread([&] {
    const bool taken = lock.TryLock();
    if (taken) lock.Unlock();
    return taken;
  }));
}

// ---- Condition waits ----

TEST(ConditionWaitTest, ZeroTimeoutWakeAndTimeout) {
  winemu::ScopedManualClock clock;
  Mutex::ConditionRecord record;

  record.lock.LockExclusive();
  EXPECT_EQ(Mutex::ConditionWait(record, 0), kStatusSuccess);
  record.lock.Unlock();

  std::atomic<bool> entered{false};
  auto timed_out = StartClockWaiter(entered, [&] {
    record.lock.LockExclusive();
    const NimboStatus status = Mutex::ConditionWait(record, 1000);
    const bool relocked = record.lock.mode() == Mutex::SrwMode::kExclusive;
    record.lock.Unlock();
    return std::make_pair(status, relocked);
  });
  AdvanceUntilReady(clock, timed_out, 100, 5000);
  const auto [status, relocked] = timed_out.get();
  EXPECT_EQ(status, kStatusTimeoutOccurred);
  EXPECT_TRUE(relocked);

  // The wake comes once the wait is registered: a wake before the waiter
  // read the record's count would be one it waits past.
  entered = false;
  auto woken = StartClockWaiter(entered, [&] {
    record.lock.LockExclusive();
    const NimboStatus status = Mutex::ConditionWait(record, 1000);
    record.lock.Unlock();
    return status;
  });
  record.lock.LockExclusive();
  record.WakeAll();
  record.lock.Unlock();
  EXPECT_EQ(woken.get(), kStatusSuccess);
}

TEST(ConditionWaitTest, InfiniteWaitEndsOnWake) {
  winemu::ScopedManualClock clock;
  Mutex::ConditionRecord record;
  std::atomic<bool> entered{false};
  auto waiter = StartClockWaiter(entered, [&] {
    record.lock.LockExclusive();
    Mutex::ConditionWaitInfinite(record);
    record.lock.Unlock();
    return true;
  });
  clock->Advance(10'000'000);
  EXPECT_EQ(waiter.wait_for(10ms), std::future_status::timeout);
  record.lock.LockExclusive();
  record.WakeOne();
  record.lock.Unlock();
  EXPECT_TRUE(waiter.get());
}

// ---- WakeableWait ----

TEST(WakeableWaitTest, ZeroTimesAnswerAtOnceWithFlagsUntouched) {
  Mutex::WakeableWait wait;
  // A zero-second wait answers "stop" although nobody asked for one; a loop
  // tells the two apart with StopConfirmed.
  EXPECT_EQ(wait.WaitSeconds(0), Mutex::kWaitStopRequested);
  EXPECT_FALSE(wait.IsStopRequested());
  EXPECT_FALSE(wait.StopConfirmed(wait.WaitSeconds(0)));
  EXPECT_EQ(wait.WaitMilliseconds(0), Mutex::kWaitTimedOut);

  wait.Wake();
  EXPECT_EQ(wait.WaitSeconds(0), Mutex::kWaitStopRequested);
  EXPECT_EQ(wait.WaitMilliseconds(0), Mutex::kWaitTimedOut);
  EXPECT_TRUE(wait.IsWakeRequested());  // not consumed by the zero waits
}

TEST(WakeableWaitTest, TimesOutOnTheManualClock) {
  winemu::ScopedManualClock clock;
  struct Case {
    const char* name;
    bool seconds;
    uint64_t amount;
    uint64_t expected_ms;
  } cases[] = {
      {"1 s", true, 1, 1000},
      {"120 s", true, 120, 120000},
      {"200 ms", false, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex::WakeableWait wait;
    std::atomic<bool> entered{false};
    auto waiter = StartClockWaiter(entered, [&] {
      return c.seconds ? wait.WaitSeconds(c.amount)
                       : wait.WaitMilliseconds(static_cast<uint32_t>(c.amount));
    });
    clock->Advance(c.expected_ms - 1);
    EXPECT_EQ(waiter.wait_for(10ms), std::future_status::timeout);
    clock->Advance(1);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), Mutex::kWaitTimedOut);
  }
}

TEST(WakeableWaitTest, WakeBeforeWaitIsConsumedOnce) {
  winemu::ScopedManualClock clock;
  Mutex::WakeableWait wait;
  wait.Wake();
  EXPECT_EQ(wait.WaitSeconds(1), Mutex::kWaitWoken);
  EXPECT_FALSE(wait.IsWakeRequested());
  // The next wait sleeps again, to its time.
  std::atomic<bool> entered{false};
  auto waiter = StartClockWaiter(entered, [&] { return wait.WaitSeconds(1); });
  EXPECT_EQ(waiter.wait_for(10ms), std::future_status::timeout);
  AdvanceUntilReady(clock, waiter, 250, 5000);
  EXPECT_EQ(waiter.get(), Mutex::kWaitTimedOut);
}

TEST(WakeableWaitTest, WakeDuringWaitAnswersOneAndIsConsumed) {
  winemu::ScopedManualClock clock;
  Mutex::WakeableWait wait;
  std::atomic<bool> entered{false};
  auto waiter = StartClockWaiter(entered, [&] { return wait.WaitMilliseconds(60000); });
  wait.Wake();
  EXPECT_EQ(waiter.get(), Mutex::kWaitWoken);
  EXPECT_FALSE(wait.IsWakeRequested());
}

TEST(WakeableWaitTest, StopStaysForEveryWaiterUntilReset) {
  winemu::ScopedManualClock clock;
  Mutex::WakeableWait wait;
  std::atomic<bool> entered_a{false};
  std::atomic<bool> entered_b{false};
  auto a = StartClockWaiter(entered_a, [&] { return wait.WaitSeconds(60); });
  auto b = StartClockWaiter(entered_b, [&] { return wait.WaitMilliseconds(0xFFFFFFFF); });
  wait.RequestStop();
  EXPECT_EQ(a.get(), Mutex::kWaitStopRequested);
  EXPECT_EQ(b.get(), Mutex::kWaitStopRequested);
  // A stop outranks a pending wake, and the wait still consumes the wake.
  wait.Wake();
  EXPECT_EQ(wait.WaitSeconds(3), Mutex::kWaitStopRequested);
  EXPECT_FALSE(wait.IsWakeRequested());
  EXPECT_TRUE(wait.StopConfirmed(wait.WaitSeconds(0)));
  EXPECT_FALSE(wait.StopConfirmed(Mutex::kWaitWoken));
  EXPECT_EQ(wait.WaitMilliseconds(5), Mutex::kWaitStopRequested);

  wait.Reset();
  EXPECT_FALSE(wait.IsStopRequested());
  EXPECT_FALSE(wait.IsWakeRequested());
  wait.Wake();
  EXPECT_EQ(wait.WaitMilliseconds(5), Mutex::kWaitWoken);
}

TEST(WakeableWaitTest, HugeSecondCountsWaitWithoutLimit) {
  winemu::ScopedManualClock clock;
  for (uint64_t seconds : {uint64_t{4294968}, uint64_t{5000000}}) {
    SCOPED_TRACE(seconds);
    Mutex::WakeableWait wait;
    std::atomic<bool> entered{false};
    auto waiter = StartClockWaiter(entered, [&] { return wait.WaitSeconds(seconds); });
    // Far beyond any 32-bit millisecond time: still waiting.
    clock->Advance(10'000'000'000ull);
    EXPECT_EQ(waiter.wait_for(10ms), std::future_status::timeout);
    wait.Wake();
    EXPECT_EQ(waiter.get(), Mutex::kWaitWoken);
  }
  // Just below the limit the wait is timed (4,294,967 s in milliseconds).
  Mutex::WakeableWait timed;
  std::atomic<bool> entered{false};
  auto waiter = StartClockWaiter(entered, [&] { return timed.WaitSeconds(4294967); });
  clock->Advance(4294967000ull);
  EXPECT_EQ(waiter.get(), Mutex::kWaitTimedOut);
}

TEST(WakeableWaitTest, FinalStopSurvivesReset) {
  Mutex::WakeableWait wait{Mutex::WakeableWait::FinalStop{}};
  wait.Reset();
  EXPECT_FALSE(wait.IsStopRequested());
  wait.RequestStop();
  wait.Wake();
  wait.Reset();
  EXPECT_TRUE(wait.IsStopRequested());
  EXPECT_FALSE(wait.IsWakeRequested());
  EXPECT_EQ(wait.WaitMilliseconds(1), Mutex::kWaitStopRequested);
}

TEST(GlobalStopDeathTest, StopIsNeverCleared) {
  // Run in a child process: the stop must not leak into the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (GlobalStop.IsStopRequested()) std::_Exit(3);
        GlobalStop.RequestStop();
        GlobalStop.Reset();
        const bool stopped = GlobalStop.IsStopRequested() &&
                             GlobalStop.WaitMilliseconds(200) == Mutex::kWaitStopRequested;
        std::_Exit(stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(GlobalStop.IsStopRequested());
}

}  // namespace
