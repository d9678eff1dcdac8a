// The Microsoft-Windows-DNS-Client handler (unit EtwDnsEvent): turns the
// provider's query-completed (3008) and cache-lookup (1016) events into
// DnsEvent records of the process in the event header and queues them;
// EnrichDnsEvent completes a record on the queue thread from the
// requesting process's cache entry. The keyword and filter functions are
// the provider's row of the provider table.
//
// Callers: the record callback on the "Tarnvik-User" consumer thread
// (HandleDnsEvent); the controller while it enables the provider (the
// keyword and filter functions); the source enrichment on
// "EventsQueueThread" (EnrichDnsEvent).
// Thread-safety: no state between events; the filter block is process-wide
// storage rewritten with the same values on every call.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "events/cache/process_cache_type.h"
#include "winemu/etw/tdh.h"

class DnsEvent;

namespace Events {
struct EventsPluginState;
}

namespace ETW {

uint64_t GetDnsKeywords();
const winemu::EVENT_FILTER_DESCRIPTOR* GetDnsEventFilter();

// 0 when a record was queued; kStatusInvalidParameter for a missing record or information;
// kStatusUnexpectedFailure for another event id or a missing or mistyped property (nothing is
// queued then).
NimboStatus HandleDnsEvent(const winemu::EVENT_RECORD* record,
                           const winemu::TRACE_EVENT_INFO* info);

// 0; kStatusUnexpectedFailure for a missing record; kStatusProcessIsTrusted (record unchanged)
// when the process is trusted. Copies the process's identity and signature facts, categorises the
// record and fills the signature from the record's own path when still missing.
NimboStatus EnrichDnsEvent(Events::EventsPluginState& state, DnsEvent* record,
                           const Events::Cache::ProcessCachePtr& process);

}  // namespace ETW
