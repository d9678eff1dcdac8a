/*
 * Takes queued packets from a netfilter netlink socket, works out the connection behind each, asks
 * the caller's callback and sends the verdict back on the same socket. Start hands the reader its
 * callbacks: Open binds the queue, and OnWake reads one datagram and passes its messages to
 * Handle. Handle finds the packet id and payload, has ParsePacket fill the attempt, and answers
 * through Verdict. Stop ends the reader before closing the socket.
 */
#include "Kernel/DriverHost/network/isolation_queue.h"

// clang-format off
// Before the kernel headers, so that they leave the C library's
// definitions alone.
#include <netinet/in.h>
// clang-format on

#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Kernel/DriverHost/network/netns_reader.h"
#include "winemu/ipc/netlink_message.h"

namespace driverhost {

namespace {

// A netlink request: header, nfgenmsg, then attributes.
class Request {
 public:
  // The message grows in one byte vector: 16 bytes of nlmsghdr and 4 of nfgenmsg come first, so
  // attributes start at byte 20. The length field stays zero until Send, when all attributes are
  // in.
  Request(uint16_t type, uint16_t flags, uint16_t queue) {
    bytes_.resize(NLMSG_LENGTH(sizeof(nfgenmsg)));
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    auto* g = static_cast<nfgenmsg*>(NLMSG_DATA(h));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(queue);
  }
  void Add(uint16_t type, const void* data, size_t length) {
    // Attributes start on 4-byte boundaries, while nla_len counts header and data without the
    // padding. The 5-byte config params give nla_len 9 and occupy 12 bytes, so that request ends
    // at 20 + 12 = 32. The attribute is located after the resize because growing may move the
    // buffer.
    const size_t at = NLMSG_ALIGN(bytes_.size());
    bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + length), 0);
    auto* a = reinterpret_cast<nlattr*>(bytes_.data() + at);
    a->nla_type = type;
    a->nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    std::memcpy(bytes_.data() + at + NLA_HDRLEN, data, length);
  }
  bool Send(int fd) {
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    return send(fd, bytes_.data(), bytes_.size(), 0) == static_cast<ssize_t>(bytes_.size());
  }

 private:
  std::vector<uint8_t> bytes_;
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The addresses and ports of an IP packet, the host's side as local.
bool ParsePacket(const uint8_t* p, size_t length, bool inbound, ConnectionAttempt* a) {
  if (length < 1) return false;
  size_t header;
  const uint8_t* source;
  const uint8_t* destination;
  if ((p[0] >> 4) == 4) {
    if (length < 20) return false;
    header = (p[0] & 0x0f) * 4u;
    a->protocol = p[9];
    source = p + 12;
    destination = p + 16;
    uint32_t s, d;
    s = (uint32_t{source[0]} << 24) | (uint32_t{source[1]} << 16) | (uint32_t{source[2]} << 8) |
        source[3];
    d = (uint32_t{destination[0]} << 24) | (uint32_t{destination[1]} << 16) |
        (uint32_t{destination[2]} << 8) | destination[3];
    std::memcpy(a->local, inbound ? &d : &s, 4);
    std::memcpy(a->remote, inbound ? &s : &d, 4);
  } else if ((p[0] >> 4) == 6) {
    if (length < 40) return false;
    a->ipv6 = true;
    header = 40;
    a->protocol = p[6];
    std::memcpy(a->local, inbound ? p + 24 : p + 8, 16);
    std::memcpy(a->remote, inbound ? p + 8 : p + 24, 16);
  } else {
    return false;
  }
  // TCP (6) and UDP (17) both begin with the source port, then the destination port, so four bytes
  // past the IP header suffice. For other protocols, or a copy cut short before them, the ports
  // stay 0 and the packet still counts as parsed.
  if ((a->protocol == 6 || a->protocol == 17) && length >= header + 4) {
    const uint16_t sp = Be16(p + header), dp = Be16(p + header + 2);
    a->local_port = inbound ? dp : sp;
    a->remote_port = inbound ? sp : dp;
  }
  return true;
}

}  // namespace

bool IsolationQueue::Open(std::string* error) {
  socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (socket_ < 0) {
    *error = std::string("queue netlink: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = std::string("queue bind: ") + std::strerror(errno);
    // Failures from here on leave socket_ open; the Stop that Start calls on failure closes it.
    return false;
  }
  const uint16_t config = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG;
  Request bind_queue(config, NLM_F_REQUEST | NLM_F_ACK, queue_);
  const nfqnl_msg_config_cmd command{NFQNL_CFG_CMD_BIND, 0, 0};
  bind_queue.Add(NFQA_CFG_CMD, &command, sizeof command);
  Request params(config, NLM_F_REQUEST | NLM_F_ACK, queue_);
  // An IPv4 header is at most 15 * 4 = 60 bytes, so the ports behind it end by byte 64, within the
  // 128 asked for.
  nfqnl_msg_config_params copy{};
  copy.copy_range = htonl(128);  // headers are enough to decide
  copy.copy_mode = NFQNL_COPY_PACKET;
  params.Add(NFQA_CFG_PARAMS, &copy, sizeof copy);
  // One request at a time, each waiting for its own reply, with the bind first because the
  // parameters apply to a bound queue. An acknowledgement is an NLMSG_ERROR message whose error is
  // 0; a refusal carries a negative errno, hence the sign change for strerror.
  for (Request* r : {&bind_queue, &params}) {
    if (!r->Send(socket_)) {
      *error = std::string("queue config: ") + std::strerror(errno);
      return false;
    }
    alignas(nlmsghdr) char answer[4096];
    const ssize_t n = recv(socket_, answer, sizeof answer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || h->nlmsg_type != NLMSG_ERROR ||
        static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error != 0) {
      const int code = n > 0 && h->nlmsg_type == NLMSG_ERROR
                           ? -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error
                           : errno;
      *error = std::string("queue ") + std::to_string(queue_) + ": " + std::strerror(code);
      return false;
    }
  }
  const int size = 4 << 20;
  (void)setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return true;
}

bool IsolationQueue::Start(const std::string& netns_path, uint16_t queue, Decide decide,
                           std::string* error) {
  decide_ = std::move(decide);
  queue_ = queue;
  FeedReader::Loop loop;
  loop.name = "IsolationQueue";
  loop.network_namespace = netns_path;
  loop.open = [this](std::string* reason) { return Open(reason); };
  // Reads socket_ when called, not now: it is still -1 until Open has run.
  loop.sources = [this] { return std::vector<pollfd>{{socket_, POLLIN, 0}}; };
  loop.handle = [this](const pollfd* sources) { return OnWake(sources); };
  if (reader_.Start(std::move(loop), error)) return true;
  Stop();
  return false;
}

void IsolationQueue::Stop() {
  // The reader goes first, so the descriptor is not closed under a thread still using it; -1 then
  // keeps a later call, such as the destructor's, from closing that number twice.
  reader_.Stop();
  for (int* fd : {&socket_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool IsolationQueue::OnWake(const pollfd* sources) {
  if (sources[0].revents == 0) return true;
  alignas(nlmsghdr) char buffer[65536];
  const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n <= 0) return true;
  int left = static_cast<int>(n);  // signed: the last message may end unaligned
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); winemu::NetlinkMessageFits(h, left);
       h = NLMSG_NEXT(h, left)) {
    Handle(h, h->nlmsg_len);
  }
  return true;
}

void IsolationQueue::Handle(const void* message, size_t) {
  const auto* h = static_cast<const nlmsghdr*>(message);
  // The length test also keeps the subtraction below from wrapping: it guarantees the 20 bytes
  // taken off there.
  if (NFNL_SUBSYS_ID(h->nlmsg_type) != NFNL_SUBSYS_QUEUE ||
      NFNL_MSG_TYPE(h->nlmsg_type) != NFQNL_MSG_PACKET ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) {
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
  size_t length = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  const nfqnl_msg_packet_hdr* packet = nullptr;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  while (length >= NLA_HDRLEN) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    if (a->nla_len < NLA_HDRLEN || a->nla_len > length) break;
    const int type = a->nla_type & NLA_TYPE_MASK;
    if (type == NFQA_PACKET_HDR && a->nla_len >= NLA_HDRLEN + sizeof(nfqnl_msg_packet_hdr)) {
      packet = reinterpret_cast<const nfqnl_msg_packet_hdr*>(p + NLA_HDRLEN);
    } else if (type == NFQA_PAYLOAD) {
      payload = p + NLA_HDRLEN;
      payload_length = a->nla_len - NLA_HDRLEN;
    }
    // The last attribute may come without its padding: a 7-byte packet header has nla_len 11 and
    // step 12, so with 11 bytes left the walk ends here instead of wrapping the unsigned length.
    const size_t step = NLA_ALIGN(a->nla_len);
    if (step >= length) break;
    p += step;
    length -= step;
  }
  if (packet == nullptr) return;
  const uint32_t id = ntohl(packet->packet_id);
  ConnectionAttempt attempt;
  attempt.inbound = packet->hook == NF_INET_LOCAL_IN;
  bool accept = true;  // what cannot be read is not held
  if (payload != nullptr && ParsePacket(payload, payload_length, attempt.inbound, &attempt)) {
    if (attempt.protocol == 6 || attempt.protocol == 17) {
      attempt.has_process =
          owners_.Find(attempt.protocol, attempt.ipv6, attempt.local, attempt.local_port,
                       attempt.remote, attempt.remote_port, &attempt.process_id);
    }
    // The kernel holds the packet until its verdict, and one thread decides for the whole queue,
    // so a slow callback also delays the packets behind it.
    accept = decide_(attempt);
  }
  (accept ? accepted_ : dropped_).fetch_add(1);
  (void)Verdict(id, accept);
}

bool IsolationQueue::Verdict(uint32_t packet_id, bool accept) {
  // No acknowledgement is requested, so nothing here waits for a reply.
  Request verdict((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT, NLM_F_REQUEST, queue_);
  const nfqnl_msg_verdict_hdr v{htonl(accept ? NF_ACCEPT : NF_DROP), htonl(packet_id)};
  verdict.Add(NFQA_VERDICT_HDR, &v, sizeof v);
  return verdict.Send(socket_);
}

}  // namespace driverhost
