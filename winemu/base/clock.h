// The one clock of the system: wall time in 100-ns units since 1601 (the
// Windows file-time scale), the tick count in milliseconds since boot and
// the performance counter. By default it reads the Linux clocks; a test
// installs a ManualClock and moves time forward by hand, so that waits of
// seconds or minutes end as soon as the test advances the clock.
// Thread-safe: the clock may be read from any thread; SetClock is meant for
// test set-up, before the threads that read the clock start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

namespace winemu {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t SystemTimeAsFileTime() const = 0;  // UTC, 100 ns since 1601
  virtual uint64_t TickCount64() const = 0;           // ms since boot
  virtual int64_t PerformanceCounter() const = 0;
  virtual int64_t PerformanceFrequency() const = 0;
  // True for a clock that moves only when told to.
  virtual bool IsManual() const = 0;
};

// A clock that starts at a fixed point and moves only by Advance/Set calls.
// Thread-safe.
class ManualClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z, tick 1000000 ms.
  ManualClock();
  uint64_t SystemTimeAsFileTime() const override;
  uint64_t TickCount64() const override;
  int64_t PerformanceCounter() const override;
  int64_t PerformanceFrequency() const override { return 10000000; }
  bool IsManual() const override { return true; }

  // Moves wall time, tick count and performance counter forward together.
  void Advance(uint64_t milliseconds);
  void AdvanceMicroseconds(uint64_t microseconds);
  // Sets the wall time alone (a clock change of the host).
  void SetSystemTime(uint64_t file_time);

  // A clock-aware wait (WaitForMs, Sleep) in progress under a manual clock.
  // A test moves the clock once the thread under test waits, so that the
  // wait's deadline was taken from the clock before the move.
  struct Waiter {
    uint64_t serial;       // in the order the waits began, from 1
    uint32_t thread_id;    // the Linux thread id of the waiting thread
    uint64_t deadline_ms;  // the tick count the wait ends at; UINT64_MAX for none
  };
  // The waits in progress, in the order they began.
  static std::vector<Waiter> WaitersForTesting();

 private:
  std::atomic<uint64_t> file_time_;
  std::atomic<uint64_t> tick_us_;
};

Clock& GetClock();
// Installs a clock (nullptr restores the real one). The caller keeps the
// clock alive while it is installed.
void SetClock(Clock* clock);

// RAII installation of a ManualClock for a test. The clock itself is never
// destroyed: a thread that read it as the installed clock just before the
// scope ended (a worker the test has not stopped yet) may still call it.
class ScopedManualClock {
 public:
  ScopedManualClock() : clock_(NewRetainedManualClock()) { SetClock(clock_); }
  ~ScopedManualClock() { SetClock(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock* operator->() { return clock_; }
  ManualClock& clock() { return *clock_; }

 private:
  // A fresh ManualClock that lives until the process ends.
  static ManualClock* NewRetainedManualClock();

  ManualClock* clock_;
};

// The Windows calls over the installed clock.
uint64_t GetSystemTimeAsFileTime();
uint64_t GetTickCount64();
uint32_t GetTickCount();
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
// Sleeps for the given milliseconds of the installed clock.
void Sleep(uint32_t milliseconds);

// The deadline of one clock-aware wait, confined to the waiting thread. A
// test may install a manual clock, or restore the real one, while a thread
// waits; the two clocks' ticks have nothing in common, so the deadline is
// moved onto the clock installed now with the time it had left on the one
// it was taken from (a manual clock counts as last read, since it may be
// gone; the real one is read again).
class TickDeadline {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  // `timeout_ms` from now on the installed clock; kNever never passes.
  explicit TickDeadline(uint64_t timeout_ms);
  TickDeadline(const TickDeadline&) = delete;
  TickDeadline& operator=(const TickDeadline&) = delete;

  // Milliseconds left on the installed clock: 0 once passed, kNever for a
  // deadline that never passes.
  uint64_t Remaining();
  bool Passed() { return Remaining() == 0; }
  // The tick count the deadline falls on, on the clock last read.
  uint64_t deadline_ms() const { return deadline_; }

 private:
  const Clock* clock_;
  uint64_t last_now_;  // clock_'s tick count when last read
  uint64_t deadline_;  // on clock_; kNever for none
};

namespace detail {
// Registers a clock-aware wait while a manual clock is installed (nothing
// under the real clock), for ManualClock::WaitersForTesting.
class ManualWaitRecord {
 public:
  explicit ManualWaitRecord(uint64_t deadline_ms);
  ~ManualWaitRecord();
  ManualWaitRecord(const ManualWaitRecord&) = delete;
  ManualWaitRecord& operator=(const ManualWaitRecord&) = delete;

 private:
  uint64_t serial_ = 0;
};
}  // namespace detail

// Waits on `cv` (with `lock` held) until `pred` holds or `timeout_ms` of the
// installed clock have passed; returns the final value of `pred`. Under a
// manual clock the wait re-checks every few real milliseconds, so a test
// that advances the clock ends it promptly. INFINITE (0xFFFFFFFF) and larger
// timeouts wait for the predicate alone. A change of the installed clock
// during the wait keeps the time left (TickDeadline).
//
// `pred` runs with `lock` held, which clang's thread-safety analysis cannot
// see through the template: a predicate that states the lock it needs
// (core/sync/thread_annotations.h) is called here outside the analysis.
template <typename Lock, typename Pred>
#if defined(__clang__)
__attribute__((no_thread_safety_analysis))
#endif
bool WaitForMs(std::condition_variable_any& cv, Lock& lock, uint64_t timeout_ms, Pred pred) {
  if (timeout_ms >= 0xFFFFFFFFull) {
    const detail::ManualWaitRecord record(UINT64_MAX);
    while (!pred()) {
      if (GetClock().IsManual()) {
        cv.wait_for(lock, std::chrono::milliseconds(2));
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }
  TickDeadline deadline(timeout_ms);
  const detail::ManualWaitRecord record(deadline.deadline_ms());
  while (!pred()) {
    const uint64_t left = deadline.Remaining();
    if (left == 0) return pred();
    if (GetClock().IsManual()) {
      cv.wait_for(lock, std::chrono::milliseconds(2));
    } else {
      cv.wait_for(lock, std::chrono::milliseconds(left));
    }
  }
  return true;
}

}  // namespace winemu
