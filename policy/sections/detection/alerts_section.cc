// The "alerts" section reader: which memory-scan signature rules are loaded
// (from the memory protection and events readers of the same parse), the
// alert hash options (the policy, or marker texts in the user lists) and the
// cloud lookup of malware alerts.

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/internal/section_lookup.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/feature_flags.h"

namespace {

using PolicySections::FindReader;
using PolicySections::YesNo;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// The user lists whose entries may name the hash fields of an alert.
constexpr const char* kHashArtifacts[] = {
    "endpoint-exceptionlist-windows-v1",
    "endpoint-trustlist-windows-v1",
    "endpoint-blocklist-windows-v1",
};

}  // namespace

std::string PolicyConfig::AlertsSection::Name() const { return "alerts"; }

NimboStatus PolicyConfig::AlertsSection::Read(const Quorvel::QuorvelMap& policy,
                                              Quorvel::QuorvelMap& response, PolicyState& state,
                                              ArtifactMap& artifacts) {
  TK_LOG(kLogDebug, "Inspecting Memory Protection config for Yara rules loading");
  if (const auto* memory = FindReader<MemoryProtectionSection>(state, "memoryProtection")) {
    diagnosticYaraRuleLoading = memory->diagnosticMemoryScan;
    productionYaraRuleLoading = memory->memoryScan;
    TK_LOG(kLogDebug, "Memory Protection Diag config requires Yara rules loading: %s",
           TrueFalse(diagnosticYaraRuleLoading));
    TK_LOG(kLogDebug, "Memory Protection Prod config requires Yara rules loading: %s",
           TrueFalse(productionYaraRuleLoading));
  }
  if (const auto* events = FindReader<EventsSection>(state, "events")) {
    TK_LOG(kLogDebug, "Events Diag config requires Yara rules loading: %s",
           TrueFalse(events->diagnosticMemoryScan));
    TK_LOG(kLogDebug, "Events Prod config requires Yara rules loading: %s",
           TrueFalse(events->memoryScan));
    diagnosticYaraRuleLoading = diagnosticYaraRuleLoading || events->diagnosticMemoryScan;
    productionYaraRuleLoading = productionYaraRuleLoading || events->memoryScan;
    checkDebugRegisters = events->checkDebugRegisters;
  }

  diagnosticRuleSet = {"diagnostic-malware-signature-v1-windows", "memoryscan-diagnostic", "memory",
                       Response::kConfigureYaraRuleLoading};
  productionRuleSet = {"production-malware-signature-v1-windows", "memoryscan-production", "memory",
                       Response::kConfigureYaraRuleLoading};

  hashMd5 = false;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.alerts.hash.md5", hashMd5);
  hashSha1 = false;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.alerts.hash.sha1", hashSha1);
  const std::vector<Util::ImplicitOption> options = {
      {".hash.md5", "advanced.alerts.hash.md5", &hashMd5},
      {".hash.sha1", "advanced.alerts.hash.sha1", &hashSha1},
  };
  for (const char* artifact : kHashArtifacts) {
    Util::EnableOptionsFoundInArtifact(artifacts, artifact, options);
  }

  std::string message = "Successfully read alerts configuration";
  Response::ActionStatus status = Response::kActionSuccess;
  std::string lookup;
  if (PolicyMetadata::GetWindowsString(policy, response, "advanced.alerts.cloud_lookup", lookup) ==
      kStatusSuccess) {
    if (lookup == "false") {
      cloudLookupEnabled = false;
    } else if (lookup == "true") {
      cloudLookupEnabled = true;
    } else {
      message = "Invalid alerts configuration bool: " + lookup;
      status = Response::kActionFailure;
    }
  }
  (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.alerts.cloud_lookup_url",
                                         cloudLookupUrl);
  Response::SetActionResult(response, Response::kConfigureAlerts, message, status);

  TK_LOG(kLogInfo, "Read alerts config:");
  TK_LOG(kLogInfo, "    Yara rule loading (prod):   %s", YesNo(productionYaraRuleLoading));
  TK_LOG(kLogInfo, "    Yara rule loading (diag):   %s", YesNo(diagnosticYaraRuleLoading));
  TK_LOG(kLogInfo, "    Cloud lookup enabled:       %s", YesNo(cloudLookupEnabled));
  TK_LOG(kLogInfo, "    Cloud lookup url:           %s", cloudLookupUrl.c_str());
  TK_LOG(kLogInfo, "Alerts hash config:");
  TK_LOG(kLogInfo, "    MD5: %s", YesNo(hashMd5));
  TK_LOG(kLogInfo, "    SHA-1: %s", YesNo(hashSha1));
  TK_LOG(kLogInfo, "    Check debug registers: %s", YesNo(checkDebugRegisters));
  return kStatusSuccess;
}
