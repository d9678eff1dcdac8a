// The kill actions of rule responses and the kill-tree observer.
#include "rules/engine/responses/kill_process.h"

#include <atomic>
#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "core/time/platform_time.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"
#include "eventlib/process_event.h"
#include "platform/process/process_control.h"
#include "rules/common_schema/common_schema_fields.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace ResponseActions {
namespace {

constexpr char kUnit[] = "ResponseActions";
constexpr char kResponses[] = "Responses";
// The exit code a terminated process is given.
constexpr uint32_t kKillExitCode = 1;

// The kill response entry of one attempt, appended to the alert's "Responses".
void AppendKillResponse(const std::shared_ptr<RuleAction>& action,
                        const std::shared_ptr<Quorvel::QuorvelMap>& alert, uint32_t pid,
                        const std::string& entity_id, const StringLib::Unicode& name,
                        NimboStatus status) {
  if (alert == nullptr) return;
  Quorvel::QuorvelMap entry;
  (void)Timestamp::SetTimestampNow(entry);  // traced inside; the entry goes out without it
  Quorvel::QuorvelMap definition;
  if (action != nullptr && action->definition != nullptr) {
    (void)definition.Merge(*action->definition);  // only a nesting failure; traced inside
  }
  (void)entry.SetMap("action", definition);
  Quorvel::QuorvelMap process;
  (void)process.SetUnicode("name", name);
  (void)process.SetValue("pid", Quorvel::MakeU64(pid));
  (void)process.SetString("entity_id", entity_id);
  (void)entry.SetMap("process", process);
  (void)entry.SetString("message", NimboStatusToString(status));
  const int64_t result = status == kStatusProcessWasAlreadyKilled ? 0 : status;
  (void)entry.SetValue("result", Quorvel::MakeS64(result));
  (void)alert->EnsureVector(kResponses);
  (void)alert->AppendMap(kResponses, entry);  // "Responses" is an array by now
}

// Terminates the targets the visitor has taken up so far, in report order,
// outside every lock but the killed set's; records the time of each attempt.
// False when there were none.
bool TerminatePending(KillTreeContext& context) {
  std::vector<std::shared_ptr<ProcessEvent>> targets;
  {
    Mutex::SrwExclusiveGuard hold(context.wake.lock);
    targets.swap(context.pending);
  }
  for (const auto& record : targets) {
    // Each attempt has its own entry; the run's status does not carry it.
    (void)KillCachedProcess(record, context.action, context.alert, context.killed);
    Mutex::SrwExclusiveGuard hold(context.wake.lock);
    context.lastKillTick = winemu::GetTickCount64();
  }
  return !targets.empty();
}

}  // namespace

NimboStatus KillProcessExecutor::Execute(const std::shared_ptr<RuleAction>& action,
                                         std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                         std::shared_ptr<KilledProcessSet>& killed,
                                         bool production) {
  if (!production) return kStatusSuccess;
  if (action == nullptr || alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // An event or path that is not there is no failure of its own: the empty
  // id fails the lookup.
  std::string id;
  Quorvel::QuorvelMap event;
  if (alert->GetMapAt("Events", action->eventIndex, event) == kStatusSuccess) {
    if (event.GetStringByPath(action->entityIdPath, id) != kStatusSuccess) id.clear();
  }
  return KillProcessByEntityId(cache_, std::move(id), action, alert, killed);
}

NimboStatus KillProcessByEntityId(Events::Cache::ProcessCache& cache, std::string entity_id,
                                  const std::shared_ptr<RuleAction>& action,
                                  const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                  const std::shared_ptr<KilledProcessSet>& killed) {
  if (entity_id.empty()) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  uint64_t pid = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, cache.GetPidByUniquePid(entity_id, pid));
  Events::Cache::ProcessCachePtr record;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, cache.GetProcess(static_cast<uint32_t>(pid), record, Events::Cache::kIncludeRetired));
  // The pid may belong to a newer process by now.
  if (!record->HasUniquePid() || record->GetUniquePid() != entity_id) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  return KillCachedProcess(record, action, alert, killed);
}

NimboStatus KillCachedProcess(std::shared_ptr<ProcessEvent> record,
                              const std::shared_ptr<RuleAction>& action,
                              const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                              const std::shared_ptr<KilledProcessSet>& killed) {
  const char* outcome = "Failed to kill";
  uint32_t pid = 0;
  std::string entity_id;
  StringLib::Unicode name;
  NimboStatus status = kStatusSuccess;
  if (record == nullptr) {
    status = kStatusInvalidParameter;
  } else {
    pid = record->GetPid();
    entity_id = record->GetUniquePid();
    name = StringLib::Unicode(WStringView(record->GetProcessName()));
    if (pid == winemu::GetCurrentProcessId()) {
      status = kStatusFailedToKillProcess;
    } else if (killed != nullptr && killed->Contains(entity_id)) {
      TK_UNIT_LOG(kUnit, kLogInfo, "UniquePid %s was already killed", entity_id.c_str());
      status = kStatusProcessWasAlreadyKilled;
    } else {
      const uint64_t creation = record->GetCreationTime();
      timespec created{};
      if (PlatformTime::FileTimeValueToTimespec(&creation, &created) != kStatusSuccess) {
        status = kStatusInvalidParameter;
      } else {
        const uint64_t seconds = static_cast<uint64_t>(created.tv_sec);
        // The checked terminate also tests that the running process was
        // created in that second and bears that name, so a reused pid is
        // not hit.
        status = PlatformProcesses::TerminateProcessByPid(pid, seconds, kKillExitCode, name);
        // Only a process that has ended counts as killed: one still running
        // after the terminate's wait stays a failure and may be tried again.
        if (status == kStatusSuccess) {
          if (killed != nullptr) (void)killed->Insert(entity_id);
          outcome = "Successfully killed";
        }
      }
    }
  }
  TK_UNIT_LOG(kUnit, kLogInfo, "%s process pid=%d, name=%s, result=%d", outcome,
              static_cast<int>(pid), name.GetUtf8(), static_cast<int>(status));
  AppendKillResponse(action, alert, pid, entity_id, name, status);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

void VisitKillTreeNode(const std::shared_ptr<ProcessEvent>& record, const std::string& node,
                       KillTreeContext* context, bool initial) {
  if (context == nullptr) return;
  Mutex::SrwExclusiveGuard hold(context->wake.lock);
  if (initial) context->members.insert(node);
  if (record == nullptr) return;  // gone, or its cache entry expired
  if (!record->HasUniquePid() || !record->HasPid()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  const std::string uid = record->GetUniquePid();
  if (uid != node) {
    TK_UNIT_LOG(kUnit, kLogError, "Process tree node %s reports a process object %s", node.c_str(),
                uid.c_str());
  }
  bool member = false;
  if (initial && uid == node) {
    member = true;
  } else if (record->HasUniqueParentPid()) {
    member = context->members.count(record->GetUniqueParentPid()) != 0;
  }
  if (uid != context->root && !member) return;
  if (context->handled.insert(uid).second) {
    context->pending.push_back(record);
    context->wake.WakeAll();
  }
  context->members.insert(node);
}

std::string MakeKillTreeObserverName(const std::string& root) {
  static std::atomic<uint64_t> runs{0};
  return "KillProcessTree_" + root + "_" + std::to_string(runs.fetch_add(1) + 1);
}

NimboStatus KillProcessTreeExecutor::Execute(const std::shared_ptr<RuleAction>& action,
                                             std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                             std::shared_ptr<KilledProcessSet>& killed,
                                             bool production) {
  if (!production) return kStatusSuccess;
  if (action == nullptr || alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Quorvel::QuorvelMap event;
  TK_UNIT_RETURN_IF_ERROR(kUnit, alert->GetMapAt("Events", action->eventIndex, event));
  KillTreeContext context;
  TK_UNIT_RETURN_IF_ERROR(kUnit, event.GetStringByPath(action->entityIdPath, context.root));
  context.action = action;
  context.alert = alert;
  context.killed = killed;

  const std::string observer = MakeKillTreeObserverName(context.root);
  // The cache reports the tree as it is now on this thread before the call
  // returns, and later additions on the threads that add them; the visitor
  // runs without the cache lock and only takes targets up.
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, cache_.WatchDescendants(
                 context.root, observer,
                 [](const Events::Cache::ProcessCachePtr& record, const std::string& node,
                    void* data, bool initial) {
                   VisitKillTreeNode(record, node, static_cast<KillTreeContext*>(data), initial);
                 },
                 &context));

  (void)TerminatePending(context);  // the initial report's targets
  const uint64_t start = winemu::GetTickCount64();
  for (;;) {
    (void)TerminatePending(context);  // false: nothing new, the usual case
    Mutex::SrwExclusiveGuard hold(context.wake.lock);
    const uint64_t now = winemu::GetTickCount64();
    // The cap holds even while new targets keep coming.
    if (now - start >= kKillTreeWatchCapMs) break;
    if (!context.pending.empty()) continue;
    // Before the first termination lastKillTick is 0, so a tree in which
    // nothing was taken up is not watched at all.
    if (now - context.lastKillTick > kKillTreeQuietMs) break;
    // A report of a new target ends the step early; the timeout is no failure.
    (void)Mutex::ConditionWait(context.wake, kKillTreeWaitStepMs);
  }
  // Once the unwatch has returned the visitor runs no more; what it took up
  // before is still terminated.
  cache_.UnwatchDescendants(observer);
  // The entries retired while the watch held them get a fresh retention:
  // the tree's late events still find their processes.
  cache_.RefreshRetiredExpiry();
  while (TerminatePending(context)) {
  }
  return kStatusSuccess;
}

}  // namespace ResponseActions
