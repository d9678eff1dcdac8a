// The "deviceControl" section reader: the USB storage mode of device
// control, its enabled switch and the filter-images switch.

#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string PolicyConfig::DeviceControlSection::Name() const { return "deviceControl"; }

NimboStatus PolicyConfig::DeviceControlSection::Read(const Quorvel::QuorvelMap& policy,
                                                     Quorvel::QuorvelMap& response, PolicyState&,
                                                     ArtifactMap&) {
  enabled = false;
  auditMode = false;
  blockExecuteMode = false;
  readOnlyMode = false;
  blockMode = false;

  bool recognised = true;
  Quorvel::QuorvelMap scratch;
  if (PolicyMetadata::GetWindowsMap(policy, response, "device_control", scratch) !=
      kStatusSuccess) {
    TK_LOG(kLogWarning, "No device control configuration found, defaulting to disabled");
  } else {
    // Modes are compared byte for byte: case and blanks matter.
    std::string mode;
    (void)PolicyMetadata::GetWindowsString(policy, response, "device_control.usb_storage", mode);
    if (mode == "audit") {
      auditMode = true;
    } else if (mode == "read_only") {
      readOnlyMode = true;
    } else if (mode == "no_execute") {
      blockExecuteMode = true;
    } else if (mode == "deny_all") {
      blockMode = true;
    } else {
      recognised = false;
      Response::SetActionResult(response, Response::kLoadConfig,
                                "Unknown device control USB storage mode (" + mode + ")",
                                Response::kActionFailure);
    }

    (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.device_control.filter_images",
                                         filterImages);
    if (recognised) {
      (void)PolicyMetadata::GetWindowsBool(policy, response, "device_control.enabled", enabled);
    } else {
      enabled = false;
    }
  }

  if (recognised) {
    Response::SetActionResult(response, Response::kConfigureDeviceControl,
                              "Successfully read device control configuration",
                              Response::kActionSuccess);
  }

  TK_LOG(kLogInfo, "Read the device control config:");
  TK_LOG(kLogInfo, "    Enabled:  %s", YesNo(enabled));
  TK_LOG(kLogInfo, "    Audit mode:  %s", YesNo(auditMode));
  TK_LOG(kLogInfo, "    Block execute mode:  %s", YesNo(blockExecuteMode));
  TK_LOG(kLogInfo, "    Read only mode:  %s", YesNo(readOnlyMode));
  TK_LOG(kLogInfo, "    Block mode:  %s", YesNo(blockMode));
  TK_LOG(kLogInfo, "    Filter images:  %s", YesNo(filterImages));
  return kStatusSuccess;
}
