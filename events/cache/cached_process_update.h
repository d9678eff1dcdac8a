// EventsUtils: the helpers that fill a process-cache entry from a process
// event and find a process event's parent in the cache. The process event
// source and the trust marking call UpdateCachedProcess before AddProcess;
// the trust test and the descendant matches call GetParentProcess.
//
// The file and registry enrichments call FillEffectiveProcess for the
// process whose token the event's thread acted with.
//
// Thread-safety: all may be called from any thread; they take the cache's
// lock only inside its lookups and the records' locks per field.
#pragma once

#include "core/status.h"
#include "events/cache/process_cache.h"

class Event;
class ProcessEvent;

namespace EventsUtils {

// Finds the parent of the event (by Ppid, retired entries included) and
// accepts it only when it did not start after the child. A start is the
// creation time, else the time of a creation or already-running record.
// kStatusNotFound (silent) for a process event without Ppid; the cache's
// own status (silent, kStatusRequestedProcessWasNotFound) when it holds no
// such pid; kStatusInvalidInput when the parent started later or either
// start is unknown.
[[nodiscard]] NimboStatus GetParentProcess(Events::Cache::ProcessCache& cache,
                                           const ProcessEvent& event,
                                           Events::Cache::ProcessCachePtr& parent);

// The effective parent of the event (the process of its
// EffectiveParentProcUniqueLow and EffectiveParentProcUniqueHigh), accepted
// on the same start-time terms as GetParentProcess.
// kStatusRequestedInformationIsNotAvailableInThe without both ids, the lookup's status when no
// cached process carries them, kStatusInvalidInput when it started later or either start is
// unknown.
[[nodiscard]] NimboStatus GetEffectiveParentProcess(Events::Cache::ProcessCache& cache,
                                                    const ProcessEvent& event,
                                                    Events::Cache::ProcessCachePtr& parent);

// Makes `entry` the cache entry of the event's process: the cached entry of
// the pid when it is the same process (start key, else creation time),
// otherwise `entry` when it already is one, otherwise a new entry. Fills the
// event's missing Args (from CommandLine), UniquePid (the entity id) and
// UniqueParentPid (from the parent) and UniqueTruePpid (the cached process of
// a TruePpid other than the Ppid), completes the entry from the event and
// sets its Populated mark. 0 when the entry is ready for AddProcess;
// kStatusInvalidOrUnpermittedStateEncountered for an event without Pid; the entity id's status.
[[nodiscard]] NimboStatus UpdateCachedProcess(Events::Cache::ProcessCache& cache,
                                              ProcessEvent& event,
                                              Events::Cache::ProcessCachePtr& entry);

// The process whose token the event's thread used (TokenProcUniqueLow and
// TokenProcUniqueHigh): sets EffectiveProcessPid, EffectiveProcessProcessPath,
// EffectiveProcessProcessName and EffectiveProcessUniquePid, each where that
// process has it. kStatusRequestedInformationIsNotAvailableInThe without both token fields,
// kStatusNotFound when no cached process (live or retired) carries them.
[[nodiscard]] NimboStatus FillEffectiveProcess(Events::Cache::ProcessCache& cache, Event& event);

}  // namespace EventsUtils
