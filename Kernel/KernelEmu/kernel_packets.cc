#include "Kernel/KernelEmu/kernel_packets.h"

#include <cstring>

namespace kernelemu {

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutIpv4(uint8_t* p, const uint8_t* address) {
  uint32_t v;
  std::memcpy(&v, address, 4);
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> TransportHeader(const PacketSpec& s) {
  std::vector<uint8_t> h;
  if (s.protocol == 6) {
    h.assign(20, 0);
    Put16(h.data(), s.source_port);
    Put16(h.data() + 2, s.destination_port);
    h[12] = 5 << 4;
    h[13] = s.tcp_flags;
  } else if (s.protocol == 17) {
    h.assign(8, 0);
    Put16(h.data(), s.source_port);
    Put16(h.data() + 2, s.destination_port);
    Put16(h.data() + 4, 8 + s.payload_length);
  } else {
    h.assign(8, 0);
    h[0] = s.icmp_type;
    h[1] = s.icmp_code;
    h.insert(h.end(), s.icmp_quote.begin(), s.icmp_quote.end());
  }
  return h;
}

}  // namespace

void SetIpv4(uint8_t address[16], uint32_t host_order) {
  std::memset(address, 0, 16);
  std::memcpy(address, &host_order, 4);
}

std::vector<uint8_t> BuildIpPacket(const PacketSpec& s) {
  const std::vector<uint8_t> transport = TransportHeader(s);
  const uint32_t upper = static_cast<uint32_t>(transport.size()) + s.payload_length;
  std::vector<uint8_t> packet;
  if (s.ipv6) {
    packet.assign(40, 0);
    packet[0] = 0x60;
    Put16(packet.data() + 4, upper);
    packet[6] = s.protocol;
    packet[7] = 64;
    std::memcpy(packet.data() + 8, s.source, 16);
    std::memcpy(packet.data() + 24, s.destination, 16);
  } else {
    packet.assign(20, 0);
    packet[0] = 0x45;
    Put16(packet.data() + 2, 20 + upper);
    packet[8] = 64;
    packet[9] = s.protocol;
    PutIpv4(packet.data() + 12, s.source);
    PutIpv4(packet.data() + 16, s.destination);
  }
  packet.insert(packet.end(), transport.begin(), transport.end());
  return packet;
}

std::vector<uint8_t> BuildEthernetFrame(const PacketSpec& s) {
  std::vector<uint8_t> frame(14, 0);
  frame[0] = 0x02;  // locally administered addresses
  frame[6] = 0x02;
  frame[11] = 1;
  Put16(frame.data() + 12, s.ipv6 ? 0x86DD : 0x0800);
  const std::vector<uint8_t> packet = BuildIpPacket(s);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

}  // namespace kernelemu
