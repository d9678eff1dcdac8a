// The credential-access event source.
#include "events/sources/credential_access_event_source.h"

#include <atomic>

#include "core/logging.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/process_image_facts.h"
#include "events/sources/protection_hooks.h"
#include "events/sources/source_enrichment.h"

namespace Events::Sources {
namespace {

// The events queue the callback feeds: the plugin state of the last start.
std::atomic<EventsPluginState*> g_target{nullptr};

}  // namespace

CredentialAccessEventSource::CredentialAccessEventSource()
    : CredentialAccessEventSource(PluginState()) {}

CredentialAccessEventSource::CredentialAccessEventSource(EventsPluginState& state)
    : state_(state) {}

bool CredentialAccessEventSource::IsStopped() {
  const CredentialReporting reporting = GetCredentialReporting();
  return !(reporting.hasConsumer && reporting.hasConsumer());
}

NimboStatus CredentialAccessEventSource::Start() {
  const CredentialReporting reporting = GetCredentialReporting();
  if (!reporting.startReporting) return TK_FAIL(kStatusNotSupported);
  g_target.store(&state_);
  const NimboStatus status = reporting.startReporting();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus CredentialAccessEventSource::Stop() {
  const CredentialReporting reporting = GetCredentialReporting();
  if (!reporting.stopReporting) return kStatusSuccess;
  const NimboStatus status = reporting.stopReporting(&OnCredentialAccessEvent);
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
    const NimboStatus stopped = Stop();
    if (stopped != kStatusSuccess) TK_TRACE_CLEANUP(stopped);
    state.message += kStartFailureText;
    state.effectiveWord &= ~SourceMask(kSourceCredentialAccess);
    TK_TRACE_SET(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  if (!IsStopped()) {
    const NimboStatus stopped = Stop();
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
  TK_RETURN_IF_ERROR(CopyCachedProcessFacts(*event, process));
  EventUpdater::UpdateCredentialAccessEvent(event.get());
  if (!event->HasProcessSignatureExists()) {
    EventsCache::SetProcessSignatureFields(state, event.get());
  }
  return kStatusSuccess;
}

}  // namespace Events::Sources
