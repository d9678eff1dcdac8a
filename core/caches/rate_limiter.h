// RateLimiter: a token bucket with a fixed refill period, used to cap
// diagnostic alerts and cloud uploads per hour. A take refills the whole
// budget once more than one period has passed since the last refill (no
// partial accrual), then takes the cost when the budget covers it. Time is
// the tick count of winemu's clock (milliseconds since boot); the first
// refill tick is 0, so a limiter refills at its first use once the machine
// has been up longer than one period, and a clock reading below the last
// refill never refills.
// Thread-safety: every operation takes the limiter's reader/writer lock
// exclusive.
#pragma once

#include <cstdint>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

// The answer of a take.
struct RateLimitResult {
  uint64_t periodSeconds = 0;
  uint64_t capacity = 0;
  uint64_t remaining = 0;  // tokens left after the take (0 when refused)
  bool allowed = false;
};

class RateLimiter {
 public:
  // `capacity` tokens per `period_seconds`, all available at first.
  RateLimiter(uint64_t capacity, uint64_t period_seconds);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Refills when due, then takes `cost` tokens when that many are left.
  // Fills `result` and returns it. A cost of 0 only reports the budget.
  RateLimitResult Take(RateLimitResult& result, uint64_t cost);

  // A new budget: capacity and available tokens become `amount`, the period
  // 3600 seconds, and a new window starts now.
  void Reconfigure(uint64_t amount);
  // Starts a new window now without changing the amounts.
  void RestartWindow();

 private:
  Mutex::SrwLock lock_;
  uint64_t capacity_ TK_GUARDED_BY(lock_);
  uint64_t available_ TK_GUARDED_BY(lock_);
  uint64_t period_seconds_ TK_GUARDED_BY(lock_);
  uint64_t last_refill_tick_ TK_GUARDED_BY(lock_) = 0;
};
