// The connection of the events queue to the feature's process cache.
#include "events/queue/queue_hooks.h"

#include <string>

#include "eventlib/process_event.h"
#include "events/cache/process_lineage.h"

namespace Events {

// Carries the queue thread's process steps to the cache, directly or through the lineage functions
// in Internal. Installing puts one steps object in the plugin state, and the queue reaches the
// cache through it until removal.
NimboStatus QueueCacheSteps::GetProcess(uint32_t pid, uint32_t flags, CachedProcess& out) {
  return cache_.GetProcess(pid, out, flags);
}

bool QueueCacheSteps::IsTrustedDescendant(const EventRef& event, bool mark) {
  return cache_.IsTrustedDescendant(event, mark);
}

void QueueCacheSteps::SetTrustedForEvent(const EventRef& event, bool as_descendant) {
  (void)cache_.SetTrustedForEvent(event, as_descendant);  // the cache traces its failures
}

NimboStatus QueueCacheSteps::CountEvent(const EventRef& event) {
  // The queue tests for the id before calling, so this guards other callers.
  if (!event->HasUniquePid()) return kStatusAnInvalidOrCorruptedEventWasFound;
  // Every sent event is counted: its text is read into the thread's own.
  thread_local std::string unique_pid;
  event->GetUniquePidInto(unique_pid);
  return cache_.CountEvent(unique_pid, event->EventType);
}

NimboStatus QueueCacheSteps::RetireProcess(uint32_t pid) { return cache_.RetireProcess(pid); }

// `process` is dereferenced here, so it must not be null.
void QueueCacheSteps::SetProcessTrusted(const CachedProcess& process, bool trusted) {
  Internal::SetProcessTrusted(cache_, *process, trusted, false);
}

void QueueCacheSteps::InheritDescendantMatches(const EventRef& event,
                                               const Quorvel::QuorvelMap& document) {
  // The cast is unchecked: pass process events only.
  Internal::InheritDescendantMatches(cache_, static_cast<ProcessEvent&>(*event), document);
}

// Asked before the trust check: on true the queue copies the whole document for
// InheritDescendantMatches, on false that map stays empty.
bool QueueCacheSteps::DescendantMatchesReadDocument(const EventRef& event) {
  return Internal::DescendantMatchesReadDocument(cache_, *event);
}

void InstallProcessCacheHooks(EventsPluginState& state, Cache::ProcessCache& cache,
                              NativeEnrichment* enrichment) {
  state.processCache = std::make_unique<QueueCacheSteps>(cache);
  // Null keeps an enrichment set earlier.
  if (enrichment != nullptr) state.enrichment = enrichment;
}

void RemoveProcessCacheHooks(EventsPluginState& state) {
  // Destroys the steps, not the cache.
  state.processCache.reset();
  state.enrichment = nullptr;
}

}  // namespace Events
