// The credential-access event source.
#include "events/sources/owned/credential_access_event_source.h"

#include <atomic>

#include "core/logging/logging.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/plugin/source_table.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/process_image_facts.h"
#include "events/sources/source_enrichment.h"

namespace Events::Sources {
namespace {

// The events queue the callback feeds: the plugin state of the last start.
std::atomic<EventsPluginState*> g_target{nullptr};

// Credential protection's reporting, when it is in the program.
std::shared_ptr<EventFeed> Reporting() {
  // The table is asked on every call, so an owner registered, replaced or withdrawn later takes
  // effect at the next call; the result is null while there is none.
  return InstalledSources().OwnerAs<EventFeed>(SourceKind::kCredentialAccess);
}

}  // namespace

CredentialAccessEventSource::CredentialAccessEventSource()
    : CredentialAccessEventSource(PluginState()) {}

CredentialAccessEventSource::CredentialAccessEventSource(EventsPluginState& state)
    : state_(state) {}

bool CredentialAccessEventSource::IsStopped() {
  const std::shared_ptr<EventFeed> reporting = Reporting();
  // No feed counts as stopped. The answer comes from the feed, so separate source objects agree on
  // it.
  return !(reporting && reporting->HasConsumer());
}

NimboStatus CredentialAccessEventSource::Start() {
  const std::shared_ptr<EventFeed> reporting = Reporting();
  if (!reporting) return TK_FAIL(kStatusNotSupported);
  // Set before the callback is registered, because a record may arrive on another thread at once
  // and must find this queue. Neither a failed start nor Stop clears the pointer, so the state
  // must outlive the last callback.
  g_target.store(&state_);
  const NimboStatus status = reporting->AddConsumer(&OnCredentialAccessEvent);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus CredentialAccessEventSource::Stop() {
  const std::shared_ptr<EventFeed> reporting = Reporting();
  if (!reporting) return kStatusSuccess;
  // The feed finds the consumer by its function pointer, so this must be the one Start passed.
  const NimboStatus status = reporting->RemoveConsumer(&OnCredentialAccessEvent);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus CredentialAccessEventSource::Configure(const SourceSettings& settings,
                                                   SourceStateReport& state) {
  if ((settings.requestedWord & SourceMask(kSourceCredentialAccess)) != 0) {
    // Also when running: the start then returns at once.
    const NimboStatus started = Start();
    if (started == kStatusSuccess) return kStatusSuccess;
    TK_TRACE_CLEANUP(started);
    // Removes whatever a failed start left registered; without a feed this does nothing and
    // succeeds.
    const NimboStatus stopped = Stop();
    if (stopped != kStatusSuccess) TK_TRACE_CLEANUP(stopped);
    state.message += kStartFailureText;
    // Clears only this source's bit; the bits and message text of other sources stay in the shared
    // report.
    state.effectiveWord &= ~SourceMask(kSourceCredentialAccess);
    TK_TRACE_SET(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  if (!IsStopped()) {
    const NimboStatus stopped = Stop();
    // A failed stop is only traced: the configuration still succeeds and the source may keep
    // running.
    if (stopped != kStatusSuccess) TK_TRACE_CLEANUP(stopped);
  }
  return kStatusSuccess;
}

NimboStatus CredentialAccessEventSource::OnCredentialAccessEvent(
    const std::shared_ptr<Event>& event) {
  if (!event) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Null until the first Start; the record then takes the overload without a state.
  EventsPluginState* const target = g_target.load();
  // The queue reports what it refuses.
  (void)(target != nullptr ? Internal::EnqueueEvent(*target, event)
                           : Internal::EnqueueEvent(event));
  return kStatusSuccess;
}

NimboStatus CredentialAccessEventSource::EnrichEvent(
    EventsPluginState& state, const std::shared_ptr<CredentialAccessEvent>& event,
    const Cache::ProcessCachePtr& process) {
  if (!event) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  // Must come first: a trusted process returns here, before the event is categorised.
  TK_RETURN_IF_ERROR(CopyCachedProcessFacts(*event, process));
  EventUpdater::UpdateCredentialAccessEvent(event.get());
  // Tests presence, not value: a cached false counts as known and spares the image lookup.
  if (!event->HasProcessSignatureExists()) {
    EventsCache::SetProcessSignatureFields(state, event.get());
  }
  return kStatusSuccess;
}

}  // namespace Events::Sources
