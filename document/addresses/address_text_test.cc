/*
 * Holds the address conversions to literal texts and statuses, in both directions and at their
 * size limits. Expected IPv4 values are built by NetworkOrder, so they hold on a host of either
 * byte order, while the IPv6 input bytes come from the system's inet_pton. Where a refusal must
 * leave the output alone, the output is first filled with a recognisable value and compared
 * afterwards.
 */
#include "document/addresses/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace StringLib {
namespace {

uint32_t NetworkOrder(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

TEST(AddressTextTest, TextToIpv4Table) {
  struct Case {
    const char* text;
    NimboStatus status;
    uint32_t address;
  };
  const Case cases[] = {
      {"0.0.0.0", kStatusSuccess, NetworkOrder(0, 0, 0, 0)},
      {"255.255.255.255", kStatusSuccess, NetworkOrder(255, 255, 255, 255)},
      {"10.0.200.3", kStatusSuccess, NetworkOrder(10, 0, 200, 3)},
      {"1.1.1.1        ", kStatusNotFound, 0},       // 15 characters: past the length check
      {"1.1.1.1         ", kStatusInvalidInput, 0},  // 16: too long
      {"1.1.1.1.1.1.1.1.1", kStatusInvalidInput, 0},
      {"1.2.3.999", kStatusInvalidInput, 0},
      {"1.2.3.256", kStatusInvalidInput, 0},
      {"1.2.3.4\n", kStatusInvalidInput, 0},  // '$' allows a final line feed
      {"01.2.3.4", kStatusNotFound, 0},
      {"010.1.1.1", kStatusNotFound, 0},
      {"1.2.3.00", kStatusNotFound, 0},
      {"1.2.3", kStatusNotFound, 0},
      {" 1.2.3.4", kStatusNotFound, 0},
      {"1.2.3.4 ", kStatusNotFound, 0},
      {"1..3.4", kStatusNotFound, 0},
      {"1.2.3.", kStatusNotFound, 0},
      {"+1.2.3.4", kStatusNotFound, 0},
      {"1.2.3.4\n\n", kStatusNotFound, 0},
      {"a.b.c.d", kStatusNotFound, 0},
      {"", kStatusNotFound, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    // A zero filler could not reveal a refused call that wrote zero.
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(TextToIpv4(cases[i].text, std::strlen(cases[i].text), &address), cases[i].status);
    EXPECT_EQ(address, cases[i].status == kStatusSuccess ? cases[i].address : 0xDEADBEEF);
  }
}

TEST(AddressTextTest, TextToIpv4StopsAtLengthOrNul) {
  uint32_t address = 0;
  // The length cuts the text: only "1.2.3.4" is read.
  EXPECT_EQ(TextToIpv4("1.2.3.45", 7, &address), kStatusSuccess);
  EXPECT_EQ(address, NetworkOrder(1, 2, 3, 4));
  // A NUL inside the length ends the text as well.
  const char with_nul[] = "9.8.7.6\0garbage";
  // The length is 15 (7 + 1 + 7), still within the 15-character limit, so the embedded NUL is what
  // ends the text.
  EXPECT_EQ(TextToIpv4(with_nul, sizeof(with_nul) - 1, &address), kStatusSuccess);
  EXPECT_EQ(address, NetworkOrder(9, 8, 7, 6));
  EXPECT_EQ(TextToIpv4(nullptr, 7, &address), kStatusInvalidParameter);
  EXPECT_EQ(TextToIpv4("1.2.3.4", 7, nullptr), kStatusInvalidParameter);
}

TEST(AddressTextTest, Ipv4ToText) {
  char buffer[32];
  EXPECT_EQ(Ipv4ToText(NetworkOrder(192, 168, 0, 17), buffer, 22), kStatusSuccess);
  EXPECT_STREQ(buffer, "192.168.0.17");
  EXPECT_EQ(Ipv4ToText(NetworkOrder(255, 255, 255, 255), buffer, sizeof(buffer)), kStatusSuccess);
  EXPECT_STREQ(buffer, "255.255.255.255");
  std::strcpy(buffer, "untouched");
  // 21 is one below the minimum and is refused although this text needs just 8 bytes.
  EXPECT_EQ(Ipv4ToText(NetworkOrder(1, 2, 3, 4), buffer, 21), kStatusInvalidParameter);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(Ipv4ToText(NetworkOrder(1, 2, 3, 4), nullptr, 64), kStatusInvalidParameter);
}

TEST(AddressTextTest, Ipv4RoundTrip) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "8.8.4.4", "172.31.255.254"}) {
    SCOPED_TRACE(text);
    uint32_t address = 0;
    ASSERT_EQ(TextToIpv4(text, std::strlen(text), &address), kStatusSuccess);
    char buffer[kIpv4TextBufferSize];
    ASSERT_EQ(Ipv4ToText(address, buffer, sizeof(buffer)), kStatusSuccess);
    EXPECT_STREQ(buffer, text);
  }
}

TEST(AddressTextTest, Ipv6ToText) {
  struct Case {
    const char* text;  // parsed by the system to get the bytes
    const char* expected;
  };
  // 2001:db8:0:0:1:0:0:1 has two zero runs of equal length; the first is the one shortened.
  const Case cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t bytes[16];
    // inet_pton returns 1 on success; stopping otherwise keeps uninitialised bytes out of the
    // conversion.
    ASSERT_EQ(inet_pton(AF_INET6, c.text, bytes), 1);
    char buffer[kIpv6TextBufferSize];
    ASSERT_EQ(Ipv6ToText(bytes, buffer, sizeof(buffer)), kStatusSuccess);
    EXPECT_STREQ(buffer, c.expected);
  }
  uint8_t bytes[16] = {};
  char buffer[128];
  // The array has 128 bytes, so the stated 64, one below the minimum, is what causes the refusal.
  EXPECT_EQ(Ipv6ToText(bytes, buffer, 64), kStatusInvalidParameter);
  EXPECT_EQ(Ipv6ToText(nullptr, buffer, sizeof(buffer)), kStatusInvalidParameter);
  EXPECT_EQ(Ipv6ToText(bytes, nullptr, sizeof(buffer)), kStatusInvalidParameter);
}

}  // namespace
}  // namespace StringLib
