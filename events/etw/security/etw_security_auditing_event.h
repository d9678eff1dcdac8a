// The Microsoft-Windows-Security-Auditing handler and the enrichment of
// its records. HandleSecurityAuditingEvent turns one security-log event
// read from the "EventLog-Security" session into a SecurityEvent: it
// classifies the event id (category, type, outcome, action), sets the
// common fields itself (no call stack), decodes the properties and lets
// the field mapping of the id fill the rest, then queues the record.
// EnrichSecurityEvent runs later on the queue thread: it withdraws the
// values the security log writes for "no value", drops records of trusted
// processes, copies missing process facts from the process cache and
// marks the document kind.
//
// Callers: the record callback (events/etw/decoding/etw_callback.h) through the
// provider table; the queue's enrichment (events/sources/source_enrichment.h).
// Thread-safety: no state of their own; a record is private to the handler
// until queued and is enriched by the queue thread alone.
#pragma once

#include "core/status.h"
#include "events/cache/process_cache_type.h"
#include "winemu/etw/tdh.h"

class SecurityEvent;

namespace Events {
struct EventsPluginState;
}

namespace ETW {

// 0 when the record was queued; otherwise the failure status (the record
// is then discarded).
NimboStatus HandleSecurityAuditingEvent(const winemu::EVENT_RECORD* record,
                                        const winemu::TRACE_EVENT_INFO* info);

// 0; kStatusUnexpectedFailure for a missing record or one without an event id;
// kStatusProcessIsTrusted when the process record marks the process trusted (the queue drops the
// record).
NimboStatus EnrichSecurityEvent(Events::EventsPluginState& state, SecurityEvent* record,
                                const Events::Cache::ProcessCachePtr& process);

}  // namespace ETW
