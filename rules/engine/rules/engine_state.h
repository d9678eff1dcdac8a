// The process-wide state of the rules engine: the installed behaviour rules
// keyed by rule key, the rule environment holding one compiled query per
// installed rule, the ids of the rules loaded and of those disabled by the
// exception and trust lists since the last reset, the outcome and digest of
// the last load of each ruleset, the flags and endpoint document copied from
// the configuration, and the engine lock that guards the rule tables.
// ResetEnvironment empties the tables and replaces the environment. The
// ruleset loader fills the tables, the configuration callback drives both,
// and the engine thread evaluates events under the same lock.
//
// Thread-safety: the rule tables, the environment, both id sets and the
// endpoint documents of installed rules are guarded by `lock` (exclusive to
// change, shared to read or evaluate). The two flags are atomics written by
// the configuration path without the lock. The results, digests and the
// endpoint document are read and written on the policy-applying thread
// only.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/caches/rate_limiter.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "document/values/quorvel_map.h"
#include "eventlib/rule_field_mask.h"
#include "policy/policy_config.h"
#include "rules/engine/rules/behavior_rule.h"
#include "tyq/engine/environment.h"

class Event;

namespace RulesEngine {

// The services the engine thread hands alerts to (evaluation.h).
class EngineServices;

// The bounds within which the environment keeps compiled rules and their
// sequence state before it shrinks them.
inline constexpr uint64_t kEnvironmentMemoryBaseline = 0x1400000;  // 20 MiB
inline constexpr uint64_t kEnvironmentMemoryHeadroom = 0x500000;   // 5 MiB

struct EngineState {
  // Starts with both results failed, so that the first configuration loads,
  // and with an empty environment over a fresh event schema.
  EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  RulesetResult diagnosticResult{Response::kConfigureDiagnosticMaliciousBehavior,
                                 Response::kActionFailure, std::string()};
  // SHA-256 (lower-case hex) of the last seen diagnostic artifact.
  std::string diagnosticDigest;
  RulesetResult productionResult{Response::kConfigureMaliciousBehavior, Response::kActionFailure,
                                 std::string()};
  std::string productionDigest;

  mutable Mutex::SrwLock lock;
  std::unordered_map<std::string, std::shared_ptr<BehaviorRule>> rules TK_GUARDED_BY(lock);
  // Never null.
  std::unique_ptr<TyqLib::Environment> environment TK_GUARDED_BY(lock);
  // Every rule.id parsed successfully since the last reset, disabled ones
  // included.
  std::set<std::string> loadedRuleIds TK_GUARDED_BY(lock);
  // Every rule.id disabled by the exception or trust lists since the last
  // reset.
  std::set<std::string> disabledRuleIds TK_GUARDED_BY(lock);

  std::atomic<bool> reputationService{false};
  std::atomic<bool> sampleCollection{false};
  // The applied-policy document of the configuration; null until one is
  // applied.
  std::shared_ptr<Quorvel::QuorvelMap> endpoint;

  // The names the engine's per-event measurements were given (evaluation.h,
  // MeasuredProcessName), by pid: each with the unique pid of the process
  // it was looked up for, so that a later process on the pid looks up its
  // own. `measuredNamesSource` is the process cache they came from; the
  // names are dropped when another one is installed. Engine thread only.
  struct MeasuredName {
    std::string uniquePid;
    std::string name;
  };
  std::unordered_map<uint32_t, MeasuredName> measuredNames;
  const void* measuredNamesSource = nullptr;
  // The leaves each record class's evaluated rule document is built with
  // (evaluation.h, EvaluateEvent), made from the environment's reads as of
  // its ReadsVersion `documentMasksVersion`, and dropped when that changes.
  // Engine thread only, under the engine lock.
  std::unordered_map<std::type_index, EventLib::RuleFieldMask> documentMasks;
  uint64_t documentMasksVersion = 0;

  // --- Stored configuration (rules/engine/feature/rules_engine_feature.h) ---
  // The "rulesEngine" settings of the last configuration, compared with
  // the next one's; null before the first. Written under `lock` held
  // exclusively, read under it held shared.
  std::shared_ptr<const PolicyConfig::RulesEngineSection> configuration TK_GUARDED_BY(lock);
  // --- End of stored configuration ---

  // --- Engine thread (rules/engine/engine/engine_thread.h) ---
  // The events waiting for evaluation; the event callback pushes, the
  // engine thread pops. Its own lock guards it.
  Vantrell::MaxQueue<Event> eventQueue{1000};
  // "RulesEngineThread"; its own lock guards its state.
  Thread engineThread{"RulesEngineThread", kThreadPriorityNormal};
  // True between a successful registration of the event callback and its
  // removal; written by Start and Stop.
  std::atomic<bool> callbackRegistered{false};
  // Events the callback could not queue (queue full or stopped).
  std::atomic<uint64_t> refusedEvents{0};
  // The event types (bits 1 << (EventType % 64), the rule documents' type
  // bits) that an installed rule can be changed by, from the environment's
  // rules (PublishEventFilter); the callback does not queue events of other
  // types. All bits while a ruleset is being loaded, so that nothing is
  // left out before the filter is exact again.
  std::atomic<uint64_t> admittedTypes{~uint64_t{0}};
  // Events the callback left out as no installed rule can match them.
  std::atomic<uint64_t> skippedEvents{0};
  // Lets one line about refused events through per minute.
  RateLimiter refusalLog{1, 60};
  // Set before Start (tests); null: the program's own output, caches and
  // response pool.
  std::shared_ptr<EngineServices> services;
  // --- End of engine thread ---
};

// The engine's one state, created on first use and never destroyed.
EngineState& GetEngineState();

// A new environment over a fresh event schema, with the engine's memory
// bounds and no rules.
std::unique_ptr<TyqLib::Environment> MakeRuleEnvironment();

// Takes the engine lock exclusively (the caller holds none of it): removes
// every installed rule, empties both id sets, sets the status of both
// ruleset results to failure and replaces the environment by a new empty one
// (the old one goes with its compiled rules and every partial sequence
// before the lock is let go).
void ResetEnvironment(EngineState& state);

// Under the engine lock held shared: sets the state's admittedTypes to the
// types the environment's rules are evaluated for, with the process events
// when a rule follows lineage (their lifecycle changes it). Called once the
// rulesets of a configuration are loaded. While the engine's callback is
// registered, the events queue's prompt types follow (engine_thread.h).
void PublishEventFilter(EngineState& state);

// Takes the engine lock shared: the accumulated evaluation time of the
// installed rules, one row per rule id in byte order (the environment's
// GetRuleTimings); empty while there is no environment.
void GetRuleTimings(EngineState& state, std::vector<TyqLib::RuleTiming>& out);

// The type bit of an event in the filter (that of its rule document).
inline uint64_t EventTypeBit(int32_t event_type) {
  return uint64_t{1} << (static_cast<uint32_t>(event_type) % 64);
}

}  // namespace RulesEngine
