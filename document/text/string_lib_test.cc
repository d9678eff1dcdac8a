#include "document/text/string_lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

using Pieces = std::vector<std::string>;
using WPieces = std::vector<WString>;

// ---- Formatting ----------------------------------------------------------

TEST(StringFormatTest, ResultsAroundTheFirstPassSize) {
  // 31, 32 and 33 characters: one pass, two passes; identical results.
  for (int width : {31, 32, 33, 200}) {
    SCOPED_TRACE(width);
    std::string out = "previous";
    EXPECT_EQ(StringLib::Format(out, "%0*d", width, 7), kStatusSuccess);
    EXPECT_EQ(out, std::string(width - 1, '0') + "7");
    EXPECT_EQ(StringLib::FormatString("%0*d", width, 7), out);
    char* heap = StringLib::FormatAlloc("%0*d", width, 7);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(std::string(heap), out);
    EXPECT_EQ(heap[width], '\0');
    EXPECT_EQ(heap[width + 1], '\0');
    std::free(heap);
  }
}

TEST(StringFormatTest, WideArgumentsFollowTheWindowsMeaning) {
  const char16_t wide[] = u"w\u00e9de";
  EXPECT_EQ(StringLib::FormatString("[%S|%ls|%ws|%s|%hs]", wide, wide, wide, "n", "h"),
            "[w\xc3\xa9"
            "de|w\xc3\xa9"
            "de|w\xc3\xa9"
            "de|n|h]");
  WString out;
  ASSERT_EQ(StringLib::FormatWide(out, u"%s-%S-%d", u"wide", "narrow", 5), kStatusSuccess);
  EXPECT_EQ(out, u"wide-narrow-5");
  ASSERT_EQ(StringLib::FormatToWide(out, "%s=%u", "caf\xc3\xa9", 3u), kStatusSuccess);
  EXPECT_EQ(out, u"caf\u00e9=3");
}

TEST(StringFormatTest, NullFormatsGiveNeutralResults) {
  tktest::LogCapture capture;
  std::string out = "previous";
  EXPECT_EQ(StringLib::Format(out, nullptr), kStatusSuccess);
  EXPECT_EQ(out, "");
  EXPECT_EQ(StringLib::FormatString(nullptr), "");
  EXPECT_EQ(StringLib::FormatAlloc(nullptr), nullptr);
  EXPECT_EQ(capture.Count(kLogTrace, "StringLib:"), 3u);
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid parameter)"), 3u);
  WString wide = u"kept";
  EXPECT_EQ(StringLib::FormatWide(wide, nullptr), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(wide, u"kept");
}

TEST(StringFormatTest, FormatToWideLeavesOutEmptyOnBadUtf8) {
  WString out = u"previous";
  EXPECT_EQ(StringLib::FormatToWide(out, "%s", "\xc3\x28"), kStatusSuccess);
  EXPECT_EQ(out, u"");
}

char16_t* WideAlloc(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  char16_t* result = StringLib::FormatWideVaAlloc(format, args);
  va_end(args);
  return result;
}

TEST(StringFormatTest, WideHeapBufferIsZeroFilledBeyondTheText) {
  char16_t* heap = WideAlloc(u"%d:%s", 12, u"ab");
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(WString(heap), u"12:ab");
  EXPECT_EQ(heap[5], 0);
  EXPECT_EQ(heap[6], 0);
  std::free(heap);
  EXPECT_EQ(WideAlloc(nullptr), nullptr);
}

// ---- Splitting -------------------------------------------------------------

TEST(StringSplitTest, Split) {
  const struct {
    const char* text;
    NimboStatus status;
    Pieces pieces;
  } cases[] = {
      {",,a,,b,,", kStatusSuccess, {"a", "b"}},
      {"a,b,c", kStatusSuccess, {"a", "b", "c"}},
      {",", kStatusSuccess, {}},
      {"a,", kStatusSuccess, {"a"}},
      {",a", kStatusSuccess, {"a"}},
      {"abc", kStatusInvalidFormat, {"untouched"}},
      {"", kStatusInvalidInput, {"untouched"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Pieces out = {"untouched"};
    EXPECT_EQ(StringLib::Split(c.text, ',', out), c.status);
    EXPECT_EQ(out, c.pieces);
  }
}

TEST(StringSplitTest, SplitOrWhole) {
  Pieces out = {"old"};
  EXPECT_EQ(StringLib::SplitOrWhole("abc", ',', out), kStatusSuccess);
  EXPECT_EQ(out, Pieces{"abc"});
  EXPECT_EQ(StringLib::SplitOrWhole("", ',', out), kStatusSuccess);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(StringLib::SplitOrWhole("x;y", ';', out), kStatusSuccess);
  EXPECT_EQ(out, (Pieces{"x", "y"}));
}

TEST(StringSplitTest, SplitWide) {
  WPieces out;
  EXPECT_EQ(StringLib::SplitWide(u"a;b", ';', out), kStatusSuccess);
  EXPECT_EQ(out, (WPieces{u"a", u"b"}));
  EXPECT_EQ(StringLib::SplitWide(u"\u00e9;\U0001F600;;x", ';', out), kStatusSuccess);
  EXPECT_EQ(out, (WPieces{u"\u00e9", u"\U0001F600", u"x"}));

  out = {u"untouched"};
  EXPECT_EQ(StringLib::SplitWide(u"abc", ';', out), kStatusInvalidFormat);
  EXPECT_EQ(out, WPieces{u"untouched"});
  const char16_t lone[] = {u'a', u';', 0xD800, 0};
  EXPECT_EQ(StringLib::SplitWide(lone, ';', out), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(out, WPieces{u"untouched"});

  EXPECT_EQ(StringLib::SplitWideOrWhole(u"abc", ';', out), kStatusSuccess);
  EXPECT_EQ(out, WPieces{u"abc"});
  EXPECT_EQ(StringLib::SplitWideOrWhole(u"", ';', out), kStatusSuccess);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(StringLib::SplitWideOrWhole(u"p;q", ';', out), kStatusSuccess);
  EXPECT_EQ(out, (WPieces{u"p", u"q"}));
}

TEST(StringSplitTest, SplitAtSeparatorCutsAtEverySeparatorAndEveryComma) {
  const struct {
    const char16_t* text;
    const char16_t* separator;
    WPieces pieces;
  } cases[] = {
      {u"a, b", u", ", {u"a", u"b"}},
      {u"a,b", u";", {u"a", u"b"}},
      {u";;", u";", {}},
      {u"", u";", {}},
      {u"SeA\r\n\t\t\tSeB\r\n\t\t\t", u"\r\n\t\t\t", {u"SeA", u"SeB"}},
      {u"aaa", u"aa", {u"a"}},
      {u"x y", u"", {u"x y"}},
      {u"", u"", {u""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringLib::SplitAtSeparator(c.text, c.separator), c.pieces)
        << "text of " << WString(c.text).size() << " units";
  }
}

TEST(StringSplitTest, SplitMultiString) {
  const struct {
    const char* name;
    std::u16string chars;
    WPieces pieces;
  } cases[] = {
      {"one with terminator", std::u16string(u"x\0", 2), {u"x"}},
      {"a, NUL, NUL, b, NUL, NUL", std::u16string(u"a\0\0b\0\0", 6), {u"a", u"", u"b"}},
      {"no terminator", std::u16string(u"ab\0cd", 5), {u"ab", u"cd"}},
      {"single NUL", std::u16string(u"\0", 1), {}},
      {"two NULs", std::u16string(u"\0\0", 2), {u""}},
      {"three NULs", std::u16string(u"\0\0\0", 3), {u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WPieces out = {u"kept"};
    EXPECT_EQ(StringLib::SplitMultiString(c.chars.data(), c.chars.size(), out), kStatusSuccess);
    WPieces expected = {u"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, expected);
  }
  WPieces out;
  EXPECT_EQ(StringLib::SplitMultiString(nullptr, 3, out), kStatusInvalidParameter);
  EXPECT_EQ(StringLib::SplitMultiString(u"a", 0, out), kStatusInvalidParameter);
}

// ---- Trim, replace, tokenizer ---------------------------------------------

TEST(StringEditTest, Trim) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  \t ", ""},
      {"", ""},
      {" \r\n\v\fa b\t", "a b"},
      {"\x85text\xa0", "\x85text\xa0"},  // bytes from 0x80 are never white space
      {"x", "x"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(&StringLib::Trim(text), &text);
    EXPECT_EQ(text, c.trimmed);
  }
}

TEST(StringEditTest, ReplaceAll) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},           {"a.b.c", ".", "", "abc"},
      {"abcabc", "abc", "x", "xx"},           {"abab", "aba", "X", "Xb"},
      {"short", "longer text", "x", "short"}, {"", "a", "b", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(StringLib::ReplaceAll(text, c.from, c.to), kStatusSuccess);
    EXPECT_EQ(text, c.result);
  }
  std::string text = "abc";
  EXPECT_EQ(StringLib::ReplaceAll(text, "", "x"), kStatusInvalidInput);
  EXPECT_EQ(text, "abc");
}

std::vector<std::string> Tokens(StringLib::Tokenizer& tokenizer, const char* separator) {
  std::vector<std::string> tokens;
  while (const char* token = tokenizer.Next(separator)) {
    tokens.emplace_back(token);
    if (tokens.size() > 100) break;  // a looping tokenizer fails, not hangs
  }
  return tokens;
}

TEST(StringEditTest, Tokenizer) {
  StringLib::Tokenizer commas("a,,b");
  EXPECT_EQ(Tokens(commas, ","), (Pieces{"a", "", "b"}));
  EXPECT_EQ(commas.Next(","), nullptr);

  StringLib::Tokenizer words("one::two::");
  EXPECT_EQ(Tokens(words, "::"), (Pieces{"one", "two", ""}));

  StringLib::Tokenizer empty("");
  EXPECT_EQ(Tokens(empty, ","), Pieces{""});

  tktest::LogCapture capture;
  StringLib::Tokenizer none(nullptr);
  EXPECT_EQ(none.Next(","), nullptr);
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);

  // An empty separator cannot cut anything: the rest is one token.
  StringLib::Tokenizer whole("abc");
  EXPECT_EQ(Tokens(whole, ""), Pieces{"abc"});
}

// ---- Case and comparison ---------------------------------------------------

TEST(StringCompareTest, CaseMappingIsAsciiOnly) {
  EXPECT_EQ(StringLib::ToLowerChar('A'), 'a');
  EXPECT_EQ(StringLib::ToLowerChar('z'), 'z');
  EXPECT_EQ(StringLib::ToLowerChar('['), '[');
  EXPECT_EQ(StringLib::ToLowerChar(0xC9), 0xC9);
  EXPECT_EQ(StringLib::ToLowerChar(0x100 + 'B'), 'b');  // the low byte counts
  std::string text = "MiXeD \xc3\x89";
  StringLib::ToLowerInPlace(text);
  EXPECT_EQ(text, "mixed \xc3\x89");
  EXPECT_TRUE(StringLib::CharEqualsNoCase('Q', 'q'));
  EXPECT_FALSE(StringLib::CharEqualsNoCase('@', '`'));
  EXPECT_TRUE(StringLib::WideCharEqualsNoCase(u'K', u'k'));
  EXPECT_FALSE(StringLib::WideCharEqualsNoCase(u'K', u'l'));
}

TEST(StringCompareTest, PrefixAndSuffix) {
  const struct {
    const char* text;
    const char* affix;
    bool has_prefix;
    bool ends_with;
  } cases[] = {
      {"abcdef", "abc", true, false}, {"abcdef", "def", false, true}, {"abc", "abc", true, true},
      {"ab", "abc", false, false},    {"abc", "", false, true},  // the two differ on an empty affix
      {"", "", false, true},          {"", "a", false, false},        {"ABC", "abc", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "|" + c.affix);
    EXPECT_EQ(StringLib::HasPrefix(c.text, c.affix), c.has_prefix);
    EXPECT_EQ(StringLib::EndsWith(c.text, c.affix), c.ends_with);
    const WString wide_text = StringLib::ToWide(c.text);
    const WString wide_affix = StringLib::ToWide(c.affix);
    EXPECT_EQ(StringLib::EndsWithWide(wide_text, wide_affix), c.ends_with);
  }
  EXPECT_TRUE(StringLib::StartsWith(u"abc", u""));
  EXPECT_TRUE(StringLib::StartsWith(u"abc", u"ab"));
  EXPECT_FALSE(StringLib::StartsWith(u"ab", u"abc"));
  EXPECT_FALSE(StringLib::StartsWith(u"abc", u"b"));

  tktest::LogCapture capture;
  EXPECT_FALSE(StringLib::HasPrefix("", ""));
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid parameter)"), 1u);
}

// ---- Appenders ---------------------------------------------------------------

TEST(StringAppendTest, AsciiAndHex) {
  WString out = u">";
  StringLib::AppendAsciiToWide(out,
                               "a\xe9"
                               "b",
                               3);
  EXPECT_EQ(out, u">a?b");
  const struct {
    uint32_t value;
    const char16_t* hex;
  } cases[] = {{0, u"0"}, {255, u"ff"}, {4096, u"1000"}, {0xDEADBEEF, u"deadbeef"}, {1, u"1"}};
  for (const auto& c : cases) {
    WString hex = u"0x";
    EXPECT_EQ(StringLib::AppendHexToWide(hex, c.value), kStatusSuccess);
    EXPECT_EQ(hex, WString(u"0x") + c.hex);
  }
  EXPECT_EQ(StringLib::ToWide("caf\xc3\xa9"), u"caf\u00e9");
  EXPECT_EQ(StringLib::ToWide("bad \xff"), u"");
}

}  // namespace
