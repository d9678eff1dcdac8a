#include "document/addresses/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/logging/unit_trace.h"
#include "winemu/base/errors.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

NimboStatus FailWithSystemError(int error) {
  TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                             winemu::Win32ErrorFromErrno(error));
  return kStatusFailureInAnExternalSoftwareComponent;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One octet of kIpv4OctetPattern at text[*at]: '0' alone, or a non-zero
// digit followed by any digits. Greedy matching of the pattern cannot give
// back digits to a following "\." or '$', so this deterministic scan accepts
// exactly what the pattern does.
bool MatchOctet(const char* text, size_t* at) {
  const char first = text[*at];
  if (first == '0') {
    ++*at;
    return true;
  }
  if (first < '1' || first > '9') return false;
  ++*at;
  while (IsDigit(text[*at])) ++*at;
  return true;
}

// The anchored IPv4 pattern matched against a terminated text, with the
// regular expression's meaning of '$': the end of the text, or a line feed
// that is its last character.
bool MatchesIpv4Pattern(const char* text) {
  size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text[at] != '.') return false;
      ++at;
    }
    if (!MatchOctet(text, &at)) return false;
  }
  if (text[at] == '\0') return true;
  return text[at] == '\n' && text[at + 1] == '\0';
}

}  // namespace

NimboStatus Ipv4ToText(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size < kIpv4TextBufferSize) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  in_addr raw{};
  raw.s_addr = address;
  if (inet_ntop(AF_INET, &raw, buffer, static_cast<socklen_t>(size)) == nullptr) {
    return FailWithSystemError(errno);
  }
  return kStatusSuccess;
}

NimboStatus Ipv6ToText(const uint8_t* address, char* buffer, size_t size) {
  if (address == nullptr || buffer == nullptr || size < kIpv6TextBufferSize) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  in6_addr raw{};
  std::memcpy(&raw, address, sizeof(raw));
  if (inet_ntop(AF_INET6, &raw, buffer, static_cast<socklen_t>(size)) == nullptr) {
    return FailWithSystemError(errno);
  }
  return kStatusSuccess;
}

NimboStatus TextToIpv4(const char* chars, size_t length, uint32_t* out) {
  if (chars == nullptr || out == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // Sixteen bytes hold the longest accepted text and its terminator; a text
  // that fills all of them is too long.
  char text[16] = {};
  for (size_t i = 0; i < sizeof(text) && i < length && chars[i] != '\0'; ++i) text[i] = chars[i];
  if (text[15] != '\0') return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (!MatchesIpv4Pattern(text)) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  in_addr raw{};
  if (inet_pton(AF_INET, text, &raw) != 1) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  *out = raw.s_addr;
  return kStatusSuccess;
}

}  // namespace StringLib
