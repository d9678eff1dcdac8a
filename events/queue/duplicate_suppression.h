// The two ways repeated events are kept out of the output, both counted per
// process inside the process-cache entry (UniqueEvents, DeduplicationState),
// so that a
// process's history goes with the process and is bounded:
// - uniqueness rules (Unique): a document whose values of a rule's fields
//   were already sent `limit` times by the same process is not sent again;
//   asked by the document dispatch for every document it is about to send;
// - connection de-duplication (Deduplicate): of the connection events of one
//   process to one remote address and port, only those of the first
//   remembered connection (its local port) are sent, unless an event carries
//   more bytes than the configured threshold; asked by the queue thread for
//   every network event before aggregation.
//
// Thread-safety: both run on the events queue thread. The uniqueness-rules
// lock comes before a process's uniqueness lock; a process's
// de-duplication lock before its connection cache's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "eventlib/network_event.h"
#include "events/state/events_plugin_state.h"

namespace Unique {

// 0 with `repeated` set when a rule found a repeat; kStatusInvalidParameter for an empty event,
// kStatusAnInvalidOrCorruptedEventWasFound without Pid, the process look-up's status when the
// process is not cached. `repeated` is false whenever the result is not 0.
NimboStatus IsRepeated(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                       const Quorvel::QuorvelMap& document, bool& repeated);

}  // namespace Unique

namespace Deduplicate {

// Whether a connection opcode opens its connection (attempted or accepted,
// of either address family) rather than ending it.
bool IsConnectionOpening(int32_t opcode);

// 0 with `duplicate` set or clear; kStatusInvalidParameter for an empty event. Only connection
// events are checked, and only while network de-duplication is on; any
// other status means "not a duplicate" to the caller. `never_connected`,
// when given, is set with `duplicate` for a disconnect of a connection the
// process was never seen to make (and cleared otherwise): its opening may
// still be on its way.
NimboStatus IsDuplicate(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                        bool& duplicate, bool* never_connected = nullptr);
// The check itself.
NimboStatus CheckConnection(Events::EventsPluginState& state, const std::shared_ptr<Event>& event,
                            bool& duplicate, bool* never_connected = nullptr);

}  // namespace Deduplicate

namespace EventsUtilities {

// "tcp||<source ip>||<destination ip>||<destination port>" in UTF-8; the
// source port is not part of it. Always 0.
NimboStatus MakeConnectionKey(const NetworkEvent& event, std::string& key);

}  // namespace EventsUtilities
