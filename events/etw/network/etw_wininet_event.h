// The Microsoft-Windows-WinINet handler (unit EtwWinINetEvent): each URL
// open (event 1007) becomes an ApiEvent "InternetOpenURL" with the URL; the
// summary reads "%hs( %hs )". Built as the WebIO handler is
// (events/etw/network/etw_winhttp_event.h), with the same callers and
// thread-safety.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

uint64_t GetWinINetKeywords();
const winemu::EVENT_FILTER_DESCRIPTOR* GetWinINetEventFilter();
NimboStatus HandleWinINetEvent(const winemu::EVENT_RECORD* record,
                               const winemu::TRACE_EVENT_INFO* info);
NimboStatus SummarizeWinINetApiEvent(ApiEvent* record);

}  // namespace ETW
