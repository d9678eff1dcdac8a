#include "host/containment/isolation/host_isolation.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "agent/agent_comms.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "core/sync/mutex.h"
#include "core/time/shared_timer.h"
#include "document/json/json_deserializer.h"
#include "driverlink/kernel_commands.h"
#include "host/containment/notifications/end_user_notification.h"
#include "platform/process/process_info.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/host_isolation_support.h"
#include "policy/sections/config_sections.h"
#include "rules/common_schema/agent_state.h"

namespace HostIsolation {
namespace {

constexpr char kSection[] = "hostIsolation";

// Set from the feature's start to its stop: while it runs, the link's
// orphaning lifts isolation.
std::atomic<bool>& OrphaningLifts() {
  static std::atomic<bool> lifts{false};
  return lifts;
}

// The payload of an exception entry: address and mask in host order, then
// the process id (the driver's allow-list entry).
struct ExceptionEntryPayload {
  uint32_t address;
  uint32_t mask;
  uint64_t processId;
};
static_assert(sizeof(ExceptionEntryPayload) == 16);
constexpr uint32_t kExceptionEntryCommandBytes = 32;

// The program's system, shared without ownership (it lives until exit).
std::shared_ptr<IsolationSystem> ProgramSystem() {
  static LinkedSystem* const system = new LinkedSystem();
  return std::shared_ptr<IsolationSystem>(std::shared_ptr<IsolationSystem>(), system);
}

struct IsolationState {
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> isolated{false};
  std::atomic<bool> requested{false};
  std::atomic<bool> orphaned{false};
  std::atomic<bool> allowedByAdvancedPolicy{true};
  // Set once the core run has started every feature (MarkStartupComplete).
  std::atomic<bool> startupComplete{false};
  // The monitor's task on the shared timer; 0 while stopped.
  std::atomic<SharedTimer::TaskId> monitorTask{0};
  // Re-entrant: the section callback refreshes the processes under it.
  Mutex::CriticalSectionLock stateLock;
  int32_t agentPid = 0;
  std::vector<WString> allowedNames;
  std::vector<uint64_t> cachedPids;
  std::vector<std::string> exceptionEntries;
  std::vector<ExceptionIp> exceptionIps;
  // The driver link's isolation lock, taken inside the state lock.
  std::mutex driverLock;
  bool startedNetworkReporting = false;

  // The program's system until another is installed.
  Mutex::Installed<IsolationSystem> system{ProgramSystem()};

  std::mutex statusLock;
  bool configured = false;
  bool allowed = true;
};

IsolationState& State() {
  static auto* state = new IsolationState();
  return *state;
}

std::shared_ptr<IsolationSystem> System() { return State().system.Get(); }

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool EqualIgnoringCase(const WString& a, const WString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

void Report(Quorvel::QuorvelMap& response, const std::string& message,
            Response::ActionStatus status) {
  Response::SetActionResult(response, Response::kConfigureHostIsolation, message, status);
}

void RequestReapply() { PolicyConfig::GetInstance().stored().RequestReapply(); }

// Step of the section callback; the state lock is held.
void ApplyExceptionList(IsolationState& state, Quorvel::QuorvelMap& response,
                        PolicyConfig::ArtifactMap& artifacts) {
  const auto found = artifacts.find(kExceptionListArtifact);
  if (found == artifacts.end()) return;
  const Buffer& content = found->second;
  const std::string_view text(reinterpret_cast<const char*>(content.Data()), content.Size());
  Quorvel::QuorvelMap document;
  if (Quorvel::JsonDeserializer::Deserialize(text, document, 0) != kStatusSuccess) return;
  std::vector<std::string> entries;
  if (ParseExceptionList(document, entries) != kStatusSuccess) return;
  std::vector<ExceptionIp> addresses;
  for (const std::string& entry : entries) {
    ExceptionIp ip;
    if (ParseExceptionAddress(entry, ip)) {
      addresses.push_back(ip);
    } else {
      Report(response, "Host isolation failed to parse and apply exception " + entry,
             Response::kActionFailure);
    }
  }
  if (SendExceptionList(state.cachedPids, addresses) == kStatusSuccess) {
    Report(response, "Activated exception-list IPs for host isolation", Response::kActionSuccess);
  } else {
    Report(response, "Failed to activate exception-list IPs for host isolation",
           Response::kActionFailure);
  }
  state.exceptionEntries = std::move(entries);
  state.exceptionIps = std::move(addresses);
}

// The shared timer's task ("HostIsolationMonitor"): a pass every 5 s of the
// clock, and at once when woken.
void MonitorPass() {
  if (!State().stopRequested.load()) RefreshAllowedProcesses(false);
}

void WakeMonitor() {
  const SharedTimer::TaskId task = State().monitorTask.load();
  if (task != 0) SharedTimer::Process().RunSoon(task);
}

void Publish(bool configured, bool allowed) {
  IsolationState& state = State();
  {
    std::lock_guard hold(state.statusLock);
    state.configured = configured;
    state.allowed = allowed;
  }
  Agent::IsolationStatus status;
  status.requested = configured;
  status.isolated = state.isolated.load();
  status.allowed = allowed;
  Agent::SetIsolationStatus(status);
}

}  // namespace

NimboStatus LinkedSystem::SendCommand(uint32_t code) { return KernelComms::SendCommand(code); }

NimboStatus LinkedSystem::SendEntry(uint32_t address, uint32_t mask, uint64_t pid) {
  const ExceptionEntryPayload entry{address, mask, pid};
  return KernelComms::SendCommandWithPayload(kExceptionListEntry, &entry, sizeof entry,
                                             kExceptionEntryCommandBytes);
}

NimboStatus LinkedSystem::StartNetworkReporting() { return KernelComms::StartNetworkReporting(); }

NimboStatus LinkedSystem::StopNetworkReporting() { return KernelComms::StopNetworkReporting(); }

std::vector<ProcessEntry> LinkedSystem::Processes() {
  std::vector<ProcessInfo> infos;
  std::vector<ProcessEntry> out;
  if (PlatformProcesses::EnumerateProcesses(&infos, ProcessInfoPart::Ids | ProcessInfoPart::Names,
                                            nullptr) != kStatusSuccess) {
    return out;
  }
  out.reserve(infos.size());
  for (ProcessInfo& info : infos) out.push_back({info.pid, info.parentPid, std::move(info.name)});
  return out;
}

// Tests only (see the header).
std::shared_ptr<IsolationSystem> UseSystem(std::shared_ptr<IsolationSystem> system) {
  return State().system.Use(std::move(system));
}

const char* Name() { return kSection; }

NimboStatus Start() {
  IsolationState& state = State();
  NimboStatus status = PolicyConfig::GetInstance().KeepConfigCallback(kSection, &Configure);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
    Stop();
    return TK_FAIL(status);
  }
  TK_LOG(kLogInfo, "Registered configuration callback for %s", kSection);
  state.stopRequested = false;
  SharedTimer::TaskId task = 0;
  status =
      SharedTimer::Process().Add("HostIsolationMonitor", kMonitorIntervalMs, &MonitorPass, &task);
  if (status != kStatusSuccess) {
    Stop();
    return TK_FAIL(status);
  }
  state.monitorTask.store(task);
  SharedTimer::Process().RunSoon(task);  // the first pass at once
  AgentComms::RegisterPluginCallback(kSection, [](int32_t pid) { OnAgentConnection(pid); });
  OrphaningLifts().store(true);
  return kStatusSuccess;
}

void Stop() {
  IsolationState& state = State();
  state.stopRequested = true;
  AgentComms::UnregisterPlugin(kSection);
  OrphaningLifts().store(false);
  // Waits for a pass in progress.
  const SharedTimer::TaskId task = state.monitorTask.exchange(0);
  if (task != 0) SharedTimer::Process().Remove(task);
}

void MarkSupported() {
  if (!MetadataThread::IsHostIsolationSupported()) MetadataThread::SetHostIsolationSupported();
  Agent::SetIsolationAvailable(true);
}

void MarkStartupComplete() {
  IsolationState& state = State();
  Mutex::LockGuard hold(state.stateLock);
  state.startupComplete.store(true);
}

// A seam only tests drive: they check the core run marked its start.
bool IsStartupComplete() { return State().startupComplete.load(); }

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> config,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  IsolationState& state = State();
  EndUserNotification::Notification notification;
  notification.type = EndUserNotification::kHostIsolation;
  notification.subject = u"tarnvik-endpoint";
  bool notify = false;
  const auto* section = dynamic_cast<const PolicyConfig::HostIsolationSection*>(config.get());
  if (section == nullptr) {
    Report(response, "Host isolation configuration is invalid", Response::kActionFailure);
    Publish(false, true);
    return kStatusSuccess;
  }
  const bool filtering_allowed = section->isolationSwitchA && section->isolationSwitchB;
  const bool enabled = section->enabled;
  const bool allowed = filtering_allowed && section->allowedByAdvancedPolicy;
  if (!MetadataThread::IsHostIsolationSupported()) {
    Report(response, "Host isolation is not supported", Response::kActionUnsupported);
    Publish(enabled, allowed);
    return kStatusSuccess;
  }
  {
    Mutex::LockGuard hold(state.stateLock);
    if (section->allowedByAdvancedPolicy != state.allowedByAdvancedPolicy.load()) {
      Report(response,
             section->allowedByAdvancedPolicy ? "Host isolation is allowed by advanced policy"
                                              : "Host isolation is disallowed by advanced policy",
             section->allowedByAdvancedPolicy ? Response::kActionSuccess
                                              : Response::kActionUnsupported);
      state.allowedByAdvancedPolicy = section->allowedByAdvancedPolicy;
      Publish(enabled, allowed);
      return kStatusSuccess;
    }
    if (!state.allowedByAdvancedPolicy.load()) {
      Publish(enabled, allowed);
      return kStatusSuccess;
    }
    ApplyExceptionList(state, response, artifacts);
    state.requested = enabled;
    state.allowedNames.clear();
    for (const StringLib::Unicode& name : section->allowedProcesses) {
      const char16_t* wide = name.GetWide();
      if (wide != nullptr) state.allowedNames.emplace_back(wide);
    }
    state.cachedPids.clear();
    Report(response, "Host isolation exception list (processes) set", Response::kActionSuccess);
    const std::shared_ptr<IsolationSystem> system = System();
    if (enabled && !state.orphaned.load() && filtering_allowed) {
      RefreshAllowedProcesses(true);
      TK_LOG(kLogDebug, "Requesting isolation START from kernel");
      NimboStatus status = kStatusSuccess;
      {
        std::lock_guard driver(state.driverLock);
        bool started_here = false;
        if (!state.startedNetworkReporting) {
          const NimboStatus reporting = system->StartNetworkReporting();
          if (reporting == kStatusSuccess || reporting == kStatusAlreadyRunning) {
            state.startedNetworkReporting = true;
            started_here = true;
          } else {
            status = reporting;
          }
        }
        if (status == kStatusSuccess) {
          status = system->SendCommand(kIsolationStart);
          if (status != kStatusSuccess && started_here) {
            (void)system->StopNetworkReporting();
            state.startedNetworkReporting = false;
          }
        }
      }
      if (status == kStatusSuccess) {
        const bool was_isolated = state.isolated.exchange(true);
        notification.action = EndUserNotification::kIsolated;
        notify = !was_isolated;
        Report(response, "Host is isolated", Response::kActionSuccess);
      } else {
        TK_LOG(kLogTrace, "Isolation START failed (%s)", NimboStatusToString(status));
        Report(response, "Host isolation failed (not currently isolated)",
               Response::kActionFailure);
      }
    } else {
      TK_LOG(kLogDebug, "Requesting isolation STOP from kernel");
      NimboStatus status;
      {
        std::lock_guard driver(state.driverLock);
        status = system->SendCommand(kIsolationStop);
        if (state.startedNetworkReporting) {
          state.startedNetworkReporting = false;
          (void)system->StopNetworkReporting();
        }
      }
      if (status == kStatusSuccess) {
        const bool was_isolated = state.isolated.exchange(false);
        notification.action = EndUserNotification::kReleased;
        notify = was_isolated;
      } else {
        TK_LOG(kLogTrace, "Isolation STOP failed (%s)", NimboStatusToString(status));
      }
      const bool not_isolated = status == kStatusSuccess || !state.isolated.load();
      if (enabled && !filtering_allowed && not_isolated) {
        Report(response,
               section->isolationSwitchA   ? "Content filtering is disallowed by advanced policy"
               : section->isolationSwitchB ? "Packet filtering is disallowed by advanced policy"
                                           : "Packet and content filtering are disallowed by "
                                             "advanced policy",
               Response::kActionUnsupported);
      } else if (enabled && filtering_allowed) {
        Report(response,
               not_isolated ? "Host is not isolated because it is orphaned"
                            : "Host isolation failed to disable due to becoming orphaned "
                              "(currently isolated)",
               Response::kActionFailure);
      } else if (not_isolated) {
        Report(response, "Host is not isolated", Response::kActionSuccess);
      } else {
        Report(response, "Host isolation failed to disable (currently isolated)",
               Response::kActionFailure);
      }
    }
  }
  WakeMonitor();
  Publish(enabled, allowed);
  if (notify) (void)EndUserNotification::NotifyAllSessions(notification);
  return kStatusSuccess;
}

std::vector<uint64_t> ComputeAllowedPids() {
  IsolationState& state = State();
  Mutex::LockGuard hold(state.stateLock);
  std::vector<uint64_t> pids;
  // -1: the connection ended, nothing is allowed. 0: no agent reported
  // yet, so no process counts as the agent or its child.
  if (state.agentPid < 0) return pids;
  const bool have_agent = state.agentPid > 0;
  const uint64_t agent = have_agent ? static_cast<uint64_t>(state.agentPid) : 0;
  if (have_agent) pids.push_back(agent);
  for (const ProcessEntry& process : System()->Processes()) {
    if (have_agent && process.pid == agent) continue;
    bool allow = have_agent && process.parentPid == agent;
    if (!allow) {
      for (const WString& name : state.allowedNames) {
        if (EqualIgnoringCase(name, process.name)) {
          allow = true;
          break;
        }
      }
    }
    if (allow) pids.push_back(process.pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

void RefreshAllowedProcesses(bool force) {
  IsolationState& state = State();
  Mutex::LockGuard hold(state.stateLock);
  if (!state.isolated.load() && !force) return;
  const std::vector<uint64_t> pids = ComputeAllowedPids();
  // A forced refresh (before a START) always sends, an empty list too, so
  // the driver never keeps the pids of an earlier list.
  if (!force && pids == state.cachedPids) return;
  const NimboStatus sent = SendExceptionList(pids, state.exceptionIps);
  TK_LOG(kLogInfo, "Allowing these pids (plus Vodazere) to access the network: %s",
         FormatPidList(pids).c_str());
  if (sent != kStatusSuccess) {
    std::string list;
    for (const uint64_t pid : pids) list += std::to_string(pid) + " ";
    TK_LOG(kLogDebug, "Failed to exception-list some things. Allowing these pids: %s",
           list.c_str());
  }
  state.cachedPids = pids;
}

NimboStatus SendExceptionList(const std::vector<uint64_t>& pids,
                              const std::vector<ExceptionIp>& addresses) {
  const std::shared_ptr<IsolationSystem> system = System();
  IsolationState& state = State();
  std::lock_guard driver(state.driverLock);
  TK_RETURN_IF_ERROR(system->SendCommand(kExceptionListBegin));
  for (const ExceptionIp& ip : addresses) (void)system->SendEntry(ip.address, ip.mask, 0);
  for (const uint64_t pid : pids) (void)system->SendEntry(0, 0, pid);
  return system->SendCommand(kExceptionListCommit);
}

NimboStatus ParseExceptionList(const Quorvel::QuorvelMap& document,
                               std::vector<std::string>& entries) {
  TK_LOG(kLogInfo, "Loading host isolation exceptionlist");
  entries.clear();
  uint64_t outer = 0;
  TK_RETURN_IF_ERROR(document.GetVectorSize("entries", outer));
  for (uint64_t i = 0; i < outer; ++i) {
    Quorvel::QuorvelMap group;
    uint64_t inner = 0;
    if (document.GetMapAt("entries", i, group) != kStatusSuccess ||
        group.GetVectorSize("entries", inner) != kStatusSuccess) {
      TK_LOG(kLogError,
             "Malformed host isolation exceptionlist entry - error parsing host isolation "
             "exceptionlist [%zu]",
             static_cast<size_t>(i));
      continue;
    }
    for (uint64_t j = 0; j < inner; ++j) {
      Quorvel::QuorvelMap element;
      if (group.GetMapAt("entries", j, element) != kStatusSuccess) {
        TK_LOG(kLogError,
               "Malformed host isolation exceptionlist element - error parsing host isolation "
               "exceptionlist [%zu]",
               static_cast<size_t>(j));
        continue;
      }
      std::string value;
      if (element.GetString("value", value) == kStatusSuccess) entries.push_back(value);
    }
  }
  return kStatusSuccess;
}

bool ParseExceptionAddress(const std::string& text, ExceptionIp& out) {
  uint32_t parts[4] = {};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    uint32_t value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (value > 255 || digits > 3) return false;
    parts[i] = value;
    if (i < 3) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  uint32_t prefix = 32;
  if (at < text.size()) {
    if (text[at] != '/' || at + 1 >= text.size() || text.size() - at - 1 > 2) return false;
    prefix = 0;
    for (size_t k = at + 1; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      prefix = prefix * 10 + static_cast<uint32_t>(text[k] - '0');
    }
    if (prefix > 32) return false;
  }
  out.address = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  out.mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return true;
}

std::string FormatPidList(const std::vector<uint64_t>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

void OnAgentConnection(int32_t agent_pid) {
  IsolationState& state = State();
  bool reapply = false;
  {
    Mutex::LockGuard hold(state.stateLock);
    if (agent_pid != state.agentPid) {
      state.agentPid = agent_pid;
      // Keep the cached list: the monitor compares the new list with what
      // the driver holds, so an emptied list (-1) is sent too.
    }
    if (agent_pid != -1 && state.orphaned.load()) {
      Agent::SetOrphaned(false);
      state.orphaned = false;
      TK_LOG(kLogWarning,
             "Agent connection restored, reenabling host isolation; reapplying policy");
      reapply = true;
    }
  }
  if (reapply) RequestReapply();
  WakeMonitor();
}

void LiftWhenOrphaned() {
  if (OrphaningLifts().load()) SetOrphaned();
}

void SetOrphaned() {
  IsolationState& state = State();
  if (state.orphaned.exchange(true)) return;
  Agent::SetOrphaned(true);
  TK_LOG(kLogWarning,
         "Disabling host isolation because Vodazere became orphaned; reapplying policy");
  RequestReapply();
}

// A seam only tests and the benchmark drive: they read the state a request left.
Status GetStatusForTesting() {
  IsolationState& state = State();
  Status status;
  {
    std::lock_guard hold(state.statusLock);
    status.configured = state.configured;
    status.allowed = state.allowed;
  }
  Mutex::LockGuard hold(state.stateLock);
  status.isolated = state.isolated.load();
  status.orphaned = state.orphaned.load();
  status.agentPid = state.agentPid;
  status.cachedPids = state.cachedPids;
  status.exceptionIps = state.exceptionIps;
  return status;
}

void TEST_Reset() {
  IsolationState& state = State();
  Mutex::LockGuard hold(state.stateLock);
  state.isolated = false;
  state.requested = false;
  state.orphaned = false;
  state.allowedByAdvancedPolicy = true;
  state.startupComplete = false;
  state.agentPid = 0;
  state.allowedNames.clear();
  state.cachedPids.clear();
  state.exceptionEntries.clear();
  state.exceptionIps.clear();
  state.startedNetworkReporting = false;
  std::lock_guard status(state.statusLock);
  state.configured = false;
  state.allowed = true;
}

}  // namespace HostIsolation
