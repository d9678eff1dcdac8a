// The header parsers of the packet callouts: one IP header (IPv4 or IPv6),
// the transport header after it (ICMP, TCP, UDP, ICMPv6), and the packet an
// ICMP error quotes, each filling the summary of one packet with the
// host's side as "local". Pure functions over the bytes given; any thread.
#pragma once

#include <cstdint>

namespace windriver {

struct PacketSummary {
  uint8_t inbound = 0;
  uint8_t ipv6 = 0;
  uint8_t loopback = 0;
  uint8_t protocol = 0;
  uint8_t ip_header_length = 0;
  uint8_t transport_header_length = 0;
  uint8_t tcp_flags = 0;
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  uint8_t local_address[16] = {};  // IPv4: the host-order value in the first 4 bytes
  uint8_t remote_address[16] = {};
  uint16_t local_port = 0;  // host order
  uint16_t remote_port = 0;
  uint32_t ip_total_length = 0;
  uint32_t ip_payload_length = 0;
};

// Parse results.
enum ParseResult : int {
  kParseOk = 0,
  kParseTooShort = 3,
  kParseUnsupported = 4,  // wrong IP version, or a protocol not parsed
  kParseBadHeaderLength = 5,
  kParseIcmpUnreachable = 6,
  kParseIcmpv6Unreachable = 7,
  kParseBadDataOffset = 8,
  kParsePayloadShort = 9,
};

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// `frame_data_length` stands in for an IPv4 total length of 0.
int ParseIpHeader(const uint8_t* data, uint32_t length, bool ipv6, bool inbound,
                  uint32_t frame_data_length, PacketSummary* summary);
// `data` starts after the IP header; the protocol comes from the summary.
int ParseTransportHeader(const uint8_t* data, uint32_t length, PacketSummary* summary);
// The TCP connection an ICMP error quotes: `quoted` starts at the quoted IP
// header; `outer` is the error's own summary. False when it quotes no TCP
// segment that can be read.
bool ParseQuotedConnection(const uint8_t* quoted, uint32_t length, const PacketSummary& outer,
                           PacketSummary* connection);

}  // namespace windriver
