// Stands in for the debugger output channel (OutputDebugString) and the
// debugger-presence checks. Text sent to the debugger is kept in a bounded
// capture that tests read, and is also written to standard error when the
// environment variable TARNVIK_DEBUG_OUTPUT is "stderr". A user-mode
// debugger is present when /proc/self/status names a tracer; the kernel
// debugger is emulation state that tests set. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "winemu/base/wstring.h"

namespace winemu {

void OutputDebugStringA(const char* text);
void OutputDebugStringW(const char16_t* text);

// Starts keeping debugger output (up to the last 10000 strings).
void StartDebugOutputCapture();
// Stops keeping it and discards what was kept.
void StopDebugOutputCapture();
// Returns and clears the strings captured so far, in order.
std::vector<std::string> TakeDebugOutput();

bool IsDebuggerPresent();
bool IsKernelDebuggerPresent();
void SetKernelDebuggerPresent(bool present);

}  // namespace winemu
