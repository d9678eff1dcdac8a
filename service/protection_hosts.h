// The program's hosts of the protections: what each protection reaches of
// the features the program runs beside it (the quarantine store, the
// rollback feature, the cloud services, the end-user notifications), and
// the popups of memory threats and behaviour-rule matches as the end-user
// notifications' requests.
// Each is installed once, by its feature's start in the plugin table.
// Thread-safety: the hosts keep no state of their own; each call goes to
// the feature it names, which guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/containment/notifications/end_user_notification.h"
#include "protections/filescore/file_score_host.h"
#include "protections/memory/memory_host.h"
#include "protections/ransomware/verdict_actions.h"
#include "rules/engine/alerts/rule_notification.h"

namespace EndpointCore {

// Malware protection's host in the program: the quarantine store (while its
// manager is published), the rollback feature's rollback of the alert's
// process and its production switch, the cloud malware-score exceptions and
// the end-user notification of a conviction; the rest as malware protection
// does on its own.
class SystemFileScoreHost : public FileScore::StandaloneHost {
 public:
  NimboStatus Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>& alert, uint64_t volume_serial,
                         uint64_t file_index, bool prevented_already) override;
  NimboStatus ExtractQuarantineSample(const WString& path, const WString& destination,
                                      WString& entry_path,
                                      std::vector<std::string>& hashes) override;
  void AfterConfigure() override;
  NimboStatus RollbackForAlert(uint64_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                               bool production) override;
  bool MalwareRollbackEnabled() override;
  bool CloudAllows(const Quorvel::QuorvelMap& alert) override;
  // The popup of the conviction: to every active session with
  // `all_sessions` (always 0), else to the session `session_id` (the
  // notification's status: -237 when the malware popup is off).
  NimboStatus NotifyUser(uint32_t kind, uint32_t outcome, uint64_t pid, uint64_t session_id,
                         const WString& path, bool all_sessions) override;
};

// The end-user notification of a memory threat (the signature name or the
// threat as its text) and of a behaviour-rule match (the rule's name).
EndUserNotification::Notification NotificationOf(const MemoryProtection::MemoryPopup& popup);
EndUserNotification::Notification NotificationOf(const RulesEngine::RulePopup& popup);

// Memory protection's host in the program: the popup of a memory threat in
// its session (the notification's status: -237 when the memory popup is
// off); the rest as memory protection does on its own.
class SystemMemoryHost : public MemoryProtection::StandaloneHost {
 public:
  NimboStatus NotifyUser(const MemoryProtection::MemoryPopup& popup) override;
};

// The rules engine's popups in the program: each in the session of the
// alert's process (the notification's status: -237 when the behaviour
// popup is off).
class SystemRuleNotifier : public RulesEngine::RuleNotifier {
 public:
  NimboStatus Show(const RulesEngine::RulePopup& popup) override;
};

// Ransomware protection's host in the program: the rollback feature's
// rollback of the process, the cloud reputation lookup of the alert (which
// also collects the named files as samples where the policy allows it),
// the pop-up through the end-user notifications; the rest as ransomware
// protection does on its own.
class SystemRansomwareHost : public RansomwareActions::StandaloneHost {
 public:
  NimboStatus Rollback(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                       bool production) override;
  // Asynchronous: a verdict never waits for the answer, which it does not
  // use. The reputation service refuses (kStatusNotPermitted, traced) when
  // the policy turns it off for ransomware alerts.
  NimboStatus Reputation(uint32_t kind, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                         bool diagnostic, const std::vector<WString>& paths) override;
  // The pop-up goes to the session of the process that was found.
  NimboStatus ShowPopup(const RansomwareAlert::PopupRequest& request) override;
};

}  // namespace EndpointCore
