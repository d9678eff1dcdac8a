// The ETW controller: the event source of the events feature that turns
// the ETW bits of the source word into running trace sessions. A configure
// pass works out which requested providers this host supports, restarts
// collection only when that set changed (an unchanged set only re-applies
// audit policies), stops everything for a request of 0, and reports every
// failure twice: as a sentence in the report's message and on the entries
// of the bits it concerns. All collection state is process-wide (the
// active flags, the sessions, the Threat-Intelligence startup thread), so
// the events feature builds a fresh controller for every pass.
//
// A failure that happens after the pass (the deferred kernel session whose
// memory map could not be built) takes its flags out of the active set and
// is reported into the next pass's report, which then tries again.
//
// Callers: the events feature's source table (events/plugin/
// source_table.h) on the configuration thread, one pass at a time.
// Thread-safety: the active flags and the startup thread's state are
// atomics or under their own lock; the consumer threads only read them.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "events/plugin/event_source.h"

namespace Events {

class ETWController : public EventSource {
 public:
  ETWController() = default;

  bool IsStopped() override;
  // Stops whatever runs and starts again for the ETW bits of the last
  // configured word.
  [[nodiscard]] NimboStatus Start() override;
  NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // The start routine: creates the sessions for the report's effective
  // word and starts their consumers.
  NimboStatus StartEtw(SourceStateReport& state);
};

}  // namespace Events

namespace ETW {

// The flags of the providers whose sessions are being consumed.
uint64_t ActiveFlags();
// The Threat-Intelligence startup thread's routine; it names the thread it
// runs on "EtwTiStartupThread" (cut to the system's 15 bytes).
NimboStatus EtwTiStartupThread();
// How long Stop waits for the startup thread (the installed clock's ms).
inline constexpr uint32_t kStartupJoinTimeoutMs = 30000;

}  // namespace ETW
