// Fuzz target of the driver's packet and HTTP-head parsing: the first byte
// picks what the rest is. Even: a packet as the frame callouts see it
// (bit 1: IPv6, bit 2: inbound; then a 16-bit frame data length), parsed
// the way the callouts chain the parsers: the IP header, the transport
// header after it when the header fits, and the connection an ICMP error
// quotes. Odd: TCP stream bytes, whose request head is measured (bit 1
// picks a small inspection limit) and redacted as it leaves the driver,
// then masked again as the service does. No parser reads past the bytes it
// is given; every header length it reports lies inside them; a redaction
// into a short buffer writes a prefix of the whole redaction and reports
// the whole length; and masking what the driver let out is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/WinDriver/network/http_head.h"
#include "Kernel/WinDriver/network/packet_parse.h"
#include "Kernel/WinDriver/wire/http_head.h"
#include "fuzz/fuzz_support.h"

namespace {

using tkfuzz::Check;
using namespace windriver;

void Packet(uint8_t mode, const std::vector<uint8_t>& bytes, uint32_t frame_data_length) {
  const bool ipv6 = (mode & 2) != 0;
  const bool inbound = (mode & 4) != 0;
  const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  if (length < (ipv6 ? 40u : 20u)) {
    PacketSummary s;
    Check(ParseIpHeader(data, length, ipv6, inbound, frame_data_length, &s) == kParseTooShort);
    return;
  }
  PacketSummary s;
  if (ParseIpHeader(data, length, ipv6, inbound, frame_data_length, &s) != kParseOk) return;
  Check(s.ip_header_length >= (ipv6 ? 40 : 20) && s.ip_header_length <= 60);
  if (length < s.ip_header_length) return;  // the callouts stop here too
  const uint32_t rest = length - s.ip_header_length;
  const int result = ParseTransportHeader(data + s.ip_header_length, rest, &s);
  if (result == kParseOk || result == kParseIcmpUnreachable || result == kParseIcmpv6Unreachable) {
    Check(s.transport_header_length <= 60);
    if (s.protocol == 6) Check(s.transport_header_length >= 20);
  }
  if ((result == kParseIcmpUnreachable || result == kParseIcmpv6Unreachable) && rest > 8) {
    PacketSummary connection;
    if (ParseQuotedConnection(data + s.ip_header_length + 8, rest - 8, s, &connection)) {
      Check(connection.protocol == 6);
      Check(static_cast<uint32_t>(connection.ip_header_length) + 8 <= rest - 8);
    }
  }
}

void Stream(uint8_t mode, const std::vector<uint8_t>& bytes) {
  const size_t limit = (mode & 2) != 0 ? 64 : 4096;
  const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
  const size_t head = data == nullptr ? 0 : HttpRequestHeadLength(data, bytes.size(), limit);
  if (head == 0) return;
  Check(head <= bytes.size() && head <= limit && head >= 4);
  Check(std::memcmp(data + head - 4, "\r\n\r\n", 4) == 0);

  // The whole redaction, then the same into every shorter buffer.
  std::vector<uint8_t> whole(head * 2 + 64);
  const size_t total = RedactHttpHead(data, head, whole.data(), whole.size());
  Check(total <= whole.size());
  for (size_t capacity : {size_t{0}, size_t{1}, total / 2, total > 0 ? total - 1 : 0}) {
    std::vector<uint8_t> part(capacity);
    Check(RedactHttpHead(data, head, part.empty() ? nullptr : part.data(), capacity) == total);
    Check(capacity == 0 || std::memcmp(part.data(), whole.data(), capacity) == 0);
  }
  const std::string_view redacted(reinterpret_cast<const char*>(whole.data()), total);
  const std::string masked = wire::MaskHttpCredentials(redacted);
  Check(wire::MaskHttpCredentials(masked) == masked);
  const std::string_view original(reinterpret_cast<const char*>(data), head);
  const std::string direct = wire::MaskHttpCredentials(original);
  Check(wire::MaskHttpCredentials(direct) == direct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tkfuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  if ((mode & 1) == 0) {
    const uint32_t frame_data_length = input.U16();
    const std::string rest = input.Rest();
    Packet(mode, std::vector<uint8_t>(rest.begin(), rest.end()), frame_data_length);
  } else {
    const std::string rest = input.Rest();
    Stream(mode, std::vector<uint8_t>(rest.begin(), rest.end()));
  }
  return 0;
}
