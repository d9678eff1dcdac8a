#include "core/caches/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "winemu/base/clock.h"

namespace {

constexpr uint64_t kHourMs = 3600 * 1000;

TEST(RateLimiterTest, AnHourlyBudgetIsSpentAndRefilledWhole) {
  winemu::ScopedManualClock clock;  // starts at tick 1,000,000 ms
  RateLimiter limiter(100, 3600);
  RateLimitResult result;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(limiter.Take(result, 1).allowed) << i;
    EXPECT_EQ(result.remaining, static_cast<uint64_t>(99 - i));
  }
  limiter.Take(result, 1);
  EXPECT_FALSE(result.allowed);
  EXPECT_EQ(result.remaining, 0u);
  EXPECT_EQ(result.capacity, 100u);
  EXPECT_EQ(result.periodSeconds, 3600u);
  // The first refill tick is 0, so the budget returns once the clock is
  // more than one period past boot.
  clock->Advance(kHourMs - 1000000 + 1);
  EXPECT_TRUE(limiter.Take(result, 1).allowed);
  EXPECT_EQ(result.remaining, 99u);
}

TEST(RateLimiterTest, RefillNeedsMoreThanOnePeriod) {
  struct Case {
    uint64_t advance_ms;
    bool refilled;
  } cases[] = {
      {0, false}, {kHourMs - 1, false}, {kHourMs, false}, {kHourMs + 1, true}, {10 * kHourMs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advance_ms);
    winemu::ScopedManualClock clock;
    RateLimiter limiter(5, 3600);
    limiter.Reconfigure(5);  // a window that starts now
    RateLimitResult result;
    ASSERT_TRUE(limiter.Take(result, 5).allowed);
    clock->Advance(c.advance_ms);
    limiter.Take(result, 0);
    EXPECT_TRUE(result.allowed);  // cost 0 only reports
    EXPECT_EQ(result.remaining, c.refilled ? 5u : 0u);
  }
}

TEST(RateLimiterTest, CostsAreTakenWholeOrNotAtAll) {
  winemu::ScopedManualClock clock;
  RateLimiter limiter(10, 3600);
  RateLimitResult result;
  EXPECT_TRUE(limiter.Take(result, 7).allowed);
  EXPECT_EQ(result.remaining, 3u);
  EXPECT_FALSE(limiter.Take(result, 4).allowed);
  EXPECT_EQ(result.remaining, 0u);
  // The refused take left the budget alone.
  EXPECT_TRUE(limiter.Take(result, 3).allowed);
  EXPECT_EQ(result.remaining, 0u);
  // Cost 0 on an exhausted limiter is allowed and reports 0.
  EXPECT_TRUE(limiter.Take(result, 0).allowed);
  EXPECT_EQ(result.remaining, 0u);
}

TEST(RateLimiterTest, ReconfigureAndRestartWindow) {
  winemu::ScopedManualClock clock;
  RateLimiter limiter(100, 60);
  RateLimitResult result;
  limiter.Reconfigure(524288000);
  EXPECT_TRUE(limiter.Take(result, 1000).allowed);
  EXPECT_EQ(result.capacity, 524288000u);
  EXPECT_EQ(result.remaining, 524288000u - 1000);
  EXPECT_EQ(result.periodSeconds, 3600u);
  // Restarting the window postpones the refill without changing amounts.
  clock->Advance(kHourMs - 10);
  limiter.RestartWindow();
  clock->Advance(20);
  limiter.Take(result, 0);
  EXPECT_EQ(result.remaining, 524288000u - 1000);
  clock->Advance(kHourMs);
  limiter.Take(result, 0);
  EXPECT_EQ(result.remaining, 524288000u);
}

// A clock whose tick a test sets freely, also backwards.
class SettableClock : public winemu::Clock {
 public:
  uint64_t SystemTimeAsFileTime() const override { return 0; }
  uint64_t TickCount64() const override { return tick.load(); }
  int64_t PerformanceCounter() const override { return 0; }
  int64_t PerformanceFrequency() const override { return 10000000; }
  bool IsManual() const override { return true; }
  std::atomic<uint64_t> tick{0};
};

TEST(RateLimiterTest, AClockBelowTheLastRefillNeverRefills) {
  // Outlives the test: the process's timer thread may still look at the
  // clock it saw after the real one is back.
  static SettableClock* const retained = new SettableClock;
  SettableClock& clock = *retained;
  clock.tick = 5 * kHourMs;
  winemu::SetClock(&clock);
  RateLimiter limiter(2, 3600);
  RateLimitResult result;
  ASSERT_TRUE(limiter.Take(result, 2).allowed);  // refilled at 5 h, then spent
  clock.tick = 1;
  EXPECT_FALSE(limiter.Take(result, 1).allowed);
  clock.tick = 6 * kHourMs + 1;
  EXPECT_TRUE(limiter.Take(result, 1).allowed);
  winemu::SetClock(nullptr);
}

TEST(RateLimiterTest, ConcurrentTakesNeverOverspend) {
  winemu::ScopedManualClock clock;
  RateLimiter limiter(500, 3600);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      RateLimitResult result;
      for (int i = 0; i < 100; ++i) {
        if (limiter.Take(result, 1).allowed) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 500);
}

}  // namespace
