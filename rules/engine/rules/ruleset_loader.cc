#include "rules/engine/rules/ruleset_loader.h"

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/policy_lists.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

// True when the exception or trust lists take the rule whose id the test
// document carries out of service.
bool IsDisabledByLists(const Quorvel::QuorvelMap& test_document) {
  if (Exceptionlist::IsException(test_document)) return true;
  return Trust::HasTrustLists() && Trust::IsTrusted(test_document);
}

// The installed rule with the ruleset's mode and actions of a rule met again
// in the other ruleset (entries of the same kind replaced), as a new record:
// an alert being built holds the installed one and reads its modes without
// the engine lock, so a record once installed never changes.
// At most this many rules that did not load are named in the policy
// response's message (every one is in the log).
constexpr size_t kReportedProblems = 5;

// A rule in a message: its name, or its place in the artifact without one.
std::string RuleLabel(const std::string& name, size_t index) {
  return name.empty() ? "rule at index " + std::to_string(index) : "'" + name + "'";
}

// The query language's positioned message ("Error at line:L,column:C\n
// <message>\n<source line>") on one line: "line L, column C: <message> in
// `<source line>`".
std::string OneLineError(const std::string& error) {
  const size_t first = error.find('\n');
  std::string head = error.substr(0, first);
  constexpr char kAt[] = "Error at line:";
  if (head.rfind(kAt, 0) == 0) {
    head = "line " + head.substr(sizeof(kAt) - 1);
    const size_t comma = head.find(",column:");
    if (comma != std::string::npos) head.replace(comma, 8, ", column ");
  }
  if (first == std::string::npos) return head;
  const size_t second = error.find('\n', first + 1);
  std::string message =
      error.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::string excerpt = second == std::string::npos ? std::string() : error.substr(second + 1);
  for (char& c : excerpt) {
    if (c == '\n') c = ' ';
  }
  while (!excerpt.empty() && excerpt.back() == ' ') excerpt.pop_back();
  std::string line = head + ": " + message;
  if (!excerpt.empty()) line += " in `" + excerpt + "`";
  return line;
}

std::shared_ptr<BehaviorRule> Merged(const BehaviorRule& installed, const BehaviorRule& again) {
  auto merged = std::make_shared<BehaviorRule>(installed);
  for (const auto& [kind, mode] : again.modes) merged->modes[kind] = mode;
  for (const auto& [kind, list] : again.actions) merged->actions[kind] = list;
  return merged;
}

}  // namespace

NimboStatus CompileRule(EngineState& state, const std::string& query, const std::string& id,
                        const std::string& key, std::string& error) {
  if (state.environment == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const NimboStatus status = state.environment->AddRule(query, id, key, &error);
  if (!error.empty()) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Rule compilation outError - id: %s, error: %s", id.c_str(),
                error.c_str());
  }
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

NimboStatus LoadRuleset(EngineState& state, const Buffer& artifact, RulesetKind kind,
                        ProtectionMode mode, RulesetResult& result) {
  if (artifact.Size() == 0 || (kind != Production && kind != Diagnostic)) {
    result.status = Response::kActionFailure;
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const std::string text(artifact.View());
  Quorvel::QuorvelMap document;
  NimboStatus status = document.FromJson(text, 0);
  if (status != kStatusSuccess) {
    result.message = "Failed to process behavior protection artifact json";
    result.status = Response::kActionFailure;
    return TK_UNIT_FAIL(kUnit, status);
  }
  uint64_t n = 0;
  status = document.GetVectorSize("rules", n);
  if (status != kStatusSuccess) {
    result.message = "Unable to get size of rules array";
    result.status = Response::kActionFailure;
    return TK_UNIT_FAIL(kUnit, status);
  }

  size_t total = static_cast<size_t>(n);
  size_t skipped = 0;
  size_t count = 0;
  // The document the lists are asked about: a production alert carrying the
  // rule's id, as the alerts of the rule will.
  Quorvel::QuorvelMap test_document;
  status = Orx::InitDocument(test_document, Orx::kDocAlert);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  // Ordered, so that a load compiles its rules in key order.
  std::map<std::string, std::shared_ptr<BehaviorRule>> parsed;
  std::set<std::string> loaded_ids;
  std::set<std::string> disabled_ids;
  // The rules not loaded, each with why, for the policy response.
  std::vector<std::string> problems;

  for (uint64_t i = 0; i < n; ++i) {
    const size_t index = static_cast<size_t>(i);
    auto rule = std::make_shared<BehaviorRule>();
    auto object = std::make_shared<Quorvel::QuorvelMap>();
    if (document.GetMapAt("rules", i, *object) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError, "Failed to retrieve spRule at index %zu", index);
      continue;
    }
    std::string name;
    if (object->GetStringByPath("rule.name", name) != kStatusSuccess) name.clear();
    std::string why;
    status = ParseRule(*rule, object, kind, mode, &why);
    if (status == kStatusInvalidVersion) {
      --total;  // not meant for this agent: not counted at all
      continue;
    }
    if (status != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError, "Failed to initialize rule at index %zu: %s", index,
                  name.c_str());
      problems.push_back(RuleLabel(name, index) + ": " +
                         (why.empty() ? std::string(NimboStatusToString(status)) : why));
      continue;
    }
    loaded_ids.insert(rule->id);
    status = test_document.SetStringByPath("rule.id", true, rule->id);
    if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
    if (IsDisabledByLists(test_document)) {
      TK_UNIT_LOG(kUnit, kLogInfo,
                  "Rule '%s' (id: %s) disabled by exception or trust list, not loading",
                  rule->name.c_str(), rule->id.c_str());
      disabled_ids.insert(rule->id);
      ++skipped;
      --total;
      continue;
    }
    parsed[rule->key] = std::move(rule);
  }

  const std::string type = RulesetName(kind);
  {
    Mutex::SrwExclusiveGuard hold(state.lock);
    std::shared_ptr<Quorvel::QuorvelMap> endpoint;
    if (state.endpoint != nullptr) {
      endpoint = std::make_shared<Quorvel::QuorvelMap>();
      status = endpoint->CopyFrom(*state.endpoint);
      if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
    }
    for (auto& [key, rule] : parsed) {
      auto installed = state.rules.find(key);
      if (installed != state.rules.end()) {
        // The same rule (id and version) came with the other ruleset: it
        // is compiled once and carries both rulesets' modes and actions.
        installed->second = Merged(*installed->second, *rule);
        installed->second->endpoint = endpoint;
        ++count;
        continue;
      }
      TK_UNIT_LOG(kUnit, kLogDebug, "Compiling query for %s rule id: %s", type.c_str(),
                  rule->id.c_str());
      std::string error;
      status = CompileRule(state, rule->query, rule->id, key, error);
      if (status != kStatusSuccess) {
        const std::string reason =
            error.empty() ? std::string(NimboStatusToString(status)) : OneLineError(error);
        TK_UNIT_LOG(kUnit, kLogError, "Failed to initialize rule '%s' with error: %s (%s)",
                    rule->name.c_str(), NimboStatusToString(status), reason.c_str());
        problems.push_back("'" + rule->name + "': " + reason);
        continue;
      }
      rule->endpoint = endpoint;
      state.rules.emplace(key, rule);
      ++count;
    }
    state.loadedRuleIds.insert(loaded_ids.begin(), loaded_ids.end());
    state.disabledRuleIds.insert(disabled_ids.begin(), disabled_ids.end());
  }

  const std::string kind_text = kind == Diagnostic ? "diagnostic " : "";
  if (skipped > 0) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Skipped %zu %srule(s) disabled by exception/trust list", skipped,
                kind_text.c_str());
    result.message = "Enabled " + std::to_string(count) + " out of " + std::to_string(total) + " " +
                     kind_text + "malicious behavior rules (" + std::to_string(skipped) +
                     " disabled by exception/trust list)";
  } else {
    result.message = "Enabled " + std::to_string(count) + " out of " + std::to_string(total) + " " +
                     kind_text + "malicious behavior rules";
  }
  for (size_t i = 0; i < problems.size() && i < kReportedProblems; ++i) {
    result.message += (i == 0 ? "; not loaded: " : "; ") + problems[i];
  }
  if (problems.size() > kReportedProblems) {
    result.message += "; and " + std::to_string(problems.size() - kReportedProblems) + " more";
  }
  if (count != total) {
    const double loaded = static_cast<double>(count) / static_cast<double>(total);
    result.status = loaded > 0.7 ? Response::kActionWarning : Response::kActionFailure;
  }
  return kStatusSuccess;
}

}  // namespace RulesEngine
