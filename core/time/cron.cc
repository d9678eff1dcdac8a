// The cron's passes and its jobs (see cron.h).
#include "core/time/cron.h"

#include <new>

#include "core/logging/logging.h"

namespace {

std::atomic<Cron*> g_cron{nullptr};
// Serialises Initialize and Teardown.
Mutex::SrwLock g_cron_init_lock;

}  // namespace

NimboStatus Cron::Initialize() {
  Mutex::SrwLockGuard hold(g_cron_init_lock, Mutex::SrwMode::kExclusive);
  if (g_cron.load() != nullptr) return kStatusSuccess;
  Cron* cron = new (std::nothrow) Cron();
  if (cron == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  g_cron.store(cron);
  return kStatusSuccess;
}

Cron* Cron::GetInstance() { return g_cron.load(); }

void Cron::Teardown() {
  Mutex::SrwLockGuard hold(g_cron_init_lock, Mutex::SrwMode::kExclusive);
  Cron* cron = g_cron.exchange(nullptr);
  delete cron;
}

Cron::Cron(SharedTimer* timer) : timer_(timer != nullptr ? timer : &SharedTimer::Process()) {}

Cron::~Cron() { Stop(); }

NimboStatus Cron::Start() {
  Mutex::SrwLockGuard control(control_lock_, Mutex::SrwMode::kExclusive);
  if (task_ != 0) return kStatusSuccess;
  SharedTimer::TaskId task = 0;
  const NimboStatus status = timer_->Add(
      "Cron", kTickMilliseconds, [this] { Pass(); }, &task);
  if (status != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to create/start Cron thread!");
    TK_TRACE_CLEANUP(kStatusFailedToCreateAThread);
    StopLocked();
    return kStatusFailedToCreateAThread;
  }
  task_ = task;
  waits_.fetch_add(1);
  return kStatusSuccess;
}

void Cron::Stop() {
  Mutex::SrwLockGuard control(control_lock_, Mutex::SrwMode::kExclusive);
  StopLocked();
}

void Cron::StopLocked() {
  if (task_ != 0) {
    timer_->Remove(task_);  // waits for a pass in progress
    task_ = 0;
    TK_LOG(kLogDebug, "Stopping the cron thread");
  }
  {
    Mutex::SrwLockGuard hold(jobs_lock_, Mutex::SrwMode::kExclusive);
    jobs_.clear();
  }
  {
    Mutex::LockGuard hold(removal_lock_);
    deferred_removals_.clear();
  }
}

bool Cron::IsRunning() {
  Mutex::SrwLockGuard control(control_lock_, Mutex::SrwMode::kExclusive);
  return task_ != 0;
}

NimboStatus Cron::AddJob(CronCallback callback, void* context, int32_t period) {
  if (callback == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  auto job = std::shared_ptr<CronJob>(new (std::nothrow) CronJob{callback, context, period, 0});
  if (job == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  Mutex::SrwLockGuard hold(jobs_lock_, Mutex::SrwMode::kExclusive);
  jobs_.push_back(std::move(job));
  return kStatusSuccess;
}

void Cron::RemoveJob(CronCallback callback) {
  if (callback == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return;
  }
  Mutex::SrwLockGuard hold(jobs_lock_, Mutex::SrwMode::kExclusive);
  std::erase_if(
      jobs_, [callback](const std::shared_ptr<CronJob>& job) { return job->callback == callback; });
}

void Cron::RemoveJobDeferred(CronCallback callback) {
  if (callback == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return;
  }
  Mutex::LockGuard hold(removal_lock_);
  deferred_removals_.push_back(callback);
}

std::vector<CronJob> Cron::GetJobs() {
  // Exclusive: a pass moves the jobs' counters while it holds the
  // list shared, so a copy taken beside it would read them mid-write.
  Mutex::SrwLockGuard hold(jobs_lock_, Mutex::SrwMode::kExclusive);
  std::vector<CronJob> jobs;
  jobs.reserve(jobs_.size());
  for (const auto& job : jobs_) jobs.push_back(*job);
  return jobs;
}

void Cron::RunPass() {
  {
    Mutex::SrwSharedGuard hold(jobs_lock_);
    for (const auto& job : jobs_) {
      // Counters are changed only here, in the pass (one at a time).
      if (job->counter == job->period) {
        job->callback(job->context);
        job->counter = 0;
      } else {
        ++job->counter;
      }
    }
  }
  Mutex::LockGuard hold(removal_lock_);
  for (CronCallback callback : deferred_removals_) RemoveJob(callback);
  deferred_removals_.clear();
}

void Cron::Pass() {
  RunPass();
  passes_.fetch_add(1);
  waits_.fetch_add(1);  // the next tick begins
}
