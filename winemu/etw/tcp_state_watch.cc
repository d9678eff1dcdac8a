// The TCP state watch over perf trace-point events.
#include "winemu/etw/tcp_state_watch.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace winemu {
namespace {

constexpr char kConnectFilter[] = "protocol == 6 && (oldstate == 2 || newstate == 2)";

// The trace point's number, from the trace file system's event directory.
bool TracePointId(uint64_t* id) {
  for (const char* path : {"/sys/kernel/tracing/events/sock/inet_sock_set_state/id",
                           "/sys/kernel/debug/tracing/events/sock/inet_sock_set_state/id"}) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) continue;
    *id = value;
    return true;
  }
  return false;
}

}  // namespace

bool TcpStateWatch::Open(std::string* error) {
  Close();
  uint64_t id = 0;
  if (!TracePointId(&id)) {
    *error = "no sock:inet_sock_set_state trace point";
    return false;
  }
  const long processors = sysconf(_SC_NPROCESSORS_CONF);
  const long page = sysconf(_SC_PAGESIZE);
  ringBytes_ = static_cast<size_t>(2 * page);  // the header page and one page of records
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = id;
  attr.sample_period = 1;
  attr.wakeup_events = 1;
  for (long cpu = 0; cpu < processors; ++cpu) {
    const int fd = static_cast<int>(
        syscall(SYS_perf_event_open, &attr, -1, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) {
      if (errno == ENODEV) continue;  // an offline processor
      *error = std::string("perf_event_open: ") + std::strerror(errno);
      Close();
      return false;
    }
    // Only a connect's start and end wake (TCP, into or out of SYN-SENT),
    // not the accepts and closes around it; a kernel that takes no filter
    // wakes for every change, which costs looks, not reports.
    (void)ioctl(fd, PERF_EVENT_IOC_SET_FILTER, kConnectFilter);
    void* ring = mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) {
      *error = std::string("perf ring: ") + std::strerror(errno);
      close(fd);
      Close();
      return false;
    }
    events_.push_back(Event{fd, ring});
  }
  if (events_.empty()) {
    *error = "no processor to watch";
    return false;
  }
  return true;
}

void TcpStateWatch::Close() {
  for (const Event& event : events_) {
    munmap(event.ring, ringBytes_);
    close(event.fd);
  }
  events_.clear();
}

std::vector<pollfd> TcpStateWatch::fds() const {
  std::vector<pollfd> out;
  out.reserve(events_.size());
  for (const Event& event : events_) out.push_back(pollfd{event.fd, POLLIN, 0});
  return out;
}

bool TcpStateWatch::Drain() {
  bool changed = false;
  for (const Event& event : events_) {
    auto* header = static_cast<perf_event_mmap_page*>(event.ring);
    const uint64_t head = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
    if (head == header->data_tail) continue;
    changed = true;
    __atomic_store_n(&header->data_tail, head, __ATOMIC_RELEASE);
  }
  return changed;
}

}  // namespace winemu
