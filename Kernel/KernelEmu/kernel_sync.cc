#include "Kernel/KernelEmu/kernel_sync.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "winemu/base/clock.h"

namespace kernelemu {

void NameThisThread(const char* name) {
  char kept[16] = {};
  std::strncpy(kept, name, sizeof(kept) - 1);
  (void)pthread_setname_np(pthread_self(), kept);
}

void PushLock::Wait(uint32_t seen) {
  const uint32_t marked = seen | kWaiters;
  if (seen != marked && !state_.compare_exchange_weak(seen, marked, std::memory_order_relaxed)) {
    return;  // the word moved: the caller looks again
  }
  state_.wait(marked, std::memory_order_relaxed);
}

void PushLock::AcquireExclusive() {
  uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & ~kWaiters) == 0) {
      // Free: taken with the waiter mark kept, so that the release wakes
      // whoever still sleeps.
      if (state_.compare_exchange_weak(seen, seen | kExclusive, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    Wait(seen);
    seen = state_.load(std::memory_order_relaxed);
  }
}

void PushLock::ReleaseExclusive() {
  if ((state_.exchange(0, std::memory_order_release) & kWaiters) != 0) state_.notify_all();
}

void PushLock::AcquireShared() {
  uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & kExclusive) == 0) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    Wait(seen);
    seen = state_.load(std::memory_order_relaxed);
  }
}

void PushLock::ReleaseShared() {
  const uint32_t before = state_.fetch_sub(1, std::memory_order_release);
  // The last shared holder wakes the waiters (an exclusive one among them).
  if ((before & kSharedMask) == 1 && (before & kWaiters) != 0) {
    (void)state_.fetch_and(~kWaiters, std::memory_order_relaxed);
    state_.notify_all();
  }
}

bool RundownProtection::Acquire() {
  std::lock_guard guard(lock_);
  if (running_down_) return false;
  ++references_;
  return true;
}

void RundownProtection::Release() {
  std::lock_guard guard(lock_);
  if (--references_ == 0) cv_.notify_all();
}

void RundownProtection::WaitForRelease() {
  std::unique_lock guard(lock_);
  running_down_ = true;
  cv_.wait(guard, [this] { return references_ == 0; });
}

void RundownProtection::Reinitialize() {
  std::lock_guard guard(lock_);
  running_down_ = false;
}

void KernelEvent::Set() {
  std::lock_guard guard(lock_);
  signalled_ = true;
  cv_.notify_all();
}

void KernelEvent::Reset() {
  std::lock_guard guard(lock_);
  signalled_ = false;
}

bool KernelEvent::Wait(uint64_t timeout_ms) {
  std::unique_lock guard(lock_);
  return winemu::WaitForMs(cv_, guard, timeout_ms, [this] { return signalled_; });
}

namespace {

// Its threads start on demand: an item queued while no thread waits starts
// another, up to kThreads; they stay for the process's life.
class WorkQueue {
 public:
  static constexpr size_t kThreads = 2;

  WorkQueue() = default;
  // The queue lives for the whole process; its threads are detached at exit.
  ~WorkQueue() = delete;

  bool Queue(std::function<void()> work) {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(work));
    cv_.notify_one();
    if (items_.size() > waiting_ && threads_.size() < kThreads) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        // The threads already there take the item; without any, the next
        // queue tries again.
        if (threads_.empty()) {
          items_.pop_back();
          return false;
        }
      }
    }
    return true;
  }

  void Flush() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return items_.empty() && running_ == 0; });
  }

 private:
  void Run() {
    NameThisThread("DelayedWork");
    std::unique_lock guard(lock_);
    for (;;) {
      ++waiting_;
      cv_.wait(guard, [this] { return !items_.empty(); });
      --waiting_;
      std::function<void()> work = std::move(items_.front());
      items_.pop_front();
      ++running_;
      guard.unlock();
      work();
      guard.lock();
      --running_;
      if (items_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> items_;
  int running_ = 0;
  size_t waiting_ = 0;  // threads waiting for an item, under lock_
  std::vector<std::thread> threads_;
};

WorkQueue& Queue() {
  static WorkQueue* queue = [] {
    auto* q = new WorkQueue;
    return q;
  }();
  return *queue;
}

}  // namespace

bool ExQueueDelayedWorkItem(std::function<void()> work) { return Queue().Queue(std::move(work)); }
void ExFlushWorkQueue() { Queue().Flush(); }

namespace {

// The worker threads of generic work items; ended threads are joined at
// the next queue or flush.
struct Workers {
  std::mutex lock;
  std::condition_variable idle;
  std::vector<std::thread> running;
  std::vector<std::thread::id> ended;
  int active = 0;
};
Workers& TheWorkers() {
  static Workers* workers = new Workers;
  return *workers;
}

void JoinEndedLocked(Workers& w, std::vector<std::thread>* to_join) {
  for (auto it = w.running.begin(); it != w.running.end();) {
    if (std::find(w.ended.begin(), w.ended.end(), it->get_id()) != w.ended.end()) {
      std::erase(w.ended, it->get_id());
      to_join->push_back(std::move(*it));
      it = w.running.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool IoQueueWorkItem(std::function<void()> work) {
  Workers& w = TheWorkers();
  std::vector<std::thread> to_join;
  {
    std::lock_guard guard(w.lock);
    JoinEndedLocked(w, &to_join);
    ++w.active;
    w.running.emplace_back([&w, work = std::move(work)] {
      NameThisThread("IoWorkItem");
      work();
      std::lock_guard done(w.lock);
      w.ended.push_back(std::this_thread::get_id());
      --w.active;
      w.idle.notify_all();
    });
  }
  for (std::thread& t : to_join) t.join();
  return true;
}

void IoFlushWorkItems() {
  Workers& w = TheWorkers();
  std::vector<std::thread> to_join;
  {
    std::unique_lock guard(w.lock);
    w.idle.wait(guard, [&] { return w.active == 0; });
    JoinEndedLocked(w, &to_join);
  }
  for (std::thread& t : to_join) t.join();
}

}  // namespace kernelemu
