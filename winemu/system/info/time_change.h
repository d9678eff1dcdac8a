// Stands in for the system's notification of a change of the system time,
// which the kernel driver passes on by setting an event the service gave it.
// Registered events are set each time the wall clock is set: a watcher
// thread waits on a Linux timerfd armed far in the future with
// TFD_TIMER_CANCEL_ON_SET, which the kernel cancels whenever CLOCK_REALTIME
// is set, and re-arms it after each change. Tests that move the installed
// clock by hand (winemu/base/clock.h) call NotifySystemTimeChanged
// themselves.
// Thread-safety: every call may be made from any thread. A registered event
// must stay open until it is unregistered.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// Adds `event` to the events set at every time change; the watcher starts
// with the first registration. ERROR_INVALID_HANDLE for a handle that is not
// an event; ERROR_NOT_SUPPORTED when the watcher cannot be made (the event
// is still set by NotifySystemTimeChanged).
DWORD RegisterTimeChangeEvent(HANDLE event);
// Removes it again; ERROR_NOT_FOUND when it was not registered.
DWORD UnregisterTimeChangeEvent(HANDLE event);
// Sets every registered event, as a change of the system time does.
void NotifySystemTimeChanged();

}  // namespace winemu
