/*
 * Checks the digit function against a separately derived answer, the position of the character in
 * two reference strings, for the 256 byte values in three unit types and then for chosen wider
 * units.
 */
#include "winemu/base/hex_digit.h"

#include <gtest/gtest.h>

#include <string_view>

namespace winemu {
namespace {

TEST(HexDigitTest, EveryByteAndWideUnitsBeyondIt) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (int byte = 0; byte < 256; ++byte) {
    // From 0x80 up this is negative where char is signed, so the loop also covers sign extension.
    const char c = static_cast<char>(byte);
    int expected = -1;
    // The position found is the digit's value: 'b' is at 11.
    if (kLower.find(c) != std::string_view::npos) expected = static_cast<int>(kLower.find(c));
    if (kUpper.find(c) != std::string_view::npos) expected = static_cast<int>(kUpper.find(c));
    EXPECT_EQ(HexDigitValue(c), expected) << byte;
    EXPECT_EQ(HexDigitValue(static_cast<unsigned char>(byte)), expected) << byte;
    EXPECT_EQ(HexDigitValue(static_cast<char16_t>(byte)), expected) << byte;
  }
  // Wide units whose low byte is a digit are not digits; nor are the
  // full-width forms.
  for (char16_t unit : {char16_t{0x0130}, char16_t{0x0141}, char16_t{0x0166}, char16_t{0xFF10},
                        char16_t{0xFF21}, char16_t{0xFF41}}) {
    EXPECT_EQ(HexDigitValue(unit), -1) << static_cast<int>(unit);
  }
  EXPECT_EQ(HexDigitValue(U'F'), 15);
  // Its low 16 bits are 0x0046, 'F', so narrowing to 16 bits would give 15.
  EXPECT_EQ(HexDigitValue(char32_t{0x10046}), -1);
  static_assert(HexDigitValue('b') == 11, "usable in constant expressions");
}

}  // namespace
}  // namespace winemu
