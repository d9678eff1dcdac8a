// The live TCPIP source.
#include "winemu/etw/tcpip_feed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "winemu/base/clock.h"
#include "winemu/base/fd_reader.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/tcp_state_watch.h"
#include "winemu/ipc/netlink_message.h"
#include "winemu/ipc/socket_owners.h"

namespace winemu {
namespace {

constexpr uint8_t kEstablished = 1;
constexpr uint8_t kSynSent = 2;
constexpr uint8_t kListen = 10;
constexpr uint32_t kListingMs = 20;

std::string SocketAddress(bool ipv6, const uint8_t* address, uint16_t port) {
  std::string out(ipv6 ? 28 : 16, '\0');
  const uint16_t family = ipv6 ? 23 : 2;
  std::memcpy(&out[0], &family, 2);
  out[2] = static_cast<char>(port >> 8);
  out[3] = static_cast<char>(port & 0xFF);
  if (ipv6) {
    std::memcpy(&out[8], address, 16);
  } else {
    uint32_t host = 0;
    std::memcpy(&host, address, 4);
    const uint32_t network = htonl(host);
    std::memcpy(&out[4], &network, 4);
  }
  return out;
}

bool Listener(const std::vector<TcpSocketRow>& rows, const TcpSocketRow& row) {
  for (const TcpSocketRow& other : rows) {
    if (other.state == kListen && other.localPort == row.localPort) return true;
  }
  return false;
}

// One sock_diag dump of the TCP sockets of a family.
bool Dump(int fd, bool ipv6, std::vector<TcpSocketRow>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return false;
  }
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); winemu::NetlinkMessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      TcpSocketRow row;
      std::memcpy(&row.cookie, msg->id.idiag_cookie, 8);
      row.ipv6 = ipv6;
      row.state = msg->idiag_state;
      row.localPort = ntohs(msg->id.idiag_sport);
      row.remotePort = ntohs(msg->id.idiag_dport);
      if (ipv6) {
        std::memcpy(row.local, msg->id.idiag_src, 16);
        std::memcpy(row.remote, msg->id.idiag_dst, 16);
      } else {
        const uint32_t local = ntohl(msg->id.idiag_src[0]);
        const uint32_t remote = ntohl(msg->id.idiag_dst[0]);
        std::memcpy(row.local, &local, 4);
        std::memcpy(row.remote, &remote, 4);
      }
      out.push_back(row);
    }
  }
}

bool List(int fd, std::vector<TcpSocketRow>& out) {
  out.clear();
  return Dump(fd, false, out) && Dump(fd, true, out);
}

// The namespace's TCP open counters through its snmp file, kept open (a
// proc file reads afresh from offset 0); false when they cannot be read.
bool ReadOpenCounters(int fd, TcpOpenCounters* out) {
  if (fd < 0) return false;
  char text[4096];
  const ssize_t n = pread(fd, text, sizeof text, 0);
  return n > 0 && ParseTcpOpenCounters(text, static_cast<size_t>(n), out);
}

// What the feed's sources work on: the reader's callbacks run one at a
// time, so none of it needs a lock. Its descriptors are closed with it.
struct FeedSource {
  FeedSource(int socket, int counters, int tick_timer)
      : fd(socket), snmp(counters), tick(tick_timer), host(kTcpIpProvider), tracker(host) {}
  ~FeedSource() {
    close(fd);
    if (snmp >= 0) close(snmp);
    close(tick);
  }
  FeedSource(const FeedSource&) = delete;
  FeedSource& operator=(const FeedSource&) = delete;

  const int fd;    // the sock_diag socket
  const int snmp;  // the namespace's counters; -1 when they cannot be read
  const int tick;  // a one-shot timerfd: the next look is due when it fires
  LiveSocketFeedHost host;
  TcpConnectTracker tracker;
  // Asleep until a TCP state changes, where the host lets us watch; else
  // (and while a look can have news) a look every kListingMs.
  TcpStateWatch watch;
  bool watching = false;
  bool changed = false;  // the watch woke since the last look
  bool active = true;    // a look is due at the tick
  std::vector<TcpSocketRow> rows;
  // Nothing counted yet: the first look lists, for the opens since the
  // baseline.
  TcpOpenCounters seen;
  bool counted = false;
};

struct Feed {
  std::mutex lock;
  // The sources in the process's reader while running: the tick first, then
  // the watch's descriptors.
  std::vector<FdReader::SourceId> sources;
  std::shared_ptr<FeedSource> state;
  std::atomic<bool> running{false};
  std::atomic<bool> asleep{false};  // waiting for a TCP state to change
};

Feed& TheFeed() {
  static Feed* feed = new Feed();
  return *feed;
}

// The next look a tick from now.
void ArmTick(const FeedSource& source) {
  itimerspec spec{};
  spec.it_value.tv_nsec = static_cast<long>(kListingMs) * 1000000;
  (void)timerfd_settime(source.tick, 0, &spec, nullptr);
}

// One look, at the tick.
void Look(FeedSource& source) {
  const bool changed = source.watching && (source.watch.Drain() || source.changed);
  source.changed = false;
  TcpOpenCounters now;
  const bool counts = ReadOpenCounters(source.snmp, &now);
  const bool news = !counts || !source.counted || now != source.seen || source.tracker.Waiting();
  source.counted = counts;
  source.seen = now;
  // The counters are read before the listing: an open after the read
  // moves them for the next look.
  if (news && List(source.fd, source.rows)) source.tracker.Listing(source.rows);
  // Quiet again once a tick saw no change and nothing waits for its end.
  source.active = !source.watching || changed || news || source.tracker.Waiting();
  if (source.active) {
    ArmTick(source);
  } else {
    TheFeed().asleep.store(true);
  }
}

int TickReady(FeedSource& source) {
  uint64_t expirations = 0;
  if (read(source.tick, &expirations, sizeof expirations) == sizeof expirations) Look(source);
  return -1;
}

// A TCP state changed: the first change after a quiet time is looked at a
// tick later, as the timer's look would have, so a connect under way is
// seen as one.
int WatchReady(FeedSource& source) {
  source.changed = source.watch.Drain() || source.changed;
  if (!source.active) {
    source.active = true;
    TheFeed().asleep.store(false);
    ArmTick(source);
  }
  return -1;
}

// Caller holds feed.lock: ends every source (waiting for a callback in
// progress) and lets go of the state.
void RemoveSourcesLocked(Feed& feed) {
  for (const FdReader::SourceId id : feed.sources) FdReader::Process().Remove(id);
  feed.sources.clear();
  feed.state.reset();
  feed.asleep.store(false);
}

}  // namespace

EtwEmitRecord TcpConnectTracker::Completion(const TcpSocketRow& row, uint32_t pid, bool connected) {
  EnsureApiProviderSchemas();
  EtwEventSchema schema;
  const uint16_t id = connected ? kTcpConnectedEvent : kTcpConnectFailedEvent;
  (void)FindApiProviderSchema(kTcpIpProvider, id, 0, &schema);
  EtwFieldValues values;
  values.bytes[u"LocalAddress"] = SocketAddress(row.ipv6, row.local, row.localPort);
  values.bytes[u"RemoteAddress"] = SocketAddress(row.ipv6, row.remote, row.remotePort);
  values.numbers[u"Status"] = connected ? 0 : 0xC0000236;  // STATUS_CONNECTION_REFUSED
  values.numbers[u"ProcessId"] = pid;
  values.numbers[u"Compartment"] = 1;
  values.numbers[u"Tcb"] = row.cookie;
  EtwEmitRecord record;
  record.descriptor.Id = id;
  record.descriptor.Level = 4;
  record.descriptor.Keyword = 0x400000000ull;
  record.processId = 4;
  record.userData = EtwSchemaPayload(schema, values);
  std::memcpy(&record.activityId, &row.cookie, 8);
  return record;
}

void TcpConnectTracker::Baseline(const std::vector<TcpSocketRow>& rows) {
  for (const TcpSocketRow& row : rows) known_.insert(row.cookie);
}

bool TcpConnectTracker::Owner(const TcpSocketRow& row, uint32_t* pid) {
  return host_.SocketOwner(6, row.ipv6, row.local, row.localPort, row.remote, row.remotePort, pid);
}

void TcpConnectTracker::Listing(const std::vector<TcpSocketRow>& rows) {
  std::set<uint64_t> present;
  for (const TcpSocketRow& row : rows) {
    present.insert(row.cookie);
    if (known_.count(row.cookie) != 0) continue;
    if (row.state == kSynSent) {
      if (connecting_.count(row.cookie) == 0) {
        Pending pending;
        pending.row = row;
        pending.owned = Owner(row, &pending.pid);
        connecting_[row.cookie] = pending;
      }
      continue;
    }
    if (row.state == kListen) {
      known_.insert(row.cookie);
      continue;
    }
    auto waiting = connecting_.find(row.cookie);
    if (row.state == kEstablished && (waiting != connecting_.end() || !Listener(rows, row))) {
      uint32_t pid = 0;
      bool owned = Owner(row, &pid);
      if (!owned && waiting != connecting_.end()) {
        pid = waiting->second.pid;
        owned = waiting->second.owned;
      }
      if (owned) host_.Emit(Completion(row, pid, true));
    } else if (waiting != connecting_.end()) {
      // Closed without being established: refused or timed out.
      if (waiting->second.owned) {
        host_.Emit(Completion(waiting->second.row, waiting->second.pid, false));
      }
    }
    known_.insert(row.cookie);
    if (waiting != connecting_.end()) connecting_.erase(waiting);
  }
  for (auto it = connecting_.begin(); it != connecting_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (it->second.owned) host_.Emit(Completion(it->second.row, it->second.pid, false));
    it = connecting_.erase(it);
  }
  // Forget the sockets that are gone.
  for (auto it = known_.begin(); it != known_.end();) {
    it = present.count(*it) != 0 ? std::next(it) : known_.erase(it);
  }
}

bool ParseTcpOpenCounters(const char* text, size_t size, TcpOpenCounters* out) {
  const std::string_view all(text, size);
  const std::string_view tag = "Tcp:";
  // The header line names the columns; the next "Tcp:" line has the values.
  size_t at = 0;
  std::string_view names;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, tag.size()) != tag) continue;
    if (names.empty()) {
      names = line.substr(tag.size());
      continue;
    }
    const std::string_view values = line.substr(tag.size());
    TcpOpenCounters counters;
    int found = 0;
    size_t n = 0, v = 0;
    for (;;) {
      while (n < names.size() && names[n] == ' ') ++n;
      while (v < values.size() && values[v] == ' ') ++v;
      if (n >= names.size() || v >= values.size()) break;
      const size_t name_end = std::min(names.find(' ', n), names.size());
      const size_t value_end = std::min(values.find(' ', v), values.size());
      const std::string_view name = names.substr(n, name_end - n);
      const std::string_view value = values.substr(v, value_end - v);
      n = name_end;
      v = value_end;
      uint64_t number = 0;
      const char* const last = value.data() + value.size();
      const auto parsed = std::from_chars(value.data(), last, number);
      const bool digits = !value.empty() && parsed.ec == std::errc() && parsed.ptr == last;
      uint64_t* slot = name == "ActiveOpens"    ? &counters.activeOpens
                       : name == "PassiveOpens" ? &counters.passiveOpens
                       : name == "AttemptFails" ? &counters.attemptFails
                                                : nullptr;
      if (slot == nullptr) continue;
      if (!digits) return false;
      *slot = number;
      ++found;
    }
    if (found != 3) return false;
    *out = counters;
    return true;
  }
  return false;
}

bool TcpIpFeedAllowed() {
  if (geteuid() != 0) return false;
  const char* setting = std::getenv("TARNVIK_LIVE_TCPIP");
  if (setting == nullptr) return true;
  const std::string value(setting);
  return value != "0" && value != "off" && value != "false";
}

bool TcpIpFeedRunning() { return TheFeed().running.load(); }

bool TcpIpFeedAsleep() { return TheFeed().asleep.load(); }

void UpdateTcpIpFeed(bool provider_enabled) {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> hold(feed.lock);
  if (provider_enabled && !feed.running.load()) {
    if (!TcpIpFeedAllowed()) return;
    EnsureApiProviderSchemas();
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return;
    const timeval patience{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // What is there before the provider was enabled is taken here, so that
    // every connect the enabling caller starts afterwards is reported.
    // The counters of this thread's namespace, as the dumps are.
    const int snmp = open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
    std::vector<TcpSocketRow> baseline;
    (void)List(fd, baseline);
    const int tick = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tick < 0) {
      close(fd);
      if (snmp >= 0) close(snmp);
      return;
    }
    auto state = std::make_shared<FeedSource>(fd, snmp, tick);
    state->tracker.Baseline(baseline);
    std::string why;
    state->watching = state->watch.Open(&why);
    FdReader& reader = FdReader::Process();
    FdReader::SourceId id = 0;
    bool added = reader.Add(
        "TcpListing", tick, EPOLLIN, -1, [state](uint32_t) { return TickReady(*state); }, &id);
    if (added) feed.sources.push_back(id);
    if (added && state->watching) {
      for (const pollfd& watched : state->watch.fds()) {
        added = reader.Add(
            "TcpStateWatch", watched.fd, EPOLLIN, -1,
            [state](uint32_t) { return WatchReady(*state); }, &id);
        if (!added) break;
        feed.sources.push_back(id);
      }
    }
    if (!added) {
      RemoveSourcesLocked(feed);
      return;  // `state` closes the descriptors
    }
    feed.state = std::move(state);
    // The first look a tick from now, for the opens since the baseline.
    ArmTick(*feed.state);
    feed.running.store(true);
  } else if (!provider_enabled && feed.running.load()) {
    RemoveSourcesLocked(feed);
    feed.running.store(false);
  }
}

}  // namespace winemu
