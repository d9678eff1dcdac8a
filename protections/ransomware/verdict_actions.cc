#include "protections/ransomware/verdict_actions.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "platform/process/process_control.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_alert.h"
#include "protections/ransomware/ransomware_dump.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/feature/delayed_enrichment.h"
#include "winemu/files/file_api.h"
#include "winemu/security/sessions.h"

namespace RansomwareActions {
namespace {

constexpr const char* kUnit = "RansomwareLuaState";

std::atomic<uint64_t> g_no_rollback{0};

// A StandaloneHost is in use until another host is installed.
Mutex::Installed<ActionHost>& Installed() {
  static auto* const installed =
      new Mutex::Installed<ActionHost>(std::make_shared<StandaloneHost>());
  return *installed;
}

}  // namespace

NimboStatus StandaloneHost::Terminate(uint32_t pid) {
  return PlatformProcesses::TerminateProcessByPid(pid, 0, kTerminateExitCode, StringLib::Unicode());
}

NimboStatus StandaloneHost::Session(uint32_t pid, uint32_t& session) {
  winemu::DWORD value = 0;
  if (!winemu::ProcessIdToSessionId(pid, &value)) {
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  session = value;
  return kStatusSuccess;
}

NimboStatus StandaloneHost::Rollback(uint32_t, const std::shared_ptr<Quorvel::QuorvelMap>&, bool) {
  return kStatusRequestedFeatureIsNotConfigured;
}

NimboStatus StandaloneHost::Reputation(uint32_t, const std::shared_ptr<Quorvel::QuorvelMap>&, bool,
                                       const std::vector<WString>&) {
  return kStatusRequestedFeatureIsNotConfigured;
}

NimboStatus StandaloneHost::ShowPopup(const RansomwareAlert::PopupRequest&) {
  return kStatusRequestedFeatureIsNotConfigured;
}

void StandaloneHost::Send(const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  Alerts::EnrichAndSend(alert);
}

std::shared_ptr<ActionHost> Host() { return Installed().Get(); }

std::shared_ptr<ActionHost> UseHost(std::shared_ptr<ActionHost> host) {
  return Installed().Use(std::move(host));
}

uint64_t RollbacksUnavailable() { return g_no_rollback.load(); }

bool TerminateAndRecord(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                        const char* what) {
  const NimboStatus status = Host()->Terminate(pid);
  // A process still running after the wait was not stopped.
  const bool ended = status == kStatusSuccess;
  if (ended) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware %s protection successfully terminated %u", what,
                static_cast<unsigned>(pid));
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware %s protection failed to terminate %u", what,
                static_cast<unsigned>(pid));
  }
  std::shared_ptr<Quorvel::QuorvelMap> document = alert;
  (void)AlertDetails::SetEventOutcome(ended, document);
  return ended;
}

NimboStatus RollBack(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                     bool production) {
  const NimboStatus status = Host()->Rollback(pid, alert, production);
  if (status == kStatusRequestedFeatureIsNotConfigured) {
    g_no_rollback.fetch_add(1);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotPermitted);
    return kStatusNotPermitted;
  }
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

NimboStatus LookUpReputation(const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool diagnostic,
                             const std::vector<WString>& paths) {
  // The lookup itself asks whether the policy allows it.
  const NimboStatus status = Host()->Reputation(kReputationKind, alert, diagnostic, paths);
  if (status == kStatusRequestedFeatureIsNotConfigured) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotPermitted);
    return kStatusNotPermitted;
  }
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

void InstallVerdictSink() { Ransomware::SetVerdictSink(&RansomwareLuaState::HandleVerdict); }

}  // namespace RansomwareActions

namespace RansomwareLuaState {
namespace {

// True when the verdict's process had its end reported (its last events are
// judged after it) and its pid no longer runs that process: the pid is gone,
// or another process's by now (another image after an exec without a fork,
// or the pid used again, by another run of the same program too), and is
// not to be ended. The process is named by its pid and unique pid, never by
// its image; a record that names none is no proof that the pid still runs
// it.
bool ReportedEndedElsewhere(const Ransomware::ProcessPtr& process, uint32_t pid) {
  if (!ProcessFunctions::IsEnded(pid)) return false;
  std::string unique_pid;
  {
    std::shared_lock<std::shared_mutex> hold(process->lock);
    unique_pid = process->unique_pid;
  }
  return !ProcessFunctions::RunsProcess(pid, unique_pid);
}

}  // namespace

NimboStatus HandleVerdict(const Ransomware::ProcessPtr& process,
                          const std::shared_ptr<Ransomware::RansomwareAlertRecord>& alert) {
  constexpr const char* kUnit = "RansomwareLuaState";
  if (process == nullptr || alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const std::shared_ptr<RansomwareActions::ActionHost> host = RansomwareActions::Host();
  std::shared_ptr<Quorvel::QuorvelMap> document = std::make_shared<Quorvel::QuorvelMap>();
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, RansomwareAlert::Build(document, process->pid, RansomwareAlert::kOriginBehavior,
                                    alert->diagnostic ? RansomwareAlert::kKindDiagnostic
                                                      : RansomwareAlert::kKindProduction,
                                    alert));
  TK_UNIT_RETURN_IF_ERROR(kUnit, ProcessFunctions::CheckAlertException(alert, document, process));
  if (alert->suppressed) return kStatusSuccess;
  const bool prevent = alert->protection_mode == Ransomware::kModePrevent;
  WString dump_path;
  if (alert->diagnostic) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Emitting diagnostic behavior ransomware alert for %u",
                static_cast<unsigned>(alert->pid));
  } else {
    uint32_t session = 0;
    const NimboStatus session_status = host->Session(alert->pid, session);
    if (session_status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, session_status);
    if (prevent) {
      bool canary_dump = false;
      {
        Ransomware::RansomwareState& state = Ransomware::State();
        Mutex::SrwSharedGuard hold(state.config_lock);
        canary_dump = state.canary_dump;
      }
      if (canary_dump && alert->subtype == Ransomware::AlertSubtype::kCanary &&
          RansomwareMemoryDump::DumpProcess(alert->pid, dump_path) != kStatusSuccess) {
        TK_UNIT_LOG(kUnit, kLogWarning, "Failed to generate process dump for PID=%d",
                    static_cast<int>(alert->pid));
      }
      if (!ReportedEndedElsewhere(process, alert->pid)) {
        (void)RansomwareActions::TerminateAndRecord(alert->pid, document, "behavior");
      } else {
        TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware behavior protection found %u ended already",
                    static_cast<unsigned>(alert->pid));
        (void)AlertDetails::SetEventOutcome(false, document);
      }
    }
    if (session_status == kStatusSuccess) {
      WString image;
      {
        std::shared_lock<std::shared_mutex> hold(process->lock);
        image = process->image_path;
      }
      (void)RansomwareAlert::ShowPopup(alert, image, alert->pid, session);
    }
    TK_UNIT_LOG(kUnit, kLogDebug, "Emitting production behavior ransomware alert for %u",
                static_cast<unsigned>(alert->pid));
  }
  if (alert->diagnostic || prevent) {
    (void)RansomwareActions::RollBack(alert->pid, document, !alert->diagnostic);
  }
  (void)RansomwareActions::LookUpReputation(document, alert->diagnostic, {});
  host->Send(document);
  if (!dump_path.empty() &&
      winemu::GetFileAttributesW(dump_path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES &&
      RansomwareMemoryDump::CompressDump(dump_path) != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Ransomware process dump '%S' compression failed",
                dump_path.c_str());
  }
  return kStatusSuccess;
}

}  // namespace RansomwareLuaState
