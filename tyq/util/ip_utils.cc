/*
 * Turns IPv4 and IPv6 text into address bytes, turns CIDR text into a masked network, and tests
 * whether an address lies in one. ParseCidr picks the family from the text, and the caller hands
 * it on to the containment test, because the bytes do not record it. That test relies on the host
 * bits of the network being cleared already.
 */
#include "tyq/util/ip_utils.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/logging/unit_trace.h"
#include "document/addresses/address_text.h"

namespace IpUtils {
namespace {

constexpr const char* kUnit = "IpUtils";

}  // namespace

NimboStatus ParseAddress(std::string_view text, AddressFamily family, uint8_t (&out)[16]) {
  if (family == kIpv4) {
    uint32_t address = 0;
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::TextToIpv4(text.data(), text.size(), &address));
    // Writes 4 bytes only; the other 12 keep what the caller put there.
    std::memcpy(out, &address, 4);
    return kStatusSuccess;
  }
  if (family != kIpv6) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (text.data() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // inet_pton needs a terminated string, so 39 characters plus the zero fill the buffer.
  if (text.size() >= 40) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  char buffer[40] = {};
  std::memcpy(buffer, text.data(), text.size());
  if (inet_pton(AF_INET6, buffer, out) != 1) {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

NimboStatus ParseCidr(std::string_view text, Cidr& out, AddressFamily& family) {
  std::string address(text);
  // Serves IPv4 too: 128 makes each mask byte 0xFF, and only a given prefix is checked against 32.
  uint64_t prefix = 128;
  bool prefix_given = false;
  const size_t slash = address.find('/');
  if (slash != std::string::npos) {
    const std::string prefix_text = address.substr(slash + 1);
    address.resize(slash);
    try {
      prefix = std::stoull(prefix_text);
    } catch (const std::bad_alloc&) {
      return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
    } catch (...) {
      return TK_UNIT_FAIL(kUnit, kStatusUnknownExceptionOccurred);
    }
    prefix_given = true;
  }
  family = address.find('.') != std::string::npos ? kIpv4 : kIpv6;
  TK_UNIT_RETURN_IF_ERROR(kUnit, ParseAddress(address, family, out.address));
  if (prefix_given && prefix > (family == kIpv4 ? 32u : 128u)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  for (int k = 0; k < 16; ++k) {
    // Prefix 20 gives 20, 12, 4 and -4 bits for the first four bytes, clamped to 8, 8, 4 and 0, so
    // the mask starts FF FF F0 00.
    const int64_t bits = static_cast<int64_t>(prefix) - 8 * k;
    const int b = bits < 0 ? 0 : (bits > 8 ? 8 : static_cast<int>(bits));
    out.mask[k] = static_cast<uint8_t>(b == 0 ? 0 : (0xFF << (8 - b)) & 0xFF);
    out.address[k] &= out.mask[k];
  }
  return kStatusSuccess;
}

bool CidrContains(const Cidr& network, AddressFamily family, const uint8_t (&address)[16]) {
  if (family == kIpv4) {
    uint32_t a, m, n;
    std::memcpy(&a, address, 4);
    std::memcpy(&m, network.mask, 4);
    std::memcpy(&n, network.address, 4);
    // All three values are loaded in the same byte order, so the result does not depend on the
    // host's.
    return (a & m) == n;
  }
  if (family == kIpv6) {
    for (int k = 0; k < 16; ++k) {
      if ((address[k] & network.mask[k]) != network.address[k]) return false;
    }
    return true;
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return false;
}

}  // namespace IpUtils
