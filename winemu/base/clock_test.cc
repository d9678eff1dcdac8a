#include "winemu/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/wait_for.h"
#include "winemu/base/errors.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

TEST(ClockTest, RealClockFileTimeIsAfter1970AndTicksMove) {
  uint64_t ft = GetSystemTimeAsFileTime();
  EXPECT_GT(ft, kFileTimeUnixEpoch);
  uint64_t t1 = GetTickCount64();
  int64_t p1 = QueryPerformanceCounter();
  Sleep(2);
  EXPECT_GE(GetTickCount64(), t1 + 1);
  EXPECT_GT(QueryPerformanceCounter(), p1);
  EXPECT_EQ(QueryPerformanceFrequency(), 10000000);
}

TEST(ClockTest, ManualClockMovesAllThreeTogether) {
  ScopedManualClock clock;
  uint64_t ft = GetSystemTimeAsFileTime();
  uint64_t tick = GetTickCount64();
  int64_t perf = QueryPerformanceCounter();
  clock->Advance(1500);
  EXPECT_EQ(GetSystemTimeAsFileTime(), ft + 15000000);
  EXPECT_EQ(GetTickCount64(), tick + 1500);
  EXPECT_EQ(QueryPerformanceCounter(), perf + 15000000);
  // A wall-clock change leaves the tick count alone.
  clock->SetSystemTime(kFileTimeUnixEpoch);
  EXPECT_EQ(GetSystemTimeAsFileTime(), kFileTimeUnixEpoch);
  EXPECT_EQ(GetTickCount64(), tick + 1500);
}

TEST(ClockTest, WaitUnderManualClockEndsWhenTimeIsAdvanced) {
  ScopedManualClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  bool done = false;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(m);
    // 30 seconds of clock time: must end as soon as the test advances it.
    bool woken = WaitForMs(cv, lock, 30000, [&] {
      waiting = true;
      return false;
    });
    EXPECT_FALSE(woken);
    done = true;
  });
  while (!waiting) std::this_thread::yield();
  clock->Advance(29999);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_FALSE(done);
  }
  clock->Advance(1);
  waiter.join();
  EXPECT_TRUE(done);
}

// The real time the waits below give another thread.
constexpr std::chrono::seconds kWaitLimit{5};

TEST(ClockTest, ManualClockListsTheWaitsInProgress) {
  ScopedManualClock clock;
  const uint64_t start = GetTickCount64();
  std::atomic<uint32_t> sleeper_id{0};
  std::atomic<uint32_t> unlimited_id{0};
  std::thread sleeper([&] {
    sleeper_id = GetCurrentThreadId();
    Sleep(500);
  });
  std::mutex m;
  std::condition_variable_any cv;
  bool release = false;
  std::thread unlimited([&] {
    unlimited_id = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(m);
    (void)WaitForMs(cv, lock, INFINITE, [&] { return release; });
  });
  // The waits of the two threads (threads of the process may wait as well).
  auto ours = [&] {
    std::vector<ManualClock::Waiter> found;
    for (const ManualClock::Waiter& w : ManualClock::WaitersForTesting()) {
      if (w.thread_id != 0 && (w.thread_id == sleeper_id || w.thread_id == unlimited_id)) {
        found.push_back(w);
      }
    }
    return found;
  };
  ASSERT_TRUE(tktest::WaitFor([&] { return ours().size() == 2; }, kWaitLimit));
  std::vector<ManualClock::Waiter> waiters = ours();
  ASSERT_EQ(waiters.size(), 2u);
  EXPECT_LT(waiters[0].serial, waiters[1].serial);
  for (const ManualClock::Waiter& w : waiters) {
    EXPECT_EQ(w.deadline_ms, w.thread_id == sleeper_id ? start + 500 : UINT64_MAX);
  }

  // The wait that ends leaves the list; the other stays.
  clock->Advance(500);
  sleeper.join();
  waiters = ours();
  ASSERT_EQ(waiters.size(), 1u);
  EXPECT_EQ(waiters[0].thread_id, unlimited_id.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  unlimited.join();
  EXPECT_TRUE(ours().empty());
}

// A wait keeps the time it had left when a test changes the installed clock
// under it: the ticks of the clock it began under are never compared with
// those of the next one. (Once, a 20 ms wait begun under a manual clock
// ahead of the boot clock, and still going when the real clock came back,
// lasted until the boot clock caught up: minutes on a machine booted a
// little while ago.)
TEST(ClockTest, WaitKeepsItsTimeLeftWhenTheInstalledClockChanges) {
  enum class From { kAheadManual, kReal };
  const struct {
    const char* name;
    From from;
    bool to_real;  // else a fresh manual clock, far behind the first
    bool move_on;  // the test moves the new manual clock on
    uint64_t wait_ms;
  } cases[] = {
      {"manual ahead, then the real clock", From::kAheadManual, true, false, 200},
      {"manual ahead, then a manual clock that runs", From::kAheadManual, false, true, 1000},
      {"real, then a manual clock that stands still", From::kReal, false, false, 200},
  };
  constexpr uint64_t kHoursAhead = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock ahead;
    // Far ahead of the boot clock, whenever the machine booted.
    ahead.Advance(GetTickCount64() + kHoursAhead * 3600 * 1000);
    ManualClock behind;
    SetClock(c.from == From::kAheadManual ? &ahead : nullptr);

    std::mutex m;
    std::condition_variable_any cv;
    bool entered = false;
    bool give_up = false;
    std::promise<bool> ended;
    std::future<bool> result = ended.get_future();
    std::thread waiter([&] {
      std::unique_lock<std::mutex> lock(m);
      ended.set_value(WaitForMs(cv, lock, c.wait_ms, [&] {
        entered = true;
        return give_up;
      }));
    });
    ASSERT_TRUE(tktest::WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(m);
          return entered;
        },
        kWaitLimit));
    SetClock(c.to_real ? nullptr : &behind);

    // Ends with its time-out: at most `wait_ms` of the new clock, where the
    // fault waited for ten hours of it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < limit) {
      if (c.move_on) behind.Advance(10);
    }
    const bool ended_in_time =
        result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_TRUE(ended_in_time);
    {
      std::lock_guard<std::mutex> hold(m);
      give_up = true;
    }
    cv.notify_all();
    waiter.join();
    if (ended_in_time) {
      EXPECT_FALSE(result.get());
    }
    SetClock(nullptr);
  }
}

TEST(ClockTest, WaitReturnsAtOnceWhenPredicateHolds) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(WaitForMs(cv, lock, 60000, [] { return true; }));
}

TEST(ClockTest, NotifiedWaitSeesPredicate) {
  std::mutex m;
  std::condition_variable_any cv;
  bool flag = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> lock(m);
    flag = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(WaitForMs(cv, lock, INFINITE, [&] { return flag; }));
  lock.unlock();
  t.join();
}

}  // namespace
}  // namespace winemu
