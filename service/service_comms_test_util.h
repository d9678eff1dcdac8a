// Test helpers of the local command channel: a raw client that connects to
// the running server's pipe and stays silent, and the wait for the server
// to drop it. For the test programs of service/.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "service/service_comms_lib.h"
#include "winemu/ipc/named_pipe.h"

namespace tktest {

// A client that connects to the running server and sends nothing: the
// connected socket, or -1 (no server published its name yet).
inline int ConnectSilently() {
  WString name;
  std::string path;
  if (ServiceCommsLib::ReadPipeName(ServiceCommsLib::GetPipeNameFilePath(), name) != 0 ||
      !winemu::PipeNameToSocketPath(name.c_str(), &path)) {
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits up to `timeout_ms` for the server to close a silent client's
// connection; true when it did (without a reply).
inline bool ClosedByServer(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace tktest
