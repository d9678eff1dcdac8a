// Stands in for TerminateProcess and ExitProcess of the calling process:
// the process ends at once with the exit code, no destructors of global
// objects run and no atexit handlers are called (ExitProcess flushes the
// C streams first, as the runtime does on Windows). Exit codes are 32-bit
// on Windows; Linux keeps the low 8 bits.
// Thread-safety: may be called from any thread.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// Only the calling process (GetCurrentProcess()): false with ERROR_ACCESS_DENIED for another
// handle. Does not return on success.
bool TerminateProcess(HANDLE process, DWORD exit_code);
[[noreturn]] void ExitProcess(DWORD exit_code);

}  // namespace winemu
