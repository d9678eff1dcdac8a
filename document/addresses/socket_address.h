// Text forms of IPv4 and IPv6 addresses for logs and reports (handle and
// adapter reporting, the transport sockets). IPv6 text comes from the
// platform's address-to-text conversion, so its zero compression is the
// system's (::1, fe80::1, ::ffff:1.2.3.4). Reentrant.
#pragma once

#include <string>

namespace Socket {

// Address families as the callers number them.
inline constexpr int kAddressFamilyIpv4 = 1;
inline constexpr int kAddressFamilyIpv6 = 2;

// Family 1: the four address bytes, in memory order, as "%u.%u.%u.%u".
// Family 2: the 16 address bytes in the platform's IPv6 text.
// Any other family (kStatusUnexpectedFailure), a null address (kStatusInvalidParameter) or a failed
// conversion give the empty string (with a trace line, unit "Socket"). REQUIRES: address points at
// 4 (family 1) or 16 (family 2) readable bytes.
std::string AddressToString(int family, const void* address);

}  // namespace Socket
