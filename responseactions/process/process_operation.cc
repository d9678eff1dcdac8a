// The process actions: listing, kill and suspend by pid or entity id.
#include "responseactions/process/process_operation.h"

#include <memory>
#include <utility>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "events/cache/process_cache.h"
#include "platform/process/process_control.h"
#include "platform/process/process_info.h"
#include "platform/process/process_listing.h"
#include "responseactions/action_response.h"
#include "responseactions/feature_state.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/processes/processes.h"

namespace ResponseActions::ProcessOperation {
namespace {

constexpr char kRunningProcesses[] = "running-processes";
constexpr char kKillProcess[] = "kill-process";
constexpr char kSuspendProcess[] = "suspend-process";
constexpr char kFailedMessage[] = "Action failed. Check Vodazere logs for details";

struct Parameters {
  std::string entityId;
  uint64_t pid = 0;
  bool tree = false;
  bool skipCriticalProcess = false;
};

WString CommandOf(const WString& image_path, const WString& name) {
  if (!image_path.empty()) return image_path;
  WString bracketed = u"[";
  bracketed += name;
  bracketed += u"]";
  return bracketed;
}

WString CommandOf(const ProcessInfo& info) { return CommandOf(info.imagePath, info.name); }

bool IsSuspended(const ProcessInfo& info) {
  bool suspended = false;
  return PlatformProcesses::IsProcessSuspended(info, suspended) == kStatusSuccess && suspended;
}

int32_t AgentPid() {
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  return state.agentPid;
}

bool IsAgentOrSelf(uint64_t pid) {
  if (pid == winemu::GetCurrentProcessId()) return true;
  const int32_t agent = AgentPid();
  return agent != -1 && static_cast<uint64_t>(static_cast<uint32_t>(agent)) == pid;
}

// How opening the target went: it runs (the handle is open), it is gone,
// or it exists but could not be opened.
enum class Opened { kRunning, kGone, kFailed };

Opened OpenTarget(uint64_t pid) {
  if (pid == 0 || pid > UINT32_MAX) return Opened::kGone;
  winemu::ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false,
                                                   static_cast<uint32_t>(pid)));
  if (process.get() == nullptr) {
    // The system says "no such process" with an invalid parameter; any
    // other refusal (access denied) means the process is there and this
    // action could not reach it, which must not read as "already gone".
    const winemu::DWORD error = winemu::GetLastError();
    if (error == winemu::ERROR_INVALID_PARAMETER) return Opened::kGone;
    TK_LOG(kLogError, "Failed to open process pid %llu, gle: %u",
           static_cast<unsigned long long>(pid), static_cast<unsigned>(error));
    return Opened::kFailed;
  }
  const winemu::DWORD reported = winemu::GetProcessId(process.get());
  if (reported != 0 && reported != pid) return Opened::kGone;
  return Opened::kRunning;
}

// The 1601-based creation time as seconds since 1970 (0 stays 0).
NimboStatus CreationSeconds(uint64_t creation_time, uint64_t& seconds) {
  seconds = 0;
  if (creation_time == 0) return kStatusSuccess;
  if (creation_time < kUnixEpochTicks) return TK_FAIL(kStatusInvalidParameter);
  seconds = (creation_time - kUnixEpochTicks) / 10000000ull;
  return kStatusSuccess;
}

// The critical-process refusal of skip_critical_process.
NimboStatus RefuseCritical(uint64_t pid, const char* verb) {
  bool critical = false;
  TK_RETURN_IF_ERROR(
      PlatformProcesses::IsProcessCriticalByPid(static_cast<uint32_t>(pid), critical));
  if (!critical) return kStatusSuccess;
  TK_LOG(kLogError, "Refusing to %s critical process pid %llu", verb,
         static_cast<unsigned long long>(pid));
  return TK_FAIL(kStatusNotPermitted);
}

void AppendEntries(Quorvel::QuorvelMap& content, const std::vector<RunningProcessEntry>& entries) {
  if (entries.empty()) return;
  for (const RunningProcessEntry& entry : entries) {
    Quorvel::QuorvelMap item;
    (void)item.SetStringFromWide("command", entry.command);
    (void)item.SetU64("pid", entry.pid);
    (void)item.SetString("entity_id", entry.entityId);
    (void)item.SetStringFromWide("user", entry.user);
    if (entry.suspended) (void)item.SetString("state", "suspended");
    (void)content.AppendMap("entries", item);
  }
}

}  // namespace

// ---- Operations ---------------------------------------------------------

NimboStatus Operations::ListProcesses(std::vector<RunningProcessEntry>& out) {
  out.clear();
  std::vector<PlatformProcesses::ProcessListing> processes;
  TK_RETURN_IF_ERROR(PlatformProcesses::ListRunningProcesses(processes));
  out.reserve(processes.size());
  for (PlatformProcesses::ProcessListing& process : processes) {
    RunningProcessEntry entry;
    entry.creationTime = process.creationTime;
    entry.suspended = process.suspended;
    entry.user = std::move(process.user);
    entry.pid = process.pid;
    entry.command = CommandOf(process.imagePath, process.name);
    // An id that cannot be made stays empty: the entry is still listed.
    if (OrxUtilities::MakeEntityId(process.pid, process.startKey, process.creationTime,
                                   entry.entityId) != kStatusSuccess) {
      entry.entityId.clear();
    }
    out.push_back(std::move(entry));
  }
  return kStatusSuccess;
}

NimboStatus Operations::KillProcess(uint64_t pid, bool tree, bool skip_critical, WString& command,
                                    bool& no_action, uint64_t creation_time) {
  no_action = false;
  const Opened opened = OpenTarget(pid);
  if (opened == Opened::kGone) {
    no_action = true;
    return kStatusSuccess;
  }
  if (opened == Opened::kFailed) return TK_FAIL(kStatusExternalFailure);
  if (IsAgentOrSelf(pid)) return TK_FAIL(kStatusNotPermitted);
  if (tree) return TK_FAIL(kStatusNotImplemented);
  ProcessInfo info;
  info.pid = pid;
  // The command shown is the image path or name: no command line is read.
  if (PlatformProcesses::GetProcessInfo(info,
                                        ProcessInfoPart::Names | ProcessInfoPart::NoCommandLine,
                                        nullptr) == kStatusSuccess) {
    command = CommandOf(info);
  }
  if (skip_critical) TK_RETURN_IF_ERROR(RefuseCritical(pid, "kill"));
  uint64_t seconds = 0;
  TK_RETURN_IF_ERROR(CreationSeconds(creation_time, seconds));
  const NimboStatus status = PlatformProcesses::TerminateProcessByPid(
      static_cast<uint32_t>(pid), seconds, 1, StringLib::Unicode());
  switch (status) {
    case kStatusSuccess:
      return kStatusSuccess;
    case kStatusRequestedProcessWasNotFound:
      no_action = true;
      return kStatusSuccess;
    case kStatusTimestampMismatch:
      TK_LOG(kLogDebug, "Refusing to kill process pid %llu, create time %llu, pid reuse detected",
             static_cast<unsigned long long>(pid), static_cast<unsigned long long>(seconds));
      return status;
    default:
      // A process still running 5 s after its termination was not killed:
      // that is a failure, never "nothing to do".
      return status;
  }
}

NimboStatus Operations::SuspendProcess(uint64_t pid, bool tree, bool skip_critical,
                                       WString& command, bool& no_action, uint64_t creation_time) {
  no_action = false;
  const Opened opened = OpenTarget(pid);
  if (opened == Opened::kGone) return TK_FAIL(kStatusNotFound);
  if (opened == Opened::kFailed) return TK_FAIL(kStatusExternalFailure);
  if (IsAgentOrSelf(pid)) return TK_FAIL(kStatusNotPermitted);
  if (tree) return TK_FAIL(kStatusNotImplemented);
  ProcessInfo info;
  info.pid = pid;
  if (PlatformProcesses::GetProcessInfo(info,
                                        ProcessInfoPart::Names | ProcessInfoPart::NoCommandLine |
                                            ProcessInfoPart::Ids | ProcessInfoPart::Threads,
                                        nullptr) == kStatusSuccess) {
    command = CommandOf(info);
    if (IsSuspended(info)) {
      no_action = true;
      return kStatusSuccess;
    }
  }
  // The creation time stays the one the caller resolved, also with the
  // critical check: taking the process's own time here would make the
  // reuse check pass for whatever process now holds the pid.
  if (skip_critical) TK_RETURN_IF_ERROR(RefuseCritical(pid, "suspend"));
  uint64_t seconds = 0;
  TK_RETURN_IF_ERROR(CreationSeconds(creation_time, seconds));
  const NimboStatus status = PlatformProcesses::SuspendProcess(static_cast<uint32_t>(pid), seconds);
  if (status == kStatusTimestampMismatch) {
    TK_LOG(kLogDebug, "Refusing to suspend process pid %llu, create time %llu, pid reuse detected",
           static_cast<unsigned long long>(pid), static_cast<unsigned long long>(seconds));
    return TK_FAIL(kStatusNotFound);
  }
  return status;
}

NimboStatus Operations::ResolveEntityId(const std::string& entity_id, uint64_t& pid,
                                        uint64_t& creation_time) {
  creation_time = 0;
  Events::Cache::ProcessCache& cache = Events::Cache::ProcessCache::Instance();
  uint64_t cached_pid = 0;
  if (cache.GetPidByUniquePid(entity_id, cached_pid) == kStatusSuccess) {
    pid = cached_pid;
    Events::Cache::ProcessCachePtr record;
    TK_RETURN_IF_ERROR(cache.GetProcess(static_cast<uint32_t>(cached_pid), record,
                                        Events::Cache::kIncludeRetired));
    if (record == nullptr || !record->HasUniquePid() || record->GetUniquePid() != entity_id) {
      return TK_FAIL(kStatusNotFound);
    }
    creation_time = record->HasCreationTime() ? record->GetCreationTime() : 0;
    return kStatusSuccess;
  }
  std::vector<RunningProcessEntry> entries;
  if (ListProcesses(entries) != kStatusSuccess) return TK_FAIL(kStatusNotFound);
  for (const RunningProcessEntry& entry : entries) {
    if (entry.entityId != entity_id) continue;
    pid = entry.pid;
    creation_time = entry.creationTime;
    return kStatusSuccess;
  }
  return TK_FAIL(kStatusNotFound);
}

NimboStatus Operations::KillProcessByEntityId(std::string entity_id, uint64_t& pid, bool tree,
                                              bool skip_critical, WString& command,
                                              bool& no_action) {
  if (entity_id.empty()) return TK_FAIL(kStatusNotFound);
  uint64_t creation_time = 0;
  TK_RETURN_IF_ERROR(ResolveEntityId(entity_id, pid, creation_time));
  return KillProcess(pid, tree, skip_critical, command, no_action, creation_time);
}

NimboStatus Operations::SuspendProcessByEntityId(std::string entity_id, uint64_t& pid, bool tree,
                                                 bool skip_critical, WString& command,
                                                 bool& no_action) {
  if (entity_id.empty()) return TK_FAIL(kStatusNotFound);
  uint64_t creation_time = 0;
  TK_RETURN_IF_ERROR(ResolveEntityId(entity_id, pid, creation_time));
  return SuspendProcess(pid, tree, skip_critical, command, no_action, creation_time);
}

// ---- The action ---------------------------------------------------------

NimboStatus ParseAction(const Quorvel::QuorvelMap& document, const std::string& command,
                        std::string& entity_id, uint64_t& pid, bool& tree,
                        bool& skip_critical_process) {
  if (command == kRunningProcesses) return kStatusSuccess;
  if (command != kKillProcess && command != kSuspendProcess) {
    TK_LOG(kLogError, "Received unexpected command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  Quorvel::QuorvelMap parameters;
  if (document.GetMap("parameters", parameters) != kStatusSuccess) {
    TK_LOG(kLogError, "Parameters are required for command [%s], ignoring it", command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  uint64_t value = 0;
  const bool has_pid =
      parameters.HasKey("pid") && parameters.GetU64("pid", value) == kStatusSuccess;
  if (has_pid) pid = value;
  std::string text;
  const bool has_entity =
      parameters.HasKey("entity_id") && parameters.GetString("entity_id", text) == kStatusSuccess;
  if (has_entity) entity_id = std::move(text);
  if (!has_pid && !has_entity) {
    TK_LOG(kLogError, "pid or entity_id parameter is required for command [%s], ignoring it",
           command.c_str());
    return TK_FAIL(kStatusExternalFailure);
  }
  for (const auto& [name, out] :
       {std::pair<const char*, bool*>{"tree", &tree},
        std::pair<const char*, bool*>{"skip_critical_process", &skip_critical_process}}) {
    bool flag = false;
    if (parameters.HasKey(name) && parameters.GetBool(name, flag) == kStatusSuccess) {
      *out = flag;
    } else {
      *out = false;
      TK_LOG(kLogDebug, "Optional parameter [%s] for command [%s] not found, using false", name,
             command.c_str());
    }
  }
  return kStatusSuccess;
}

std::string ResultCode(const std::string& command, const std::string& action_id, NimboStatus status,
                       bool no_action) {
  std::string code;
  const bool known =
      command == kRunningProcesses || command == kKillProcess || command == kSuspendProcess;
  if (!known) {
    code = "ra_" + command + "_error_failure";
    TK_LOG(kLogError, "Unknown response action [%s][%s] returned status: %s", command.c_str(),
           action_id.c_str(), NimboStatusToString(status));
  } else if (status == kStatusSuccess) {
    code = "ra_" + command +
           (no_action && command != kRunningProcesses ? "_success_no-action" : "_success_done");
  } else if (command != kRunningProcesses && status == kStatusNotSupported) {
    code = "ra_" + command + "_error_not-supported";
  } else if (command != kRunningProcesses && status == kStatusNotPermitted) {
    code = "ra_" + command + "_error_not-permitted";
  } else if (command != kRunningProcesses && status == kStatusNotFound) {
    code = "ra_" + command + "_error_not-found";
  } else if (command != kRunningProcesses && status == kStatusInvalidInput) {
    code = "ra_" + command + "_error_invalid-input";
  } else {
    code = "ra_" + command + "_error_failure";
    TK_LOG(kLogInfo, "Response action [%s][%s] reported generic error, status: %s", command.c_str(),
           action_id.c_str(), NimboStatusToString(status));
  }
  TK_LOG(kLogInfo, "Response action [%s][%s] finished with status: %s", command.c_str(),
         action_id.c_str(), NimboStatusToString(status));
  return code;
}

void HandleAction(const std::string& command, const std::string& comment,
                  const std::string& action_id, const std::string& entity_id, int64_t received_at,
                  uint64_t pid, bool tree, bool skip_critical_process) {
  Operations operations;
  HandleAction(operations, command, comment, action_id, entity_id, received_at, pid, tree,
               skip_critical_process);
}

void HandleAction(Operations& operations, const std::string& command, const std::string& comment,
                  const std::string& action_id, const std::string& entity_id, int64_t received_at,
                  uint64_t pid, bool tree, bool skip_critical_process) {
  NimboStatus status = kStatusSuccess;
  bool no_action = false;
  WString target;
  std::vector<RunningProcessEntry> entries;
  if (command == kRunningProcesses) {
    TK_LOG(kLogDebug, "Handle Response Action: command [%s]", command.c_str());
    status = operations.ListProcesses(entries);
    if (status != kStatusSuccess) entries.clear();
  } else {
    TK_LOG(kLogDebug,
           "Handle Response Action: command [%s], pid %llu, entity_id %s, tree %d, "
           "skip_critical_process %d",
           command.c_str(), static_cast<unsigned long long>(pid), entity_id.c_str(), tree ? 1 : 0,
           skip_critical_process ? 1 : 0);
    const bool kill = command == kKillProcess;
    if (command != kKillProcess && command != kSuspendProcess) {
      status = TK_FAIL(kStatusInvalidInput);
    } else if (entity_id.empty()) {
      status =
          kill ? operations.KillProcess(pid, tree, skip_critical_process, target, no_action, 0)
               : operations.SuspendProcess(pid, tree, skip_critical_process, target, no_action, 0);
    } else {
      status = kill ? operations.KillProcessByEntityId(entity_id, pid, tree, skip_critical_process,
                                                       target, no_action)
                    : operations.SuspendProcessByEntityId(entity_id, pid, tree,
                                                          skip_critical_process, target, no_action);
    }
  }
  Quorvel::QuorvelMap content;
  (void)content.SetString("code", ResultCode(command, action_id, status, no_action));
  std::string error_message;
  if (status != kStatusSuccess) {
    error_message = kFailedMessage;
    TK_LOG(kLogDebug, "Handle Response Action: command [%s], failed %s", command.c_str(),
           NimboStatusToString(status));
  }
  AppendEntries(content, entries);
  if (!entity_id.empty()) (void)content.SetString("entity_id", entity_id);
  if (pid != 0) (void)content.SetU64("pid", pid);
  if (!target.empty()) (void)content.SetStringFromWide("command", target);
  ResponseActionsCommon::SendActionResponse(command, comment, action_id, received_at, content,
                                            error_message);
}

namespace {

// The handler of the three process commands: carried out at once.
class ProcessHandler final : public TypedActionHandler<Parameters> {
 public:
  bool Queues() const override { return false; }

 protected:
  NimboStatus ParseInto(const ActionRequest& request, Parameters& parsed) override {
    TK_RETURN_IF_ERROR(ParseAction(request.document, request.command, parsed.entityId, parsed.pid,
                                   parsed.tree, parsed.skipCriticalProcess));
    return kStatusSuccess;
  }
  void StartWith(const ActionRequest& request, const Parameters& parsed) override {
    HandleAction(request.command, request.comment, request.actionId, parsed.entityId,
                 request.receivedAt, parsed.pid, parsed.tree, parsed.skipCriticalProcess);
  }
};

}  // namespace

void Install() {
  const auto handler = std::make_shared<ProcessHandler>();
  for (const char* command : {kRunningProcesses, kKillProcess, kSuspendProcess}) {
    AgentComms::RegisterActionHandler(command, handler);
  }
}

void Uninstall() {
  for (const char* command : {kRunningProcesses, kKillProcess, kSuspendProcess}) {
    AgentComms::UnregisterActionHandler(command);
  }
}

}  // namespace ResponseActions::ProcessOperation
