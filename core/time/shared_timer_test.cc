#include "core/time/shared_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/clock_pump.h"
#include "testing/held_gate.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

// The order in which tasks ran, by name.
class TaskRunLog {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    names_.push_back(name);
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t count = 0;
    for (const auto& n : names_) count += n == name;
    return count;
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> hold(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class SharedTimerTest : public ::testing::Test {
 protected:
  // Waits until the timer has finished `runs` runs and waits for the tick
  // `deadline`, so that a move of the clock after it is seen by that wait.
  void Settle(SharedTimer& timer, uint64_t runs, uint64_t deadline) {
    ASSERT_TRUE(tktest::WaitFor([&] { return timer.RunsForTesting() >= runs; }));
    ASSERT_EQ(timer.RunsForTesting(), runs);
    ASSERT_TRUE(tktest::WaitForClockWaiter(deadline)) << deadline;
  }

  winemu::ScopedManualClock clock_;
};

TEST_F(SharedTimerTest, EachTaskKeepsItsOwnPeriod) {
  SharedTimer timer;
  TaskRunLog log;
  const uint32_t periods[] = {500, 750, 1000, 3000, 5000};
  const uint64_t start = clock_->TickCount64();
  for (uint32_t period : periods) {
    const std::string name = std::to_string(period);
    ASSERT_EQ(timer.Add(
                  name, period, [&log, name] { log.Add(name); }, nullptr),
              kStatusSuccess);
  }
  // Moves the clock 250 ms at a time over 3 s; after each step exactly the
  // turns that have come have run, and the timer waits for the next one.
  uint64_t runs = 0;
  for (uint64_t t = 250; t <= 3000; t += 250) {
    uint64_t next = UINT64_MAX;
    for (uint32_t period : periods) next = std::min(next, (t - 250) / period * period + period);
    Settle(timer, runs, start + next);
    clock_->Advance(250);
    runs = 0;
    for (uint32_t period : periods) runs += t / period;
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return timer.RunsForTesting() == runs; }));
  for (uint32_t period : periods) {
    EXPECT_EQ(log.Count(std::to_string(period)), 3000 / period) << "period " << period;
  }
}

// A manual clock that, while `creeping`, moves a millisecond after each
// read by a thread other than the test's: the thread under test sees the
// clock move between any two of its reads, as a preempted thread would.
class CreepingClock : public winemu::ManualClock {
 public:
  uint64_t TickCount64() const override {
    const uint64_t now = ManualClock::TickCount64() + crept_.load();
    if (std::this_thread::get_id() == test_thread_) {
      last_test_read_ = now;
    } else if (creeping.load()) {
      ++crept_;
    }
    return now;
  }
  // What the test's thread read last (inside a call it made, say).
  uint64_t LastTestRead() const { return last_test_read_.load(); }
  std::atomic<bool> creeping{false};

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  mutable std::atomic<uint64_t> crept_{0};
  mutable std::atomic<uint64_t> last_test_read_{0};
};

// The timer's wait ends at the task's due tick even when the clock moves
// between the timer's read of it and the start of the wait.
TEST(SharedTimerClockTest, TheWaitEndsAtTheDueTickThoughTheClockMovedMeanwhile) {
  static auto* clock = new CreepingClock;  // outlives any thread that read it
  winemu::SetClock(clock);
  {
    SharedTimer timer;
    std::atomic<int> runs{0};
    constexpr uint32_t kPeriod = 100000;  // far beyond what the creep can reach
    clock->creeping = true;
    ASSERT_EQ(timer.Add(
                  "creep", kPeriod, [&] { ++runs; }, nullptr),
              kStatusSuccess);
    // Due a period after the clock the Add read on this thread: the timer's
    // thread, which the Add starts, may have moved the clock before it.
    const uint64_t due = clock->LastTestRead() + kPeriod;
    // The timer's wait with a deadline (another timer of the process, idle,
    // may wait without one).
    std::vector<uint64_t> deadlines;
    const bool waits = tktest::WaitFor([&] {
      deadlines.clear();
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.deadline_ms != UINT64_MAX) deadlines.push_back(waiter.deadline_ms);
      }
      return !deadlines.empty();
    });
    clock->creeping = false;
    ASSERT_TRUE(waits);
    EXPECT_EQ(deadlines, std::vector<uint64_t>{due});
    ASSERT_LT(clock->TickCount64(), due);
    clock->Advance(due - clock->TickCount64());
    EXPECT_TRUE(tktest::WaitFor([&] { return runs.load() == 1; }));
  }
  winemu::SetClock(nullptr);
}

// A task with an INFINITE period waits without a deadline and runs when
// RunSoon asks.
TEST_F(SharedTimerTest, AnInfinitePeriodWaitsForRunSoonAlone) {
  SharedTimer timer;
  std::atomic<int> runs{0};
  SharedTimer::TaskId id = 0;
  ASSERT_EQ(timer.Add(
                "woken", 0xFFFFFFFF, [&] { ++runs; }, &id),
            kStatusSuccess);
  ASSERT_TRUE(tktest::WaitForClockWaiter(UINT64_MAX));
  timer.RunSoon(id);
  ASSERT_TRUE(tktest::WaitFor([&] { return runs.load() == 1; }));
  Settle(timer, 1, UINT64_MAX);
}

// A task removed (or the timer stopped) while it runs: the call returns only
// after the run, and the task never runs again; the other tasks go on.
TEST_F(SharedTimerTest, ARemoveOrStopDuringARunWaitsForItAndEndsTheTask) {
  for (const bool whole_timer : {false, true}) {
    SCOPED_TRACE(whole_timer ? "Stop" : "Remove");
    SharedTimer timer;
    TaskRunLog log;
    tktest::HeldGate gate;
    SharedTimer::TaskId held = 0;
    ASSERT_EQ(timer.Add(
                  "held", 100,
                  [&] {
                    log.Add("held");
                    if (log.Count("held") == 1) gate.Pass();
                  },
                  &held),
              kStatusSuccess);
    ASSERT_EQ(timer.Add(
                  "other", 100, [&] { log.Add("other"); }, nullptr),
              kStatusSuccess);
    ASSERT_TRUE(tktest::WaitForClockWaiter(clock_->TickCount64() + 100));
    clock_->Advance(100);
    ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      if (whole_timer) {
        timer.Stop();
      } else {
        timer.Remove(held);
      }
      returned = true;
    });
    EXPECT_FALSE(returned.load()) << "returned while the task ran";
    gate.Open();
    stopper.join();
    EXPECT_EQ(log.Count("held"), 1u);

    if (whole_timer) {
      EXPECT_NE(timer.Add(
                    "late", 100, [] {}, nullptr),
                kStatusSuccess);
      continue;
    }
    const size_t other = log.Count("other");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(tktest::WaitForClockWaiter(clock_->TickCount64() + 100));
      clock_->Advance(100);
      ASSERT_TRUE(tktest::WaitFor([&] { return log.Count("other") > other + i; }));
    }
    EXPECT_EQ(log.Count("held"), 1u) << "a removed task ran again";
  }
}

TEST_F(SharedTimerTest, ATaskMayRemoveItselfOrStopTheTimer) {
  SharedTimer timer;
  SharedTimer::TaskId self = 0;
  std::atomic<int> runs{0};
  ASSERT_EQ(timer.Add(
                "once", 10,
                [&] {
                  ++runs;
                  timer.Remove(self);
                },
                &self),
            kStatusSuccess);
  ASSERT_EQ(timer.Add(
                "stopper", 20, [&] { timer.Stop(); }, nullptr),
            kStatusSuccess);
  tktest::ClockPump pump(clock_.clock(), 10);
  ASSERT_TRUE(tktest::WaitFor([&] {
    return timer.Add(
               "probe", 10, [] {}, nullptr) != kStatusSuccess;
  }));
  EXPECT_EQ(runs.load(), 1);
}

// A task that throws is logged and keeps its turns; a slow one holds the
// others up once, after which the ones that waited run first, once each,
// without making up the turns they missed.
TEST_F(SharedTimerTest, AThrowingOrSlowTaskStarvesNoOther) {
  tktest::LogCapture capture(kLogError);
  SharedTimer timer;
  TaskRunLog log;
  tktest::HeldGate gate;
  const uint64_t start = clock_->TickCount64();
  ASSERT_EQ(timer.Add(
                "slow", 100,
                [&] {
                  log.Add("slow");
                  if (log.Count("slow") == 1) gate.Pass();
                },
                nullptr),
            kStatusSuccess);
  ASSERT_EQ(timer.Add(
                "thrower", 100,
                [&] {
                  log.Add("thrower");
                  throw std::runtime_error("bad input");
                },
                nullptr),
            kStatusSuccess);
  ASSERT_EQ(timer.Add(
                "steady", 100, [&] { log.Add("steady"); }, nullptr),
            kStatusSuccess);

  ASSERT_TRUE(tktest::WaitForClockWaiter(start + 100));
  clock_->Advance(100);
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  clock_->Advance(1000);  // ten turns pass while the slow task runs
  gate.Open();
  // Each runs once at its turn after the slow run, then all wait a period.
  Settle(timer, 3, start + 1200);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"slow", "thrower", "steady"}));
  clock_->Advance(100);
  Settle(timer, 6, start + 1300);
  EXPECT_EQ(log.Count("thrower"), 2u);
  EXPECT_EQ(log.Count("steady"), 2u);
  EXPECT_EQ(capture.Count(kLogError, "Timer task thrower failed: bad input"), 2u);
}

TEST_F(SharedTimerTest, RunSoonBringsATurnForwardAndBadTasksAreRefused) {
  SharedTimer timer;
  TaskRunLog log;
  SharedTimer::TaskId id = 0;
  const uint64_t start = clock_->TickCount64();
  ASSERT_EQ(timer.Add(
                "hourly", 3600 * 1000, [&] { log.Add("hourly"); }, &id),
            kStatusSuccess);
  ASSERT_TRUE(tktest::WaitForClockWaiter(start + 3600 * 1000));
  timer.RunSoon(id);
  ASSERT_TRUE(tktest::WaitFor([&] { return log.Count("hourly") == 1; }));
  // The next turn is an hour after that run.
  Settle(timer, 1, start + 3600 * 1000);
  EXPECT_EQ(timer.Add("empty", 10, nullptr, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(timer.Add(
                "zero", 0, [] {}, nullptr),
            kStatusInvalidParameter);
  // Unknown ids are ignored, 0 (the id of a task never added) too, whether
  // or not a task runs: neither waits.
  timer.Remove(12345);
  timer.Remove(0);
  SharedTimer idle;
  idle.Remove(0);
}

}  // namespace
