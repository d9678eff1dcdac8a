// Packets and frames as the packet and frame layers hand them to the
// callouts, built from a few facts: an IPv4 or IPv6 header, then a TCP,
// UDP or ICMP header. The IP length fields declare the payload, which is
// not carried (callouts read headers only). The host raises the frame and
// loopback layers with these for the traffic its live feeds see; tests
// build their frames the same way. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kernelemu {

struct PacketSpec {
  bool ipv6 = false;
  // IPv4: the host-order value in the first 4 bytes; IPv6: network order.
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  uint8_t protocol = 6;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint8_t tcp_flags = 0x10;     // ACK
  uint32_t payload_length = 0;  // declared, not carried
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  std::vector<uint8_t> icmp_quote;  // what an ICMP error quotes
};

// Writes an IPv4 address into a packet's 16-byte address field: a helper
// of the tests that build packets for the injection.
void SetIpv4(uint8_t address[16], uint32_t host_order);
std::vector<uint8_t> BuildIpPacket(const PacketSpec& spec);
// A 14-byte Ethernet header in front of the packet.
std::vector<uint8_t> BuildEthernetFrame(const PacketSpec& spec);

}  // namespace kernelemu
