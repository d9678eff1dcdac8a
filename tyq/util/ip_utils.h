// IpUtils: network addresses and CIDR ranges of the query language. A rule's
// network texts are parsed once when it is compiled; each event's address
// is parsed and tested against them per evaluation. No state; any thread
// may call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/status.h"

namespace IpUtils {

enum AddressFamily : uint8_t { kIpv4 = 0, kIpv6 = 1 };

// A network: address and mask in network byte order, 16 bytes each; IPv4
// uses the first 4 bytes.
struct Cidr {
  uint8_t address[16] = {};
  uint8_t mask[16] = {};
};

// "address[/prefix]": IPv4 when the address holds a '.', else IPv6. Without
// a prefix the network is the single address. The host bits of the network
// are cleared. kStatusInvalidInput for a prefix beyond the family's width;
// kStatusUnknownExceptionOccurred for a prefix that is no number; the address parser's status for a
// bad address.
[[nodiscard]] NimboStatus ParseCidr(std::string_view text, Cidr& out, AddressFamily& family);
// Strict dotted IPv4 (4 bytes written) or IPv6 text of at most 39
// characters (16 bytes written) into a zeroed buffer.
[[nodiscard]] NimboStatus ParseAddress(std::string_view text, AddressFamily family,
                                       uint8_t (&out)[16]);
// True when the address lies in the network.
bool CidrContains(const Cidr& network, AddressFamily family, const uint8_t (&address)[16]);

}  // namespace IpUtils
