#include "winemu/system/info/time_change.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "winemu/base/event.h"
#include "winemu/base/fd_reader.h"

namespace winemu {
namespace {

struct TimeChangeState {
  std::mutex lock;
  std::vector<std::shared_ptr<EventObject>> events;
  std::vector<HANDLE> handles;
  bool watcher_started = false;
  FdReader::SourceId watch = 0;  // the timer's source in the process's reader
  bool watcher_failed = false;
};

TimeChangeState& GetState() {
  static TimeChangeState* state = new TimeChangeState;
  return *state;
}

// Arms the timer at the latest time so that it never expires; only a set
// of the clock cancels it.
bool Arm(int fd) {
  itimerspec spec{};
  spec.it_value.tv_sec = INT32_MAX;
  return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

// The watch lives as long as the process (no registration ends it), a
// source of the process's reader: a set of the clock cancels the timer,
// which makes its descriptor readable.
int OnTimerReady(int fd) {
  uint64_t expirations = 0;
  if (::read(fd, &expirations, sizeof(expirations)) < 0 && errno == ECANCELED) {
    NotifySystemTimeChanged();
  }
  if (!Arm(fd)) {
    TimeChangeState& s = GetState();
    FdReader::SourceId source = 0;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      source = s.watch;
    }
    FdReader::Process().Remove(source);  // no longer armed: nothing more to see
  }
  return -1;
}

}  // namespace

DWORD RegisterTimeChangeEvent(HANDLE event) {
  auto object = ReferenceEvent(event);
  if (!object) return ERROR_INVALID_HANDLE;
  TimeChangeState& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.events.push_back(object);
  s.handles.push_back(event);
  if (!s.watcher_started && !s.watcher_failed) {
    const int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0 || !Arm(fd)) {
      if (fd >= 0) ::close(fd);
      s.watcher_failed = true;
    } else if (!FdReader::Process().Add(
                   "TimeChange", fd, EPOLLIN, -1, [fd](uint32_t) { return OnTimerReady(fd); },
                   &s.watch)) {
      ::close(fd);
      s.watcher_failed = true;
    } else {
      s.watcher_started = true;
    }
  }
  return s.watcher_failed ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
}

DWORD UnregisterTimeChangeEvent(HANDLE event) {
  TimeChangeState& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  for (size_t i = 0; i < s.handles.size(); ++i) {
    if (s.handles[i] == event) {
      s.handles.erase(s.handles.begin() + static_cast<std::ptrdiff_t>(i));
      s.events.erase(s.events.begin() + static_cast<std::ptrdiff_t>(i));
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

void NotifySystemTimeChanged() {
  TimeChangeState& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  for (const auto& event : s.events) event->Set();
}

}  // namespace winemu
