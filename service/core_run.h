// RunEndpoint: the core run, the whole life of the agent between start and
// stop. The service main and the console form of "run" call it. It checks
// administrator membership, reads the endpoint configuration from the
// vault (storing the default document on a host that has none), hardens
// the process, starts the cron with its memory-trim and clock jobs,
// registers for suspend/resume notifications, loads the plugins of the
// fixed table, applies the stored policy, waits on the stop object until a
// stop is requested (EndpointCore::RequestStop) and shuts everything down.
//
// The cron jobs of the run live here too: Entry::CheckSystemClock and the
// memory-trim pair of MemoryTrimCronJob.
//
// Thread-safety: RunEndpoint runs on one thread (the service main's or the
// console program's main thread) and is not re-entrant; the cron jobs run
// on the "Cron" thread.
#pragma once

#include <vector>

#include "core/status.h"
#include "service/endpoint_core.h"

// What a run loads; the defaults are the program's fixed tables. Tests pass
// tables of their own.
struct CoreRunSettings {
  // Loaded before the local command handlers are registered.
  std::vector<EndpointCore::Plugin> corePlugins;
  // Loaded after them.
  std::vector<EndpointCore::Plugin> latePlugins;
  // Sections of features this program lacks are skipped by the apply
  // (EndpointCore::RegisterAbsentFeatureCallbacks); false leaves them
  // without a callback, so the apply's walk ends at the first of them.
  bool skipAbsentFeatures = true;
};
CoreRunSettings DefaultCoreRunSettings();

// 0 after an orderly stop; kStatusNotPermitted without administrator membership;
// kStatusUnexpectedFailure when a plugin fails to load; the status of a cron start-up failure.
// Every path stops what was started.
NimboStatus RunEndpoint();
NimboStatus RunEndpoint(const CoreRunSettings& settings);

namespace Entry {
// Cron job (period 1): warns when the wall clock went backwards since the
// previous run, logs at debug level when it jumped more than 5 s ahead.
void CheckSystemClock(void* context);
}  // namespace Entry

namespace MemoryTrimCronJob {
// Adds OptimizeHeap (period 60), TrimWorkingSet (period 600) and
// TrimAfterRelease (period 5); kStatusUnexpectedFailure
// without a cron scheduler.
NimboStatus Register();
// Removes both jobs; nothing without a scheduler.
void Unregister();
void OptimizeHeap(void* context);
void TrimWorkingSet(void* context);
// Every 5 s (Register adds it): trims the heap at once when the blocks in
// use shrank by 16 MiB or more since their peak after the last such trim.
void TrimAfterRelease(void* context);
// The rule of TrimAfterRelease: true when `allocated` lies 16 MiB or more
// below `peak` (raised to `allocated` first), which then becomes `allocated`.
bool ShouldTrimAfterRelease(size_t allocated, size_t& peak);
}  // namespace MemoryTrimCronJob
