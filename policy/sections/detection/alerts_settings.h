// The settings record of the "alerts" section: whether the signature rules
// for memory scanning are loaded for production and diagnostic use, which
// extra file hashes alerts carry, and whether and where malware alerts are
// looked up in the cloud.
//
// PolicyConfig::AlertsSection::Read (alerts_section.cc) fills the record once
// per parse, after the "memoryProtection" and "events" readers; the alerts
// feature receives a copy through its apply callback, and the malware reader
// runs a private alerts reader for the hash options. Thread-safety: a plain
// record without a lock.
#pragma once

#include <string>

#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"

// One set of signature rules to load.
struct PolicyConfig::YaraRuleLoading {
  std::string artifactName;
  std::string ruleSetName;
  std::string scanKind;
  // Where the loading is answered in the policy response.
  Response::Action action = Response::kConfigureYaraRuleLoading;
};

namespace PolicyAlerts {

// The cloud lookup address until the policy names another.
inline constexpr const char* kDefaultCloudLookupUrl =
    "https://cloud-lookup.tarnvik-kovagard.net/v1/lookup";

struct AlertsSettings {
  bool cloudLookupEnabled = true;
  std::string cloudLookupUrl = kDefaultCloudLookupUrl;
  bool productionYaraRuleLoading = false;
  PolicyConfig::YaraRuleLoading productionRuleSet;
  bool diagnosticYaraRuleLoading = false;
  PolicyConfig::YaraRuleLoading diagnosticRuleSet;
  bool hashMd5 = false;
  bool hashSha1 = false;
  bool checkDebugRegisters = true;
};

}  // namespace PolicyAlerts
