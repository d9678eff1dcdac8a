// The live feed of network flows: conntrack netlink events give every new
// TCP flow once it is established and every new UDP flow, each end of it
// that is a socket of this host named with its owning process (the socket
// tables); the socket-destroy broadcasts of sock_diag give the end of each
// TCP socket with its exact payload byte counts. Byte accounting of
// conntrack is switched on in the feed's namespace. Runs in a given
// network namespace when one is named (a test's), else in the host's.
// Needs CAP_NET_ADMIN; Start reports plainly what is refused.
// One reader (FeedReader): the host's shared feed loop, or a thread of its
// own in a test's namespace; Start and Stop from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "winemu/ipc/socket_owners.h"

namespace driverhost {

// Addresses as the filter layers give them: IPv4 as the host-order value in
// the first 4 bytes, IPv6 as 16 bytes in network order; ports host order.
struct FlowEnd {
  bool ipv6 = false;
  uint8_t protocol = 6;
  uint8_t local[16] = {};
  uint16_t local_port = 0;
  uint8_t remote[16] = {};
  uint16_t remote_port = 0;
  bool inbound = false;  // accepted rather than opened
  uint32_t process_id = 0;
};

struct SocketClosed {
  bool ipv6 = false;
  uint8_t local[16] = {};
  uint16_t local_port = 0;
  uint8_t remote[16] = {};
  uint16_t remote_port = 0;
  uint64_t bytes_sent = 0;  // payload bytes that left, retransmissions included
  uint64_t bytes_received = 0;
};

class NetworkFeed {
 public:
  using OnFlow = std::function<void(const FlowEnd&)>;
  using OnClosed = std::function<void(const SocketClosed&)>;
  ~NetworkFeed() { Stop(); }
  // `netns_path`: a network namespace file (/run/netns/NAME) the reader
  // enters first; empty: the host's own.
  bool Start(const std::string& netns_path, OnFlow on_flow, OnClosed on_closed, std::string* error);
  void Stop();
  // TCP flows come from elsewhere (the eBPF feed, with their owners at
  // the connect and the accept): conntrack gives UDP flows only. Before
  // Start.
  void set_tcp_flows_elsewhere(bool elsewhere) { tcp_flows_elsewhere_ = elsewhere; }
  uint64_t flows_seen() const { return flows_; }
  uint64_t sockets_closed() const { return closed_; }

 private:
  // One wake of the reader; false ends it.
  bool OnWake(const pollfd* sources);
  bool Open(std::string* error);
  void ReadConntrack();
  void ReadDestroys();

  OnFlow on_flow_;
  OnClosed on_closed_;
  bool tcp_flows_elsewhere_ = false;
  int conntrack_ = -1;
  int diag_ = -1;
  FeedReader reader_;
  std::atomic<uint64_t> flows_{0};
  std::atomic<uint64_t> closed_{0};
  winemu::SocketOwners owners_;  // the reader thread's
};

}  // namespace driverhost
