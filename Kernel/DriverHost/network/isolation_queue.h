// The live feed of host isolation: the packets that an NFQUEUE queue hands
// over (the first packet of every new connection, sent there by a rule the
// caller set up), each decided by the driver's authorization callouts and
// answered accept or drop. The owning process comes from the socket tables.
// Runs in a given network namespace when one is named. Needs CAP_NET_ADMIN.
// One reader thread (FeedReader); Start and Stop from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "winemu/ipc/socket_owners.h"

namespace driverhost {

struct ConnectionAttempt {
  bool ipv6 = false;
  bool inbound = false;
  uint8_t protocol = 0;
  uint8_t local[16] = {};  // as FlowEnd
  uint16_t local_port = 0;
  uint8_t remote[16] = {};
  uint16_t remote_port = 0;
  bool has_process = false;
  uint32_t process_id = 0;
};

class IsolationQueue {
 public:
  // True: let the packet through.
  using Decide = std::function<bool(const ConnectionAttempt&)>;
  ~IsolationQueue() { Stop(); }
  bool Start(const std::string& netns_path, uint16_t queue, Decide decide, std::string* error);
  void Stop();
  uint64_t accepted() const { return accepted_; }
  uint64_t dropped() const { return dropped_; }

 private:
  bool Open(std::string* error);
  // One wake of the reader; false ends it.
  bool OnWake(const pollfd* sources);
  void Handle(const void* message, size_t length);
  bool Verdict(uint32_t packet_id, bool accept);

  Decide decide_;
  uint16_t queue_ = 0;
  int socket_ = -1;
  FeedReader reader_;
  winemu::SocketOwners owners_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace driverhost
