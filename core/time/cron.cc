// The cron thread and its jobs (see cron.h).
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

Cron::~Cron() { Stop(); }

NimboStatus Cron::Start() {
  Mutex::SrwLockGuard control(control_lock_, Mutex::SrwMode::kExclusive);
  if (running_) return kStatusSuccess;

  // A previous thread object (there is none after Stop) is ended before the
  // new one replaces it.
  if (thread_ != nullptr && thread_->IsStarted()) {
    wait_.RequestStop();
    (void)thread_->Join();
  }
  thread_.reset();
  // A stopped cron keeps its stop flag until here: clear it, so the new
  // thread runs its passes instead of ending at its first wait.
  wait_.Reset();

  thread_.reset(new (std::nothrow) Thread("Cron", kThreadPriorityNormal));
  if (thread_ == nullptr) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  if (thread_->Start(&Cron::Routine, this) != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to create/start Cron thread!");
    TK_TRACE_CLEANUP(kStatusFailedToCreateAThread);
    StopLocked();
    return kStatusFailedToCreateAThread;
  }
  running_ = true;
  return kStatusSuccess;
}

void Cron::Stop() {
  Mutex::SrwLockGuard control(control_lock_, Mutex::SrwMode::kExclusive);
  StopLocked();
}

void Cron::StopLocked() {
  wait_.RequestStop();
  if (thread_ != nullptr && thread_->IsStarted()) (void)thread_->Join();
  thread_.reset();
  {
    Mutex::SrwLockGuard hold(jobs_lock_, Mutex::SrwMode::kExclusive);
    jobs_.clear();
  }
  {
    Mutex::LockGuard hold(removal_lock_);
    deferred_removals_.clear();
  }
  running_ = false;
}

bool Cron::IsRunning() {
  Mutex::SrwLockGuard control(control_lock_, Mutex::SrwMode::kExclusive);
  return running_;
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
  // Exclusive: the cron thread moves the jobs' counters while it holds the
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
      // Counters are changed only here, on the cron thread.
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

uint32_t Cron::Routine(void* context) {
  if (context == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return 0;
  }
  Cron* const cron = static_cast<Cron*>(context);
  for (;;) {
    cron->waits_.fetch_add(1);
    // Only a stop ends the loop: a wake (nothing in the service wakes the
    // cron) is taken as an early tick.
    if (cron->wait_.WaitMilliseconds(kTickMilliseconds) == Mutex::kWaitStopRequested) break;
    cron->RunPass();
    cron->passes_.fetch_add(1);
  }
  TK_LOG(kLogDebug, "Stopping the cron thread");
  return 0;
}
