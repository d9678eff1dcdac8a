// The verdict on a scanned process: the alerts of each kind, their
// suppression (trust, exceptions, the same names in the same pid within 5
// minutes), the rollback of what the process did (diagnostic alerts as a
// simulation, production ones in prevention after the end of the process),
// the end-user popup of a production alert and the reputation lookup of
// every alert sent.
#include <algorithm>

#include "core/logging/logging.h"
#include "eventlib/event.h"
#include "platform/process/process_control.h"
#include "policy/lists/policy_lists.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/memory_scan_internal.h"
#include "protections/memory/process_queue.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/populators.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/alerts/signatures/malware_signature.h"
#include "rules/alerts/signatures/yara_signature_matches.h"
#include "winemu/base/clock.h"
#include "winemu/security/sessions.h"

namespace MemoryProtection::MemoryScan {
namespace {

constexpr uint32_t kRiskPrevented = 73;
// Used for detections, and also for a prevention whose kill failed: a threat still running ranks
// above one that was stopped.
constexpr uint32_t kRiskOther = 99;

// Gives 0 when the event or its pid is missing, so callers need no check of their own.
uint32_t PidOf(const ScanContext& context) {
  return context.event != nullptr && context.event->HasPid() ? context.event->GetPid() : 0;
}

// The scanned process's unique pid: an exec without a fork keeps the pid
// for another process, whose alerts are its own.
std::string UniquePidOf(const ScanContext& context) {
  return context.event != nullptr ? MemoryProtection::UniquePidOf(*context.event) : std::string();
}

std::string MessageOf(const ScanContext& context) {
  return context.event != nullptr && context.event->HasEventMessage()
             ? context.event->GetEventMessage()
             : std::string();
}

// Trust is asked first, then exceptions, then the history; the first that applies ends the check.
// The names and the mode matter only for the history.
bool Suppressed(const ScanContext& context, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                const std::string& names, bool production) {
  if (Trust::HasTrustLists() && Trust::IsTrusted(*alert)) {
    TK_LOG(kLogDebug, "Trusting %s on account of trust status.", MessageOf(context).c_str());
    return true;
  }
  if (Exceptionlist::IsException(*alert)) {
    TK_LOG(kLogDebug, "Ignoring %s on account of exception status.", MessageOf(context).c_str());
    return true;
  }
  if (WasAlreadyAlerted(PidOf(context), UniquePidOf(context), names, production)) {
    TK_LOG(kLogDebug, "Ignoring previously alerted %s for pid(%d), names(%s).",
           MessageOf(context).c_str(), static_cast<int>(PidOf(context)), names.c_str());
    return true;
  }
  return false;
}

// The popup of a production alert: the process, its session (left 0 when
// it cannot be found) and path, and the primary signature's name.
MemoryPopup PopupOf(const ScanContext& context, const Quorvel::QuorvelMap& alert) {
  MemoryPopup popup;
  popup.pid = PidOf(context);
  winemu::DWORD session = 0;
  // The session is copied only when the lookup succeeds, so a process that has gone leaves the
  // popup's own default.
  if (winemu::ProcessIdToSessionId(popup.pid, &session)) popup.session = session;
  if (context.event != nullptr && context.event->HasProcessPath()) {
    popup.processPath = context.event->GetProcessPath();
  }
  (void)alert.GetStringByPath("process.Ext.memory_region.malware_signature.primary.signature.name",
                              popup.text);
  return popup;
}

}  // namespace

// An entry still counts in the millisecond it expires. The answer is worked out before the purge,
// because erasing entries could invalidate the iterator. Purging here, at most once per interval,
// keeps lookups from walking the whole map each time.
bool ExpiringKeySet::Contains(const std::string& key) {
  Mutex::SrwExclusiveGuard guard(lock_);
  const uint64_t now = winemu::GetTickCount64();
  auto found = expiries_.find(key);
  const bool present = found != expiries_.end() && found->second >= now;
  if (lastPurge_ + purgeIntervalMs_ < now) {
    std::erase_if(expiries_, [&](const auto& entry) { return entry.second < now; });
    lastPurge_ = now;
  }
  return present;
}

// Inserting a known key renews its lifetime. When the set goes over capacity, expired entries are
// dropped first, and only if there were none does the entry nearest its expiry give way.
void ExpiringKeySet::Insert(const std::string& key) {
  Mutex::SrwExclusiveGuard guard(lock_);
  const uint64_t now = winemu::GetTickCount64();
  expiries_[key] = now + lifetimeMs_;
  if (expiries_.size() <= capacity_) return;
  const size_t before = expiries_.size();
  std::erase_if(expiries_, [&](const auto& entry) { return entry.second < now; });
  // The set was at most one over its capacity, so removing a single entry is enough to bring it
  // back within the limit.
  if (expiries_.size() != before) {
    lastPurge_ = now;
    return;
  }
  auto earliest =
      std::min_element(expiries_.begin(), expiries_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (earliest != expiries_.end()) expiries_.erase(earliest);
}

void ExpiringKeySet::Clear() {
  Mutex::SrwExclusiveGuard guard(lock_);
  expiries_.clear();
  lastPurge_ = 0;
}

// The names must equal the last recorded string exactly: a scan that finds one more signature is
// alerted again. Production and diagnostic names are kept apart, so an alert of one kind does not
// silence the other.
bool WasAlreadyAlerted(uint32_t pid, const std::string& unique_pid, const std::string& names,
                       bool production) {
  ModuleState& module = Module();
  Mutex::SrwSharedGuard guard(module.historyLock);
  // The key holds the unique pid too, so a process that reuses a pid starts with no history.
  auto found = module.history.find({pid, unique_pid});
  if (found == module.history.end()) return false;
  if (winemu::GetTickCount64() >= found->second.tick + kRepeatWindowMs) return false;
  return (production ? found->second.productionNames : found->second.diagnosticNames) == names;
}

// Only trims memory. An entry exactly at the end of its window survives this pass, though
// WasAlreadyAlerted no longer honours it.
void AgeAlertHistory() {
  ModuleState& module = Module();
  const uint64_t now = winemu::GetTickCount64();
  Mutex::SrwExclusiveGuard guard(module.historyLock);
  std::erase_if(module.history,
                [&](const auto& entry) { return entry.second.tick + kRepeatWindowMs < now; });
}

void ClearAlertHistoryForTesting() {
  ModuleState& module = Module();
  {
    Mutex::SrwExclusiveGuard guard(module.historyLock);
    module.history.clear();
  }
  module.productionReported.Clear();
  module.diagnosticReported.Clear();
}

NimboStatus GetSignatureNames(const Quorvel::QuorvelMap& alert, std::string& out) {
  return alert.GetStringByPath("process.Ext.memory_region.malware_signature.all_names", out);
}

// Fills in the memory-specific part of an alert that the builder is putting together. It also
// changes the context: the region of this mode gains its signature and may lose its sample bytes.
NimboStatus PopulateAlertFields(ScanContext& context, std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                bool production) {
  if (alert == nullptr) return kStatusInvalidParameter;
  Quorvel::QuorvelMap& document = *alert;
  (void)document.SetStringByPath("event.code", true, "memory_signature");
  Quorvel::QuorvelMap event;
  (void)document.GetOrAddMap("event", event);
  (void)event.AppendString("category", "process");
  (void)event.AppendString("type", "start");
  // Reflects the policy, as nothing has been killed yet. If the kill fails later,
  // KillMaliciousProcess corrects the outcome and scores.
  const bool prevented = production && context.productionPrevent;
  (void)event.AppendString("type", prevented ? "denied" : "allowed");
  const uint32_t score = prevented ? kRiskPrevented : kRiskOther;
  (void)event.SetU32("risk_score", score);
  (void)event.SetU32("severity", score);
  const char* title =
      prevented ? "Memory Threat Prevention Alert" : "Memory Threat Detection Alert";

  std::shared_ptr<Quorvel::QuorvelMap>& region =
      production ? context.productionRegion : context.diagnosticRegion;
  if (region != nullptr) {
    const YaraLib::RuleMatches& matches =
        production ? context.productionMatches : context.diagnosticMatches;
    (void)AlertDetails::AddMalwareSignature(document, *region,
                                            AlertDetails::ToSignatureMatches(matches), nullptr);
    std::string names;
    (void)region->GetStringByPath("malware_signature.all_names", names);
    {
      // Each key set locks itself per call, but checking and then inserting are two calls. Holding
      // the settings lock over both keeps two scans with the same names from both attaching the
      // sample.
      Mutex::LockGuard guard(SettingsLock());
      const Settings& settings = GetSettings();
      ExpiringKeySet& reported =
          production ? Module().productionReported : Module().diagnosticReported;
      // The sample bytes go out with the first alert for a set of names and then not again until
      // the key expires. Production needs sample collection switched on, while diagnostic only
      // needs the settings to be configured.
      const bool allowed = production ? settings.collectSamples : settings.configured;
      if (!allowed || reported.Contains(names)) {
        (void)region->Remove("bytes_compressed");
        (void)region->SetBool("bytes_compressed_present", false);
      } else {
        reported.Insert(names);
      }
    }
    Quorvel::QuorvelMap process;
    (void)document.GetOrAddMap("process", process);
    Quorvel::QuorvelMap ext;
    (void)process.GetOrAddMap("Ext", ext);
    // The region stays with the context, so the alert gets a copy, taken after the sample bytes
    // were kept or removed.
    Quorvel::QuorvelMap copy;
    (void)copy.CopyFrom(*region);
    (void)ext.SetMapMoved("memory_region", std::move(copy));
  }
  std::string name;
  (void)document.GetStringByPath(
      "process.Ext.memory_region.malware_signature.primary.signature.name", name);
  std::string message = title;
  // The signature name is found only once the region is in the document. Without a region or a
  // name the message is the bare title.
  if (!name.empty()) message += ": " + name;
  (void)document.SetStringMoved("message", std::move(message));
  return kStatusSuccess;
}

NimboStatus BuildScanAlert(ScanContext& context, bool production,
                           std::shared_ptr<Quorvel::QuorvelMap>& alert) {
  AlertBuilder builder;
  if (context.withProcessFields) {
    builder.AddPopulator(Alerts::Populator::ProcessAndUserInfo{PidOf(context), kLookupFlags});
  }
  // The lambda refers to the context without owning it, which holds because the builder is used
  // and destroyed inside this function.
  builder.AddPopulator([&context](std::shared_ptr<Quorvel::QuorvelMap>& document, bool kind) {
    return PopulateAlertFields(context, document, kind);
  });
  return production ? builder.BuildProductionAlert(alert) : builder.BuildDiagnosticAlert(alert);
}

// Always returns success. The result is seen in the counters, in the alert's outcome and scores,
// and in the popup's action.
NimboStatus KillMaliciousProcess(ScanContext& context, std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                 MemoryPopup& popup) {
  const uint32_t pid = PidOf(context);
  bool failed = false;
  bool critical = false;
  const NimboStatus check = PlatformProcesses::IsProcessCriticalByPid(pid, critical);
  if (check != kStatusSuccess) {
    TK_LOG(kLogDebug, "Unable to check if a process(%d) is critical: %s", static_cast<int>(pid),
           NimboStatusToString(check));
    // A process that could not be found has already ended, so this is no failure: Terminate is
    // skipped and the process is counted among the kills. Any other error leaves it unknown
    // whether the process is critical, and it is then not killed.
    failed = check != kStatusRequestedProcessWasNotFound;
  } else if (critical) {
    TK_LOG(kLogDebug, "Refuse to kill a critical process(%d).", static_cast<int>(pid));
    failed = true;
  }
  if (!failed && check == kStatusSuccess) {
    const NimboStatus status = Host()->Terminate(context.processHandle, kVirusInfectedExitCode);
    // A process that is still there after the kill was not stopped: only a
    // process that had already gone counts as done besides success.
    if (status != kStatusSuccess && status != kStatusRequestedProcessWasNotFound) {
      TK_LOG(kLogInfo, "Unable to terminate a process(%d) with malicious payload: %s",
             static_cast<int>(pid), NimboStatusToString(status));
      failed = true;
    }
  }
  if (failed) {
    GetCounters().failedKills.fetch_add(1);
    // The alert was built as a prevention with a score of 73; a failed kill raises it to 99 and
    // marks the outcome as failed.
    if (alert != nullptr) {
      (void)AlertDetails::SetEventOutcome(false, alert);
      (void)alert->SetU64ByPath("event.risk_score", true, kRiskOther);
      (void)alert->SetU64ByPath("event.severity", true, kRiskOther);
    }
  } else {
    GetCounters().kills.fetch_add(1);
  }
  // A failed kill is still a prevention the user is told was attempted.
  popup.action = 2;
  return kStatusSuccess;
}

// Handles diagnostic matches first and production ones after, since only the latter may end the
// process. Each kind builds its own alert, and both leave their names for the history entry
// written at the end.
NimboStatus EvaluateMatches(ScanContext& context) {
  // Declared outside the branches because the history needs them; a kind without matches records
  // an empty string.
  std::string diagnostic_names;
  std::string production_names;
  const std::shared_ptr<MemoryHost> host = Host();
  if (!context.diagnosticMatches.empty()) {
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    (void)BuildScanAlert(context, false, alert);
    if (alert != nullptr) {
      (void)AddEndpointMap(alert, context.configObject);
      (void)GetSignatureNames(*alert, diagnostic_names);
      // The names are read before this check, so they reach the history even when the alert is
      // suppressed.
      if (!Suppressed(context, alert, diagnostic_names, false)) {
        host->RollbackForAlert(alert, false);
        (void)host->LookUpReputation(Alerts::kReputationMemorySignature, *alert, true);
        GetCounters().diagnosticAlerts.fetch_add(1);
        host->SendAlert(alert);
      }
    }
  }
  if (!context.productionMatches.empty()) {
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    (void)BuildScanAlert(context, true, alert);
    if (alert != nullptr) {
      (void)AddEndpointMap(alert, context.configObject);
      (void)GetSignatureNames(*alert, production_names);
      if (!Suppressed(context, alert, production_names, true)) {
        // Gathered before the kill, while the pid can still lead to a session.
        MemoryPopup popup = PopupOf(context, *alert);
        // The kill comes before the rollback, so that a stopped process cannot redo what is being
        // undone, and before the alert is sent, as it may change the alert's scores.
        if (context.productionPrevent) {
          (void)KillMaliciousProcess(context, alert, popup);
          host->RollbackForAlert(alert, true);
        } else {
          popup.action = 1;
        }
        if (host->NotifyUser(popup) != kStatusSuccess) {
          TK_LOG(kLogDebug, "Failed to spawn end user pop for memory scan.");
        }
        (void)host->LookUpReputation(Alerts::kReputationMemorySignature, *alert, false);
        GetCounters().productionAlerts.fetch_add(1);
        host->SendAlert(alert);
      }
    }
  }
  ModuleState& module = Module();
  Mutex::SrwExclusiveGuard guard(module.historyLock);
  // Written after each evaluation, sent or suppressed, so a repeat restarts the window. With a
  // window of 5 minutes, the same names found at minutes 0, 4 and 8 give one alert: at minute 8
  // the last entry is 4 minutes old.
  module.history[{PidOf(context), UniquePidOf(context)}] = {
      winemu::GetTickCount64(), std::move(production_names), std::move(diagnostic_names)};
  return kStatusSuccess;
}

}  // namespace MemoryProtection::MemoryScan
