// The response actions of behaviour rules: the parsed form of one entry of a
// rule's "actions" or "optional_actions" list (RuleAction, built by
// ParseRuleAction when the rule loader reads a rule), the interface every
// action executor implements (RuleResponseExecutor), the set of processes
// one response job has killed (KilledProcessSet) and the process-wide list
// of response threads (ResponseThreadList).
//
// Callers: the rule loader parses every entry once; the response job runs
// the executors on its own thread; the rules engine's state holds the thread
// list.
//
// Thread-safety: a RuleAction is written once by the loader and then only
// read, from any thread (its definition map is not touched after loading).
// ParseRuleAction touches only its arguments. KilledProcessSet and
// ResponseThreadList carry their own reader/writer locks; their members are
// guarded by them. Executors hold no state.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

namespace ResponseActions {

// What an action does to the process its event names.
enum class RuleActionKind : uint8_t {
  KillProcess = 1,      // "kill_process" without "tree" true
  KillProcessTree = 2,  // "kill_process" with "tree" true
  Rollback = 3,         // "rollback"
};

// One parsed action entry, shared read-only by the rule's action lists and
// by every job that runs it.
struct RuleAction {
  RuleActionKind kind = RuleActionKind::KillProcess;
  // From "state": the position, within the alert's "Events", of the event
  // that names the target process.
  uint32_t eventIndex = 0;
  // From "field": the dotted path inside that event to the target's entity id.
  std::string entityIdPath;
  // The entry itself, shared with the loaded rule document (not copied); the
  // kill responses copy it into the alert.
  std::shared_ptr<Quorvel::QuorvelMap> definition;
};

// Fills out from one action entry. out.definition is set to entry first,
// whatever the result. 0, or kStatusInvalidRuleResponseAction when "action"
// is absent, has no text form or names no known action (the comparison is
// byte for byte), when "state" is absent, not a number or outside 32 bits,
// or when "field" is absent. A "tree" that is not a boolean, or that is in a
// "rollback" entry, is ignored. Logs nothing beyond trace lines.
[[nodiscard]] NimboStatus ParseRuleAction(RuleAction& out,
                                          const std::shared_ptr<Quorvel::QuorvelMap>& entry);

// The entity ids (unique pids) of the processes one response job has
// killed; keeps the job from killing or reporting a process twice. Shared by
// the job's executors; it does not reach across jobs.
struct KilledProcessSet {
  Mutex::SrwLock lock;
  std::set<std::string> entityIds TK_GUARDED_BY(lock);

  // Looks the id up under the shared lock.
  bool Contains(const std::string& entity_id) TK_EXCLUDES(lock);
  // Inserts under the exclusive lock; true when the id was not there yet.
  bool Insert(const std::string& entity_id) TK_EXCLUDES(lock);
  // True when no process was ended yet.
  bool Empty() TK_EXCLUDES(lock);
};

// The executor of one action kind. One object is made for each action that
// runs and released after Execute returns; implementations hold no state.
class RuleResponseExecutor {
 public:
  // Runs the action against the alert of a match. production false means a
  // diagnostic match; each kind says what it does then. The outcome of each
  // attempt is recorded in the alert's "Responses".
  [[nodiscard]] virtual NimboStatus Execute(const std::shared_ptr<RuleAction>& action,
                                            std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                            std::shared_ptr<KilledProcessSet>& killed,
                                            bool production) = 0;
  virtual ~RuleResponseExecutor() = default;
};

// The response threads started and not yet reaped, in start order. There is
// one per process (Global), created empty at static initialisation; the
// response jobs append to it and reap it under the exclusive lock.
struct ResponseThreadList {
  Mutex::SrwLock lock;
  std::vector<std::shared_ptr<Thread>> threads TK_GUARDED_BY(lock);

  // The process-wide list; never null.
  static const std::shared_ptr<ResponseThreadList>& Global();
};

}  // namespace ResponseActions
