// The fields every ETW-built record shares. FillEtwEventFields gives an
// API record its common fields from the event header, the provider table
// and the extended data (process start key, user-mode call stack, with the
// rule that a stack or start key is taken only when it belongs to the
// record's own process and thread); ReadEtwExtendedData reads the extended
// data items; FillEtwMessageFields copies the header's and the schema's
// texts into a record that is not an API record (the DNS handler's).
//
// Callers: the provider handlers on their consumer threads.
// Thread-safety: each field write takes the record's own lock; the functions
// keep no state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;
class Event;

namespace ETW {

// 0; kStatusProcessIsTrusted (nothing written) for a record whose pid is the agent's;
// kStatusUnexpectedFailure for a missing record or event, or a stack-carrying provider's record
// without an API name; kStatusAnInvalidOrCorruptedEventWasFound for a provider outside the table;
// ReadEtwExtendedData's failure.
NimboStatus FillEtwEventFields(ApiEvent* record, const winemu::EVENT_RECORD* event,
                               bool kernel_caller, bool analyse);

// Reads the extended items: the process start key into *start_key (when
// given) and the 64-bit stack's return addresses into `stack` (only those
// not above the highest user-mode address with `user_only`). 0;
// kStatusInvalidConfiguration before the controller's first start;
// kStatusInvalidParameter for a missing event or a second stack item.
NimboStatus ReadEtwExtendedData(const winemu::EVENT_RECORD* event, bool user_only,
                                uint64_t* start_key, std::vector<uint64_t>& stack);

void FillEtwMessageFields(Event* record, const winemu::TRACE_EVENT_INFO* info,
                          const winemu::EVENT_RECORD* event);

}  // namespace ETW
