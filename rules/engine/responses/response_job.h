// The response jobs of behaviour rules: when the rules engine decides that a
// match gets its responses (a production match in prevent mode, every
// diagnostic match), it hands the rule, the kind of the match and the
// finished alert to StartRuleResponse. The job runs the rule's kill and
// rollback actions for that kind, records them in the alert, sets its risk
// score, severity and outcome, shows the end-user notification (production)
// and sends it. A production alert says "Prevention" (event.type "denied",
// the popup "prevented") only when an action ended or rolled back a
// process; one whose process had ended, or whose rule has no action, says
// "Detection" ("allowed", "detected").
//
// Jobs run on a bounded pool of "RuleResponseThread" threads fed by a
// bounded queue, so that a burst of matches cannot start an unbounded number
// of threads. The pool starts its threads as the queue needs them, up to its
// limit, and enters each into its ResponseThreadList; a thread that finds no
// job for the pool's idle time (5 s on the installed clock) ends, so an idle
// engine keeps none; StopRuleResponses lets
// the threads finish every queued job, joins them and reaps them from the
// list. A job that cannot run (full queue, a stop in progress, no thread to
// run it) is counted, and its alert is still sent, with the outcome
// "failure": a match is never silently lost, and an alert never claims a
// response that did not happen.
//
// Callers: the rules-engine thread starts jobs; the rules-engine feature's
// stop and failed start reap (StopRuleResponses or ReapResponseThreads).
//
// Thread-safety: StartRuleResponse, ReapResponseThreads and the pool's
// counters may be called from any thread. StopRuleResponses must not be
// called from a pool thread. Lock order: the pool's queue lock, then the
// thread list's lock, then a thread's own lock. No lock is held while a job
// runs or an alert is sent. From the hand-over on the alert belongs to the
// job.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "rules/engine/responses/rule_action.h"
#include "rules/engine/rules/behavior_rule.h"

namespace ResponseActions {

// The risk score and severity of a production alert whose responses all
// succeeded, and of every other alert of a response job.
inline constexpr uint32_t kRespondedRiskScore = 73;
inline constexpr uint32_t kFailedRiskScore = 99;
// The name of the pool's threads (they run at normal priority).
inline constexpr char kResponseThreadName[] = "RuleResponseThread";
// The default limits of a pool.
inline constexpr uint32_t kDefaultResponseThreads = 4;
inline constexpr uint32_t kDefaultResponseQueueCapacity = 256;

// What the jobs of a pool use. Called from the pool's threads and from the
// thread that hands a job over, at once.
class ResponseServices {
 public:
  virtual ~ResponseServices() = default;
  // The process cache the actions look processes up in.
  virtual Events::Cache::ProcessCache& Cache() = 0;
  // Gives a finished alert to the output; its status is the job's result.
  virtual NimboStatus Send(Quorvel::QuorvelMap& alert) = 0;
  // Shows the end-user notification of a production alert whose responses
  // ran: prevented when an action ended or rolled back its process,
  // detected otherwise; a failure is traced and the alert still goes out.
  virtual NimboStatus Notify(const Quorvel::QuorvelMap& alert, bool prevented) = 0;
  // Starts a pool thread.
  virtual NimboStatus StartThread(Thread& thread, ThreadRoutine routine, void* context) = 0;
};

// The program's services: ProcessCache::Instance(), the output intake
// (Comms::SendDocument, flags 0), the rule popup (RulesEngine::NotifyUser),
// Thread::Start.
// A test derives from it to replace what it must.
class ProgramResponseServices : public ResponseServices {
 public:
  Events::Cache::ProcessCache& Cache() override;
  NimboStatus Send(Quorvel::QuorvelMap& alert) override;
  NimboStatus Notify(const Quorvel::QuorvelMap& alert, bool prevented) override;
  NimboStatus StartThread(Thread& thread, ThreadRoutine routine, void* context) override;
};

struct ResponsePoolOptions {
  uint32_t threads = kDefaultResponseThreads;              // at least 1
  uint32_t queueCapacity = kDefaultResponseQueueCapacity;  // at least 1
  uint32_t idleMilliseconds = 5000;            // an idle thread ends after it (0: never)
  std::shared_ptr<ResponseServices> services;  // null: the program's
};

// One match that gets its responses; owned by the pool's queue, then by the
// thread that runs it, and freed when that run ends.
struct RuleResponseJob {
  std::shared_ptr<RulesEngine::BehaviorRule> rule;
  uint8_t kind = 0;  // 1 production, 2 diagnostic
  std::shared_ptr<Quorvel::QuorvelMap> alert;
  // The pool's services; null for the program's.
  ResponseServices* services = nullptr;
};

class RuleResponsePool {
 public:
  // A pool whose threads are entered into `threads`.
  explicit RuleResponsePool(std::shared_ptr<ResponseThreadList> threads,
                            ResponsePoolOptions options = {});
  // Stops the pool (every queued job still runs).
  ~RuleResponsePool();
  RuleResponsePool(const RuleResponsePool&) = delete;
  RuleResponsePool& operator=(const RuleResponsePool&) = delete;

  // The process-wide pool on ResponseThreadList::Global(), with the default
  // services; built on first use, stopped when the process exits (before
  // the list is destroyed).
  static RuleResponsePool& Global();

  ResponseThreadList& threads() { return *threads_; }
  // Jobs refused because the queue was full.
  uint64_t RefusedCount() const { return refused_.load(); }
  // Jobs that found no thread to run them (a stop in progress, or no pool
  // thread running and none could be started).
  uint64_t UnstartedCount() const { return unstarted_.load(); }
  // Jobs waiting for a thread.
  size_t QueuedCount();
  // Pool threads started and not yet stopped or ended idle.
  size_t ThreadCount();

  const uint32_t maxThreads;
  const uint32_t queueCapacity;
  const uint32_t idleMilliseconds;

 private:
  friend NimboStatus StartRuleResponse(RuleResponsePool& pool,
                                       const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                       uint8_t kind,
                                       const std::shared_ptr<Quorvel::QuorvelMap>& alert);
  friend void StopRuleResponses(RuleResponsePool& pool);
  static uint32_t WorkerRoutine(void* context);

  // Queues the job and starts a thread when none is idle; 0 once queued,
  // else the refusal (the job is left in `job` for the caller to finish).
  NimboStatus Submit(std::unique_ptr<RuleResponseJob>& job);
  // A thread more; its start status. Takes the list's lock.
  NimboStatus StartThreadLocked() TK_REQUIRES(wake_.lock);
  void Stop();

  const std::shared_ptr<ResponseThreadList> threads_;
  const std::shared_ptr<ResponseServices> services_;
  // Serialises stops.
  Mutex::SrwLock stopLock_;
  // Its lock guards the fields below; a queued job wakes one idle thread.
  Mutex::ConditionRecord wake_;
  std::deque<std::unique_ptr<RuleResponseJob>> queue_ TK_GUARDED_BY(wake_.lock);
  // Every thread started and not yet joined by the pool (some may have
  // ended idle); `live_` of them still take jobs.
  std::vector<std::shared_ptr<Thread>> workers_ TK_GUARDED_BY(wake_.lock);
  uint32_t live_ TK_GUARDED_BY(wake_.lock) = 0;
  uint32_t idle_ TK_GUARDED_BY(wake_.lock) = 0;
  bool stopping_ TK_GUARDED_BY(wake_.lock) = false;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> unstarted_{0};
};

// Hands a match to the pool: the job is queued for a "RuleResponseThread"
// and the call returns without waiting for it. 0 once queued;
// kStatusQueueIsFullEventWasDropped for a full queue;
// kStatusInvalidOrUnpermittedStateEncountered while the pool stops; the
// thread start's status when no pool thread runs and none could be
// started. A job that is not queued is finished here as failed (risk score
// and severity 99, outcome "failure", no action run, no notification) and
// its alert sent. Reaps the pool's list before it returns.
[[nodiscard]] NimboStatus StartRuleResponse(RuleResponsePool& pool,
                                            const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                            uint8_t kind,
                                            const std::shared_ptr<Quorvel::QuorvelMap>& alert);

// Runs one job on the calling thread and frees it: every action of the
// rule's list for the job's kind in order (only the first rollback; "Process
// was already killed" is neither success nor failure, any other failure
// still lets the later actions run), then finishes and sends the alert:
// risk score and severity 73 for a production job without a failed action,
// else 99; the end-user notification for a production job; outcome
// "success", or "failure" when an action failed. The send's status is the
// result.
NimboStatus ExecuteRuleResponse(RuleResponseJob* job);

// Finishes and sends the alert of a job that did not run its actions, as
// failed; the send's status. Frees the job.
NimboStatus SendUnrunRuleResponse(std::unique_ptr<RuleResponseJob> job);

// Joins and removes the finished (and already joined) threads of the list,
// in order; a thread still running stays. A join failure is logged at info
// level and the thread removed all the same.
void ReapResponseThreads(ResponseThreadList& threads);

// Lets the pool's threads finish every queued job, joins them and reaps
// them from the list. Jobs handed over meanwhile are refused (see
// StartRuleResponse); once it returns the pool takes jobs again.
void StopRuleResponses(RuleResponsePool& pool);

}  // namespace ResponseActions
