#include "tyq/util/string_utils.h"

#include <gtest/gtest.h>

namespace StringUtils {
namespace {

TEST(StringUtilsTest, FoldCaseIsSimpleCaseFolding) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},      // capital sharp s -> sharp s
      {"\xCF\x82", "\xCF\x83"},          // final sigma -> sigma
      {"\xC2\xB5", "\xCE\xBC"},          // micro sign -> mu
      {"\xC3\x84pfel", "\xC3\xA4pfel"},  // A with diaeresis
      {"\xC5\xBF", "s"},                 // long s folds to s (shrinks)
      {"\xE2\x84\xAA", "k"},             // Kelvin sign -> k
      {"\xC8\xBA", "\xE2\xB1\xA5"},      // U+023A grows to three bytes
      {"a\xC8\xBA"
       "B",
       "a\xE2\xB1\xA5"
       "b"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital long I
      {"\xFF", "\xFF"},                          // a lone byte stays
      {"\xC3", "\xC3"},                          // a cut-off sequence stays
      {"\xC0\x80", "\xC0\x80"},                  // an overlong form stays
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // a surrogate stays
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.in), c.out) << c.in;
    std::string appended = "x";
    FoldCaseAppend(c.in, appended);
    EXPECT_EQ(appended, std::string("x") + c.out) << c.in;
  }
  EXPECT_EQ(AsciiLower("\xC3\x84"
                       "BC"),
            "\xC3\x84"
            "bc");
}

TEST(StringUtilsTest, FindFoldedReportsSourceOffsets) {
  EXPECT_EQ(FindFolded("CAF\xC3\x89", "\xC3\xA9", 0), 3u);
  EXPECT_EQ(FindFolded("stra\xC3\x9F"
                       "e",
                       "strasse", 0),
            std::string::npos);
  EXPECT_EQ(FindFolded("abcABC", "abc", 1), 3u);
  EXPECT_EQ(FindFolded("abc", "", 2), 2u);
  EXPECT_EQ(FindFolded("abc", "a", 4), std::string::npos);
  // A character whose folding changes length maps to its first byte.
  EXPECT_EQ(FindFolded("x\xC8\xBAy", "y", 0), 3u);
  EXPECT_EQ(FindFolded("x\xC8\xBAy", "\xE2\xB1\xA5", 0), 1u);
}

TEST(StringUtilsTest, RegexTexts) {
  EXPECT_EQ(WildcardToRegex("a*b?.c"), "a.*?b.\\.c$");
  // Braces are escaped: a literal count stays text.
  EXPECT_EQ(WildcardToRegex("{x}"), "\\{x\\}$");
  EXPECT_EQ(WildcardToRegex("a{2}"), "a\\{2\\}$");
  EXPECT_EQ(EscapeRegexChar('+'), "\\+");
  EXPECT_EQ(EscapeRegexChar('{'), "\\{");
  EXPECT_EQ(EscapeRegexChar('"'), "\"");
  std::string out = "pre:";
  AppendRegexEscaped("a.b(c)", out);
  EXPECT_EQ(out, "pre:a\\.b\\(c\\)");
  bool matched = true;
  EXPECT_EQ(RegexMatch(nullptr, "x", matched), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_FALSE(matched);
}

TEST(StringUtilsTest, EncodeUtf8) {
  char out[5];
  EXPECT_EQ(EncodeUtf8(0, out), kStatusUnicodeConversionFailed);
  EXPECT_EQ(EncodeUtf8(0xD800, out), kStatusUnicodeConversionFailed);
  EXPECT_EQ(EncodeUtf8(0x110000, out), kStatusUnicodeConversionFailed);
  EXPECT_EQ(out[0], 0);
  ASSERT_EQ(EncodeUtf8(0x10FFFF, out), kStatusSuccess);
  EXPECT_STREQ(out, "\xF4\x8F\xBF\xBF");
  ASSERT_EQ(EncodeUtf8(0xE9, out), kStatusSuccess);
  EXPECT_STREQ(out, "\xC3\xA9");
}

}  // namespace
}  // namespace StringUtils
