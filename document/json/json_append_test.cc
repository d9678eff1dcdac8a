// Tests of the JSON string and number appenders: escaping by the weight
// table (eight-byte steps included), the double forms, and appending
// without clearing.
#include "document/json/json_append.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "document/text/text_conversion.h"

namespace {

TEST(AppendJsonString, EscapesWhatTheWeightTableMarks) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"", "\"\""},
      {"plain / text \x7f \xC3\xA9", "\"plain / text \x7f \xC3\xA9\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"0123456789abcdef\n", "\"0123456789abcdef\\n\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    StringLib::AppendJsonString(out, c.text);
    EXPECT_EQ(out, std::string("x") + c.json);
  }
}

TEST(AppendJsonString, MatchesEscapeJsonForEveryByteAtEveryPosition) {
  // One special byte at each position of texts up to 40 bytes long, so the
  // eight-byte scan meets it in every lane and in the tail.
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t length = 1; length <= 40; length += 3) {
      for (size_t at = 0; at < length; at += 5) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        std::string body;
        ASSERT_EQ(StringLib::EscapeJson(text.data(), text.size(),
                                        StringLib::JsonEscapeExtra(text.data(), text.size()), body),
                  kStatusSuccess);
        std::string out;
        StringLib::AppendJsonString(out, text);
        ASSERT_EQ(out, "\"" + body + "\"") << "byte " << byte << " at " << at;
      }
    }
  }
}

TEST(AppendJsonDouble, DocumentForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2, "2.0"},
      {-3, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {999999999999999.0, "999999999999999.0"},
      {-999999999999999.0, "-999999999999999.0"},
      // Whole values that sixteen digits write without point or exponent
      // keep a decimal, so they read back as doubles.
      {1e15, "1000000000000000.0"},
      {-1e15, "-1000000000000000.0"},
      {4503599627370497.0, "4503599627370497.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-7, "1e-07"},
      {123456789.123, "123456789.123"},
      // Sixteen digits would not read back: seventeen.
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "4.940656458412465e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    StringLib::AppendJsonDouble(out, c.value);
    EXPECT_EQ(out, std::string("[") + c.text) << c.text;
    if (std::isfinite(c.value) &&
        !(c.value > -1e15 && c.value < 1e15 && std::trunc(c.value) == c.value)) {
      // printf's "%.16g", or "%.17g" where sixteen digits lose the value.
      char printed[64];
      std::snprintf(printed, sizeof(printed), "%.16g", c.value);
      if (std::strtod(printed, nullptr) != c.value) {
        std::snprintf(printed, sizeof(printed), "%.17g", c.value);
      }
      std::string expected = printed;
      if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
      EXPECT_EQ(out.substr(1), expected);
      EXPECT_EQ(std::strtod(out.c_str() + 1, nullptr), c.value);
    }
  }
}

}  // namespace
