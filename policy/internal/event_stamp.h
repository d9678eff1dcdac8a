// The time and identity stamps of an outgoing policy document: "@timestamp"
// and "event.created" (ISO-8601 UTC text of the system clock, millisecond
// precision) and a new "event.id". Used by the policy-change document and
// its re-send after an agent configuration revision. Stateless; the
// document is the caller's.
#pragma once

#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace PolicyDocument {

// Writes "@timestamp", "event.created" (both the current time) and a new
// "event.id". 0 or the first failing write's status (the others still run).
NimboStatus StampEvent(Quorvel::QuorvelMap& document);

}  // namespace PolicyDocument
