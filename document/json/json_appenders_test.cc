/*
 * Checks the exact bytes that the JSON text appenders add to a string, for Unicode text, the null
 * literal and named objects of text values. Several cases start from a non-empty string, so an
 * appender that cleared or overwrote its output would fail. Text without a UTF-8 form is also
 * checked through captured trace lines, because the two quotes alone look like an empty text.
 */
#include "document/json/json_appenders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "document/buffer.h"

namespace StringLib {
namespace {

TEST(JsonAppendersTest, UnicodeStringIsQuotedAndEscapedInEveryEncoding) {
  struct Case {
    Unicode text;
    std::string expected;
  };
  const Case cases[] = {
      {Unicode(std::string_view("plain")), "\"plain\""},
      {Unicode(std::string_view("")), "\"\""},
      {Unicode(), "\"\""},
      {Unicode(std::string_view("q\"b\\n\nt\tc\x01/\x7f")), "\"q\\\"b\\\\n\\nt\\tc\\u0001/\x7f\""},
      {Unicode(WStringView(u"caf\u00e9 \u20ac")), "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {Unicode(WStringView(u"line\r\n")), "\"line\\r\\n\""},
      {Unicode(Buffer(std::string_view("\0A\0\"", 4)), 3), "\"A\\\"\""},  // UTF-16BE
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string out;
    AppendJsonUnicodeString(out, cases[i].text);
    EXPECT_EQ(out, cases[i].expected);
  }
}

TEST(JsonAppendersTest, UnicodeStringWithoutUtf8FormGivesTwoQuotesAndATrace) {
  tktest::LogCapture capture;
  std::string out = "[";
  // 0xD800 is a high surrogate and u'b' cannot complete the pair.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  AppendJsonUnicodeString(out, Unicode(WStringView(lone)));
  EXPECT_EQ(out, "[\"\"");
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid parameter)"), 1u);

  out.clear();
  AppendJsonUnicodeString(out, Unicode(Buffer(std::string_view("abc")), 9));
  EXPECT_EQ(out, "\"\"");
  // The capture still holds the first trace, so the count is cumulative.
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid parameter)"), 2u);
}

TEST(JsonAppendersTest, NullAppendsTheLiteral) {
  std::string out = "[1,";
  AppendJsonNull(out);
  EXPECT_EQ(out, "[1,null");
}

TEST(JsonAppendersTest, StringObjectIsWrittenInKeyOrderWithoutBlanks) {
  std::map<std::string, Unicode> values;
  // Inserted out of order, yet "a" must come out first.
  values.emplace("b", Unicode(std::string_view("2")));
  values.emplace("a", Unicode(WStringView(u"one \"1\"")));
  values.emplace("k\n", Unicode(std::string_view("")));
  std::string out = "{\"x\":1,";
  AppendJsonStringObject(out, "fields\t", values);
  EXPECT_EQ(out, "{\"x\":1,\"fields\\t\":{\"a\":\"one \\\"1\\\"\",\"b\":\"2\",\"k\\n\":\"\"}");
}

// Many escaped texts appended to one output keep its room proportional to
// its length.
TEST(JsonAppendersTest, ManyEscapedValuesKeepTheOutputSmall) {
  std::map<std::string, Unicode> values;
  for (int i = 0; i < 64; ++i) {
    values.emplace("k\"" + std::to_string(100 + i), Unicode(std::string_view("v\n")));
  }
  std::string out;
  AppendJsonStringObject(out, "many\t", values);
  // 11 is "many\t":{ with its closing brace; each entry takes 8 for the key, 1 for the colon and 5
  // for the value; 63 commas separate 64 entries.
  EXPECT_EQ(out.size(), 11u + 64u * 14u + 63u);
  EXPECT_LT(out.capacity(), 64u * 1024u);
}

TEST(JsonAppendersTest, EmptyStringObject) {
  std::string out;
  AppendJsonStringObject(out, "labels", {});
  EXPECT_EQ(out, "\"labels\":{}");
}

}  // namespace
}  // namespace StringLib
