// What the socket trace feeds (the TCP connects of tcpip_feed.h, the DNS
// lookups of dns_feed.h) learn from the host and where their records go:
// the feeds run on LiveSocketFeedHost (this host's socket owners, the trace
// sessions of their provider); tests give their own owners and keep the
// records.
// Thread-safety: a host belongs to the feed thread that made it.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/etw/etw.h"
#include "winemu/ipc/socket_owners.h"

namespace winemu {

class SocketFeedHost {
 public:
  virtual ~SocketFeedHost() = default;
  // The process that owns the UDP (17) or TCP (6) socket with these
  // addresses and ports (addresses as SocketOwners takes them); false when
  // none is known.
  virtual bool SocketOwner(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                           const uint8_t* remote, uint16_t remote_port, uint32_t* pid) = 0;
  // Writes one record of the feed's provider.
  virtual void Emit(const EtwEmitRecord& record) = 0;
};

// The feeds' own host: the owners of this host's sockets (read at once,
// then as sockets come), the sessions that enabled `provider`.
class LiveSocketFeedHost final : public SocketFeedHost {
 public:
  explicit LiveSocketFeedHost(const GUID& provider);
  bool SocketOwner(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                   const uint8_t* remote, uint16_t remote_port, uint32_t* pid) override;
  void Emit(const EtwEmitRecord& record) override;

 private:
  GUID provider_;
  SocketOwners owners_;
};

}  // namespace winemu
