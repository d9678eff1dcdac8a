/*
 * Checks the statuses for good and bad CIDR texts, the masked bytes of a parsed network, and
 * containment in both families.
 */
#include "tyq/util/ip_utils.h"

#include <gtest/gtest.h>

namespace IpUtils {
namespace {

bool Contains(const char* network, const char* address) {
  Cidr cidr;
  AddressFamily family;
  EXPECT_EQ(ParseCidr(network, cidr, family), kStatusSuccess) << network;
  uint8_t bytes[16] = {};
  // The address is parsed in the network's family; text that does not parse in it counts as not
  // contained.
  if (ParseAddress(address, family, bytes) != kStatusSuccess) return false;
  return CidrContains(cidr, family, bytes);
}

TEST(IpUtilsTest, ParseCidrStatuses) {
  const struct {
    const char* text;
    NimboStatus status;
  } cases[] = {
      {"10.0.0.0/8", kStatusSuccess},
      {"192.168.1.1", kStatusSuccess},
      {"::/0", kStatusSuccess},
      {"10.0.0.0/33", kStatusInvalidInput},
      {"::/129", kStatusInvalidInput},
      {"10.0.0.0/", kStatusUnknownExceptionOccurred},
      {"10.0.0.0/x", kStatusUnknownExceptionOccurred},
      {"010.0.0.1", kStatusNotFound},
      {"1.2.3.256", kStatusInvalidInput},
      {"::ffff:1.2.3.4/120", kStatusNotFound},
      {"zz::1", kStatusFailureInAnExternalSoftwareComponent},
  };
  for (const auto& c : cases) {
    Cidr cidr;
    AddressFamily family;
    EXPECT_EQ(ParseCidr(c.text, cidr, family), c.status) << c.text;
  }
  Cidr cidr;
  AddressFamily family;
  // A prefix of 8 keeps the 10 and clears the host bytes 1, 2 and 3.
  ASSERT_EQ(ParseCidr("10.1.2.3/8", cidr, family), kStatusSuccess);
  EXPECT_EQ(family, kIpv4);
  EXPECT_EQ(cidr.address[0], 10);
  EXPECT_EQ(cidr.address[1], 0);
  EXPECT_EQ(cidr.mask[0], 0xFF);
  EXPECT_EQ(cidr.mask[1], 0);
}

TEST(IpUtilsTest, Containment) {
  EXPECT_TRUE(Contains("10.1.2.3/8", "10.200.0.1"));
  EXPECT_TRUE(Contains("192.168.1.1", "192.168.1.1"));
  EXPECT_FALSE(Contains("192.168.1.1", "192.168.1.2"));
  EXPECT_TRUE(Contains("::/0", "2001:db8::1"));
  EXPECT_TRUE(Contains("2001:db8::/32", "2001:db8:ffff::1"));
  // The 32 bits cover the first four bytes, and db8 and db9 differ in the fourth.
  EXPECT_FALSE(Contains("2001:db8::/32", "2001:db9::1"));
  // An IPv4-mapped IPv6 address is IPv6 and never in an IPv4 network.
  uint8_t bytes[16] = {};
  ASSERT_EQ(ParseAddress("::ffff:10.0.0.1", kIpv6, bytes), kStatusSuccess);
  Cidr cidr;
  AddressFamily family;
  ASSERT_EQ(ParseCidr("10.0.0.0/8", cidr, family), kStatusSuccess);
  EXPECT_FALSE(CidrContains(cidr, kIpv4, bytes));
}

}  // namespace
}  // namespace IpUtils
