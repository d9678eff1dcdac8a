// The evaluation of one event by the rules engine, on "RulesEngineThread":
// the event's rule document is ingested into the rule environment under the
// engine lock, and every rule that fires gets an alert per ruleset it was
// loaded from (diagnostic first, then production). The alert is dropped
// when the exception or trust lists cover it, sent at once for a production
// rule that only detects, and handed to a response job for a prevent-mode
// production rule and for every diagnostic rule.
//
// Callers: ThreadMain (engine_thread.cc) and tests.
//
// Thread-safety: EvaluateEvent and HandleMatch run on one thread at a time
// (the engine thread). The engine lock is held exclusively for the ingest
// and shared only for the rule lookup and the copy of the rule's endpoint
// document; never while alerts are built, filtered or sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/engine/rules/behavior_rule.h"
#include "rules/engine/rules/engine_state.h"
#include "tyq/vm/compiled_filter.h"

class Event;

namespace Events::Cache {
class ProcessCache;
}

namespace ResponseActions {
class RuleResponsePool;
}

namespace RulesEngine {

class MemoryContentCache;

// The performance source the engine's processing time is recorded under.
inline constexpr int32_t kRulesEnginePerformanceSource = 16;
// The risk score and severity of a detect-mode production alert.
inline constexpr uint32_t kDetectedRiskScore = 99;

// Where the engine's alerts go, and the caches their populators read.
// Called on the engine thread only.
class EngineServices {
 public:
  virtual ~EngineServices() = default;
  // Gives a detect-mode production alert to the output; its status is the
  // match's result.
  virtual NimboStatus Send(Quorvel::QuorvelMap& alert) = 0;
  // The process cache an alert's "process" is completed from.
  virtual Events::Cache::ProcessCache& Cache() = 0;
  // The memory contents an API event's alert carries.
  virtual MemoryContentCache& Memory() = 0;
  // The pool that runs the responses of a match that gets them.
  virtual ResponseActions::RuleResponsePool& Pool() = 0;
};

// The program's services: the output intake (Comms::SendDocument, flags 0),
// ProcessCache::Instance(), MemoryContentCache::Instance() and
// RuleResponsePool::Global(). A test derives from it to replace what it must.
class ProgramEngineServices : public EngineServices {
 public:
  NimboStatus Send(Quorvel::QuorvelMap& alert) override;
  Events::Cache::ProcessCache& Cache() override;
  MemoryContentCache& Memory() override;
  ResponseActions::RuleResponsePool& Pool() override;
};

// Evaluates one event against the installed rules and handles every match.
// The event's rule document holds only the leaves the environment's rules
// can read (the whole one when their reads are not known), with the masks
// of each record class kept in the state until the rules change; a match's
// alert gets the whole documents of its events, made again from their
// records.
// kStatusInvalidParameter for a null event; the conversion's status when the
// event has no rule document; kStatusUnexpectedFailure without an
// environment; else 0 (the handling of the matches is not looked at).
NimboStatus EvaluateEvent(EngineState& state, const std::shared_ptr<Event>& event);

// The process name the engine's measurement of `event` is recorded under:
// that of the event's pid in the process cache (EventPerformanceMonitor::
// CachedProcessName), looked up and converted once per process: a found
// name is kept by pid with the event's unique pid and given again to the
// events of that unique pid; an event without a unique pid, or whose
// process had no name yet, looks up again. At most kMeasuredNameCapacity
// pids are kept (all dropped when full). Engine thread only.
inline constexpr size_t kMeasuredNameCapacity = 4096;
std::string MeasuredProcessName(EngineState& state, const Event& event);

// Builds, filters and delivers the alert of one match of `rule` for the
// ruleset `kind` in protection `mode`. 0, or the failing status of the build
// or of an immediate send.
NimboStatus HandleMatch(EngineState& state, std::shared_ptr<BehaviorRule> rule, RulesetKind kind,
                        ProtectionMode mode, const TyqLib::RuleMatch& match,
                        const std::shared_ptr<Event>& event);

// Sets the alert's "Vodazere" to a new map holding a copy of the endpoint
// document's entries. kStatusInvalidParameter (nothing changed) when either
// is null.
NimboStatus AddEndpointObject(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                              const std::shared_ptr<Quorvel::QuorvelMap>& endpoint);

}  // namespace RulesEngine
