// Stands in for the unhandled-exception machinery of Windows: the process's
// unhandled-exception filter (SetUnhandledExceptionFilter), the exception
// record and pointers it receives, RtlCaptureStackBackTrace, and the
// exception code with which the C++ runtime reports an uncaught throw.
//
// Faults arrive as signals (SIGSEGV and SIGBUS: access violation or in-page
// error, SIGILL: illegal instruction, SIGFPE: integer divide by zero,
// SIGTRAP: breakpoint; a SIGBUS inside a guarded file view is no fault,
// see files/file_view_guard.h), handled with SA_ONSTACK so that a thread with an
// alternate signal stack (EnsureAlternateSignalStack, which each thread
// calls for itself; 256 KiB) is still handled after overflowing its stack.
// The signal handler does only what is safe in a signal handler: it
// records the fault in storage made in advance and hands it to the
// process's crash thread (made when the filter is installed) through a
// pipe, then waits for the verdict (at most three minutes). The crash
// thread runs the filter, which may therefore allocate, lock, log and
// start processes even when the fault struck inside the allocator or with
// a lock held; GetExceptionThreadId names the faulting thread meanwhile. A
// forked child that installed no filter runs it on the faulting thread. An
// uncaught C++ throw reaches the filter through the runtime's terminate
// handler with code 0xE06D7363, on the throwing thread. The filter's
// verdict decides:
// EXCEPTION_CONTINUE_EXECUTION resumes the faulting code (for a signal),
// anything else ends the process as the fault would have without a filter
// (the default action of the signal: the system's fault report), and for a
// throw the runtime's terminate handler then in place runs (std::abort when
// it is still ours).
//
// The process starts with the runtime's own filter in place, which returns
// EXCEPTION_CONTINUE_SEARCH. A fault inside the filter, or a second fault
// while one is handled, takes the default action at once.
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
inline constexpr DWORD kCppExceptionCode = 0xE06D7363;

inline constexpr int32_t EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr int32_t EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr int32_t EXCEPTION_CONTINUE_EXECUTION = -1;

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode = 0;
  DWORD ExceptionFlags = 0;
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  void* ExceptionAddress = nullptr;
  DWORD NumberParameters = 0;
  uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS] = {};
};

// The faulting thread's registers as far as callers here read them; the
// signal's native context for code that needs more.
struct CONTEXT {
  uint64_t Pc = 0;
  uint64_t Sp = 0;
  void* NativeContext = nullptr;  // ucontext_t of the signal, null for a throw
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  CONTEXT* ContextRecord = nullptr;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = int32_t (*)(EXCEPTION_POINTERS*);

// Installs `filter` (null: none) and returns the one it replaces. The first
// call sets up the signal handlers and the terminate hook and gives the
// calling thread an alternate signal stack.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// The runtime's own filter, in place at process start.
int32_t RuntimeUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);
// Inside the filter, the thread whose exception it handles (the filter of a
// fault runs on the crash thread); elsewhere the calling thread.
DWORD GetExceptionThreadId();

// Gives the calling thread an alternate signal stack (256 KiB) unless it has
// one; the stack is released when the thread ends. True when the thread
// has one afterwards.
bool EnsureAlternateSignalStack();
// True while the calling thread runs on its alternate signal stack.
bool OnAlternateSignalStack();

// Inside the filter of a fault, up to `frames_to_capture` return addresses
// of the faulting thread as the fault found it (taken by the signal
// handler, its own frames first), skipping `frames_to_skip`; elsewhere as
// RtlCaptureStackBackTrace for the caller. The count.
uint16_t CaptureExceptionStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture,
                                        void** frames);
// Captures up to `frames_to_capture` return addresses of the caller's
// stack, skipping `frames_to_skip` frames above the caller; the count.
uint16_t RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, void** frames,
                                  DWORD* hash);

}  // namespace winemu
