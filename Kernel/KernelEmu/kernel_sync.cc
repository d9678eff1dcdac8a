#include "Kernel/KernelEmu/kernel_sync.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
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
// another, up to kThreads. One stays for the process's life; a thread that
// finds another waiting when it has nothing to do waits kSpareIdleMs of the
// installed clock for work and then ends, so an idle process keeps one. A
// thread that waits for items also waits for the earliest periodic timer.
class WorkQueue {
 public:
  static constexpr size_t kThreads = 2;
  static constexpr uint64_t kSpareIdleMs = 5000;

  WorkQueue() = default;
  // The queue lives for the whole process; its threads are detached at exit.
  ~WorkQueue() = delete;

  bool Queue(std::function<void()> work) {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(work));
    cv_.notify_one();
    if (items_.size() > waiting_ && live_ < kThreads) {
      if (!StartThreadLocked() && live_ == 0) {
        // The threads already there take the item; without any, the next
        // queue tries again.
        items_.pop_back();
        return false;
      }
    }
    return true;
  }

  void Flush() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return items_.empty() && running_ == 0; });
  }

  // Gives the timer's id, 0 when no thread can serve it.
  uint64_t AddTimer(uint64_t period_ms, std::function<void()> work) {
    std::lock_guard guard(lock_);
    if (waiting_ == 0 && live_ < kThreads && !StartThreadLocked() && live_ == 0) {
      return 0;
    }
    const uint64_t id = next_timer_++;
    timers_.emplace(id, Timer{period_ms, winemu::GetTickCount64() + period_ms, &winemu::GetClock(),
                              std::move(work), false});
    ++timer_changes_;
    cv_.notify_all();
    return id;
  }

  void RemoveTimer(uint64_t id) {
    std::unique_lock guard(lock_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    timer_idle_.wait(guard, [&] { return !it->second.running; });
    timers_.erase(it);
    ++timer_changes_;
    cv_.notify_all();
  }

 private:
  struct Timer {
    uint64_t period_ms;
    uint64_t next_ms;            // on `clock`'s tick count
    const winemu::Clock* clock;  // the clock next_ms was taken from
    std::function<void()> work;
    bool running;
  };

  bool StartThreadLocked() {
    try {
      // The queue is never destroyed: its threads need no join.
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++live_;
    return true;
  }

  // The timer to run now, else nullptr with `*wait_ms` set to the time to
  // the next one (UINT64_MAX for none). A timer whose clock was replaced
  // (a test installed another) is due a period from now on the new one.
  Timer* DueTimerLocked(uint64_t* wait_ms) {
    *wait_ms = UINT64_MAX;
    if (timers_.empty()) return nullptr;
    const uint64_t now = winemu::GetTickCount64();
    const winemu::Clock* clock = &winemu::GetClock();
    for (auto& [id, timer] : timers_) {
      if (timer.clock != clock) {
        timer.clock = clock;
        timer.next_ms = now + timer.period_ms;
      }
      if (timer.running) continue;
      if (timer.next_ms <= now) {
        timer.next_ms = now + timer.period_ms;
        return &timer;
      }
      *wait_ms = std::min(*wait_ms, timer.next_ms - now);
    }
    return nullptr;
  }

  void Run() {
    NameThisThread("DelayedWork");
    std::unique_lock guard(lock_);
    for (;;) {
      if (!items_.empty()) {
        std::function<void()> work = std::move(items_.front());
        items_.pop_front();
        ++running_;
        guard.unlock();
        work();
        guard.lock();
        --running_;
        if (items_.empty() && running_ == 0) idle_.notify_all();
        continue;
      }
      uint64_t wait_ms;
      if (Timer* timer = DueTimerLocked(&wait_ms)) {
        // Stop waits while it runs: the timer stays in the map.
        timer->running = true;
        guard.unlock();
        timer->work();
        guard.lock();
        timer->running = false;
        timer_idle_.notify_all();
        if (timer_waiting_) {
          // The thread waiting for the timers skipped this one while it
          // ran: it learns its next deadline.
          ++timer_changes_;
          cv_.notify_all();
        }
        continue;
      }
      ++waiting_;
      const uint64_t seen = timer_changes_;
      auto woken = [&] { return !items_.empty() || timer_changes_ != seen; };
      if (wait_ms == UINT64_MAX || timer_waiting_) {
        // One thread waits for the timers' deadline; the other for items.
        if (live_ == 1) {
          cv_.wait(guard, woken);
        } else if (!winemu::WaitForMs(cv_, guard, kSpareIdleMs, woken) && waiting_ > 1) {
          // A spare that had nothing to do while the other thread waits
          // too: that one takes what comes (and serves the timers). While
          // the other runs an item, the spare looks again after its wait.
          --waiting_;
          --live_;
          return;
        }
      } else {
        timer_waiting_ = true;
        (void)winemu::WaitForMs(cv_, guard, wait_ms, woken);
        timer_waiting_ = false;
        if (!items_.empty()) {
          // This thread leaves for an item: the other waits for the timers
          // (started for them when there is none yet).
          if (waiting_ > 1) {
            ++timer_changes_;
            cv_.notify_all();
          } else if (live_ < kThreads) {
            (void)StartThreadLocked();
          }
        }
      }
      --waiting_;
    }
  }

  std::mutex lock_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::condition_variable_any timer_idle_;
  std::deque<std::function<void()>> items_;
  int running_ = 0;
  size_t waiting_ = 0;                // threads waiting for an item, under lock_
  size_t live_ = 0;                   // threads started and not ended, under lock_
  std::map<uint64_t, Timer> timers_;  // by id, under lock_
  uint64_t next_timer_ = 1;
  uint64_t timer_changes_ = 0;  // counts adds, removals and hand-overs, under lock_
  bool timer_waiting_ = false;  // a thread waits for the timers' deadline, under lock_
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

bool PeriodicWork::Start(uint64_t period_ms, std::function<void()> work) {
  Stop();
  id_ = Queue().AddTimer(period_ms, std::move(work));
  return id_ != 0;
}

void PeriodicWork::Stop() {
  if (id_ == 0) return;
  Queue().RemoveTimer(id_);
  id_ = 0;
}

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
