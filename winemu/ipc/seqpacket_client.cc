/*
 * Opens a Unix packet socket to a server, checks which account runs that server, and then moves
 * whole packets over the connection. Connect stores the descriptor only after the account check,
 * so Send, Receive and both shutdowns do nothing on a client that never connected. The free
 * functions do the transfers on a descriptor the caller owns, and restart when a signal interrupts
 * them.
 */
#include "winemu/ipc/seqpacket_client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace winemu {
namespace {
std::atomic<int> lastServerPid{0};
}  // namespace

int LastConnectedServerPid() { return lastServerPid.load(); }

SeqPacketClient::~SeqPacketClient() {
  if (fd_ >= 0) close(fd_);
}

DWORD SeqPacketClient::Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a closing zero: with the 108 bytes Linux gives sun_path, 107
  // characters pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) return ERROR_FILE_NOT_FOUND;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    close(fd);
    // ECONNREFUSED covers a socket file that is still there with nobody listening.
    return err == ENOENT || err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(err);
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != 0 && peer.uid != getuid())) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // Shared by all clients in the process; a refused server leaves the earlier pid in place.
  lastServerPid.store(static_cast<int>(peer.pid));
  fd_ = fd;
  return ERROR_SUCCESS;
}

bool SendPacket(int fd, std::mutex& write_lock, const void* head, size_t head_size,
                const void* payload, size_t payload_size) {
  iovec parts[2] = {{const_cast<void*>(head), head_size},
                    {const_cast<void*>(payload), payload_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payload_size > 0 ? 2 : 1;
  std::lock_guard guard(write_lock);
  for (;;) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE, which by default ends the process.
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent) == head_size + payload_size;
    if (errno != EINTR) return false;
  }
}

bool ReceivePacket(int fd, std::vector<uint8_t>* packet) {
  for (;;) {
    // MSG_TRUNC makes the peek report the full length despite the empty buffer. A 300-byte packet
    // gives 300, and the second recv must then take exactly 300.
    const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return false;
    packet->resize(static_cast<size_t>(size));
    const ssize_t got = recv(fd, packet->data(), packet->size(), 0);
    if (got < 0 && errno == EINTR) continue;
    return got == size;
  }
}

long PeekPacket(int fd, void* head, size_t head_size, bool wait) {
  const int flags = MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t size = recv(fd, head, head_size, flags);
    if (size < 0 && errno == EINTR) continue;
    return static_cast<long>(size);
  }
}

long ReceivePacketInto(int fd, void* head, size_t head_size, void* body, size_t body_size) {
  iovec parts[2] = {{head, head_size}, {body, body_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    // The result can exceed the room given: 100 bytes into a head of 16 and a body of 64 returns
    // 100, with the last 20 lost.
    const ssize_t size = recvmsg(fd, &message, MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    return static_cast<long>(size);
  }
}

bool SeqPacketClient::Send(const void* head, size_t head_size, const void* payload,
                           size_t payload_size) {
  return fd_ >= 0 && SendPacket(fd_, write_lock_, head, head_size, payload, payload_size);
}

bool SeqPacketClient::Receive(std::vector<uint8_t>* packet) {
  return fd_ >= 0 && ReceivePacket(fd_, packet);
}

void SeqPacketClient::Shutdown() {
  // The descriptor stays open until the destructor, so its number cannot be reused under a blocked
  // Receive.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void SeqPacketClient::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

}  // namespace winemu
