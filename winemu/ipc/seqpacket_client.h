// The client end of a driver-host socket: an AF_UNIX SOCK_SEQPACKET
// connection whose server must run as root or as this process's own
// account, with whole-packet sends (a fixed head and a payload) and
// receives. Used by the filter port and the control device of the Windows
// layer. Sends may come from several threads (they are locked); one thread
// receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/base/errors.h"

namespace winemu {

// Whole-packet I/O on any connected SOCK_SEQPACKET descriptor, shared with
// the driver host's own sockets. SendPacket sends head and payload as one
// packet under `write_lock`; false when the peer is gone. ReceivePacket
// reads one whole packet (any size); false at the end or on error.
bool SendPacket(int fd, std::mutex& write_lock, const void* head, size_t head_size,
                const void* payload, size_t payload_size);
bool ReceivePacket(int fd, std::vector<uint8_t>* packet);
// The size of the next packet without taking it, its first `head_size`
// bytes copied into `head`: above 0, 0 at the end, -1 on error (EAGAIN:
// nothing came yet and `wait` is false). With `wait`, waits for one.
long PeekPacket(int fd, void* head, size_t head_size, bool wait = true);
// Takes the next packet into `head` and then `body` (a longer packet is
// cut): the bytes the packet had, 0 at the end, -1 on error.
long ReceivePacketInto(int fd, void* head, size_t head_size, void* body, size_t body_size);

// The pid of the server the last successful Connect reached (0 before
// any): the driver host, which the agent must never end.
int LastConnectedServerPid();

class SeqPacketClient {
 public:
  SeqPacketClient() = default;
  ~SeqPacketClient();
  SeqPacketClient(const SeqPacketClient&) = delete;
  SeqPacketClient& operator=(const SeqPacketClient&) = delete;

  // Connects to `path`: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when nothing
  // listens there, ERROR_ACCESS_DENIED for a server of another account.
  DWORD Connect(const std::string& path);
  // One packet of head and payload; false when the peer is gone.
  bool Send(const void* head, size_t head_size, const void* payload, size_t payload_size);
  // One whole packet; false at the end of the connection or on error.
  bool Receive(std::vector<uint8_t>* packet);
  // Ends both directions so that a blocked Receive returns.
  void Shutdown();
  // Ends this side's sends only: the peer reads the end, and what it sends
  // still arrives.
  void ShutdownWrite();
  // The descriptor, for a wait beside others; -1 when not connected.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::mutex write_lock_;
};

}  // namespace winemu
