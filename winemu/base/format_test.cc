/*
 * These tests pin the formatter's output for both format widths, covering argument types, padding,
 * number sizes, long results and cut buffers. The table tests build their arrays by calling
 * Format, so the conversions have all run before the first comparison, and SCOPED_TRACE names the
 * failing row. Numbers without flags, width or precision are also compared with snprintf, because
 * the formatter produces those digits itself.
 */
#include "winemu/base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace winemu {
namespace {

// Typed null pointers, so that the variadic call passes a pointer of the type that the conversion
// reads.
const char* kNullNarrow = nullptr;
const char16_t* kNullWide = nullptr;

TEST(FormatTest, NarrowFormatStringConversionsFollowWindows) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {Format("%s|%hs", "ab", "cd"), "ab|cd"},
      {Format("%S|%ls|%ws", u"ef", u"gh", u"ij"), "ef|gh|ij"},
      {Format("%S", u"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {Format("%s|%S|%hs|%ls", kNullNarrow, kNullWide, kNullNarrow, kNullWide),
       "(null)|(null)|(null)|(null)"},
      {Format("[%5s][%-5s][%.2s][%5.1S]", "ab", "ab", "abcd", u"xyz"), "[   ab][ab   ][ab][    x]"},
      {Format("[%*s][%-*s][%.*s]", 4, "a", 3, "b", 1, "cd"), "[   a][b  ][c]"},
      {Format("[%*s]", -3, "a"), "[a  ]"},  // a negative width left-justifies
      {Format("%c%C%hc%lc%wc", 'a', u'b', 'c', u'd', u'\u00e9'), "abcd\xC3\xA9"},
      {Format("[%3c][%-3c]", 'x', 'y'), "[  x][y  ]"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].expected);
  }
}

TEST(FormatTest, WideFormatStringConversionsFollowWindows) {
  struct Case {
    WString got;
    WString expected;
  };
  // The mirror image of the narrow table: bare %s and %c now take UTF-16, while %S, %C and the h
  // prefix take narrow arguments.
  const Case cases[] = {
      {Format(u"%s|%ls|%ws", u"ab", u"cd", u"ef"), u"ab|cd|ef"},
      {Format(u"%S|%hs", "gh", "ij"), u"gh|ij"},
      {Format(u"%S", "caf\xC3\xA9"), u"caf\u00e9"},  // narrow text is UTF-8
      {Format(u"%s|%S", kNullWide, kNullNarrow), u"(null)|(null)"},
      {Format(u"[%4s][%-4S][%.1s]", u"ab", "cd", u"ef"), u"[  ab][cd  ][e]"},
      {Format(u"%c%C%hc%lc", u'a', 'b', 'c', u'd'), u"abcd"},
      {Format(u"%d %u %x %I64d %%", -1, 2u, 255u, int64_t{-5}), u"-1 2 ff -5 %"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].expected);
  }
}

TEST(FormatTest, NumbersAndSizePrefixes) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // The h and hh rows keep only the low bits: 70000 - 65536 = 4464 and 300 - 256 = 44. In "%05d"
  // the sign counts towards the width, giving "-0042". 2.25 is an exact tie in binary and rounds
  // to the even digit, 2.2. "%k" consumes no argument, so the 5 is left for "%d".
  const Case cases[] = {
      {Format("%d %i %u", -42, 7, 4000000000u), "-42 7 4000000000"},
      {Format("%I64d %I64u", INT64_MIN, UINT64_MAX), "-9223372036854775808 18446744073709551615"},
      {Format("%I32d %I32u %Id %Iu", -1, 0xFFFFFFFFu, ptrdiff_t{-2}, size_t{3}),
       "-1 4294967295 -2 3"},
      {Format("%lld %llu %ld %zu %zd %jd", -1LL, 2ULL, -3L, size_t{4}, ptrdiff_t{-5}, intmax_t{6}),
       "-1 2 -3 4 -5 6"},
      {Format("%hd %hu %hhd %hhu", 70000, 70000, 300, 300), "4464 4464 44 44"},
      {Format("%x %X %#x %08x %-6x|", 0xBEEFu, 0xBEEFu, 255u, 0x1Fu, 0xAu),
       "beef BEEF 0xff 0000001f a     |"},
      {Format("%o %5d %-5d| %05d %+d % d %.3d", 8u, 42, 42, -42, 3, 3, 7),
       "10    42 42   | -0042 +3  3 007"},
      {Format("%I64x %llX", uint64_t{0xDEADBEEFCAFEULL}, 0xABCULL), "deadbeefcafe ABC"},
      {Format("%.2f %e %g %5.1f", 3.14159, 1000.0, 0.5, 2.25), "3.14 1.000000e+03 0.5   2.2"},
      {Format("100%% %%d"), "100% %d"},
      {Format("%p", reinterpret_cast<void*>(uintptr_t{0xABC})), "0000000000000ABC"},
      {Format("[%20p]", reinterpret_cast<void*>(uintptr_t{1})), "[    0000000000000001]"},
      {Format("%p", static_cast<void*>(nullptr)), "0000000000000000"},
      {Format("tail %"), "tail %"},
      {Format("%k %d", 5), "%k 5"},  // an unknown conversion stands as it is
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].expected);
  }
}

TEST(FormatTest, BareNumbersAreTheCLibrarysDigits) {
  // Conversions without flag, width or precision take a shorter way; their
  // digits stay those of the C library's own conversion.
  const uint64_t values[] = {0,          1,          9,          10,
                             0xF,        0x7FFFFFFF, 0x80000000, 0xFFFFFFFFu,
                             1ull << 32, INT64_MAX,  1ull << 63, UINT64_MAX};
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    char expected[192];
    // Values from 1ull << 63 upwards turn negative here, so the signed conversions also see
    // INT64_MIN and -1.
    const auto s = static_cast<long long>(v);
    snprintf(expected, sizeof expected, "%llx %llX %llo %llu %lld %x %d", v, v, v, v, s,
             static_cast<unsigned>(v), static_cast<int>(v));
    EXPECT_EQ(Format("%I64x %I64X %I64o %I64u %I64d %x %d", v, v, v, v, s, static_cast<unsigned>(v),
                     static_cast<int>(v)),
              expected);
    // The wide result is checked against the converted narrow one, so the two versions cannot
    // drift apart.
    EXPECT_EQ(Format(u"%I64x %I64d", v, s), Utf8ToUtf16(Format("%llx %lld", v, s)));
  }
  // A negative precision from the arguments counts as none.
  EXPECT_EQ(Format("%.*d|%.*x", -1, -7, -1, 0xAu), "-7|a");
}

// The lengths exceed the 128-byte buffer in CFormat, which forces its second pass.
TEST(FormatTest, WideAndPreciseNumbersAreNotCut) {
  // Widths and precisions beyond any scratch buffer still give the whole text.
  EXPECT_EQ(Format("%1000d", 5), std::string(999, ' ') + "5");
  EXPECT_EQ(Format("%-700x|", 0xFu), "f" + std::string(699, ' ') + "|");
  EXPECT_EQ(Format("%.600d", 1), std::string(599, '0') + "1");
  const std::string f = Format("%.700f", 1.0);
  // One digit, the point and 700 decimals make 702.
  EXPECT_EQ(f.size(), 702u);
  EXPECT_EQ(f.substr(0, 4), "1.00");
  EXPECT_EQ(Format(u"%800d", 7).size(), 800u);
}

// The pointer argument is accepted and skipped, and the target keeps its value.
TEST(FormatTest, PercentNWritesNothing) {
  int target = 1234;
  EXPECT_EQ(Format("a%nb", &target), "ab");
  EXPECT_EQ(target, 1234);
}

TEST(FormatTest, FormatToBufferCutsLikeSnprintf) {
  char buffer[8];
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), "%s", "abc"), 3u);
  EXPECT_STREQ(buffer, "abc");
  // The whole text "abcdef-12345" has 12 units; the buffer of 8 holds the first 7 and the zero.
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), "%s-%d", "abcdef", 12345), 12u);
  EXPECT_STREQ(buffer, "abcdef-");
  // A size of 1 leaves room for the terminator alone.
  EXPECT_EQ(FormatToBuffer(buffer, 1, "%s", "abc"), 3u);
  EXPECT_STREQ(buffer, "");
  // A null buffer with size 0 only measures the text.
  EXPECT_EQ(FormatToBuffer(static_cast<char*>(nullptr), 0, "%d", 123456), 6u);

  char16_t wide[4];
  // The size is in char16_t units, not bytes: 4 units hold "abc" and the zero. A result equal to
  // the size already means that the text was cut.
  EXPECT_EQ(FormatToBuffer(wide, 4, u"%s%S", u"ab", "cd"), 4u);
  EXPECT_EQ(WString(wide), u"abc");
  EXPECT_EQ(Format(static_cast<const char*>(nullptr)), "");
}

}  // namespace
}  // namespace winemu
