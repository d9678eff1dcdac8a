// The call stack of the thread that created a new thread, taken from the
// live creating thread while the new one is held, where the creator could
// not be frozen as a CachedThreadStack (a Linux thread, which has no
// environment block to give its stack bounds): the monitor suspends the creator
// for a moment (a real Linux thread through ptrace, as it holds the new
// thread), reads its program counter and stack pointer, and scans its stack
// for return addresses.
//
// Linux libraries are mostly built without frame pointers, so the frames
// are a scan and not a walk: the program counter first (when it lies in
// executable memory), then each stack word from the stack pointer up (at
// most kMaxScannedStackBytes, never past the stack's own region) that
// points into executable memory a file backs, right after a call
// instruction. A scanned word can be a return address an earlier call left
// behind: the frames are return addresses the stack holds, innermost
// first, not a verified chain.
//
// Callers: the thread monitor's pre-callback (on the synchronous-message
// thread). Thread-safety: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "events/arm64/stealth_call_stack.h"

namespace ThreadMonitorCreatorStack {

inline constexpr size_t kMaxScannedStackBytes = 64 * 1024;
inline constexpr size_t kMaxFrames = 32;

// Whether the `count` bytes that end right before a return address end
// with a call instruction (E8 rel32, or FF /2 through a register or memory,
// with an optional REX prefix).
bool EndsWithCall(const uint8_t* bytes, size_t count);

// The frames of thread `tid` of process `pid` (another process than ours),
// innermost first; empty when the thread cannot be opened, suspended or
// read. The thread is resumed on every path.
std::vector<StackFrame> CaptureCreatorFrames(uint32_t pid, uint32_t tid);

// The summary of frames' modules: consecutive frames of one module named
// once, in order, joined by ", ".
WString SummariseModules(const std::vector<StackFrame>& frames);

}  // namespace ThreadMonitorCreatorStack
