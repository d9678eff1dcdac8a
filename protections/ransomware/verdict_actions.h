// What an alerting verdict of a behaviour script leads to
// (RansomwareLuaState::HandleVerdict), and the MBR guard's actions after
// the driver has its answer: the alert, its suppression, and for a
// production verdict in "prevent" mode the dump (canary activity) and the
// end of the process, then the pop-up, the rollback of the process's
// changes, the cloud reputation lookup and the hand-off to alert output.
// A termination counts only when the process has really ended: a process
// still running after the wait is a failed prevention, and the alert's
// event.outcome says "failure".
// The rollback and the reputation lookup belong to features of their own:
// they fill the hooks here; until then each call is counted and skipped.
// Tests replace the termination, the session lookup and the hand-off too.
// Thread-safety: HandleVerdict runs on the script thread under the scripts
// lock; the hooks are copied under their own lock for each call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/wstring.h"

namespace RansomwareActions {

inline constexpr uint32_t kTerminateExitCode = 1;
inline constexpr uint32_t kReputationKind = 4;

struct Hooks {
  // Ends the process (exit code 1, waiting up to 5 s): 0 once it has ended.
  std::function<NimboStatus(uint32_t pid)> terminate;
  // The terminal-services session of the process.
  std::function<NimboStatus(uint32_t pid, uint32_t& session)> session;
  // Rolls back what the process tree changed (production: a production
  // rollback). Empty: not available.
  std::function<NimboStatus(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                            bool production)>
      rollback;
  // The cloud reputation lookup of an alert (kind 4); kStatusNotPermitted when the
  // service is off for this kind. Empty: not available.
  std::function<NimboStatus(uint32_t kind, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                            bool diagnostic, const std::vector<WString>& paths)>
      reputation;
  // Hands the finished alert to enrichment and output.
  std::function<void(const std::shared_ptr<Quorvel::QuorvelMap>& alert)> send;
};

// The hooks in force: the real termination, session lookup and output, no
// rollback, no reputation, unless replaced.
Hooks CurrentHooks();
// Installs `hooks`; an empty member keeps the default of that member.
void SetHooks(const Hooks& hooks);
void ResetHooks();
// Sets only the rollback or only the reputation hook (the features that
// own them install them).
void SetRollbackHook(decltype(Hooks::rollback) hook);
void SetReputationHook(decltype(Hooks::reputation) hook);

// Calls that found no hook.
uint64_t RollbacksUnavailable();
uint64_t ReputationUnavailable();

// Terminates the process and records the outcome in `alert`: true only
// when the process ended. `what` names the feature in the log line
// ("behavior", "mbr").
bool TerminateAndRecord(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                        const char* what);
// The rollback step: the hook's status, kStatusNotPermitted (traced) without one.
NimboStatus RollBack(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                     bool production);
// The reputation step: the hook's status, kStatusNotPermitted (traced) without one.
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
