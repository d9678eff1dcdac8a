// The "cloudServices" section reader: the stack's license and cluster
// identity, the reputation endpoint and its authorization, the global
// reputation settings, the sample-collection limits and encryption key, and
// the management-server connection settings.

#include <algorithm>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "foundation/crypto/pem_canonicalize.h"
#include "policy/internal/secret_text.h"
#include "policy/internal/section_lookup.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace PolicyCloudServices {

CloudServicesSettings& CloudServicesSettings::operator=(const CloudServicesSettings& other) {
  if (this == &other) return *this;
  cloud = other.cloud;
  license = other.license;
  licenseUuid = other.licenseUuid;
  clusterName = other.clusterName;
  clusterUuid = other.clusterUuid;
  reputationUrl = other.reputationUrl;
  PolicySecrets::Wipe(reputationAuth);
  reputationAuth = other.reputationAuth;
  strippedFields = other.strippedFields;
  disabledAlertSources = other.disabledAlertSources;
  productionCacheSize = other.productionCacheSize;
  diagnosticCacheSize = other.diagnosticCacheSize;
  sampleCollectionEncryptionKey = other.sampleCollectionEncryptionKey;
  sampleCollectionEnabled = other.sampleCollectionEnabled;
  productionSampleBytesPerHour = other.productionSampleBytesPerHour;
  diagnosticSampleBytesPerHour = other.diagnosticSampleBytesPerHour;
  maxSampleSize = other.maxSampleSize;
  globalTelemetryEnabled = other.globalTelemetryEnabled;
  maristo = other.maristo;
  return *this;
}

CloudServicesSettings::~CloudServicesSettings() { PolicySecrets::Wipe(reputationAuth); }

}  // namespace PolicyCloudServices

namespace {

using PolicyCloudServices::CloudServicesSettings;

// Everything before the telemetry switch back to empty, false or 0.
void ResetSettings(CloudServicesSettings& settings) {
  settings.cloud = false;
  settings.license.clear();
  settings.licenseUuid.clear();
  settings.clusterName.clear();
  settings.clusterUuid.clear();
  settings.reputationUrl.clear();
  PolicySecrets::Wipe(settings.reputationAuth);
  settings.strippedFields.clear();
  settings.disabledAlertSources.clear();
  settings.productionCacheSize = 0;
  settings.diagnosticCacheSize = 0;
  settings.sampleCollectionEncryptionKey.clear();
  settings.sampleCollectionEnabled = false;
  settings.productionSampleBytesPerHour = 0;
  settings.diagnosticSampleBytesPerHour = 0;
  settings.maxSampleSize = 0;
}

// The global reputation map's own entries; an absent map reads as empty and
// its entries are never reported as missing.
void ReadReputationMap(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                       CloudServicesSettings& settings) {
  Quorvel::QuorvelMap reputation;
  const bool present =
      PolicyMetadata::GetGlobalMap(policy, response, "reputation", reputation) == kStatusSuccess;
  settings.productionCacheSize = PolicyCloudServices::kDefaultProductionCacheSize;
  settings.diagnosticCacheSize = PolicyCloudServices::kDefaultDiagnosticCacheSize;
  if (present) {
    std::vector<std::string> list;
    if (reputation.GetStringList("stripped_fields", list) == kStatusSuccess) {
      settings.strippedFields = std::move(list);
    }
    list.clear();
    if (reputation.GetStringList("disabled_alert_sources_v3", list) == kStatusSuccess) {
      settings.disabledAlertSources = std::move(list);
    }
    uint64_t size = 0;
    if (reputation.GetU64("production_cache", size) == kStatusSuccess) {
      settings.productionCacheSize = size;
    }
    if (reputation.GetU64("diagnostic_cache", size) == kStatusSuccess) {
      settings.diagnosticCacheSize = size;
    }
  }
  settings.productionCacheSize =
      std::min(settings.productionCacheSize, PolicyCloudServices::kMaxCacheSize);
  settings.diagnosticCacheSize =
      std::min(settings.diagnosticCacheSize, PolicyCloudServices::kMaxCacheSize);
}

void ReadCappedGlobalU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                         const std::string& key, uint64_t cap, uint64_t& out) {
  out = cap;
  (void)PolicyMetadata::GetGlobalU64(policy, response, key, out);
  out = std::min(out, cap);
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

std::string PolicyConfig::CloudServicesSection::Name() const { return "cloudServices"; }

NimboStatus PolicyConfig::CloudServicesSection::Read(const Quorvel::QuorvelMap& policy,
                                                     Quorvel::QuorvelMap& response, PolicyState&,
                                                     ArtifactMap&) {
  NimboStatus result = kStatusSuccess;
  ResetSettings(*this);

  (void)PolicyMetadata::GetString(policy, response, "inputs[0].policy.meta.license", license);
  (void)PolicyMetadata::GetBool(policy, response, "inputs[0].policy.meta.cloud", cloud);
  (void)PolicyMetadata::GetString(policy, response, "inputs[0].policy.meta.license_uuid",
                                  licenseUuid);
  (void)PolicyMetadata::GetString(policy, response, "inputs[0].policy.meta.cluster_uuid",
                                  clusterUuid);
  (void)PolicyMetadata::GetString(policy, response, "inputs[0].policy.meta.cluster_name",
                                  clusterName);
  (void)PolicyMetadata::GetBool(policy, response, "inputs[0].policy.global_telemetry_enabled",
                                globalTelemetryEnabled);

  (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.alerts.reputation_url",
                                         reputationUrl);
  {
    PolicySecrets::WipedText auth;
    if (PolicyMetadata::GetWindowsString(policy, response, "advanced.alerts.reputation_auth",
                                         auth.text) == kStatusSuccess) {
      reputationAuth = auth.text;
    }
  }

  ReadReputationMap(policy, response, *this);

  sampleCollectionEnabled = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.alerts.sample_collection",
                                       sampleCollectionEnabled);
  if (!cloud) sampleCollectionEnabled = false;

  if (sampleCollectionEnabled) {
    ReadCappedGlobalU64(policy, response,
                        "reputation.sample_collection.collections_max_bytes_per_hour."
                        "production_alerts",
                        PolicyCloudServices::kMaxSampleBytesPerHour, productionSampleBytesPerHour);
    ReadCappedGlobalU64(policy, response,
                        "reputation.sample_collection.collections_max_bytes_per_hour."
                        "diagnostic_alerts",
                        PolicyCloudServices::kMaxSampleBytesPerHour, diagnosticSampleBytesPerHour);
    ReadCappedGlobalU64(policy, response, "reputation.sample_collection.max_size",
                        PolicyCloudServices::kMaxSampleSize, maxSampleSize);

    // An absent key leaves none (the collector cannot encrypt, so it must not
    // send); only a key that is given and is not PEM fails the section.
    std::string key;
    const bool key_given =
        PolicyMetadata::GetGlobalString(
            policy, response, "reputation.sample_collection.encryption_key", key) == kStatusSuccess;
    std::string canonical;
    const NimboStatus pem = key_given ? CanonicalizePem(key, canonical) : kStatusSuccess;
    if (!key_given) {
      sampleCollectionEncryptionKey.clear();
    } else if (pem == kStatusSuccess) {
      sampleCollectionEncryptionKey = std::move(canonical);
    } else {
      // A key that is not PEM is not kept: samples must never be encrypted
      // to half-parsed key material.
      TK_LOG(kLogError, "Failed to read sample collection key PEM: %s", NimboStatusToString(pem));
      sampleCollectionEncryptionKey.clear();
      result = pem;
    }
  }

  const NimboStatus maristo_status =
      PolicyMaristoConfig::ReadMaristoConfig(maristo, policy, response);
  if (maristo_status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read Maristo config for cloud services: %s",
           NimboStatusToString(maristo_status));
    result = maristo_status;
  }

  TK_LOG(kLogInfo, "Malicious sample collection allowed: %s (max %llu bytes/hour)",
         PolicySections::YesNo(sampleCollectionEnabled && productionSampleBytesPerHour != 0),
         static_cast<unsigned long long>(productionSampleBytesPerHour));
  TK_LOG(kLogInfo, "Malicious sample collection (diagnostic) allowed: %s (max %llu bytes/hour)",
         PolicySections::YesNo(sampleCollectionEnabled && diagnosticSampleBytesPerHour != 0),
         static_cast<unsigned long long>(diagnosticSampleBytesPerHour));
  if (sampleCollectionEnabled && !disabledAlertSources.empty()) {
    TK_LOG(kLogDebug, "Malicious sample collection disabled alert sources: %s",
           Join(disabledAlertSources, ",").c_str());
  }
  return result;
}
