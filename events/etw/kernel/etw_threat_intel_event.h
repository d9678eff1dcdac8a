// The Microsoft-Windows-Threat-Intelligence handler: the kernel's reports of
// memory allocation, protection changes and section mapping, APC queueing,
// reads and writes of another process's memory, thread and process
// suspension, resumption, freezing and thawing, device creation and
// impersonation become API records. Kernel-caller forms (21-28) are
// handled as their user-mode ids (1-8) with the kernel-caller flag.
// Memory events are also recorded in the target's memory map
// (MemoryMap::TrackProtectionChange); a freeze puts the target into the
// memory map's frozen-process set until its thaw. Operations on another
// process are tagged "early_bird" (the target has just started and not yet
// acted) or "frozen" when they carry a call stack that does not come from
// CreateProcess.
//
// The unit also keeps the parked SetThreadContext records: two maps
// ("local", "remote") from thread id to one record each, in which one
// provider's report waits up to 3000 ms for the other's. The record
// callback sends the expired ones; the sessions' stop sends all that are
// left, so none is lost.
//
// Callers: the record callback on the "Tarnvik-TI" consumer thread; the
// Kernel-Audit-API-Calls handler on the "Tarnvik-Kernel" one (the parked
// maps). Thread-safety: the frozen and new-process sets are the memory
// map's, under its lock; one critical section guards both parked maps and
// records are handed to the queue while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

// 0 when a record was queued; kStatusUnexpectedFailure for a missing record, an unhandled id,
// a missing pid, category or API name, a target pid without a start key, or a mistyped
// property; kStatusAnInvalidOrCorruptedEventWasFound for too few properties; kStatusNotImplemented
// for SetThreadContext (5, 25); 0 without a record for 32; the decoder's, the common fields' or
// the memory map's failure.
NimboStatus HandleThreatIntelEvent(const winemu::EVENT_RECORD* record,
                                   const winemu::TRACE_EVENT_INFO* info);

// 0x4087FEFFFF without the keywords the events configuration disables.
uint64_t GetThreatIntelKeywords();

// Parks `record` in the local (false) or remote (true) map under its
// thread id; a record already parked for that thread is sent first.
void DelaySetThreadContextEvent(std::shared_ptr<ApiEvent> record, bool remote);
// Takes the thread's record out of the chosen map; empty when none.
std::shared_ptr<ApiEvent> GetSetThreadContextDelayedEvent(uint32_t thread_id, bool remote);
// Copies the source's call stack into the target (clearing the target's
// final user module); a source without a stack changes nothing.
void MergeSetThreadContextCallStack(ApiEvent& target, const ApiEvent& source);
// Sends the parked records stored more than 3000 ms before now (all of
// them with `all`), the remote map first; the number sent.
size_t EmitDelayedSetThreadContextEvents(bool all);
// Parked records in both maps (tests and benchmarks).
size_t DelayedSetThreadContextCount();

}  // namespace ETW
