// Kernel synchronisation the driver uses: push locks (shared/exclusive),
// rundown protection that unload waits on, and the delayed system work
// queue that runs work items on its own threads.
// Thread-safe by design.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kernelemu {

// A push lock is one word, as the kernel's is: tables that keep a lock per
// bucket (tens of thousands of them) hold 4 bytes each instead of a 56-byte
// shared mutex. Shared holders go in while no exclusive one holds it (so a
// shared holder may take it again); a waiter sleeps on the word and every
// release that finds a waiter wakes them all to try again. lock() and
// unlock() take it exclusively, for the standard guards.
class PushLock {
 public:
  void AcquireExclusive();
  void ReleaseExclusive();
  void AcquireShared();
  void ReleaseShared();
  void lock() { AcquireExclusive(); }
  void unlock() { ReleaseExclusive(); }

 private:
  static constexpr uint32_t kExclusive = 0x80000000u;
  static constexpr uint32_t kWaiters = 0x40000000u;
  static constexpr uint32_t kSharedMask = 0x3FFFFFFFu;
  // Marks a waiter on `seen` (a state the caller cannot take) and sleeps
  // until the word changes.
  void Wait(uint32_t seen);

  std::atomic<uint32_t> state_{0};
};
static_assert(sizeof(PushLock) == 4);

class SharedPushLockGuard {
 public:
  explicit SharedPushLockGuard(PushLock& lock) : lock_(lock) { lock_.AcquireShared(); }
  ~SharedPushLockGuard() { lock_.ReleaseShared(); }
  SharedPushLockGuard(const SharedPushLockGuard&) = delete;
  SharedPushLockGuard& operator=(const SharedPushLockGuard&) = delete;

 private:
  PushLock& lock_;
};

class ExclusivePushLockGuard {
 public:
  explicit ExclusivePushLockGuard(PushLock& lock) : lock_(lock) { lock_.AcquireExclusive(); }
  ~ExclusivePushLockGuard() { lock_.ReleaseExclusive(); }
  ExclusivePushLockGuard(const ExclusivePushLockGuard&) = delete;
  ExclusivePushLockGuard& operator=(const ExclusivePushLockGuard&) = delete;

 private:
  PushLock& lock_;
};

// Rundown protection: Acquire fails once WaitForRelease has begun; the wait
// ends when every acquired reference is released. Reinitialize makes it
// usable again.
class RundownProtection {
 public:
  bool Acquire();
  void Release();
  void WaitForRelease();
  void Reinitialize();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  uint64_t references_ = 0;
  bool running_down_ = false;
};

// A notification event: Wait ends when the event is set or after
// `timeout_ms` of the injectable clock; true when it was set.
class KernelEvent {
 public:
  void Set();
  void Reset();
  bool Wait(uint64_t timeout_ms);

 private:
  std::mutex lock_;
  std::condition_variable_any cv_;
  bool signalled_ = false;
};

// Names the calling thread as the system shows it (at most 15 characters
// are kept), so that a host's threads can be told apart.
void NameThisThread(const char* name);

// The delayed work queue: work items run in order on up to two threads of
// the process, started when an item is queued while none waits ("DelayedWork");
// the second ends after 5 s of the installed clock without work, so an idle
// process keeps one.
// Queue refuses (false) only when the queue was stopped.
bool ExQueueDelayedWorkItem(std::function<void()> work);
// Waits until every queued item has run (tests, unload of the host).
void ExFlushWorkQueue();

// A periodic timer served by the delayed work queue's threads: `work` runs
// every `period_ms` of the installed clock (first `period_ms` after Start)
// on a queue thread waiting for items, so a timer costs no thread of its
// own. Queued items run before a due timer; a run in progress is not
// started again. Stop removes the timer and waits for a run in progress (so
// `work` may not stop its own timer); Start on a running timer first stops
// it. Thread-safe; Start and Stop from one thread.
class PeriodicWork {
 public:
  PeriodicWork() = default;
  PeriodicWork(const PeriodicWork&) = delete;
  PeriodicWork& operator=(const PeriodicWork&) = delete;
  ~PeriodicWork() { Stop(); }

  // False when the queue cannot start a thread to serve it.
  bool Start(uint64_t period_ms, std::function<void()> work);
  void Stop();
  bool running() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// A generic work item for long work (dumps): it runs on a system worker
// thread of its own ("IoWorkItem"), so the delayed queue's threads stay free for the
// sends. IoFlushWorkItems waits until every such item has ended.
bool IoQueueWorkItem(std::function<void()> work);
void IoFlushWorkItems();

}  // namespace kernelemu
