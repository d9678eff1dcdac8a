#include "events/cache/cached_process_update.h"

#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "eventlib/process_event.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/processes/launch/command_line.h"

namespace EventsUtils {

namespace {
constexpr char kUnit[] = "EventsUtils";

constexpr int32_t kOpcodeCreation = 1;
constexpr int32_t kOpcodeRunning = 3;

// When the process of a record started: its creation time, else the time of
// the record's creation or already-running event; false when unknown.
bool StartTime(const ProcessEvent& record, uint64_t& out) {
  if (record.HasCreationTime()) {
    out = record.GetCreationTime();
    return true;
  }
  if (record.HasTimestamp() && record.HasOpcode() &&
      (record.GetOpcode() == kOpcodeCreation || record.GetOpcode() == kOpcodeRunning)) {
    out = record.GetTimestamp();
    return true;
  }
  return false;
}

// Whether `parent` may be the parent of the process `child` records: both
// starts are known and the parent's came first. A parent whose start is
// unknown may be a later process under a reused pid.
bool StartedBefore(const ProcessEvent& parent, const ProcessEvent& child) {
  uint64_t child_start = 0;
  uint64_t parent_start = 0;
  return StartTime(child, child_start) && StartTime(parent, parent_start) &&
         parent_start <= child_start;
}
}  // namespace

NimboStatus GetParentProcess(Events::Cache::ProcessCache& cache, const ProcessEvent& event,
                             Events::Cache::ProcessCachePtr& parent) {
  // No parent named, or none cached: nothing to report, the caller goes on.
  if (!event.HasPpid()) return kStatusNotFound;
  Events::Cache::ProcessCachePtr found;
  const NimboStatus looked =
      cache.GetProcess(event.GetPpid(), found, Events::Cache::kIncludeRetired);
  if (looked != kStatusSuccess) return looked;
  if (!found) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  if (!StartedBefore(*found, event)) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  parent = std::move(found);
  return kStatusSuccess;
}

NimboStatus GetEffectiveParentProcess(Events::Cache::ProcessCache& cache, const ProcessEvent& event,
                                      Events::Cache::ProcessCachePtr& parent) {
  if (!event.HasEffectiveParentProcUniqueLow() || !event.HasEffectiveParentProcUniqueHigh()) {
    return TK_UNIT_FAIL(kUnit, kStatusRequestedInformationIsNotAvailableInThe);
  }
  Events::Cache::ProcessCachePtr found;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, cache.FindByTokenProcUnique(
                 static_cast<uint64_t>(event.GetEffectiveParentProcUniqueLow()),
                 static_cast<uint64_t>(event.GetEffectiveParentProcUniqueHigh()), found));
  if (!found) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  if (!StartedBefore(*found, event)) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  parent = std::move(found);
  return kStatusSuccess;
}

NimboStatus FillEffectiveProcess(Events::Cache::ProcessCache& cache, Event& event) {
  if (!event.HasTokenProcUniqueLow() || !event.HasTokenProcUniqueHigh()) {
    return TK_UNIT_FAIL(kUnit, kStatusRequestedInformationIsNotAvailableInThe);
  }
  Events::Cache::ProcessCachePtr owner;
  if (cache.FindByTokenProcUnique(static_cast<uint64_t>(event.GetTokenProcUniqueLow()),
                                  static_cast<uint64_t>(event.GetTokenProcUniqueHigh()),
                                  owner) != kStatusSuccess ||
      !owner) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  if (owner->HasPid()) event.SetEffectiveProcessPid(owner->GetPid());
  if (owner->HasProcessPath()) event.SetEffectiveProcessProcessPath(owner->GetProcessPath());
  if (owner->HasProcessName()) event.SetEffectiveProcessProcessName(owner->GetProcessName());
  if (owner->HasUniquePid()) event.SetEffectiveProcessUniquePid(owner->GetUniquePid());
  return kStatusSuccess;
}

NimboStatus UpdateCachedProcess(Events::Cache::ProcessCache& cache, ProcessEvent& event,
                                Events::Cache::ProcessCachePtr& entry) {
  if (!event.HasPid()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  const uint32_t pid = event.GetPid();
  Events::Cache::ProcessCachePtr cached;
  if (cache.GetProcess(pid, cached, 0) == kStatusSuccess) {
    if (Events::Cache::ProcessCache::IsSameProcess(*cached, event)) {
      entry = std::move(cached);
    } else if (!(cached->HasProcessStartKey() && event.HasProcessStartKey()) &&
               !(cached->HasCreationTime() && event.HasCreationTime())) {
      // Neither a start key nor a creation time on both sides: the entry
      // cannot be told from another process of the pid, so it is not used.
      TK_UNIT_LOG(kUnit, kLogDebug, "Could not confirm cached process object validity for pid:%d",
                  static_cast<int>(pid));
    }
  }
  if (!event.HasArgs() && event.HasCommandLine()) {
    event.SetArgsMove(winemu::SplitCommandLine(event.GetCommandLine()));
  }
  if (!event.HasUniquePid() || event.GetUniquePid().empty()) {
    const uint64_t start_key =
        event.HasProcessStartKey() ? static_cast<uint64_t>(event.GetProcessStartKey()) : 0;
    const uint64_t created = event.HasCreationTime() ? event.GetCreationTime() : 0;
    std::string id;
    TK_UNIT_RETURN_IF_ERROR(kUnit, OrxUtilities::MakeEntityId(pid, start_key, created, id));
    event.SetUniquePidMove(std::move(id));
  }
  if (!event.HasUniqueParentPid()) {
    Events::Cache::ProcessCachePtr parent;
    if (GetParentProcess(cache, event, parent) == kStatusSuccess && parent->HasUniquePid()) {
      event.SetUniqueParentPid(parent->GetUniquePid());
    }
  }
  // The process that really created this one, when another was named its
  // parent.
  if (event.HasTruePpid() && (!event.HasPpid() || event.GetTruePpid() != event.GetPpid())) {
    Events::Cache::ProcessCachePtr creator;
    if (cache.GetProcess(event.GetTruePpid(), creator, Events::Cache::kIncludeRetired) ==
            kStatusSuccess &&
        creator) {
      event.SetUniqueTruePpid(creator->HasUniquePid() ? creator->GetUniquePid() : std::string());
    }
  }
  if (!entry) entry = Events::Cache::ProcessCacheType::Create();
  TK_UNIT_RETURN_IF_ERROR(kUnit, ProcessEvent::FillMissing(entry.get(), &event));
  entry->Populated.store(1);
  return kStatusSuccess;
}

}  // namespace EventsUtils
