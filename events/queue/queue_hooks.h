// Connects the events queue to the events feature's own process cache and
// native enrichment (the plugin state's `processCache` and `enrichment`):
// look-ups, trust marks, retirement, event counts, the lineage steps and
// the enrichment. The events plugin calls it at its start, before the queue
// thread starts; tests and benchmarks call it on their own plugin state.
// Thread-safety: call before the queue thread starts (and disconnect after
// it is joined); the steps call thread-safe operations of the cache.
#pragma once

#include "events/cache/native_enrichment.h"
#include "events/cache/process_cache.h"
#include "events/state/events_plugin_state.h"

namespace Events {

// Connects the process-cache and lineage steps to `cache`, and the
// enrichment to `enrichment` when given. Both must outlive the queue
// thread.
void InstallProcessCacheHooks(EventsPluginState& state, Cache::ProcessCache& cache,
                              NativeEnrichment* enrichment = nullptr);
// Disconnects the cache and the enrichment again.
void RemoveProcessCacheHooks(EventsPluginState& state);

}  // namespace Events
