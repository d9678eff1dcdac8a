// The on/off switching of the event sources.
#include "events/plugin/on_off_state.h"

#include <memory>
#include <vector>

#include "core/logging/logging.h"

namespace Events {
namespace {

bool IsPlainFailure(NimboStatus status) {
  return status <= kStatusUndefinedError && status > kStatusWarning;
}

}  // namespace

NimboStatus OnOffState::ConfigureAllSources(const SourceSettings& settings,
                                            SourceStateReport& report) {
  std::vector<std::unique_ptr<EventSource>> sources;
  if (!sources_.Build(false, sources)) {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
    return kStatusOutOfMemory;
  }
  const uint64_t requested = settings.requestedWord;
  // A bit whose source is not built into the program can never come up:
  // it is reported as not supported instead of as running.
  const uint64_t unowned = requested & ~sources_.InstalledBits();
  report.effectiveWord = requested & ~unowned;
  for (uint32_t bit = 0; bit < kSourceBitCount; ++bit) {
    if ((unowned >> bit) & 1) report.entries[bit].status = kStatusNotSupported;
  }
  for (const std::unique_ptr<EventSource>& source : sources) {
    // The outcome is read from the report, not from the result.
    (void)source->Configure(settings, report);
  }
  sources.clear();
  effective_word_.store(report.effectiveWord, std::memory_order_relaxed);
  if (report.effectiveWord == requested) return kStatusSuccess;
  if (requested != 0 && report.effectiveWord == 0) return kStatusFailedToCreateAnEvent;
  return kStatusPartialEventingFailure;
}

void OnOffState::StopAllSources() {
  Mutex::LockGuard hold(state_lock_);
  std::vector<std::unique_ptr<EventSource>> sources;
  if (sources_.Build(true, sources)) {
    for (const std::unique_ptr<EventSource>& source : sources) {
      // A source that fails to stop is left as it stands; nothing else can
      // be done for it here.
      (void)source->Stop();
    }
  } else {
    TK_TRACE_CLEANUP(kStatusOutOfMemory);
  }
  sources.clear();
  sources_running_.store(0, std::memory_order_relaxed);
}

NimboStatus OnOffState::Apply(const SourceSettings& settings, SourceStateReport& report) {
  report.Reset();
  Mutex::LockGuard hold(state_lock_);
  const uint8_t was_running = sources_running_.load(std::memory_order_relaxed);
  const uint64_t requested = settings.requestedWord;
  if (requested != 0) {
    const NimboStatus configured = ConfigureAllSources(settings, report);
    sources_running_.store(1, std::memory_order_relaxed);
    // A warning leaves some sources running; only a plain failure means
    // none runs.
    if (IsPlainFailure(configured)) sources_running_.store(0, std::memory_order_relaxed);
    // A set of sources that could not be built touched no source.
    if (configured == kStatusOutOfMemory) sources_running_.store(was_running);
    if (configured != kStatusSuccess) TK_TRACE_SET(configured);
  } else {
    effective_word_.store(0, std::memory_order_relaxed);
    if (was_running != 0) StopAllSources();
  }
  const uint8_t running = sources_running_.load(std::memory_order_relaxed);
  const uint64_t effective = effective_word_.load(std::memory_order_relaxed);
  report.runningChanged = running != was_running;
  report.anyEnabled = effective != 0;
  for (uint32_t bit = 0; bit < kSourceBitCount; ++bit) {
    SourceStateEntry& entry = report.entries[bit];
    const bool on = (effective >> bit) & 1;
    entry.enabled = on;
    if (entry.status == kStatusSuccess && on != (((requested >> bit) & 1) != 0)) {
      entry.status = kStatusUndefinedError;
    }
  }
  return kStatusSuccess;
}

}  // namespace Events
