// The Microsoft-Windows-Kernel-EventTracing handler (unit
// EtwKernelEventTracingEvent): a provider registration (EventRegister, id
// 8) of one of the watched providers, and every enabling of a provider in a
// trace session (EnableTrace, id 14), become ApiEvent records;
// BuildEventTracingApiSummary writes their summaries for the API-event
// builder.
// Callers: the record callback (consumer thread), the controller (filter),
// the API-event builder (summary). Thread-safety: the watched set is built
// once (thread-safe static) and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "events/etw/decoding/etw_properties.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

const winemu::EVENT_FILTER_DESCRIPTOR* GetKernelEventTracingEventFilter();
NimboStatus HandleKernelEventTracingEvent(const winemu::EVENT_RECORD* record,
                                          const winemu::TRACE_EVENT_INFO* info);
NimboStatus FillEventRegister(ApiEvent* record, EtwPropertyList& list);
NimboStatus FillEnableTrace(ApiEvent* record, const winemu::EVENT_RECORD* event,
                            EtwPropertyList& list);
NimboStatus BuildEventTracingApiSummary(ApiEvent* record);

// "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x" of a GUID's 16 bytes.
std::string FormatProviderGuid(const winemu::GUID& guid);
// "None", "Critical", ... "Verbose", "Maximum Possible Trace Level", or
// "Unknown Trace Level : " with the value.
WString TraceLevelToString(uint8_t level);
// Whether the text form of a provider is one of the watched ones.
bool IsWatchedProvider(const std::string& text);

}  // namespace ETW
