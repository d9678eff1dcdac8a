// The common configuration step of the event sources.
#include "events/plugin/event_source.h"

#include "core/logging/logging.h"

namespace Events {

void SourceStateReport::Reset() {
  anyEnabled = false;
  runningChanged = false;
  message.clear();
  effectiveWord = 0;
  for (SourceStateEntry& entry : entries) entry = SourceStateEntry{};
}

NimboStatus EventSource::ConfigureOwnBits(uint64_t mask, bool requested,
                                          const char* start_failure_text,
                                          SourceStateReport& state) {
  const bool running = !IsStopped();
  if (requested) {
    if (running) return kStatusSuccess;
    const NimboStatus started = Start();
    if (started == kStatusSuccess) return kStatusSuccess;
    TK_TRACE_SET(started);
    // Undo what the failed start did; its own result changes nothing here.
    (void)Stop();
    if (start_failure_text != nullptr) state.message += start_failure_text;
    state.effectiveWord &= ~mask;
    return kStatusFailedToCreateAnEvent;
  }
  // A stop failure leaves the source as it stands; the next pass tries again.
  if (running) (void)Stop();
  return kStatusSuccess;
}

}  // namespace Events
