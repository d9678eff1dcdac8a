// The Microsoft-Windows-Kernel-Audit-API-Calls handler: SetThreadContext
// (4), OpenProcess (5) and OpenThread (6) as the kernel audits them become
// API records. Opens that ask only for query or synchronise rights, that
// failed, or of the opener's own process are dropped, and so are the
// thread pool's own worker-factory opens. A SetThreadContext report is
// joined with the Threat-Intelligence report of the same call: a record
// that one provider parked for the thread takes this one's call stack and
// goes, otherwise this one is parked (etw_threat_intel_event.h). A process
// open carries the opening thread's last-branch-record stack when one is
// kept (etw_kernel_lbr_event.h).
//
// DescribeKernelApiEvent completes these records for the API-event builder
// (outcome, event type, summary, rights names and behaviours).
//
// Callers: the record callback on the "Tarnvik-Kernel" consumer thread;
// the API-event builder. Thread-safety: no state of its own besides the
// worker-factory addresses (resolved once) and the filter block (rewritten
// by the configuration thread only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;
class ProcessEvent;

namespace ETW {

// Ids 4, 5 and 6 less those the exclusion mask leaves out; null when none
// is left (the provider is then enabled without an id filter).
const winemu::EVENT_FILTER_DESCRIPTOR* GetKernelApiEventFilter();

// 0 when a record was queued or parked; kStatusTheMessageIsIgnored for a dropped call;
// kStatusAnInvalidOrCorruptedEventWasFound for too few properties or a missing thread id;
// kStatusUnexpectedFailure for a missing record, an unhandled id or a mistyped property; the
// decoder's or the common fields' failure.
NimboStatus HandleKernelApiEvent(const winemu::EVENT_RECORD* record,
                                 const winemu::TRACE_EVENT_INFO* info);

// 0; kStatusUnexpectedFailure for an unhandled id; kStatusAnInvalidOrCorruptedEventWasFound for a
// record without pid or final user module, or an open without target or rights; a formatting
// failure. `target` may be empty.
NimboStatus DescribeKernelApiEvent(ApiEvent& record, const std::shared_ptr<ProcessEvent>& acting,
                                   const std::shared_ptr<ProcessEvent>& target);

// The rights names without prefix (5: process rights, 6: thread rights).
std::vector<std::string> KernelApiAccessNames(uint16_t event_id, uint32_t mask);
// The rights names with prefix joined by "|"; the unnamed bits in hex
// when nothing has a name.
std::string ProcessAccessText(uint32_t mask);
std::string ThreadAccessText(uint32_t mask);

}  // namespace ETW
