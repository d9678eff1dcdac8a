// The settings record of the "cloudServices" section: what reputation
// lookup, sample collection and telemetry need (the stack's license and
// cluster identity, the reputation endpoint and its authorization, the
// global reputation settings, the sample-collection limits and encryption
// key, and the management-server connection settings).
//
// PolicyConfig::CloudServicesSection::Read (cloud_services_section.cc) fills
// the record once per parse; the cloud services receive a copy through their
// apply callback.
//
// Secrets: the reputation authorization (and the management server's API
// key inside `maristo`) stay in the record; no log line shows them, and the
// record wipes their storage when it goes or is overwritten.
// Thread-safety: a plain record without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy/settings/management_server_settings.h"

namespace PolicyCloudServices {

// Caps and defaults of the reputation and sample-collection settings.
inline constexpr uint64_t kMaxCacheSize = 10240;
inline constexpr uint64_t kDefaultProductionCacheSize = 1204;
inline constexpr uint64_t kDefaultDiagnosticCacheSize = 1024;
inline constexpr uint64_t kMaxSampleBytesPerHour = 524288000;
inline constexpr uint64_t kMaxSampleSize = 104857600;

struct CloudServicesSettings {
  CloudServicesSettings() = default;
  CloudServicesSettings(const CloudServicesSettings& other) = default;
  CloudServicesSettings& operator=(const CloudServicesSettings& other);
  // Overwrites the reputation authorization before its storage goes.
  ~CloudServicesSettings();

  // The policy's cloud flag; sample collection needs it.
  bool cloud = false;
  std::string license;
  std::string licenseUuid;
  std::string clusterName;
  std::string clusterUuid;
  std::string reputationUrl;
  // A credential: never logged.
  std::string reputationAuth;
  std::vector<std::string> strippedFields;
  std::vector<std::string> disabledAlertSources;
  uint64_t productionCacheSize = 0;
  uint64_t diagnosticCacheSize = 0;
  // Canonical PEM text of the key samples are encrypted to.
  std::string sampleCollectionEncryptionKey;
  bool sampleCollectionEnabled = false;
  uint64_t productionSampleBytesPerHour = 0;
  uint64_t diagnosticSampleBytesPerHour = 0;
  uint64_t maxSampleSize = 0;
  bool globalTelemetryEnabled = false;
  PolicyMaristoConfig::MaristoConfig maristo;
};

}  // namespace PolicyCloudServices
