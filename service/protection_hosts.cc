#include "service/protection_hosts.h"

#include <string_view>

#include "artifacts/cloud/cloud_lookup.h"
#include "host/containment/notifications/end_user_notification.h"
#include "protections/filescore/quarantine/quarantine_feature.h"
#include "protections/rollback/plugin/rollback_plugin.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/feature/reputation_hook.h"

namespace EndpointCore {

NimboStatus SystemFileScoreHost::Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                            uint64_t, uint64_t, bool prevented_already) {
  return ::Quarantine::QueueConviction(alert, prevented_already);
}

NimboStatus SystemFileScoreHost::ExtractQuarantineSample(const WString& path,
                                                         const WString& destination,
                                                         WString& entry_path,
                                                         std::vector<std::string>& hashes) {
  return ::Quarantine::ExtractSample(path, destination, entry_path, hashes);
}

void SystemFileScoreHost::AfterConfigure() { ::Quarantine::RestoreExcepted(); }

NimboStatus SystemFileScoreHost::RollbackForAlert(uint64_t pid,
                                                  const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                                  bool production) {
  return ::Rollback::RollbackOfPid(pid, alert, production);
}

bool SystemFileScoreHost::MalwareRollbackEnabled() { return ::Rollback::ProductionEnabled(); }

// A conviction that the cloud malware-score service lists as an exception
// is trusted (only while the policy turns the cloud lookup on).
bool SystemFileScoreHost::CloudAllows(const Quorvel::QuorvelMap& alert) {
  bool enabled = false;
  std::string url;
  Alerts::Settings().GetCloudLookup(enabled, url);
  return enabled && CloudLookup::IsCloudException(alert);
}

NimboStatus SystemFileScoreHost::NotifyUser(uint32_t kind, uint32_t outcome, uint64_t pid,
                                            uint64_t session_id, const WString& path,
                                            bool all_sessions) {
  EndUserNotification::Notification notification;
  notification.type = kind;
  notification.action = outcome;
  notification.processId = static_cast<uint32_t>(pid);
  notification.sessionId = static_cast<uint32_t>(session_id);
  notification.subject = path;
  if (all_sessions) return EndUserNotification::NotifyAllSessions(notification);
  return EndUserNotification::NotifySession(notification);
}

namespace {

// The request of a protection's popup that names what it found.
EndUserNotification::Notification NamedNotification(uint32_t type, uint32_t action, uint32_t pid,
                                                    uint32_t session, const std::string& found) {
  EndUserNotification::Notification notification;
  notification.type = type;
  notification.action = action;
  notification.processId = pid;
  notification.sessionId = session;
  notification.ruleName = StringLib::Unicode(std::string_view(found));
  return notification;
}

}  // namespace

EndUserNotification::Notification NotificationOf(const MemoryProtection::MemoryPopup& popup) {
  EndUserNotification::Notification notification = NamedNotification(
      EndUserNotification::kMemoryThreat, popup.action, popup.pid, popup.session, popup.text);
  notification.subject = popup.processPath;
  return notification;
}

EndUserNotification::Notification NotificationOf(const RulesEngine::RulePopup& popup) {
  return NamedNotification(EndUserNotification::kMaliciousBehavior, popup.action, popup.pid,
                           popup.session, popup.ruleName);
}

NimboStatus SystemMemoryHost::NotifyUser(const MemoryProtection::MemoryPopup& popup) {
  return EndUserNotification::NotifySession(NotificationOf(popup));
}

NimboStatus SystemRuleNotifier::Show(const RulesEngine::RulePopup& popup) {
  return EndUserNotification::NotifySession(NotificationOf(popup));
}

NimboStatus SystemRansomwareHost::Rollback(uint32_t pid,
                                           const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                           bool production) {
  return ::Rollback::RollbackOfPid(pid, alert, production);
}

NimboStatus SystemRansomwareHost::Reputation(uint32_t,
                                             const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                             bool diagnostic, const std::vector<WString>& paths) {
  if (!alert) return kStatusInvalidParameter;
  std::vector<Alerts::SampleCandidate> candidates;
  for (const WString& path : paths) candidates.push_back({"process.executable", path, nullptr});
  (void)Alerts::LookupAlertReputation(Alerts::kReputationRansomware, "", *alert, diagnostic,
                                      candidates, false);
  return kStatusSuccess;
}

NimboStatus SystemRansomwareHost::ShowPopup(const RansomwareAlert::PopupRequest& request) {
  EndUserNotification::Notification notification;
  notification.type = request.kind;
  notification.action = request.action;
  notification.processId = request.pid;
  notification.sessionId = request.session;
  notification.subject = request.process_path;
  return EndUserNotification::NotifySession(notification);
}

}  // namespace EndpointCore
