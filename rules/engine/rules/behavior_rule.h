// The behaviour rules of the rules engine as one rule object of a ruleset
// artifact describes them: the ruleset kinds and their names, the record the
// engine keeps per installed rule (`BehaviorRule`), the outcome of one
// ruleset in the policy response, the rule key and the parse of one rule
// object with its filters (agent version bounds, host architecture,
// reputation rules without the reputation service). The loader of a whole
// artifact (rules/engine/rules/ruleset_loader.h) calls ParseRule for every
// entry; the engine thread, the alert and the rule responses read the
// installed records.
//
// Thread-safety: ParseRule and MakeRuleKey are free of shared state except
// the reputation-service and sample-collection flags of the process-wide
// engine state (GetEngineState) that ParseRule reads (atomics); the rule object
// they are given is used by one thread at a time (the policy-applying
// thread). A BehaviorRule is shared by pointer; once installed its modes and
// actions never change (a rule met again in the other ruleset is installed
// as a new record), and its endpoint document changes only under the engine
// lock held exclusively.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/apply/policy_response.h"
#include "rules/engine/responses/rule_action.h"

namespace RulesEngine {

// Which of the two rulesets a rule came from. The values are the rulesets'
// numbers in the policy and in the engine's tables; never renumber.
enum RulesetKind : uint8_t {
  Production = 1,
  Diagnostic = 2,
};

// "production", "diagnostic"; the empty text (traced kStatusUnexpectedFailure) for any other
// value.
std::string RulesetName(RulesetKind kind);

// The protection mode of a ruleset: 0 off, 1 detect, 2 prevent (never for
// the diagnostic ruleset).
using ProtectionMode = uint32_t;

// The agent version the rules' version bounds are compared with: the
// product's own version.
inline constexpr const char* kRuleAgentVersion = Environment::kProductVersion;

using RuleActionList = std::vector<std::shared_ptr<ResponseActions::RuleAction>>;

// One rule as the engine holds it. A new rule has empty texts and maps,
// promote 0, no endpoint document and reputation false; after a successful
// parse `actions` and `modes` each hold exactly one entry, under the kind of
// the ruleset it was parsed from (the actions entry also when its list is
// empty). A rule present in both rulesets gets the second ruleset's entries
// added when it is met again.
struct BehaviorRule {
  std::string id;     // rule.id
  std::string key;    // "<rule.id>-<rule.version>", the rule's uuid in the environment
  std::string query;  // the query text
  std::string name;   // rule.name
  // The rule object itself, shared with the parsed artifact.
  std::shared_ptr<Quorvel::QuorvelMap> document;
  std::map<RulesetKind, RuleActionList> actions;
  std::map<RulesetKind, ProtectionMode> modes;
  uint64_t promote = 0;
  // The applied-policy document copied into each alert of the rule; set
  // when the rule is installed.
  std::shared_ptr<Quorvel::QuorvelMap> endpoint;
  bool reputation = false;
};

// The outcome of one ruleset in the policy response.
struct RulesetResult {
  Response::Action action = Response::kConfigureMaliciousBehavior;
  Response::ActionStatus status = Response::kActionFailure;
  std::string message;
};

// out = rule.id + "-" + rule.version of the rule object. kStatusNotFound without `rule`,
// kStatusInvalidType when `rule` is not an object, the text getter's status for `id` or
// `version`; out is written only on success.
[[nodiscard]] NimboStatus MakeRuleKey(const std::shared_ptr<Quorvel::QuorvelMap>& rule,
                                      std::string& out);

// Parses one rule object of a ruleset of `kind` in protection `mode` into
// `out` (written only on success). 0; kStatusInvalidVersion when the rule is not meant
// for this agent (a version bound, the host architecture, or a reputation
// rule while neither the reputation service nor sample collection is on);
// kStatusNotFound for a missing required key, kStatusInvalidRuleFormatString for a bad
// format_string entry, kStatusInvalidRuleResponseAction for an entry of `actions` that does not
// parse, or the failing reader's status. Entries of `optional_actions` that do not parse are
// skipped. Logs the outcome under "RulesEngine". On failure `why`, when
// given, holds what was wrong when the reader says ("Required field 'query'
// not found in rule"), else it is left empty.
[[nodiscard]] NimboStatus ParseRule(BehaviorRule& out, std::shared_ptr<Quorvel::QuorvelMap> rule,
                                    RulesetKind kind, ProtectionMode mode,
                                    std::string* why = nullptr);

}  // namespace RulesEngine
