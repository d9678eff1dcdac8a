// Unwinding one 64-bit Arm frame of another process's thread by reading its
// code, for frames the system stack walker cannot step (code without unwind
// data, injected code, a thread stopped inside a prolog or an epilog). The
// unwinder scans forward from the program counter to the function's
// epilog, following unconditional branches; when the epilog does not settle
// the caller's frame it searches backward for the prolog and then searches
// the stack for a slot holding a believable return address: one in
// committed executable memory whose preceding word is a call.
//
// Every read of the target goes through the caller's read routine (or
// ReadProcessMemory), in whole windows cut at the end of their region, so a
// read never runs past a region. One unwind reads at most nine 8 KiB code
// windows and one 8 KiB prolog window.
//
// Callers: the call-stack capture (stealth_call_stack.h).
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "events/arm64/cached_thread_stack.h"
#include "events/arm64/process_memory_utils.h"
#include "winemu/processes/debug/dbghelp.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/system/info/system_info.h"

namespace StealthCallStack {

// A read routine of the shape of CachedThreadStack::ReadMemory; null means
// ReadProcessMemory.
using ReadMemoryRoutine = winemu::ReadProcessMemoryRoutine64;

// The number of code windows one unwind may read.
inline constexpr size_t kMaxCodeWindows = 9;
inline constexpr uint64_t kCodeWindowSize = 8192;

// 0 when candidate is a believable return address for a frame whose stack
// pointer would be stack_pointer; kStatusNotFound when it is not;
// kStatusInvalidParameter for missing arguments, a misaligned or
// out-of-bounds stack pointer or the candidate 4; kStatusExternalFailure
// for a failed query or read.
[[nodiscard]] NimboStatus IsValidReturnAddress(
    winemu::HANDLE process, const winemu::SYSTEM_INFO* system_info,
    const ThreadStackBounds* stack_bounds, const CommittedRegionList& regions,
    ReadMemoryRoutine read_memory, uint64_t stack_pointer, uint64_t candidate, uint64_t pc);

// Searches the (at most 8 KiB) code before pc, down to low_limit, for a
// frame setup: "stp x29, x30, [sp, #-n]!" (with a "sub sp, sp, #m" before
// it) or "sub sp, sp, #n" followed by "stp x29, x30, [sp, #m]". 0 with the
// frame size, the prolog's address and the offset of the saved frame pair;
// kStatusNotFound when none is found; kStatusInvalidParameter,
// kStatusExternalFailure for bad arguments or a failed read.
[[nodiscard]] NimboStatus FindArm64Prolog(winemu::HANDLE process, uint64_t pc, uint64_t low_limit,
                                          ReadMemoryRoutine read_memory, uint64_t& frame_size,
                                          uint64_t& prolog_address, uint64_t* lr_offset);

// Replaces the context's stack pointer and program counter, and the stack
// frame's stack and program-counter offsets, by the caller's. 0 on success;
// kStatusNotFound (the frame's program counter set to 0) when no caller is
// found; kStatusInvalidValue for a stack pointer outside the stack or a
// program counter outside every region; kStatusNotSupported when a tenth
// code window would be needed; kStatusExternalFailure for a failed code
// read. The frame pointer is never changed.
[[nodiscard]] NimboStatus UnwindArm64Frame(winemu::HANDLE process,
                                           const winemu::SYSTEM_INFO* system_info,
                                           const ThreadStackBounds* stack_bounds,
                                           const CommittedRegionList& regions,
                                           ReadMemoryRoutine read_memory,
                                           winemu::ARM64_NT_CONTEXT* context,
                                           winemu::STACKFRAME64* stack_frame);

}  // namespace StealthCallStack
