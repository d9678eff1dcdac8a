/*
 * Checks the case mapping on whole texts, then the length rules and the refusals with their last
 * errors. The texts go through a helper that passes explicit lengths, while the second test calls
 * the function directly to reach the -1 form and the bad arguments.
 */
#include "winemu/base/string_mapping.h"

#include <gtest/gtest.h>

#include <string>

#include "winemu/base/utf_codec.h"

namespace winemu {
namespace {

// The output has exactly the source's size, so a mapping that needed more room would fail the
// count check. The text must not be empty, because a source length of 0 is refused.
std::u16string Map(const std::u16string& text, DWORD flags) {
  std::u16string out(text.size(), u'\0');
  const int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), static_cast<int>(text.size()),
                    out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  return out;
}

TEST(StringMappingTest, MapsEachCharacterToItsSimpleCase) {
  struct Case {
    std::u16string text;
    std::u16string upper;
  } cases[] = {
      {u"report.txt", u"REPORT.TXT"},
      {u"\u00e9cole", u"\u00c9COLE"},                                          // é
      {u"\u03c3\u03bf\u03c6\u03af\u03b1", u"\u03a3\u039f\u03a6\u038a\u0391"},  // Greek
      {u"\u0434\u043e\u043c", u"\u0414\u041e\u041c"},                          // Cyrillic
      {u"stra\u00dfe", u"STRA\u00dfE"},  // ß has no one-character upper case
      {u"\U00010428x", u"\U00010400X"},  // a surrogate pair stays a pair
      {std::u16string(u"a\xD800z"), std::u16string(u"A\xD800Z")},  // lone surrogate kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToWtf8(c.text));
    EXPECT_EQ(Map(c.text, LCMAP_UPPERCASE), c.upper);
  }
  EXPECT_EQ(Map(u"\u00c9COLE", LCMAP_LOWERCASE), u"\u00e9cole");
}

TEST(StringMappingTest, SizesTerminatorAndRefusals) {
  char16_t out[8] = {};
  // -1 maps the terminator too and counts it.
  EXPECT_EQ(LCMapStringEx(u"", LCMAP_UPPERCASE, u"ab", -1, nullptr, 0, nullptr, nullptr, 0), 3);
  // Two letters and the terminator make 3. Since the terminator is written too, `out` can be read
  // as a string below.
  EXPECT_EQ(LCMapStringEx(u"", LCMAP_UPPERCASE, u"ab", -1, out, 8, nullptr, nullptr, 0), 3);
  EXPECT_EQ(std::u16string(out), u"AB");
  // Three units do not fit into two, and no shortened result is accepted.
  EXPECT_EQ(LCMapStringEx(u"", LCMAP_UPPERCASE, u"abc", 3, out, 2, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(
      LCMapStringEx(u"", LCMAP_UPPERCASE | LCMAP_LOWERCASE, u"a", 1, out, 8, nullptr, nullptr, 0),
      0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  // The source pointer is good here, so the refusal comes from the zero length alone.
  EXPECT_EQ(LCMapStringEx(u"", LCMAP_UPPERCASE, u"a", 0, out, 8, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LCMapStringEx(u"", LCMAP_UPPERCASE, nullptr, 1, out, 8, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace winemu
