// The Microsoft-Windows-WMI-Activity handler: WMI client operations
// (event 11) become API records named after the IWbemServices method
// called, and the two reports of one permanent event subscription - the
// client's PutInstance of a __FilterToConsumerBinding (11) and the event
// subsystem's report of the binding (5861) - become one record with the
// facts of both. The first of the two to arrive waits in a map keyed by
// the SHA-256 of its consumer and filter names; a report whose partner
// does not come within 30 s is sent with what it has, and each map holds
// at most 1024 reports (the oldest is sent to make room), so no report is
// lost or kept for ever.
//
// Callers: the record callback on the "Tarnvik-User" consumer thread (the
// handler and the sweep of expired reports); the sessions' stop (all that
// wait). Thread-safety: one critical section guards both maps; records are
// handed to the queue while it is held. The operation pattern is compiled
// once, on the consumer thread, and matched with match and depth limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

inline constexpr uint64_t kWmiSubscriptionWaitMs = 30000;
inline constexpr size_t kWmiSubscriptionsParked = 1024;

// 0 when a record was queued or held; kStatusTheMessageIsIgnored for an operation or consumer that
// cannot be parsed while diagnostics are off; kStatusAnInvalidOrCorruptedEventWasFound for too
// few properties or an incomplete consumer; kStatusUnexpectedFailure for a missing record, another
// id or a mistyped property; kStatusInvalidInput when the pattern does not compile; the hash's,
// the decoder's or the common fields' failure.
NimboStatus HandleWmiEvent(const winemu::EVENT_RECORD* record,
                           const winemu::TRACE_EVENT_INFO* info);

const winemu::EVENT_FILTER_DESCRIPTOR* GetWmiEventFilter();

// Holds a report under its key (`in_order`: an event-11 report waiting for
// its 5861); one already held under the key is sent, and so is the oldest
// when the map is full.
void DelayPermanentEventSubscriptionEvent(const std::string& key, std::shared_ptr<ApiEvent> record,
                                          bool in_order);
std::shared_ptr<ApiEvent> GetPermanentEventSubscriptionDelayedEvent(const std::string& key,
                                                                    bool in_order);
void CopyWmiClientFields(ApiEvent& target, const ApiEvent& source);
// Sends the reports held longer than 30 s (all with `all`); the number.
size_t EmitDelayedWmiSubscriptionEvents(bool all);
// The reports held now. Seam only tests drive (the program only sends them).
size_t DelayedWmiSubscriptionCount();

}  // namespace ETW
