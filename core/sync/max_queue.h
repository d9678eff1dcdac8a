// Vantrell::MaxQueue: the bounded, blocking, multi-producer / multi-consumer
// queue of shared handles that carries work between threads. Pushing copies
// a reference (a std::shared_ptr<T>), never the record.
//
// The template is split in two. AbstractMaxQueue implements every locked
// operation on top of six storage hooks and an admission hook, all called
// with the queue's lock held; MaxQueue supplies a double-ended queue as the
// storage and admits everything. A subsystem that needs its own storage (a
// queue that orders or merges its elements) derives from AbstractMaxQueue,
// and its destructor must call Shutdown() (the base destructor cannot reach
// the derived storage hooks).
//
// Producers call TryPush and must handle false (full, stopped or refused:
// the element is then not kept); a producer of batches may push quietly and
// wake the consumers once per batch (TryPushQuietly, WakeWaiters).
// Consumers use TryPop/TryPopMany (never wait), PopFor/PopManyFor (at most
// one timed wait on winemu's clock, so a manual clock ends it) or
// WaitPop/WaitPopMany (wait until an element comes or the queue is
// stopped). A stopped queue refuses pushes but still hands out what it
// holds.
//
// Wake-ups: a sleeping consumer states how many elements end its wait (1
// for the pops, `count` for WaitForCount), and a push wakes only once the
// queue holds that many for some waiter, after releasing the lock: a
// waiter never wakes only to block on the lock the pusher still holds, and
// a waiter gathering a batch is not woken by every element of it.
//
// Thread-safety: every operation may be called from any thread; one lock
// per queue, taken exclusively also for reads. MoveAllTo holds this queue's
// lock while pushing into the other queue (taking that queue's lock), so two
// queues must never move into each other concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "winemu/base/clock.h"

namespace Vantrell {

template <typename T>
class AbstractMaxQueue {
 public:
  using Handle = std::shared_ptr<T>;

  explicit AbstractMaxQueue(uint64_t max_size) : maxSize(max_size), initialMaxSize(max_size) {}
  AbstractMaxQueue(const AbstractMaxQueue&) = delete;
  AbstractMaxQueue& operator=(const AbstractMaxQueue&) = delete;
  // The derived storage is already gone here; derived classes call
  // Shutdown() from their own destructor.
  virtual ~AbstractMaxQueue() = default;

  // The element count.
  virtual uint64_t Size() {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    return SizeUnlocked();
  }

  // The current capacity limit, read without the lock.
  virtual uint64_t MaxSize() { return maxSize.load(); }

  // Releases every element.
  virtual void Clear() {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    ClearUnlocked();
  }

  // Empties the queue, makes it running again and restores the capacity
  // given at construction.
  virtual void Reset() {
    {
      Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
      ClearUnlocked();
      stopped.store(false);
    }
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    maxSize.store(initialMaxSize);
  }

  // Refuses further pushes and ends every wait; with `clear` the held
  // elements are released too.
  virtual void Stop(bool clear) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    stopped.store(true);
    if (clear) ClearUnlocked();
    wait_.WakeAll();
  }

  // Wakes one waiter (a consumer that should look again); it also ends a
  // WaitForCount.
  virtual void NotifyOne() {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    ++notices_;
    wait_.WakeOne();
  }

  // The number of NotifyOne calls so far.
  uint64_t Notices() {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    return notices_;
  }

  // Waits while the queue runs and holds fewer than `count` elements, at
  // most `milliseconds` in all on winemu's clock (so a manual clock ends
  // it); a stop, or a NotifyOne since Notices() gave `notices`, ends it
  // early (also one that came before the call). Pushes do not end it until
  // the count is reached. Returns the element count.
  virtual uint64_t WaitForCount(uint64_t count, uint32_t milliseconds, uint64_t notices) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    const uint64_t start = winemu::GetTickCount64();
    while (!stopped.load() && SizeUnlocked() < count && notices_ == notices) {
      const uint64_t waited = winemu::GetTickCount64() - start;
      if (waited >= milliseconds) break;
      AddWaiter(count);
      (void)Mutex::ConditionWait(wait_, static_cast<uint32_t>(milliseconds - waited));
      DropWaiter(count);
    }
    return SizeUnlocked();
  }

  // Offers every element, front first, to `other`; what it refuses is
  // discarded. This queue ends empty. Moving into itself does nothing.
  virtual void MoveAllTo(AbstractMaxQueue& other) {
    if (&other == this) return;
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    MoveAllToUnlocked(other);
  }

  // Appends the element when the queue runs, admits it and has room; wakes
  // a waiter that now has what it waits for. False leaves the queue
  // unchanged.
  [[nodiscard]] virtual bool TryPush(Handle element) {
    Wake wake = Wake::kNone;
    {
      Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
      if (stopped.load() || !Accept(element) || SizeUnlocked() >= maxSize.load()) return false;
      PushUnlocked(std::move(element));
      wake = WakeFor(SizeUnlocked());
    }
    if (wake == Wake::kOne) wait_.WakeOne();
    if (wake == Wake::kAll) wait_.WakeAll();
    return true;
  }

  // As TryPush, but wakes nobody: a producer that pushes a batch calls
  // WakeWaiters once it has pushed it, so that a consumer sleeping for one
  // element is woken once for the batch, not by every element of it.
  [[nodiscard]] bool TryPushQuietly(Handle element) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    if (stopped.load() || !Accept(element) || SizeUnlocked() >= maxSize.load()) return false;
    PushUnlocked(std::move(element));
    return true;
  }

  // Wakes the waiters that have what they wait for now (after quiet
  // pushes).
  void WakeWaiters() {
    Wake wake = Wake::kNone;
    {
      Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
      wake = WakeFor(SizeUnlocked());
    }
    if (wake == Wake::kOne) wait_.WakeOne();
    if (wake == Wake::kAll) wait_.WakeAll();
  }

  // Waits without time limit for an element; false only when the queue is
  // empty and stopped.
  [[nodiscard]] virtual bool WaitPop(Handle& out) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    if (!WaitNotEmptyLocked()) return false;
    out = FrontUnlocked();
    PopFrontUnlocked();
    return true;
  }

  // The same wait; then appends up to `count` elements, front first. True
  // when at least one was moved.
  [[nodiscard]] virtual bool WaitPopMany(std::vector<Handle>& out, uint64_t count) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    if (!WaitNotEmptyLocked()) return false;
    return TakeUnlocked(out, count);
  }

  // One element if any; never waits.
  [[nodiscard]] virtual bool TryPop(Handle& out) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    if (SizeUnlocked() == 0) return false;
    out = FrontUnlocked();
    PopFrontUnlocked();
    return true;
  }

  // Up to `count` elements if any; never waits.
  [[nodiscard]] virtual bool TryPopMany(std::vector<Handle>& out, uint64_t count) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    return TakeUnlocked(out, count);
  }

  // When running, empty and `milliseconds` is not 0: one timed wait (a wake,
  // a spurious wake or the time-out ends it). Then one element if any.
  [[nodiscard]] virtual bool PopFor(uint32_t milliseconds, Handle& out) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    WaitOnceLocked(milliseconds);
    if (SizeUnlocked() == 0) return false;
    out = FrontUnlocked();
    PopFrontUnlocked();
    return true;
  }

  // The same single timed wait; then up to `count` elements.
  [[nodiscard]] virtual bool PopManyFor(uint32_t milliseconds, std::vector<Handle>& out,
                                        uint64_t count) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    WaitOnceLocked(milliseconds);
    return TakeUnlocked(out, count);
  }

  // Changes the capacity limit at run time. Elements above a lowered limit
  // stay; pushes fail until the count is below it.
  void SetMaxSize(uint64_t max_size) {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    maxSize.store(max_size);
  }

  bool IsStopped() const { return stopped.load(); }
  // The consumers sleeping in a wait now.
  uint64_t SleepingWaiters() {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    return waiters_.size();
  }

 protected:
  // Storage hooks; called with the lock held (the derived storage is
  // guarded by it, though a derived class cannot name the private lock in
  // an annotation).
  virtual void ClearUnlocked() TK_REQUIRES(wait_.lock) = 0;
  virtual uint64_t SizeUnlocked() TK_REQUIRES(wait_.lock) = 0;
  // Offers each element, front first, to other.TryPush, releases it here;
  // ends empty.
  virtual void MoveAllToUnlocked(AbstractMaxQueue& other) TK_REQUIRES(wait_.lock) = 0;
  virtual void PushUnlocked(Handle element) TK_REQUIRES(wait_.lock) = 0;
  virtual Handle FrontUnlocked() TK_REQUIRES(wait_.lock) = 0;
  virtual void PopFrontUnlocked() TK_REQUIRES(wait_.lock) = 0;
  // Admission hook.
  virtual bool Accept(const Handle& element) TK_REQUIRES(wait_.lock) = 0;

  // Stops, empties and wakes every waiter, so a thread blocked in WaitPop
  // returns false rather than touching freed storage. Derived destructors
  // call it first.
  void Shutdown() {
    Mutex::SrwLockGuard hold(wait_.lock, Mutex::SrwMode::kExclusive);
    stopped.store(true);
    ClearUnlocked();
    wait_.WakeAll();
  }

  std::atomic<uint64_t> maxSize;
  const uint64_t initialMaxSize;
  std::atomic<bool> stopped{false};

 private:
  // Sleeps while empty; false when empty and stopped. Re-tests after every
  // wake-up.
  bool WaitNotEmptyLocked() TK_REQUIRES(wait_.lock) {
    while (SizeUnlocked() == 0) {
      if (stopped.load()) return false;
      AddWaiter(1);
      Mutex::ConditionWaitInfinite(wait_);
      DropWaiter(1);
    }
    return true;
  }

  void WaitOnceLocked(uint32_t milliseconds) TK_REQUIRES(wait_.lock) {
    if (!stopped.load() && milliseconds != 0 && SizeUnlocked() == 0) {
      AddWaiter(1);
      (void)Mutex::ConditionWait(wait_, milliseconds);
      DropWaiter(1);
    }
  }

  enum class Wake { kNone, kOne, kAll };
  // Whom a push that leaves `size` elements wakes: nobody while no waiter
  // has what it waits for, one waiter when every waiter has (whichever
  // takes the wake goes on), all when only some have (so that one of those
  // is among the woken).
  Wake WakeFor(uint64_t size) TK_REQUIRES(wait_.lock) {
    if (waiters_.empty() || size < leastWanted_) return Wake::kNone;
    return size >= mostWanted_ ? Wake::kOne : Wake::kAll;
  }

  // A waiter's stated count, kept while it sleeps.
  void AddWaiter(uint64_t wanted) TK_REQUIRES(wait_.lock) {
    waiters_.push_back(wanted == 0 ? 1 : wanted);
    RecountWanted();
  }
  void DropWaiter(uint64_t wanted) TK_REQUIRES(wait_.lock) {
    if (wanted == 0) wanted = 1;
    for (uint64_t& each : waiters_) {
      if (each != wanted) continue;
      each = waiters_.back();
      waiters_.pop_back();
      break;
    }
    RecountWanted();
  }

  void RecountWanted() TK_REQUIRES(wait_.lock) {
    leastWanted_ = UINT64_MAX;
    mostWanted_ = 0;
    for (uint64_t wanted : waiters_) {
      if (wanted < leastWanted_) leastWanted_ = wanted;
      if (wanted > mostWanted_) mostWanted_ = wanted;
    }
  }

  bool TakeUnlocked(std::vector<Handle>& out, uint64_t count) TK_REQUIRES(wait_.lock) {
    uint64_t moved = 0;
    while (moved < count && SizeUnlocked() != 0) {
      out.push_back(FrontUnlocked());
      PopFrontUnlocked();
      ++moved;
    }
    return moved != 0;
  }

  Mutex::ConditionRecord wait_;
  // NotifyOne calls (under the lock), so a waiter tells them from pushes.
  uint64_t notices_ TK_GUARDED_BY(wait_.lock) = 0;
  // The counts the sleeping waiters wait for, and their least and most.
  std::vector<uint64_t> waiters_ TK_GUARDED_BY(wait_.lock);
  uint64_t leastWanted_ TK_GUARDED_BY(wait_.lock) = UINT64_MAX;
  uint64_t mostWanted_ TK_GUARDED_BY(wait_.lock) = 0;
};

// The ordinary queue: a double-ended queue of handles, admitting everything.
template <typename T>
class MaxQueue : public AbstractMaxQueue<T> {
 public:
  using Handle = typename AbstractMaxQueue<T>::Handle;

  explicit MaxQueue(uint64_t max_size) : AbstractMaxQueue<T>(max_size) {}
  ~MaxQueue() override { this->Shutdown(); }

 protected:
  void ClearUnlocked() override { std::deque<Handle>().swap(storage_); }
  uint64_t SizeUnlocked() override { return storage_.size(); }
  void MoveAllToUnlocked(AbstractMaxQueue<T>& other) override {
    while (!storage_.empty()) {
      (void)other.TryPush(storage_.front());
      storage_.pop_front();
    }
  }
  void PushUnlocked(Handle element) override { storage_.push_back(std::move(element)); }
  Handle FrontUnlocked() override { return storage_.front(); }
  void PopFrontUnlocked() override { storage_.pop_front(); }
  bool Accept(const Handle&) override { return true; }

 private:
  std::deque<Handle> storage_;
};

}  // namespace Vantrell
