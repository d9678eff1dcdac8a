// The "alerts" feature: the plugin that owns what every alert producer
// shares. Its start registers the apply callback of the policy section
// "alerts", starts the delayed alert enrichment, adds the cloud-lookup
// client's expiry to the cron pass (every second tick) and adds the
// global-artifact validator; its stop undoes that. Each policy apply loads
// the memory-signature rules of the malware-signature artifacts into three
// rule sets (production, diagnostic, and both combined), answers actions 61
// "configure_alerts" and 67 "configure_yara_rule_loading" in the policy
// response, and publishes the alerts settings (Alerts::Settings()).
//
// `AlertsFeature` works on the policy manager, cron and enrichment queue it
// is given, so tests build their own; the plugin table uses the program's
// (PluginName, Start, Stop).
//
// Thread-safety: Start and Stop run on the plugin loader's thread,
// ApplyConfig on the policy manager's applying thread, the validator on the
// artifact services' thread. The published settings carry their own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/status.h"
#include "core/time/cron.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"
#include "policy/sections/detection/alerts_settings.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/feature/delayed_enrichment.h"

namespace Alerts {

// What one memory-scan rule set needs.
struct RuleLoadingRequest {
  bool required = false;
  std::string artifactName;
  std::string ruleSetName;
  std::string tag;
  Response::Action action = Response::kConfigureYaraRuleLoading;
};

inline constexpr const char* kProductionSignatureArtifact =
    "production-malware-signature-v1-windows";
inline constexpr const char* kDiagnosticSignatureArtifact =
    "diagnostic-malware-signature-v1-windows";

// The three handles one load fills.
struct LoadedRuleSets {
  RuleSetHandle production;
  RuleSetHandle diagnostic;
  RuleSetHandle combined;
};

// Loads the rule sets the two requests ask for from `artifacts` and reports
// each request to its action in `response` (production first): "No enabled
// features require memory scanning rules: <artifact>" when not required,
// "<error>; missing or invalid malware artifacts: <artifact>" (failure) when
// the load failed, else "Successfully loaded memory scan rules: <artifact>".
// While no signature engine is installed a required request is answered
// "unsupported" instead and the loading succeeds with no rule set.
// 0; kStatusInvalidParameter for a required request without a tag;
// kStatusNotFound when a required artifact is missing; the combined load's
// failure. Handles are written only for the sets loaded.
NimboStatus LoadMemoryScanRules(PolicyResponse& response, LoadedRuleSets& loaded,
                                const RuleLoadingRequest& production,
                                const RuleLoadingRequest& diagnostic,
                                const PolicyConfig::ArtifactMap& artifacts);

// The requests of one parsed "alerts" section.
RuleLoadingRequest ProductionRequest(const PolicyAlerts::AlertsSettings& section);
RuleLoadingRequest DiagnosticRequest(const PolicyAlerts::AlertsSettings& section);

// The apply callback of the section "alerts": kStatusInvalidParameter
// without a section record; the rule loading's failure (the settings
// published before stay in force); else publishes the settings, reports
// "Successfully configured alerts" to action 61 and returns 0.
NimboStatus ApplyConfig(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                        PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The global-artifact validator of a whole candidate set: a trial load of
// the production rules from the set, when production rules are required,
// unloaded again at once. 0 accepts; the load's failure rejects
// (kStatusNotFound for a set without the production signature artifact).
// Every set is accepted while no signature engine is installed (nothing
// could check or use the rules). `reason` is left as it is: the policy
// manager names the feature.
NimboStatus ValidateGlobalArtifacts(const PolicyConfig::ArtifactMap& candidate,
                                    std::string& reason);

class AlertsFeature {
 public:
  // The feature's jobs go to `cron`; null: to the process-wide cron in use
  // at each start and stop (Cron::GetInstance: it may be torn down and made
  // again between two runs).
  AlertsFeature(PolicyConfig& policy, Cron* cron, DelayedEnrichmentQueue& queue)
      : policy_(policy), cron_(cron), queue_(queue) {}
  AlertsFeature(const AlertsFeature&) = delete;
  AlertsFeature& operator=(const AlertsFeature&) = delete;

  // 0 when started. kStatusUnexpectedFailure without a cron; the section
  // registration's failure (kStatusNotFound, or kStatusAlreadyExists when
  // another callback holds the section or the feature is already started),
  // after which the feature is stopped again. A callback of this feature
  // left registered by an earlier start counts as registered. A failed start
  // of the enrichment thread is logged and does not fail the start (alerts
  // are then enriched once and sent at once).
  NimboStatus Start();
  // Stops the cron job (at once, through its flag), the delayed enrichment
  // (sending what is pending), removes the cron job and the validator, and
  // releases the cached cloud-lookup client. May run after a failed start.
  void Stop();

 private:
  Cron* CronInUse() const { return cron_ != nullptr ? cron_ : Cron::GetInstance(); }

  PolicyConfig& policy_;
  Cron* const cron_;
  DelayedEnrichmentQueue& queue_;
  bool started_ = false;
};

// The plugin table's entries: the program's policy manager, cron and
// enrichment queue.
const char* PluginName();
NimboStatus Start();
void Stop();

}  // namespace Alerts
