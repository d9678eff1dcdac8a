// Device control's decision on a volume: the mode word of the protection
// flags, audit for an allowlisted device, and no decision while device
// control shuts down.
#include "host/containment/device_control/platform_device_control.h"

#include <gtest/gtest.h>

namespace {

// Drives PlatformDeviceControl through its setters and checks what EvaluateDevice decides. One
// test walks flag values and feeds each accepted mode word back through FlagsOfMode; the other
// compares an allowlisted device with another one, then starts shutdown. The setters change state
// that outlives a test object, so TearDown puts back flags 0, an empty allowlist and no shutdown;
// otherwise one test's settings would leak into the next.
class DeviceControlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PlatformDeviceControl::SetProtectionFlags(0);
    PlatformDeviceControl::SetAllowlist({});
    PlatformDeviceControl::SetShuttingDown(false);
  }
};

TEST_F(DeviceControlTest, TheModeWordFollowsTheFlags) {
  struct Case {
    uint32_t flags;
    NimboStatus result;
    const char* mode;
  };
  // The low three bits pick the word: 7 and 15 both give deny_all, while 1 and 2 are refused and
  // leave the mode empty.
  const Case cases[] = {
      {7, kStatusSuccess, "deny_all"},  {15, kStatusSuccess, "deny_all"},
      {6, kStatusSuccess, "read_only"}, {4, kStatusSuccess, "no_execute"},
      {0, kStatusSuccess, "audit"},     {2, kStatusInvalidParameter, ""},
      {1, kStatusInvalidParameter, ""},
  };
  Events::Sources::DeviceQuery query;
  query.serialNumber = u"SN1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    PlatformDeviceControl::SetProtectionFlags(c.flags);
    uint32_t flags = 99;
    std::string mode;
    EXPECT_EQ(PlatformDeviceControl::EvaluateDevice(query, flags, mode), c.result);
    EXPECT_EQ(mode, c.mode);
    if (c.result == kStatusSuccess) {
      EXPECT_EQ(flags, c.flags);
      uint32_t round_trip = 0;
      ASSERT_EQ(PlatformDeviceControl::FlagsOfMode(mode, round_trip), kStatusSuccess);
      // Compared on the low three bits because the word cannot carry more: 15 becomes deny_all, as
      // 7 does.
      EXPECT_EQ(round_trip & 7, c.flags & 7);
    }
  }
  uint32_t flags = 0;
  EXPECT_EQ(PlatformDeviceControl::FlagsOfMode("block", flags), kStatusInvalidParameter);
}

TEST_F(DeviceControlTest, AnAllowlistedDeviceIsAuditedAndAStoppingOneDecidesNothing) {
  PlatformDeviceControl::SetProtectionFlags(7);
  PlatformDeviceControl::SetAllowlist({{u"1234", u"", u""}});
  Events::Sources::DeviceQuery allowed;
  allowed.vendorIdentifier = u"1234";
  allowed.productIdentifier = u"9999";
  Events::Sources::DeviceQuery other;
  other.vendorIdentifier = u"4321";
  // Starts at 7 so that the audit decision has to overwrite it with 0.
  uint32_t flags = 7;
  std::string mode;
  ASSERT_EQ(PlatformDeviceControl::EvaluateDevice(allowed, flags, mode), kStatusSuccess);
  EXPECT_EQ(mode, "audit");
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(PlatformDeviceControl::EvaluateDevice(other, flags, mode), kStatusSuccess);
  EXPECT_EQ(mode, "deny_all");
  PlatformDeviceControl::SetShuttingDown(true);
  EXPECT_EQ(PlatformDeviceControl::EvaluateDevice(other, flags, mode), kStatusShuttingDown);
}

}  // namespace
