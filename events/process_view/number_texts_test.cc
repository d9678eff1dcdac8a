#include "events/process_view/number_texts.h"

#include <gtest/gtest.h>

namespace {

using EventsUtils::AllocationTypeToString;
using EventsUtils::ParseUInt32;
using EventsUtils::ParseUInt64;
using EventsUtils::ProtectionToString;

TEST(NumberTextsTest, ParsesDecimalAndHexadecimalText) {
  struct Case {
    const char16_t* text;
    NimboStatus status;
    uint64_t value;
  };
  const Case cases[] = {
      {u"0x10", kStatusSuccess, 16},
      {u"10", kStatusSuccess, 10},
      {u"", kStatusSuccess, 0},
      {u"  42", kStatusSuccess, 42},
      {u"0xFFFFFFFFFFFFFFFF", kStatusSuccess, ~uint64_t{0}},
      {u"1x", kStatusInvalidParameter, 7},    // base 16, stops at the x
      {u"ffff", kStatusInvalidParameter, 7},  // base 10 without an x
      {u"12 ", kStatusInvalidParameter, 7},
      {u"18446744073709551616", kStatusInvalidParameter, 7},
      {u"1\u0661", kStatusInvalidParameter, 7},
  };
  for (const Case& c : cases) {
    uint64_t value = 7;
    EXPECT_EQ(ParseUInt64(c.text, value), c.status) << WString(c.text).size();
    EXPECT_EQ(value, c.value);
  }
}

TEST(NumberTextsTest, ThirtyTwoBitParsingFailsAboveTheRangeOnEveryPlatform) {
  uint32_t value = 7;
  EXPECT_EQ(ParseUInt32(u"4294967296", value), kStatusInvalidParameter);
  EXPECT_EQ(ParseUInt32(u"0x100000000", value), kStatusInvalidParameter);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ParseUInt32(u"4294967295", value), kStatusSuccess);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  // A minus sign negates in 32-bit arithmetic, as the 32-bit conversion does.
  EXPECT_EQ(ParseUInt32(u"-1", value), kStatusSuccess);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(ParseUInt32(u"-4294967296", value), kStatusInvalidParameter);
  EXPECT_EQ(ParseUInt32(u"0x1f", value), kStatusSuccess);
  EXPECT_EQ(value, 31u);
}

TEST(NumberTextsTest, NamesAllocationTypeBits) {
  EXPECT_EQ(AllocationTypeToString(0x3000), "COMMIT|RESERVE");
  EXPECT_EQ(AllocationTypeToString(0), "0x0");
  EXPECT_EQ(AllocationTypeToString(0x1001), "COMMIT|0x1");
  EXPECT_EQ(AllocationTypeToString(0x800000), "ROTATE");
  EXPECT_EQ(AllocationTypeToString(0x40000), "RESERVE");
  EXPECT_EQ(AllocationTypeToString(0x80000000), "4MB_PAGES");
  EXPECT_EQ(AllocationTypeToString(0x6), "0x6");
}

TEST(NumberTextsTest, NamesProtectionAccessAndModifiers) {
  EXPECT_EQ(ProtectionToString(0x104), "RW-|GUARD");
  EXPECT_EQ(ProtectionToString(0x20), "R-X");
  EXPECT_EQ(ProtectionToString(0x80000004), "RW-|REVERT_TO_FILE_MAP");
  // Bit 31 belongs to the enclave value when an enclave bit is set.
  EXPECT_EQ(ProtectionToString(0x81000004), "RW-|ENCLAVE");
  EXPECT_EQ(ProtectionToString(0x40000040), "RWX|CFG");
  EXPECT_EQ(ProtectionToString(0x304), "RW-|GUARD|NOCACHE");
  EXPECT_EQ(ProtectionToString(0x804), "RW-|0x800");
  EXPECT_EQ(ProtectionToString(0x10000), "   |0x10000");
}

}  // namespace
