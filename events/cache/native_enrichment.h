// NativeEnrichment (unit EnrichmentCommon): completes an event from what
// the agent already knows about its process before the event leaves the
// queue thread. One entry point, EnrichNatively, looks the process up in
// the process cache, runs the enrichment of the event's own source kind
// (installed by that source with SetKindEnrichment; none means nothing to
// add), and fills what all kinds share: the creation time, the ancestry and
// descendant matches, the behaviour summaries, the command line, and for
// file events the SHA-256 of the file.
//
// Callers: "EventsQueueThread", which drops the event when the result is
// not 0; the sources install their kind enrichments at start-up; the
// configuration hands over the published settings with SetSettings.
// Thread-safety: EnrichNatively runs on the queue thread; SetSettings and
// SetKindEnrichment may be called from any thread (both take the object's
// lock, which EnrichNatively holds only to copy them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/mutex.h"
#include "core/status.h"
#include "events/cache/process_cache.h"
#include "events/state/events_hooks.h"

class Event;
class FileEvent;

namespace Events {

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
  // (the event, its cached process or an empty pointer) -> status
  using KindEnrichment = std::function<NimboStatus(const std::shared_ptr<Event>&,
                                                   const Events::Cache::ProcessCachePtr&)>;
  // The kind key of the pipe enrichment (file events that carry PipeType).
  static constexpr int32_t kPipeKind = -1;

  explicit NativeEnrichment(Events::Cache::ProcessCache& cache) : cache_(cache) {}

  void SetSettings(const EnrichmentSettings& settings);
  EnrichmentSettings settings() const;
  // Installs (or, with an empty function, removes) the enrichment of an
  // event type, or of kPipeKind.
  void SetKindEnrichment(int32_t kind, KindEnrichment enrichment);

  // 0; the kind enrichment's status; -37 for a null event or an unsupported
  // type ("Unsupported event type %d").
  [[nodiscard]] NimboStatus EnrichNatively(const std::shared_ptr<Event>& event) override;

  // The steps, for the sources that run them themselves.
  [[nodiscard]] NimboStatus FindProcessAndSetCreated(Event* event,
                                                     Events::Cache::ProcessCachePtr& process);
  NimboStatus CopyProcessLineage(Event* event, const Events::Cache::ProcessCachePtr& process,
                                 const EnrichmentSettings& settings);
  // 0, -10 "Too big" above the size limit, or the hashing failure.
  NimboStatus HashFile(FileEvent* event, const EnrichmentSettings& settings);
  NimboStatus CopyCommandLine(Event* event, const EnrichmentSettings& settings);

 private:
  NimboStatus RunKind(int32_t kind, const std::shared_ptr<Event>& event,
                      const Events::Cache::ProcessCachePtr& process);
  NimboStatus EnrichProcess(const std::shared_ptr<Event>& event,
                            const EnrichmentSettings& settings);
  void CopyBehaviorSummaries(Event* event);

  Events::Cache::ProcessCache& cache_;
  mutable Mutex::SrwLock lock_;
  EnrichmentSettings settings_;
  std::map<int32_t, KindEnrichment> kinds_;
};

}  // namespace Events
