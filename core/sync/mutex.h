// The locking vocabulary of the service: a small polymorphic lock interface
// (Mutex::ILock) with a re-entrant critical section, a one-count semaphore
// and a re-entrant owned mutex; a slim reader/writer lock that remembers the
// mode in which it was last taken and is released in that mode; scoped
// guards; a condition record with its wait; and the wakeable wait on which
// worker threads sleep, with the process-wide stop object GlobalStop.
//
// Every object that several threads touch embeds one of these locks. Every
// timed wait here runs on winemu's clock, so a test that installs a manual
// clock ends a long wait by advancing it.
//
// Thread-safety: every operation may be called from any thread. The guards
// are confined to the thread that created them. The locks are capabilities
// of clang's thread-safety analysis (core/sync/thread_annotations.h): members
// they guard are marked TK_GUARDED_BY, and the analysis follows the guards
// and the explicit Lock/Unlock calls. SrwLockGuard takes its mode at run
// time, so the analysis counts it exclusive; a shared hold that the analysis
// should check as shared is an SrwSharedGuard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/status.h"
#include "core/sync/thread_annotations.h"

namespace Mutex {

// The mode in which an SrwLock was last taken.
enum class SrwMode : uint32_t { kNever = 0, kShared = 1, kExclusive = 2 };

// A slim reader/writer lock (not re-entrant in either mode) that records the
// mode of its last acquisition; Unlock releases in that mode. The mode is
// written right after acquiring and never cleared, which is exact because
// shared and exclusive holders never overlap. Unlock on a lock never taken
// releases nothing and traces "Unexpected failure".
//
// Also the tree's plain exclusive lock: a field that only ever needs an
// exclusive hold is guarded by an SrwLock all the same, since a lock the
// analysis can follow is worth more than std::mutex's few saved bytes.
class TK_CAPABILITY("mutex") SrwLock {
 public:
  SrwLock() = default;
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;

  void LockExclusive() TK_ACQUIRE();
  void LockShared() TK_ACQUIRE_SHARED();
  [[nodiscard]] bool TryLockExclusive() TK_TRY_ACQUIRE(true);
  [[nodiscard]] bool TryLockShared() TK_TRY_ACQUIRE_SHARED(true);
  void Unlock() TK_RELEASE_GENERIC();
  SrwMode mode() const { return static_cast<SrwMode>(mode_.load(std::memory_order_relaxed)); }

  // BasicLockable form (exclusive), so that std::condition_variable_any can
  // release and retake the lock around a sleep, and std::unique_lock can
  // hold it where the analysis is not asked to follow.
  void lock() TK_ACQUIRE() { LockExclusive(); }
  void unlock() TK_RELEASE() { Unlock(); }

 private:
  std::shared_mutex lock_;
  // Written only by a holder right after acquiring; read at release.
  std::atomic<uint32_t> mode_{0};
};

// The abstract lock: Lock blocks until held, TryLock takes the lock only when
// it is free now, Unlock releases it.
class TK_CAPABILITY("mutex") ILock {
 public:
  virtual ~ILock() = default;
  virtual void Lock() TK_ACQUIRE() = 0;
  [[nodiscard]] virtual bool TryLock() TK_TRY_ACQUIRE(true) = 0;
  virtual void Unlock() TK_RELEASE() = 0;
};

// The locks that can also wait for a bounded time and replace their system
// object. The two extra operations follow the three of ILock.
class TK_CAPABILITY("mutex") ITimedLock : public ILock {
 public:
  // Takes the lock if it becomes free within `milliseconds` of winemu's clock.
  [[nodiscard]] virtual bool TryLockFor(uint32_t milliseconds) TK_TRY_ACQUIRE(true) = 0;
  // Replaces the underlying object with a fresh, unowned one.
  virtual void Reset() = 0;
};

// A re-entrant lock: the owning thread may take it again and must release it
// as often as it took it. TryLock and TryLockFor never wait (the time of
// TryLockFor is not used).
class TK_CAPABILITY("mutex") CriticalSectionLock : public ITimedLock {
 public:
  CriticalSectionLock() = default;
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
  ~CriticalSectionLock() override = default;

  void Lock() override TK_ACQUIRE();
  [[nodiscard]] bool TryLock() override TK_TRY_ACQUIRE(true);
  void Unlock() override TK_RELEASE();
  [[nodiscard]] bool TryLockFor(uint32_t milliseconds) override TK_TRY_ACQUIRE(true);
  // Only meaningful while nobody holds the lock.
  void Reset() override;

 private:
  std::recursive_mutex mutex_;
};

// A semaphore of initial and maximum count 1. Not re-entrant, not owned: any
// thread may release it. A release while the count is already 1 does nothing.
class TK_CAPABILITY("mutex") SemaphoreLock : public ILock {
 public:
  SemaphoreLock() = default;
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;
  ~SemaphoreLock() override = default;

  void Lock() override TK_ACQUIRE();
  [[nodiscard]] bool TryLock() override TK_TRY_ACQUIRE(true);
  void Unlock() override TK_RELEASE();

 private:
  SrwLock mutex_;
  std::condition_variable_any released_;
  uint32_t count_ TK_GUARDED_BY(mutex_) = 1;
};

// A re-entrant mutex owned by the thread that took it. Unlock by a thread
// that does not own it releases nothing. Reset makes the mutex fresh and
// unowned, waking any waiter.
class TK_CAPABILITY("mutex") MutexLock : public ITimedLock {
 public:
  MutexLock() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() override = default;

  void Lock() override TK_ACQUIRE();
  [[nodiscard]] bool TryLock() override TK_TRY_ACQUIRE(true);
  void Unlock() override TK_RELEASE();
  [[nodiscard]] bool TryLockFor(uint32_t milliseconds) override TK_TRY_ACQUIRE(true);
  void Reset() override;

 private:
  bool TryAcquireLocked(std::thread::id self) TK_REQUIRES(state_mutex_);

  SrwLock state_mutex_;
  std::condition_variable_any released_;
  std::thread::id owner_ TK_GUARDED_BY(state_mutex_);
  uint32_t depth_ TK_GUARDED_BY(state_mutex_) = 0;
};

// Locks an ILock for the life of the guard.
class TK_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(ILock& lock) TK_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~LockGuard() TK_RELEASE() { lock_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  ILock& lock_;
};

// Owns an exclusive hold on an SrwLock. Lock raises std::system_error with
// operation_not_permitted when the guard has no lock and with
// resource_deadlock_would_occur when it already owns it.
class TK_SCOPED_CAPABILITY SrwExclusiveGuard {
 public:
  SrwExclusiveGuard() = default;
  // Takes the lock exclusive at once.
  explicit SrwExclusiveGuard(SrwLock& lock) TK_ACQUIRE(lock);
  // Binds the lock without taking it.
  SrwExclusiveGuard(SrwLock& lock, std::defer_lock_t) TK_EXCLUDES(lock) : lock_(&lock) {}
  ~SrwExclusiveGuard() TK_RELEASE();
  SrwExclusiveGuard(const SrwExclusiveGuard&) = delete;
  SrwExclusiveGuard& operator=(const SrwExclusiveGuard&) = delete;

  void Lock() TK_ACQUIRE();
  // Releases when owned; otherwise does nothing.
  void Unlock() TK_RELEASE();
  bool OwnsLock() const { return owns_; }

 private:
  SrwLock* lock_ = nullptr;
  bool owns_ = false;
};

// Holds an SrwLock in one mode and releases it unconditionally on
// destruction (through SrwLock::Unlock, so in the recorded mode).
// The analysis cannot see the run-time mode and counts the hold exclusive.
class TK_SCOPED_CAPABILITY SrwLockGuard {
 public:
  // Takes the lock shared or exclusive.
  SrwLockGuard(SrwLock& lock, SrwMode mode) TK_ACQUIRE(lock);
  // Adopts a hold the caller already has.
  SrwLockGuard(SrwLock& lock, std::adopt_lock_t) TK_REQUIRES(lock) : lock_(&lock) {}
  ~SrwLockGuard() TK_RELEASE() { lock_->Unlock(); }
  SrwLockGuard(const SrwLockGuard&) = delete;
  SrwLockGuard& operator=(const SrwLockGuard&) = delete;

 private:
  SrwLock* lock_;
};

// Holds an SrwLock shared for the life of the guard; the form of a shared
// hold that the analysis checks as shared (a write under it is a finding).
class TK_SCOPED_CAPABILITY SrwSharedGuard {
 public:
  explicit SrwSharedGuard(SrwLock& lock) TK_ACQUIRE_SHARED(lock) : lock_(&lock) {
    lock_->LockShared();
  }
  ~SrwSharedGuard() TK_RELEASE() { lock_->Unlock(); }
  SrwSharedGuard(const SrwSharedGuard&) = delete;
  SrwSharedGuard& operator=(const SrwSharedGuard&) = delete;

 private:
  SrwLock* lock_;
};

// A condition variable with the SrwLock it is used with. Wake it through
// WakeOne/WakeAll (not the variable itself), holding `lock` so that the wake
// cannot fall between a waiter's test of its condition and its sleep. A wait
// answers "woken" only for a wake that came after it began, so it sleeps its
// whole time through a spurious wake-up and ends promptly under a manual
// clock.
class ConditionRecord {
 public:
  SrwLock lock;

  void WakeOne();
  void WakeAll();

 private:
  friend NimboStatus ConditionWait(ConditionRecord& record, uint32_t milliseconds)
      TK_REQUIRES(record.lock);
  friend void ConditionWaitInfinite(ConditionRecord& record) TK_REQUIRES(record.lock);

  std::condition_variable_any condition_;
  // Counts wakes, so that a wait can tell a wake from a spurious return.
  std::atomic<uint64_t> wakes_{0};
};

// One sleep on the record; the caller holds record.lock exclusive, and holds
// it again on return. 0 milliseconds returns 0 at once. Woken -> 0; the time
// passed -> kStatusTimeoutOccurred.
NimboStatus ConditionWait(ConditionRecord& record, uint32_t milliseconds) TK_REQUIRES(record.lock);
// One sleep without time limit; the caller re-tests its own condition after.
void ConditionWaitInfinite(ConditionRecord& record) TK_REQUIRES(record.lock);

// The result of a wakeable wait.
enum WaitResult : uint32_t {
  kWaitTimedOut = 0,       // the time passed (also after a spurious wake-up)
  kWaitWoken = 1,          // woken by Wake
  kWaitStopRequested = 2,  // stop requested
};

// The wait on which a worker sleeps between passes: a stop flag that stays
// set for every waiter and a wake flag that the first waiter to return
// consumes. Worker loops end on kWaitStopRequested, do off-schedule work on
// kWaitWoken and their regular pass on kWaitTimedOut.
//
// Note: WaitSeconds(0) answers kWaitStopRequested without any stop having
// been asked for. A loop whose period in seconds may be 0 must not read that
// as a stop: it should call WaitMilliseconds, or end only when
// StopConfirmed(result) holds.
class WakeableWait {
 public:
  WakeableWait() = default;
  // A wait whose stop is final: Reset clears only the wake flag.
  struct FinalStop {};
  explicit WakeableWait(FinalStop) : stop_is_final_(true) {}
  WakeableWait(const WakeableWait&) = delete;
  WakeableWait& operator=(const WakeableWait&) = delete;

  // Waits up to `seconds`; 0 returns kWaitStopRequested at once with the
  // flags untouched. From 4,294,968 seconds on the wait has no time limit.
  WaitResult WaitSeconds(uint64_t seconds);
  // Waits up to `milliseconds`; 0 returns kWaitTimedOut at once with the
  // flags untouched; 0xFFFFFFFF means no time limit.
  WaitResult WaitMilliseconds(uint32_t milliseconds);
  // Clears both flags (only the wake flag of a final-stop wait).
  void Reset();
  // Sets the stop flag and wakes every waiter.
  void RequestStop();
  // Sets the wake flag and wakes every waiter.
  void Wake();

  bool IsStopRequested() TK_EXCLUDES(lock_);
  bool IsWakeRequested() TK_EXCLUDES(lock_);
  // True when a wait's result is a stop that was really asked for (not the
  // answer of a zero-second wait).
  bool StopConfirmed(WaitResult result) {
    return result == kWaitStopRequested && IsStopRequested();
  }

 private:
  WaitResult WaitFor(uint64_t milliseconds);

  std::condition_variable_any condition_;
  SrwLock lock_;
  bool stop_requested_ TK_GUARDED_BY(lock_) = false;
  bool wake_requested_ TK_GUARDED_BY(lock_) = false;
  const bool stop_is_final_ = false;
};

}  // namespace Mutex

// The process-wide stop object: the service's stop path sets its stop flag
// once, and it is never cleared (Reset leaves the stop in place). Nothing
// sets its wake flag.
extern Mutex::WakeableWait GlobalStop;
