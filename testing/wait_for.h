// tktest::WaitFor: the one wait-for-condition of the tests in every folder.
// A test that needs another thread or process to reach a state polls a
// condition until it holds, with a generous bound of real time so that a
// busy machine only makes the wait longer, never the answer different; the
// test then asserts on the result (ASSERT_TRUE(tktest::WaitFor(...))).
// Between polls a test may do one step of its own, typically advancing a
// manual clock so that timers of the code under test run. Confined to the
// calling thread; the condition is called on it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace tktest {

// How long WaitFor polls and what it does between polls:
// `limit`, the real time after which WaitFor gives up; `every`, the pause
// between two polls; `between`, run after each pause before the next poll
// (may be empty).
struct WaitBound {
  WaitBound(std::chrono::milliseconds limit_ = std::chrono::seconds(30),
            std::chrono::milliseconds every_ = std::chrono::milliseconds(1),
            std::function<void()> between_ = nullptr)
      : limit(limit_), every(every_), between(std::move(between_)) {}

  std::chrono::milliseconds limit;
  std::chrono::milliseconds every;
  std::function<void()> between;
};

// Calls `condition` until it returns true (WaitFor returns true) or until
// `bound.limit` has passed since the call (returns false). The condition is
// asked at least once, and once more after the last pause.
inline bool WaitFor(const std::function<bool()>& condition, const WaitBound& bound = {}) {
  const auto deadline = std::chrono::steady_clock::now() + bound.limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(bound.every);
    if (bound.between) bound.between();
  }
  return true;
}

// The same with a limit of its own, polling every millisecond.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return WaitFor(condition, WaitBound(limit));
}

}  // namespace tktest
