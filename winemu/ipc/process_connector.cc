#include "winemu/ipc/process_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace winemu {
namespace {

// The listen request with an event filter: the operation word, then the
// events wanted. Older kernels ignore a request of that size altogether,
// so they get the bare operation word.
struct FilteredListen {
  uint32_t operation;
  uint32_t events;
};

bool KernelFiltersEvents() {
  utsname name{};
  if (uname(&name) != 0) return false;
  unsigned major = 0, minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 6);
}

bool SendListen(int fd, proc_cn_mcast_op op, uint32_t events) {
  alignas(nlmsghdr) uint8_t request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(FilteredListen))] = {};
  const FilteredListen filtered{static_cast<uint32_t>(op), events};
  const uint32_t data_size =
      KernelFiltersEvents() ? sizeof filtered : static_cast<uint32_t>(sizeof(proc_cn_mcast_op));
  const uint32_t size = NLMSG_LENGTH(sizeof(cn_msg) + data_size);
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = size;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = 0;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = static_cast<uint16_t>(data_size);
  std::memcpy(message->data, &filtered, data_size);
  return send(fd, request, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace

int OpenProcessConnector(uint32_t events, int receive_bytes, const char** failed_step) {
  const int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) {
    *failed_step = "netlink connector";
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;  // the kernel picks a unique port id
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !SendListen(fd, PROC_CN_MCAST_LISTEN, events)) {
    const int error = errno;
    close(fd);
    errno = error;
    *failed_step = "process connector";
    return -1;
  }
  // A burst of forks and exits must not overflow the socket (the size is
  // forced as root; the default stays otherwise).
  if (receive_bytes > 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes, sizeof receive_bytes);
  }
  return fd;
}

void CloseProcessConnector(int fd, uint32_t events) {
  if (fd < 0) return;
  (void)SendListen(fd, PROC_CN_MCAST_IGNORE, events);  // the socket closes next in any case
  close(fd);
}

}  // namespace winemu
