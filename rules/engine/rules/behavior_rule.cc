/*
 * Turns one rule object into a BehaviorRule, or refuses it with a status and, for some failures, a
 * message. ParseRule runs ParseRuleSteps on a scratch record; the steps first drop rules not meant
 * for this agent or host, then read the identity and query, check format_string, build the key and
 * parse the action lists. ParseProgress carries what was read so far back to ParseRule, which logs
 * it on success and failure alike. The reputation flags of the engine state are the only shared
 * mutable state read here.
 */
#include "rules/engine/rules/behavior_rule.h"

#include <utility>

#include "core/logging/unit_trace.h"
#include "platform/version.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/engine/rules/engine_state.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

// The JSON text of a format_string element for the error message.
std::string ElementText(const Quorvel::QuorvelVector& list, uint64_t index) {
  // An element that cannot be fetched yields an empty text, so building the error message never
  // replaces the failure being reported.
  Quorvel::QuorvelAbstract* element = nullptr;
  std::string text;
  if (list.GetAt(index, element) != kStatusSuccess || element == nullptr) return text;
  if (element->SerializeJson(text) != kStatusSuccess) text.clear();
  return text;
}

// Reads one version bound (steps 2 and 3 of the parse). 0 to go on, kStatusInvalidVersion
// when the agent is outside the bound, or the failure (with `message` set
// for a missing or unreadable key).
NimboStatus CheckVersionBound(const Quorvel::QuorvelMap& rule, const Version& agent, bool upper,
                              std::string& message) {
  // One function serves both bounds; upper picks the key, the message and the direction of the
  // comparison.
  const char* key = upper ? "max_endpoint_version" : "min_endpoint_version";
  int32_t kind = 0;
  // An explicit null means unbounded, but an absent key does not: it falls through to GetString,
  // which fails, and the rule is refused with kStatusNotFound.
  if (rule.HasKey(key, &kind) && kind == static_cast<int32_t>(Quorvel::ValueType::Null)) {
    return kStatusSuccess;  // no bound on this side
  }
  std::string text;
  if (rule.GetString(key, text) != kStatusSuccess) {
    message = upper ? "Required field 'max_endpoint_version' not found in rule"
                    : "Required field 'min_endpoint_version' not found in rule";
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  Version bound;
  // A bound that does not parse as a version returns the parser's status and leaves message empty.
  TK_UNIT_RETURN_IF_ERROR(kUnit, Version::Parse(text, bound));
  // The comparison is strict, as is the one for the lower bound, so both bounds are inclusive: an
  // agent whose version equals the bound passes.
  if (upper && Version::Greater(agent, bound)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "Failed to initialize rule due to 'max_endpoint_version' mismatch %s > %s",
                kRuleAgentVersion, text.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusInvalidVersion);
  }
  if (!upper && Version::Less(agent, bound)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "Failed to initialize rule due to 'min_endpoint_version' mismatch %s < %s",
                kRuleAgentVersion, text.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusInvalidVersion);
  }
  return kStatusSuccess;
}

// Step 12: every element of a present, non-null format_string is an object
// with `text`, or with both `state` and `field`.
NimboStatus CheckFormatString(const Quorvel::QuorvelMap& rule, const std::string& id,
                              std::string& message) {
  int32_t kind = 0;
  if (!rule.HasKey("format_string", &kind) ||
      kind == static_cast<int32_t>(Quorvel::ValueType::Null)) {
    return kStatusSuccess;
  }
  uint64_t count = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, rule.GetVectorSize("format_string", count));
  // Needed only to quote the offending element in the error message; the check itself reads
  // through GetMapAt.
  Quorvel::QuorvelVector* list = nullptr;
  TK_UNIT_RETURN_IF_ERROR(kUnit, rule.GetVector("format_string", list));
  for (uint64_t i = 0; i < count; ++i) {
    // A fresh map for each element, so keys of an earlier element cannot make a later one pass. As
    // an example, an entry with only "state" is refused, and one with only "text" is accepted.
    Quorvel::QuorvelMap entry;
    // An element that is not an object cannot name a text or a field
    // either: it is the same malformed entry.
    const bool valid = rule.GetMapAt("format_string", i, entry) == kStatusSuccess &&
                       (entry.HasKey("text") || (entry.HasKey("state") && entry.HasKey("field")));
    if (!valid) {
      message = "Invalid FormatString entry for rule:\n  id:    " + id +
                "\n  entry: " + ElementText(*list, i);
      return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleFormatString);
    }
  }
  return kStatusSuccess;
}

// Step 14 for one of the two action keys: appends the parsed entries.
NimboStatus ParseActionList(const Quorvel::QuorvelMap& rule, const char* key, bool required,
                            const std::string& id, RuleActionList& list, std::string& message) {
  // An absent key is fine for both lists; required decides what happens to an entry that does not
  // parse, not whether the key must exist.
  if (!rule.HasKey(key)) return kStatusSuccess;
  uint64_t count = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, rule.GetVectorSize(key, count));
  for (uint64_t i = 0; i < count; ++i) {
    // ParseRuleAction keeps this pointer in the action's definition, so each entry needs its own
    // map.
    auto entry = std::make_shared<Quorvel::QuorvelMap>();
    auto action = std::make_shared<ResponseActions::RuleAction>();
    NimboStatus status = rule.GetMapAt(key, i, *entry);
    if (status == kStatusSuccess) status = ResponseActions::ParseRuleAction(*action, entry);
    if (status == kStatusSuccess) {
      // Good entries keep their order and bad optional ones leave no gap: an optional list of one
      // unknown action followed by a rollback adds just the rollback.
      list.push_back(std::move(action));
      continue;
    }
    const size_t index = static_cast<size_t>(i);
    // Whatever status the entry failed with, a required list reports
    // kStatusInvalidRuleResponseAction. Actions already appended stay in list, which the caller
    // drops on failure.
    if (required) {
      message = "failed to parse response action at index " + std::to_string(index) +
                " for rule id: " + id;
      return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleResponseAction);
    }
    TK_UNIT_LOG(kUnit, kLogDebug, "Optional action at index %zu for rule id %s is not supported",
                index, id.c_str());
  }
  return kStatusSuccess;
}

// What the parse read so far, for the closing log lines.
struct ParseProgress {
  // id and name stay empty until their step is reached, so a rule refused by a version bound is
  // logged without them.
  std::string id;
  std::string name;
  std::string message;
  bool reputation = false;
};

// Runs the steps in order and returns at the first failure. Values that the closing log lines need
// go into progress as soon as they are read; out is filled only after the last step that can fail.
NimboStatus ParseRuleSteps(BehaviorRule& out, const std::shared_ptr<Quorvel::QuorvelMap>& object,
                           RulesetKind kind, ProtectionMode mode, ParseProgress& progress) {
  if (object == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const Quorvel::QuorvelMap& rule = *object;
  Version agent;
  if (Version::Parse(kRuleAgentVersion, agent) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  // The version and architecture filters run before the required fields are checked, so a rule
  // written for another agent is turned away with kStatusInvalidVersion even if it lacks fields
  // this agent demands.
  TK_UNIT_RETURN_IF_ERROR(kUnit, CheckVersionBound(rule, agent, true, progress.message));
  TK_UNIT_RETURN_IF_ERROR(kUnit, CheckVersionBound(rule, agent, false, progress.message));

  std::vector<std::string> arches;
  const NimboStatus arch_status = rule.GetStringList("supported_arch", arches);
  // A missing list and an empty one both mean that the rule is not tied to an architecture.
  if (arch_status != kStatusSuccess && arch_status != kStatusNotFound) {
    progress.message = "Failed to parse 'supported_arch' in rule";
    return TK_UNIT_FAIL(kUnit, arch_status);
  }
  if (!arches.empty()) {
    const std::string host = Host::GetArchitecture();
    bool supported = false;
    // The names are compared as exact text, and one match is enough.
    for (const std::string& arch : arches) supported = supported || arch == host;
    if (!supported) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Skipping rule due to unsupported architecture");
      return TK_UNIT_FAIL(kUnit, kStatusInvalidVersion);
    }
  }

  // Only an unsigned integer counts: the document's getter would also turn
  // a text or a boolean into a number.
  uint64_t promote = 0;
  int32_t promote_kind = 0;
  if (rule.HasKey("promote", &promote_kind)) {
    // A promote of another kind, or one that cannot be read, does not refuse the rule: the status
    // is traced and the value falls back to 0.
    const NimboStatus status = promote_kind == static_cast<int32_t>(Quorvel::ValueType::U64)
                                   ? rule.GetU64("promote", promote)
                                   : kStatusInvalidType;
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
      promote = 0;
    }
  }

  Quorvel::QuorvelMap identity;
  if (rule.GetMap("rule", identity) != kStatusSuccess) {
    progress.message = "Required field 'rule' not found in rule";
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  if (identity.GetString("id", progress.id) != kStatusSuccess) {
    // Cleared so that the closing log lines show no leftover of a failed read.
    progress.id.clear();
    progress.message = "Required field 'rule.id' not found in rule";
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  if (identity.GetString("name", progress.name) != kStatusSuccess) {
    progress.name.clear();
    progress.message = "Required field 'rule.name' not found in rule";
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  std::string query;
  if (rule.GetString("query", query) != kStatusSuccess) {
    progress.message = "Required field 'query' not found in rule";
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  // Only a boolean true makes a reputation rule (the getter would take the
  // text "true" too).
  bool reputation = false;
  int32_t reputation_kind = 0;
  if (!rule.HasKey("reputation", &reputation_kind) ||
      reputation_kind != static_cast<int32_t>(Quorvel::ValueType::Bool) ||
      rule.GetBool("reputation", reputation) != kStatusSuccess) {
    reputation = false;
  }
  // Recorded before the check below, so the failure log of an ignored reputation rule still says
  // reputation: true.
  progress.reputation = reputation;
  if (reputation) {
    const EngineState& state = GetEngineState();
    // Either flag is enough to keep the rule. Relaxed loads suffice because no other data is read
    // on the strength of these flags.
    if (!state.reputationService.load(std::memory_order_relaxed) &&
        !state.sampleCollection.load(std::memory_order_relaxed)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Ignoring reputation rule %s because reputation is disabled",
                  progress.name.c_str());
      return TK_UNIT_FAIL(kUnit, kStatusInvalidVersion);
    }
  }

  TK_UNIT_RETURN_IF_ERROR(kUnit, CheckFormatString(rule, progress.id, progress.message));

  std::string key;
  // This is where a missing rule.version surfaces: the parse fails with the getter's status and no
  // message, since only id and name were checked above.
  TK_UNIT_RETURN_IF_ERROR(kUnit, MakeRuleKey(object, key));

  // Both lists are appended to one vector, so entries of "actions" come before those of
  // "optional_actions".
  RuleActionList actions;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, ParseActionList(rule, "actions", true, progress.id, actions, progress.message));
  TK_UNIT_RETURN_IF_ERROR(kUnit, ParseActionList(rule, "optional_actions", false, progress.id,
                                                 actions, progress.message));
  if (!actions.empty()) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Parsed response actions for rule id: %s", progress.id.c_str());
  }

  // Nothing below can return a failure. The document is shared with the caller, not copied, and
  // the actions entry is written even when the list is empty, so modes and actions hold the same
  // kinds.
  out.document = object;
  out.modes[kind] = mode;
  out.id = progress.id;
  out.key = std::move(key);
  out.query = std::move(query);
  out.name = progress.name;
  out.promote = promote;
  out.actions[kind] = std::move(actions);
  out.reputation = reputation;
  return kStatusSuccess;
}

}  // namespace

std::string RulesetName(RulesetKind kind) {
  switch (kind) {
    case Production:
      return "production";
    case Diagnostic:
      return "diagnostic";
  }
  // Reached only by a value outside the two enumerators, for example one cast from a number.
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return std::string();
}

NimboStatus MakeRuleKey(const std::shared_ptr<Quorvel::QuorvelMap>& rule, std::string& out) {
  if (rule == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Quorvel::QuorvelMap identity;
  const NimboStatus status = rule->GetMap("rule", identity);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  std::string id;
  std::string version;
  TK_UNIT_RETURN_IF_ERROR(kUnit, identity.GetString("id", id));
  TK_UNIT_RETURN_IF_ERROR(kUnit, identity.GetString("version", version));
  // Written after both reads succeeded, so out is untouched on failure. An id of "abc" with
  // version "7" gives "abc-7".
  out = id + "-" + version;
  return kStatusSuccess;
}

NimboStatus ParseRule(BehaviorRule& out, std::shared_ptr<Quorvel::QuorvelMap> rule,
                      RulesetKind kind, ProtectionMode mode, std::string* why) {
  // The rule is filled in a scratch record so that a failure leaves `out`
  // as it was.
  BehaviorRule parsed;
  ParseProgress progress;
  const NimboStatus status = ParseRuleSteps(parsed, rule, kind, mode, progress);
  const char* reputation = progress.reputation ? "true" : "false";
  const std::string type = RulesetName(kind);
  if (status != kStatusSuccess) {
    // Overwrites the caller's text even when the message is empty, so a text from an earlier rule
    // does not linger. On success the caller's text is not touched.
    if (why != nullptr) *why = progress.message;
    // A rule that is merely not meant for this agent sets no message, so it leaves debug lines but
    // no error line.
    if (!progress.message.empty()) {
      TK_UNIT_LOG(kUnit, kLogError, "%s", progress.message.c_str());
    }
    TK_UNIT_LOG(kUnit, kLogDebug, "Failed to compile query:");
    TK_UNIT_LOG(kUnit, kLogDebug, "  id:    %s", progress.id.c_str());
    TK_UNIT_LOG(kUnit, kLogDebug, "  type:  %s", type.c_str());
    TK_UNIT_LOG(kUnit, kLogDebug, "  name:  %s", progress.name.c_str());
    TK_UNIT_LOG(kUnit, kLogDebug, "  error: %s", progress.message.c_str());
    TK_UNIT_LOG(kUnit, kLogDebug, "  reputation: %s", reputation);
    return status;
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Successfully compiled rule:");
  TK_UNIT_LOG(kUnit, kLogDebug, "  id:    %s", progress.id.c_str());
  TK_UNIT_LOG(kUnit, kLogDebug, "  type:  %s", type.c_str());
  TK_UNIT_LOG(kUnit, kLogDebug, "  name:  %s", progress.name.c_str());
  TK_UNIT_LOG(kUnit, kLogDebug, "  reputation: %s", reputation);
  // The single point where the caller's record changes; it replaces the whole record, including
  // any modes and actions it held for the other ruleset.
  out = std::move(parsed);
  return kStatusSuccess;
}

}  // namespace RulesEngine
