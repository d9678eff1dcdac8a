// The callback slots of ProcessCache and the calls collected under its lock
// (see the callback rule in process_cache.h). Included by the cache's own
// sources only.
//
// Thread-safety: a slot's counters take the slot's own lock; a
// PendingCalls object belongs to the one thread that collected it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "events/cache/process_cache.h"

namespace Events::Cache {

// ---- callback slots ---------------------------------------------------------

// One registered watcher or termination callback. A call runs between Enter
// and Leave; Retire marks the slot removed and waits for calls on other
// threads to end, so the registrant may free what the callback uses.
struct ProcessCache::CallbackSlot {
  DescendantWatcher watcher;
  TerminationCallback termination;
  void* data = nullptr;

  Mutex::SrwLock lock;
  std::condition_variable_any idle;
  uint32_t running = 0;
  bool removed = false;

  bool Enter() {
    std::unique_lock<Mutex::SrwLock> hold(lock);
    if (removed) return false;
    ++running;
    return true;
  }
  void Leave() {
    std::unique_lock<Mutex::SrwLock> hold(lock);
    --running;
    idle.notify_all();
  }
  void Retire(uint32_t own_calls) {
    std::unique_lock<Mutex::SrwLock> hold(lock);
    removed = true;
    idle.wait(hold, [&] { return running <= own_calls; });
  }
};

// The slots whose callbacks run on this thread right now (a callback may
// erase its own registration).
inline thread_local std::vector<const void*> t_running_slots;

// How many calls of the slot run on this thread (a callback that erases
// itself must not wait for its own call to end).
inline uint32_t CallsOnThisThread(const void* slot) {
  uint32_t calls = 0;
  for (const void* running : t_running_slots) calls += running == slot ? 1 : 0;
  return calls;
}

// The calls collected under the cache lock. Declared before the lock's
// guard, so that they run once the guard has released the lock.
class ProcessCache::PendingCalls {
 public:
  PendingCalls() = default;
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;
  ~PendingCalls() { Run(); }

  void Add(std::shared_ptr<CallbackSlot> slot, std::function<void()> call) {
    calls_.emplace_back(std::move(slot), std::move(call));
  }

  void Run() {
    std::vector<std::pair<std::shared_ptr<CallbackSlot>, std::function<void()>>> calls;
    calls.swap(calls_);
    for (auto& [slot, call] : calls) {
      if (!slot->Enter()) continue;
      t_running_slots.push_back(slot.get());
      call();
      t_running_slots.pop_back();
      slot->Leave();
    }
  }

 private:
  std::vector<std::pair<std::shared_ptr<CallbackSlot>, std::function<void()>>> calls_;
};

}  // namespace Events::Cache
