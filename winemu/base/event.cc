#include "winemu/base/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/kernel_event_handle.h"
#include "winemu/processes/launch/process_launch.h"

namespace winemu {

EventObject::~EventObject() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void EventObject::Set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!signalled_ && wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof(one));
    }
    signalled_ = true;
  }
  cv_.notify_all();
}

void EventObject::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  signalled_ = false;
  DrainWakeDescriptor();
}

void EventObject::DrainWakeDescriptor() {
  if (wake_fd_ < 0) return;
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof(count));
}

int EventObject::WakeDescriptor() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (wake_fd_ >= 0) return wake_fd_;
  wake_fd_ = ::eventfd(signalled_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) SetLastErrorFromErrno(errno);
  return wake_fd_;
}

bool EventObject::IsSignalled() {
  std::lock_guard<std::mutex> hold(mutex_);
  return signalled_;
}

DWORD EventObject::WaitFor(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!WaitForMs(cv_, hold, timeout_ms, [this] { return signalled_; })) return WAIT_TIMEOUT;
  if (!manual_reset_) {
    signalled_ = false;
    DrainWakeDescriptor();
  }
  return WAIT_OBJECT_0;
}

HANDLE CreateEventW(const void* /*security_attributes*/, bool manual_reset, bool initial_state,
                    const char16_t* name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("CreateEvent", {}, &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<EventObject>(manual_reset, initial_state));
}

std::shared_ptr<EventObject> ReferenceEvent(HANDLE event) {
  return ReferenceHandle<EventObject>(event);
}

uint64_t KernelEventHandle(HANDLE event) {
  const auto object = ReferenceEvent(event);
  if (!object) return 0;
  const int fd = object->WakeDescriptor();
  return fd >= 0 ? static_cast<uint64_t>(fd) : 0;
}

bool SetEvent(HANDLE event) {
  auto object = ReferenceEvent(event);
  if (!object) return SetDescriptorEvent(event);  // an event shared with another process
  object->Set();
  return true;
}

bool ResetEvent(HANDLE event) {
  auto object = ReferenceEvent(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  object->Reset();
  return true;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  auto object = ReferenceHandle<WaitableObject>(handle);
  if (!object) return WaitForProcessObject(handle, timeout_ms);
  return object->WaitFor(timeout_ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms) {
  if (count == 0 || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<EventObject>> events;
  std::vector<pollfd> fds;
  for (DWORD i = 0; i < count; ++i) {
    auto event = ReferenceEvent(handles[i]);
    if (!event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    const int fd = event->WakeDescriptor();
    if (fd < 0) return WAIT_FAILED;
    fds.push_back({fd, POLLIN, 0});
    events.push_back(std::move(event));
  }
  // The deadline is kept on the installed clock, as a single wait's is: under
  // a manual clock the poll looks again every few real milliseconds, so a
  // test that advances the clock ends the wait promptly.
  const bool forever = timeout_ms == INFINITE;
  TickDeadline deadline(forever ? TickDeadline::kNever : timeout_ms);
  const detail::ManualWaitRecord record(deadline.deadline_ms());
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      if (events[i]->WaitFor(0) == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
    }
    const uint64_t left = deadline.Remaining();
    if (left == 0) return WAIT_TIMEOUT;
    int poll_ms = -1;
    if (GetClock().IsManual()) {
      poll_ms = 2;
    } else if (left != TickDeadline::kNever) {
      poll_ms = static_cast<int>(std::min<uint64_t>(left, INT32_MAX));
    }
    // The descriptors poll readable while their events are signalled; an
    // auto-reset event taken by another waiter meanwhile is drained again,
    // and the loop waits on.
    if (::poll(fds.data(), fds.size(), poll_ms) < 0 && errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return WAIT_FAILED;
    }
  }
}

}  // namespace winemu
