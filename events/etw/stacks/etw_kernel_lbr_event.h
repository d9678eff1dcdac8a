// The kernel's last-branch-record (LBR) stacks: each LBR event names a
// thread and the branch records the processor kept for it; the latest
// stack of each thread waits here until the Kernel-Audit-API-Calls handler
// takes it for an API-call event of that thread (LbrCallStack). Stacks
// older than 3000 ms are swept out at the next store; there is no size limit.
// Also the pre-enable hook of the Kernel-Audit-API-Calls provider, which
// configures no LBR tracing on this system.
//
// Callers: the record callback (events of the LBR GUID) and the API-calls
// handler, on the consumer threads of the trace sessions. Thread-safety:
// one process-wide critical section guards the stacks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/etw/etw.h"

namespace ETW {

// Stores the stack of one LBR event (opcode 32, version below 3): 0;
// kStatusUnexpectedFailure without a record, kStatusInvalidType for another
// opcode, kStatusInvalidVersion for version 3 or later,
// kStatusDataSizeIsIncorrect below 24 bytes, kStatusInvalidFormat for thread
// id 0 or a length that is not 24 plus whole 24-byte records,
// kStatusNotFound for no record at all. A rejected event changes nothing.
[[nodiscard]] NimboStatus HandleKernelLbrEvent(const winemu::EVENT_RECORD *record);

// Keeps `stack` as the latest of the thread (replacing an earlier one),
// first sweeping out stacks older than 3000 ms when a sweep is due.
void StoreLbrStack(uint32_t thread_id, std::vector<uint64_t> stack);

// The thread's stack, taken out of the cache; empty when none is kept.
std::vector<uint64_t> TakeLbrStack(uint32_t thread_id);

// The pre-enable hook of the Kernel-Audit-API-Calls provider: LBR tracing
// is not configured here, kStatusNotImplemented (the provider is enabled
// all the same).
[[nodiscard]] NimboStatus EnableLbrTracing(uint64_t session_handle);

// Empties the cache and its sweep time (tests).
void ResetLbrStacksForTesting();

}  // namespace ETW
