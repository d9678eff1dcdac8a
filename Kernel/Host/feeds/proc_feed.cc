#include "Kernel/Host/feeds/proc_feed.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace driverhost {

namespace {

// The listen request with an event filter (Linux 6.6 and later): the
// operation word, then the events wanted. Older kernels ignore a request
// of this size altogether, so they get the bare operation word.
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

// Asks the connector to start (or stop) multicasting process events; only
// forks and exits are asked for where the kernel filters, so execs, name
// and id changes do not wake the reader.
bool SendListen(int fd, proc_cn_mcast_op op) {
  // nlmsghdr, cn_msg with its data.
  alignas(nlmsghdr) uint8_t request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(FilteredListen))] = {};
  const FilteredListen filtered{static_cast<uint32_t>(op),
                                proc_event::PROC_EVENT_FORK | proc_event::PROC_EVENT_EXIT};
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

bool ProcFeed::Start(OnFork on_fork, OnExit on_exit, std::string* error) {
  on_fork_ = std::move(on_fork);
  on_exit_ = std::move(on_exit);
  socket_ = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (socket_ < 0) {
    *error = std::string("netlink connector: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;  // the kernel picks a unique port id
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !SendListen(socket_, PROC_CN_MCAST_LISTEN)) {
    *error = std::string("process connector: ") + std::strerror(errno);
    close(socket_);
    socket_ = -1;
    return false;
  }
  // A burst of forks and exits must not overflow the socket: room for
  // tens of thousands of events (as root; the default otherwise).
  const int room = 8 << 20;
  (void)setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  FeedReader::Loop loop;
  loop.sources = [this] { return std::vector<pollfd>{{socket_, POLLIN, 0}}; };
  loop.handle = [this](const pollfd* sources) { return ReadEvents(sources[0]); };
  if (!reader_.Start(std::move(loop), error)) {
    Stop();
    return false;
  }
  return true;
}

void ProcFeed::Stop() {
  reader_.Stop();
  if (socket_ >= 0) {
    (void)SendListen(socket_, PROC_CN_MCAST_IGNORE);  // the socket closes next in any case
    close(socket_);
  }
  socket_ = -1;
}

bool ProcFeed::ReadEvents(const pollfd& source) {
  if ((source.revents & POLLIN) == 0) return true;
  // Everything queued is read before the next poll, a batch of messages
  // per call: a wake costs one call when it finds one event.
  constexpr unsigned kBatch = 16;
  constexpr size_t kMessageRoom = 2048;  // a connector message is about 100 bytes
  alignas(nlmsghdr) static thread_local char buffers[kBatch][kMessageRoom];
  iovec parts[kBatch];
  mmsghdr messages[kBatch];
  for (unsigned i = 0; i < kBatch; ++i) {
    parts[i] = {buffers[i], kMessageRoom};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got = recvmmsg(socket_, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      // A full receive buffer drops events (counted); the feed goes on.
      if (errno == ENOBUFS) {
        overflows_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      return false;
    }
    for (int i = 0; i < got; ++i) RaiseEvents(buffers[i], messages[i].msg_len);
    if (got < static_cast<int>(kBatch)) return true;
  }
}

void ProcFeed::RaiseEvents(const char* buffer, size_t size) {
  size_t left = size;
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != NLMSG_DONE) continue;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->len < sizeof(proc_event)) continue;
    proc_event event;
    std::memcpy(&event, message->data, sizeof event);
    if (event.what == proc_event::PROC_EVENT_FORK &&
        event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
      on_fork_(static_cast<uint64_t>(event.event_data.fork.child_tgid));
    } else if (event.what == proc_event::PROC_EVENT_EXIT &&
               event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
      const int status = static_cast<int>(event.event_data.exit.exit_code);
      const int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      on_exit_(static_cast<uint64_t>(event.event_data.exit.process_tgid), code);
    }
  }
}

}  // namespace driverhost
