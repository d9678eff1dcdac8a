// Long paths, the file-name UTF-8/UTF-16 conversions and the invariant
// upper case.
#include "platform/paths/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathTextTest, MakesLongDriveAndNetworkPaths) {
  struct Case {
    std::string path;
    WString long_path;
  } cases[] = {
      {"c:/x/y", u"\\\\?\\C:\\x\\y"},
      {"\\\\?\\C:\\x\\.\\y", u"\\\\?\\C:\\x\\y"},
      {"C:\\", u"\\\\?\\C:\\"},
      {"\\\\srv\\share\\a\\.\\b", u"\\\\?\\UNC\\srv\\share\\a\\b"},
      {"//srv/share/", u"\\\\?\\UNC\\srv\\share"},
      {"\\\\?\\UNC\\srv\\share", u"\\\\?\\UNC\\srv\\share"},
      {"C:\\Program Files\\\xc3\xa9t\xc3\xa9", u"\\\\?\\C:\\Program Files\\\u00e9t\u00e9"},
      // Network pieces get no character check.
      {"\\\\srv\\share\\b.", u"\\\\?\\UNC\\srv\\share\\b."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    WString out;
    ASSERT_TRUE(EntryOpener::ToLongPath(c.path, out));
    EXPECT_EQ(out, c.long_path);
  }
  const std::string refused[] = {
      "\\\\srv",
      "\\\\srv\\",
      "\\\\.\\pipe\\x",
      "\\\\srv\\share\\..\\x",
      "C:\\a\\..\\b",
      "\\\\?\\Volume{0}\\x",
      "x\\y",
      "",
      std::string("\\\\srv\\sh\0re", 11),
      "\\\\srv\\share\\\xc0\xaf",
      "C:\\\xc0\xaf",
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    WString out = u"untouched";
    EXPECT_FALSE(EntryOpener::ToLongPath(path, out));
    EXPECT_EQ(out, u"untouched");
  }
}

TEST(PathTextTest, ConvertsFileNamesBothWays) {
  struct Case {
    std::string utf8;
    WString utf16;
  } good[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"\xed\xa0\x80", WString(1, char16_t(0xD800))},  // an encoded lone surrogate
      // Halves that do not pair up keep their three-byte forms: a low one
      // before a high one, and two high ones.
      {"\xed\xb6\x8a\xed\xaf\x8a", WString{char16_t(0xDD8A), char16_t(0xDBCA)}},
      {"\xed\xaf\x8a\xed\xaf\x8a", WString{char16_t(0xDBCA), char16_t(0xDBCA)}},
      {"\xed\xaf\x8a"
       "a\xed\xb6\x8a",
       WString{char16_t(0xDBCA), u'a', char16_t(0xDD8A)}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.utf8);
    WString out;
    ASSERT_TRUE(EntryOpener::Utf8ToUtf16(c.utf8.data(), c.utf8.size(), out));
    EXPECT_EQ(out, c.utf16);
    EXPECT_EQ(EntryOpener::Utf16ToUtf8(out.data(), out.size()), c.utf8);
  }
  const std::string bad[] = {
      "\xc0\xaf",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\x80",              // lone continuation byte
      "a\xbf",             // lone continuation byte
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xe2\x82",          // cut short
      "\xc3\x28",          // bad continuation
      "\xf8\x88\x80\x80\x80",
      // A pair as two three-byte halves (CESU-8): it would come back as the
      // four-byte F3 82 B6 8A.
      "\x01\xed\xaf\x8a\xed\xb6\x8a",
      "\xed\xa0\x80\xed\xb0\x80",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    WString out = u"untouched";
    EXPECT_FALSE(EntryOpener::Utf8ToUtf16(text.data(), text.size(), out));
    EXPECT_EQ(out, u"untouched");
    EXPECT_EQ(EntryOpener::WidenPath(text, out), kStatusInvalidInput);
    EXPECT_EQ(out, u"untouched");
  }
  // A UTF-16 pair is one four-byte sequence; a lone low surrogate its own.
  const char16_t pair_and_lone[] = {0xD83D, 0xDE00, 0xDC00};
  EXPECT_EQ(EntryOpener::Utf16ToUtf8(pair_and_lone, 3), "\xf0\x9f\x98\x80\xed\xb0\x80");
  WString wide;
  ASSERT_EQ(EntryOpener::WidenPath("C:\\x", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"C:\\x");
}

TEST(PathTextTest, UpperCasesWithTheInvariantLocale) {
  const WString text = u"c:\\\u00e9cole\\stra\u00dfe\\\u03c3.txt";
  EXPECT_EQ(EntryOpener::ToUpperInvariant(text.data(), text.size()),
            u"C:\\\u00c9COLE\\STRA\u00dfE\\\u03a3.TXT");
  EXPECT_EQ(EntryOpener::ToUpperInvariant(u"", 0), u"");
  const char16_t lone[] = {u'a', 0xDC00};
  EXPECT_EQ(EntryOpener::ToUpperInvariant(lone, 2), WString(u"A") + char16_t(0xDC00));
}

}  // namespace
