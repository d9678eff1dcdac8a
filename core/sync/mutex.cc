// Locks, guards, condition waits and wakeable waits (see mutex.h).
#include "core/sync/mutex.h"

#include <sched.h>

#include <system_error>

#include "core/logging/logging.h"
#include "winemu/base/clock.h"

namespace Mutex {

// The lock operations themselves are where a capability is taken and given
// back over locks the analysis does not know (the standard ones), so their
// bodies are outside it (TK_NO_THREAD_SAFETY_ANALYSIS); what they promise
// is stated on their declarations.

namespace {

// A lock that another CPU holds is usually free again within a few hundred
// nanoseconds, far sooner than a sleep and wake-up take: as Windows' own
// critical sections (with a spin count) and slim locks do, a taker first
// retries for a moment, and only then waits in the kernel. A process that
// may run on one CPU only never spins, since the holder cannot run
// meanwhile.
constexpr int kSpinTries = 64;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

bool SpinsOnThisMachine() {
  static const bool spins = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    return CPU_COUNT(&allowed) > 1;
  }();
  return spins;
}

// Tries `take` for a moment; true once it took the lock.
template <typename Take>
bool SpinFor(Take take) {
  if (!SpinsOnThisMachine()) return false;
  for (int i = 0; i < kSpinTries; ++i) {
    if (take()) return true;
    CpuRelax();
  }
  return false;
}

}  // namespace

// ---- CriticalSectionLock ----

void CriticalSectionLock::Lock() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (mutex_.try_lock() || SpinFor([this] { return mutex_.try_lock(); })) return;
  mutex_.lock();
}

bool CriticalSectionLock::TryLock() TK_NO_THREAD_SAFETY_ANALYSIS { return TryLockFor(0); }

void CriticalSectionLock::Unlock() TK_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

bool CriticalSectionLock::TryLockFor(uint32_t /*milliseconds*/) TK_NO_THREAD_SAFETY_ANALYSIS {
  // A critical section can only be tried, never waited for with a limit.
  return mutex_.try_lock();
}

void CriticalSectionLock::Reset() {
  // A free recursive mutex is already in its initial state; re-creating it in
  // place would be undefined while anyone holds it, so there is nothing to do.
}

// ---- SemaphoreLock ----

void SemaphoreLock::Lock() TK_NO_THREAD_SAFETY_ANALYSIS {
  SrwLockGuard hold(mutex_, SrwMode::kExclusive);
  while (count_ == 0) released_.wait(mutex_);
  count_ = 0;
}

bool SemaphoreLock::TryLock() TK_NO_THREAD_SAFETY_ANALYSIS {
  SrwLockGuard hold(mutex_, SrwMode::kExclusive);
  if (count_ == 0) return false;
  count_ = 0;
  return true;
}

void SemaphoreLock::Unlock() TK_NO_THREAD_SAFETY_ANALYSIS {
  {
    SrwLockGuard hold(mutex_, SrwMode::kExclusive);
    // The maximum count is 1: a release beyond it is refused.
    if (count_ != 0) return;
    count_ = 1;
  }
  released_.notify_one();
}

// ---- MutexLock ----

bool MutexLock::TryAcquireLocked(std::thread::id self) {
  if (depth_ == 0) {
    owner_ = self;
    depth_ = 1;
    return true;
  }
  if (owner_ == self) {
    ++depth_;
    return true;
  }
  return false;
}

void MutexLock::Lock() TK_NO_THREAD_SAFETY_ANALYSIS {
  const std::thread::id self = std::this_thread::get_id();
  SrwLockGuard hold(state_mutex_, SrwMode::kExclusive);
  while (!TryAcquireLocked(self)) released_.wait(state_mutex_);
}

bool MutexLock::TryLock() TK_NO_THREAD_SAFETY_ANALYSIS {
  SrwLockGuard hold(state_mutex_, SrwMode::kExclusive);
  return TryAcquireLocked(std::this_thread::get_id());
}

void MutexLock::Unlock() TK_NO_THREAD_SAFETY_ANALYSIS {
  {
    SrwLockGuard hold(state_mutex_, SrwMode::kExclusive);
    // Releasing a mutex the caller does not own fails and changes nothing.
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ != 0) return;
    owner_ = std::thread::id();
  }
  released_.notify_one();
}

bool MutexLock::TryLockFor(uint32_t milliseconds) TK_NO_THREAD_SAFETY_ANALYSIS {
  const std::thread::id self = std::this_thread::get_id();
  SrwLockGuard hold(state_mutex_, SrwMode::kExclusive);
  return winemu::WaitForMs(released_, state_mutex_, milliseconds,
                           [&]() TK_REQUIRES(state_mutex_) { return TryAcquireLocked(self); });
}

void MutexLock::Reset() {
  {
    SrwLockGuard hold(state_mutex_, SrwMode::kExclusive);
    owner_ = std::thread::id();
    depth_ = 0;
  }
  released_.notify_all();
}

// ---- SrwLock ----

void SrwLock::LockExclusive() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (!lock_.try_lock() && !SpinFor([this] { return lock_.try_lock(); })) lock_.lock();
  mode_.store(static_cast<uint32_t>(SrwMode::kExclusive), std::memory_order_relaxed);
}

void SrwLock::LockShared() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (!lock_.try_lock_shared() && !SpinFor([this] { return lock_.try_lock_shared(); })) {
    lock_.lock_shared();
  }
  mode_.store(static_cast<uint32_t>(SrwMode::kShared), std::memory_order_relaxed);
}

bool SrwLock::TryLockExclusive() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (!lock_.try_lock()) return false;
  mode_.store(static_cast<uint32_t>(SrwMode::kExclusive), std::memory_order_relaxed);
  return true;
}

bool SrwLock::TryLockShared() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (!lock_.try_lock_shared()) return false;
  mode_.store(static_cast<uint32_t>(SrwMode::kShared), std::memory_order_relaxed);
  return true;
}

void SrwLock::Unlock() TK_NO_THREAD_SAFETY_ANALYSIS {
  switch (static_cast<SrwMode>(mode_.load(std::memory_order_relaxed))) {
    case SrwMode::kShared:
      lock_.unlock_shared();
      return;
    case SrwMode::kExclusive:
      lock_.unlock();
      return;
    default:
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      return;
  }
}

// ---- Guards ----

// The guards hold their lock through a pointer the analysis cannot tie to
// the capability they stand for (constructors and destructors it does not
// look into at all).
SrwExclusiveGuard::SrwExclusiveGuard(SrwLock& lock) : lock_(&lock) { Lock(); }

SrwExclusiveGuard::~SrwExclusiveGuard() { Unlock(); }

void SrwExclusiveGuard::Lock() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_ == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  }
  if (owns_) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  lock_->LockExclusive();
  owns_ = true;
}

void SrwExclusiveGuard::Unlock() TK_NO_THREAD_SAFETY_ANALYSIS {
  if (!owns_) return;
  owns_ = false;
  lock_->Unlock();
}

SrwLockGuard::SrwLockGuard(SrwLock& lock, SrwMode mode) : lock_(&lock) {
  if (mode == SrwMode::kShared) {
    lock_->LockShared();
  } else {
    lock_->LockExclusive();
  }
}

// ---- Condition record ----

void ConditionRecord::WakeOne() {
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  condition_.notify_one();
}

void ConditionRecord::WakeAll() {
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  condition_.notify_all();
}

NimboStatus ConditionWait(ConditionRecord& record, uint32_t milliseconds) {
  if (milliseconds == 0) return kStatusSuccess;
  const uint64_t seen = record.wakes_.load(std::memory_order_acquire);
  const bool woken = winemu::WaitForMs(record.condition_, record.lock, milliseconds, [&] {
    return record.wakes_.load(std::memory_order_acquire) != seen;
  });
  return woken ? kStatusSuccess : kStatusTimeoutOccurred;
}

void ConditionWaitInfinite(ConditionRecord& record) {
  const uint64_t seen = record.wakes_.load(std::memory_order_acquire);
  winemu::WaitForMs(record.condition_, record.lock, 0xFFFFFFFFull,
                    [&] { return record.wakes_.load(std::memory_order_acquire) != seen; });
}

// ---- WakeableWait ----

WaitResult WakeableWait::WaitSeconds(uint64_t seconds) {
  // A zero-second wait answers "stop" without looking at the flags: callers
  // with a period that may be 0 use WaitMilliseconds or IsStopRequested.
  if (seconds == 0) return kWaitStopRequested;
  uint64_t milliseconds = 0xFFFFFFFFull;
  if (seconds <= 0xFFFFFFFFull / 1000) milliseconds = seconds * 1000;
  return WaitFor(milliseconds);
}

WaitResult WakeableWait::WaitMilliseconds(uint32_t milliseconds) {
  if (milliseconds == 0) return kWaitTimedOut;
  return WaitFor(milliseconds);
}

WaitResult WakeableWait::WaitFor(uint64_t milliseconds) {
  lock_.LockExclusive();
  if (!stop_requested_ && !wake_requested_) {
    winemu::WaitForMs(condition_, lock_, milliseconds,
                      [this]() TK_REQUIRES(lock_) { return stop_requested_ || wake_requested_; });
  }
  WaitResult result = kWaitTimedOut;
  if (stop_requested_) {
    result = kWaitStopRequested;
  } else if (wake_requested_) {
    result = kWaitWoken;
  }
  wake_requested_ = false;
  lock_.Unlock();
  return result;
}

void WakeableWait::Reset() {
  SrwLockGuard hold(lock_, SrwMode::kExclusive);
  if (!stop_is_final_) stop_requested_ = false;
  wake_requested_ = false;
}

void WakeableWait::RequestStop() {
  {
    SrwLockGuard hold(lock_, SrwMode::kExclusive);
    stop_requested_ = true;
  }
  condition_.notify_all();
}

void WakeableWait::Wake() {
  {
    SrwLockGuard hold(lock_, SrwMode::kExclusive);
    wake_requested_ = true;
  }
  condition_.notify_all();
}

bool WakeableWait::IsStopRequested() {
  SrwSharedGuard hold(lock_);
  return stop_requested_;
}

bool WakeableWait::IsWakeRequested() {
  SrwSharedGuard hold(lock_);
  return wake_requested_;
}

}  // namespace Mutex

Mutex::WakeableWait GlobalStop{Mutex::WakeableWait::FinalStop{}};
