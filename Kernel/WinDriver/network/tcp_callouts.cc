// The callouts that feed the TCP connection table: Ethernet frames of the
// host, IP packets of the host to itself, and TCP stream data (HTTP request
// heads). None of them changes what happens to the traffic.
#include <cstring>

#include "Kernel/WinDriver/network/http_head.h"
#include "Kernel/WinDriver/network/network_callouts.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/network/packet_parse.h"
#include "Kernel/WinDriver/network/tcp_table.h"
#include "Kernel/WinDriver/port/port.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kEthernetHeader = 14;

// The pooled copy of a packet's first bytes, returned when it goes out of
// scope.
class PacketCopy {
 public:
  PacketCopy() = default;
  ~PacketCopy() { g_network.packet_copies.Free(block_); }
  PacketCopy(const PacketCopy&) = delete;
  PacketCopy& operator=(const PacketCopy&) = delete;
  // The first `length` bytes (at most 200), or null.
  const uint8_t* Take(const NetBuffer& buffer, uint32_t length) {
    // A request larger than a block is refused, not shortened. A second call on the same object
    // reuses the block, so a pointer from the first call then shows the new bytes.
    if (length > kPacketCopyBytes) return nullptr;
    if (block_ == nullptr) block_ = static_cast<uint8_t*>(g_network.packet_copies.Allocate());
    if (block_ == nullptr || !NdisCopyDataBuffer(buffer, length, block_)) return nullptr;
    return block_;
  }

 private:
  uint8_t* block_ = nullptr;
};

// The bytes of `length` contiguous at the buffer's start, or copied.
const uint8_t* ReadHeaders(const NetBuffer& buffer, uint32_t length, PacketCopy* copy) {
  // Contiguous headers are read in place. On the fallback the pointer belongs to `copy` and is
  // valid only while that object lives.
  if (const uint8_t* direct = NdisGetDataBuffer(buffer, length)) return direct;
  return copy->Take(buffer, length);
}

// An ICMP error: the quoted TCP connection ends. `quoted_offset` is where
// the quoted IP header starts in the buffer.
void EndQuotedConnection(const NetBuffer& buffer, uint32_t quoted_offset,
                         const PacketSummary& outer) {
  PacketCopy copy;
  uint32_t length = buffer.length;
  // The whole buffer is tried in place first. A scattered one is cut to the size of a pool block,
  // so a quoted header that starts beyond it is given up below.
  const uint8_t* data = NdisGetDataBuffer(buffer, length);
  if (data == nullptr) {
    length = length > kPacketCopyBytes ? kPacketCopyBytes : length;
    data = copy.Take(buffer, length);
  }
  // Also keeps the subtraction below from wrapping when nothing follows the error's own header.
  if (data == nullptr || length <= quoted_offset) return;
  PacketSummary connection;
  if (ParseQuotedConnection(data + quoted_offset, length - quoted_offset, outer, &connection)) {
    g_tcp_table.RemoveAndReportByPacket(KeyOf(connection));
  }
}

// FIN and RST handling shared by the frame and loopback callouts; true
// when the connection is to be removed.
bool SegmentEndsConnection(const PacketSummary& s, const ConnectionKey& key) {
  const bool fin = (s.tcp_flags & kTcpFin) != 0;
  if (s.tcp_flags & kTcpRst) {
    // RST ends the connection whatever FinSeen answers, so its result is dropped.
    if (fin) (void)g_tcp_table.FinSeen(key, s.inbound != 0, s.loopback != 0);
    return true;
  }
  return fin && g_tcp_table.FinSeen(key, s.inbound != 0, s.loopback != 0) == kFinBoth;
}

}  // namespace

void ClassifyLayer2(const ClassifyValues& v, const ClassifyMetadata&, const void* layer_data,
                    ClassifyOut* out) {
  // 1
  if (out->rights & FWPS_RIGHT_ACTION_WRITE) out->action = FWP_ACTION_PERMIT;
  if (!NetworkReporting()) return;
  // 2
  const bool inbound = v.layer == WfpLayer::kInboundMacFrameEthernet;
  // An inbound frame addressed to another MAC, broadcast and multicast included, is not accounted
  // to this host.
  if (inbound && std::memcmp(v.local_mac, v.interface_mac, 6) != 0) return;
  if (v.ether_type != 0x0800 && v.ether_type != 0x86DD) return;
  const bool ipv6 = v.ether_type == 0x86DD;
  // 3
  const auto* buffer = static_cast<const NetBuffer*>(layer_data);
  if (buffer == nullptr || buffer->data == nullptr || buffer->length == 0) return;
  const uint32_t ethernet = inbound ? 0 : kEthernetHeader;
  // The window covers the largest IP header plus a minimal TCP header: 14 + 60 + 20 = 94 for
  // outbound IPv4, 14 + 40 + 20 = 74 for outbound IPv6. Inbound buffers start at the IP header, so
  // they need 14 bytes less. The shortest sizes stop after a minimal IP header, 34 or 54 outbound.
  const uint32_t longest = ipv6 ? (inbound ? 60 : 74) : (inbound ? 80 : 94);
  const uint32_t shortest = ipv6 ? (inbound ? 40 : 54) : (inbound ? 20 : 34);
  if (buffer->length < shortest) return;
  uint32_t window = buffer->length < longest ? buffer->length : longest;
  const uint32_t frame_data = buffer->length - ethernet;
  PacketCopy copy;
  const uint8_t* headers = NdisGetDataBuffer(*buffer, window);
  PacketSummary s;
  if (headers == nullptr) {
    // Not contiguous: the IP header from the shortest window says how much
    // to copy.
    uint8_t minimum[54];
    if (!NdisCopyDataBuffer(*buffer, shortest, minimum) ||
        ParseIpHeader(minimum + ethernet, shortest - ethernet, ipv6, inbound, frame_data, &s) !=
            kParseOk) {
      return;
    }
    // For an outbound IPv4 TCP frame without options this is 14 + 20 + 20 = 54 bytes. TCP options
    // are not needed, since ParseTransportHeader reads their length from the fixed 20 bytes.
    // Protocols other than TCP ask for 8.
    window = ethernet + s.ip_header_length + (s.protocol == 6 ? 20u : 8u);
    if (window > buffer->length) return;
    headers = copy.Take(*buffer, window);
    if (headers == nullptr) return;
  }
  // 4
  s = PacketSummary{};
  if (ParseIpHeader(headers + ethernet, window - ethernet, ipv6, inbound, frame_data, &s) !=
      kParseOk) {
    return;
  }
  if (s.protocol != 1 && s.protocol != 6 && s.protocol != 58) return;
  // An IPv4 header with options can be longer than a short frame's window; without this test the
  // unsigned length passed on would wrap.
  if (window < ethernet + s.ip_header_length) return;
  const int result = ParseTransportHeader(headers + ethernet + s.ip_header_length,
                                          window - ethernet - s.ip_header_length, &s);
  // 5
  if (result == kParseIcmpUnreachable || result == kParseIcmpv6Unreachable) {
    // The quoted IP header follows the 8-byte ICMP or ICMPv6 header.
    EndQuotedConnection(*buffer, ethernet + s.ip_header_length + 8, s);
    return;
  }
  // 6
  if (s.protocol != 6 || result != kParseOk) return;
  // Payload of an untracked connection stops here. A segment without payload gets success without
  // a lookup, so a bare FIN or RST still goes on, and the table itself decides whether it knows
  // the key.
  if (!NT_SUCCESS(g_tcp_table.AccountBytes(s))) return;
  const ConnectionKey key = KeyOf(s);
  if (SegmentEndsConnection(s, key)) g_tcp_table.RemoveAndReportByPacket(key);
}

void ClassifyLoopback(const ClassifyValues& v, const ClassifyMetadata& metadata,
                      const void* layer_data, ClassifyOut*) {
  // 1
  if (!NetworkReporting() || (g_settings.NetworkOptions & kMonitorLoopback) == 0) return;
  if (!metadata.has_ip_header_size || !metadata.has_transport_header_size) return;
  const bool ipv6 = IsIpv6Layer(v.layer);
  const uint32_t ip_size = metadata.ip_header_size;
  if (ipv6 ? ip_size != 40 : (ip_size < 20 || ip_size > 60)) return;
  const auto* buffer = static_cast<const NetBuffer*>(layer_data);
  if (buffer == nullptr || buffer->data == nullptr) return;
  // 2
  PacketCopy copy;
  const uint8_t* headers = ReadHeaders(*buffer, ip_size, &copy);
  if (headers == nullptr) return;
  PacketSummary s;
  // Parsed as outbound, so the sender is the local end. The parsed header length must agree with
  // the metadata, and both addresses must be equal, because ReverseKey exchanges only the ports.
  if (ParseIpHeader(headers, ip_size, ipv6, false, buffer->length, &s) != kParseOk ||
      s.ip_header_length != ip_size ||
      std::memcmp(s.local_address, s.remote_address, ipv6 ? 16 : 4) != 0) {
    return;
  }
  s.loopback = 1;
  // 3
  if (s.protocol != 1 && s.protocol != 6 && s.protocol != 58) return;
  const uint32_t transport_size = metadata.transport_header_size;
  // ICMP and ICMPv6 must have exactly the 8-byte header; TCP may carry up to 40 bytes of options.
  if (s.protocol == 6 ? (transport_size < 20 || transport_size > 60) : transport_size != 8) return;
  if (ip_size + transport_size > buffer->length) return;
  PacketCopy whole;
  headers = ReadHeaders(*buffer, ip_size + transport_size, &whole);
  if (headers == nullptr) return;
  const int result = ParseTransportHeader(headers + ip_size, transport_size, &s);
  // 4
  if (result == kParseIcmpUnreachable || result == kParseIcmpv6Unreachable) {
    EndQuotedConnection(*buffer, ip_size + 8, s);
    return;
  }
  // 5
  if (s.protocol != 6 || result != kParseOk) return;
  const ConnectionKey key = KeyOf(s);
  const ConnectionKey reverse = ReverseKey(key);
  const uint64_t payload = s.ip_payload_length > s.transport_header_length
                               ? s.ip_payload_length - s.transport_header_length
                               : 0;
  // Each end on its own: an end that is not tracked (its process unknown
  // or excluded) takes nothing from what the other end sent or received.
  const bool sender = NT_SUCCESS(g_tcp_table.AccountBytes(key, false, payload));
  const bool receiver = NT_SUCCESS(g_tcp_table.AccountBytes(reverse, true, payload));
  if (!sender && !receiver) return;
  if (!SegmentEndsConnection(s, key)) return;
  g_tcp_table.RemoveAndReportByPacket(key);
  // With equal ports the reverse key is the same key, and the removal above has already dealt with
  // it.
  if (key.local_port != key.remote_port) g_tcp_table.RemoveAndReportByPacket(reverse);
}

void ClassifyStream(const ClassifyValues& v, const ClassifyMetadata&, const void* layer_data,
                    ClassifyOut*) {
  // 1
  if (!NetworkReporting() || (g_settings.NetworkOptions & kReportHttp) == 0) return;
  const auto* stream = static_cast<const StreamData*>(layer_data);
  if (stream == nullptr) return;
  // 2
  const bool ipv6 = IsIpv6Layer(v.layer);
  const bool inbound = (stream->flags & FWPS_STREAM_FLAG_RECEIVE) != 0;
  if ((g_settings.NetworkOptions & kMonitorLoopback) == 0 &&
      std::memcmp(v.local_address, v.remote_address, ipv6 ? 16 : 4) == 0) {
    return;
  }
  ConnectionKey key;
  key.ipv6 = ipv6;
  std::memcpy(key.local_address, v.local_address, 16);
  std::memcpy(key.remote_address, v.remote_address, 16);
  key.local_port = v.local_port;
  key.remote_port = v.remote_port;
  ConnectionEntry connection;
  // Find hands out a copy, so the process id can be used without the bucket's lock. A stream whose
  // connection is not in the table is not reported, nor is the agent's own traffic.
  if (!g_tcp_table.Find(key, &connection)) return;
  const uint32_t pid = connection.process_id;
  if (pid == 0 || pid == g_port.agent_process_id.load()) return;
  auto* path = static_cast<PathCopy*>(g_network.path_copies.Allocate());
  bool excluded = false;
  if (!g_network_processes.Lookup(pid, &excluded, path) || excluded) {
    g_network.path_copies.Free(path);
    return;
  }
  // 3
  const NetBuffer& data = stream->first;
  auto* bytes = static_cast<uint8_t*>(g_network.stream_copies.Allocate());
  auto* redacted = static_cast<uint8_t*>(g_network.stream_copies.Allocate());
  // Only the first buffer of the stream data is examined, and it is taken whole or not at all: 8
  // bytes up to one less than the block size. Both blocks must have been obtained, since one holds
  // the raw bytes and the other the redacted head.
  if (data.length >= 8 && data.length < kStreamCopyBytes && bytes != nullptr &&
      redacted != nullptr && NdisCopyDataBuffer(data, data.length, bytes)) {
    // 4
    const size_t head = HttpRequestHeadLength(bytes, data.length, kStreamCopyBytes);
    // 5
    if (head != 0 &&
        MayReport(pid, ipv6, v.local_address, v.remote_address, kReportTcp | kReportHttp)) {
      // Credentials never leave the driver: the head is sent redacted.
      const size_t length = RedactHttpHead(bytes, head, redacted, wire::kHttpHeadBytes);
      NetworkReport report;
      report.ipv6 = ipv6;
      report.event_kind = 4;
      report.process_id = pid;
      report.protocol = 4;
      // Direction of this piece of data, taken from the stream's receive flag and not from the
      // side that opened the connection.
      report.direction = inbound ? 1 : 2;
      report.local_port = key.local_port;
      report.remote_port = key.remote_port;
      report.local_address = key.local_address;
      report.remote_address = key.remote_address;
      report.path = path;
      report.http_header_length = static_cast<uint32_t>(length);
      // http_header_length keeps the length RedactHttpHead returned, while the copied length is
      // capped at the size given for the output.
      report.http_copied_length =
          static_cast<uint32_t>(length < wire::kHttpHeadBytes ? length : wire::kHttpHeadBytes);
      report.http_head = redacted;
      SendNetworkReport(report);
    }
  }
  // The copies held the stream's bytes, credentials among them.
  for (uint8_t* block : {bytes, redacted}) {
    if (block != nullptr) std::memset(block, 0, kStreamCopyBytes);
    g_network.stream_copies.Free(block);
  }
  g_network.path_copies.Free(path);
}

}  // namespace windriver
