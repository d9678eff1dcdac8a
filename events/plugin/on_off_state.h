// OnOffState: turns the whole set of event sources on and off as one step of
// the "events" configuration. It takes the requested source word the policy
// asks for, has every installed source configure itself, publishes the
// effective source word and the sources-running flag that the rest of the
// events feature reads, and fills the per-source state report from which
// the events plugin writes the policy response. The plugin's stop uses
// StopAllSources.
//
// The published values (the effective word, the running flag) and the
// events state lock belong to the events plugin state; an OnOffState is a
// view over them and a source table, so tests build one over values of
// their own.
//
// Thread-safety: Apply and StopAllSources run under the events state lock
// (re-entrant: StopAllSources may be called with it held), so passes never
// interleave with each other or with the plugin's stop. Readers of the
// effective word and the running flag read them without the lock, as
// atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "events/plugin/event_source.h"
#include "events/plugin/source_table.h"

namespace Events {

class OnOffState {
 public:
  OnOffState(SourceTable& sources, Mutex::CriticalSectionLock& state_lock,
             std::atomic<uint64_t>& effective_word, std::atomic<uint8_t>& sources_running)
      : sources_(sources),
        state_lock_(state_lock),
        effective_word_(effective_word),
        sources_running_(sources_running) {}

  // Applies `settings`: with a requested word other than 0 every installed
  // source is configured and the running flag set (cleared again when the
  // pass failed outright); with 0 the effective word becomes 0 and running
  // sources are stopped. Fills `report` (reset first): `enabled` per bit
  // from the effective word, -1 "Undefined error" for a bit that came out
  // other than requested without a reason, `runningChanged` and
  // `anyEnabled`. Always 0: the outcome is in the report.
  NimboStatus Apply(const SourceSettings& settings, SourceStateReport& report);

  // Stops every installed source, the process source last, and clears the
  // running flag.
  void StopAllSources();

  // The configuration pass: the report's effective word starts as the
  // requested word less the bits no installed source owns (their entries
  // get kStatusNotSupported "Not supported"); every source configures itself in order;
  // the report's effective word is then published. 0 when it equals the
  // request, kStatusFailedToCreateAnEvent "Failed to create an event" when a non-zero request came
  // out empty, kStatusPartialEventingFailure "Partial eventing failure" otherwise;
  // kStatusOutOfMemory "Out of memory", with nothing configured or published, when the set of
  // sources cannot be built.
  NimboStatus ConfigureAllSources(const SourceSettings& settings, SourceStateReport& report);

 private:
  SourceTable& sources_;
  Mutex::CriticalSectionLock& state_lock_;
  std::atomic<uint64_t>& effective_word_;
  std::atomic<uint8_t>& sources_running_;
};

}  // namespace Events
