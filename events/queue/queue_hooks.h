// Connects the events queue's slots (Events::EventsHooks) to the events
// feature's own process cache and native enrichment: look-ups, trust marks,
// retirement, event counts, the lineage steps and the enrichment. The
// events plugin calls it at its start, before the queue thread starts;
// tests and benchmarks call it on their own plugin state.
// Thread-safety: call before the queue thread starts; the slots it fills
// call thread-safe operations of the cache.
#pragma once

#include "events/cache/native_enrichment.h"
#include "events/cache/process_cache.h"
#include "events/state/events_plugin_state.h"

namespace Events {

// Fills the process-cache and lineage slots from `cache`, and the
// enrichment slot from `enrichment` when given. Both must outlive the
// queue thread.
void InstallProcessCacheHooks(EventsPluginState& state, Cache::ProcessCache& cache,
                              NativeEnrichment* enrichment = nullptr);

}  // namespace Events
