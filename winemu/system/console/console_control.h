// Stands in for the console control handlers: SetConsoleCtrlHandler and the
// delivery of console control events to the handlers a program installed.
//
// The events come from Linux signals: SIGINT (Ctrl+C at the terminal),
// SIGTERM (the stop request of a service manager or of kill) and SIGHUP (the
// terminal went away, or kill -HUP) all arrive as the Ctrl+C event: each is a
// request to end that a program taking Ctrl+C answers with its own stop. No
// signal brings the close event, which a program's handler may leave to the
// default handling (the end of the process without its stop). So that
// no handler ever runs inside a signal handler, StartConsoleControl blocks
// the three signals in the calling thread (every thread created afterwards
// inherits the mask) and the process's descriptor reader (FdReader) reads
// them from a signalfd and calls the handlers on its thread, off any signal
// handler; a handler does a little (a stop request) and returns.
// Handlers run newest first until one returns true; when none does, the
// default handling ends the process at once, with exit code 128 plus the
// signal number (130 for SIGINT), as a shell reports a signal death.
//
// Thread-safety: every call may be made from any thread; the handler list
// is guarded by a lock that is not held while a handler runs.
#pragma once

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// Returns true when it handled the event.
using PHANDLER_ROUTINE = bool (*)(DWORD control_type);

// Adds a handler to the list (add true) or removes its newest entry (add
// false: ERROR_INVALID_PARAMETER when it is not in the list). A null
// handler is refused with ERROR_INVALID_PARAMETER.
bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add);

// Calls the handlers, newest first, until one returns true; answers whether
// one did. The default handling is left to the caller (the signal thread
// ends the process). Tests use it to deliver an event.
bool DispatchConsoleCtrlEvent(DWORD control_type);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the
// thread that turns them into console control events. Call it on the main
// thread before any other thread starts; later calls do nothing.
void StartConsoleControl();

}  // namespace winemu
