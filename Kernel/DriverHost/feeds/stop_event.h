// StopEvent: the stop signal of a host feed's reader thread, an eventfd
// the reader polls beside its source. A feed opens it before it starts its
// reader and fails its start when it cannot ("reader stop event:
// <reason>"), since a reader without it could never be told to stop; its
// stop signals it, joins the reader and closes it.
//
// Thread-safety: the feed opens, signals and closes it from its start and
// stop; the reader only polls fd().
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace driverhost {

class StopEvent {
 public:
  StopEvent() = default;
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  ~StopEvent() { Close(); }

  // A fresh, unsignalled event; false with the reason when none can be
  // made.
  bool Open(std::string* error) {
    Close();
    fd_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ >= 0) return true;
    *error = std::string("reader stop event: ") + std::strerror(errno);
    return false;
  }
  // Makes the event readable until it is closed.
  void Signal() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace driverhost
