#include "Kernel/DriverHost/network/network_feed.h"

// clang-format off
// Before the kernel headers, so that they leave the C library's
// definitions alone.
#include <netinet/in.h>
// clang-format on

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include "Kernel/DriverHost/network/netns_reader.h"
#include "winemu/ipc/netlink_message.h"

namespace driverhost {

namespace {

constexpr uint8_t kTcpConntrackEstablished = 3;

// The attributes of one netlink attribute block, by type.
struct Attributes {
  const nlattr* by_type[32] = {};
  Attributes(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length >= NLA_HDRLEN) {
      const auto* a = reinterpret_cast<const nlattr*>(p);
      if (a->nla_len < NLA_HDRLEN || a->nla_len > length) break;
      const int type = a->nla_type & NLA_TYPE_MASK;
      if (type < 32) by_type[type] = a;
      const size_t step = NLA_ALIGN(a->nla_len);
      if (step >= length) break;
      p += step;
      length -= step;
    }
  }
  const nlattr* operator[](int type) const { return type < 32 ? by_type[type] : nullptr; }
  static const void* Data(const nlattr* a) {
    return reinterpret_cast<const uint8_t*>(a) + NLA_HDRLEN;
  }
  static size_t Length(const nlattr* a) { return a->nla_len - NLA_HDRLEN; }
  static Attributes Nested(const nlattr* a) { return Attributes(Data(a), Length(a)); }
};

uint16_t Be16(const nlattr* a) {
  uint16_t v = 0;
  if (a != nullptr && Attributes::Length(a) >= 2) std::memcpy(&v, Attributes::Data(a), 2);
  return ntohs(v);
}

struct Tuple {
  bool ipv6 = false;
  uint8_t protocol = 0;
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
};

bool ReadAddress(const nlattr* a, bool ipv6, uint8_t out[16]) {
  if (a == nullptr || Attributes::Length(a) < (ipv6 ? 16u : 4u)) return false;
  std::memset(out, 0, 16);
  if (ipv6) {
    std::memcpy(out, Attributes::Data(a), 16);
  } else {
    uint32_t network;
    std::memcpy(&network, Attributes::Data(a), 4);
    const uint32_t host = ntohl(network);
    std::memcpy(out, &host, 4);
  }
  return true;
}

bool ReadTuple(const nlattr* tuple, Tuple* t) {
  if (tuple == nullptr) return false;
  const Attributes parts = Attributes::Nested(tuple);
  if (parts[CTA_TUPLE_IP] == nullptr || parts[CTA_TUPLE_PROTO] == nullptr) return false;
  const Attributes ip = Attributes::Nested(parts[CTA_TUPLE_IP]);
  t->ipv6 = ip[CTA_IP_V6_SRC] != nullptr;
  if (!ReadAddress(ip[t->ipv6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC], t->ipv6, t->source) ||
      !ReadAddress(ip[t->ipv6 ? CTA_IP_V6_DST : CTA_IP_V4_DST], t->ipv6, t->destination)) {
    return false;
  }
  const Attributes proto = Attributes::Nested(parts[CTA_TUPLE_PROTO]);
  if (proto[CTA_PROTO_NUM] == nullptr) return false;
  t->protocol = *static_cast<const uint8_t*>(Attributes::Data(proto[CTA_PROTO_NUM]));
  t->source_port = Be16(proto[CTA_PROTO_SRC_PORT]);
  t->destination_port = Be16(proto[CTA_PROTO_DST_PORT]);
  return true;
}

// Turns on conntrack's byte accounting in the calling thread's namespace.
void EnableAccounting() {
  const int fd = open("/proc/sys/net/netfilter/nf_conntrack_acct", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // without the module there are no events either
  (void)!write(fd, "1", 1);
  close(fd);
}

}  // namespace

bool NetworkFeed::Open(std::string* error) {
  EnableAccounting();
  conntrack_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (conntrack_ < 0) {
    *error = std::string("conntrack netlink: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = NF_NETLINK_CONNTRACK_NEW | NF_NETLINK_CONNTRACK_UPDATE;
  if (bind(conntrack_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("conntrack events: ") + std::strerror(errno);
    return false;
  }
  const int size = 4 << 20;
  (void)setsockopt(conntrack_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  diag_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag_ < 0) {
    *error = std::string("sock_diag netlink: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl diag_address{};
  diag_address.nl_family = AF_NETLINK;
  if (bind(diag_, reinterpret_cast<sockaddr*>(&diag_address), sizeof diag_address) != 0) {
    *error = std::string("sock_diag bind: ") + std::strerror(errno);
    return false;
  }
  for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
    if (setsockopt(diag_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      *error = std::string("socket-destroy broadcasts: ") + std::strerror(errno);
      return false;
    }
  }
  (void)setsockopt(diag_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return true;
}

bool NetworkFeed::Start(const std::string& netns_path, OnFlow on_flow, OnClosed on_closed,
                        std::string* error) {
  on_flow_ = std::move(on_flow);
  on_closed_ = std::move(on_closed);
  FeedReader::Loop loop;
  loop.name = "NetworkFeed";
  loop.network_namespace = netns_path;
  loop.open = [this](std::string* reason) { return Open(reason); };
  loop.sources = [this] {
    return std::vector<pollfd>{{conntrack_, POLLIN, 0}, {diag_, POLLIN, 0}};
  };
  loop.handle = [this](const pollfd* sources) { return OnWake(sources); };
  loop.share = true;  // in the host's own namespace: flows and ends are notices
  if (reader_.Start(std::move(loop), error)) return true;
  Stop();
  return false;
}

void NetworkFeed::Stop() {
  reader_.Stop();
  for (int* fd : {&conntrack_, &diag_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool NetworkFeed::OnWake(const pollfd* sources) {
  // Flow starts first: a socket's end never overtakes its start.
  if (sources[0].revents != 0) ReadConntrack();
  if (sources[1].revents != 0) {
    pollfd more{conntrack_, POLLIN, 0};
    while (poll(&more, 1, 0) > 0) ReadConntrack();
    ReadDestroys();
  }
  return true;
}

void NetworkFeed::ReadConntrack() {
  alignas(nlmsghdr) char buffer[65536];
  const ssize_t n = recv(conntrack_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return;              // a full buffer (ENOBUFS) loses events; the feed goes on
  int left = static_cast<int>(n);  // signed: the last message may end unaligned
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); winemu::NetlinkMessageFits(h, left);
       h = NLMSG_NEXT(h, left)) {
    if (NFNL_SUBSYS_ID(h->nlmsg_type) != NFNL_SUBSYS_CTNETLINK ||
        NFNL_MSG_TYPE(h->nlmsg_type) != IPCTNL_MSG_CT_NEW ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) {
      continue;
    }
    const auto* payload =
        static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
    const Attributes a(payload, h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg))));
    Tuple t;
    if (!ReadTuple(a[CTA_TUPLE_ORIG], &t)) continue;
    if (t.protocol == 6 && tcp_flows_elsewhere_) continue;
    if (t.protocol == 6) {
      // A TCP flow counts once it is established.
      if (a[CTA_PROTOINFO] == nullptr) continue;
      const Attributes info = Attributes::Nested(a[CTA_PROTOINFO]);
      if (info[CTA_PROTOINFO_TCP] == nullptr) continue;
      const Attributes tcp = Attributes::Nested(info[CTA_PROTOINFO_TCP]);
      const nlattr* state = tcp[CTA_PROTOINFO_TCP_STATE];
      if (state == nullptr ||
          *static_cast<const uint8_t*>(Attributes::Data(state)) != kTcpConntrackEstablished) {
        continue;
      }
    } else if (t.protocol != 17 || (h->nlmsg_flags & NLM_F_CREATE) == 0) {
      continue;  // UDP flows count at their creation
    }
    ++flows_;
    // Each end that is a socket of this host: the originator opened it,
    // the responder accepted it.
    for (bool inbound : {false, true}) {
      FlowEnd end;
      end.ipv6 = t.ipv6;
      end.protocol = t.protocol;
      end.inbound = inbound;
      std::memcpy(end.local, inbound ? t.destination : t.source, 16);
      std::memcpy(end.remote, inbound ? t.source : t.destination, 16);
      end.local_port = inbound ? t.destination_port : t.source_port;
      end.remote_port = inbound ? t.source_port : t.destination_port;
      if (owners_.Find(t.protocol, t.ipv6, end.local, end.local_port, end.remote, end.remote_port,
                       &end.process_id)) {
        on_flow_(end);
      }
    }
  }
}

void NetworkFeed::ReadDestroys() {
  alignas(nlmsghdr) char buffer[65536];
  const ssize_t n = recv(diag_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return;
  int left = static_cast<int>(n);  // signed: the last message may end unaligned
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); winemu::NetlinkMessageFits(h, left);
       h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    const bool ipv6 = msg->idiag_family == AF_INET6;
    const Attributes a(reinterpret_cast<const uint8_t*>(msg) + NLMSG_ALIGN(sizeof *msg),
                       h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof *msg)));
    const nlattr* info = a[INET_DIAG_INFO];
    if (info == nullptr) continue;
    tcp_info tcp{};
    std::memcpy(&tcp, Attributes::Data(info), std::min(sizeof tcp, Attributes::Length(info)));
    SocketClosed closed;
    closed.ipv6 = ipv6;
    if (ipv6) {
      std::memcpy(closed.local, msg->id.idiag_src, 16);
      std::memcpy(closed.remote, msg->id.idiag_dst, 16);
    } else {
      const uint32_t local = ntohl(msg->id.idiag_src[0]);
      const uint32_t remote = ntohl(msg->id.idiag_dst[0]);
      std::memcpy(closed.local, &local, 4);
      std::memcpy(closed.remote, &remote, 4);
    }
    closed.local_port = ntohs(msg->id.idiag_sport);
    closed.remote_port = ntohs(msg->id.idiag_dport);
    // Payload only: the sequence numbers that the SYN and the FINs use are
    // counted by the acknowledged and received totals, not by the bytes
    // sent. Our FIN was acknowledged when the acknowledged total exceeds
    // the new data and the SYN; in such a close the peer's FIN came too.
    const uint64_t new_data = tcp.tcpi_bytes_sent - tcp.tcpi_bytes_retrans;
    const bool fins_exchanged = tcp.tcpi_bytes_acked >= new_data + 2;
    closed.bytes_sent = tcp.tcpi_bytes_sent;
    closed.bytes_received =
        tcp.tcpi_bytes_received - (fins_exchanged && tcp.tcpi_bytes_received > 0 ? 1 : 0);
    ++closed_;
    on_closed_(closed);
  }
}

}  // namespace driverhost
