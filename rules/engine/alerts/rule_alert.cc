/*
 * Fills a behaviour-rule alert from the rule and its match: event fields and verdict, the rule's
 * identity and threats, the matched events, then the process details. The order matters, since the
 * matched events must be in "Events" before the top-level maps of one of them are promoted, and
 * the process cache can complete "process" only once promotion has put the pid and entity id
 * there. Most steps trace a failure and go on, so an alert may go out with a part missing. Maps
 * taken from the rule or from an event entry are copied before they enter the alert, so later
 * changes to the alert do not reach their source. A separate step can later turn a prevention
 * alert into a detection one.
 */
#include "rules/engine/alerts/rule_alert.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "rules/common_schema/event_fields.h"
#include "tyq/event/data_element.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

// The event-type mask of a process event's rule document.
constexpr uint64_t kProcessEventBit = uint64_t{1} << 4;

// `kind` is read only when the key exists; the && keeps a missing key from being judged by the
// initial 0.
bool IsMap(const Quorvel::QuorvelMap& map, std::string_view key) {
  int32_t kind = 0;
  return map.HasKey(key, &kind) && kind == static_cast<int32_t>(Quorvel::ValueType::Map);
}

// Used where a failure must not stop the alert: the status is traced and the caller goes on.
void TraceIfFailed(NimboStatus status) {
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
}

// The alert's rule map: the rule object's "rule" entries, then the ruleset.
void WriteRule(Quorvel::QuorvelMap& alert, const Quorvel::QuorvelMap* rule_object,
               bool production) {
  // `rule` refers to the map inside the alert, so what is written to it below needs no storing
  // back.
  Quorvel::QuorvelMap rule;
  NimboStatus status = alert.GetOrAddMap("rule", rule);
  if (status != kStatusSuccess) return TraceIfFailed(status);
  Quorvel::QuorvelMap identity;
  if (rule_object != nullptr && rule_object->GetMap("rule", identity) == kStatusSuccess) {
    TraceIfFailed(rule.Merge(identity));
  }
  // Comes after the merge, so that a "ruleset" in the rule object cannot replace the kind of this
  // alert.
  TraceIfFailed(rule.SetString("ruleset", production ? "production" : "diagnostic"));
}

// A copy of each object of the rule object's "threat" list, appended to the
// alert's own.
void WriteThreats(Quorvel::QuorvelMap& alert, const Quorvel::QuorvelMap* rule_object) {
  uint64_t count = 0;
  if (rule_object == nullptr || rule_object->GetVectorSize("threat", count) != kStatusSuccess) {
    return;
  }
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap source;
    NimboStatus status = rule_object->GetMapAt("threat", i, source);
    if (status != kStatusSuccess) {
      TraceIfFailed(status);
      // One unreadable threat is left out; those after it are still added.
      continue;
    }
    // The rule's document serves later matches too, so the alert gets a copy of its own.
    Quorvel::QuorvelMap copy;
    status = copy.CopyFrom(source);
    if (status == kStatusSuccess) status = alert.AppendMap("threat", copy);
    TraceIfFailed(status);
  }
}

// One "Events" entry per matched event: its rule document turned back into a
// document (hidden members only for a diagnostic alert), its position as
// "_state" and the rule's label of that position as "_label".
void WriteEvents(Quorvel::QuorvelMap& alert, const Quorvel::QuorvelMap* rule_object,
                 const TyqLib::RuleMatch& match, bool production) {
  std::vector<std::string> labels;
  if (rule_object != nullptr && rule_object->HasKey("labels") &&
      rule_object->GetStringList("labels", labels) != kStatusSuccess) {
    // Drops whatever was read before the failure: no labels rather than an incomplete list.
    labels.clear();
  }
  for (uint64_t i = 0; i < match.events.size(); ++i) {
    // An event without a usable document still gets an entry, holding its "_state" and label.
    // Skipping it would shift the later ones, and PromoteEventKeys relies on entry i being matched
    // event i.
    Quorvel::QuorvelMap entry;
    const std::shared_ptr<TyqLib::RuleEvent>& event = match.events[i].event;
    if (event == nullptr || event->root.kind() != TyqLib::kDataObject) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidType);
    } else {
      Quorvel::QuorvelMap document;
      const NimboStatus status = event->root.ObjectToQuorvel(document, !production);
      if (status == kStatusSuccess) {
        entry.MoveAssign(document);
      } else {
        TraceIfFailed(status);
      }
    }
    // Set after the document is moved in, since the move replaces what the entry held.
    TraceIfFailed(entry.SetU64("_state", i));
    // Labels may run short: with 2 labels and 3 events, the third entry gets no "_label".
    if (i < labels.size()) TraceIfFailed(entry.SetString("_label", labels[i]));
    TraceIfFailed(alert.AppendMap("Events", entry));
  }
}

// "<verdict>: <rule name>", or the verdict alone when it cannot be
// formatted.
std::string Message(const char* verdict, const std::string& name) {
  // The first call only measures. A verdict of 10 characters and a name of 4 give 16; the buffer
  // gets 17 for the terminating zero, which the resize at the end cuts off.
  const int length = std::snprintf(nullptr, 0, "%s: %s", verdict, name.c_str());
  if (length < 0) return verdict;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  if (std::snprintf(text.data(), text.size(), "%s: %s", verdict, name.c_str()) != length) {
    return verdict;
  }
  text.resize(static_cast<size_t>(length));
  return text;
}

// Adds to the alert's "process" what the process cache's record of that
// process knows and the alert does not. Any unmet condition leaves the
// alert as it is.
void CompleteProcess(Quorvel::QuorvelMap& alert, Events::Cache::ProcessCache& cache,
                     bool production) {
  std::string entity_id;
  uint64_t pid = 0;
  // The upper bound guards the cast below: 4294967297 would be cut to pid 1 and look up an
  // unrelated process.
  if (alert.GetStringByPath("process.entity_id", entity_id) != kStatusSuccess ||
      entity_id.empty() || alert.GetU64ByPath("process.pid", pid) != kStatusSuccess || pid == 0 ||
      pid > UINT32_MAX) {
    return;
  }
  Events::Cache::ProcessCachePtr record;
  if (cache.GetProcess(static_cast<uint32_t>(pid), record, Events::Cache::kIncludeRetired) !=
          kStatusSuccess ||
      record == nullptr) {
    return;
  }
  // The pid may name another process by now: the record must be the one
  // the matched event saw.
  if (record->GetPid() != pid || record->GetUniquePid() != entity_id) return;
  Quorvel::QuorvelMap document;
  NimboStatus status = record->GetDocument(document, false, !production, false);
  if (status != kStatusSuccess) return TraceIfFailed(status);
  Quorvel::QuorvelMap known;
  if (document.GetMap("process", known) != kStatusSuccess) return;
  Quorvel::QuorvelMap process;
  if (alert.GetMap("process", process) != kStatusSuccess) return;
  // Adds absent keys only, so what the matched event recorded wins over the cache.
  TraceIfFailed(process.AddMissing(known));
}

}  // namespace

// Fails for a null alert or rule, or when the rule has no mode for this kind of alert; failures of
// the single steps are traced and the result is still success.
NimboStatus RuleEngineAlertPopulator::Populate(std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                               bool production) const {
  if (alert == nullptr || rule == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Quorvel::QuorvelMap& document = *alert;
  TraceIfFailed(OrxEvent::SetAction(document, std::string("rule_detection")));
  TraceIfFailed(Orx::AddEventCategory(document, std::string("intrusion_detection")));
  TraceIfFailed(Orx::SetEventCode(document, std::string("behavior")));

  const RulesetKind kind = production ? Production : Diagnostic;
  const auto mode = rule->modes.find(kind);
  if (mode == rule->modes.end()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // Mode 2 is the preventing one; any other value gives the detection verdict and the type
  // "allowed".
  const bool prevent = mode->second == 2;
  const char* verdict = prevent ? kPreventionVerdict : kDetectionVerdict;
  TraceIfFailed(OrxEvent::AddType(document, std::string(prevent ? "denied" : "allowed")));

  // May be null; the three writers accept that and leave out what they would take from it.
  const Quorvel::QuorvelMap* rule_object = rule->document.get();
  WriteRule(document, rule_object, production);
  WriteThreats(document, rule_object);
  WriteEvents(document, rule_object, match, production);
  TraceIfFailed(Orx::SetMessage(document, Message(verdict, rule->name)));

  (void)PromoteEventKeys(alert, rule->promote);
  // The bound is checked before the index is used. When the promoted event is a process event, the
  // cache is not consulted.
  const bool promoted_process = rule->promote < match.events.size() &&
                                match.events[rule->promote].event != nullptr &&
                                match.events[rule->promote].event->typeBit == kProcessEventBit;
  if (!promoted_process) {
    CompleteProcess(document, cache != nullptr ? *cache : Events::Cache::ProcessCache::Instance(),
                    production);
  }
  return kStatusSuccess;
}

// Swaps the verdict at the start of the message and keeps the rest, such as ": " and the rule
// name. A message that starts otherwise stays as it is, but the types change in either case.
void MarkDetected(Quorvel::QuorvelMap& alert) {
  std::string message;
  const std::string_view prevention(kPreventionVerdict);
  if (alert.GetString("message", message) == kStatusSuccess &&
      std::string_view(message).substr(0, prevention.size()) == prevention) {
    TraceIfFailed(
        Orx::SetMessage(alert, std::string(kDetectionVerdict) + message.substr(prevention.size())));
  }
  TraceIfFailed(OrxEvent::RemoveType(alert, "denied"));
  TraceIfFailed(OrxEvent::AddType(alert, std::string("allowed")));
}

// Copies the maps of "Events" entry `index` to the top level of the alert. An index past the end
// is returned as the failure of GetMapAt, before anything is changed.
NimboStatus PromoteEventKeys(std::shared_ptr<Quorvel::QuorvelMap>& alert, uint64_t index) {
  if (alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Quorvel::QuorvelMap event;
  TK_UNIT_RETURN_IF_ERROR(kUnit, alert->GetMapAt("Events", index, event));
  std::vector<std::string> keys;
  (void)event.GetKeys(keys);
  for (const std::string& key : keys) {
    Quorvel::QuorvelMap::Position position = nullptr;
    if (event.Find(key, position) != kStatusSuccess) {
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    }
    // Plain values such as "_state" and "_label" stay in the entry, and a key the alert has
    // already, such as "rule", is not replaced.
    if (!IsMap(event, key) || alert->HasKey(key)) continue;
    Quorvel::QuorvelMap value;
    // With a shared map, the process details added to the top-level "process" later would also
    // appear in the event's entry.
    Quorvel::QuorvelMap copy;
    if (event.GetMap(key, value) != kStatusSuccess || copy.CopyFrom(value) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError, "failed to copy event key (%s) from matching TYQ event",
                  key.c_str());
      // A key that cannot be copied or stored is logged and left out; the remaining keys are still
      // tried, and the call succeeds.
      continue;
    }
    if (alert->SetMap(key, copy) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError,
                  "failed to promote key (%s) from matching TYQ event array to top level alert",
                  key.c_str());
    }
  }
  return kStatusSuccess;
}

}  // namespace RulesEngine
