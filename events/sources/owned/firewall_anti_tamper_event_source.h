// FirewallAntiTamperEventSource: connects the firewall anti-tamper feature
// to the events queue. The feature builds an API event record for every
// tampering with the firewall filters that affect the agent and calls each
// entry of its event-callback list with it; while this source runs, its
// callback is one entry of that list and hands each record unchanged to the
// events queue.
//
// The source keeps no state: it counts as started while the feature's list
// holds any entry. The feature registers its list as the owner of this
// kind in the source table (events/plugin/source_owner.h); while none is
// registered a start fails (kStatusNotSupported), so Configure reports the source as not
// started.
//
// Callers: the on/off state (Configure, Stop) on the thread that applies
// the events configuration; the callback on whatever thread the feature
// dispatches from.
// Thread-safety: the list is changed and read only under the feature's
// mutex; the events queue the callback feeds is set under an atomic.
#pragma once

#include <memory>

#include "core/status.h"
#include "eventlib/event.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events::Sources {

class FirewallAntiTamperEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start firewall anti tamper events. ";

  // The program's plugin state.
  FirewallAntiTamperEventSource();
  explicit FirewallAntiTamperEventSource(EventsPluginState& state);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // kStatusInvalidParameter for an empty pointer; otherwise the record goes to the events queue
  // of the last start, 0.
  static NimboStatus OnFirewallEvent(const std::shared_ptr<Event>& event);

 private:
  EventsPluginState& state_;
};

}  // namespace Events::Sources
