#include "rules/engine/engine/evaluation.h"

#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/sync/mutex.h"
#include "eventlib/event.h"
#include "events/queue/event_performance_monitor.h"
#include "events/state/events_plugin_state.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/lists/policy_lists.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/common_schema/event_fields.h"
#include "rules/engine/alerts/api_event_memory.h"
#include "rules/engine/alerts/rule_alert.h"
#include "rules/engine/alerts/rule_notification.h"
#include "rules/engine/responses/response_job.h"
#include "tyq/event/data_element.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

EngineServices& Services(const EngineState& state) {
  static auto* program = new ProgramEngineServices();
  return state.services ? *state.services : *program;
}

// Whether the reputation step lets the alert go on. A rule that requires
// reputation goes on only when the cloud reputation service answers "block"
// to a synchronous lookup; any other rule's alert goes on, and is offered
// to the service for sample collection. A rule that requires reputation but
// was loaded for sample collection alone never goes on: its alert is only
// offered to the service's asynchronous lookup, which collects its sample.
bool PassesReputation(const EngineState& state, const BehaviorRule& rule,
                      const Quorvel::QuorvelMap& alert, bool diagnostic) {
  if (!rule.reputation) {
    Alerts::RequestSampleCollection(Alerts::kReputationBehavior, rule.id, alert, diagnostic, {});
    return true;
  }
  if (!state.reputationService.load()) {
    Alerts::RequestSampleCollection(Alerts::kReputationRules, rule.id, alert, diagnostic, {});
    return false;
  }
  // Lookups the policy does not allow answer no verdict.
  return Alerts::LookupAlertReputation(Alerts::kReputationRules, rule.id, alert, diagnostic, {},
                                       true) == Alerts::kReputationBlock;
}

// The leaves `event`'s evaluated document is built with: those the loaded
// rules can read, null (the whole document) when their reads are not known.
// Under the engine lock, on the engine thread.
const EventLib::RuleFieldMask* DocumentMask(EngineState& state, const Event& event)
    TK_REQUIRES_SHARED(state.lock) {
  const TyqLib::Environment& environment = *state.environment;
  if (environment.ReadsVersion() != state.documentMasksVersion) {
    state.documentMasks.clear();
    state.documentMasksVersion = environment.ReadsVersion();
  }
  if (environment.Reads().all()) return nullptr;
  auto [mask, added] = state.documentMasks.try_emplace(std::type_index(typeid(event)));
  if (added) event.RuleFieldMaskOf(environment.Reads(), mask->second);
  return &mask->second;
}

// The event's document for evaluation: with `mask`, only its leaves, and
// the record kept to make the whole one for an alert.
NimboStatus BuildEvaluatedDocument(const std::shared_ptr<Event>& event,
                                   const EventLib::RuleFieldMask* mask,
                                   std::shared_ptr<TyqLib::RuleEvent>& out) {
  const NimboStatus built = event->BuildRuleDocument(out, mask);
  if (built != kStatusSuccess) return built;
  if (out == nullptr) return kStatusUnexpectedFailure;
  if (mask != nullptr) out->source = event;
  return kStatusSuccess;
}

// The match with every event's whole document, as its alert writes them:
// a document built with a mask is built again from its record.
TyqLib::RuleMatch WholeMatch(const TyqLib::RuleMatch& match) {
  TyqLib::RuleMatch whole = match;
  for (TyqLib::VM::MatchedEvent& held : whole.events) {
    if (held.event == nullptr || held.event->source == nullptr) continue;
    const auto record = std::static_pointer_cast<const Event>(held.event->source);
    std::shared_ptr<TyqLib::RuleEvent> document;
    if (record->ToRuleDocument(document) != kStatusSuccess || document == nullptr) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
      continue;
    }
    held.event = std::move(document);
  }
  return whole;
}

}  // namespace

NimboStatus ProgramEngineServices::Send(Quorvel::QuorvelMap& alert) {
  return Comms::SendDocument(alert, 0);
}
Events::Cache::ProcessCache& ProgramEngineServices::Cache() {
  return Events::Cache::ProcessCache::Instance();
}
MemoryContentCache& ProgramEngineServices::Memory() { return MemoryContentCache::Instance(); }
ResponseActions::RuleResponsePool& ProgramEngineServices::Pool() {
  return ResponseActions::RuleResponsePool::Global();
}

NimboStatus AddEndpointObject(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                              const std::shared_ptr<Quorvel::QuorvelMap>& endpoint) {
  if (alert == nullptr || endpoint == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Quorvel::QuorvelMap copy;
  TK_UNIT_RETURN_IF_ERROR(kUnit, copy.CopyFrom(*endpoint));
  TK_UNIT_RETURN_IF_ERROR(kUnit, alert->SetMapMoved("Vodazere", std::move(copy)));
  return kStatusSuccess;
}

NimboStatus HandleMatch(EngineState& state, std::shared_ptr<BehaviorRule> rule, RulesetKind kind,
                        ProtectionMode mode, const TyqLib::RuleMatch& match,
                        const std::shared_ptr<Event>& event) {
  if (rule == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  EngineServices& services = Services(state);
  NimboStatus result = kStatusSuccess;
  bool trusted = false;
  bool pending = false;
  bool sent = false;

  AlertBuilder builder;
  RuleEngineAlertPopulator rule_populator;
  rule_populator.rule = rule;
  rule_populator.match = match;
  rule_populator.cache = &services.Cache();
  ApiEventMemoryContentPopulator memory_populator;
  memory_populator.event = event;
  memory_populator.cache = &services.Memory();
  builder.AddPopulator(rule_populator).AddPopulator(memory_populator);

  std::shared_ptr<Quorvel::QuorvelMap> alert;
  result = kind == Diagnostic ? builder.BuildDiagnosticAlert(alert)
                              : builder.BuildProductionAlert(alert);
  if (result != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, result);
  } else {
    {
      Mutex::SrwSharedGuard hold(state.lock);
      if (rule->endpoint != nullptr) (void)AddEndpointObject(alert, rule->endpoint);
    }
    if (Exceptionlist::IsException(*alert) ||
        (Trust::HasTrustLists() && Trust::IsTrusted(*alert))) {
      trusted = true;
    } else if (!PassesReputation(state, *rule, *alert, kind == Diagnostic)) {
      trusted = true;
    } else if (kind == Production && mode != 2) {
      (void)OrxEvent::SetRiskScore(*alert, kDetectedRiskScore);
      (void)OrxEvent::SetSeverity(*alert, kDetectedRiskScore);
      (void)NotifyUser(*alert, /*prevented=*/false);
      result = services.Send(*alert);
      if (result != kStatusSuccess) {
        TK_UNIT_TRACE_CLEANUP(kUnit, result);
      } else {
        sent = true;
      }
    } else {
      (void)ResponseActions::StartRuleResponse(services.Pool(), rule, static_cast<uint8_t>(kind),
                                               alert);
      pending = true;
    }
  }

  if (kind == Production) {
    // One line per match: each line the log takes is a record of its own
    // (the file log builds a document for it), and a burst of matches
    // would write five.
    const char* outcome = trusted   ? ""
                          : pending ? ", alert sent: pending response action"
                          : sent    ? ", alert sent: true"
                                    : ", alert sent: false";
    TK_UNIT_LOG(kUnit, kLogInfo, "production rule match: id: %s, name: %s, trusted: %s%s",
                rule->id.c_str(), rule->name.c_str(), trusted ? "true" : "false", outcome);
  }
  return result;
}

std::string MeasuredProcessName(EngineState& state, const Event& event) {
  const uint32_t pid = event.GetPid();
  const void* const source = Events::PluginState().processCache.get();
  if (source != state.measuredNamesSource) {
    state.measuredNames.clear();
    state.measuredNamesSource = source;
  }
  const bool keyed = event.HasUniquePid() && !event.GetUniquePid().empty();
  if (keyed) {
    const auto found = state.measuredNames.find(pid);
    if (found != state.measuredNames.end() && found->second.uniquePid == event.GetUniquePid()) {
      return found->second.name;
    }
  }
  std::string name = EventPerformanceMonitor::CachedProcessName(pid);
  if (keyed && !name.empty()) {
    if (state.measuredNames.size() >= kMeasuredNameCapacity) state.measuredNames.clear();
    EngineState::MeasuredName& kept = state.measuredNames[pid];
    kept.uniquePid = event.GetUniquePid();
    kept.name = name;
  }
  return name;
}

NimboStatus EvaluateEvent(EngineState& state, const std::shared_ptr<Event>& event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  EventPerformanceMonitor::MeasurementRef measurement;
  if (event->HasPid()) {
    measurement = EventPerformanceMonitor::StartMeasurement(kRulesEnginePerformanceSource,
                                                            MeasuredProcessName(state, *event));
  }
  // The document holds only what the loaded rules read; a load between
  // its build and the ingest builds it again for the rules then loaded.
  std::shared_ptr<TyqLib::RuleEvent> document;
  std::optional<EventLib::RuleFieldMask> mask;
  uint64_t version = 0;
  {
    Mutex::SrwSharedGuard hold(state.lock);
    if (state.environment == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    if (const EventLib::RuleFieldMask* found = DocumentMask(state, *event)) mask = *found;
    version = state.documentMasksVersion;
  }
  const NimboStatus converted = BuildEvaluatedDocument(event, mask ? &*mask : nullptr, document);
  if (converted != kStatusSuccess) return TK_UNIT_FAIL(kUnit, converted);

  std::vector<TyqLib::RuleMatch> matches;
  {
    Mutex::SrwExclusiveGuard hold(state.lock);
    if (state.environment == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    if (state.environment->ReadsVersion() != version) {
      const NimboStatus rebuilt =
          BuildEvaluatedDocument(event, DocumentMask(state, *event), document);
      if (rebuilt != kStatusSuccess) return TK_UNIT_FAIL(kUnit, rebuilt);
    }
    state.environment->Ingest(document, matches);
  }

  for (const TyqLib::RuleMatch& match : matches) {
    std::shared_ptr<BehaviorRule> rule;
    {
      Mutex::SrwSharedGuard hold(state.lock);
      auto found = state.rules.find(match.uuid);
      if (found != state.rules.end()) rule = found->second;
    }
    if (rule == nullptr) {
      TK_UNIT_LOG(kUnit, kLogDebug, "An unknown rule fired: uuid=%s", match.uuid.c_str());
      continue;
    }
    // The modes change only under the engine lock during a load; the copy
    // is read once here.
    std::map<RulesetKind, ProtectionMode> modes;
    {
      Mutex::SrwSharedGuard hold(state.lock);
      modes = rule->modes;
    }
    const TyqLib::RuleMatch whole = WholeMatch(match);
    for (RulesetKind kind : {Diagnostic, Production}) {
      auto mode = modes.find(kind);
      if (mode == modes.end()) continue;
      (void)HandleMatch(state, rule, kind, mode->second, whole, event);
    }
  }
  if (measurement != nullptr) measurement->Finish();
  return kStatusSuccess;
}

}  // namespace RulesEngine
