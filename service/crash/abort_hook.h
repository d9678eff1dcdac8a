// The debugger abort hook: when a kernel debugger is attached to the
// machine, the runtime's abort is redirected (through the hook engine,
// service/crash/trampoline_engine.h) so that every abort first stops in the
// debugger (BRK #0xF000) and then continues into the runtime's own abort
// code through the trampoline. Installed at most once, early in the process
// entry, and never removed.
//
// The redirection patches Arm64 code; in a process of another instruction
// set the abort routine is not known to the engine (the abort pointer
// starts empty), the attach fails and abort stays as it was.
// Thread-safety: for the process entry's thread, before other threads run.
#pragma once

#include "core/status.h"

namespace Mitigations {

// 0, or kStatusFailureInAnExternalSoftwareComponent when the transaction could not begin or failed
// (it was undone).
NimboStatus HookAbortForKernelDebugger();
// Stands in for the runtime's abort once hooked; never returns.
[[noreturn]] void AbortWithDebugBreak();
// The process entry's check: hooks abort when the kernel debugger is
// enabled and present. True when the hook was attempted.
bool HookAbortIfKernelDebuggerAttached();

// The pointer variable that holds the runtime's abort routine (the
// trampoline once hooked). Seam only tests drive: they check what the hook
// put there; the hook itself uses the variable.
void** AbortPointer();

}  // namespace Mitigations
