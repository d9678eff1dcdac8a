// The rule populator of a behaviour-rule alert: when a rule fires, the rules
// engine builds the alert with an AlertBuilder whose first populator is a
// RuleEngineAlertPopulator holding the fired rule and its match. It writes
// the detection's classification (event.action, category, code and type by
// the rule's protection mode), a copy of the rule's identity with the
// ruleset of the alert, the rule's threat entries, one "Events" entry per
// matched event in match order, the "message" with the verdict, lifts the
// object-valued keys of one matched event (the rule's promote index) to the
// top level, and completes the alert's "process" from the process cache when
// the promoted event was no process event. PromoteEventKeys is the lift on
// its own.
//
// Callers: the rules engine's handling of a match (on "RulesEngineThread"),
// for a production and for a diagnostic alert of the same match.
//
// Thread-safety: a populator is a plain value of one alert build on one
// thread; copies share the rule, the matched events and the process cache.
// It only reads the rule (its document, modes, name and promote index) and
// the matched events, which are read-only once built; the rule's modes must
// not change while a build runs (the engine changes them only under its
// lock, during a load). The process cache takes its own locks, the process
// record its own.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "rules/engine/rules/behavior_rule.h"
#include "tyq/vm/compiled_filter.h"

namespace Events::Cache {
class ProcessCache;
}

namespace RulesEngine {

// The verdict texts at the start of a rule alert's message.
inline constexpr char kDetectionVerdict[] = "Malicious Behavior Detection Alert";
inline constexpr char kPreventionVerdict[] = "Malicious Behavior Prevention Alert";

struct RuleEngineAlertPopulator {
  // The rule that fired; its document is the rule object of the artifact.
  std::shared_ptr<BehaviorRule> rule;
  // The match: the rule key and the matched events in stage order.
  TyqLib::RuleMatch match;
  // The process cache the alert's process is completed from; null means
  // the program's one (Events::Cache::ProcessCache::Instance).
  Events::Cache::ProcessCache* cache = nullptr;

  // Writes the rule fields into `alert` (see the file comment); `production`
  // picks the ruleset whose protection mode applies and whether hidden
  // fields of the matched events are carried (diagnostic alerts only).
  // kStatusInvalidParameter for a null alert (or a populator without a
  // rule); kStatusUnexpectedFailure when the rule has no mode for the
  // alert's ruleset, after the event action, category and code were
  // written; otherwise 0. A field write that fails is traced and skipped.
  [[nodiscard]] NimboStatus Populate(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                     bool production) const;
  // Populate, as an AlertPopulator.
  NimboStatus operator()(std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production) const {
    return Populate(alert, production);
  }
};

// Copies every object-valued entry of the map at position `index` of the
// alert's "Events" list to the top level of the alert under the same key,
// unless the alert has that key already; text and list entries stay only in
// "Events". An entry that cannot be copied or stored is logged at error and
// skipped. 0; kStatusInvalidParameter for a null alert; the status of
// taking that map (kStatusNotFound without "Events", kStatusOutOfRange
// beyond its end, kStatusInvalidType when it is no list of maps).
[[nodiscard]] NimboStatus PromoteEventKeys(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                           uint64_t index);

// Makes a prevention alert whose responses prevented nothing (its process had
// ended, its rule has no action, every action failed) say what happened: the
// message's verdict becomes the detection's and event.type "allowed" takes
// the place of "denied". An alert with another message keeps its message.
void MarkDetected(Quorvel::QuorvelMap& alert);

}  // namespace RulesEngine
