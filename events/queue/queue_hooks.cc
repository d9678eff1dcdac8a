#include "events/queue/queue_hooks.h"

#include "eventlib/process_event.h"
#include "events/cache/process_lineage.h"

namespace Events {

void InstallProcessCacheHooks(EventsPluginState& state, Cache::ProcessCache& cache,
                              NativeEnrichment* enrichment) {
  EventsHooks& hooks = state.hooks;
  hooks.getProcess = [&cache](uint32_t pid, uint32_t flags, CachedProcess& out) {
    return cache.GetProcess(pid, out, flags);
  };
  hooks.isTrustedDescendant = [&cache](const std::shared_ptr<Event>& event, bool mark) {
    return cache.IsTrustedDescendant(event, mark);
  };
  hooks.setTrustedForEvent = [&cache](const std::shared_ptr<Event>& event, bool asDescendant) {
    (void)cache.SetTrustedForEvent(event, asDescendant);  // the cache traces its failures
  };
  hooks.countEvent = [&cache](const std::shared_ptr<Event>& event) {
    if (!event->HasUniquePid()) return kStatusAnInvalidOrCorruptedEventWasFound;
    return cache.CountEvent(event->GetUniquePid(), event->EventType);
  };
  hooks.retireProcess = [&cache](uint32_t pid) { return cache.RetireProcess(pid); };
  hooks.setProcessTrusted = [&cache](const CachedProcess& process, bool trusted) {
    Internal::SetProcessTrusted(cache, *process, trusted, false);
  };
  hooks.inheritDescendantMatches = [&cache](const std::shared_ptr<Event>& event,
                                            const Quorvel::QuorvelMap& document) {
    Internal::InheritDescendantMatches(cache, static_cast<ProcessEvent&>(*event), document);
  };
  hooks.descendantMatchesReadDocument = [&cache](const std::shared_ptr<Event>& event) {
    return Internal::DescendantMatchesReadDocument(cache, *event);
  };
  hooks.addEtwTrustedPid = [&cache](uint32_t pid) { cache.MirrorTrustedPid(pid, true); };
  if (enrichment != nullptr) {
    hooks.enrichNatively = [enrichment](const std::shared_ptr<Event>& event) {
      return enrichment->EnrichNatively(event);
    };
  }
}

}  // namespace Events
