// tktest::ClockPump: keeps a manual clock moving while the code under test
// waits on it, for tests in any folder; WaitForClockWaiter, for a test that
// moves the clock itself. Confined to the test's thread,
// except the pump's own thread, which only advances the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace tktest {

// Waits (as WaitFor) until some thread waits on the manual clock for the
// tick count `deadline_ms` (UINT64_MAX: a wait with no deadline), so that a
// test moves the clock only once the wait it means to end has begun.
inline bool WaitForClockWaiter(uint64_t deadline_ms) {
  return WaitFor([deadline_ms] {
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (waiter.deadline_ms == deadline_ms) return true;
    }
    return false;
  });
}

// Advances a manual clock by `step_ms` about every real millisecond until
// destroyed, so that waits on the manual clock inside the code under test
// (retry sleeps, transfer timeouts) end promptly and in order. With `ready`,
// the clock stands still until `ready()` first holds (say, until a child
// process has done what must happen before its time-out).
class ClockPump {
 public:
  ClockPump(winemu::ManualClock& clock, uint64_t step_ms, std::function<bool()> ready = {})
      : thread_([this, &clock, step_ms, ready = std::move(ready)] {
          while (ready && !stop_.load() && !ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          while (!stop_.load()) {
            clock.Advance(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockPump() {
    stop_.store(true);
    thread_.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

 private:
  // Declared before the thread, so that it exists when the thread starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tktest
