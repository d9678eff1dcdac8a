// Stands in for RtlIpv4StringToAddressExA, the strict form: exactly four
// decimal parts of 0 to 255 separated by dots (no octal or hexadecimal
// parts, no leading zeros beyond a single "0"), optionally followed by
// ":port" with a decimal port of 0 to 65535. The address comes back in
// network byte order (the first part in the lowest byte), the port in
// network byte order. Also the reverse conversions, RtlIpv4AddressToStringA
// (dotted decimal) and RtlIpv6AddressToStringA (the shortest text with "::",
// an IPv4-mapped address ending in dotted decimal), over the C library's
// inet_ntop.
// Thread-safety: no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

// STATUS_SUCCESS, or STATUS_INVALID_PARAMETER for any other text.
NTSTATUS RtlIpv4StringToAddressExA(const char* text, bool strict, uint32_t* address,
                                   uint16_t* port);

// Room for the texts, terminator included.
inline constexpr size_t kIpv4AddressTextSize = 16;
inline constexpr size_t kIpv6AddressTextSize = 46;

// The text of the 4 (16) address bytes in network order into `text`, which
// must have room for kIpv4AddressTextSize (kIpv6AddressTextSize)
// characters; returns the address of the terminator.
char* RtlIpv4AddressToStringA(const uint8_t* address, char* text);
char* RtlIpv6AddressToStringA(const uint8_t* address, char* text);

}  // namespace winemu
