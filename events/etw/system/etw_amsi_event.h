// The Microsoft-Antimalware-Scan-Interface handler: buffer scans that
// script hosts submit (event 1101) become "AmsiScanBuffer" API records
// with the scanned text of script engines (JScript, VBScript, WMI, Office
// VBA and XLM, PowerShell). Per process (by start key) it remembers the
// names of the scanned contents (at most 200) and the recent PowerShell
// script texts (at most 50), which GetAmsiRuntimeData hands to the
// API-event builder for later events of the process. Both memories hold at
// most 64 processes, the least recently used out first.
//
// The scanned text loses a leading line break, and when it begins with a
// run of blanks every occurrence of exactly that run is removed, in one
// linear pass.
//
// Callers: the record callback on the "Tarnvik-User" consumer thread; the
// API-event builder (GetAmsiRuntimeData). Thread-safety: one lock guards
// the sets and lists the caches hold; it is taken before the caches' own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/tdh.h"

class AmsiRuntimeLogNested;

namespace ETW {

// 0 when a record was queued or the event was left out by its class or a
// PowerShell module file; kStatusAnInvalidOrCorruptedEventWasFound for another id or fewer than
// 10 properties; kStatusUnexpectedFailure for a missing record or a mistyped property; the
// extended data's, the decoder's or the common fields' failure.
NimboStatus HandleAmsiEvent(const winemu::EVENT_RECORD* record,
                            const winemu::TRACE_EVENT_INFO* info);

// Appends a PowerShell script text to the process's memory (not for a
// trusted process).
void AddAmsiPowerShellLog(uint64_t start_key, const WString& text);

// The process's content names (ascending) and its PowerShell texts as one
// log; kStatusNotFound (outputs unchanged) for a process without AMSI activity.
NimboStatus GetAmsiRuntimeData(uint64_t start_key, std::vector<WString>& filenames,
                               std::vector<AmsiRuntimeLogNested>& logs);

// Forgets one process's content names and texts (the memory map, when it
// purges an exited process).
void ForgetAmsiProcess(uint64_t start_key);

// Forgets every process's content names and texts. Seam only tests drive:
// the program forgets one process at a time, when it ends.
void ResetAmsiMemoryForTesting();

// The scanned text as records carry it: a leading CR LF dropped (from a
// text longer than one character), then, for a text that is not blanks
// only and begins with blanks (space, tab), every occurrence of that
// leading run removed.
WString CleanAmsiContent(WString text);

}  // namespace ETW
