#include "Kernel/DriverHost/feeds/proc_feed.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "winemu/ipc/process_connector.h"

namespace driverhost {

namespace {

// Only forks and exits: execs, name and id changes do not wake the reader
// where the kernel filters.
constexpr uint32_t kConnectorEvents = proc_event::PROC_EVENT_FORK | proc_event::PROC_EVENT_EXIT;

}  // namespace

bool ProcFeed::Start(OnFork on_fork, OnExit on_exit, std::string* error) {
  on_fork_ = std::move(on_fork);
  on_exit_ = std::move(on_exit);
  const char* step = nullptr;
  socket_ = winemu::OpenProcessConnector(kConnectorEvents, 8 << 20, &step);
  if (socket_ < 0) {
    *error = std::string(step) + ": " + std::strerror(errno);
    return false;
  }
  FeedReader::Loop loop;
  loop.name = "ProcFeed";
  loop.sources = [this] { return std::vector<pollfd>{{socket_, POLLIN, 0}}; };
  loop.handle = [this](const pollfd* sources) { return ReadEvents(sources[0]); };
  loop.share = true;  // forks and exits are notices: nothing waits for their reader
  if (!reader_.Start(std::move(loop), error)) {
    Stop();
    return false;
  }
  return true;
}

void ProcFeed::Stop() {
  reader_.Stop();
  winemu::CloseProcessConnector(socket_, kConnectorEvents);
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
      on_fork_(static_cast<uint64_t>(event.event_data.fork.child_tgid),
               static_cast<uint64_t>(event.event_data.fork.parent_pid));
    } else if (event.what == proc_event::PROC_EVENT_EXIT &&
               event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
      const int status = static_cast<int>(event.event_data.exit.exit_code);
      const int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      on_exit_(static_cast<uint64_t>(event.event_data.exit.process_tgid), code,
               static_cast<uint64_t>(event.timestamp_ns),
               static_cast<uint64_t>(event.event_data.exit.process_pid));
    }
  }
}

}  // namespace driverhost
