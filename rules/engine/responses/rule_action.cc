// The parser of rule action entries and the shared response types.
#include "rules/engine/responses/rule_action.h"

#include <string>

#include "core/logging/unit_trace.h"
#include "document/values/quorvel_map.h"

namespace ResponseActions {
namespace {

constexpr char kUnit[] = "ResponseActions";

bool IsNumberKind(int32_t kind) {
  return kind == static_cast<int32_t>(Quorvel::ValueType::U64) ||
         kind == static_cast<int32_t>(Quorvel::ValueType::S64) ||
         kind == static_cast<int32_t>(Quorvel::ValueType::Double);
}

}  // namespace

NimboStatus ParseRuleAction(RuleAction& out, const std::shared_ptr<Quorvel::QuorvelMap>& entry) {
  out.definition = entry;
  if (entry == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleResponseAction);
  const Quorvel::QuorvelMap& map = *entry;

  std::string action;
  if (map.GetString("action", action) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleResponseAction);
  }
  if (action == "kill_process") {
    out.kind = RuleActionKind::KillProcess;
    int32_t tree_kind = 0;
    if (map.HasKey("tree", &tree_kind)) {
      // Only a real boolean counts: the text "true" would convert, but a
      // rule that spells the flag as text did not ask for a tree kill.
      bool tree = false;
      if (tree_kind != static_cast<int32_t>(Quorvel::ValueType::Bool)) {
        TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidType);
      } else if (map.GetBool("tree", tree) == kStatusSuccess && tree) {
        out.kind = RuleActionKind::KillProcessTree;
      }
    }
  } else if (action == "rollback") {
    out.kind = RuleActionKind::Rollback;
  } else {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleResponseAction);
  }

  // A text that happens to hold digits is no event index.
  int32_t state_kind = 0;
  if (!map.HasKey("state", &state_kind) || !IsNumberKind(state_kind) ||
      map.GetU32("state", out.eventIndex) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleResponseAction);
  }
  if (map.GetString("field", out.entityIdPath) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidRuleResponseAction);
  }
  return kStatusSuccess;
}

bool KilledProcessSet::Contains(const std::string& entity_id) {
  Mutex::SrwSharedGuard guard(lock);
  return entityIds.count(entity_id) != 0;
}

bool KilledProcessSet::Insert(const std::string& entity_id) {
  Mutex::SrwExclusiveGuard guard(lock);
  return entityIds.insert(entity_id).second;
}

bool KilledProcessSet::Empty() {
  Mutex::SrwSharedGuard guard(lock);
  return entityIds.empty();
}

const std::shared_ptr<ResponseThreadList>& ResponseThreadList::Global() {
  static const std::shared_ptr<ResponseThreadList> list = std::make_shared<ResponseThreadList>();
  return list;
}

namespace {
// Creates the list while the process initialises, before any thread can race
// for it.
[[maybe_unused]] const std::shared_ptr<ResponseThreadList>& kGlobalList =
    ResponseThreadList::Global();
}  // namespace

}  // namespace ResponseActions
