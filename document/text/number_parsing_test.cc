/*
 * Runs the number parsers through tables of text, expected status and expected value, then checks
 * byte swapping and the text form of socket addresses. Table rows for the parsers go through
 * ParseGuarded, which presets the output and confirms that a failure leaves it unchanged. Null
 * pointers, lengths shorter than the literal and trace lines are tested by direct calls. Tests
 * that count trace lines create their LogCapture before the calls they measure.
 */
#include "document/text/number_parsing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "document/addresses/socket_address.h"
#include "document/byte_order.h"
#include "document/guarded_input_test_util.h"
#include "document/text/string_lib.h"

namespace {

// Runs a parser over the text placed right before an unreadable page, so a
// read past the input faults, and checks the output is untouched on failure.
template <typename T, typename Parser>
NimboStatus ParseGuarded(Parser parser, std::string_view text, T* value, T sentinel) {
  // T is deduced from both value and sentinel, so the two types must agree; callers therefore
  // write int64_t{42} or uint16_t{42}, as a plain 42 would not compile.
  tktest::GuardedInput input(text);
  *value = sentinel;
  const NimboStatus status = parser(input.data(), input.size(), value);
  // The comparison needs a sentinel that differs from what a parser might leave behind by mistake,
  // such as 0; the callers use 42.
  if (status != kStatusSuccess) {
    EXPECT_EQ(*value, sentinel) << "output written on failure";
  }
  return status;
}

// In rows that expect a failure, value is only a filler and is never compared.
template <typename T>
struct IntCase {
  const char* text;
  NimboStatus status;
  T value;
};

TEST(NumberParsingTest, ParseS64) {
  // The limits are tested on both sides: 9223372036854775807 and -9223372036854775808 are the last
  // values accepted, and one step further is an overflow. An empty text is a parameter error,
  // while a lone '-' is a syntax error.
  const IntCase<int64_t> cases[] = {
      {"0", kStatusSuccess, 0},
      {"-0", kStatusSuccess, 0},
      {"7", kStatusSuccess, 7},
      {"-7", kStatusSuccess, -7},
      {"1234567890", kStatusSuccess, 1234567890},
      {"9223372036854775807", kStatusSuccess, INT64_MAX},
      {"9223372036854775808", kStatusOverflowDetected, 0},
      {"-9223372036854775808", kStatusSuccess, INT64_MIN},
      {"-9223372036854775809", kStatusOverflowDetected, 0},
      {"1234567890123456789012345", kStatusOverflowDetected, 0},
      {"99999999999999999999x", kStatusInvalidInput, 0},  // syntax beats overflow
      {"007", kStatusInvalidInput, 0},
      {"-007", kStatusInvalidInput, 0},
      {"-00", kStatusInvalidInput, 0},
      {"00", kStatusInvalidInput, 0},
      {"+5", kStatusInvalidInput, 0},
      {" 5", kStatusInvalidInput, 0},
      {"5 ", kStatusInvalidInput, 0},
      {"5x", kStatusInvalidInput, 0},
      {"-", kStatusInvalidInput, 0},
      {"--5", kStatusInvalidInput, 0},
      {"5-", kStatusInvalidInput, 0},
      {"1.0", kStatusInvalidInput, 0},
      {"", kStatusInvalidParameter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    // ASSERT ends the test at the first wrong status, so the value is compared only after the
    // expected outcome; SCOPED_TRACE names the row.
    ASSERT_EQ(ParseGuarded(String::ParseS64, c.text, &value, int64_t{42}), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(value, c.value);
    }
  }
  int64_t value = 0;
  // These calls bypass ParseGuarded, which always passes a real output pointer.
  EXPECT_EQ(String::ParseS64(nullptr, 3, &value), kStatusInvalidParameter);
  EXPECT_EQ(String::ParseS64("1", 1, nullptr), kStatusInvalidParameter);
}

TEST(NumberParsingTest, ParseS64ReadsExactlyLengthBytes) {
  int64_t value = 0;
  // The bytes after the given length are not part of the text.
  ASSERT_EQ(String::ParseS64("12x", 2, &value), kStatusSuccess);
  EXPECT_EQ(value, 12);
  // An embedded NUL is a byte like any other.
  EXPECT_EQ(String::ParseS64("1\0002", 3, &value), kStatusInvalidInput);
}

TEST(NumberParsingTest, ParseU64AndU32) {
  // 30000000000000000000 is a row of its own because unchecked arithmetic would wrap it to
  // 11553255926290448384. That is still larger than the 3000000000000000000 before the last digit,
  // so a test for a shrinking value would miss the overflow.
  const IntCase<uint64_t> u64[] = {
      {"0", kStatusSuccess, 0},
      {"18446744073709551615", kStatusSuccess, UINT64_MAX},
      {"18446744073709551616", kStatusOverflowDetected, 0},
      {"30000000000000000000", kStatusOverflowDetected, 0},
      {"007", kStatusInvalidInput, 0},
      {"+1", kStatusInvalidInput, 0},
      {" 1", kStatusInvalidInput, 0},
      {"-1", kStatusInvalidInput, 0},
      {"1.5", kStatusInvalidInput, 0},
      {"", kStatusInvalidParameter, 0},
  };
  for (const auto& c : u64) {
    SCOPED_TRACE(c.text);
    uint64_t value = 0;
    ASSERT_EQ(ParseGuarded(String::ParseU64, c.text, &value, uint64_t{42}), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(value, c.value);
    }
  }
  // 42949672950 is the maximum with one more digit, so the overflow is found at a zero digit;
  // 4294967296 finds it at the last digit of a text of normal length.
  const IntCase<uint32_t> u32[] = {
      {"0", kStatusSuccess, 0},
      {"4294967295", kStatusSuccess, UINT32_MAX},
      {"4294967296", kStatusOverflowDetected, 0},
      {"42949672950", kStatusOverflowDetected, 0},
      {"01", kStatusInvalidInput, 0},
      {"1 ", kStatusInvalidInput, 0},
      {"", kStatusInvalidParameter, 0},
  };
  for (const auto& c : u32) {
    SCOPED_TRACE(c.text);
    uint32_t value = 0;
    ASSERT_EQ(ParseGuarded(String::ParseU32, c.text, &value, uint32_t{42}), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(NumberParsingTest, ParseU16AndS32) {
  // 65536 would become 0 if it were simply cut to 16 bits, so the range has to be checked before
  // narrowing.
  const IntCase<uint16_t> u16[] = {
      {"0", kStatusSuccess, 0},
      {"65535", kStatusSuccess, 65535},
      {"65536", kStatusOverflowDetected, 0},
      {"99999999999999999999999", kStatusOverflowDetected, 0},
      {"0065", kStatusInvalidInput, 0},
      {"-1", kStatusInvalidInput, 0},
      {"", kStatusInvalidParameter, 0},
  };
  for (const auto& c : u16) {
    SCOPED_TRACE(c.text);
    uint16_t value = 0;
    ASSERT_EQ(ParseGuarded(StringLib::ParseU16, c.text, &value, uint16_t{42}), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(value, c.value);
    }
  }
  // The two limits differ in magnitude by one. Cut to 32 bits, -2147483649 would turn into
  // 2147483647, a plausible value with the wrong sign.
  const IntCase<int32_t> s32[] = {
      {"-2147483648", kStatusSuccess, INT32_MIN},
      {"2147483647", kStatusSuccess, INT32_MAX},
      {"2147483648", kStatusOverflowDetected, 0},
      {"-2147483649", kStatusOverflowDetected, 0},
      {"-0", kStatusSuccess, 0},
      {"-01", kStatusInvalidInput, 0},
      {"+1", kStatusInvalidInput, 0},
      {"", kStatusInvalidParameter, 0},
  };
  for (const auto& c : s32) {
    SCOPED_TRACE(c.text);
    int32_t value = 0;
    ASSERT_EQ(ParseGuarded(StringLib::ParseS32, c.text, &value, int32_t{42}), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(value, c.value);
    }
  }
  uint16_t u = 0;
  int32_t s = 0;
  EXPECT_EQ(StringLib::ParseU16(nullptr, 1, &u), kStatusInvalidParameter);
  EXPECT_EQ(StringLib::ParseS32("1", 1, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(StringLib::ParseS32(nullptr, 1, &s), kStatusInvalidParameter);
}

TEST(NumberParsingTest, ParseDouble) {
  // The forms "inf", "nan", "0x10", "1e5" and " 1" are ones sscanf would read, so these rows show
  // that the syntax check comes first. "." and "-." pass that check and fail only in the
  // conversion, hence their different status.
  const struct {
    const char* text;
    NimboStatus status;
    double value;
  } cases[] = {
      {"1.5", kStatusSuccess, 1.5},
      {"-0.25", kStatusSuccess, -0.25},
      {".5", kStatusSuccess, 0.5},
      {"5.", kStatusSuccess, 5.0},
      {"0", kStatusSuccess, 0.0},
      {"-0", kStatusSuccess, 0.0},
      {"-0.5", kStatusSuccess, -0.5},
      {"0.125", kStatusSuccess, 0.125},
      {"-.5", kStatusSuccess, -0.5},
      {"123456789", kStatusSuccess, 123456789.0},
      {"05", kStatusInvalidInput, 0},
      {"-05", kStatusInvalidInput, 0},
      {"1.2.3", kStatusInvalidInput, 0},
      {"1e5", kStatusInvalidInput, 0},
      {"1E5", kStatusInvalidInput, 0},
      {"1-2", kStatusInvalidInput, 0},
      {"+1", kStatusInvalidInput, 0},
      {" 1", kStatusInvalidInput, 0},
      {"1/2", kStatusInvalidInput, 0},
      {"inf", kStatusInvalidInput, 0},
      {"nan", kStatusInvalidInput, 0},
      {"0x10", kStatusInvalidInput, 0},
      {"-", kStatusInvalidInput, 0},
      {".", kStatusFailureInAnExternalSoftwareComponent, 0},
      {"-.", kStatusFailureInAnExternalSoftwareComponent, 0},
      {"", kStatusInvalidParameter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double value = 0;
    ASSERT_EQ(ParseGuarded(String::ParseDouble, c.text, &value, 42.0), c.status);
    if (c.status == kStatusSuccess) {
      // Negative zero compares equal to 0.0, so the "-0" row does not fix the sign of the result.
      EXPECT_DOUBLE_EQ(value, c.value);
    }
  }
}

TEST(NumberParsingTest, ParseDoubleTracesTheTextAndEachDot) {
  tktest::LogCapture capture;
  double value = 0;
  // Length 4 covers "12.5" only; the letters after it must affect neither the value nor the trace.
  ASSERT_EQ(String::ParseDouble("12.5xyz", 4, &value), kStatusSuccess);
  EXPECT_DOUBLE_EQ(value, 12.5);
  // One line announces the text and one reports the dot; a successful parse adds no status line.
  EXPECT_EQ(capture.Count(kLogTrace, "String:"), 2u);
  EXPECT_EQ(capture.Count(kLogTrace, "Trying to parse 12.5"), 1u);
  EXPECT_EQ(capture.Count(kLogTrace, "Trying to parse 12.5x"), 0u);
  EXPECT_EQ(capture.Count(kLogTrace, "Found a dot!"), 1u);
}

TEST(NumberParsingTest, FailuresAreTracedUnderTheStringUnit) {
  tktest::LogCapture capture;
  int64_t value = 0;
  // The text is INT64_MAX plus one, all 19 characters of it, so the failure comes from the range
  // and not from the syntax.
  EXPECT_EQ(String::ParseS64("9223372036854775808", 19, &value), kStatusOverflowDetected);
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Overflow detected)"), 1u);
  ASSERT_FALSE(capture.lines().empty());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The colon keeps "StringLib:" from matching.
  EXPECT_EQ(capture.lines()[0].text.rfind("String:", 0), 0u) << capture.lines()[0].text;
}

TEST(ByteOrderTest, SwapsBytes) {
  // static_assert also requires that both functions can be evaluated at compile time.
  static_assert(ByteSwap16(0x1234) == 0x3412);
  static_assert(ByteSwap32(0x12345678u) == 0x78563412u);
  const uint16_t values16[] = {0x0000, 0x00FF, 0xFF00, 0xFEFF, 0xABCD};
  for (uint16_t v : values16) {
    // Swapping twice must restore the value.
    EXPECT_EQ(ByteSwap16(ByteSwap16(v)), v);
    EXPECT_EQ(ByteSwap16(v), ntohs(htons(ByteSwap16(v))));
  }
  const uint32_t values32[] = {0u, 0xFFu, 0xFF000000u, 0x0000FEFFu, 0xDEADBEEFu};
  for (uint32_t v : values32) {
    EXPECT_EQ(ByteSwap32(ByteSwap32(v)), v);
    // On this little-endian machine the network order is the swapped one.
    EXPECT_EQ(ByteSwap32(v), htonl(v));
  }
}

TEST(SocketAddressTest, Ipv4IsDottedDecimalInMemoryOrder) {
  const uint8_t address[4] = {192, 168, 1, 10};
  // Family 1 selects IPv4 and reads four bytes, the first in memory being the first printed.
  EXPECT_EQ(Socket::AddressToString(1, address), "192.168.1.10");
  const uint8_t zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(Socket::AddressToString(1, zeros), "0.0.0.0");
  const uint8_t ones[4] = {255, 255, 255, 255};
  EXPECT_EQ(Socket::AddressToString(1, ones), "255.255.255.255");
}

TEST(SocketAddressTest, Ipv6TextRoundTrips) {
  // Each text is already in the form the function must print, otherwise the round trip would
  // differ. "1:0:0:1::1" and "1::1:0:0:1" each hold a run of two zero groups and one of three, and
  // only the longer is shortened. In "2001:db8:0:1:1:1:1:1" the single zero group stays written
  // out.
  const char* texts[] = {
      "::",
      "::1",
      "fe80::1",
      "2001:db8::ff00:42:8329",
      "::ffff:1.2.3.4",
      "1:0:0:1::1",
      "1::1:0:0:1",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "2001:db8:0:1:1:1:1:1",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    uint8_t address[16];
    // inet_pton supplies the bytes independently of the code under test and returns 1 only for
    // valid text.
    ASSERT_EQ(inet_pton(AF_INET6, text, address), 1);
    // Family 2 selects IPv6 here, although on Linux the number 2 is AF_INET.
    EXPECT_EQ(Socket::AddressToString(2, address), text);
  }
}

TEST(SocketAddressTest, RejectsUnknownFamiliesAndNullAddresses) {
  tktest::LogCapture capture;
  // A full 16-byte address is passed, so the first three calls can be refused only for their
  // family number.
  const uint8_t address[16] = {};
  EXPECT_EQ(Socket::AddressToString(3, address), "");
  EXPECT_EQ(Socket::AddressToString(0, address), "");
  EXPECT_EQ(Socket::AddressToString(AF_INET6, address), "") << "Linux family numbers are not ours";
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 3u);
  // The family is valid this time, which leaves the null address as the cause; the total then
  // rises from three trace lines to four.
  EXPECT_EQ(Socket::AddressToString(2, nullptr), "");
  EXPECT_EQ(capture.Count(kLogTrace, "Socket:"), 4u);
}

}  // namespace
