// The owning process of a TCP or UDP socket of this host, found in the
// socket tables of the calling thread's network namespace
// (/proc/thread-self/net/{tcp,tcp6,udp,udp6}) and the processes' open
// descriptors (/proc/<pid>/fd, "socket:[inode]"). A connection not yet
// accepted has no descriptor: the listening socket of its port owns it.
// Confined to one thread (the inode cache is not locked).
#pragma once

#include <cstdint>
#include <unordered_map>

namespace driverhost {

class SocketOwners {
 public:
  // Addresses as the filter layers give them: IPv4 as the host-order value
  // in the first 4 bytes, IPv6 as 16 bytes in network order; ports in host
  // order. `remote` may be all zero for a listening or unconnected socket.
  // False when no process owns such a socket.
  bool Find(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
            const uint8_t* remote, uint16_t remote_port, uint32_t* pid);

 private:
  bool FindInode(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                 const uint8_t* remote, uint16_t remote_port, bool listener, uint64_t* inode);
  bool OwnerOf(uint64_t inode, uint32_t* pid);
  void Rescan();

  std::unordered_map<uint64_t, uint32_t> inode_owner_;
};

}  // namespace driverhost
