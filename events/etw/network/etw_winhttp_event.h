// The Microsoft-Windows-WebIO handler (unit EtwWinHttpEvent): each request
// open (event 17) becomes an ApiEvent "WinHttpOpenRequest" with the HTTP
// method and URL; SummarizeWebIoApiEvent gives such a record its summary
// text for the API-event builder. The WinINet handler follows it
// (events/etw/network/etw_wininet_event.h).
// Callers: the record callback (consumer thread), the controller (filter),
// the API-event builder (summary). Thread-safety: no state but the filter
// block, rewritten with the same values on every call.
#pragma once

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

const winemu::EVENT_FILTER_DESCRIPTOR* GetWebIoEventFilter();
// 0 when queued; kStatusUnexpectedFailure (missing input, other id, missing or mistyped property),
// kStatusAnInvalidOrCorruptedEventWasFound (fewer than 9 properties), or the failing step's status.
NimboStatus HandleWebIoEvent(const winemu::EVENT_RECORD* record,
                             const winemu::TRACE_EVENT_INFO* info);
// "%hs( %hs, %hs )" of the API name, URL and method into ApiSummary, after
// "start" at the front of EventTypeOrx; kStatusAnInvalidOrCorruptedEventWasFound without them.
NimboStatus SummarizeWebIoApiEvent(ApiEvent* record);

}  // namespace ETW
