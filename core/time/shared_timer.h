// SharedTimer: one thread that runs the periodic tasks of several features,
// so that a feature whose thread would only wake every second or so to look
// at something (prune a map, retry a queue) adds a task here instead of
// owning a thread. Unlike Cron's fixed one-second ticks, each task keeps its
// own period in milliseconds of the installed clock (winemu/base/clock.h),
// so tests move a manual clock to run it.
//
// Tasks run one after the other on the timer thread, the most overdue first:
// a task that is slow delays the others once, and a task that falls behind
// runs once and not once per period it missed, so no task starves another.
// A task that throws is logged and keeps its schedule. A task's next turn is
// one period after its last due time (a period after its end when it overran
// that), so periods do not drift with the time the tasks take.
//
// The deadlines are ticks of the clock installed when they were set; when a
// test installs another clock, every task starts its period afresh on it.
//
// Thread-safety: every operation may be called from any thread. Remove and
// Stop wait for a run of the task in progress (a feature's stop first tells
// its own task to hurry); called from inside a task they only unschedule it.
// Lock order: a task runs with no lock of the timer held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"

namespace winemu {
class Clock;
}

class SharedTimer {
 public:
  using Task = std::function<void()>;
  using TaskId = uint64_t;

  // The thread ("SharedTimer" unless named) starts with the first task.
  explicit SharedTimer(std::string thread_name = "SharedTimer");
  // Stops the thread (waiting for a task in progress).
  ~SharedTimer();
  SharedTimer(const SharedTimer&) = delete;
  SharedTimer& operator=(const SharedTimer&) = delete;

  // The process-wide timer, which lives until the process ends.
  static SharedTimer& Process();

  // Schedules `task` every `period_ms` (at least 1), first `period_ms` from
  // now; its id goes to `id`. kStatusInvalidParameter for an empty task or a
  // zero period; kStatusFailedToCreateAThread when the thread cannot start
  // (the task is not kept); kStatusInvalidOrUnpermittedStateEncountered after Stop.
  [[nodiscard]] NimboStatus Add(std::string name, uint32_t period_ms, Task task, TaskId* id);
  // Unschedules the task; when it runs on the timer thread now, waits until
  // it returns (unless called from the task). After the call the task never
  // starts again. An unknown id is ignored.
  void Remove(TaskId id);
  // Moves the task's next turn to now (a feature that was handed work).
  void RunSoon(TaskId id);
  // Unschedules every task, waits for one in progress and ends the thread;
  // Add fails from then on.
  void Stop();

  // Runs completed (tests wait for a count).
  uint64_t RunsForTesting();
  // Tasks scheduled now (tests wait for a count).
  size_t TasksForTesting();

 private:
  struct Entry {
    std::string name;
    uint32_t period_ms;
    std::shared_ptr<Task> task;
    uint64_t due_ms;    // on clock_
    uint64_t order;     // ties run in the order added
    bool soon = false;  // RunSoon moved the deadline while the task ran
  };

  static uint32_t Routine(void* self);
  void Loop() TK_EXCLUDES(lock_);
  // Re-bases every deadline when the installed clock changed.
  uint64_t NowLocked() TK_REQUIRES(lock_);
  // The task that is due first; end() when none.
  std::map<TaskId, Entry>::iterator EarliestLocked() TK_REQUIRES(lock_);

  const std::string thread_name_;
  Mutex::SrwLock lock_;
  std::condition_variable_any changed_;  // a task added, moved, removed or run; a stop
  std::map<TaskId, Entry> tasks_ TK_GUARDED_BY(lock_);
  TaskId next_id_ TK_GUARDED_BY(lock_) = 1;
  TaskId running_ TK_GUARDED_BY(lock_) = 0;       // the task on the timer thread now; 0 for none
  uint64_t generation_ TK_GUARDED_BY(lock_) = 0;  // counts changes for the waiting thread
  uint64_t runs_ TK_GUARDED_BY(lock_) = 0;
  bool stopping_ TK_GUARDED_BY(lock_) = false;
  // The clock the deadlines are on.
  const winemu::Clock* clock_ TK_GUARDED_BY(lock_) = nullptr;
  std::unique_ptr<Thread> thread_ TK_GUARDED_BY(lock_);
  std::atomic<uint32_t> thread_id_{0};  // the timer thread's id while it runs
};
