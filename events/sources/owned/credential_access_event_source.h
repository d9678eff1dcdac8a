// CredentialAccessEventSource: the event source of handle accesses to the
// processes that credential protection watches (`CredentialAccessEvent`,
// event type 16). Credential protection classifies the driver's
// handle-access messages and builds the records on its own threads; this
// source makes its callback credential protection's one consumer while it
// runs, and hands every record to the events queue. It also provides the
// enrichment of credential-access events on the queue thread.
//
// The source keeps no flags: it counts as started while credential
// protection holds a consumer. Credential protection reaches the source
// through the feed it registers as the owner of this kind in the source
// table (events/plugin/source_owner.h); while none is registered a start
// fails (kStatusNotSupported) and Configure reports the failure.
//
// Callers: the on/off state (Configure, Stop) on the thread that applies
// the events configuration; the callback on credential protection's
// dispatcher thread; EnrichEvent on "EventsQueueThread".
// Thread-safety: credential protection's own lock guards its consumer; the
// events queue the callback feeds is set under the atomic below.
#pragma once

#include <memory>

#include "core/status.h"
#include "eventlib/credential_access_event.h"
#include "events/cache/process_cache_type.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events::Sources {

class CredentialAccessEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start credential access events. ";

  // The program's plugin state.
  CredentialAccessEventSource();
  explicit CredentialAccessEventSource(EventsPluginState& state);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // The consumer callback: kStatusInvalidParameter for an empty pointer; otherwise the record
  // goes to the events queue of the last start and 0 is returned.
  static NimboStatus OnCredentialAccessEvent(const std::shared_ptr<Event>& event);

  // kStatusUnexpectedFailure without an event; kStatusProcessIsTrusted for a trusted process
  // (nothing else done); 0 otherwise.
  [[nodiscard]] static NimboStatus EnrichEvent(EventsPluginState& state,
                                               const std::shared_ptr<CredentialAccessEvent>& event,
                                               const Cache::ProcessCachePtr& process);

 private:
  EventsPluginState& state_;
};

}  // namespace Events::Sources
