// The "endUserNotification" section reader: the popup switch and message
// template of each alert kind, and the image shown in the popups.

#include <string>

#include "core/logging/logging.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/resources_directory.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

constexpr char16_t kImageFileName[] = u"tarnvik-brackwater.png";

struct PopupRow {
  PolicyConfig::PopupSettings PolicyConfig::EndUserNotificationSection::*popup;
  const char* enabledKey;
  const char* messageKey;
  const char* header;
};

// In reading order.
constexpr PopupRow kPopups[] = {
    {&PolicyConfig::EndUserNotificationSection::malwarePopup, "popup.malware.enabled",
     "popup.malware.message", "Malware popup config:"},
    {&PolicyConfig::EndUserNotificationSection::behaviorProtectionPopup,
     "popup.behavior_protection.enabled", "popup.behavior_protection.message",
     "Behavior Protection popup config:"},
    {&PolicyConfig::EndUserNotificationSection::memoryProtectionPopup,
     "popup.memory_protection.enabled", "popup.memory_protection.message",
     "Memory Protection popup config:"},
    {&PolicyConfig::EndUserNotificationSection::ransomwarePopup, "popup.ransomware.enabled",
     "popup.ransomware.message", "Ransomware popup config:"},
    {&PolicyConfig::EndUserNotificationSection::deviceControlPopup, "popup.device_control.enabled",
     "popup.device_control.message", "Device control popup config:"},
};

}  // namespace

std::string PolicyConfig::EndUserNotificationSection::Name() const { return "endUserNotification"; }

NimboStatus PolicyConfig::EndUserNotificationSection::Read(const Quorvel::QuorvelMap& policy,
                                                           Quorvel::QuorvelMap& response,
                                                           PolicyState&, ArtifactMap&) {
  for (const PopupRow& row : kPopups) {
    PopupSettings& popup = this->*row.popup;
    (void)PolicyMetadata::GetWindowsBool(policy, response, row.enabledKey, popup.enabled);
    (void)PolicyMetadata::GetWindowsText(policy, response, row.messageKey, popup.message);
    std::string message;
    (void)popup.message.CopyUtf8(message);
    TK_LOG(kLogInfo, "%s", row.header);
    TK_LOG(kLogInfo, "    enabled:  %s", popup.enabled ? "true" : "false");
    TK_LOG(kLogInfo, "    message:  %s", message.c_str());
  }

  WString directory = InstallLib::GetResourcesDirectory();
  if (!directory.empty() && directory.back() != u'\\') directory += u'\\';
  imagePath = directory + kImageFileName;

  Response::SetActionResult(response, Response::kConfigureUserNotification,
                            "Successfully read user notification configuration",
                            Response::kActionSuccess);
  return kStatusSuccess;
}
