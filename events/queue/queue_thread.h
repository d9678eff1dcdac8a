// "EventsQueueThread": the one consumer of the events queue. It takes the
// events out in batches and carries each through the rest of its life:
// trust checks, native enrichment, the option filters, the in-process
// subscribers, network de-duplication, aggregation of start/end pairs, the
// document dispatch to the output intake, the end of its measurement and
// its count in the process tree. A disconnect that overtook its own
// connection's opening on the way here (the driver's messages are taken by
// several threads) is kept until the opening comes and then joins it; every
// 5 s it expires the delayed events and the kept disconnects that waited
// too long. It runs until both the stopping flag is set and
// the queue is stopped: what the sources hand on while they stop still
// enters the queue and is carried. At the stop the batch in hand and
// whatever the queue still holds are carried through and the aggregators
// are drained, so that nothing already taken is lost.
//
// The events plugin starts it (Start) and stops it (Stop: the stopping
// flag, the queue stopped without clearing, the thread joined).
//
// Thread-safety: Run is the thread; the helpers below are called on it (and
// by tests). Producers only reach the thread through the events queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "eventlib/event.h"
#include "events/state/events_plugin_state.h"

namespace QueueThread {

inline constexpr uint32_t kPopWaitMs = 200;
inline constexpr uint32_t kIdlePauseMs = 200;
// How long the pause goes on gathering once an event of a prompt type
// (EventsPluginState::promptTypes) came.
inline constexpr uint32_t kPromptGatherMs = 10;
inline constexpr uint64_t kDelayedExpiryEveryMs = 5000;
// How long a disconnect whose connection was never seen waits for its
// opening (dropped at the first expiry pass after it), and how many wait.
inline constexpr uint64_t kEarlyCloseWaitMs = 2000;
inline constexpr size_t kMaxEarlyCloses = 1024;

// The thread routine: 0 once the stopping flag ends it; kStatusInvalidParameter for null.
NimboStatus Run(Events::EventsPluginState* state);

// Clears the stopping flag and starts the thread with Run (the plugin resets
// the events queue before); the thread's own start status.
NimboStatus Start(Events::EventsPluginState& state);
// Sets the stopping flag, stops the queue (what it holds stays) and joins
// the thread; 0 also when the thread was not running.
NimboStatus Stop(Events::EventsPluginState& state);

// Whether the event is trusted: by the process cache's marks (cached_trust
// set, no document built) or by the trust lists on its document, which is
// left in `document` when `want_document` asks for it. Otherwise the lists
// are matched on the event's own cached document, `document` stays empty,
// and with no trust list in force no document is built at all.
bool IsEventTrusted(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                    Quorvel::QuorvelMap& document, bool& cached_trust, bool want_document = true);

// How IsEventTrusted reads the event's document for the lists: a copy left
// in `document` (kCopy, as want_document), the event's own cached document
// (kCached: it is there for a later reader) or only the part the loaded
// lists read, built aside and let go (kPart: nobody reads the whole
// document before the event changes; the whole one when a list reads it
// all). The answer is the same for all three.
enum class TrustRead { kCopy, kCached, kPart };
bool IsEventTrusted(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                    Quorvel::QuorvelMap& document, bool& cached_trust, TrustRead read);

// A process event of the agent's own uninstall: its image stem is
// "tarnvik-endpoint" or "brackwater" and its command line holds
// "uninstall".
bool IsSelfUninstallEvent(const Event& event);

// Names the event's measurement after its process when it has no name yet,
// finishes it and detaches it from the event.
void FinishMeasurementWithProcess(Events::EventsPluginState& state,
                                  const std::shared_ptr<Event>& event);

// The ICMP incoming and outgoing opcodes of IPv4 and IPv6.
bool IsIcmpOpcode(int32_t opcode);

}  // namespace QueueThread
