/*
 * Spends a token budget that comes back whole: Take refills when due before it charges the cost,
 * while Reconfigure and RestartWindow move the window's start to the current tick. All three read
 * the clock while holding the lock.
 */
#include "core/caches/rate_limiter.h"

#include <limits>

#include "winemu/base/clock.h"

namespace {

constexpr uint64_t kReconfiguredPeriodSeconds = 3600;

uint64_t PeriodMilliseconds(uint64_t seconds) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A period too long for milliseconds in 64 bits becomes the maximum instead of wrapping to a
  // short one.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace

RateLimiter::RateLimiter(uint64_t capacity, uint64_t period_seconds)
    : capacity_(capacity), available_(capacity), period_seconds_(period_seconds) {}

RateLimitResult RateLimiter::Take(RateLimitResult& result, uint64_t cost) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  const uint64_t now = winemu::GetTickCount64();
  // The first comparison keeps the unsigned subtraction from wrapping to a huge elapsed time when
  // the clock reads lower.
  if (now >= last_refill_tick_ && now - last_refill_tick_ > PeriodMilliseconds(period_seconds_)) {
    available_ = capacity_;
    last_refill_tick_ = now;
  }
  result.periodSeconds = period_seconds_;
  result.capacity = capacity_;
  if (available_ < cost) {
    result.remaining = 0;
    result.allowed = false;
  } else {
    available_ -= cost;
    result.remaining = available_;
    result.allowed = true;
  }
  return result;
}

void RateLimiter::Reconfigure(uint64_t amount) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  capacity_ = amount;
  available_ = amount;
  period_seconds_ = kReconfiguredPeriodSeconds;
  last_refill_tick_ = winemu::GetTickCount64();
}

void RateLimiter::RestartWindow() {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  last_refill_tick_ = winemu::GetTickCount64();
}
