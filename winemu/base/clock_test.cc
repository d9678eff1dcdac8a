#include "winemu/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "winemu/base/errors.h"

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
