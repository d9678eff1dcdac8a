#include "document/text/text_conversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "document/guarded_input_test_util.h"
#include "winemu/base/errors.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr NimboStatus kExternal = kStatusFailureInAnExternalSoftwareComponent;

// ---- Strict UTF-16 <-> UTF-8 -----------------------------------------------

TEST(Utf16Utf8Test, ValidTextRoundTrips) {
  const struct {
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {u"plain ascii", "plain ascii"},
      {u"caf\u00e9", "caf\xc3\xa9"},
      {u"\u0800\u07ff\uffff", "\xe0\xa0\x80\xdf\xbf\xef\xbf\xbf"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {std::u16string(u"nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.narrow);
    std::string narrow;
    ASSERT_EQ(StringLib::WideToUtf8(c.wide, narrow), kStatusSuccess);
    EXPECT_EQ(narrow, c.narrow);
    WString wide;
    ASSERT_EQ(StringLib::Utf8ToWide(c.narrow, wide), kStatusSuccess);
    EXPECT_EQ(wide, c.wide);
  }
}

TEST(Utf16Utf8Test, EmptyInputClearsOut) {
  std::string narrow = "old";
  EXPECT_EQ(StringLib::WideToUtf8(u"", narrow), kStatusSuccess);
  EXPECT_EQ(narrow, "");
  WString wide = u"old";
  EXPECT_EQ(StringLib::Utf8ToWide("", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"");
}

TEST(Utf16Utf8Test, UnpairedSurrogatesFailAndLeaveOutUntouched) {
  const std::u16string cases[] = {
      std::u16string(1, char16_t{0xD800}),
      std::u16string(u"ab") + char16_t{0xDBFF},
      std::u16string(1, char16_t{0xDC00}) + u"x",
      std::u16string(u"x") + char16_t{0xD800} + u"y",
      std::u16string(1, char16_t{0xDC00}) + char16_t{0xD800},  // reversed pair
  };
  for (const auto& wide : cases) {
    tktest::LogCapture capture;
    winemu::SetLastError(0);
    std::string out = "untouched";
    EXPECT_EQ(StringLib::WideToUtf8(wide, out), kExternal);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(capture.Count(kLogTrace, "because of system status (1113/"), 1u);
  }
}

TEST(Utf16Utf8Test, IllFormedUtf8FailsAndLeavesOutUntouched) {
  const char* cases[] = {
      "\xc3\x28",          // lead byte without continuation
      "\x80",              // stray continuation
      "a\xc3",             // truncated at the end
      "\xe2\x82",          // truncated three-byte sequence
      "\xc0\xaf",          // overlong '/'
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong three-byte
      "\xf0\x80\x80\xaf",  // overlong four-byte
      "\xed\xa0\x80",      // encoded high surrogate
      "\xed\xbf\xbf",      // encoded low surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte past the range
      "\xff",
      "\xfe",
      "ok then \xe9",  // Latin-1 byte
  };
  for (const char* narrow : cases) {
    SCOPED_TRACE(narrow);
    tktest::GuardedInput input(narrow);
    WString out = u"untouched";
    EXPECT_EQ(StringLib::Utf8ToWide(input.view(), out), kExternal);
    EXPECT_EQ(out, u"untouched");
  }
}

TEST(Utf16Utf8Test, CharacterCountForms) {
  std::string out;
  EXPECT_EQ(StringLib::WideCharsToUtf8(u"abcdef", 3, out), kStatusSuccess);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(StringLib::WideCharsToUtf8(nullptr, 3, out), kStatusInvalidParameter);
  EXPECT_EQ(out, "abc");

  char* heap = nullptr;
  ASSERT_EQ(StringLib::WideCharsToUtf8Alloc(u"\u00e9t\u00e9", 3, &heap), kStatusSuccess);
  ASSERT_NE(heap, nullptr);
  EXPECT_STREQ(heap, "\xc3\xa9t\xc3\xa9");
  // An out that already holds a buffer is refused rather than overwritten.
  char* const held = heap;
  EXPECT_EQ(StringLib::WideCharsToUtf8Alloc(u"x", 1, &heap), kStatusInvalidParameter);
  EXPECT_EQ(heap, held);
  std::free(heap);

  char* none = nullptr;
  EXPECT_EQ(StringLib::WideCharsToUtf8Alloc(nullptr, 1, &none), kStatusInvalidParameter);
  EXPECT_EQ(StringLib::WideCharsToUtf8Alloc(u"x", 1, nullptr), kStatusInvalidParameter);
  const char16_t lone[] = {0xD800};
  EXPECT_EQ(StringLib::WideCharsToUtf8Alloc(lone, 1, &none), kExternal);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(StringLib::WideCharsToUtf8Alloc(u"", 0, &none), kStatusSuccess);
  EXPECT_STREQ(none, "");
  std::free(none);
}

// ---- Environment expansion ---------------------------------------------------

TEST(ExpandEnvironmentTest, ExpandsKnownNamesAndKeepsUnknownOnes) {
  const WString value = u"C:\\Tarnvik Data";
  winemu::SetEnvironmentVariableW(u"TK_STRINGLIB_TEST_DIR", &value);
  WString out;
  ASSERT_EQ(
      StringLib::ExpandEnvironmentStrings(u"%TK_STRINGLIB_TEST_DIR%\\x;%TK_NO_SUCH_VARIABLE%", out),
      kStatusSuccess);
  EXPECT_EQ(out, u"C:\\Tarnvik Data\\x;%TK_NO_SUCH_VARIABLE%");
  ASSERT_EQ(StringLib::ExpandEnvironmentStrings(u"no references", out), kStatusSuccess);
  EXPECT_EQ(out, u"no references");
  winemu::SetEnvironmentVariableW(u"TK_STRINGLIB_TEST_DIR", nullptr);

  out = u"kept";
  EXPECT_EQ(StringLib::ExpandEnvironmentStrings(u"", out), kStatusInvalidParameter);
}

// ---- Hexadecimal -------------------------------------------------------------

TEST(HexTest, BytesToHex) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  std::string out = "old";
  ASSERT_EQ(StringLib::BytesToHex(bytes, 3, out), kStatusSuccess);
  EXPECT_EQ(out, "00abff");
  ASSERT_EQ(StringLib::BytesToHex(bytes, 0, out), kStatusSuccess);
  EXPECT_EQ(out, "");
  out = "kept";
  EXPECT_EQ(StringLib::BytesToHex(nullptr, 3, out), kStatusInvalidParameter);
  EXPECT_EQ(out, "kept");
}

TEST(HexTest, HexToBytes) {
  const struct {
    const char* hex;
    NimboStatus status;
    std::string bytes;
  } cases[] = {
      {"0aFf", kStatusSuccess, "\x0a\xff"},
      {"", kStatusSuccess, ""},
      {"00", kStatusSuccess, std::string(1, '\0')},
      {"DEADbeef", kStatusSuccess, "\xde\xad\xbe\xef"},
      {"abc", kStatusUnexpectedFailure, ""},
      {"zz", kStatusUnexpectedFailure, ""},
      {"0g", kStatusUnexpectedFailure, ""},
      {"g0", kStatusUnexpectedFailure, ""},
      {" 0", kStatusUnexpectedFailure, ""},
      {"0x", kStatusUnexpectedFailure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    tktest::GuardedInput input(c.hex);
    Buffer out("untouched");
    out.wipeOnFree = true;
    ASSERT_EQ(StringLib::HexToBytes(input.view(), out), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.View(), c.bytes);
      EXPECT_TRUE(out.wipeOnFree);  // a secret stays marked
    } else {
      EXPECT_EQ(out.View(), "untouched");
      EXPECT_TRUE(out.wipeOnFree);
    }
  }
}

TEST(HexTest, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string hex;
  ASSERT_EQ(StringLib::BytesToHex(all.data(), all.size(), hex), kStatusSuccess);
  ASSERT_EQ(hex.size(), 512u);
  Buffer back;
  ASSERT_EQ(StringLib::HexToBytes(hex, back), kStatusSuccess);
  EXPECT_EQ(back.View(), all);
}

TEST(HexTest, HexToBytesKeepsTheWipeMark) {
  Buffer secret;
  secret.wipeOnFree = true;
  ASSERT_EQ(StringLib::HexToBytes("00ff10", secret), kStatusSuccess);
  EXPECT_TRUE(secret.wipeOnFree);
  EXPECT_EQ(secret.View(), std::string("\x00\xff\x10", 3));
}

}  // namespace
