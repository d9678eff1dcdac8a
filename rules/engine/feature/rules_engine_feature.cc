#include "rules/engine/feature/rules_engine_feature.h"

#include <set>
#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "platform/hashing/hash.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/policy_lists.h"
#include "rules/engine/engine/engine_thread.h"
#include "rules/engine/responses/response_job.h"
#include "rules/engine/rules/ruleset_loader.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";
constexpr char kGeneralSuccess[] = "Successfully configured rules engine";
// A ruleset that could not be loaded leaves its result without a message;
// the policy response must not then read as a success.
constexpr char kGeneralFailure[] = "Failed to configure rules engine";

// The engine state and policy manager the registered trust subscriber works
// on: the trust registry keeps a subscriber for the life of the process, so
// a start again with the same pair finds its own subscriber there.
struct TrustSubscriber {
  PolicyConfig* policy = nullptr;
  EngineState* state = nullptr;
};
TrustSubscriber& RegisteredSubscriber() {
  static TrustSubscriber subscriber;
  return subscriber;
}

// SHA-256 of the artifact's bytes (the buffer's zero tail left out), lower
// case; empty for an absent artifact. 0 or kStatusUnexpectedFailure.
NimboStatus ArtifactDigest(const PolicyConfig::ArtifactMap& artifacts, const char* name,
                           bool& present, std::string& digest) {
  digest.clear();
  const auto it = artifacts.find(name);
  present = it != artifacts.end();
  if (!present) return kStatusSuccess;
  static const uint8_t kNoBytes = 0;
  const Buffer& bytes = it->second;
  const void* data = bytes.Size() == 0 ? static_cast<const void*>(&kNoBytes) : bytes.Data();
  FileHashes hashes;
  if (Hash::HashBuffer(data, static_cast<int32_t>(bytes.Size()), &hashes, false, false, true) !=
          kStatusSuccess ||
      hashes.sha256.empty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  digest = std::move(hashes.sha256);
  return kStatusSuccess;
}

bool SettingsDiffer(const RulesEngineConfig& stored, const RulesEngineConfig& now) {
  return stored.diagnosticMode != now.diagnosticMode ||
         stored.productionMode != now.productionMode || stored.enabled != now.enabled ||
         stored.reputationService != now.reputationService ||
         stored.sampleCollection != now.sampleCollection ||
         stored.reputationUrl != now.reputationUrl || stored.reputationAuth != now.reputationAuth ||
         stored.strippedFields != now.strippedFields;
}

void CopyResult(const RulesetResult& from, RulesetResult& to) {
  to.action = from.action;
  to.status = from.status;
  to.message = from.message;
}

// Gives every installed rule `endpoint` (possibly null) as the document its
// alerts carry.
void SetRuleEndpoints(EngineState& state, const std::shared_ptr<Quorvel::QuorvelMap>& endpoint) {
  Mutex::SrwExclusiveGuard hold(state.lock);
  for (auto& [key, rule] : state.rules) {
    if (rule != nullptr) rule->endpoint = endpoint;
  }
}

// Loads one ruleset when its mode asks for it. `loaded` is set when the
// ruleset was loaded; a load failure is returned (traced).
NimboStatus ConfigureRuleset(EngineState& state, const PolicyConfig::ArtifactMap& artifacts,
                             RulesetKind kind, ProtectionMode mode, RulesetResult& result,
                             bool& loaded) {
  const bool production = kind == Production;
  if (mode == 0) {
    result.message = production ? "Rules not enabled" : "Diagnostic rules not enabled";
    return kStatusSuccess;
  }
  const auto it = artifacts.find(production ? kProductionRulesArtifact : kDiagnosticRulesArtifact);
  if (it == artifacts.end()) {
    result.message = production ? "Production rules requested, but artifact not present"
                                : "Diagnostic rules requested, but artifact not present";
    result.status = Response::kActionFailure;
    TK_UNIT_LOG(kUnit, kLogError, "%s", result.message.c_str());
    return kStatusSuccess;
  }
  const NimboStatus status = LoadRuleset(state, it->second, kind, mode, result);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return status;
  }
  loaded = true;
  return kStatusSuccess;
}

// Steps of a stop that leave the engine as a fresh start finds it.
void StopEngine(EngineState& state) {
  const NimboStatus status = Stop(state);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  ResponseActions::StopRuleResponses(ResponseActions::RuleResponsePool::Global());
  ResetEnvironment(state);
  state.reputationService.store(false);
  state.sampleCollection.store(false);
}

}  // namespace

const char* PluginName() { return kRulesEngineSection; }

NimboStatus PluginStart(PolicyConfig& policy, EngineState& state) {
  // Left by an earlier start, the callback is kept: the registry outlives
  // one start of the feature.
  NimboStatus status = policy.KeepConfigCallback(kRulesEngineSection, &Configure);
  if (status == kStatusSuccess) {
    PolicyConfig* const policy_ptr = &policy;
    EngineState* const state_ptr = &state;
    status = Trust::RegisterTrustCallback(kRulesEngineSection, [policy_ptr, state_ptr](int) {
      return OnTrustListChange(*state_ptr,
                               [policy_ptr] { policy_ptr->stored().SetReapplyPending(true); });
    });
    TrustSubscriber& subscriber = RegisteredSubscriber();
    if (status == kStatusSuccess) {
      subscriber = {policy_ptr, state_ptr};
    } else if (status == kStatusAlreadyExists && subscriber.policy == policy_ptr &&
               subscriber.state == state_ptr) {
      status = kStatusSuccess;
    }
  }
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    StopEngine(state);
    return status;
  }
  return kStatusSuccess;
}

void PluginStop(EngineState& state) { StopEngine(state); }

NimboStatus PluginStart() { return PluginStart(PolicyConfig::GetInstance(), GetEngineState()); }

void PluginStop() { PluginStop(GetEngineState()); }

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  return Configure(GetEngineState(), std::move(settings), artifacts, response);
}

NimboStatus Configure(EngineState& state,
                      std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  std::string message = kGeneralSuccess;
  RulesetResult production{Response::kConfigureMaliciousBehavior, Response::kActionSuccess,
                           std::string()};
  RulesetResult diagnostic{Response::kConfigureDiagnosticMaliciousBehavior,
                           Response::kActionSuccess, std::string()};
  NimboStatus overall = kStatusSuccess;
  const auto config = std::dynamic_pointer_cast<const RulesEngineConfig>(settings);

  if (config == nullptr) {
    overall = kStatusInvalidParameter;
  } else if (config->enabled) {
    state.reputationService.store(config->reputationService);
    state.sampleCollection.store(config->sampleCollection);
    std::shared_ptr<Quorvel::QuorvelMap> endpoint;
    if (config->appliedPolicy != nullptr) {
      endpoint = std::make_shared<Quorvel::QuorvelMap>();
      const NimboStatus status = endpoint->CopyFrom(*config->appliedPolicy);
      if (status != kStatusSuccess) {
        TK_UNIT_TRACE_CLEANUP(kUnit, status);
        endpoint = nullptr;
      }
    }
    state.endpoint = endpoint;
    SetRuleEndpoints(state, endpoint);

    if (NeedsReconfiguration(state, *config, artifacts, diagnostic, production)) {
      ResetEnvironment(state);
      bool loaded = false;
      overall = ConfigureRuleset(state, artifacts, Production, config->productionMode, production,
                                 loaded);
      if (overall == kStatusSuccess) {
        overall = ConfigureRuleset(state, artifacts, Diagnostic, config->diagnosticMode, diagnostic,
                                   loaded);
      }
      if (overall == kStatusSuccess) PublishEventFilter(state);
      if (overall != kStatusSuccess) {
        message = kGeneralFailure;
      } else if (loaded) {
        // The loader installs its rules without the endpoint document;
        // they get this configuration's before any of them can alert.
        SetRuleEndpoints(state, endpoint);
        if (!IsStarted(state)) {
          const NimboStatus status = Start(state);
          if (status != kStatusSuccess) {
            TK_UNIT_TRACE_CLEANUP(kUnit, status);
            message = "Failed to start rules engine";
            overall = kStatusVodazereIsNotYetFullyStarted;
          } else {
            message = "Successfully started rules engine";
          }
        }
      }
    }
  } else {
    const NimboStatus status = IsStarted(state) ? Stop(state) : kStatusSuccess;
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
      message = "Failed to stop rules engine";
      overall = kStatusInvalidOrUnpermittedStateEncountered;
    } else {
      ResetEnvironment(state);
      message = "Rules engine is stopped";
    }
  }

  // Both results take their final form before they are stored, so that a
  // configuration that failed as a whole (a thread that did not start) is
  // stored as failed and retried by the next one rather than reported again
  // as a success.
  for (RulesetResult* result : {&diagnostic, &production}) {
    if (result->message.empty()) result->message = message;
    if (overall != kStatusSuccess) result->status = Response::kActionFailure;
  }
  if (config != nullptr) SaveConfigurationState(state, *config, artifacts, diagnostic, production);
  Response::SetActionResult(response, diagnostic.action, diagnostic.message, diagnostic.status);
  Response::SetActionResult(response, production.action, production.message, production.status);
  return kStatusSuccess;
}

bool NeedsReconfiguration(EngineState& state, const RulesEngineConfig& settings,
                          const PolicyConfig::ArtifactMap& artifacts, RulesetResult& diagnostic,
                          RulesetResult& production) {
  Mutex::SrwSharedGuard hold(state.lock);
  const auto keep_stored = [&] {
    CopyResult(state.diagnosticResult, diagnostic);
    CopyResult(state.productionResult, production);
    return false;
  };
  const auto reload = [&](const char* why) {
    TK_UNIT_LOG(kUnit, kLogDebug, "%s", why);
    state.diagnosticResult.status = Response::kActionFailure;
    state.productionResult.status = Response::kActionFailure;
    return true;
  };

  if (state.diagnosticResult.status != Response::kActionSuccess ||
      state.productionResult.status != Response::kActionSuccess) {
    return reload("Last rules engine configuration was not successful, continuing");
  }
  if (state.configuration == nullptr || SettingsDiffer(*state.configuration, settings)) {
    return reload("Rules engine configuration has changed, continuing");
  }
  bool present = false;
  std::string digest;
  if (ArtifactDigest(artifacts, kDiagnosticRulesArtifact, present, digest) != kStatusSuccess) {
    return keep_stored();
  }
  if (present && settings.diagnosticMode != 0 && digest != state.diagnosticDigest) {
    return reload("Rules engine diagnostic artifact has changed, continuing");
  }
  if (ArtifactDigest(artifacts, kProductionRulesArtifact, present, digest) != kStatusSuccess) {
    return keep_stored();
  }
  if (present && settings.productionMode != 0 && digest != state.productionDigest) {
    return reload("Rules engine production artifact has changed, continuing");
  }
  if (ExceptionFilteringChangedLocked(state)) {
    return reload(
        "Rules engine exception/trust list filtering has changed, continuing configuration");
  }
  TK_UNIT_LOG(kUnit, kLogDebug,
              "Rules engine configuration and artifact have not changed, not continuing "
              "configuration");
  return keep_stored();
}

void SaveConfigurationState(EngineState& state, const RulesEngineConfig& settings,
                            const PolicyConfig::ArtifactMap& artifacts,
                            const RulesetResult& diagnostic, const RulesetResult& production) {
  bool present = false;
  std::string diagnostic_digest;
  std::string production_digest;
  if (ArtifactDigest(artifacts, kDiagnosticRulesArtifact, present, diagnostic_digest) !=
          kStatusSuccess ||
      ArtifactDigest(artifacts, kProductionRulesArtifact, present, production_digest) !=
          kStatusSuccess) {
    return;
  }
  auto stored = std::make_shared<const RulesEngineConfig>(settings);
  Mutex::SrwExclusiveGuard hold(state.lock);
  state.configuration = std::move(stored);
  CopyResult(diagnostic, state.diagnosticResult);
  CopyResult(production, state.productionResult);
  state.diagnosticDigest = std::move(diagnostic_digest);
  state.productionDigest = std::move(production_digest);
}

bool ExceptionFilteringChanged(EngineState& state) {
  Mutex::SrwSharedGuard hold(state.lock);
  return ExceptionFilteringChangedLocked(state);
}

bool ExceptionFilteringChangedLocked(EngineState& state) {
  if (state.loadedRuleIds.empty()) return false;
  // The document the lists are asked about, as the loader asks them: a
  // production alert carrying the rule's id.
  Quorvel::QuorvelMap test_document;
  NimboStatus status = Orx::InitDocument(test_document, Orx::kDocAlert);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  std::set<std::string> disabled;
  for (const std::string& id : state.loadedRuleIds) {
    status = test_document.SetStringByPath("rule.id", true, id);
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
      continue;
    }
    if (Exceptionlist::IsException(test_document) ||
        (Trust::HasTrustLists() && Trust::IsTrusted(test_document))) {
      disabled.insert(id);
    }
  }
  return disabled != state.disabledRuleIds;
}

NimboStatus OnTrustListChange(EngineState& state, const std::function<void()>& request_reapply) {
  Mutex::SrwSharedGuard hold(state.lock);
  if (ExceptionFilteringChangedLocked(state)) {
    TK_UNIT_LOG(kUnit, kLogInfo,
                "Trust/exception list change affects installed rules, scheduling policy reload");
    if (request_reapply) request_reapply();
  }
  return kStatusSuccess;
}

NimboStatus OnTrustListChange() {
  return OnTrustListChange(GetEngineState(),
                           [] { PolicyConfig::GetInstance().stored().SetReapplyPending(true); });
}

}  // namespace RulesEngine
