// The shared timer thread and its schedule (see shared_timer.h).
#include "core/time/shared_timer.h"

#include <chrono>
#include <exception>
#include <new>

#include "core/logging/logging.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

SharedTimer::SharedTimer(std::string thread_name) : thread_name_(std::move(thread_name)) {}

SharedTimer::~SharedTimer() { Stop(); }

SharedTimer& SharedTimer::Process() {
  static SharedTimer* timer = new SharedTimer();  // lives until the process ends
  return *timer;
}

NimboStatus SharedTimer::Add(std::string name, uint32_t period_ms, Task task, TaskId* id) {
  if (!task || period_ms == 0) return TK_FAIL(kStatusInvalidParameter);
  Mutex::SrwExclusiveGuard hold(lock_);
  if (stopping_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (thread_ == nullptr) {
    thread_.reset(new (std::nothrow) Thread(thread_name_, kThreadPriorityNormal));
    if (thread_ == nullptr || thread_->Start(&SharedTimer::Routine, this) != kStatusSuccess) {
      thread_.reset();
      return TK_FAIL(kStatusFailedToCreateAThread);
    }
  }
  const uint64_t now = NowLocked();
  const TaskId task_id = next_id_++;
  tasks_.emplace(task_id, Entry{std::move(name), period_ms, std::make_shared<Task>(std::move(task)),
                                now + period_ms, task_id});
  ++generation_;
  changed_.notify_all();
  if (id != nullptr) *id = task_id;
  return kStatusSuccess;
}

void SharedTimer::Remove(TaskId id) {
  if (id == 0) return;  // no task has it (it marks "none running" below)
  lock_.LockExclusive();
  if (tasks_.erase(id) != 0) {
    ++generation_;
    changed_.notify_all();
  }
  if (thread_id_.load() != winemu::GetCurrentThreadId()) {  // else from inside a task
    changed_.wait(lock_, [&]() TK_REQUIRES(lock_) { return running_ != id; });
  }
  lock_.Unlock();
}

void SharedTimer::RunSoon(TaskId id) {
  Mutex::SrwExclusiveGuard hold(lock_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.due_ms = NowLocked();
  it->second.soon = running_ == id;
  ++generation_;
  changed_.notify_all();
}

void SharedTimer::Stop() {
  std::unique_ptr<Thread> thread;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    stopping_ = true;
    tasks_.clear();
    ++generation_;
    changed_.notify_all();
    if (thread_id_.load() == winemu::GetCurrentThreadId()) return;  // the loop ends by itself
    thread = std::move(thread_);
  }
  if (thread != nullptr && thread->IsStarted()) (void)thread->Join();
}

uint64_t SharedTimer::RunsForTesting() {
  Mutex::SrwExclusiveGuard hold(lock_);
  return runs_;
}

size_t SharedTimer::TasksForTesting() {
  Mutex::SrwExclusiveGuard hold(lock_);
  return tasks_.size();
}

uint64_t SharedTimer::NowLocked() {
  const winemu::Clock& clock = winemu::GetClock();
  const uint64_t now = clock.TickCount64();
  if (&clock != clock_) {
    // Ticks of two clocks have nothing in common: each task starts its
    // period again on the clock installed now.
    clock_ = &clock;
    for (auto& [id, entry] : tasks_) entry.due_ms = now + entry.period_ms;
  }
  return now;
}

std::map<SharedTimer::TaskId, SharedTimer::Entry>::iterator SharedTimer::EarliestLocked() {
  auto earliest = tasks_.end();
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (earliest == tasks_.end() || it->second.due_ms < earliest->second.due_ms ||
        (it->second.due_ms == earliest->second.due_ms &&
         it->second.order < earliest->second.order)) {
      earliest = it;
    }
  }
  return earliest;
}

uint32_t SharedTimer::Routine(void* self) {
  static_cast<SharedTimer*>(self)->Loop();
  return 0;
}

void SharedTimer::Loop() {
  thread_id_.store(winemu::GetCurrentThreadId());
  lock_.LockExclusive();
  while (!stopping_) {
    const uint64_t now = NowLocked();
    auto next = EarliestLocked();
    if (next == tasks_.end() || next->second.due_ms > now) {
      // Waits for the first deadline (or without one), or for a change of
      // the schedule, whichever comes first; then looks again. The wait is
      // for the due tick itself, compared with the clock at each look: a
      // timeout counted from `now` would end late by however far the clock
      // moved since `now` was read.
      // A turn INFINITE (0xFFFFFFFF ms) or more away is no deadline: such a
      // task runs when RunSoon asks.
      const uint64_t seen = generation_;
      if (next == tasks_.end() || next->second.due_ms - now >= 0xFFFFFFFFull) {
        (void)winemu::WaitForMs(changed_, lock_, 0xFFFFFFFFull, [&]() TK_REQUIRES(lock_) {
          return stopping_ || generation_ != seen;
        });
        continue;
      }
      const uint64_t due = next->second.due_ms;
      const winemu::Clock* clock = clock_;
      const winemu::detail::ManualWaitRecord record(due);
      while (!stopping_ && generation_ == seen) {
        const uint64_t at = NowLocked();  // a new clock re-bases every deadline
        if (clock_ != clock || at >= due) break;
        const bool manual = clock_->IsManual();  // a manual clock is looked at often
        changed_.wait_for(lock_, std::chrono::milliseconds(manual ? 2 : due - at));
      }
      continue;
    }
    const TaskId id = next->first;
    const uint64_t due = next->second.due_ms;  // the turn being taken
    const std::shared_ptr<Task> task = next->second.task;
    const std::string name = next->second.name;
    next->second.soon = false;
    running_ = id;
    lock_.Unlock();
    try {
      (*task)();
    } catch (const std::exception& error) {
      TK_LOG(kLogError, "Timer task %s failed: %s", name.c_str(), error.what());
    } catch (...) {
      TK_LOG(kLogError, "Timer task %s failed", name.c_str());
    }
    lock_.LockExclusive();
    running_ = 0;
    ++runs_;
    const auto it = tasks_.find(id);
    if (it != tasks_.end()) {
      const uint64_t after = NowLocked();
      // A task that ran past its next turn goes a whole period from now,
      // behind the others that waited meanwhile.
      uint64_t due_next = due + it->second.period_ms;
      if (due_next <= after) due_next = after + it->second.period_ms;
      if (!it->second.soon) it->second.due_ms = due_next;  // else RunSoon moved it
      it->second.soon = false;
    }
    changed_.notify_all();
  }
  lock_.Unlock();
  thread_id_.store(0);
}
