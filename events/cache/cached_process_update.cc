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
}  // namespace

NimboStatus GetParentProcess(Events::Cache::ProcessCache& cache, const ProcessEvent& event,
                             Events::Cache::ProcessCachePtr& parent) {
  if (!event.HasPpid()) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  Events::Cache::ProcessCachePtr found;
  if (cache.GetProcess(event.GetPpid(), found, Events::Cache::kIncludeRetired) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  if (found->HasCreationTime() && event.HasCreationTime() &&
      found->GetCreationTime() > event.GetCreationTime()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  parent = std::move(found);
  return kStatusSuccess;
}

NimboStatus SetEffectiveProcessFields(Events::Cache::ProcessCache& cache, Event& event) {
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
    } else {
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
  if (!entry) entry = Events::Cache::ProcessCacheType::Create();
  TK_UNIT_RETURN_IF_ERROR(kUnit, ProcessEvent::FillMissing(entry.get(), &event));
  entry->Populated.store(1);
  return kStatusSuccess;
}

}  // namespace EventsUtils
