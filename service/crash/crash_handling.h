// Crash handling: the process's unhandled-exception filter, installed by
// the core run after its early start-up steps and removed in its clean-up.
// A crash between the two has a worker copy of the program write a memory
// dump of this process (unless a user-mode debugger is attached), logs one
// critical line with the exception code and a compact call stack
// ("module+0xoffset|..."), and for an exception thrown by the program's own
// code (0xE06D7363) puts the terminate handler in place, which logs the
// exception's kind and message, stops the logging so the line reaches its
// file, and aborts.
//
// The filter of a fault runs on the crash thread while the faulting thread
// waits (winemu/processes/crashes/crash_exceptions.h), so that the dump and the log
// line do not depend on what the faulting thread held; other threads go on
// meanwhile. A throw is handled on the throwing thread.
// The installed flag changes only by compare-and-exchange, so a second
// installation or removal is noticed and ignored.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/processes/crashes/crash_exceptions.h"
#include "winemu/processes/crashes/minidump.h"

namespace Exception {

inline constexpr uint64_t kCrashDumpTimeoutMs = 60000;
inline constexpr unsigned kMaxFrames = 128;

// Starts the memory-dump worker copy of the program and waits for it;
// `exception` is null for a dump that is not about a crash. By default the
// self-relaunch's RunMemoryDumpWorker.
using MemoryDumpWorker = NimboStatus (*)(uint64_t timeout_ms,
                                         const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception);
// Replaces the worker starter, for tests (null: none; a dump then fails
// with kStatusNotImplemented).
void SetMemoryDumpWorker(MemoryDumpWorker worker);
// The default starter again, for tests.
void RestoreMemoryDumpWorker();
// Runs the installed worker starter.
NimboStatus RunMemoryDumpWorker(uint64_t timeout_ms,
                                const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception);

void InstallUnhandledExceptionFilter();
void RemoveUnhandledExceptionFilter();
int32_t TopLevelExceptionFilter(winemu::EXCEPTION_POINTERS* pointers);
void LogUnhandledException(winemu::EXCEPTION_POINTERS* pointers);
// The stack of the exception's thread (the caller's outside a filter)
// without the two innermost frames, at most 128.
unsigned CaptureStackBackTrace(void* (&frames)[kMaxFrames]);

}  // namespace Exception

namespace ErrorHandling {
// The runtime's terminate handler for uncaught thrown exceptions.
[[noreturn]] void TerminateHandler();
}  // namespace ErrorHandling
