/*
 * Serves the Windows time calls from one installed clock, held in an atomic pointer that SetClock
 * swaps. The real clock converts Linux clock readings; the manual one keeps two counters that move
 * only on request. TickDeadline turns a timeout into a tick count and carries the time left across
 * a change of clock. ManualWaitRecord lists waits begun under a manual clock in a shared table,
 * where a test can see them before it advances time.
 */
#include "winemu/base/clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace winemu {
namespace {

class RealClock : public Clock {
 public:
  uint64_t SystemTimeAsFileTime() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds and nanoseconds both become 100-ns units: 1 s and 500 ns past the Unix epoch add
    // 10000000 + 5.
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
  }
  uint64_t TickCount64() const override {
    // CLOCK_BOOTTIME keeps counting through suspend, as the tick count does.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  int64_t PerformanceCounter() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
  }
  int64_t PerformanceFrequency() const override { return 10000000; }
  bool IsManual() const override { return false; }
};

// Never destroyed (the holder's destructor leaves the clock alone): threads
// still running at exit, and the destructors of other statics, read it.
union RealClockHolder {
  constexpr RealClockHolder() : clock() {}
  ~RealClockHolder() {}
  RealClock clock;
};
constinit RealClockHolder g_real_clock_holder;
RealClock& g_real_clock = g_real_clock_holder.clock;
// Constant-initialised, so GetClock works even in constructors of other statics that run earlier.
constinit std::atomic<Clock*> g_clock{&g_real_clock_holder.clock};

// The waits registered under a manual clock. Kept apart from any clock
// object, so that a wait that outlives the clock it began under ends safely.
struct ManualWaits {
  std::mutex lock;
  uint64_t last_serial = 0;
  std::vector<ManualClock::Waiter> waiters;  // ascending serial
};

ManualWaits& Waits() {
  static ManualWaits* waits = new ManualWaits;  // outlives every thread
  return *waits;
}

}  // namespace

ManualClock::ManualClock()
    : file_time_(kFileTimeUnixEpoch + 1767225600ULL * 10000000ULL), tick_us_(1000000000ULL) {}

uint64_t ManualClock::SystemTimeAsFileTime() const { return file_time_.load(); }
uint64_t ManualClock::TickCount64() const { return tick_us_.load() / 1000; }
int64_t ManualClock::PerformanceCounter() const {
  // Microseconds times 10 give 100-ns units, in step with the frequency of 10000000.
  return static_cast<int64_t>(tick_us_.load() * 10);
}

void ManualClock::Advance(uint64_t milliseconds) { AdvanceMicroseconds(milliseconds * 1000); }

void ManualClock::AdvanceMicroseconds(uint64_t microseconds) {
  tick_us_ += microseconds;
  file_time_ += microseconds * 10;
}

// Waits are not affected, since their deadlines are taken from the tick count.
void ManualClock::SetSystemTime(uint64_t file_time) { file_time_ = file_time; }

std::vector<ManualClock::Waiter> ManualClock::WaitersForTesting() {
  ManualWaits& waits = Waits();
  std::lock_guard<std::mutex> hold(waits.lock);
  return waits.waiters;
}

namespace {

uint64_t DeadlineAfter(uint64_t now, uint64_t timeout_ms) {
  // Comparing with `kNever - now` avoids an overflowing sum: a timeout too long to represent
  // becomes one that never ends.
  if (timeout_ms == TickDeadline::kNever || timeout_ms > TickDeadline::kNever - now) {
    return TickDeadline::kNever;
  }
  return now + timeout_ms;
}

}  // namespace

// The initialisers build on each other, so the members must stay declared in this order.
TickDeadline::TickDeadline(uint64_t timeout_ms)
    : clock_(&GetClock()),
      last_now_(clock_->TickCount64()),
      deadline_(DeadlineAfter(last_now_, timeout_ms)) {}

uint64_t TickDeadline::Remaining() {
  const Clock& clock = GetClock();
  if (&clock != clock_) {
    // Only the real clock is sure to outlive the wait: a manual one counts
    // as last read.
    const uint64_t then = clock_ == &g_real_clock ? g_real_clock.TickCount64() : last_now_;
    // Say a deadline of 8000 was set on the real clock, which now reads 6000: 2000 ms are left. On
    // a manual clock at tick 1000000 the deadline becomes 1002000. One already passed has 0 left
    // and stays passed.
    const uint64_t left =
        deadline_ == kNever ? kNever : (deadline_ > then ? deadline_ - then : uint64_t{0});
    clock_ = &clock;
    last_now_ = clock.TickCount64();
    deadline_ = DeadlineAfter(last_now_, left);
  } else {
    last_now_ = clock.TickCount64();
  }
  // Tested before the subtraction, which would turn "never" into a finite time.
  if (deadline_ == kNever) return kNever;
  return deadline_ > last_now_ ? deadline_ - last_now_ : 0;
}

namespace detail {

ManualWaitRecord::ManualWaitRecord(uint64_t deadline_ms) {
  if (!GetClock().IsManual()) return;
  const auto thread_id = static_cast<uint32_t>(::syscall(SYS_gettid));
  ManualWaits& waits = Waits();
  std::lock_guard<std::mutex> hold(waits.lock);
  // Numbered and appended under one lock, which keeps the list in ascending order.
  serial_ = ++waits.last_serial;
  waits.waiters.push_back({serial_, thread_id, deadline_ms});
}

ManualWaitRecord::~ManualWaitRecord() {
  // The serial decides, not the clock installed now, which may have changed during the wait.
  if (serial_ == 0) return;
  ManualWaits& waits = Waits();
  std::lock_guard<std::mutex> hold(waits.lock);
  for (auto it = waits.waiters.begin(); it != waits.waiters.end(); ++it) {
    if (it->serial == serial_) {
      waits.waiters.erase(it);
      return;
    }
  }
}

}  // namespace detail

ManualClock* ScopedManualClock::NewRetainedManualClock() {
  // Reachable from here to the end, so not a leak to the leak checker.
  static std::mutex lock;
  static auto* retained = new std::vector<std::unique_ptr<ManualClock>>();
  std::lock_guard<std::mutex> hold(lock);
  retained->push_back(std::make_unique<ManualClock>());
  // The vector holds pointers, so its growth does not move clocks handed out earlier.
  return retained->back().get();
}

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

void SetClock(Clock* clock) {
  // The release store pairs with the acquire load in GetClock: a thread that sees the new pointer
  // also sees the clock fully constructed.
  g_clock.store(clock ? clock : &g_real_clock, std::memory_order_release);
}

uint64_t GetSystemTimeAsFileTime() { return GetClock().SystemTimeAsFileTime(); }
uint64_t GetTickCount64() { return GetClock().TickCount64(); }
// The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetClock().TickCount64()); }
int64_t QueryPerformanceCounter() { return GetClock().PerformanceCounter(); }
int64_t QueryPerformanceFrequency() { return GetClock().PerformanceFrequency(); }

// Nothing notifies this local condition variable and the predicate stays false, so time alone ends
// the wait. Zero returns at once; 0xFFFFFFFF does not return.
void Sleep(uint32_t milliseconds) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  WaitForMs(cv, lock, milliseconds, [] { return false; });
}

}  // namespace winemu
