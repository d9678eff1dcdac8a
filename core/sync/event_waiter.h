// EventWaiter: registered waits, so that a feature whose thread would only
// wait for one event and then do a little work registers the event and a
// callback here instead of owning that thread. A waiter thread waits for up
// to 63 registered events at once (one wait takes 64 handles, and one of
// them is the thread's own wake event); the 64th registration starts a
// second thread, and so on. A thread starts with the first registration it
// serves and ends (closing its wake event) with the last one.
//
// When a registered event is signalled, the wait takes it (an auto-reset
// event is reset, so one SetEvent gives one run) and its callback runs on the
// waiter thread. A manual-reset event stays signalled: its callback resets
// it, or runs again. The events of one thread are looked at in turn,
// starting after the one served last, so a busy event starves no other.
// Callbacks of one thread run one after the other: a slow callback delays
// the others of its thread by its own run (their signals are kept and served
// after it), so a callback that has long work to do hands it to a worker. A
// callback that throws is logged and stays registered.
//
// Thread-safety: every operation may be called from any thread. Unregister
// waits for a run of the callback in progress (unless called from a
// callback), and after it the callback never starts again; the caller may
// then close the event. Stop must not be called from a callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "winemu/base/handles.h"

class EventWaiter {
 public:
  using Callback = std::function<void()>;
  using WaitId = uint64_t;

  // The events one thread waits for.
  static constexpr size_t kEventsPerThread = 63;

  // Its threads are named `thread_name` ("EventWaiter" unless named).
  explicit EventWaiter(std::string thread_name = "EventWaiter");
  // Stops the threads (waiting for callbacks in progress).
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // The process-wide waiter, which lives until the process ends.
  static EventWaiter& Process();

  // Runs `callback` each time `event` (an event handle, winemu/base/event.h)
  // is signalled; the registration's id goes to `id`. kStatusInvalidParameter
  // for an empty callback or a handle that is not an event;
  // kStatusFailedToCreateAThread when a needed thread cannot start (nothing
  // is registered); kStatusInvalidOrUnpermittedStateEncountered after Stop.
  [[nodiscard]] NimboStatus Register(std::string name, winemu::HANDLE event, Callback callback,
                                     WaitId* id);
  // Ends the registration; waits for a run of its callback in progress
  // (unless called from a callback). An unknown id is ignored.
  void Unregister(WaitId id);
  // Ends every registration, waits for the callbacks in progress and ends
  // the threads; Register fails from then on.
  void Stop();

  // Callback runs completed, registrations and threads now (for tests).
  uint64_t RunsForTesting();
  size_t RegisteredForTesting();
  size_t ThreadsForTesting();

 private:
  struct Registration {
    std::string name;
    winemu::HANDLE event;
    std::shared_ptr<Callback> callback;
  };
  // One thread and the registrations it waits for.
  struct Group {
    EventWaiter* owner = nullptr;
    winemu::HANDLE wake = nullptr;  // auto-reset: the registrations changed, or a stop
    std::map<WaitId, Registration> registrations;
    WaitId running = 0;  // the callback on this thread now; 0 for none
    WaitId last_served = 0;
    std::unique_ptr<Thread> thread;
    bool ended = true;  // no thread runs (none yet, or it ended with the last registration)
  };

  static uint32_t Routine(void* group);
  void Loop(Group& group) TK_EXCLUDES(lock_);
  // The group of a registration; null when it is unknown.
  Group* FindLocked(WaitId id) TK_REQUIRES(lock_);

  const std::string thread_name_;
  Mutex::SrwLock lock_;
  std::condition_variable_any finished_;  // a callback returned
  std::vector<std::unique_ptr<Group>> groups_ TK_GUARDED_BY(lock_);
  WaitId next_id_ TK_GUARDED_BY(lock_) = 1;
  uint64_t runs_ TK_GUARDED_BY(lock_) = 0;
  bool stopping_ TK_GUARDED_BY(lock_) = false;
};
