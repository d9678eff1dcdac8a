// TcpStateWatch: a wake for every TCP connect's start and end on this host
// (the kernel's sock:inet_sock_set_state trace point filtered to changes
// into or out of SYN-SENT, one perf event per processor, whatever the
// network namespace), so that a reader of the socket table can sleep until
// a connect can have begun or ended instead of listing on a timer. It carries no facts: a wake only
// says "look again". Opening needs root (or CAP_PERFMON) and the trace file system; a watch that
// cannot open says so (Open false) and its user falls back to a timer.
//
// Callers: the live TCPIP source (tcpip_feed.cc). Thread-safety: one thread
// owns a watch; fds() may be polled by it.
#pragma once

#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

namespace winemu {

class TcpStateWatch {
 public:
  TcpStateWatch() = default;
  TcpStateWatch(const TcpStateWatch&) = delete;
  TcpStateWatch& operator=(const TcpStateWatch&) = delete;
  ~TcpStateWatch() { Close(); }

  // Opens the events of every processor; false with the reason when the
  // trace point or any processor's event cannot be had (nothing left open).
  bool Open(std::string* error);
  void Close();
  bool open() const { return !events_.empty(); }

  // The descriptors to poll for POLLIN, one per processor.
  std::vector<pollfd> fds() const;
  // Takes what the events recorded since the last call: true when a state
  // changed meanwhile. Never waits.
  bool Drain();

 private:
  struct Event {
    int fd = -1;
    void* ring = nullptr;
  };
  std::vector<Event> events_;
  size_t ringBytes_ = 0;
};

}  // namespace winemu
