#include "Kernel/Host/frame_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace driverhost {

namespace {
bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

int ListenSeqPacket(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int ConnectSeqPacket(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool PeerUserId(int fd, uint32_t* uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  *uid = credentials.uid;
  return true;
}

uint64_t PeerProcessId(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return 0;
  return credentials.pid > 0 ? static_cast<uint64_t>(credentials.pid) : 0;
}

FrameSocket::~FrameSocket() {
  if (fd_ >= 0) close(fd_);
}

bool FrameSocket::Send(const void* head, size_t head_size, const void* payload,
                       size_t payload_size) {
  iovec parts[2] = {{const_cast<void*>(head), head_size},
                    {const_cast<void*>(payload), payload_size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payload_size > 0 ? 2 : 1;
  std::lock_guard guard(write_lock_);
  for (;;) {
    const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent) == head_size + payload_size;
    if (errno != EINTR) return false;
  }
}

bool FrameSocket::Receive(std::vector<uint8_t>* packet) {
  for (;;) {
    const ssize_t size = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return false;
    packet->resize(static_cast<size_t>(size));
    const ssize_t got = recv(fd_, packet->data(), packet->size(), 0);
    if (got < 0 && errno == EINTR) continue;
    return got == size;
  }
}

void FrameSocket::Shutdown() { shutdown(fd_, SHUT_RDWR); }

}  // namespace driverhost
