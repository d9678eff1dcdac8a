// The live DNS-Client provider: this host's DNS lookups read from its
// traffic.
#include "winemu/etw/dns_feed.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "winemu/base/clock.h"
#include "winemu/base/fd_reader.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tdh.h"
#include "winemu/ipc/socket_owners.h"

namespace winemu {
namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint64_t kQueryCompletedKeyword = 0x8000000000000000ull;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The name at `at` of a DNS message (following compression pointers, at
// most 64 steps); false for a malformed one. `end_at` receives the offset
// after the name where it is written (before the first pointer).
bool ReadName(const uint8_t* dns, size_t size, size_t at, std::string* name, size_t* end_at) {
  name->clear();
  bool jumped = false;
  for (int steps = 0; steps < 64; ++steps) {
    if (at >= size) return false;
    const uint8_t length = dns[at];
    if (length == 0) {
      if (!jumped) *end_at = at + 1;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= size) return false;
      if (!jumped) *end_at = at + 2;
      jumped = true;
      at = static_cast<size_t>(((length & 0x3F) << 8) | dns[at + 1]);
      continue;
    }
    if ((length & 0xC0) != 0 || at + 1 + length > size) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(dns + at + 1), length);
    at += 1 + length;
  }
  return false;
}

uint32_t StatusOf(uint8_t rcode, uint16_t answers) {
  if (rcode == 0) return answers == 0 ? 9501 : 0;
  return 9000u + rcode;
}

void ToOwnerAddress(bool ipv6, const uint8_t* network, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (ipv6) {
    std::memcpy(out, network, 16);
  } else {
    uint32_t value = 0;
    std::memcpy(&value, network, 4);
    value = ntohl(value);
    std::memcpy(out, &value, 4);
  }
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());  // DNS names and addresses are ASCII
}

// The answer records as the provider writes them.
std::u16string ResultsText(const uint8_t* dns, size_t size, size_t at, uint16_t answers) {
  std::string text;
  for (uint16_t i = 0; i < answers; ++i) {
    std::string owner;
    size_t next = 0;
    if (!ReadName(dns, size, at, &owner, &next) || next + 10 > size) break;
    const uint16_t type = Be16(dns + next);
    const uint16_t length = Be16(dns + next + 8);
    const size_t data = next + 10;
    if (data + length > size) break;
    char address[INET6_ADDRSTRLEN] = {};
    if (type == 1 && length == 4) {
      inet_ntop(AF_INET, dns + data, address, sizeof address);
      text += std::string("::ffff:") + address + ";";
    } else if (type == 28 && length == 16) {
      inet_ntop(AF_INET6, dns + data, address, sizeof address);
      text += std::string(address) + ";";
    } else if (type == 5) {
      std::string alias;
      size_t ignored = 0;
      if (ReadName(dns, size, data, &alias, &ignored)) text += "type:  5 " + alias + ";";
    }
    at = data + length;
  }
  return Wide(text);
}

}  // namespace

bool DnsTrafficDecoder::Key::operator<(const Key& other) const {
  if (id != other.id) return id < other.id;
  if (protocol != other.protocol) return protocol < other.protocol;
  if (ipv6 != other.ipv6) return ipv6 < other.ipv6;
  if (clientPort != other.clientPort) return clientPort < other.clientPort;
  const int c = std::memcmp(client, other.client, sizeof client);
  if (c != 0) return c < 0;
  return std::memcmp(server, other.server, sizeof server) < 0;
}

void DnsTrafficDecoder::Packet(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t version = data[0] >> 4;
  bool ipv6 = false;
  uint8_t protocol = 0;
  const uint8_t* source = nullptr;
  const uint8_t* destination = nullptr;
  size_t offset = 0;
  size_t total = size;
  if (version == 4) {
    if (size < 20) return;
    offset = static_cast<size_t>(data[0] & 0x0F) * 4;
    total = std::min<size_t>(size, Be16(data + 2));
    if (offset < 20 || offset > total) return;
    if ((Be16(data + 6) & 0x3FFF) != 0) return;  // fragments carry no whole message
    protocol = data[9];
    source = data + 12;
    destination = data + 16;
  } else if (version == 6) {
    if (size < 40) return;
    ipv6 = true;
    offset = 40;
    total = std::min<size_t>(size, 40u + Be16(data + 4));
    protocol = data[6];
    source = data + 8;
    destination = data + 24;
  } else {
    return;
  }
  const uint8_t* l4 = data + offset;
  const size_t l4_size = total - offset;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  const uint8_t* dns = nullptr;
  size_t dns_size = 0;
  if (protocol == IPPROTO_UDP) {
    if (l4_size < 8) return;
    source_port = Be16(l4);
    destination_port = Be16(l4 + 2);
    dns = l4 + 8;
    dns_size = l4_size - 8;
  } else if (protocol == IPPROTO_TCP) {
    if (l4_size < 20) return;
    source_port = Be16(l4);
    destination_port = Be16(l4 + 2);
    const size_t header = static_cast<size_t>(l4[12] >> 4) * 4;
    if (header < 20 || header + 2 > l4_size) return;
    const size_t length = Be16(l4 + header);
    dns = l4 + header + 2;
    dns_size = std::min(length, l4_size - header - 2);
  } else {
    return;
  }
  if (dns_size < 12) return;
  const bool from_server = source_port == kDnsPort;
  if (!from_server && destination_port != kDnsPort) return;
  Key key{};
  key.id = Be16(dns);
  key.protocol = protocol;
  key.ipv6 = ipv6;
  const size_t address_size = ipv6 ? 16 : 4;
  std::memcpy(key.client, from_server ? destination : source, address_size);
  std::memcpy(key.server, from_server ? source : destination, address_size);
  key.clientPort = from_server ? destination_port : source_port;
  Message(key, from_server, dns, dns_size);
}

void DnsTrafficDecoder::Message(const Key& key, bool from_server, const uint8_t* dns, size_t size) {
  const bool response = (dns[2] & 0x80) != 0;
  const uint16_t questions = Be16(dns + 4);
  const uint16_t answers = Be16(dns + 6);
  if (questions != 1 || response != from_server) return;
  std::string name;
  size_t after = 0;
  if (!ReadName(dns, size, 12, &name, &after) || after + 4 > size) return;
  const uint16_t type = Be16(dns + after);
  const uint64_t now = GetTickCount64();
  if (!response) {
    for (auto at = pending_.begin(); at != pending_.end();) {
      at = now - at->second.tick > kPendingMs ? pending_.erase(at) : std::next(at);
    }
    if (pending_.count(key) != 0 || pending_.size() >= kMaxPending) return;
    Query query;
    query.name = Wide(name);
    query.type = type;
    query.tick = now;
    uint8_t local[16];
    uint8_t remote[16];
    ToOwnerAddress(key.ipv6, key.client, local);
    ToOwnerAddress(key.ipv6, key.server, remote);
    (void)host_.SocketOwner(key.protocol, key.ipv6, local, key.clientPort, remote, kDnsPort,
                            &query.pid);
    pending_.emplace(key, std::move(query));
    return;
  }
  auto found = pending_.find(key);
  if (found == pending_.end()) return;
  const Query query = std::move(found->second);
  pending_.erase(found);
  EtwEmitRecord record;
  record.descriptor.Id = kDnsQueryCompletedEvent;
  record.descriptor.Level = 4;
  record.descriptor.Channel = 16;
  record.descriptor.Task = kDnsQueryCompletedEvent;
  record.descriptor.Keyword = kQueryCompletedKeyword;
  record.processId = query.pid;
  record.threadId = query.pid;
  EtwPayload payload;
  payload.Wide(query.name)
      .U32(query.type)
      .U64(0)
      .U32(StatusOf(dns[3] & 0x0F, answers))
      .Wide(ResultsText(dns, size, after + 4, answers));
  record.userData = payload.data();
  host_.Emit(record);
}

namespace {

// What the feed's source works on; the reader's callbacks run one at a
// time, so the decoder needs no lock. The socket is closed with it.
struct FeedSource {
  explicit FeedSource(int socket) : fd(socket), host(kDnsClientProvider), decoder(host) {}
  ~FeedSource() { close(fd); }
  FeedSource(const FeedSource&) = delete;
  FeedSource& operator=(const FeedSource&) = delete;

  const int fd;
  LiveSocketFeedHost host;
  DnsTrafficDecoder decoder;
  // The reader's thread once the first turn raised it, and the niceness it
  // had before; the stop puts that back.
  bool raiseTried = false;
  pid_t raisedTid = 0;
  int formerNice = 0;
  uint8_t packet[65536];
};

struct Feed {
  std::mutex lock;
  FdReader::SourceId source = 0;  // in the process's reader while running
  std::shared_ptr<FeedSource> state;
  std::atomic<bool> running{false};
};

Feed& TheFeed() {
  static Feed* feed = new Feed();
  return *feed;
}

// The owner of a query must be found before its answer lets the process
// close the socket: while the feed runs, the reader's thread asks to be
// scheduled ahead of the host's batch work (allowed to root; without it the
// default stays). Its other sources only read a little each.
void RaiseReader(FeedSource& source) {
  source.raiseTried = true;
  const pid_t tid = gettid();
  errno = 0;
  const int former = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if ((former == -1 && errno != 0) || former <= -10) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10) != 0) return;
  source.raisedTid = tid;
  source.formerNice = former;
}

// Called once the source is removed (no turn of it runs).
void RestoreReader(const FeedSource& source) {
  if (source.raisedTid == 0) return;
  // A reader that ended with its last source and started again is another
  // thread, which was never raised.
  if (FdReader::Process().ThreadTid() != source.raisedTid) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(source.raisedTid), source.formerNice);
}

// Woken by a packet, never on a timer (the first turn, at once, raises the
// reader): reads every packet that queued.
int FeedReady(FeedSource& source) {
  if (!source.raiseTried) RaiseReader(source);
  for (;;) {
    sockaddr_ll from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = recvfrom(source.fd, source.packet, sizeof source.packet, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n <= 0) break;
    const uint16_t protocol = ntohs(from.sll_protocol);
    if (protocol != ETH_P_IP && protocol != ETH_P_IPV6) continue;
    source.decoder.Packet(source.packet, static_cast<size_t>(n));
  }
  return -1;
}

}  // namespace

namespace {

// Only UDP and TCP packets from or to port 53 (IPv4 and IPv6, from the IP
// header on) wake the feed's thread: on a busy host every other packet
// would stand between a query and its owner's look-up.
bool AttachPortFilter(int fd) {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 8),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 14),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 10, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 8, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x60, 0, 8),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 5),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 2, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 42),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

bool DnsFeedAllowed() {
  if (geteuid() != 0) return false;
  const char* setting = std::getenv("TARNVIK_LIVE_DNS");
  if (setting == nullptr) return true;
  const std::string value(setting);
  return value != "0" && value != "off" && value != "false";
}

bool DnsFeedRunning() { return TheFeed().running.load(); }

void UpdateDnsFeed(bool provider_enabled) {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> hold(feed.lock);
  if (provider_enabled && !feed.running.load()) {
    if (!DnsFeedAllowed()) return;
    EnsureEmulatedProviderSchemas();
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0) return;
    (void)AttachPortFilter(fd);  // without it every packet is looked at
    auto state = std::make_shared<FeedSource>(fd);
    FdReader::SourceId source = 0;
    if (!FdReader::Process().Add(
            "DnsTraffic", fd, EPOLLIN, 0, [state](uint32_t) { return FeedReady(*state); },
            &source)) {
      return;  // `state` closes the socket
    }
    feed.source = source;
    feed.state = std::move(state);
    feed.running.store(true);
  } else if (!provider_enabled && feed.running.load()) {
    // Waits for a read in progress; after it the source is never called again.
    FdReader::Process().Remove(feed.source);
    feed.source = 0;
    RestoreReader(*feed.state);
    feed.state.reset();
    feed.running.store(false);
  }
}

}  // namespace winemu
