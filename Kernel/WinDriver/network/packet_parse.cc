/*
 * Reads IP and transport headers, stored in network byte order, into one PacketSummary per packet.
 * ParseIpHeader runs first and leaves the direction, protocol, header length and payload length in
 * the summary; ParseTransportHeader relies on those fields and picks its branch by the protocol.
 * ParseQuotedConnection runs the IP step twice on the packet inside an ICMP error, first to learn
 * its direction and then to fill the result. Lengths are checked before bytes are read, and no
 * state outlives a call.
 */
#include "Kernel/WinDriver/network/packet_parse.h"

#include <cstring>

#include "Kernel/WinDriver/wire/bytes.h"

namespace windriver {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void StoreHostOrder(uint8_t* out, uint32_t value) { wire::Store(out, value); }

}  // namespace

int ParseIpHeader(const uint8_t* data, uint32_t length, bool ipv6, bool inbound,
                  uint32_t frame_data_length, PacketSummary* s) {
  s->inbound = inbound ? 1 : 0;
  s->ipv6 = ipv6 ? 1 : 0;
  const uint8_t* source;
  const uint8_t* destination;
  if (ipv6) {
    if (length < 40) return kParseTooShort;
    if ((data[0] >> 4) != 6) return kParseUnsupported;
    s->protocol = data[6];
    s->ip_header_length = 40;
    const uint16_t payload = Be16(data + 4);
    s->ip_payload_length = payload;
    // A payload length of 0 leaves the total at 0 rather than 40; the TCP and ICMP branches then
    // end in kParsePayloadShort.
    s->ip_total_length = payload != 0 ? payload + 40u : 0;
    source = data + 8;
    destination = data + 24;
    std::memcpy(inbound ? s->local_address : s->remote_address, inbound ? destination : source, 16);
    std::memcpy(inbound ? s->remote_address : s->local_address, inbound ? source : destination, 16);
    return kParseOk;
  }
  if (length < 20) return kParseTooShort;
  if ((data[0] >> 4) != 4) return kParseUnsupported;
  // Counted in 32-bit words: 5 gives 20 bytes, 15 gives 60. Only the first 20 bytes are known to
  // be present here, so a caller compares ip_header_length with its own length before reading past
  // the header.
  const uint32_t ihl = data[0] & 0x0f;
  if (ihl < 5) return kParseBadHeaderLength;
  s->ip_header_length = static_cast<uint8_t>(ihl * 4);
  s->protocol = data[9];
  uint32_t total = Be16(data + 2);
  // A total of 0 is replaced by the low 16 bits of the frame's length. ParseQuotedConnection
  // passes 0 for that length, so there the total and the payload stay 0.
  if (total == 0 && frame_data_length >= s->ip_header_length) total = frame_data_length & 0xffff;
  s->ip_total_length = total;
  s->ip_payload_length = total >= s->ip_header_length ? total - s->ip_header_length : 0;
  source = data + 12;
  destination = data + 16;
  StoreHostOrder(s->local_address, Be32(inbound ? destination : source));
  StoreHostOrder(s->remote_address, Be32(inbound ? source : destination));
  return kParseOk;
}

int ParseTransportHeader(const uint8_t* data, uint32_t length, PacketSummary* s) {
  int result = kParseOk;
  switch (s->protocol) {
    case 1:
      if (length < 8) return kParseTooShort;
      s->transport_header_length = 8;
      s->icmp_type = data[0];
      s->icmp_code = data[1];
      // Codes 0 to 3 are network, host, protocol and port unreachable. Code 4, fragmentation
      // needed, stays kParseOk because the connection can go on with smaller packets.
      if (s->icmp_type == 3 && s->icmp_code <= 3) result = kParseIcmpUnreachable;
      break;
    case 6: {
      if (length < 20) return kParseTooShort;
      const uint8_t offset = data[12] >> 4;
      if (offset < 5) return kParseBadDataOffset;
      s->transport_header_length = static_cast<uint8_t>(offset * 4);
      const uint16_t source = Be16(data), destination = Be16(data + 2);
      s->local_port = s->inbound ? destination : source;
      s->remote_port = s->inbound ? source : destination;
      s->tcp_flags = data[13];
      break;
    }
    case 17: {
      if (length < 8) return kParseTooShort;
      const uint16_t source = Be16(data), destination = Be16(data + 2);
      s->local_port = s->inbound ? destination : source;
      s->remote_port = s->inbound ? source : destination;
      s->transport_header_length = 8;
      // Replaces the length from the IP header with UDP's own, so the check after the switch tests
      // the datagram's length field against 8.
      s->ip_payload_length = Be16(data + 4);
      break;
    }
    case 58:
      if (length < 8) return kParseTooShort;
      s->transport_header_length = 8;
      s->icmp_type = data[0];
      s->icmp_code = data[1];
      if (s->icmp_type == 1 && s->icmp_code <= 6) result = kParseIcmpv6Unreachable;
      break;
    default:
      return kParseUnsupported;
  }
  // Takes precedence over the unreachable results. With an IP payload of 20 and a TCP data offset
  // of 8 (32 bytes), the answer is kParsePayloadShort.
  if (s->ip_payload_length < s->transport_header_length) return kParsePayloadShort;
  return result;
}

bool ParseQuotedConnection(const uint8_t* quoted, uint32_t length, const PacketSummary& outer,
                           PacketSummary* connection) {
  // The quoted segment left this host or arrived at it; parse it as sent,
  // then turn it round when its source is not the host's side.
  PacketSummary as_sent;
  if (ParseIpHeader(quoted, length, outer.ipv6 != 0, false, 0, &as_sent) != kParseOk ||
      as_sent.protocol != 6) {
    return false;
  }
  const size_t address_bytes = outer.ipv6 ? 16 : 4;
  // Parsed as outbound, the quoted source sits in local_address. For IPv4, a source equal to the
  // outer packet's local address means the host sent the segment: ports 40000 to 80 give local
  // port 40000. Otherwise the segment is read as inbound and the ports change places.
  const bool inbound = std::memcmp(as_sent.local_address, outer.local_address, address_bytes) != 0;
  *connection = PacketSummary{};
  if (ParseIpHeader(quoted, length, outer.ipv6 != 0, inbound, 0, connection) != kParseOk) {
    return false;
  }
  if (length < connection->ip_header_length + 8u) return false;
  // An error quotes only the first 8 bytes of the segment: the ports.
  const uint8_t* tcp = quoted + connection->ip_header_length;
  const uint16_t source = Be16(tcp), destination = Be16(tcp + 2);
  connection->local_port = inbound ? destination : source;
  connection->remote_port = inbound ? source : destination;
  // The quoted bytes need not reach the data offset field, so the minimum TCP header length is
  // filled in.
  connection->transport_header_length = 20;
  return true;
}

}  // namespace windriver
