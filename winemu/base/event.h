// Stands in for the Windows event objects and the wait call: CreateEventW,
// SetEvent, ResetEvent and WaitForSingleObject. An event is a handle in the
// process's handle table (winemu/base/handles.h); manual-reset events stay
// signalled until reset, auto-reset events release one waiter and reset
// themselves. Waits count time on the installed clock (winemu/base/clock.h), so
// a test with a manual clock ends a timed wait by advancing the clock.
// Events are local to the process: named (cross-process) events are not
// emulated and a name is refused. Other facilities that hand out waitable
// handles derive their objects from WaitableObject, so WaitForSingleObject
// works on them too; it also waits for process handles (winemu/processes/launch/process_launch.h),
// and SetEvent sets the eventfd events shared with other processes there.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// The base of every object WaitForSingleObject can wait on.
class WaitableObject : public HandleObject {
 public:
  // Waits up to timeout_ms of the installed clock (INFINITE: no limit) for
  // the object to be signalled: WAIT_OBJECT_0 or WAIT_TIMEOUT.
  virtual DWORD WaitFor(uint32_t timeout_ms) = 0;
};

class EventObject : public WaitableObject {
 public:
  EventObject(bool manual_reset, bool initial_state)
      : manual_reset_(manual_reset), signalled_(initial_state) {}
  ~EventObject() override;
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;

  void Set();
  void Reset();
  bool IsSignalled();
  DWORD WaitFor(uint32_t timeout_ms) override;

  // A descriptor that polls readable while the event is signalled, for the
  // facilities that wait for a descriptor and an event together (an eventfd,
  // made on first use and owned by the event); -1 with the last error when
  // none can be made. For an auto-reset event it is a hint only: the
  // waiter still takes the event with WaitFor(0).
  int WakeDescriptor();

 private:
  // REQUIRES: mutex_.
  void DrainWakeDescriptor();

  std::mutex mutex_;
  std::condition_variable_any cv_;
  const bool manual_reset_;
  bool signalled_;
  int wake_fd_ = -1;  // guarded by mutex_
};

// A new event handle, or null with the last error set (ERROR_NOT_SUPPORTED
// for a named event). The security attributes are not used.
HANDLE CreateEventW(const void* security_attributes, bool manual_reset, bool initial_state,
                    const char16_t* name);
// false with ERROR_INVALID_HANDLE for a handle that is not an open event.
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT when the time passed, and
// WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that cannot be waited
// on.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
// Waits until one of `count` events is signalled and takes it (an
// auto-reset event is reset), as WaitForMultipleObjects with wait_all
// false: WAIT_OBJECT_0 + the index of the first signalled event in array
// order, or WAIT_TIMEOUT once `timeout_ms` of the installed clock passed
// (INFINITE: no limit; 0 looks once). wait_all gives WAIT_FAILED with
// ERROR_NOT_SUPPORTED, no handles WAIT_FAILED with ERROR_INVALID_PARAMETER,
// a handle that is not an event WAIT_FAILED with ERROR_INVALID_HANDLE.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms);

// The event object behind a handle (null when the handle is not an event),
// for facilities that signal events handed to them.
std::shared_ptr<EventObject> ReferenceEvent(HANDLE event);

}  // namespace winemu
