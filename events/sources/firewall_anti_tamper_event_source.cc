// The firewall anti-tamper event source.
#include "events/sources/firewall_anti_tamper_event_source.h"

#include <atomic>

#include "core/logging.h"
#include "events/queue/event_queue_entry.h"
#include "events/sources/protection_hooks.h"

namespace Events::Sources {
namespace {

std::atomic<EventsPluginState*> g_target{nullptr};

}  // namespace

FirewallAntiTamperEventSource::FirewallAntiTamperEventSource()
    : FirewallAntiTamperEventSource(PluginState()) {}

FirewallAntiTamperEventSource::FirewallAntiTamperEventSource(EventsPluginState& state)
    : state_(state) {}

bool FirewallAntiTamperEventSource::IsStopped() {
  const std::shared_ptr<FirewallCallbackList> list = GetFirewallCallbacks();
  return !list || list->Empty();
}

NimboStatus FirewallAntiTamperEventSource::Start() {
  const std::shared_ptr<FirewallCallbackList> list = GetFirewallCallbacks();
  if (!list) return TK_FAIL(kStatusNotSupported);
  g_target.store(&state_);
  if (list->AddOnce(&OnFirewallEvent)) {
    TK_LOG(kLogTrace, "Added FirewallAntiTamper event callback");
  }
  return kStatusSuccess;
}

NimboStatus FirewallAntiTamperEventSource::Stop() {
  const std::shared_ptr<FirewallCallbackList> list = GetFirewallCallbacks();
  if (list && list->RemoveFirst(&OnFirewallEvent)) {
    TK_LOG(kLogTrace, "Removed FirewallAntiTamper event callback");
  } else {
    TK_LOG(kLogTrace, "Failed to remove FirewallAntiTamper event callback - not found");
  }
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
  EventsPluginState* const target = g_target.load();
  // The result is not looked at: the queue reports what it refuses.
  (void)(target != nullptr ? Internal::EnqueueEvent(*target, event)
                           : Internal::EnqueueEvent(event));
  return kStatusSuccess;
}

}  // namespace Events::Sources
