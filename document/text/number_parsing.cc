/*
 * Turns byte ranges into integers or doubles by checking the syntax first and writing the output
 * last. The integer parsers share ParseDigits, which works on an unsigned magnitude with an upper
 * limit chosen by the caller; ParseS64 handles the sign around it. ParseDouble checks the
 * characters itself and leaves the conversion to sscanf.
 */
#include "document/text/number_parsing.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"

namespace String {
namespace {

constexpr char kUnit[] = "String";

// Bytes of 0x80 and above fail this test whether char is signed or unsigned.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits without leading zeros ("0" alone is fine) accumulated into a value
// no larger than max.
NimboStatus ParseDigits(const char* text, size_t length, uint64_t max, uint64_t* value) {
  // Reads text[0] at once, so callers must pass at least one byte.
  if (text[0] == '0' && length > 1) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  uint64_t v = 0;
  bool overflow = false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsDigit(text[i])) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    // The limit is tested before multiplying, so v never passes max and cannot wrap. With max
    // 4294967295 and v 429496729, digit 5 is accepted because (max - 5) / 10 is 429496729, while
    // digit 6 lowers the quotient to 429496728 and sets overflow.
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Once too big, keep checking the syntax of the rest: a letter after
    // many digits is still invalid input.
    if (!overflow && (v > (max - digit) / 10)) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  if (overflow) return TK_UNIT_FAIL(kUnit, kStatusOverflowDetected);
  *value = v;
  return kStatusSuccess;
}

// The caller passes the largest value of T as max, so the final cast loses nothing.
template <typename T>
NimboStatus ParseUnsigned(const char* text, size_t length, T* out, uint64_t max) {
  if (text == nullptr || out == nullptr || length == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  uint64_t value = 0;
  const NimboStatus status = ParseDigits(text, length, max, &value);
  if (status != kStatusSuccess) return status;
  *out = static_cast<T>(value);
  return kStatusSuccess;
}

}  // namespace

NimboStatus ParseS64(const char* text, size_t length, int64_t* out) {
  if (text == nullptr || out == nullptr || length == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  if (text[0] != '-') {
    uint64_t value = 0;
    const NimboStatus status = ParseDigits(text, length, INT64_MAX, &value);
    if (status != kStatusSuccess) return status;
    *out = static_cast<int64_t>(value);
    return kStatusSuccess;
  }
  // A lone '-' has to stop here, as ParseDigits would otherwise read a byte beyond the text.
  if (length == 1) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  // "-0" is allowed as the whole text; ParseDigits refuses "-0..." forms.
  uint64_t magnitude = 0;
  // The negative side reaches one further than the positive. The magnitude 9223372036854775808
  // does not fit int64_t, so it is mapped to INT64_MIN directly instead of being cast and negated.
  const uint64_t max_magnitude = static_cast<uint64_t>(INT64_MAX) + 1;
  const NimboStatus status = ParseDigits(text + 1, length - 1, max_magnitude, &magnitude);
  if (status != kStatusSuccess) return status;
  *out = magnitude == max_magnitude ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return kStatusSuccess;
}

NimboStatus ParseU32(const char* text, size_t length, uint32_t* out) {
  return ParseUnsigned(text, length, out, UINT32_MAX);
}

NimboStatus ParseU64(const char* text, size_t length, uint64_t* out) {
  return ParseUnsigned(text, length, out, UINT64_MAX);
}

NimboStatus ParseDouble(const char* text, size_t length, double* out) {
  if (text != nullptr) {
    // The precision of "%.*s" is an int, hence the clamp; it also keeps the log from reading past
    // text that has no terminator.
    const int shown = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    TK_UNIT_LOG(kUnit, kLogTrace, "Trying to parse %.*s", shown, text);
  }
  if (text == nullptr || out == nullptr || length == 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  // A zero may lead only when it stands alone or a dot follows: "-0" and "-0.5" pass, "-05" does
  // not.
  if (text[0] == '-') {
    if (length == 1) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    if (text[1] == '0' && length > 2 && text[2] != '.') {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    }
  } else if (text[0] == '0' && length > 1 && text[1] != '.') {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  // This loop admits only digits, one dot and a leading '-', so sscanf never sees the exponents,
  // hex, "inf" or white space it would accept.
  bool seen_dot = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (IsDigit(c)) continue;
    if (c == '-') {
      if (i != 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
      continue;
    }
    if (c == '.') {
      TK_UNIT_LOG(kUnit, kLogTrace, "Found a dot!");
      if (seen_dot) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
      seen_dot = true;
      continue;
    }
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  // The conversion needs a terminated copy: the text is a byte range.
  char* work = static_cast<char*>(Memory::Allocate(length + 1));
  if (work == nullptr) return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  std::memcpy(work, text, length);
  work[length] = '\0';
  double value = 0;
  // Text without a digit, such as "." or "-.", passes the loop and is caught here by a count other
  // than 1.
  const int converted = std::sscanf(work, "%lf", &value);
  Memory::Free(work);
  if (converted != 1) return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  *out = value;
  return kStatusSuccess;
}

}  // namespace String
