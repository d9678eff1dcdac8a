// FileEventSource: the event source of file events. It builds no records
// itself: while it runs, the driver link delivers the driver's file
// messages (0x80000001, and the local-file-change requests 0x90000001
// through the "ransomware" pre-callback, which only queues a copy and
// allows) to the kernel-message thread of the process source, which builds
// each `FileEvent` and hands it to the events queue.
//
// What it adds to every file event is its enrichment on the queue thread
// (EnrichEvent): events of trusted processes are dropped (kStatusProcessIsTrusted); the user,
// path and code-signature fields the event lacks come from the cached
// process; the creation of a "Zone.Identifier" stream gets the download
// origin from that stream (with the origin option on); files on USB and
// file-backed volumes get the volume's device facts; then the event is
// categorised.
//
// A source that runs while the driver host of this service watches no
// file system (the policy names no place, or the host is not root) is
// answered with a warning that says why: no live file event can come.
//
// A start that fails withdraws what it registered, and a stop removes the
// pre-callback from the synchronous manager (not only disables it) and the
// asynchronous registration, so restarts neither double events nor leave
// disabled handlers behind.
//
// The running state lives in the events context (the started flag and the
// origin option) and the process source's kernel-message context, so fresh
// source objects of every configuration pass see it.
// Callers: the on/off state (Configure, Stop) on the configuration thread;
// the native enrichment (EnrichEvent) on "EventsQueueThread".
// Thread-safety: the flags are atomics; the record fields are read and
// written through the records' own locks.
#pragma once

#include <memory>

#include "core/status.h"
#include "eventlib/file_event.h"
#include "events/cache/native_enrichment.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events::Sources {

class FileEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start file events. ";

  // The program's own plugin state.
  FileEventSource();
  explicit FileEventSource(EventsPluginState& state);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // The enrichment of a file event (type 2) with its cached process
  // (possibly empty): 0, kStatusUnexpectedFailure without an event, kStatusProcessIsTrusted for a
  // trusted process. The effective process comes from `cache`.
  [[nodiscard]] static NimboStatus EnrichEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                               const std::shared_ptr<FileEvent>& event,
                                               const Cache::ProcessCachePtr& process);

  // The image of a live process of `cache` (false when it has no live
  // entry with a path for the pid): what the trust check of a file message
  // takes as its process's image (the events intake's ProcessImageOf),
  // instead of reading /proc per message.
  static bool CachedProcessImage(Cache::ProcessCache& cache, uint32_t pid, WString& image);

 private:
  EventsPluginState& state_;
};

// Switches on the enrichments of the file, registry and pipe sources (event
// types 2 and 5 and the pipe kind) on `enrichment`, over `state`; the
// effective processes are looked up in the enrichment's process cache.
void InstallFileSourceEnrichments(NativeEnrichment& enrichment, EventsPluginState& state);

}  // namespace Events::Sources
