// The response jobs of behaviour rules and their thread pool.
#include "rules/engine/responses/response_job.h"

#include <string>
#include <utility>

#include "comms/intake/send_document.h"
#include "core/logging/unit_trace.h"
#include "rules/common_schema/event_fields.h"
#include "rules/engine/alerts/rule_alert.h"
#include "rules/engine/alerts/rule_notification.h"
#include "rules/engine/responses/kill_process.h"
#include "rules/engine/responses/rollback_executor.h"

namespace ResponseActions {
namespace {

// Runs the kill and rollback actions of a matched rule on a small pool of worker threads, then
// scores, labels and sends the alert. A match enters through StartRuleResponse, which wraps it in
// a job and submits it; a worker pops the job and passes it to ExecuteRuleResponse. Run and
// refused jobs meet in FinishAndSend, so both end in one attempt to send. The queue, the counts
// and the stop flag are shared under the lock in wake_, which workers release before running a
// job. Stop depends on this, because it joins workers that still need that lock to drain the
// queue.
constexpr char kUnit[] = "ResponseActions";

// The program's services, shared without ownership (they live until exit).
std::shared_ptr<ResponseServices> ProgramServices() {
  // The object is never deleted, so a pool that drains its queue during static destruction can
  // still use it. The aliasing constructor with an empty owner gives a pointer that is not null
  // yet has no reference count.
  static ProgramResponseServices* const services = new ProgramResponseServices();
  return std::shared_ptr<ResponseServices>(std::shared_ptr<ResponseServices>(), services);
}

ResponseServices& ServicesOf(ResponseServices* services) {
  return services != nullptr ? *services : *ProgramServices();
}

// Sets the verdict fields, notifies (production jobs that ran) and sends.
// `prevented`: an action of the job ended a process or rolled it back; a
// production alert whose job prevented nothing says it detected.
NimboStatus FinishAndSend(RuleResponseJob& job, bool failed, bool ran, bool prevented) {
  Quorvel::QuorvelMap& alert = *job.alert;
  const bool production = job.kind == RulesEngine::Production;
  // A production job without a failure gets 73; a diagnostic job gets 99 even when its actions
  // succeeded.
  const uint32_t score = production && !failed ? kRespondedRiskScore : kFailedRiskScore;
  NimboStatus status = OrxEvent::SetRiskScore(alert, score);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  status = OrxEvent::SetSeverity(alert, score);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (production && !prevented) RulesEngine::MarkDetected(alert);
  if (production && ran) {
    status = ServicesOf(job.services).Notify(alert, prevented);
    if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  }
  // An alert whose response did not fully happen must not say it did.
  status = OrxEvent::SetOutcome(alert, failed ? "failure" : "success");
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  status = ServicesOf(job.services).Send(alert);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

}  // namespace

Events::Cache::ProcessCache& ProgramResponseServices::Cache() {
  return Events::Cache::ProcessCache::Instance();
}

NimboStatus ProgramResponseServices::Send(Quorvel::QuorvelMap& alert) {
  return Comms::SendDocument(alert, 0);
}

NimboStatus ProgramResponseServices::Notify(const Quorvel::QuorvelMap& alert, bool prevented) {
  return RulesEngine::NotifyUser(alert, prevented);
}

NimboStatus ProgramResponseServices::StartThread(Thread& thread, ThreadRoutine routine,
                                                 void* context) {
  return thread.Start(routine, context);
}

NimboStatus ExecuteRuleResponse(RuleResponseJob* raw) {
  // Takes ownership at once, so the job is freed on every return path, including the parameter
  // failure below.
  std::unique_ptr<RuleResponseJob> job(raw);
  if (job == nullptr || job->alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // One set is handed to each action of the job. If it is still empty after the loop, no kill
  // counts as prevention.
  auto killed = std::make_shared<KilledProcessSet>();
  const bool production = job->kind == RulesEngine::Production;
  bool failed = false;
  bool prevented = false;
  if (job->rule == nullptr) {
    // Without its rule the job cannot know what it was to do.
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    failed = true;
  } else {
    const auto found = job->rule->actions.find(static_cast<RulesEngine::RulesetKind>(job->kind));
    // A rule with no entry for this kind leaves failed and prevented false: a production alert
    // then gets 73 and "success", but is marked as detected.
    if (found != job->rule->actions.end()) {
      Events::Cache::ProcessCache& cache = ServicesOf(job->services).Cache();
      bool rolled_back = false;
      bool rollback_ran = false;
      for (const std::shared_ptr<RuleAction>& action : found->second) {
        if (action == nullptr) continue;
        std::unique_ptr<RuleResponseExecutor> executor;
        switch (action->kind) {
          case RuleActionKind::KillProcess:
            executor = std::make_unique<KillProcessExecutor>(cache);
            break;
          case RuleActionKind::KillProcessTree:
            executor = std::make_unique<KillProcessTreeExecutor>(cache);
            break;
          case RuleActionKind::Rollback:
            if (rolled_back) {
              TK_UNIT_LOG(kUnit, kLogInfo, "Skipping secondary rollback action");
              continue;
            }
            // Set before the rollback executes, so a later rollback is skipped even if this one
            // fails.
            rolled_back = true;
            executor = std::make_unique<RollbackExecutor>(cache);
            break;
        }
        // An action kind without a case above has no executor and is passed over without counting
        // as a failure.
        if (executor == nullptr) continue;
        const NimboStatus status = executor->Execute(action, job->alert, killed, production);
        if (status != kStatusSuccess && status != kStatusProcessWasAlreadyKilled) failed = true;
        if (status == kStatusSuccess && action->kind == RuleActionKind::Rollback) {
          rollback_ran = true;
        }
      }
      // Diagnostic jobs never count as prevented, whatever their actions did.
      prevented = production && (!killed->Empty() || rollback_ran);
    }
  }
  return FinishAndSend(*job, failed, /*ran=*/true, prevented);
}

NimboStatus SendUnrunRuleResponse(std::unique_ptr<RuleResponseJob> job) {
  if (job == nullptr || job->alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  return FinishAndSend(*job, /*failed=*/true, /*ran=*/false, /*prevented=*/false);
}

// ---- the pool -------------------------------------------------------------

RuleResponsePool::RuleResponsePool(std::shared_ptr<ResponseThreadList> threads,
                                   ResponsePoolOptions options)
    : maxThreads(options.threads == 0 ? 1 : options.threads),
      queueCapacity(options.queueCapacity == 0 ? 1 : options.queueCapacity),
      idleMilliseconds(options.idleMilliseconds),
      threads_(threads != nullptr ? std::move(threads) : ResponseThreadList::Global()),
      services_(options.services != nullptr ? std::move(options.services) : ProgramServices()) {}

RuleResponsePool::~RuleResponsePool() { Stop(); }

RuleResponsePool& RuleResponsePool::Global() {
  // Built after the list it holds, so destroyed (and stopped) before it.
  static RuleResponsePool pool(ResponseThreadList::Global());
  return pool;
}

size_t RuleResponsePool::QueuedCount() {
  Mutex::SrwExclusiveGuard guard(wake_.lock);
  return queue_.size();
}

size_t RuleResponsePool::ThreadCount() {
  Mutex::SrwExclusiveGuard guard(wake_.lock);
  return live_;
}

NimboStatus RuleResponsePool::StartThreadLocked() {
  // The threads that ended idle are joined first (their routine has
  // returned, or is returning without the queue lock).
  for (auto it = workers_.begin(); it != workers_.end();) {
    const ThreadState state = (*it)->GetState();
    if (state != ThreadState::kFinished && state != ThreadState::kJoined) {
      ++it;
      continue;
    }
    if (state == ThreadState::kFinished) (void)(*it)->Join();
    it = workers_.erase(it);
  }
  // Ownership is shared between workers_, which Stop joins from, and the thread list, which can be
  // reaped separately. That is why a worker may already be found joined here.
  auto thread = std::make_shared<Thread>(kResponseThreadName, kThreadPriorityNormal);
  // The new thread waits for the queue lock, which this caller holds.
  const NimboStatus status = services_->StartThread(*thread, &WorkerRoutine, this);
  // Neither live_ nor the two lists have recorded the new thread yet, so a failed start needs no
  // undoing.
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  workers_.push_back(thread);
  ++live_;
  Mutex::SrwExclusiveGuard guard(threads_->lock);
  threads_->threads.push_back(std::move(thread));
  return kStatusSuccess;
}

// The job is moved from only when it is queued. On each failure return the caller still owns it
// and can send its alert.
NimboStatus RuleResponsePool::Submit(std::unique_ptr<RuleResponseJob>& job) {
  Mutex::SrwExclusiveGuard guard(wake_.lock);
  if (stopping_) {
    unstarted_.fetch_add(1);
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (queue_.size() >= queueCapacity) {
    refused_.fetch_add(1);
    return TK_UNIT_FAIL(kUnit, kStatusQueueIsFullEventWasDropped);
  }
  // A woken thread stays in idle_ until it gets the lock back, so idle threads are compared with
  // jobs already waiting. With idle_ 1 and one job queued, that thread is spoken for and another
  // is started; with idle_ 2 and one job queued, one is left for this job.
  if (idle_ <= queue_.size() && live_ < maxThreads) {
    const NimboStatus started = StartThreadLocked();
    // With another thread running the job still runs, only later.
    if (started != kStatusSuccess && live_ == 0) {
      unstarted_.fetch_add(1);
      return started;
    }
  }
  // A plain pointer is enough: the pool holds the services, and its destructor joins the workers
  // before releasing them.
  job->services = services_.get();
  queue_.push_back(std::move(job));
  wake_.WakeOne();
  return kStatusSuccess;
}

// The thread's exit value is the status of the last job it ran, or 0 if it ran none.
uint32_t RuleResponsePool::WorkerRoutine(void* context) {
  auto& pool = *static_cast<RuleResponsePool*>(context);
  uint32_t last = 0;
  for (;;) {
    std::unique_ptr<RuleResponseJob> job;
    {
      Mutex::SrwExclusiveGuard guard(pool.wake_.lock);
      // The condition is tested again after each wake, since another worker may have taken the job
      // first.
      while (pool.queue_.empty() && !pool.stopping_) {
        ++pool.idle_;
        NimboStatus waited = kStatusSuccess;
        if (pool.idleMilliseconds == 0) {
          Mutex::ConditionWaitInfinite(pool.wake_);
        } else {
          waited = Mutex::ConditionWait(pool.wake_, pool.idleMilliseconds);
        }
        --pool.idle_;
        // A job queued just as the wait timed out is still taken, because the queue is checked
        // again under the lock.
        if (waited == kStatusTimeoutOccurred && pool.queue_.empty() && !pool.stopping_) {
          // Idle for the whole wait: the next job that finds no thread idle
          // starts one again.
          --pool.live_;
          return last;
        }
      }
      // A stop lets the queue drain first.
      if (pool.queue_.empty()) return last;
      job = std::move(pool.queue_.front());
      pool.queue_.pop_front();
    }
    last = static_cast<uint32_t>(ExecuteRuleResponse(job.release()));
  }
}

void RuleResponsePool::Stop() {
  // Held for the whole stop, so a second caller cannot clear stopping_ while the first is still
  // joining.
  Mutex::SrwExclusiveGuard stop_guard(stopLock_);
  std::vector<std::shared_ptr<Thread>> workers;
  {
    Mutex::SrwExclusiveGuard guard(wake_.lock);
    stopping_ = true;
    // Joining works on a copy, without the queue lock. No worker can be missed, since Submit
    // starts none while stopping_ is set.
    workers = workers_;
    wake_.WakeAll();
  }
  for (const std::shared_ptr<Thread>& worker : workers) {
    if (worker->GetState() == ThreadState::kJoined) continue;  // reaped after an idle end
    const NimboStatus joined = worker->Join();
    if (joined != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, joined);
  }
  ReapResponseThreads(*threads_);
  Mutex::SrwExclusiveGuard guard(wake_.lock);
  workers_.clear();
  live_ = 0;
  // Cleared only after the joins; a worker that saw it false with an empty queue would go back to
  // waiting and hold up its join.
  stopping_ = false;
}

NimboStatus StartRuleResponse(RuleResponsePool& pool,
                              const std::shared_ptr<RulesEngine::BehaviorRule>& rule, uint8_t kind,
                              const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  auto job = std::make_unique<RuleResponseJob>();
  job->rule = rule;
  job->kind = kind;
  job->alert = alert;
  const NimboStatus status = pool.Submit(job);
  if (status != kStatusSuccess) {
    // The match still reaches the output, marked as not responded to.
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    // Submit sets the services only on a job it queues, so a refused one gets them here and its
    // alert goes out through the pool's own services, on the calling thread.
    job->services = pool.services_.get();
    (void)SendUnrunRuleResponse(std::move(job));
  }
  ReapResponseThreads(pool.threads());
  // This is the result of queuing; the status of sending a refused job's alert is dropped.
  return status;
}

void ReapResponseThreads(ResponseThreadList& threads) {
  Mutex::SrwExclusiveGuard guard(threads.lock);
  auto& list = threads.threads;
  // The index moves on only past a thread that stays, because erasing shifts the next one into its
  // place. From finished, running, joined: the first is joined and erased, the running one is kept
  // at 0, and the last is erased at 1.
  for (size_t i = 0; i < list.size();) {
    // A null entry is treated as already joined and simply removed.
    const ThreadState state = list[i] != nullptr ? list[i]->GetState() : ThreadState::kJoined;
    if (state == ThreadState::kFinished) {
      if (list[i]->Join() != kStatusSuccess) {
        TK_UNIT_LOG(kUnit, kLogInfo, "Failed to join a response thread");
      }
    } else if (state != ThreadState::kJoined) {
      ++i;
      continue;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void StopRuleResponses(RuleResponsePool& pool) { pool.Stop(); }

}  // namespace ResponseActions
