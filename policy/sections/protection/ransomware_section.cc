// The "ransomware" section reader and the production and diagnostic readers
// of ransomware protection (ransomware_settings.h).

#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/protection/ransomware_settings.h"

namespace PolicyRansomware {
namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

bool IsOff(const RansomwareConfig& config) { return config.mode == "off"; }

}  // namespace

NimboStatus ReadProductionConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                 RansomwareConfig& production) {
  std::string text = "off";
  (void)PolicyMetadata::GetWindowsString(policy, response, "ransomware.mode", text);
  PolicyMetadata::CheckWindowsChoice(response, "ransomware.mode", text,
                                     {"off", "detect", "prevent", "false"}, "off");
  if (text == "prevent" || text == "detect") {
    production.mode = text;
  } else if (text == "off" || text == "false") {
    production.mode = "off";
  } else {
    production.mode = "off";
    Response::SetActionResult(response, Response::kConfigureRansomware,
                              "Unknown ransomware configuration mode: " + text,
                              Response::kActionFailure);
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  Response::SetActionResult(response, Response::kConfigureRansomware,
                            "Successfully read ransomware " + production.mode + " configuration",
                            Response::kActionSuccess);

  production.mbr = false;
  production.canary = true;
  production.dumpProcess = false;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.ransomware.canary",
                                       production.canary);
  if (IsOff(production)) production.canary = false;

  production.mbr = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.ransomware.mbr", production.mbr);
  if (IsOff(production)) production.mbr = false;

  // Dumping the offender only makes sense when a canary can fire.
  if (!IsOff(production) && production.canary) {
    production.dumpProcess = true;
    (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.ransomware.dump_process",
                                         production.dumpProcess);
  } else {
    production.dumpProcess = false;
  }
  if (production.dumpProcess) {
    (void)PolicyMetadata::GetGlobalBool(policy, response, "ransomware.dump_process",
                                        production.dumpProcess);
  }

  TK_LOG(kLogInfo, "Read ransomware production config:");
  TK_LOG(kLogInfo, "    Overall protection mode:             %s", production.mode.c_str());
  TK_LOG(kLogInfo, "    MBR write protection:                %s", YesNo(production.mbr));
  TK_LOG(kLogInfo, "    Canary file detection:               %s", YesNo(production.canary));
  TK_LOG(kLogInfo, "    Enable process dumping with Canary:  %s", YesNo(production.dumpProcess));
  return kStatusSuccess;
}

NimboStatus ReadDiagnosticConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                 const RansomwareConfig& production, RansomwareConfig& diagnostic) {
  diagnostic.mbr = false;
  diagnostic.canary = false;
  diagnostic.dumpProcess = false;

  bool supported = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "ransomware.supported", supported);

  // Where the policy supports the feature, diagnostics run only beside a
  // production configuration that is on.
  std::string text = "off";
  if (!(supported && IsOff(production))) {
    (void)PolicyMetadata::GetDiagnosticString(policy, response, "ransomware.mode", text);
  }
  diagnostic.mode = text == "detect" ? "detect" : "off";

  if (diagnostic.mode == "detect") {
    if (!supported || production.mbr) {
      diagnostic.mbr = true;
      (void)PolicyMetadata::GetDiagnosticBool(policy, response, "ransomware.mbr", diagnostic.mbr);
    }
    if (!supported || production.canary) {
      diagnostic.canary = true;
      (void)PolicyMetadata::GetDiagnosticBool(policy, response, "ransomware.canary",
                                              diagnostic.canary);
    }
  }

  TK_LOG(kLogInfo, "Ransomware diagnostic config:");
  TK_LOG(kLogInfo, "    Overall protection mode: %s", diagnostic.mode.c_str());
  TK_LOG(kLogInfo, "    MBR write protection:    %s", YesNo(diagnostic.mbr));
  TK_LOG(kLogInfo, "    Canary file detection:   %s", YesNo(diagnostic.canary));
  return kStatusSuccess;
}

}  // namespace PolicyRansomware

NimboStatus PolicyConfig::RansomwareSection::Read(const Quorvel::QuorvelMap& policy,
                                                  Quorvel::QuorvelMap& response, PolicyState&,
                                                  ArtifactMap&) {
  // An unknown production mode is answered by the reader itself and leaves
  // production off; the diagnostic set is read regardless.
  (void)PolicyRansomware::ReadProductionConfig(policy, response, production);
  (void)PolicyRansomware::ReadDiagnosticConfig(policy, response, production, diagnostic);
  enabled = diagnostic.mode != "off" || production.mode != "off";
  return kStatusSuccess;
}
