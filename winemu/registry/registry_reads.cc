#include "winemu/registry/internal/registry_reads.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/base/fd_reader.h"
#include "winemu/registry/registry.h"

namespace winemu {

namespace {

// One datagram: this head, then the key's and the value name's UTF-16
// units.
struct ReadHead {
  uint32_t magic;
  uint32_t status;
  uint32_t key_units;
  uint32_t name_units;
};
constexpr uint32_t kReadMagic = 0x52475244;  // "DRGR"
// A key name longer than this is not told (the driver's own field is far
// shorter; its long-name cache keys the first 32768 bytes).
constexpr size_t kMaxKeyUnits = 16384;
constexpr size_t kMaxNameUnits = 16384;
// How long a process that found no listener waits before it tries again.
constexpr int64_t kRetryNs = 1000000000;
// What one wake of the watcher reads at most: a reader that floods waits
// for the next wake, behind the reader thread's other sources.
constexpr int kMaxReadsPerWake = 256;

// The socket's abstract name for the database of the current root.
sockaddr_un AddressOf(const std::string& database, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name =
      "tk-registry-reads-" + std::to_string(std::hash<std::string>{}(database));
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Sender {
  std::mutex lock;
  int fd = -1;
  std::string database;  // the root the address was made for
  sockaddr_un address{};
  socklen_t address_length = 0;
};
Sender& GetSender() {
  static Sender* sender = new Sender;
  return *sender;
}
// Until when sends are not tried (no listener found then).
std::atomic<int64_t> g_quiet_until{0};
// Set while this process watches: its own reads are not told.
std::atomic<int> g_watching{0};

struct Watch {
  uint64_t id = 0;
  int fd = -1;
  FdReader::SourceId source = 0;
  RegistryValueReadObserver observer;
};
struct Watches {
  std::mutex lock;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Watch>> watches;
};
Watches& GetWatches() {
  static Watches* watches = new Watches;
  return *watches;
}

// Reads what came, at most kMaxReadsPerWake datagrams.
void Drain(Watch& watch) {
  std::vector<char> buffer(sizeof(ReadHead) + (kMaxKeyUnits + kMaxNameUnits) * 2);
  char control[CMSG_SPACE(sizeof(ucred))];
  for (int i = 0; i < kMaxReadsPerWake; ++i) {
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(watch.fd, &message, MSG_DONTWAIT);
    if (n < 0) return;
    ReadHead head;
    if (static_cast<size_t>(n) < sizeof head || (message.msg_flags & MSG_TRUNC) != 0) continue;
    std::memcpy(&head, buffer.data(), sizeof head);
    if (head.magic != kReadMagic || head.key_units > kMaxKeyUnits ||
        head.name_units > kMaxNameUnits ||
        static_cast<size_t>(n) != sizeof head + (size_t{head.key_units} + head.name_units) * 2) {
      continue;
    }
    // The reader is the one the kernel names, never one the bytes name.
    uint32_t pid = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        pid = static_cast<uint32_t>(credentials.pid);
      }
    }
    if (pid == 0) continue;
    RegistryValueRead read;
    read.key_name.resize(head.key_units);
    std::memcpy(read.key_name.data(), buffer.data() + sizeof head, size_t{head.key_units} * 2);
    read.value_name.resize(head.name_units);
    std::memcpy(read.value_name.data(), buffer.data() + sizeof head + size_t{head.key_units} * 2,
                size_t{head.name_units} * 2);
    read.status = head.status;
    read.process_id = pid;
    watch.observer(read);
  }
}

}  // namespace

namespace internal {

bool RegistryReadsWanted() {
  return g_watching.load(std::memory_order_relaxed) == 0 &&
         MonotonicNs() >= g_quiet_until.load(std::memory_order_relaxed);
}

void TellRegistryRead(WStringView kernel_key, WStringView value_name, DWORD status) {
  if (kernel_key.size() > kMaxKeyUnits || value_name.size() > kMaxNameUnits) return;
  std::vector<char> datagram(sizeof(ReadHead) + (kernel_key.size() + value_name.size()) * 2);
  const ReadHead head{kReadMagic, status, static_cast<uint32_t>(kernel_key.size()),
                      static_cast<uint32_t>(value_name.size())};
  std::memcpy(datagram.data(), &head, sizeof head);
  if (!kernel_key.empty()) {
    std::memcpy(datagram.data() + sizeof head, kernel_key.data(), kernel_key.size() * 2);
  }
  if (!value_name.empty()) {
    std::memcpy(datagram.data() + sizeof head + kernel_key.size() * 2, value_name.data(),
                value_name.size() * 2);
  }
  Sender& sender = GetSender();
  std::lock_guard<std::mutex> hold(sender.lock);
  const std::string database = RegistryDatabasePath();
  if (sender.fd < 0) {
    sender.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sender.fd < 0) return;
  }
  if (sender.database != database) {
    sender.database = database;
    sender.address = AddressOf(database, &sender.address_length);
  }
  if (sendto(sender.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&sender.address), sender.address_length) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK) {
    // No one listens (or the socket is gone): quiet for a while.
    g_quiet_until.store(MonotonicNs() + kRetryNs, std::memory_order_relaxed);
  }
}

}  // namespace internal

uint64_t WatchRegistryValueReads(RegistryValueReadObserver observer) {
  if (!observer) return 0;
  auto watch = std::make_shared<Watch>();
  watch->observer = std::move(observer);
  watch->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (watch->fd < 0) return 0;
  const int on = 1;
  socklen_t length = 0;
  const sockaddr_un address = AddressOf(RegistryDatabasePath(), &length);
  if (setsockopt(watch->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(watch->fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(watch->fd);
    return 0;
  }
  Watch* raw = watch.get();
  g_watching.fetch_add(1, std::memory_order_relaxed);
  if (!FdReader::Process().Add(
          "registry reads", watch->fd, EPOLLIN, -1,
          [raw](uint32_t) {
            Drain(*raw);
            return -1;
          },
          &watch->source)) {
    g_watching.fetch_sub(1, std::memory_order_relaxed);
    close(watch->fd);
    return 0;
  }
  Watches& w = GetWatches();
  std::lock_guard<std::mutex> hold(w.lock);
  watch->id = w.next_id++;
  w.watches[watch->id] = watch;
  return watch->id;
}

void UnwatchRegistryValueReads(uint64_t watch_id) {
  std::shared_ptr<Watch> watch;
  {
    Watches& w = GetWatches();
    std::lock_guard<std::mutex> hold(w.lock);
    auto it = w.watches.find(watch_id);
    if (it == w.watches.end()) return;
    watch = std::move(it->second);
    w.watches.erase(it);
  }
  FdReader::Process().Remove(watch->source);
  close(watch->fd);
  g_watching.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace winemu
