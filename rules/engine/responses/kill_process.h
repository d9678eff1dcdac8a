// The two kill actions of a behaviour rule's responses: KillProcessExecutor
// terminates the process that an event of the alert names, and
// KillProcessTreeExecutor terminates that process with its whole process
// tree, children that start while the action still watches included.
// Processes are found through the process cache and its process tree by
// entity id (the unique pid the cache gives every record); the termination
// is the platform's checked terminate, which refuses this program, the
// management agent, critical processes, a reused pid and a wrong image.
// Every termination attempt appends one entry to the alert's "Responses".
//
// Callers: the response job, on its own thread, one executor per action.
//
// Thread-safety: the executors keep no state. A kill-tree run hands its
// KillTreeContext to the process cache, whose threads report new processes
// to VisitKillTreeNode; the visitor only records targets under the
// context's lock and wakes the job thread, which alone terminates them and
// alone writes the alert, so no thread that adds processes to the cache
// ever waits for a termination. The context's lock is never held across a
// termination; the killed set's lock is taken on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "events/cache/process_cache.h"
#include "rules/engine/responses/rule_action.h"

class ProcessEvent;

namespace ResponseActions {

// The longest a kill-tree run watches after its initial report.
inline constexpr uint64_t kKillTreeWatchCapMs = 60000;
// A kill-tree run ends once this long has passed without a termination.
inline constexpr uint64_t kKillTreeQuietMs = 5000;
// The step of the kill-tree run's wait.
inline constexpr uint32_t kKillTreeWaitStepMs = 1000;

// The state of one kill-tree run. It lives on the job thread's stack for the
// whole run and is the process cache observer's context; the cache calls the
// visitor no more once the run's unwatch has returned.
struct KillTreeContext {
  // Its lock is the context's lock; a report of a new target wakes the job
  // thread through it.
  Mutex::ConditionRecord wake;
  // The entity id of the tree's root process.
  std::string root;
  // The entity ids of the tree's nodes seen so far.
  std::set<std::string> members TK_GUARDED_BY(wake.lock);
  // The unique pids for which this run has taken up a termination.
  std::set<std::string> handled TK_GUARDED_BY(wake.lock);
  // Records the visitor took up that the job thread has not terminated yet,
  // in report order.
  std::vector<std::shared_ptr<ProcessEvent>> pending TK_GUARDED_BY(wake.lock);
  // GetTickCount64 of the last termination attempt; 0 before the first.
  uint64_t lastKillTick TK_GUARDED_BY(wake.lock) = 0;
  std::shared_ptr<RuleAction> action;
  std::shared_ptr<Quorvel::QuorvelMap> alert;
  std::shared_ptr<KilledProcessSet> killed;
};

// Kills the process an event of the alert names. Production only: with
// production false it returns 0 and touches nothing.
class KillProcessExecutor final : public RuleResponseExecutor {
 public:
  explicit KillProcessExecutor(
      Events::Cache::ProcessCache& cache = Events::Cache::ProcessCache::Instance())
      : cache_(cache) {}
  // The event at action.eventIndex of "Events" names the target by the text
  // at action.entityIdPath; an event or path that is not there leaves the
  // id empty (kStatusNotFound). Otherwise as KillProcessByEntityId.
  [[nodiscard]] NimboStatus Execute(const std::shared_ptr<RuleAction>& action,
                                    std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                    std::shared_ptr<KilledProcessSet>& killed,
                                    bool production) override;

 private:
  Events::Cache::ProcessCache& cache_;
};

// Kills the named process and its process tree. Production only.
class KillProcessTreeExecutor final : public RuleResponseExecutor {
 public:
  explicit KillProcessTreeExecutor(
      Events::Cache::ProcessCache& cache = Events::Cache::ProcessCache::Instance())
      : cache_(cache) {}
  // Terminates the root and every descendant the cache knows, root first,
  // then keeps watching: a process that starts under a member is terminated
  // and becomes a member. The watch ends once kKillTreeQuietMs pass without
  // a termination (at once when the initial report found nothing to
  // terminate), and never later than kKillTreeWatchCapMs after the initial
  // report. Returns the status of reading the event or its path, or of the
  // watch (kStatusNotFound for a root the process tree no longer has), when
  // it cannot start; otherwise 0: the outcomes of the terminations are in
  // the alert's "Responses".
  [[nodiscard]] NimboStatus Execute(const std::shared_ptr<RuleAction>& action,
                                    std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                    std::shared_ptr<KilledProcessSet>& killed,
                                    bool production) override;

 private:
  Events::Cache::ProcessCache& cache_;
};

// Looks the entity id up and kills its process: kStatusNotFound for an empty
// id or when the cache's record under the id's pid is another process, the
// lookup's status when the id or its pid is unknown (no "Responses" entry
// in these cases); otherwise KillCachedProcess's status.
[[nodiscard]] NimboStatus KillProcessByEntityId(Events::Cache::ProcessCache& cache,
                                                std::string entity_id,
                                                const std::shared_ptr<RuleAction>& action,
                                                const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                                const std::shared_ptr<KilledProcessSet>& killed);

// One termination attempt on a cache record, recorded as a "Responses" entry
// of the alert whatever its outcome: kStatusInvalidParameter for no record or
// a record without a creation time, kStatusFailedToKillProcess for this
// program, kStatusProcessWasAlreadyKilled when the job has killed it already
// (written as result 0), otherwise the checked terminate's status. Only a
// process that has ended (status 0) is entered into the killed set: one
// still running 5 seconds after the request
// (kStatusProcessStillActiveAfterTermination) is a failure.
[[nodiscard]] NimboStatus KillCachedProcess(std::shared_ptr<ProcessEvent> record,
                                            const std::shared_ptr<RuleAction>& action,
                                            const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                            const std::shared_ptr<KilledProcessSet>& killed);

// The observer of a kill-tree run: record is the node's process (empty when
// it has gone), node its entity id, initial true for the report of the tree
// as it was when the watch began. Takes up the root and every process whose
// parent is a member, once each, for the job thread to terminate.
void VisitKillTreeNode(const std::shared_ptr<ProcessEvent>& record, const std::string& node,
                       KillTreeContext* context, bool initial);

// The observer name of one kill-tree run: "KillProcessTree_<root>_<n>", with
// n distinct for every run of the process, so that two runs for one root
// (in two jobs) never replace or remove each other's observer.
std::string MakeKillTreeObserverName(const std::string& root);

}  // namespace ResponseActions
