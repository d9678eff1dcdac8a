// The owning process of a TCP or UDP socket of this host, found in the
// socket tables of the calling thread's network namespace (TCP by an exact
// sock_diag query, UDP and a refused query in
// /proc/thread-self/net/{tcp,tcp6,udp,udp6}) and the processes' open
// descriptors (/proc/<pid>/fd, "socket:[inode]"). A connection not yet
// accepted has no descriptor: the listening socket of its port owns it.
// Used by the driver host's network feed and isolation queue and by the
// live DNS feed of the emulated ETW (winemu/etw/dns_feed.h).
// Confined to one thread (the inode cache is not locked).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace winemu {

class SocketOwners {
 public:
  // `use_diag` false: the socket tables answer every query.
  explicit SocketOwners(bool use_diag = true) : diag_refused_(!use_diag) {}
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;
  ~SocketOwners();
  // Addresses as the filter layers give them: IPv4 as the host-order value
  // in the first 4 bytes, IPv6 as 16 bytes in network order; ports in host
  // order. `remote` may be all zero for a listening or unconnected socket.
  // False when no process owns such a socket.
  bool Find(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
            const uint8_t* remote, uint16_t remote_port, uint32_t* pid);
  // Scans every process once, so that the next miss looks at the processes
  // started since then first (a short-lived one is found while it lives).
  void Prime();

 private:
  // One socket table; an IPv4 query also reads the IPv6 table for sockets
  // that carry IPv4 as mapped addresses.
  bool TableInode(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                  const uint8_t* remote, uint16_t remote_port, bool listener, uint64_t* inode);
  bool FindInode(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                 const uint8_t* remote, uint16_t remote_port, bool listener, uint64_t* inode);
  // The exact sock_diag query of a TCP socket: 1 found with a descriptor,
  // 0 none (or not yet accepted), -1 the query is refused.
  int DiagInode(bool ipv6, const uint8_t* local, uint16_t local_port, const uint8_t* remote,
                uint16_t remote_port, uint64_t* inode);
  bool OwnerOf(uint64_t inode, uint32_t* pid);
  // Adds the sockets of one process; false when it has no descriptors.
  bool ScanProcess(uint32_t pid);
  // Scans the processes started last (from the newest pid back, at most
  // kNewestProcesses of them) until `wanted` is found; false when not.
  static constexpr long kNewestProcesses = 256;
  bool ScanNewestProcesses(uint64_t wanted);
  // Rebuilds the inode map, the processes new since the last scan first,
  // until `wanted` is in it (0: all of them).
  void Rescan(uint64_t wanted);

  int diag_ = -1;  // the sock_diag socket, opened at the first query
  bool diag_refused_;
  uint32_t diag_sequence_ = 0;
  std::unordered_map<uint64_t, uint32_t> inode_owner_;
  // The processes that owned the latest sockets, most recent first: a
  // process that opens one connection tends to open the next.
  std::vector<uint32_t> recent_owners_;
  // The processes of the last scan.
  std::unordered_set<int> known_pids_;
};

}  // namespace winemu
