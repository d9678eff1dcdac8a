// What an alerting verdict of a behaviour script leads to
// (RansomwareLuaState::HandleVerdict), and the MBR guard's actions after
// the driver has its answer: the alert, its suppression, and for a
// production verdict in "prevent" mode the dump (canary activity) and the
// end of the process, then the pop-up, the rollback of the process's
// changes, the cloud reputation lookup and the hand-off to alert output.
// A termination counts only when the process has really ended: a process
// still running after the wait is a failed prevention, and the alert's
// event.outcome says "failure". A process whose end was reported before
// its verdict is not ended when its pid is gone or runs another program
// than the record's by then: its alert goes, with "failure".
// What the actions reach outside ransomware protection is one ActionHost:
// the rollback, the reputation lookup and the end-user pop-up belong to
// features of their own, and without them each call is counted and skipped.
// Thread-safety: HandleVerdict runs on the script thread under the scripts
// lock; each verdict takes the host in use once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_alert.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/wstring.h"

namespace RansomwareActions {

inline constexpr uint32_t kTerminateExitCode = 1;
inline constexpr uint32_t kReputationKind = 4;

// What the actions reach outside ransomware protection: the end of a
// process, its session, the rollback, reputation and end-user notification
// features above it and the road alerts leave by. The program fills it in
// once (service/, on the rollback feature, the cloud reputation service and
// the end-user notifications); a test installs its
// own for its scope (tktest::RansomwareHostScope, verdict_actions_test_util.h).
class ActionHost {
 public:
  virtual ~ActionHost() = default;
  // Ends the process (exit code 1, waiting up to 5 s): 0 once it has ended.
  [[nodiscard]] virtual NimboStatus Terminate(uint32_t pid) = 0;
  // The terminal-services session of the process.
  [[nodiscard]] virtual NimboStatus Session(uint32_t pid, uint32_t& session) = 0;
  // Rolls back what the process tree changed (production: a production
  // rollback); kStatusRequestedFeatureIsNotConfigured without a rollback feature.
  [[nodiscard]] virtual NimboStatus Rollback(uint32_t pid,
                                             const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                             bool production) = 0;
  // The cloud reputation lookup of an alert (kind 4); kStatusNotPermitted when
  // the service is off for this kind, kStatusRequestedFeatureIsNotConfigured
  // without a reputation service.
  [[nodiscard]] virtual NimboStatus Reputation(uint32_t kind,
                                               const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                               bool diagnostic,
                                               const std::vector<WString>& paths) = 0;
  // Shows the end-user pop-up of a production alert: 0 when it was
  // launched, kStatusRequestedFeatureIsNotConfigured without the end-user
  // notifications.
  [[nodiscard]] virtual NimboStatus ShowPopup(const RansomwareAlert::PopupRequest& request) = 0;
  // Hands the finished alert to enrichment and output.
  virtual void Send(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
};

// Ransomware protection on its own: the real termination and session
// lookup, no rollback, no reputation service and no pop-up
// (kStatusRequestedFeatureIsNotConfigured), alerts out by
// Alerts::EnrichAndSend. The program's host and test hosts derive from it.
class StandaloneHost : public ActionHost {
 public:
  NimboStatus Terminate(uint32_t pid) override;
  NimboStatus Session(uint32_t pid, uint32_t& session) override;
  NimboStatus Rollback(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                       bool production) override;
  NimboStatus Reputation(uint32_t kind, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                         bool diagnostic, const std::vector<WString>& paths) override;
  NimboStatus ShowPopup(const RansomwareAlert::PopupRequest& request) override;
  void Send(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override;
};

// The host in use (a StandaloneHost until another is installed), shared: a
// verdict already acting keeps the host it took.
std::shared_ptr<ActionHost> Host();
// Replaces the host in use (null: the StandaloneHost); returns the previous one.
std::shared_ptr<ActionHost> UseHost(std::shared_ptr<ActionHost> host);

// Calls that found no rollback feature. Seam only tests read: nothing of the
// agent reports it.
uint64_t RollbacksUnavailable();

// Terminates the process and records the outcome in `alert`: true only
// when the process ended. `what` names the feature in the log line
// ("behavior", "mbr").
bool TerminateAndRecord(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                        const char* what);
// The rollback step: the host's status, kStatusNotPermitted (traced and
// counted) without a rollback feature.
NimboStatus RollBack(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                     bool production);
// The reputation step: the host's status, kStatusNotPermitted (traced and
// counted) without a reputation service. The lookup behind the host asks
// whether the policy allows it.
NimboStatus LookUpReputation(const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool diagnostic,
                             const std::vector<WString>& paths);

// Installs HandleVerdict as the verdict seam.
void InstallVerdictSink();

}  // namespace RansomwareActions

namespace RansomwareLuaState {

// Acts on one alerting verdict. kStatusUnexpectedFailure without a process or alert
// record; the builder's or the suppression check's status; else 0.
[[nodiscard]] NimboStatus HandleVerdict(
    const Ransomware::ProcessPtr& process,
    const std::shared_ptr<Ransomware::RansomwareAlertRecord>& alert);

}  // namespace RansomwareLuaState
