#include <gtest/gtest.h>

#include <string>

#include "document/guarded_input_test_util.h"
#include "document/text/text_conversion.h"

namespace {

std::string Escape(std::string_view text) {
  std::string out = "previous";
  const size_t extra = StringLib::JsonEscapeExtra(text.data(), text.size());
  EXPECT_EQ(StringLib::EscapeJson(text.data(), text.size(), extra, out), kStatusSuccess);
  // The weights predict the escaped length exactly.
  EXPECT_EQ(out.size(), text.size() + extra);
  return out;
}

TEST(JsonEscapeWeightTest, TableMatchesTheEscapes) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const char c = static_cast<char>(byte);
    std::string out;
    ASSERT_EQ(StringLib::EscapeJson(&c, 1, 6, out), kStatusSuccess);
    EXPECT_EQ(out.size(), 1u + JsonEscapeWeight[byte]);
    if (byte >= 0x20) {
      EXPECT_EQ(JsonEscapeWeight[byte], (byte == '"' || byte == '\\') ? 1 : 0);
    } else {
      EXPECT_NE(JsonEscapeWeight[byte], 0);
    }
  }
  static_assert(JsonEscapeWeight[0x08] == 1 && JsonEscapeWeight[0x0B] == 5);
  static_assert(JsonEscapeWeight[0x7F] == 0 && JsonEscapeWeight[0x80] == 0);
}

TEST(JsonEscapeTest, EscapesControlCharactersQuotesAndBackslashes) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"a\x01\"/\xc3\xa9", "a\\u0001\\\"/\xc3\xa9"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x1f\x0b", "\\u001f\\u000b"},
      {std::string("\0", 1), "\\u0000"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f\xff", "\x7f\xff"},
      {"no escapes", "no escapes"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.text), c.escaped);
}

TEST(JsonEscapeTest, ZeroExtraIsAPlainCopy) {
  std::string out = "previous";
  ASSERT_EQ(StringLib::EscapeJson("a\x01\"", 3, 0, out), kStatusSuccess);
  EXPECT_EQ(out, "a\x01\"");
}

TEST(JsonEscapeTest, RefusesNullAndItsOwnBuffer) {
  std::string out = "in\"place";
  EXPECT_EQ(StringLib::EscapeJson(nullptr, 3, 1, out), kStatusInvalidParameter);
  EXPECT_EQ(StringLib::EscapeJson(out.data(), out.size(), 1, out), kStatusInvalidParameter);
  EXPECT_EQ(StringLib::EscapeJson(out.data() + 2, 1, 1, out), kStatusInvalidParameter);
  EXPECT_EQ(out, "in\"place");
}

struct RepairCase {
  std::string text;
  std::string repaired;
  bool had_invalid;
  bool needs_escape;
};

TEST(RepairUtf8Test, EscapesBytesOutsideWellFormedSequences) {
  const RepairCase cases[] = {
      {"abc", "abc", false, false},
      {"a\xff"
       "b",
       "a\\xffb", true, true},
      {"a\"b", "a\"b", false, true},
      {"tab\there", "tab\there", false, true},
      {"caf\xc3\xa9", "caf\xc3\xa9", false, false},
      {"\xc3", "\\xc3", true, true},
      {"\xc3(", "\\xc3(", true, true},
      {"\xe2\x82"
       "A",
       "\\xe2\\x82A", true, true},
      {"\x80\xbf", "\\x80\\xbf", true, true},
      {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80", true, true},
      // Overlong forms, encoded surrogates and values above U+10FFFF are
      // not well-formed: every byte of them is escaped.
      {"\xc0\xaf", "\\xc0\\xaf", true, true},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", true, true},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", true, true},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", true, true},
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf", false, false},
      {"\xf0\x9f\x98\x80\n", "\xf0\x9f\x98\x80\n", false, true},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repaired);
    tktest::GuardedInput input(c.text);
    std::string out = "previous";
    bool had_invalid = !c.had_invalid;
    bool needs_escape = !c.needs_escape;
    ASSERT_EQ(StringLib::RepairUtf8(input.data(), input.size(), out, had_invalid, needs_escape),
              kStatusSuccess);
    EXPECT_EQ(out, c.repaired);
    EXPECT_EQ(had_invalid, c.had_invalid);
    EXPECT_EQ(needs_escape, c.needs_escape);
  }
  std::string out;
  bool had_invalid = false;
  bool needs_escape = true;
  EXPECT_EQ(StringLib::RepairUtf8(nullptr, 1, out, had_invalid, needs_escape),
            kStatusInvalidParameter);
  EXPECT_FALSE(needs_escape);
}

TEST(RepairUtf8Test, RepairedTextConvertsOnlyWhenNothingWasInvalid) {
  // A repaired copy is plain ASCII where it was broken, so it always passes
  // the structural check again.
  const std::string broken = "x\xe2\x28\xa1y";
  std::string out;
  bool had_invalid = false;
  bool needs_escape = false;
  ASSERT_EQ(StringLib::RepairUtf8(broken.data(), broken.size(), out, had_invalid, needs_escape),
            kStatusSuccess);
  std::string again;
  ASSERT_EQ(StringLib::RepairUtf8(out.data(), out.size(), again, had_invalid, needs_escape),
            kStatusSuccess);
  EXPECT_FALSE(had_invalid);
  EXPECT_EQ(again, out);
}

TEST(ReplaceInvalidUtf8Test, EachBrokenByteBecomesAQuestionMark) {
  const struct {
    std::string text;
    std::string replaced;
  } cases[] = {
      {"\xe2\x82"
       "A",
       "??A"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"ok", "ok"},
      {"\xff\xfe", "??"},
      {"a\x80"
       "b",
       "a?b"},
      {"\xf0\x9f\x98", "???"},
      {"\xf0\x9f\x98\x80\xc3", "\xf0\x9f\x98\x80?"},
      {"\xc0\xaf", "??"},
      {"\xed\xa0\x80", "???"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(&StringLib::ReplaceInvalidUtf8(text), &text);
    EXPECT_EQ(text, c.replaced);
  }
}

}  // namespace
