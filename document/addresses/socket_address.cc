/*
 * Turns raw address bytes into text, with the empty string as the sign of failure. IPv4 is
 * formatted here from the four bytes, while IPv6 goes through inet_ntop.
 */
#include "document/addresses/socket_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"

namespace Socket {
namespace {
constexpr char kUnit[] = "Socket";
}  // namespace

std::string AddressToString(int family, const void* address) {
  // Checked before the pointer, so an unknown family with a null address is traced as an
  // unexpected failure.
  if (family != kAddressFamilyIpv4 && family != kAddressFamilyIpv6) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return std::string();
  }
  if (address == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return std::string();
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(address);
  if (family == kAddressFamilyIpv4) {
    return winemu::Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  char text[256] = {};
  if (inet_ntop(AF_INET6, bytes, text, sizeof(text) - 1) == nullptr) {
    // Saved at once, since a later library call may overwrite errno.
    const int err = errno;
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::Win32ErrorFromErrno(err));
    return std::string();
  }
  return std::string(text);
}

}  // namespace Socket
