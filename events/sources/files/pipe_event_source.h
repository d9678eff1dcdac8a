// PipeEventSource: the event source of named-pipe and mailslot creations,
// which are `FileEvent`s carrying PipeType. While it runs, the driver's pipe
// messages (0x8000000c) reach the kernel-message thread of the process
// source, which builds each event. Its enrichment (EnrichEvent, after the
// file enrichment on the queue thread) checks that the event is a
// well-formed creation (kStatusAnInvalidOrCorruptedEventWasFound otherwise), strips the named-pipe
// fields from a mailslot, names the pipe after the last component of its path and fills the user
// and process fields the event lacks from the cached process; a pipe event of a process the cache
// does not hold is rejected (kStatusUnexpectedFailure). Callers: the on/off state on the
// configuration thread; the native enrichment on "EventsQueueThread". Thread-safety: the
// registration flag is an atomic of the events context.
#pragma once

#include <memory>

#include "core/status.h"
#include "eventlib/file_event.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events::Sources {

class PipeEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start pipe events.";

  PipeEventSource();
  explicit PipeEventSource(EventsPluginState& state);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // 0; kStatusUnexpectedFailure without an event or a cached process; kStatusProcessIsTrusted for a
  // trusted process; kStatusAnInvalidOrCorruptedEventWasFound for a malformed pipe event (the event
  // is then unchanged).
  [[nodiscard]] static NimboStatus EnrichEvent(const std::shared_ptr<FileEvent>& event,
                                               const Cache::ProcessCachePtr& process);

 private:
  EventsPluginState& state_;
};

}  // namespace Events::Sources
