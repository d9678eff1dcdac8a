// The "fileScore" section reader: malware protection's production and
// diagnostic modes, the optional scans, on-write scanning, the largest file
// that is scored and the alert hash options (taken from a private alerts
// reader). Every key is required: a miss is reported to strict mode and
// leaves the current value.

#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/internal/section_lookup.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

using PolicySections::YesNo;

void ReadProductionSettings(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            PolicyConfig::MalwareSettings& settings) {
  std::string mode = "off";
  (void)PolicyMetadata::GetWindowsString(policy, response, "malware.mode", mode);
  PolicyMetadata::CheckWindowsChoice(response, "malware.mode", mode,
                                     {"off", "detect", "prevent", "false"}, "off");
  if (mode == "prevent") {
    settings.detection = true;
    settings.prevention = true;
    Response::SetActionResult(response, Response::kConfigureMalware,
                              "Successfully read malware prevent configuration",
                              Response::kActionSuccess);
  } else if (mode == "detect") {
    settings.detection = true;
    Response::SetActionResult(response, Response::kConfigureMalware,
                              "Successfully read malware detect configuration",
                              Response::kActionSuccess);
  } else if (mode == "off" || mode == "false") {
    settings.networkShares = false;
    Response::SetActionResult(response, Response::kConfigureMalware,
                              "Successfully read malware off configuration",
                              Response::kActionSuccess);
  } else {
    Response::SetActionResult(response, Response::kConfigureMalware,
                              "Unknown malware configuration mode: " + mode,
                              Response::kActionFailure);
  }

  settings.userBlocklist = false;
  if (settings.detection) {
    std::string blocklist = "off";
    (void)PolicyMetadata::GetWindowsString(policy, response, "malware.blocklist", blocklist);
    if (blocklist == "on" || blocklist == "true") {
      settings.userBlocklist = true;
    } else if (blocklist != "off" && blocklist != "false") {
      Response::SetActionResult(
          response, Response::kConfigureMalware,
          "Unknown blocklist configuration mode (" + blocklist + ") so it was disabled",
          Response::kActionFailure);
    }
  }

  settings.capture = false;
  settings.threshold = "normal";
  (void)PolicyMetadata::GetWindowsString(policy, response, "advanced.malware.threshold",
                                         settings.threshold);
  if (settings.prevention) {
    settings.quarantineOnPrevention = true;
    (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.malware.quarantine",
                                         settings.quarantineOnPrevention);
  }
  if (settings.detection) {
    settings.networkShares = true;
    (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.malware.networkshare",
                                         settings.networkShares);
  }

  TK_LOG(kLogInfo, "Read production malware config:");
  TK_LOG(kLogInfo, "    Executable detection:   %s", YesNo(settings.detection));
  TK_LOG(kLogInfo, "    Executable prevention:  %s", YesNo(settings.prevention));
  TK_LOG(kLogInfo, "    Quaratine on prevent:   %s", YesNo(settings.quarantineOnPrevention));
  TK_LOG(kLogInfo, "    User blocklist enabled: %s", YesNo(settings.userBlocklist));
  TK_LOG(kLogInfo, "    Threshold:              %s", settings.threshold.c_str());
  TK_LOG(kLogInfo, "    Networkshare:           %s", YesNo(settings.networkShares));
}

void ReadDiagnosticSettings(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            bool production_detection, PolicyConfig::MalwareSettings& settings) {
  settings.prevention = false;
  settings.quarantineOnPrevention = false;
  settings.userBlocklist = false;

  // Diagnostic detection runs only beside production detection.
  std::string mode = "off";
  if (production_detection) {
    (void)PolicyMetadata::GetDiagnosticString(policy, response, "malware.mode", mode);
  }
  if (mode == "detect") {
    settings.detection = true;
    Response::SetActionResult(response, Response::kConfigureDiagnosticMalware,
                              "Successfully read diagnostic malware detect configuration",
                              Response::kActionSuccess);
  } else if (mode == "off" || mode == "false") {
    Response::SetActionResult(response, Response::kConfigureDiagnosticMalware,
                              "Successfully read diagnostic malware off configuration",
                              Response::kActionSuccess);
  } else {
    Response::SetActionResult(response, Response::kConfigureDiagnosticMalware,
                              "Unknown diagnostic malware configuration mode: " + mode,
                              Response::kActionFailure);
  }

  std::string capture = "off";
  (void)PolicyMetadata::GetDiagnosticString(policy, response, "malware.enable_capture", capture);
  settings.capture = capture == "on" || capture == "true";

  settings.threshold = "normal";
  (void)PolicyMetadata::GetDiagnosticString(policy, response, "malware.threshold",
                                            settings.threshold);

  TK_LOG(kLogInfo, "Read diagnostic malware config:");
  TK_LOG(kLogInfo, "    Executable detection: %s", YesNo(settings.detection));
  TK_LOG(kLogInfo, "    Threshold:            %s", settings.threshold.c_str());
}

}  // namespace

std::string PolicyConfig::FileScoreSection::Name() const { return "fileScore"; }

NimboStatus PolicyConfig::FileScoreSection::Read(const Quorvel::QuorvelMap& policy,
                                                 Quorvel::QuorvelMap& response, PolicyState& state,
                                                 ArtifactMap& artifacts) {
  ReadProductionSettings(policy, response, production);
  ReadDiagnosticSettings(policy, response, production.detection, diagnostic);
  enabled = production.detection || diagnostic.detection;

  fileScan = false;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.malware.filescan", fileScan);
  scanRunningProcesses = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.malware.scan_running_processes",
                                       scanRunningProcesses);
  TK_LOG(kLogInfo, "    Scan running processes: %s", YesNo(scanRunningProcesses));

  (void)PolicyMetadata::GetWindowsText(policy, response, "advanced.malware.filescan_root_path",
                                       fileScanRootPath);

  if (PolicyMetadata::GetWindowsU64(policy, response, "advanced.malware.max_file_size_bytes",
                                    maxFileSizeBytes) == kStatusSuccess &&
      (maxFileSizeBytes < PolicyMalware::kMinMaxFileSizeBytes ||
       maxFileSizeBytes > PolicyMalware::kMaxMaxFileSizeBytes)) {
    Response::SetActionResult(response, Response::kLoadConfig,
                              "Malware max file size out of valid range (" +
                                  std::to_string(maxFileSizeBytes) + " bytes), ignoring.",
                              Response::kActionWarning);
    maxFileSizeBytes = PolicyMalware::kDefaultMaxFileSizeBytes;
  }

  onWriteScan = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "malware.on_write_scan", onWriteScan);

  // The alert hash options are the alerts section's; its answers belong to
  // the real alerts reader, so this read answers into a scratch response.
  PolicyConfig::AlertsSection alerts;
  Quorvel::QuorvelMap scratch_response;
  if (alerts.Read(policy, scratch_response, state, artifacts) == kStatusSuccess) {
    alertHashMd5 = alerts.hashMd5;
    alertHashSha1 = alerts.hashSha1;
  }
  return kStatusSuccess;
}
