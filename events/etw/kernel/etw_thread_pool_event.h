// The Thread Pool handler: work items (TpAllocWork, opcode 32) and
// callbacks (TpCallbackStart, opcode 34) whose callback is not an address
// inside an ordinary function of a system-directory module become API
// records: a callback in memory that is no image, in a module outside the
// system directory, or exactly at the start of a named function. The
// verdict of each {process, callback} is kept in the ThreadPoolVerdictCache
// (5 s for an ignorable callback, 30 s for a reported one, and only while
// the region that held the address is the same and has not flipped its
// protection since). An address in no known region is looked up in the
// process (VirtualQueryEx) and a committed region is added to the memory
// map.
//
// Callers: the record callback on the "Tarnvik-User" consumer thread; the
// API-event builder (SummarizeThreadPoolApiEvent). Thread-safety: the
// verdict cache and the memory map take their own locks.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;
struct MemoryRegion;
namespace Events::Cache {
class ProcessCacheType;
}

namespace ETW {

// 0 when a record was queued; kStatusTheMessageIsIgnored for another or a disabled opcode and an
// ignorable callback; kStatusAnInvalidOrCorruptedEventWasFound for fewer than 5 properties;
// kStatusUnexpectedFailure for a missing record or a mistyped property; the decoder's or the
// common fields' failure.
NimboStatus HandleThreadPoolEvent(const winemu::EVENT_RECORD* record,
                                  const winemu::TRACE_EVENT_INFO* info);

// The early filter of the record callback: true when the event's process
// has a start key and a valid cached verdict ignores the callback address
// that the raw user data holds two pointers in (read without decoding the
// event). False while the filter is off, for data shorter than four
// pointers and four bytes, and whenever no verdict is kept.
bool IsThreadPoolEventEarlyIgnored(const winemu::EVENT_RECORD& record);
// False once the handler found a raw layout that does not hold the decoded
// callback where the early filter reads it; it stays off for the run.
bool ThreadPoolEarlyFilterEnabled();
// Seam only tests drive: the filter on again, as at start-up (the program
// never turns it back on).
void ResetThreadPoolEarlyFilterForTesting();

// A valid cached verdict of {start key, callback} for `region` into
// *ignore; false when there is none (absent, expired, another region, or
// the region flipped since).
bool LookupThreadPoolVerdict(uint64_t start_key, uint64_t callback,
                             const std::shared_ptr<MemoryRegion>& region, bool* ignore);
// The verdict, computed and cached when no valid one is kept.
bool GetThreadPoolVerdict(const std::shared_ptr<Events::Cache::ProcessCacheType>& process,
                          uint32_t pid, uint64_t start_key, uint64_t callback);
// The rule for an address in a known region.
bool IsIgnorableThreadPoolCallback(const std::shared_ptr<Events::Cache::ProcessCacheType>& process,
                                   const MemoryRegion& region, uint64_t callback);
// "TpCallbackStart( module!f, Unbacked )": the summary, and the behaviour
// "execute_shellcode" when the procedure or its argument lies in unbacked
// memory. 0; kStatusUnexpectedFailure without a record; kStatusAnInvalidOrCorruptedEventWasFound
// without its API name, procedure, argument or pid.
NimboStatus SummarizeThreadPoolApiEvent(ApiEvent* record);

}  // namespace ETW
