#include "protections/ransomware/process_records.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/logging/unit_trace.h"
#include "events/cache/process_cache.h"
#include "policy/lists/policy_lists.h"
#include "protections/ransomware/event_intake.h"
#include "protections/ransomware/ransomware_alert.h"
#include "protections/ransomware/ransomware_lua_state.h"
#include "rules/alerts/internal/alert_host.h"
#include "winemu/base/clock.h"

namespace ProcessFunctions {
namespace {

constexpr const char* kUnit = "ProcessFunctions";

struct Records {
  std::shared_mutex map_lock;
  std::map<uint32_t, ProcessPtr> processes;
  std::shared_mutex running_lock;
  // pid -> the unique pid of the image it runs (empty: unknown).
  std::unordered_map<uint64_t, std::string> running;
  std::shared_mutex ended_lock;
  std::unordered_set<uint64_t> ended;
  // Ended processes a monitor pass found and left for the next one (under
  // ended_lock).
  std::unordered_set<uint64_t> ended_seen;
  std::shared_mutex threads_lock;
  std::map<uint32_t, uint32_t> threads;
};

Records& Get() {
  static Records* records = new Records();
  return *records;
}

WString LastComponent(const WString& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == WString::npos ? path : path.substr(at + 1);
}

// The process cache of the alert builders (a test's own while it installs
// one), else the program's.
Events::Cache::ProcessCache& RecordsProcessCache() { return Alerts::Host()->Cache(); }

bool IsExcepted(const Quorvel::QuorvelMap& document) {
  return Exceptionlist::IsException(document) ||
         (Trust::HasTrustLists() && Trust::IsTrusted(document));
}

// The process an item names: its own unique pid, else the one the process
// cache gives the pid's live process; empty when neither knows it.
std::string IdentityOf(uint32_t pid, const std::string& unique_pid) {
  if (!unique_pid.empty()) return unique_pid;
  std::string live;
  if (RecordsProcessCache().LiveUniquePid(pid, live)) return live;
  return std::string();
}

// Whether a record (or running entry) of the pid's process `held` is of the
// process `asked` names, both as IdentityOf gives them. Two identities are
// one process when equal; where one side is unknown, the pid's process is
// taken for the same one only while no end of the pid was reported since:
// after an end the pid may be another run's (a reused pid) or its next
// image's, and an unknown identity proves neither.
bool SameImage(uint32_t pid, const std::string& held, const std::string& asked) {
  if (held == asked) return true;
  if (!held.empty() && !asked.empty()) return false;
  return !IsEnded(pid);
}

NimboStatus MakeRecord(ProcessPtr& out, uint32_t pid, const std::string& unique_pid, bool replaces);

}  // namespace

NimboStatus GetOrCreateProcess(ProcessPtr& out, uint32_t pid, const std::string& unique_pid) {
  const std::string identity = IdentityOf(pid, unique_pid);
  Records& r = Get();
  std::unique_lock<std::shared_mutex> hold(r.map_lock);
  auto found = r.processes.find(pid);
  if (found != r.processes.end() && SameImage(pid, found->second->unique_pid, identity)) {
    // A record made before its process was known learns who it is.
    if (found->second->unique_pid.empty() && !identity.empty()) {
      std::unique_lock<std::shared_mutex> record(found->second->lock);
      found->second->unique_pid = identity;
    }
    out = found->second;
    return kStatusSuccess;
  }
  return MakeRecord(out, pid, identity, found != r.processes.end());
}

NimboStatus GetOrCreateCurrentProcess(ProcessPtr& out, uint32_t pid) {
  {
    Records& r = Get();
    std::shared_lock<std::shared_mutex> hold(r.map_lock);
    auto found = r.processes.find(pid);
    if (found != r.processes.end()) {
      out = found->second;
      return kStatusSuccess;
    }
  }
  return GetOrCreateProcess(out, pid, std::string());
}

namespace {

// Makes the pid's record of the process `unique_pid` names (under the
// records' lock), in place of the record of another process of the pid.
NimboStatus MakeRecord(ProcessPtr& out, uint32_t pid, const std::string& unique_pid,
                       bool replaces) {
  Records& r = Get();
  auto process = std::make_shared<Ransomware::RansomwareProcess>();
  if (process == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidFile);
  process->pid = pid;
  process->unique_pid = unique_pid;
  process->replaced_image = replaces;
  // The image is the process cache's, an ended process's too; nothing is
  // read from the live process here (a file event's own process path fills
  // a record the cache could not). An image the record names is looked up
  // by its identity: the pid's live entry may be of a later image.
  Events::Cache::ProcessCachePtr cached;
  if (RecordsProcessCache().GetProcess(pid, cached, Events::Cache::kIncludeRetired) ==
          kStatusSuccess &&
      cached != nullptr && !unique_pid.empty() && cached->HasUniquePid() &&
      cached->GetUniquePid() != unique_pid) {
    cached.reset();
  }
  if (cached != nullptr && process->unique_pid.empty() && cached->HasUniquePid()) {
    process->unique_pid = cached->GetUniquePid();
  }
  if (cached != nullptr && cached->HasProcessPath() && !cached->GetProcessPath().empty()) {
    process->image_path = cached->GetProcessPath();
    const WString name = LastComponent(process->image_path);
    if (!name.empty()) process->image_file_name = name;
  }
  (void)ComputeExceptionFlags(process);
  r.processes.insert_or_assign(pid, process);
  out = std::move(process);
  return kStatusSuccess;
}

}  // namespace

NimboStatus ComputeExceptionFlags(const ProcessPtr& process) {
  if (process == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  if (process->flags_computed) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  std::shared_ptr<Quorvel::QuorvelMap> probe;
  TK_UNIT_RETURN_IF_ERROR(kUnit,
                          RansomwareAlert::Build(probe, process->pid, RansomwareAlert::kOriginMbr,
                                                 RansomwareAlert::kKindProduction, nullptr));
  {
    // Kept for the boot-sector guard, whose writer waits while it builds.
    auto fields = std::make_shared<Quorvel::QuorvelMap>();
    Quorvel::QuorvelMap part;
    for (const char* key : {"process", "user"}) {
      Quorvel::QuorvelMap copy;
      if (probe->GetMap(key, part) == kStatusSuccess && copy.CopyFrom(part) == kStatusSuccess) {
        (void)fields->SetMapMoved(key, std::move(copy));
      }
    }
    process->probe_fields = std::move(fields);
  }
  Quorvel::QuorvelMap ransomware;
  TK_UNIT_RETURN_IF_ERROR(kUnit, probe->GetOrAddMap("Ransomware", ransomware));
  struct Variant {
    const char* feature;
    bool diagnostic;
    uint8_t bit;
  };
  static constexpr Variant kVariants[] = {
      {"behavior", false, Ransomware::kBehaviorExceptedProduction},
      {"canary", false, Ransomware::kCanaryExceptedProduction},
      {"mbr", false, Ransomware::kMbrExceptedProduction},
      {"mbr", true, Ransomware::kMbrExceptedDiagnostic},
      {"canary", true, Ransomware::kCanaryExceptedDiagnostic},
      {"behavior", true, Ransomware::kBehaviorExceptedDiagnostic},
  };
  uint8_t bits = 0;
  for (const Variant& variant : kVariants) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, ransomware.SetString("feature", variant.feature));
    if (variant.diagnostic) {
      Quorvel::QuorvelMap rule;
      TK_UNIT_RETURN_IF_ERROR(kUnit, probe->GetOrAddMap("rule", rule));
      TK_UNIT_RETURN_IF_ERROR(kUnit, rule.SetString("dataset", "diagnostic"));
    }
    if (IsExcepted(*probe)) bits |= variant.bit;
  }
  const uint8_t production_both =
      Ransomware::kBehaviorExceptedProduction | Ransomware::kCanaryExceptedProduction;
  const uint8_t diagnostic_both =
      Ransomware::kBehaviorExceptedDiagnostic | Ransomware::kCanaryExceptedDiagnostic;
  if ((bits & production_both) == production_both) bits |= Ransomware::kProductionDone;
  if ((bits & diagnostic_both) == diagnostic_both) bits |= Ransomware::kDiagnosticDone;
  process->flags |= bits;
  process->flags_computed = true;
  return kStatusSuccess;
}

NimboStatus CheckAlertException(const std::shared_ptr<Ransomware::RansomwareAlertRecord>& alert,
                                const std::shared_ptr<Quorvel::QuorvelMap>& document,
                                const ProcessPtr& process) {
  if (alert == nullptr || document == nullptr || process == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  }
  uint8_t bit = 0;
  switch (alert->subtype) {
    case Ransomware::AlertSubtype::kMbr:
      bit = alert->diagnostic ? Ransomware::kMbrExceptedDiagnostic
                              : Ransomware::kMbrExceptedProduction;
      break;
    case Ransomware::AlertSubtype::kBehavior:
      bit = alert->diagnostic ? Ransomware::kBehaviorExceptedDiagnostic
                              : Ransomware::kBehaviorExceptedProduction;
      break;
    case Ransomware::AlertSubtype::kCanary:
      bit = alert->diagnostic ? Ransomware::kCanaryExceptedDiagnostic
                              : Ransomware::kCanaryExceptedProduction;
      break;
  }
  if (HasExceptionFlags(process, bit)) {
    alert->suppressed = true;
    return kStatusSuccess;
  }
  if (!IsExcepted(*document)) return kStatusSuccess;
  alert->suppressed = true;
  TK_UNIT_RETURN_IF_ERROR(kUnit, SetExceptionFlags(process, bit));
  if (alert->subtype == Ransomware::AlertSubtype::kMbr) return kStatusSuccess;
  const uint8_t both =
      alert->diagnostic
          ? (Ransomware::kBehaviorExceptedDiagnostic | Ransomware::kCanaryExceptedDiagnostic)
          : (Ransomware::kBehaviorExceptedProduction | Ransomware::kCanaryExceptedProduction);
  if (HasExceptionFlags(process, both)) {
    TK_UNIT_RETURN_IF_ERROR(
        kUnit, SetExceptionFlags(process, alert->diagnostic ? Ransomware::kDiagnosticDone
                                                            : Ransomware::kProductionDone));
  }
  return kStatusSuccess;
}

NimboStatus GetProcessImagePath(uint32_t pid, WString& out) {
  Records& r = Get();
  std::shared_lock<std::shared_mutex> hold(r.map_lock);
  auto found = r.processes.find(pid);
  if (found == r.processes.end()) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  std::shared_lock<std::shared_mutex> record(found->second->lock);
  out = found->second->image_path;
  return kStatusSuccess;
}

ProcessPtr FindProcess(uint32_t pid, const std::string& unique_pid) {
  const std::string identity = IdentityOf(pid, unique_pid);
  Records& r = Get();
  std::shared_lock<std::shared_mutex> hold(r.map_lock);
  auto found = r.processes.find(pid);
  if (found == r.processes.end() || !SameImage(pid, found->second->unique_pid, identity)) {
    return nullptr;
  }
  return found->second;
}

NimboStatus SetExceptionFlags(const ProcessPtr& process, uint8_t bits) {
  if (process == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  std::unique_lock<std::shared_mutex> hold(process->lock);
  process->flags |= bits;
  return kStatusSuccess;
}

bool HasExceptionFlags(const ProcessPtr& process, uint8_t mask) {
  if (process == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
    return false;
  }
  std::shared_lock<std::shared_mutex> hold(process->lock);
  if (!process->flags_computed) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidValue);
    return false;
  }
  return (process->flags & mask) == mask;
}

NimboStatus RememberPath(const Ransomware::RansomwareWorkItem& item) {
  ProcessPtr process;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetOrCreateProcess(process, item.pid, item.unique_pid));
  std::unique_lock<std::shared_mutex> hold(process->lock);
  if (process->image_path.empty() && !item.process_path.empty()) {
    process->image_path = item.process_path;
    process->image_file_name = LastComponent(item.process_path);
  }
  auto& paths = process->recent_paths;
  bool present = false;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (*it == item.file_path) {
      paths.erase(it);
      present = true;
      break;
    }
  }
  if (!present && paths.size() >= Ransomware::RansomwareProcess::kMaxRecentPaths) {
    paths.pop_front();
  }
  paths.push_back(item.file_path);
  return kStatusSuccess;
}

void ClearProcesses() {
  std::map<uint32_t, ProcessPtr> dropped;
  Records& r = Get();
  std::unique_lock<std::shared_mutex> hold(r.map_lock);
  dropped.swap(r.processes);
}

void InsertRunning(uint32_t pid, const std::string& unique_pid) {
  Records& r = Get();
  std::unique_lock<std::shared_mutex> hold(r.running_lock);
  r.running.insert_or_assign(pid, unique_pid);
}

void ReplaceRunning(const std::unordered_set<uint64_t>& pids) {
  Records& r = Get();
  // A pid that still runs keeps the identity its start gave it; a pid first
  // seen in the list is the process the process cache knows on it, if any.
  std::unordered_map<uint64_t, std::string> first_seen;
  {
    std::shared_lock<std::shared_mutex> hold(r.running_lock);
    for (uint64_t pid : pids) {
      if (r.running.count(pid) == 0) first_seen.emplace(pid, std::string());
    }
  }
  for (auto& [pid, identity] : first_seen) {
    identity = IdentityOf(static_cast<uint32_t>(pid), std::string());
  }
  std::unique_lock<std::shared_mutex> hold(r.running_lock);
  decltype(r.running) running;
  for (uint64_t pid : pids) {
    auto known = r.running.find(pid);
    if (known != r.running.end()) {
      running.emplace(pid, std::move(known->second));
    } else {
      auto seen = first_seen.find(pid);
      running.emplace(pid, seen != first_seen.end() ? seen->second : std::string());
    }
  }
  r.running = std::move(running);
}

bool RunsProcess(uint32_t pid, const std::string& unique_pid) {
  if (unique_pid.empty()) return false;
  Records& r = Get();
  std::shared_lock<std::shared_mutex> hold(r.running_lock);
  auto found = r.running.find(pid);
  return found != r.running.end() && found->second == unique_pid;
}

bool IsRunningProcess(uint32_t pid, const std::string& unique_pid) {
  const std::string identity = IdentityOf(pid, unique_pid);
  Records& r = Get();
  std::shared_lock<std::shared_mutex> hold(r.running_lock);
  auto found = r.running.find(pid);
  return found != r.running.end() && SameImage(pid, found->second, identity);
}

void MarkEnded(uint32_t pid, const std::string& unique_pid) {
  Records& r = Get();
  {
    // The end of an image that a later start of the pid replaced (an exec
    // without a fork reports the old image's end after the new one's
    // start): the pid still runs.
    std::unique_lock<std::shared_mutex> hold(r.running_lock);
    auto found = r.running.find(pid);
    if (found != r.running.end() && SameImage(pid, found->second, unique_pid)) {
      r.running.erase(found);
    }
  }
  std::unique_lock<std::shared_mutex> hold(r.ended_lock);
  r.ended.insert(pid);
}

bool IsEnded(uint32_t pid) {
  Records& r = Get();
  std::shared_lock<std::shared_mutex> hold(r.ended_lock);
  return r.ended.count(pid) != 0;
}

bool IsFollowedProcess(uint32_t pid, const std::string& unique_pid) {
  const std::string identity = IdentityOf(pid, unique_pid);
  {
    Records& r = Get();
    std::shared_lock<std::shared_mutex> hold(r.running_lock);
    auto found = r.running.find(pid);
    // Running that image; or running another one (an exec without a fork
    // replaced this one): the replaced image's late events are not that
    // image's.
    if (found != r.running.end()) return SameImage(pid, found->second, identity);
  }
  return IsEnded(pid);
}

void SetThreadProcess(uint32_t thread_id, uint32_t pid) {
  Records& r = Get();
  std::unique_lock<std::shared_mutex> hold(r.threads_lock);
  r.threads[thread_id] = pid;
}

void ClearThreadProcesses() {
  Records& r = Get();
  std::unique_lock<std::shared_mutex> hold(r.threads_lock);
  r.threads.clear();
}

bool IsProcessInWork(uint32_t pid) {
  Records& r = Get();
  std::shared_lock<std::shared_mutex> hold(r.threads_lock);
  for (const auto& [thread, busy] : r.threads) {
    if (busy == pid) return true;
  }
  return false;
}

void ForgetScriptData(uint32_t pid) {
  std::string production;
  std::string diagnostic;
  Ransomware::GetMode(production, false);
  Ransomware::GetMode(diagnostic, true);
  for (const bool diag : {false, true}) {
    if ((diag ? diagnostic : production) == Ransomware::kModeOff) continue;
    if (RansomwareLuaState::RemoveProcessData(diag, pid) != kStatusSuccess) {
      const NimboStatus rebuilt = RansomwareLuaState::Rebuild(diag);
      if (rebuilt != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rebuilt);
    }
  }
}

void MonitorPass() {
  Records& r = Get();
  std::vector<uint64_t> ended;
  std::unordered_set<uint64_t> found_before;
  {
    std::shared_lock<std::shared_mutex> hold(r.ended_lock);
    ended.assign(r.ended.begin(), r.ended.end());
    found_before = r.ended_seen;
  }
  // A process's end is reported as it ends, while the file events of its
  // last moments are still being read, sampled and queued: the scripts
  // keep its state until a whole period later, so those events are
  // judged with what came before them.
  std::unordered_set<uint64_t> seen;
  for (uint64_t pid64 : ended) {
    const uint32_t pid = static_cast<uint32_t>(pid64);
    if (found_before.count(pid64) == 0 || IsProcessInWork(pid)) {
      seen.insert(pid64);
      continue;
    }
    {
      // Under the scripts lock: the script worker makes a record of a
      // later image and hands the scripts its items under it, so what goes
      // here is never that image's.
      Ransomware::RansomwareState& state = Ransomware::State();
      Mutex::SrwExclusiveGuard hold(state.scripts_lock);
      {
        std::unique_lock<std::shared_mutex> records(r.map_lock);
        auto found = r.processes.find(pid);
        if (found != r.processes.end() && RunsProcess(pid, found->second->unique_pid)) {
          records.unlock();
          std::unique_lock<std::shared_mutex> hold_ended(r.ended_lock);
          r.ended.erase(pid64);
          continue;
        }
        if (found != r.processes.end()) r.processes.erase(found);
      }
      ForgetScriptData(pid);
    }
    std::unique_lock<std::shared_mutex> hold(r.ended_lock);
    r.ended.erase(pid64);
  }
  std::unique_lock<std::shared_mutex> hold(r.ended_lock);
  r.ended_seen = std::move(seen);
}

uint32_t ProcessMonitorLoop(void* /*context*/) {
  // Both modes go off only in the task's stop, which wakes the wait: one
  // wait per pass, instead of a look at the modes every second. While the
  // intake holds items behind a gap in the ids (it wakes this wait as it
  // starts to), the loop looks every gap's wait and lets them go once it
  // is over: the next file event may be long in coming.
  uint64_t next_pass = 0;
  while (!Ransomware::BothModesOff()) {
    const uint64_t now = winemu::GetTickCount64();
    if (now >= next_pass) {
      MonitorPass();
      next_pass = now + kMonitorPeriodMs;
    }
    Ransomware::ReleaseOverdueOrdering();
    const uint64_t until_pass = next_pass - std::min(next_pass, winemu::GetTickCount64());
    const uint64_t wait =
        Ransomware::OrderingHolds()
            ? std::min<uint64_t>(until_pass, Ransomware::ReorderBuffer::kGapWaitMs)
            : until_pass;
    Ransomware::PacedWait(static_cast<uint32_t>(std::max<uint64_t>(wait, 1)),
                          &Ransomware::BothModesOff);
  }
  return 0;
}

}  // namespace ProcessFunctions
