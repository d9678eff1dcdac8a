// NativeEnrichment (unit EnrichmentCommon): completes an event from what
// the agent already knows about its process before the event leaves the
// queue thread. One entry point, EnrichNatively, looks the process up in
// the process cache, calls the enrichment of the event's own source kind
// (Sources::EnrichKind, for the kinds switched on with EnableSourceKind;
// any other kind has nothing to add), and fills what all kinds share: the
// creation time, the ancestry and descendant matches, the behaviour
// summaries, the command line, and for file events the SHA-256 of the file
// (once per version of the file, file_digests.h).
//
// Callers: "EventsQueueThread", which drops the event when the result is
// not 0; the installers of the sources' enrichments (events/plugin/
// source_table.h, the events plugin) at start-up; the configuration hands
// over the published settings with SetSettings.
// Thread-safety: EnrichNatively runs on the queue thread; SetSettings may
// be called from any thread (it takes the object's lock, which
// EnrichNatively holds only to copy the settings); the kinds are atomics,
// switched on before the queue thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "events/cache/file_digests.h"
#include "events/cache/process_cache.h"
#include "events/state/events_hooks.h"

class Event;
class FileEvent;

namespace Events {

struct EventsPluginState;

// The "events" settings the enrichment reads.
struct EnrichmentSettings {
  bool ancestry_in_all_events = false;
  bool capture_command_line = false;
  bool hash_files = false;
  // 0: no limit.
  uint64_t hash_size_limit_mb = 0;
  bool hash_md5 = false;
  bool hash_sha1 = false;
  bool hash_sha256 = true;
  bool emit_diagnostic_fields = false;
};

class NativeEnrichment final : public EventEnrichment {
 public:
  // The kind key of the pipe enrichment (file events that carry PipeType).
  static constexpr int32_t kPipeKind = -1;
  // One step in place of every source's enrichment, for tests of this class
  // and benchmarks: (context, kind key, the event, its cached process or an
  // empty pointer) -> status.
  using KindStep = NimboStatus (*)(void* context, int32_t kind, const std::shared_ptr<Event>& event,
                                   const Events::Cache::ProcessCachePtr& process);

  explicit NativeEnrichment(Events::Cache::ProcessCache& cache) : cache_(cache) {}

  void SetSettings(const EnrichmentSettings& settings);
  EnrichmentSettings settings() const;
  // Switches on the source's enrichment of a kind key (an event type, or
  // kPipeKind) over the plugin state `state` (the one of every kind); a key
  // outside 0 to 62 and kPipeKind is ignored.
  void EnableSourceKind(int32_t kind, EventsPluginState& state);
  // Makes `step` the enrichment of every kind (null: the sources' again).
  // Seam only tests and benchmarks drive: the program enriches each kind
  // through its source.
  void SetKindStepForTesting(KindStep step, void* context);

  // 0; the kind enrichment's status; kStatusUnexpectedFailure for a null event or an unsupported
  // type ("Unsupported event type %d").
  [[nodiscard]] NimboStatus EnrichNatively(const std::shared_ptr<Event>& event) override;

  // The steps, for the sources that run them themselves.
  [[nodiscard]] NimboStatus FindProcessAndSetCreated(Event* event,
                                                     Events::Cache::ProcessCachePtr& process);
  NimboStatus CopyProcessLineage(Event* event, const Events::Cache::ProcessCachePtr& process,
                                 const EnrichmentSettings& settings);
  // 0, kStatusTooBig "Too big" above the size limit, or the hashing failure.
  NimboStatus HashFile(FileEvent* event, const EnrichmentSettings& settings);
  // Digests of file events not served from the versions already hashed.
  uint64_t FileDigestsHashed() const { return digests_.Hashed(); }
  NimboStatus CopyCommandLine(Event* event, const EnrichmentSettings& settings);

 private:
  NimboStatus RunKind(int32_t kind, const std::shared_ptr<Event>& event,
                      const Events::Cache::ProcessCachePtr& process);
  NimboStatus EnrichProcess(const std::shared_ptr<Event>& event,
                            const EnrichmentSettings& settings);
  void CopyBehaviorSummaries(Event* event);

  // The SHA-256 of the files of file events, per version of the file.
  static constexpr uint64_t kFileDigestCapacity = 4096;

  Events::Cache::ProcessCache& cache_;
  FileDigestCache digests_{kFileDigestCapacity};
  mutable Mutex::SrwLock lock_;
  EnrichmentSettings settings_;
  // One bit per kind key switched on (kPipeKind: bit 63), and the state the
  // sources' enrichments work on.
  std::atomic<uint64_t> kinds_{0};
  std::atomic<EventsPluginState*> state_{nullptr};
  KindStep testStep_ = nullptr;
  void* testContext_ = nullptr;
};

}  // namespace Events
