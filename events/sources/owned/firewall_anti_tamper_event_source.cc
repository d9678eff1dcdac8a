// The firewall anti-tamper event source.
#include "events/sources/owned/firewall_anti_tamper_event_source.h"

#include <atomic>

#include "core/logging/logging.h"
#include "events/plugin/source_table.h"
#include "events/queue/event_queue_entry.h"
#include "events/sources/driver_record_measurement.h"

namespace Events::Sources {
namespace {

std::atomic<EventsPluginState*> g_target{nullptr};

// The feature's event-callback list, when the feature is in the program.
std::shared_ptr<EventFeed> CallbackList() {
  return InstalledSources().OwnerAs<EventFeed>(SourceKind::kFirewallAntiTamper);
}

}  // namespace

FirewallAntiTamperEventSource::FirewallAntiTamperEventSource()
    : FirewallAntiTamperEventSource(PluginState()) {}

FirewallAntiTamperEventSource::FirewallAntiTamperEventSource(EventsPluginState& state)
    : state_(state) {}

bool FirewallAntiTamperEventSource::IsStopped() {
  const std::shared_ptr<EventFeed> list = CallbackList();
  return !list || !list->HasConsumer();
}

NimboStatus FirewallAntiTamperEventSource::Start() {
  const std::shared_ptr<EventFeed> list = CallbackList();
  if (!list) return TK_FAIL(kStatusNotSupported);
  g_target.store(&state_);
  // The list traces whether it took the entry; a start always succeeds.
  (void)list->AddConsumer(&OnFirewallEvent);
  return kStatusSuccess;
}

NimboStatus FirewallAntiTamperEventSource::Stop() {
  const std::shared_ptr<EventFeed> list = CallbackList();
  if (!list) {
    TK_LOG(kLogTrace, "Failed to remove FirewallAntiTamper event callback - not found");
    return kStatusSuccess;
  }
  // The list traces whether it held the entry; a stop always succeeds.
  (void)list->RemoveConsumer(&OnFirewallEvent);
  return kStatusSuccess;
}

NimboStatus FirewallAntiTamperEventSource::Configure(const SourceSettings& settings,
                                                     SourceStateReport& state) {
  const bool was_empty = IsStopped();
  if ((settings.requestedWord & SourceMask(kSourceFirewallAntiTamper)) != 0) {
    const NimboStatus started = Start();
    if (started == kStatusSuccess) return kStatusSuccess;
    (void)Stop();  // always 0
    state.message += kStartFailureText;
    state.effectiveWord &= ~SourceMask(kSourceFirewallAntiTamper);
    TK_TRACE_SET(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  if (!was_empty) (void)Stop();  // always 0
  return kStatusSuccess;
}

NimboStatus FirewallAntiTamperEventSource::OnFirewallEvent(const std::shared_ptr<Event>& event) {
  if (!event) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  MeasureDriverRecord(*event, EventPerformanceMonitor::kTypeFirewallAntiTamper);
  EventsPluginState* const target = g_target.load();
  // The result is not looked at: the queue reports what it refuses.
  (void)(target != nullptr ? Internal::EnqueueEvent(*target, event)
                           : Internal::EnqueueEvent(event));
  return kStatusSuccess;
}

}  // namespace Events::Sources
