// NetworkEventSource: the event source of network events. Its start
// registers the driver's network messages (ASYNC_NETWORK) with the driver
// link, into the kernel-message queue that the process source's thread
// drains and builds with the network builder; without a running process
// source no network event is built. Its configuration also switches the
// driver's three refinements that arrive as network messages too: HTTP
// requests, UDP datagrams and ICMP traffic (each command is sent only when
// the driver's recorded state changes). The refinements stay as they are
// when network events are switched off.
//
// A failed start withdraws the registration it made, and a stop removes any
// registration of the source even when the start did not finish, so a
// restart never doubles events.
//
// EnrichEvent runs on "EventsQueueThread" for every network event: a
// trusted process drops the event (kStatusProcessIsTrusted) untouched; otherwise the process's
// facts are copied from the cache, the signature fields filled where the
// cache has none, and the event is categorised.
//
// Callers: the on/off state (Configure, Stop) on the configuration thread;
// the native enrichment (EnrichEvent).
// Thread-safety: Configure, Start and Stop are serialised by the events
// state lock; the registered flag is an atomic byte of the events context.
#pragma once

#include <functional>
#include <memory>

#include "core/status.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

class Event;

namespace Events::Sources {

class NetworkEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start network events. ";

  NetworkEventSource();
  explicit NetworkEventSource(EventsPluginState& state);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // 0, or kStatusProcessIsTrusted for an event of a trusted process (left unchanged). A
  // process without signature fields in the cache gets them from the
  // process source's signature step.
  static NimboStatus EnrichEvent(EventsPluginState& state, const std::shared_ptr<Event>& event,
                                 const Cache::ProcessCachePtr& process);

  // A step run after the registration, whose failure fails the start
  // (null: none). Tests make a start fail with it.
  static void SetStartStepForTesting(std::function<NimboStatus()> step);

 private:
  EventsPluginState& state_;
};

}  // namespace Events::Sources
