// The "alerts" feature: start, stop, the apply of its section, the loading
// of the memory-scan rule sets and the global-artifact validator.
#include "rules/alerts/feature/alerts_feature.h"

#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/alerts_settings.h"
#include "rules/alerts/feature/cloud_lookup_client.h"
#include "rules/alerts/signatures/signature_rule_sets.h"

namespace Alerts {
namespace {

constexpr const char* kSection = "alerts";
constexpr const char* kNoEngineText =
    "Memory scanning rules are not supported, no signature engine is built in: ";
// The cron job runs when its count reaches 1: every second one-second tick.
constexpr int32_t kExpiryPeriod = 1;

// What became of one request: its status and, on failure, the error text.
struct Outcome {
  NimboStatus status = kStatusSuccess;
  std::string error;
};

// Loads one required request into `handle` and adds its source to the
// combined list.
Outcome LoadOne(const RuleLoadingRequest& request, const char* missing_text,
                const PolicyConfig::ArtifactMap& artifacts,
                std::vector<YaraLib::SignatureSource>& combined, RuleSetHandle& handle) {
  Outcome outcome;
  if (request.tag.empty()) {
    outcome.status = kStatusInvalidParameter;
    outcome.error = "No rule tag for " + request.ruleSetName;
    TK_TRACE_CLEANUP(outcome.status);
    return outcome;
  }
  const auto found = artifacts.find(request.artifactName);
  if (found == artifacts.end()) {
    outcome.status = kStatusNotFound;
    outcome.error = missing_text;
    TK_TRACE_CLEANUP(outcome.status);
    return outcome;
  }
  YaraLib::SignatureSource source{&found->second, request.ruleSetName};
  combined.push_back(source);
  outcome.status = YaraLib::LoadRuleSets({source}, request.tag, handle, outcome.error);
  return outcome;
}

void Report(PolicyResponse& response, const RuleLoadingRequest& request, const Outcome& outcome) {
  if (!request.required) {
    Response::SetActionResult(
        response, request.action,
        "No enabled features require memory scanning rules: " + request.artifactName,
        Response::kActionSuccess);
  } else if (outcome.status != kStatusSuccess) {
    Response::SetActionResult(
        response, request.action,
        outcome.error + "; missing or invalid malware artifacts: " + request.artifactName,
        Response::kActionFailure);
  } else {
    Response::SetActionResult(response, request.action,
                              "Successfully loaded memory scan rules: " + request.artifactName,
                              Response::kActionSuccess);
  }
}

void UnloadAll(const LoadedRuleSets& loaded) {
  for (const RuleSetHandle* handle : {&loaded.production, &loaded.diagnostic, &loaded.combined}) {
    if (!handle->empty()) (void)YaraLib::UnloadRuleSet(*handle);
  }
}

}  // namespace

RuleLoadingRequest ProductionRequest(const PolicyAlerts::AlertsSettings& section) {
  return {section.productionYaraRuleLoading, section.productionRuleSet.artifactName,
          section.productionRuleSet.ruleSetName, section.productionRuleSet.scanKind,
          section.productionRuleSet.action};
}

RuleLoadingRequest DiagnosticRequest(const PolicyAlerts::AlertsSettings& section) {
  return {section.diagnosticYaraRuleLoading, section.diagnosticRuleSet.artifactName,
          section.diagnosticRuleSet.ruleSetName, section.diagnosticRuleSet.scanKind,
          section.diagnosticRuleSet.action};
}

NimboStatus LoadMemoryScanRules(PolicyResponse& response, LoadedRuleSets& loaded,
                                const RuleLoadingRequest& production,
                                const RuleLoadingRequest& diagnostic,
                                const PolicyConfig::ArtifactMap& artifacts) {
  if (!YaraLib::HasEngine()) {
    // Without a signature engine no rules can be compiled or matched: the
    // request is answered as unsupported, as the policy asks for something
    // this agent does not do, and the rest of the apply goes on.
    for (const RuleLoadingRequest* request : {&production, &diagnostic}) {
      if (!request->required) {
        Report(response, *request, Outcome());
      } else {
        Response::SetActionResult(response, request->action,
                                  std::string(kNoEngineText) + request->artifactName,
                                  Response::kActionUnsupported);
      }
    }
    return kStatusSuccess;
  }
  // Each request is loaded and reported on its own, so that a missing
  // diagnostic artifact does not mark the production rules as missing too.
  std::vector<YaraLib::SignatureSource> combined;
  Outcome production_outcome;
  Outcome diagnostic_outcome;
  if (production.required) {
    production_outcome = LoadOne(production, "Production malware signatures not found", artifacts,
                                 combined, loaded.production);
  }
  if (diagnostic.required) {
    diagnostic_outcome = LoadOne(diagnostic, "Diagnostic malware signatures not found", artifacts,
                                 combined, loaded.diagnostic);
  }
  NimboStatus result = production_outcome.status != kStatusSuccess ? production_outcome.status
                                                                   : diagnostic_outcome.status;
  if (result == kStatusSuccess && !combined.empty()) {
    Outcome combined_outcome;
    combined_outcome.status =
        YaraLib::LoadRuleSets(combined, production.required ? production.tag : diagnostic.tag,
                              loaded.combined, combined_outcome.error);
    result = combined_outcome.status;
    if (result != kStatusSuccess) {
      // The combined set holds the rules of every required request.
      TK_TRACE_CLEANUP(result);
      if (production.required) production_outcome = combined_outcome;
      if (diagnostic.required) diagnostic_outcome = combined_outcome;
    }
  }
  if (result != kStatusSuccess) {
    // A set that loaded on its own is not kept when the other one failed:
    // it is reported with the failure that undid it.
    const Outcome failed =
        production_outcome.status != kStatusSuccess ? production_outcome : diagnostic_outcome;
    for (Outcome* outcome : {&production_outcome, &diagnostic_outcome}) {
      if (outcome->status == kStatusSuccess) *outcome = failed;
    }
  }
  Report(response, production, production_outcome);
  Report(response, diagnostic, diagnostic_outcome);
  return result;
}

NimboStatus ApplyConfig(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                        PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  const auto* section = dynamic_cast<const PolicyConfig::AlertsSection*>(settings.get());
  if (section == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  LoadedRuleSets loaded;
  const NimboStatus status = LoadMemoryScanRules(response, loaded, ProductionRequest(*section),
                                                 DiagnosticRequest(*section), artifacts);
  if (status != kStatusSuccess) {
    // Sets loaded before the failure are not published; none may be left
    // behind in the engine.
    UnloadAll(loaded);
    TK_TRACE_CLEANUP(status);
    return status;
  }
  PublishedSettings published;
  published.productionRulesRequired = section->productionYaraRuleLoading;
  published.diagnosticRulesRequired = section->diagnosticYaraRuleLoading;
  published.hashMd5 = section->hashMd5;
  published.hashSha1 = section->hashSha1;
  published.checkDebugRegisters = section->checkDebugRegisters;
  published.combinedRuleSet = loaded.combined;
  published.productionRuleSet = loaded.production;
  published.diagnosticRuleSet = loaded.diagnostic;
  published.cloudLookup = section->cloudLookupEnabled;
  published.cloudLookupUrl = section->cloudLookupUrl;
  // One replacement, so a reader never sees the flags of one apply with the
  // rule sets of another.
  Settings().Publish(published);
  Response::SetActionResult(response, Response::kConfigureAlerts, "Successfully configured alerts",
                            Response::kActionSuccess);
  return kStatusSuccess;
}

NimboStatus ValidateGlobalArtifacts(const PolicyConfig::ArtifactMap& candidate, std::string&) {
  if (!YaraLib::HasEngine()) {
    TK_LOG(kLogDebug, "No signature engine to check %s against", kProductionSignatureArtifact);
    return kStatusSuccess;
  }
  RuleLoadingRequest production{Settings().ProductionRulesRequired(), kProductionSignatureArtifact,
                                "memoryscan-test-load", "memory", Response::kConfigureMemoryThreat};
  RuleLoadingRequest diagnostic{false, kDiagnosticSignatureArtifact, "memoryscan-test-load",
                                "memory", Response::kConfigureMemoryThreat};
  // The trial load reads the whole candidate set: while production rules
  // are required, a set without their artifact is refused as the apply
  // would fail on it.
  PolicyResponse scratch;
  LoadedRuleSets loaded;
  const NimboStatus status =
      LoadMemoryScanRules(scratch, loaded, production, diagnostic, candidate);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  UnloadAll(loaded);
  return status;
}

NimboStatus AlertsFeature::Start() {
  Cron* const cron = CronInUse();
  if (cron == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    Stop();
    return kStatusUnexpectedFailure;
  }
  // A callback left by an earlier start is kept; a second start without a
  // stop is refused as the registry refuses a filled slot.
  NimboStatus status = kStatusAlreadyExists;
  if (!started_) {
    status = policy_.KeepConfigCallback(kSection, &ApplyConfig);
  } else {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  started_ = true;
  (void)StartDelayedEnrichment(queue_);
  AlertsSettings& settings = Settings();
  status = cron->AddJob(&CloudLookup::ExpireClient, &settings.cronJobStopped, kExpiryPeriod);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  settings.cronJobStopped.store(false);
  policy_.RegisterGlobalArtifactValidator(
      PolicyConfig::ArtifactRequirements{kSection, {}, &ValidateGlobalArtifacts});
  return kStatusSuccess;
}

void AlertsFeature::Stop() {
  Settings().cronJobStopped.store(true);
  StopDelayedEnrichment(queue_);
  if (Cron* const cron = CronInUse()) cron->RemoveJob(&CloudLookup::ExpireClient);
  policy_.UnregisterArtifactValidators(kSection);
  CloudLookup::ReleaseCachedClient();
  started_ = false;
}

const char* PluginName() { return kSection; }

namespace {

AlertsFeature*& ProgramFeature() {
  static AlertsFeature* feature = nullptr;
  return feature;
}

}  // namespace

NimboStatus Start() {
  // The memory-scan rule sets compile with the process's signature engine.
  const NimboStatus engine = YaraLib::InstallYaraEngine();
  if (engine != kStatusSuccess) TK_TRACE_CLEANUP(engine);
  AlertsFeature*& feature = ProgramFeature();
  if (feature == nullptr) {
    feature = new AlertsFeature(PolicyConfig::GetInstance(), nullptr, EnrichmentQueue());
  }
  return feature->Start();
}

void Stop() {
  if (AlertsFeature* feature = ProgramFeature()) feature->Stop();
}

}  // namespace Alerts
