// Ip::ParseIpv4Cidr: an IPv4 address with an optional prefix length
// ("10.0.0.0/8") into a host-order address and its mask. Used by the
// network features' address lists. Ip::IsPrivateIPv4: the private ranges.
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

namespace Ip {

// kStatusInvalidParameter for a null output; kStatusAttemptedToConvertAnInvalidIPv4String for more
// than one '/', an address part shorter than 7 or longer than 15 characters, or a prefix that is
// not 1 or 2 characters of value 1 to 32; kStatusConvertingStringToIPv4AddressFailed when the
// address part is not a strict dotted address (a ":port" after it is accepted and ignored). On
// success *address holds the address in host byte order (10.1.2.3 is
// 0x0A010203) and *mask 0xFFFFFFFF shifted left by 32 minus the prefix.
[[nodiscard]] NimboStatus ParseIpv4Cidr(const char* text, uint32_t* address, uint32_t* mask);

// True for a strict dotted IPv4 text inside 10/8, 172.16/12 or 192.168/16;
// false for anything else (a prefix, a port, IPv6, a short form).
bool IsPrivateIPv4(const std::string& text);

}  // namespace Ip
