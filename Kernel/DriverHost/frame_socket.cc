#include "Kernel/DriverHost/frame_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "winemu/ipc/seqpacket_client.h"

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
  return winemu::SendPacket(fd_, write_lock_, head, head_size, payload, payload_size);
}

bool FrameSocket::SendPackets(const Packet* packets, size_t count) {
  std::vector<iovec> parts(count * 2);
  std::vector<mmsghdr> messages(count);
  for (size_t i = 0; i < count; ++i) {
    const Packet& p = packets[i];
    parts[2 * i] = {const_cast<void*>(p.head), p.head_size};
    parts[2 * i + 1] = {const_cast<void*>(p.payload), p.payload_size};
    messages[i].msg_hdr.msg_iov = &parts[2 * i];
    messages[i].msg_hdr.msg_iovlen = p.payload_size > 0 ? 2 : 1;
  }
  size_t done = 0;
  while (done < count) {
    {
      std::lock_guard guard(write_lock_);
      while (done < count) {
        const unsigned int ask = static_cast<unsigned int>(std::min<size_t>(count - done, 1024));
        const int sent = sendmmsg(fd_, &messages[done], ask, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return false;
        }
        for (int i = 0; i < sent; ++i, ++done) {
          const Packet& p = packets[done];
          if (messages[done].msg_len != p.head_size + p.payload_size) return false;
        }
      }
    }
    if (done == count) break;
    // Full: room is waited for without the lock.
    pollfd room{fd_, POLLOUT, 0};
    const int ready = poll(&room, 1, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (room.revents & POLLOUT) == 0) return false;  // hung up or failed
  }
  return true;
}

bool FrameSocket::Receive(std::vector<uint8_t>* packet) {
  return winemu::ReceivePacket(fd_, packet);
}

void FrameSocket::Shutdown() { shutdown(fd_, SHUT_RDWR); }

}  // namespace driverhost
