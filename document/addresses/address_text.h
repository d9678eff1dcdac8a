// StringLib's conversions of IPv4 and IPv6 addresses to and from text, for
// the SOCKS5 transport and for handle and adapter reporting. The text forms
// come from the system's address-to-text service, so IPv6 zero compression
// is the system's (::1, fe80::1, ::ffff:1.2.3.4). TextToIpv4 is strict: it
// takes only four dotted-decimal octets without leading zeros, white space or
// anything else, and no octet above 255.
// Each failure returns its status with a level-8 trace line (unit
// "StringLib"); outputs are written only on success.
// Thread-safe: the functions keep no state; any thread may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/status.h"

namespace StringLib {

// The smallest buffers the text forms accept: the longest text plus its
// terminator ("255.255.255.255" and the longest IPv6 form with room to
// spare).
inline constexpr size_t kIpv4TextBufferSize = 22;
inline constexpr size_t kIpv6TextBufferSize = 65;

// The 18-character pattern of one dotted-decimal octet: a single zero, or
// digits without a leading zero.
inline constexpr std::string_view kIpv4OctetPattern = "(?:0|(?:[1-9]\\d*))";

// The dotted-decimal text of an IPv4 address given as a 32-bit value in
// network byte order (the first octet in the lowest-addressed byte),
// terminated, in buffer. kStatusInvalidParameter for a null buffer or a size below 22;
// kStatusFailureInAnExternalSoftwareComponent when the system's conversion fails.
[[nodiscard]] NimboStatus Ipv4ToText(uint32_t address, char* buffer, size_t size);

// The standard text of the 16-byte IPv6 address, terminated, in buffer. kStatusInvalidParameter
// for a null address or buffer or a size below 65; kStatusFailureInAnExternalSoftwareComponent when
// the conversion fails.
[[nodiscard]] NimboStatus Ipv6ToText(const uint8_t* address, char* buffer, size_t size);

// The address (network byte order) of strict dotted-decimal text. The text
// is taken up to its first NUL or `length` bytes, whichever comes first.
//   kStatusInvalidParameter: null text or null out;
//   kStatusInvalidInput: 15 characters are the most ('255.255.255.255');
//       longer text, or an octet above 255 ('1.2.3.256');
//   kStatusNotFound: text that is not four octets of the pattern above
//       ('01.2.3.4', '1.2.3', ' 1.2.3.4', '1.2.3.4 ').
// As with the regular expression, a single line feed after the last octet
// passes the pattern; the system conversion then refuses it (kStatusInvalidInput).
[[nodiscard]] NimboStatus TextToIpv4(const char* chars, size_t length, uint32_t* out);

}  // namespace StringLib
