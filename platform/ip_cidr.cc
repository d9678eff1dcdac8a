#include "platform/ip_cidr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "core/logging/logging.h"
#include "winemu/ipc/ip_text.h"

namespace Ip {

NimboStatus ParseIpv4Cidr(const char* text, uint32_t* address, uint32_t* mask) {
  if (address == nullptr || mask == nullptr || text == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const std::string whole(text);
  const size_t first = whole.find('/');
  const NimboStatus invalid = kStatusAttemptedToConvertAnInvalidIPv4String;
  if (first != whole.rfind('/')) {
    TK_TRACE_CLEANUP(invalid);
    return invalid;
  }
  const std::string address_part = first == std::string::npos ? whole : whole.substr(0, first);
  if (address_part.size() < 7 || address_part.size() > 15) {
    TK_TRACE_CLEANUP(invalid);
    return invalid;
  }
  uint32_t prefix = 32;
  if (first != std::string::npos) {
    const std::string prefix_part = whole.substr(first + 1);
    if (prefix_part.empty() || prefix_part.size() > 2) {
      TK_TRACE_CLEANUP(invalid);
      return invalid;
    }
    // The leading digits as a number, as the C library reads them.
    prefix = 0;
    for (char c : prefix_part) {
      if (c < '0' || c > '9') break;
      prefix = prefix * 10 + static_cast<uint32_t>(c - '0');
    }
    if (prefix < 1 || prefix > 32) {
      TK_TRACE_CLEANUP(invalid);
      return invalid;
    }
  }
  uint32_t network_order = 0;
  uint16_t port = 0;
  if (!winemu::NT_SUCCESS(
          winemu::RtlIpv4StringToAddressExA(address_part.c_str(), true, &network_order, &port))) {
    const NimboStatus status = kStatusConvertingStringToIPv4AddressFailed;
    TK_LOG(kLogTrace, "Cleanup status (%s)", NimboStatusToString(status));  // PlatformIp
    TK_TRACE_CLEANUP(status);
    return status;
  }
  *address = ((network_order & 0xFF) << 24) | ((network_order & 0xFF00) << 8) |
             ((network_order >> 8) & 0xFF00) | (network_order >> 24);
  *mask = 0xFFFFFFFFu << (32 - prefix);
  return kStatusSuccess;
}

bool IsPrivateIPv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

}  // namespace Ip
