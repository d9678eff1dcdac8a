#include "winemu/base/utf_codec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ios>
#include <optional>
#include <string>
#include <type_traits>

#include "winemu/base/wstring.h"

namespace winemu {
namespace {

constexpr char16_t kHigh = 0xD800;
constexpr char16_t kLow = 0xDC00;
constexpr char16_t kFffd = 0xFFFD;

WString Units(std::initializer_list<char16_t> units) { return WString(units); }

// The result of one conversion in one mode; nullopt for a failure, which
// must leave the output as it was.
template <typename From, typename To>
std::optional<To> Convert(const From& text, UtfMode mode) {
  To out;
  out.push_back('?');
  bool ok;
  if constexpr (std::is_same_v<To, std::string>) {
    ok = Utf16ToUtf8(text, mode, &out);
  } else {
    ok = Utf8ToUtf16(text, mode, &out);
  }
  if (ok) return out;
  EXPECT_EQ(out.size(), 1u) << "a failed conversion wrote its output";
  return std::nullopt;
}

TEST(UtfCodecTest, Utf16ToUtf8InEachMode) {
  struct Case {
    const char* name;
    WString text;
    std::optional<std::string> strict;  // nullopt: the strict mode fails
    std::string lenient;
    std::string wtf8;
  };
  const Case cases[] = {
      {"empty", u"", "", "", ""},
      {"BMP", u"A\u00e9\u20ac", "A\xC3\xA9\xE2\x82\xAC", "A\xC3\xA9\xE2\x82\xAC",
       "A\xC3\xA9\xE2\x82\xAC"},
      {"supplementary pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80"},
      {"highest pair", Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF",
       "\xF4\x8F\xBF\xBF"},
      {"lone high", Units({kHigh}), std::nullopt, "\xEF\xBF\xBD", "\xED\xA0\x80"},
      {"high before a letter", Units({u'a', 0xDBFF, u'b'}), std::nullopt,
       "a\xEF\xBF\xBD"
       "b",
       "a\xED\xAF\xBF"
       "b"},
      {"lone low", Units({kLow, u'x'}), std::nullopt, "\xEF\xBF\xBDx", "\xED\xB0\x80x"},
      {"reversed pair", Units({kLow, kHigh}), std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xED\xB0\x80\xED\xA0\x80"},
      {"two highs then a low", Units({kHigh, kHigh, kLow}), std::nullopt,
       "\xEF\xBF\xBD\xF0\x90\x80\x80", "\xED\xA0\x80\xF0\x90\x80\x80"},
      {"noncharacters", Units({0xFFFE, 0xFFFF}), "\xEF\xBF\xBE\xEF\xBF\xBF",
       "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"NUL", Units({u'a', 0, u'b'}), std::string("a\0b", 3), std::string("a\0b", 3),
       std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((Convert<WString, std::string>(c.text, UtfMode::kStrict)), c.strict);
    EXPECT_EQ((Convert<WString, std::string>(c.text, UtfMode::kLenient)), c.lenient);
    EXPECT_EQ((Convert<WString, std::string>(c.text, UtfMode::kWtf8)), c.wtf8);
    EXPECT_EQ(Utf16ToUtf8(c.text), c.lenient);
    EXPECT_EQ(Utf16ToWtf8(c.text), c.wtf8);
  }
}

TEST(UtfCodecTest, Utf8ToUtf16InEachMode) {
  const auto fffd = [](size_t n) { return WString(n, kFffd); };
  struct Case {
    const char* name;
    std::string text;
    std::optional<WString> strict;  // nullopt: the strict mode fails
    WString lenient;
    WString wtf8;
  };
  const Case cases[] = {
      {"empty", "", u"", u"", u""},
      {"BMP", "A\xC3\xA9\xE2\x82\xAC", u"A\u00e9\u20ac", u"A\u00e9\u20ac", u"A\u00e9\u20ac"},
      {"supplementary", "\xF0\x9F\x98\x80", u"\U0001F600", u"\U0001F600", u"\U0001F600"},
      {"highest", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF}), Units({0xDBFF, 0xDFFF}),
       Units({0xDBFF, 0xDFFF})},
      {"overlong two bytes", "\xC0\xAF", std::nullopt, fffd(2), fffd(2)},
      {"overlong C1 lead", "\xC1\xBF", std::nullopt, fffd(2), fffd(2)},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, fffd(3), fffd(3)},
      {"overlong four bytes", "\xF0\x80\x80\xAF", std::nullopt, fffd(4), fffd(4)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, fffd(4), fffd(4)},
      {"lead F5", "\xF5\x80\x80\x80", std::nullopt, fffd(4), fffd(4)},
      {"lead FF", "a\xFF", std::nullopt, u"a\uFFFD", u"a\uFFFD"},
      {"stray continuation", "\x80x", std::nullopt, u"\uFFFDx", u"\uFFFDx"},
      {"encoded high surrogate", "\xED\xA0\x80", std::nullopt, fffd(3), Units({kHigh})},
      {"encoded low surrogate", "\xED\xBF\xBFx", std::nullopt, fffd(3) + u"x",
       Units({0xDFFF, u'x'})},
      {"encoded surrogates that pair", "\xED\xA0\xBD\xED\xB8\x80", std::nullopt, fffd(6),
       Units({0xD83D, 0xDE00})},
      {"last BMP before the surrogates", "\xED\x9F\xBF", Units({0xD7FF}), Units({0xD7FF}),
       Units({0xD7FF})},
      {"truncated two bytes", "a\xC3", std::nullopt, u"a\uFFFD", u"a\uFFFD"},
      {"truncated three bytes", "\xE2\x82", std::nullopt, fffd(2), fffd(2)},
      {"truncated before a letter",
       "\xE2\x82"
       "A",
       std::nullopt, fffd(2) + u"A", fffd(2) + u"A"},
      {"truncated four bytes", "\xF0\x9F\x98", std::nullopt, fffd(3), fffd(3)},
      {"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF", Units({0xFFFE, 0xFFFF}),
       Units({0xFFFE, 0xFFFF}), Units({0xFFFE, 0xFFFF})},
      {"NUL", std::string("a\0b", 3), Units({u'a', 0, u'b'}), Units({u'a', 0, u'b'}),
       Units({u'a', 0, u'b'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((Convert<std::string, WString>(c.text, UtfMode::kStrict)), c.strict);
    EXPECT_EQ((Convert<std::string, WString>(c.text, UtfMode::kLenient)), c.lenient);
    EXPECT_EQ((Convert<std::string, WString>(c.text, UtfMode::kWtf8)), c.wtf8);
    EXPECT_EQ(Utf8ToUtf16(c.text), c.lenient);
    EXPECT_EQ(Wtf8ToUtf16(c.text), c.wtf8);
    EXPECT_EQ(IsValidUtf8(c.text), c.strict.has_value());
    // The fast path over ASCII must judge the same bytes after a long run.
    EXPECT_EQ(IsValidUtf8(std::string(13, 'a') + c.text), c.strict.has_value());
  }
}

TEST(UtfCodecTest, EveryUtf16TextRoundTripsThroughWtf8) {
  // Every single unit, alone and between letters, and every boundary pair.
  for (char32_t unit = 0; unit <= 0xFFFF; ++unit) {
    const WString alone(1, static_cast<char16_t>(unit));
    const WString framed = u"ab" + alone + u"c";
    ASSERT_EQ(Wtf8ToUtf16(Utf16ToWtf8(alone)), alone) << std::hex << static_cast<uint32_t>(unit);
    ASSERT_EQ(Wtf8ToUtf16(Utf16ToWtf8(framed)), framed) << std::hex << static_cast<uint32_t>(unit);
  }
  for (char16_t high : {char16_t{0xD800}, char16_t{0xDBFF}}) {
    for (char16_t low : {char16_t{0xDC00}, char16_t{0xDFFF}}) {
      const WString texts[] = {Units({high, low}), Units({low, high}), Units({high, high, low}),
                               Units({high, low, low})};
      for (const WString& text : texts) EXPECT_EQ(Wtf8ToUtf16(Utf16ToWtf8(text)), text);
    }
  }
}

TEST(UtfCodecTest, SingleCodePoints) {
  char bytes[4];
  char16_t units[2];
  EXPECT_EQ(EncodeUtf8(0x110000, bytes), 0u);
  EXPECT_EQ(EncodeUtf16(0x110000, units), 0u);
  ASSERT_EQ(EncodeUtf8(0xDC01, bytes), 3u);  // a surrogate gets its three-byte form
  EXPECT_EQ(std::string(bytes, 3), "\xED\xB0\x81");
  ASSERT_EQ(EncodeUtf16(0x10437, units), 2u);
  EXPECT_EQ(WString(units, 2), Units({0xD801, 0xDC37}));

  char32_t code_point = 7;
  EXPECT_EQ(DecodeUtf8("", &code_point, UtfMode::kWtf8), 0u);
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80", &code_point, UtfMode::kLenient), 0u);
  EXPECT_EQ(code_point, 7u);  // untouched by a failure
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80", &code_point, UtfMode::kWtf8), 3u);
  EXPECT_EQ(code_point, 0xD800u);
  EXPECT_EQ(DecodeUtf8("\xC3\xA9tail", &code_point, UtfMode::kStrict), 2u);
  EXPECT_EQ(code_point, 0xE9u);
}

}  // namespace
}  // namespace winemu
