// Cron: the one-second job list of the service, for features that run small
// housekeeping callbacks (memory trimming, metrics rollover, cache upkeep, a
// clock check) without threads of their own. Its pass is a task of the
// process's shared timer (core/time/shared_timer.h), so the thread that runs
// the millisecond-period tasks also serves these jobs: a pass comes once a
// tick of the installed clock. A job with period P runs on the (P+1)-th tick
// after it was added and then every P+1 ticks; a negative period never runs.
// Ticks do not catch up after a slow job.
//
// The core run routine calls Cron::Initialize and Start before the plugins
// load and Cron::Teardown at the end of shutdown; features add and remove
// their jobs on Cron::GetInstance() and skip that when it is null.
//
// Thread-safety: every operation may be called from any thread except from a
// job callback: a job must not call AddJob, RemoveJob, GetJobs, Start or Stop
// (the cron holds the job list shared while it calls the jobs, and Stop waits
// for a pass in progress). A job that wants to leave the schedule from inside
// its callback uses RemoveJobDeferred.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/time/shared_timer.h"

using CronCallback = void (*)(void* context);

struct CronJob {
  CronCallback callback;  // never null
  void* context;
  int32_t period;
  int32_t counter = 0;
};

class Cron {
 public:
  // The passes run on `timer` (null: SharedTimer::Process()), which outlives
  // the cron.
  explicit Cron(SharedTimer* timer = nullptr);
  // Stops the cron (waiting for a pass in progress) and frees the job lists.
  virtual ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Builds and publishes the process-wide Cron; 0 and nothing else when it
  // exists. kStatusOutOfMemory when it cannot be built.
  static NimboStatus Initialize();
  // The process-wide Cron, or null before Initialize and after Teardown.
  static Cron* GetInstance();
  // Deletes the process-wide Cron and clears the pointer.
  static void Teardown();

  // Schedules the passes on the timer, the first one tick from now; 0 when
  // they are scheduled already. A Cron that was stopped starts afresh and
  // runs the jobs added after the start. Failures: kStatusFailedToCreateAThread
  // when the timer cannot run tasks (its thread did not start, or it was
  // stopped).
  [[nodiscard]] NimboStatus Start();
  // Unschedules the passes, waits for one in progress and releases every job.
  void Stop();
  bool IsRunning();

  // Appends a job; kStatusInvalidInput for a null callback. The same
  // callback may be added more than once.
  [[nodiscard]] NimboStatus AddJob(CronCallback callback, void* context, int32_t period);
  // Removes every job with this callback; the others keep their order.
  void RemoveJob(CronCallback callback);
  // Removes every job with this callback after the current pass; the form a
  // job callback may call from inside a pass.
  void RemoveJobDeferred(CronCallback callback);

  // A copy of the job list, in registration order (for diagnostics and
  // tests). Waits for a running pass; not for a job callback either.
  std::vector<CronJob> GetJobs();
  // Passes completed and ticks begun (at a start and after each pass) since
  // construction (for tests that drive the cron with a manual clock).
  uint64_t PassesForTesting() const { return passes_.load(); }
  uint64_t WaitsForTesting() const { return waits_.load(); }

  // The length of one tick.
  static constexpr uint32_t kTickMilliseconds = 1000;

 private:
  // One tick: the jobs' pass and the counters.
  void Pass() TK_EXCLUDES(jobs_lock_, removal_lock_);
  void RunPass() TK_EXCLUDES(jobs_lock_, removal_lock_);
  // Stop with control_lock_ held.
  void StopLocked() TK_REQUIRES(control_lock_);

  Mutex::SrwLock jobs_lock_;
  std::vector<std::shared_ptr<CronJob>> jobs_ TK_GUARDED_BY(jobs_lock_);
  Mutex::MutexLock removal_lock_;
  std::vector<CronCallback> deferred_removals_ TK_GUARDED_BY(removal_lock_);
  SharedTimer* const timer_;
  // Serialises Start and Stop, which own the fields below.
  Mutex::SrwLock control_lock_;
  SharedTimer::TaskId task_ TK_GUARDED_BY(control_lock_) = 0;  // 0 while stopped

  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> waits_{0};
};
