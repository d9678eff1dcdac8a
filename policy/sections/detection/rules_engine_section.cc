// The "rulesEngine" section reader: production and diagnostic modes of the
// behaviour rules and the reputation enrichment and sample collection of
// their alerts.

#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/rules_engine_settings.h"
#include "policy/settings/cloud_features.h"

BehaviorProtectionMode PolicyRulesEngine::ParseMode(std::string_view text) {
  if (text == "detect") return kBehaviorProtectionDetect;
  if (text == "prevent") return kBehaviorProtectionPrevent;
  return kBehaviorProtectionOff;
}

PolicyConfig::RulesEngineSection::~RulesEngineSection() { PolicySecrets::Wipe(reputationAuth); }

NimboStatus PolicyConfig::RulesEngineSection::Read(const Quorvel::QuorvelMap& policy,
                                                   Quorvel::QuorvelMap& response, PolicyState&,
                                                   ArtifactMap&) {
  reputationService = false;
  strippedFields.clear();
  reputationUrl.clear();
  PolicySecrets::Wipe(reputationAuth);

  bool cloud = false;
  (void)PolicyMetadata::GetBool(policy, response, "inputs[0].policy.meta.cloud", cloud);

  bool supported = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "behavior_protection.supported",
                                       supported);

  std::string production_text;
  (void)PolicyMetadata::GetWindowsString(policy, response, "behavior_protection.mode",
                                         production_text);
  PolicyMetadata::CheckWindowsChoice(response, "behavior_protection.mode", production_text,
                                     {"off", "detect", "prevent"}, "off");
  productionMode = PolicyRulesEngine::ParseMode(production_text);
  Response::SetActionResult(response, Response::kConfigureMaliciousBehavior,
                            "Successfully read behavior protection configuration",
                            Response::kActionSuccess);

  // Where the policy supports the feature, diagnostic rules run only beside
  // production rules.
  std::string diagnostic_text;
  (void)PolicyMetadata::GetDiagnosticString(policy, response, "behavior_protection.mode",
                                            diagnostic_text);
  if (supported && productionMode == kBehaviorProtectionOff) diagnostic_text = "off";
  diagnosticMode = PolicyRulesEngine::ParseMode(diagnostic_text);
  if (diagnosticMode == kBehaviorProtectionPrevent) {
    diagnosticMode = kBehaviorProtectionOff;
    Response::SetActionResult(response, Response::kConfigureDiagnosticMaliciousBehavior,
                              "Diagnostic behavior protection does not support prevent mode",
                              Response::kActionFailure);
  } else {
    Response::SetActionResult(response, Response::kConfigureDiagnosticMaliciousBehavior,
                              "Successfully read diagnostic behavior protection configuration",
                              Response::kActionSuccess);
  }
  enabled = diagnosticMode != kBehaviorProtectionOff || productionMode != kBehaviorProtectionOff;

  (void)PolicyMetadata::GetWindowsBool(policy, response, "behavior_protection.reputation_service",
                                       reputationService);
  // A cloud policy without behaviour protection of its own still enriches
  // the alerts of the diagnostic rules.
  if (!supported && productionMode == kBehaviorProtectionOff && cloud) reputationService = true;

  if (reputationService) {
    Quorvel::QuorvelMap reputation;
    if (PolicyMetadata::GetGlobalMap(policy, response, "reputation", reputation) ==
        kStatusSuccess) {
      std::vector<std::string> fields;
      if (reputation.GetStringList("stripped_fields", fields) == kStatusSuccess) {
        strippedFields = std::move(fields);
      }
    }
  }

  (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.alerts.reputation_url",
                                         reputationUrl);
  {
    PolicySecrets::WipedText auth;
    if (PolicyMetadata::GetWindowsString(policy, response, "advanced.alerts.reputation_auth",
                                         auth.text) == kStatusSuccess) {
      PolicySecrets::Wipe(reputationAuth);
      reputationAuth = auth.text;
    }
  }

  sampleCollection = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.alerts.sample_collection",
                                       sampleCollection);
  if (!cloud) sampleCollection = false;

  if (supported) {
    if (reputationService && productionMode != kBehaviorProtectionOff) {
      std::string allowed;
      (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.allow_cloud_features",
                                             allowed);
      PolicyConfig::CloudFeatureFlags features;
      (void)CloudFeatures::ParseAllowCloudFeatures(response, allowed, features);
      if (!features.reputationLookup.load(std::memory_order_acquire)) {
        Response::SetActionResult(response, Response::kConfigureMaliciousBehavior,
                                  "Conflict: Reputation service enabled in policy, but disabled "
                                  "by advanced policy setting 'allow_cloud_features'",
                                  Response::kActionFailure);
      }
    }
    TK_LOG(kLogInfo, "Malicious Behavior config:");
    TK_LOG(kLogInfo, "    Mode: %s", production_text.c_str());
    TK_LOG(kLogInfo, "    Reputation: %s", reputationService ? "yes" : "no");
  }
  return kStatusSuccess;
}
