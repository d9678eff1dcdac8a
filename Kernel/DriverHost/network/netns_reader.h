// Reader threads of the netlink feeds: a netlink socket belongs to the network
// namespace of the thread that opens it, so a feed's reader thread enters the
// namespace, opens its sockets and then reads them until it is stopped.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "Kernel/DriverHost/feeds/stop_event.h"

namespace driverhost {

// Moves the calling thread into the network namespace at path; an empty path
// keeps the current one.
bool EnterNetworkNamespace(const std::string& path, std::string* error);

class NamespaceReader {
 public:
  NamespaceReader() = default;
  NamespaceReader(const NamespaceReader&) = delete;
  NamespaceReader& operator=(const NamespaceReader&) = delete;
  ~NamespaceReader();

  // Makes the stop event ahead of Start (which makes it otherwise); false
  // with the reason when it cannot.
  bool Prepare(std::string* error);
  // Starts the thread: it enters the namespace at netns_path, calls open and,
  // when open succeeded, run. Returns after open finished; on failure the
  // thread has ended and *error tells why. An empty open counts as success.
  bool Start(const std::string& netns_path, std::function<bool(std::string*)> open,
             std::function<void()> run, std::string* error);
  // Readable once Stop was called: run polls it with its sockets and returns.
  int stop_fd() const { return stop_.fd(); }
  // Wakes run through stop_fd and waits for the thread to end.
  void Stop();

 private:
  StopEvent stop_;
  std::thread thread_;
};

}  // namespace driverhost
