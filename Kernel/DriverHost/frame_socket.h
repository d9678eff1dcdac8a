// SOCK_SEQPACKET framing of the host's sockets: one frame per packet, a
// fixed head followed by its payload; the listening socket under a path of
// the run directory (mode 0600); the peer's process id from SO_PEERCRED.
// A FrameSocket may be written from several threads (writes are locked)
// and read from one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace driverhost {

// A listening AF_UNIX SOCK_SEQPACKET socket bound at `path` (an old file
// there is removed first); -1 on failure with errno set.
int ListenSeqPacket(const std::string& path);
// Connects to `path`; -1 on failure.
int ConnectSeqPacket(const std::string& path);
// The process id of the peer; 0 when unknown.
uint64_t PeerProcessId(int fd);
// The user id of the peer; false when unknown.
bool PeerUserId(int fd, uint32_t* uid);

class FrameSocket {
 public:
  explicit FrameSocket(int fd) : fd_(fd) {}
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  int fd() const { return fd_; }
  // Sends head and payload as one packet; false when the peer is gone.
  bool Send(const void* head, size_t head_size, const void* payload, size_t payload_size);
  // One packet of SendPackets: a head and its payload.
  struct Packet {
    const void* head;
    size_t head_size;
    const void* payload;
    size_t payload_size;
  };
  // Sends `count` packets in order, as many in one system call (sendmmsg)
  // as the socket takes: when it is full the write lock is let go while
  // room is waited for, so that another thread's packet (a held exec's
  // request) need not wait behind the rest, which follow once there is
  // room. False when the peer is gone (the rest unsent).
  bool SendPackets(const Packet* packets, size_t count);
  // Receives one whole packet (any size); false at end or on error.
  bool Receive(std::vector<uint8_t>* packet);
  // Ends both directions so that a blocked Receive returns.
  void Shutdown();

 private:
  int fd_;
  std::mutex write_lock_;
};

}  // namespace driverhost
