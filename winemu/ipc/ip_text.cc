#include "winemu/ipc/ip_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace winemu {

NTSTATUS RtlIpv4StringToAddressExA(const char* text, bool /*strict*/, uint32_t* address,
                                   uint16_t* port) {
  if (text == nullptr || address == nullptr || port == nullptr) return STATUS_INVALID_PARAMETER;
  uint8_t parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return STATUS_INVALID_PARAMETER;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return STATUS_INVALID_PARAMETER;
    uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (++digits > 3 || value > 255) return STATUS_INVALID_PARAMETER;
      ++p;
    }
    parts[i] = static_cast<uint8_t>(value);
    if (i < 3) {
      if (*p != '.') return STATUS_INVALID_PARAMETER;
      ++p;
    }
  }
  uint32_t port_value = 0;
  if (*p == ':') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      port_value = port_value * 10 + static_cast<uint32_t>(*p - '0');
      if (++digits > 5 || port_value > 65535) return STATUS_INVALID_PARAMETER;
      ++p;
    }
    if (digits == 0) return STATUS_INVALID_PARAMETER;
  }
  if (*p != 0) return STATUS_INVALID_PARAMETER;
  *address = static_cast<uint32_t>(parts[0]) | (static_cast<uint32_t>(parts[1]) << 8) |
             (static_cast<uint32_t>(parts[2]) << 16) | (static_cast<uint32_t>(parts[3]) << 24);
  *port = static_cast<uint16_t>(((port_value & 0xFF) << 8) | (port_value >> 8));
  return STATUS_SUCCESS;
}

char* RtlIpv4AddressToStringA(const uint8_t* address, char* text) {
  if (inet_ntop(AF_INET, address, text, kIpv4AddressTextSize) == nullptr) text[0] = '\0';
  return text + std::strlen(text);
}

char* RtlIpv6AddressToStringA(const uint8_t* address, char* text) {
  if (inet_ntop(AF_INET6, address, text, kIpv6AddressTextSize) == nullptr) text[0] = '\0';
  return text + std::strlen(text);
}

}  // namespace winemu
