// The live feed of process starts and exits: the netlink process connector.
// A fork enters the new process into the driver's table (the verdict on
// what it runs comes from the exec feed), with the parent's thread that
// forked; the exit of a process (its main thread) raises the driver's exit
// callback with the exit code, the time the event gives (CLOCK_MONOTONIC
// ns) and the task that exited.
// Needs CAP_NET_ADMIN; Start reports plainly when the connector is refused.
// One reader (FeedReader, on the host's shared feed loop); Start and Stop
// from one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Kernel/DriverHost/feeds/feed_reader.h"

namespace driverhost {

class ProcFeed {
 public:
  using OnFork = std::function<void(uint64_t child_pid, uint64_t forking_tid)>;
  using OnExit =
      std::function<void(uint64_t pid, int32_t exit_code, uint64_t time_ns, uint64_t tid)>;
  ~ProcFeed() { Stop(); }
  bool Start(OnFork on_fork, OnExit on_exit, std::string* error);
  void Stop();
  // The times the socket's buffer overflowed (the events in it are lost).
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }

 private:
  // Reads and raises every event queued at one wake; false ends the reader.
  bool ReadEvents(const pollfd& source);
  // Raises the events of one received datagram.
  void RaiseEvents(const char* buffer, size_t size);

  OnFork on_fork_;
  OnExit on_exit_;
  int socket_ = -1;
  std::atomic<uint64_t> overflows_{0};
  FeedReader reader_;
};

}  // namespace driverhost
