// The Microsoft-Windows-Kernel-Process handler: keeps the agent's
// process-level state current without building any record. A process start
// (1) and an image load (5) feed the memory map; a process stop (2) retires
// what is kept for the process: its trusted-pid entry, its memory-map data
// (removed 30 s later) and its thread-pool verdicts.
//
// Callers: the record callback on the "Tarnvik-TI" consumer thread.
// Thread-safety: no state of its own; the caches it changes have their own
// locks.
#pragma once

#include "core/status.h"
#include "winemu/etw/tdh.h"

namespace ETW {

// 0, the memory map's status for ids 1 and 5, kStatusInvalidParameter for a
// missing record or information, kStatusAnInvalidOrCorruptedEventWasFound
// for a stop without a start key, kStatusInvalidValue for another id.
NimboStatus HandleKernelProcessEvent(const winemu::EVENT_RECORD* record,
                                     const winemu::TRACE_EVENT_INFO* info);

}  // namespace ETW
