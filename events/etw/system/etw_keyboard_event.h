// The Microsoft-Windows-Win32k keyboard and input handler: the audited
// RegisterRawInputDevices (1001), SetWindowsHookEx (1002) and
// GetAsyncKeyState (1003) calls become API records, with the HID usage
// page and usage, the raw-input flags and the hook type named. Hooks of
// kinds other than keyboard and mouse hooks are reported only with the
// diagnostic setting ("HIDDEN_" names).
//
// Callers: the record callback on the "Tarnvik-Kernel" consumer thread.
// Thread-safety: no state; the filter block is rewritten by the
// configuration thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "winemu/etw/tdh.h"

namespace ETW {

uint64_t GetKeyboardKeywords();
// 1001, 1002, 1003 less those the exclusion mask leaves out; null when
// none is left.
const winemu::EVENT_FILTER_DESCRIPTOR* GetKeyboardEventFilter();

// 0 when a record was queued; kStatusTheMessageIsIgnored for a hook type left to diagnostics;
// kStatusAnInvalidOrCorruptedEventWasFound for too few properties; kStatusUnexpectedFailure for
// a missing record, another id or a mistyped property; the decoder's or the common fields'
// failure.
NimboStatus HandleKeyboardEvent(const winemu::EVENT_RECORD* record,
                                const winemu::TRACE_EVENT_INFO* info);

std::string UsagePageToString(uint16_t page);
std::string UsageToString(uint16_t page, uint16_t usage);
std::string RawInputFlagsToString(uint16_t page, uint16_t usage, uint32_t flags);
std::string HookTypeToString(int32_t type);

}  // namespace ETW
