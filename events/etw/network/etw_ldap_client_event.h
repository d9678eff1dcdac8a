// The Microsoft-Windows-LDAP-Client handler (unit EtwLdapClientEvent): each
// LDAP search a process starts (event 30) becomes an ApiEvent "ldap_search"
// with its scope, filter, base name and attributes, attributed to the
// event's ProcessId property.
// Callers: the record callback (consumer thread), the controller (filter).
// Thread-safety: no state but the filter block, rewritten on every call.
#pragma once

#include "core/status.h"
#include "events/etw/decoding/etw_properties.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

const winemu::EVENT_FILTER_DESCRIPTOR* GetLdapClientEventFilter();
NimboStatus HandleLdapClientEvent(const winemu::EVENT_RECORD* record,
                                  const winemu::TRACE_EVENT_INFO* info);
// Maps the search event's properties onto the record: 0,
// kStatusAnInvalidOrCorruptedEventWasFound for fewer than 5 properties, kStatusUnexpectedFailure
// for a missing or mistyped property, or the attribute split's status.
NimboStatus ParseLdapSearchEvent(ApiEvent* record, EtwPropertyList& list);

}  // namespace ETW
