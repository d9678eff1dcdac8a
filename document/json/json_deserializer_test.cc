// Tests of the JSON reader: accepted and refused texts with their statuses,
// number typing at the 64-bit and double boundaries, unescaping (surrogate
// pairs combined, unpaired surrogates stored as U+FFFD with their UTF-16
// companion), the nesting limit against hostile depth, sharing of the input
// copy, and what a failed parse leaves behind.
#include "document/json/json_deserializer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "document/guarded_input_test_util.h"
#include "document/utf/unicode.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

std::string Json(const QuorvelMap& map) {
  std::string out;
  EXPECT_EQ(map.ToJson(out), kOk);
  return out;
}

NimboStatus Parse(std::string_view text, QuorvelMap& map, int share = 1) {
  return JsonDeserializer::Deserialize(text, map, share);
}

// The bytes of text as escaped C-like hex, for readable failures.
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(JsonDeserializer, AcceptedTextsAndWhatTheyHold) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"{}", "{}"},
      {" \t\r\n{ \n}", "{}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"{ \"b\" : 1 , \"a\" : [ true , null ] }", "{\"a\":[true,null],\"b\":1}"},
      {"{\"a\":{},\"b\":[],\"c\":false,\"d\":null,\"e\":\"\"}",
       "{\"a\":{},\"b\":[],\"c\":false,\"d\":null,\"e\":\"\"}"},
      {"{\"l\":[{\"b\":1},{\"c\":\"x\"}]}", "{\"l\":[{\"b\":1},{\"c\":\"x\"}]}"},
      {"{\"a\":[1,-2,2.5,\"s\",false,null,{}]}", "{\"a\":[1,-2,2.5,\"s\",false,null,{}]}"},
      // Text after the top object is not read.
      {"{\"a\":\"x\"} trailing ]]", "{\"a\":\"x\"}"},
      {"{\"a\":1}{\"b\":2}", "{\"a\":1}"},
      // The text ends at its first NUL byte.
      {std::string("{\"a\":1}\0{", 9), "{\"a\":1}"},
      // A repeated key keeps the later value; repeated arrays are joined.
      {"{\"a\":1,\"a\":\"two\"}", "{\"a\":\"two\"}"},
      {"{\"a\":[1],\"a\":[2,3]}", "{\"a\":[1,2,3]}"},
      {"{\"a\":\"x\",\"a\":[]}", "{\"a\":[]}"},
      // Members after ascending ones that repeat a key, come out of order,
      // or follow an array keep the same rules.
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"{\"b\":1,\"c\":{\"x\":1},\"a\":3,\"d\":4}", "{\"a\":3,\"b\":1,\"c\":{\"x\":1},\"d\":4}"},
      {"{\"a\":[1],\"b\":2,\"a\":[2],\"c\":3}", "{\"a\":[1,2],\"b\":2,\"c\":3}"},
      {"{\"a\":1,\"b\":\"\\ud800\",\"c\":2,\"a\":4}",
       "{\"a\":4,\"b\":\"\xEF\xBF\xBD\",\"b_raw_value\":{\"encoding\":\"UTF16LE\",\"value\":\"ANg="
       "\"},"
       "\"c\":2}"},
      // Keys of any text, the empty key included, stored in byte order.
      {"{\"b\":1,\"\":2,\"B\":3,\"\\u00e9\":4}", "{\"\":2,\"B\":3,\"b\":1,\"\xC3\xA9\":4}"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    QuorvelMap map;
    ASSERT_EQ(Parse(cases[i].text, map), kOk);
    EXPECT_EQ(Json(map), cases[i].json);
  }
}

TEST(JsonDeserializer, CompanionsReadInBulkAreStillKnownToTheSetters) {
  // Clean text written later to the key drops the companion read with it.
  QuorvelMap map;
  ASSERT_EQ(Parse("{\"a\":1,\"k_raw_value\":\"r\"}", map), kOk);
  ASSERT_EQ(map.SetString("k", "clean"), kOk);
  EXPECT_EQ(Json(map), "{\"a\":1,\"k\":\"clean\"}");
}

TEST(JsonDeserializer, RefusedTextsAndTheirStatuses) {
  const struct {
    std::string text;
    NimboStatus status;
  } cases[] = {
      {"", kStatusInvalidInput},
      {"   \n", kStatusInvalidInput},
      {std::string("\0{}", 3), kStatusInvalidInput},
      {"[1,2]", kStatusInvalidInput},
      {"\"x\"", kStatusInvalidInput},
      {"1", kStatusInvalidInput},
      {"\x01{}", kStatusInvalidInput},
      {"{", kStatusInvalidInput},
      {"{\"a\"}", kStatusInvalidInput},
      {"{\"a\":}", kStatusInvalidInput},
      {"{\"a\" 1}", kStatusInvalidInput},
      {"{\"a\":1,}", kStatusInvalidInput},
      {"{\"a\":1", kStatusInvalidInput},
      {"{\"a\":1 \"b\":2}", kStatusInvalidInput},
      {"{,}", kStatusInvalidInput},
      {"{a:1}", kStatusInvalidInput},
      {"{'a':1}", kStatusInvalidInput},
      {"{\"a\":[1,]}", kStatusInvalidInput},
      {"{\"a\":[,1]}", kStatusInvalidInput},
      {"{\"a\":[1", kStatusInvalidInput},
      {"{\"a\":[1 2]}", kStatusInvalidInput},
      {"{\"a\":[[1]]}", kStatusInvalidInput},
      {"{\"a\":tru}", kStatusInvalidInput},
      {"{\"a\":fals}", kStatusInvalidInput},
      {"{\"a\":nul}", kStatusInvalidInput},
      {"{\"a\":True}", kStatusInvalidInput},
      {"{\"a\":+1}", kStatusInvalidInput},
      {"{\"a\":01}", kStatusInvalidInput},
      {"{\"a\":-01}", kStatusInvalidInput},
      {"{\"a\":0x5}", kStatusInvalidInput},
      {"{\"a\":1.}", kStatusInvalidInput},
      // A point takes a digit also before an exponent.
      {"{\"a\":2.e3}", kStatusInvalidInput},
      {"{\"a\":2.e+3}", kStatusInvalidInput},
      {"{\"a\":0.e1}", kStatusInvalidInput},
      {"{\"a\":-1.E-2}", kStatusInvalidInput},
      {"{\"a\":[1.e5]}", kStatusInvalidInput},
      {"{\"a\":.5}", kStatusInvalidInput},
      {"{\"a\":-}", kStatusInvalidInput},
      {"{\"a\":-x}", kStatusInvalidInput},
      {"{\"a\":1e}", kStatusInvalidInput},
      {"{\"a\":Infinity}", kStatusInvalidInput},
      {"{\"a\":NaN}", kStatusInvalidInput},
      {"{\"a\":\"abc}", kStatusInvalidInput},
      {"{\"a\":\"abc\\", kStatusInvalidInput},
      {"{\"a\":\"\\u12G4\"}", kStatusInvalidInput},
      {"{\"a\":\"\\u12\"}", kStatusInvalidInput},
      {"{\"a\":\"\\u", kStatusInvalidInput},
      {"{\"\\u00zz\":1}", kStatusInvalidInput},
      // Input that is not well-formed UTF-8: a stray byte, an overlong
      // form, an encoded surrogate, a truncated sequence.
      {"{\"a\":\"\xFF\"}", kStatusInvalidInput},
      {"{\"a\":\"\xC0\xAF\"}", kStatusInvalidInput},
      {"{\"a\":\"\xED\xA0\x80\"}", kStatusInvalidInput},
      {"{\"a\":\"\xE2\x82\"}", kStatusInvalidInput},
      // The key holds another kind where an array is stored.
      {"{\"a\":\"x\",\"a\":[1]}", kStatusInvalidType},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << i << ": " << Hex(cases[i].text));
    QuorvelMap map;
    EXPECT_EQ(Parse(cases[i].text, map), cases[i].status);
    QuorvelMap unshared;
    EXPECT_EQ(Parse(cases[i].text, unshared, 0), cases[i].status);
  }
  // An empty view without storage (the text of an empty byte buffer, say)
  // is refused like any empty text (the undefined-behaviour sanitizer
  // checks that nothing reads through its null pointer).
  for (int share : {1, 0}) {
    QuorvelMap map;
    EXPECT_EQ(map.FromJson(std::string_view(), share), kStatusInvalidInput);
  }
}

TEST(JsonDeserializer, NumbersAreTypedFromTheirText) {
  const struct {
    const char* text;
    ValueType type;
    uint64_t u;
    int64_t s;
    double d;
  } cases[] = {
      {"5", ValueType::U64, 5, 0, 0},
      {"0", ValueType::U64, 0, 0, 0},
      {"-0", ValueType::U64, 0, 0, 0},
      {"-5", ValueType::S64, 0, -5, 0},
      {"18446744073709551615", ValueType::U64, std::numeric_limits<uint64_t>::max(), 0, 0},
      {"9223372036854775808", ValueType::U64, 9223372036854775808ULL, 0, 0},
      {"-9223372036854775808", ValueType::S64, 0, std::numeric_limits<int64_t>::min(), 0},
      {"5.0", ValueType::Double, 0, 0, 5.0},
      {"1e3", ValueType::Double, 0, 0, 1000.0},
      {"1E+3", ValueType::Double, 0, 0, 1000.0},
      {"1.5e-2", ValueType::Double, 0, 0, 0.015},
      {"-0.0", ValueType::Double, 0, 0, -0.0},
      {"0.1", ValueType::Double, 0, 0, 0.1},
      {"1.7976931348623157e308", ValueType::Double, 0, 0, DBL_MAX},
      {"2.2250738585072014e-308", ValueType::Double, 0, 0, DBL_MIN},
      // Subnormal doubles, down to the smallest one.
      {"2.225e-308", ValueType::Double, 0, 0, 2.225e-308},
      {"1e-310", ValueType::Double, 0, 0, 1e-310},
      {"5e-324", ValueType::Double, 0, 0, std::numeric_limits<double>::denorm_min()},
      {"-4.9406564584124654e-324", ValueType::Double, 0, 0,
       -std::numeric_limits<double>::denorm_min()},
      {"0e-400", ValueType::Double, 0, 0, 0.0},
      {"123456789012345678901234567890.0", ValueType::Double, 0, 0, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QuorvelMap map;
    const std::string text = std::string("{\"n\":") + c.text + "}";
    ASSERT_EQ(Parse(text, map), kOk);
    QuorvelAbstract* value = nullptr;
    ASSERT_EQ(map.GetValuePtr("n", value), kOk);
    ASSERT_EQ(value->Type(), c.type);
    switch (c.type) {
      case ValueType::U64:
        EXPECT_EQ(static_cast<QuorvelU64*>(value)->Value(), c.u);
        break;
      case ValueType::S64:
        EXPECT_EQ(static_cast<QuorvelS64*>(value)->Value(), c.s);
        break;
      default: {
        const double d = static_cast<QuorvelDouble*>(value)->Value();
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(std::signbit(d), std::signbit(c.d));
        break;
      }
    }
  }
}

TEST(JsonDeserializer, NumbersBeyondTheRangesFailWithTheirErrorLines) {
  const struct {
    std::string text;
    const char* line;
  } cases[] = {
      {"18446744073709551616", "Full precision assumption violated."},
      {"-9223372036854775809", "Full precision assumption violated."},
      {"99999999999999999999999", "Full precision assumption violated."},
      {"1e309", "Number is too large or too negative or too small(1e309)"},
      {"-1e309", "Number is too large or too negative or too small(-1e309)"},
      {"2e-324", "Number is too large or too negative or too small(2e-324)"},
      {"1e-400", "Number is too large or too negative or too small(1e-400)"},
      {"1" + std::string(400, '0'), "Number is too large or too negative or too small(1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tktest::LogCapture log(kLogError);
    QuorvelMap map;
    EXPECT_EQ(Parse("{\"n\":" + c.text + "}", map), kStatusInvalidInput);
    EXPECT_EQ(log.Count(kLogError, c.line), 1u);
  }
}

TEST(JsonDeserializer, EscapesAreUnescaped) {
  const struct {
    const char* body;  // between the quotes of a member value
    std::string text;  // the stored bytes
  } cases[] = {
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
      {"a\\u0000b", std::string("a\0b", 3)},
      // A surrogate pair gives the one character it encodes (four bytes).
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"x\\uD834\\uDD1Ey", "x\xF0\x9D\x84\x9Ey"},
      // An unknown escape is dropped, with the whole character after the
      // backslash.
      {"a\\qb", "ab"},
      {"\\q", ""},
      {"\\qabc", "abc"},
      {"a\\\xC3\xA9z", "az"},
      {"a\\\xF0\x9F\x98\x80z", "az"},
      // Bytes below 0x20 are taken as they are.
      {"tab\there", "tab\there"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (int share : {0, 1}) {
      QuorvelMap map;
      ASSERT_EQ(Parse(std::string("{\"s\":\"") + c.body + "\"}", map, share), kOk);
      std::string text;
      ASSERT_EQ(map.GetString("s", text), kOk);
      EXPECT_EQ(Hex(text), Hex(c.text));
      EXPECT_FALSE(map.HasKey("s_raw_value"));
    }
  }
}

TEST(JsonDeserializer, UnpairedSurrogatesBecomeReplacementsWithUtf16Companions) {
  const struct {
    const char* body;
    std::string text;
    std::string units;  // the companion's UTF-16LE bytes
  } cases[] = {
      {"\\ud800", "\xEF\xBF\xBD", std::string("\x00\xD8", 2)},
      {"x\\udc00y", "x\xEF\xBF\xBDy", std::string("x\x00\x00\xDCy\x00", 6)},
      // A high surrogate followed by an escape that is not a low one.
      {"\\ud800\\u0041",
       "\xEF\xBF\xBD"
       "A",
       std::string("\x00\xD8\x41\x00", 4)},
      // Two high surrogates, then a pair: only the first is unpaired.
      {"\\ud800\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80",
       std::string("\x00\xD8\x3D\xD8\x00\xDE", 6)},
      {"\xC3\xA9\\udfff", "\xC3\xA9\xEF\xBF\xBD", std::string("\xE9\x00\xFF\xDF", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    QuorvelMap map;
    ASSERT_EQ(Parse(std::string("{\"s\":\"") + c.body + "\",\"t\":\"plain\"}", map), kOk);
    std::string text;
    ASSERT_EQ(map.GetString("s", text), kOk);
    EXPECT_EQ(Hex(text), Hex(c.text));
    StringLib::Unicode raw;
    ASSERT_EQ(map.GetRawValue("s", raw), kOk);
    EXPECT_EQ(raw.Encoding(), ::Unicode::kEncodingUtf16LE);
    Buffer bytes;
    ASSERT_EQ(raw.GetRawBytes(bytes), kOk);
    EXPECT_EQ(Hex(bytes.View()), Hex(c.units));
    // The document stays valid UTF-8 and writes as valid JSON.
    const std::string json = Json(map);
    EXPECT_EQ(::Unicode::ValidateUtf8(reinterpret_cast<const uint8_t*>(json.data()), json.size()),
              kOk);
  }
}

TEST(JsonDeserializer, UnpairedSurrogatesInListsAndKeys) {
  QuorvelMap map;
  ASSERT_EQ(Parse("{\"l\":[\"a\",\"\\udc00\",\"b\"],\"\\ud800k\":1}", map), kOk);
  EXPECT_EQ(Json(map),
            "{\"l\":[\"a\",\"\xEF\xBF\xBD\",\"b\"],"
            "\"l_raw_value\":[{\"encoding\":\"UTF16LE\",\"raw_value_for_index\":1,"
            "\"value\":\"ANw=\"}],"
            "\"\xEF\xBF\xBDk\":1}");
}

TEST(JsonDeserializer, EscapedTextIsWrittenBackEscaped) {
  const char* texts[] = {
      "{\"a\":\"x\\\"y\\\\z\"}",
      "{\"a\":\"\\u0001\\u001f\\b\\n\"}",
      "{\"a\\\"b\":\"k\"}",
      "{\"a\":[\"\\t\",\"plain\"]}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    QuorvelMap map;
    ASSERT_EQ(Parse(text, map), kOk);
    EXPECT_EQ(Json(map), text);
  }
  // A raw control byte inside a string is stored and written escaped.
  QuorvelMap map;
  ASSERT_EQ(Parse("{\"a\":\"tab\there\"}", map), kOk);
  EXPECT_EQ(Json(map), "{\"a\":\"tab\\there\"}");
}

TEST(JsonDeserializer, SharingMakesSlicesThatOutliveTheInput) {
  QuorvelMap map;
  {
    std::string text = "{\"plain\":\"some text\",\"esc\":\"a\\nb\",\"l\":[\"x\",\"y\\ty\"]}";
    ASSERT_EQ(Parse(text, map, 1), kOk);
    text.assign(text.size(), '#');  // the caller's text may change or go
  }
  QuorvelAbstract* value = nullptr;
  ASSERT_EQ(map.GetValuePtr("plain", value), kOk);
  EXPECT_TRUE(static_cast<QuorvelString*>(value)->HoldsSlice());
  // Unescaped text lives in the value arena as well: a slice too.
  ASSERT_EQ(map.GetValuePtr("esc", value), kOk);
  EXPECT_TRUE(static_cast<QuorvelString*>(value)->HoldsSlice());
  EXPECT_EQ(static_cast<QuorvelString*>(value)->View(), "a\nb");
  QuorvelVector* list = nullptr;
  ASSERT_EQ(map.GetVector("l", list), kOk);
  EXPECT_TRUE(static_cast<QuorvelString&>(*list->Elements()[0]).HoldsSlice());
  EXPECT_TRUE(static_cast<QuorvelString&>(*list->Elements()[1]).HoldsSlice());
  EXPECT_EQ(Json(map), "{\"esc\":\"a\\nb\",\"l\":[\"x\",\"y\\ty\"],\"plain\":\"some text\"}");
  std::string text;
  ASSERT_EQ(map.GetString("plain", text), kOk);
  EXPECT_EQ(text, "some text");

  QuorvelMap copied;
  ASSERT_EQ(Parse("{\"plain\":\"some text\"}", copied, 0), kOk);
  ASSERT_EQ(copied.GetValuePtr("plain", value), kOk);
  EXPECT_FALSE(static_cast<QuorvelString*>(value)->HoldsSlice());
}

TEST(JsonDeserializer, LargeTextsWithEscapesSpanSeveralDecodeBlocks) {
  // Over 64 KiB of escaped text: the decode arena takes several blocks, and
  // texts longer than a block get their own.
  QuorvelMap source;
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%05d", i);
    ASSERT_EQ(source.SetString(key, "line " + std::to_string(i) + "\n\"quoted\"\tend"), kOk);
  }
  ASSERT_EQ(source.SetString("long", std::string(70000, 'x') + "\n" + std::string(10, 'y')), kOk);
  const std::string json = Json(source);
  QuorvelMap map;
  ASSERT_EQ(Parse(json, map), kOk);
  EXPECT_EQ(Json(map), json);
  EXPECT_EQ(map.Compare(source), 0);
}

TEST(JsonDeserializer, ValuesOutliveTheirDocumentAndMayBeReleasedElsewhere) {
  QuorvelValue kept;
  QuorvelValue text;
  {
    QuorvelMap map;
    ASSERT_EQ(Parse("{\"m\":{\"n\":5,\"s\":\"a\\tb\"},\"t\":\"plain\"}", map), kOk);
    ASSERT_EQ(map.GetValueShared("m", kept), kOk);
    ASSERT_EQ(map.GetValueShared("t", text), kOk);
  }
  const QuorvelMap& nested = static_cast<const QuorvelMap&>(*kept);
  EXPECT_EQ(nested.ToJsonString(), "{\"n\":5,\"s\":\"a\\tb\"}");
  std::thread releaser([&] {
    kept.reset();
    std::string value;
    EXPECT_EQ(text->GetString(value), kOk);
    EXPECT_EQ(value, "plain");
    text.reset();
  });
  releaser.join();
}

TEST(JsonDeserializer, NestingLimitCountsObjectsAndArrays) {
  // depth objects, the top one included.
  const auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    text.append(depth - 1, '}');
    return text;
  };
  {
    QuorvelMap map;
    EXPECT_EQ(Parse(objects(128), map), kOk);
  }
  {
    tktest::LogCapture log(kLogError);
    QuorvelMap map;
    EXPECT_EQ(Parse(objects(129), map), kStatusInvalidInput);
    EXPECT_EQ(log.Count(kLogError, "JSON object exceeds the maximum nesting depth of 128"), 1u);
  }
  // Arrays count as levels: 63 object/array pairs hold 126 levels.
  const auto mixed = [](const char* inner) {
    std::string text;
    for (size_t i = 0; i < 63; ++i) text += "{\"a\":[";
    text += inner;
    for (size_t i = 0; i < 63; ++i) text += "]}";
    return text;
  };
  {
    QuorvelMap map;
    EXPECT_EQ(Parse(mixed("{\"b\":[]}"), map), kOk);  // levels 127 and 128
  }
  {
    tktest::LogCapture log(kLogError);
    QuorvelMap map;
    EXPECT_EQ(Parse(mixed("{\"a\":{\"b\":[]}}"), map), kStatusInvalidInput);  // array 129th
    EXPECT_EQ(log.Count(kLogError, "JSON array exceeds the maximum nesting depth of 128"), 1u);
  }
}

TEST(JsonDeserializer, HostileDepthFailsWithoutDeepRecursion) {
  // A megabyte of openers: refused at the limit, not by running out of
  // stack.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  std::string arrays = "{\"a\":" + std::string(1000000, '[');
  QuorvelMap map;
  EXPECT_EQ(Parse(objects, map), kStatusInvalidInput);
  EXPECT_EQ(Parse(arrays, map), kStatusInvalidInput);
}

TEST(JsonDeserializer, FailureKeepsWhatWasStoredAndRefusalLeavesTheMapAlone) {
  QuorvelMap map;
  ASSERT_EQ(map.SetU64("old", 1), kOk);
  // Not an object: the map is untouched.
  EXPECT_EQ(Parse("[1]", map), kStatusInvalidInput);
  EXPECT_EQ(Json(map), "{\"old\":1}");
  // An object replaces the content, seen through a sharing map too.
  QuorvelMap sharer;
  sharer.ShareFrom(map);
  ASSERT_EQ(Parse("{\"new\":2}", map), kOk);
  EXPECT_EQ(Json(sharer), "{\"new\":2}");
  // A syntax error keeps the members read before it; a failed nested map is
  // not stored.
  EXPECT_EQ(Parse("{\"a\":1,\"m\":{\"x\":1,\"y\":},\"b\":2}", map), kStatusInvalidInput);
  EXPECT_EQ(Json(map), "{\"a\":1}");
  EXPECT_EQ(Parse("{\"a\":1,\"l\":[1,2,x]}", map), kStatusInvalidInput);
  EXPECT_EQ(Json(map), "{\"a\":1,\"l\":[1,2]}");
}

TEST(JsonDeserializer, ReadsNoByteBeyondTheInput) {
  // Unshared reading works on the caller's bytes in place; inputs that end
  // inside every kind of token must not be read past their end.
  const char* texts[] = {
      "{\"a\":\"0123456789abcdef0123",
      "{\"a\":\"\\",
      "{\"a\":\"\\u00",
      "{\"a\":12345678901",
      "{\"a\":1.5e",
      "{\"a\":tr",
      "{\"a\":[1,2",
      "{\"abcdefghijklmnop",
      "{\"a\":\"\\ud800\\u",
      "{\"a\":\"\\ud800\\udc",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    tktest::GuardedInput input(text);
    QuorvelMap map;
    EXPECT_EQ(Parse(input.view(), map, 0), kStatusInvalidInput);
    EXPECT_EQ(Parse(input.view(), map, 1), kStatusInvalidInput);
  }
}

TEST(JsonDeserializer, StepsReportUnexpectedTokens) {
  JsonDeserializer reader;
  ASSERT_EQ(reader.Init("  [", 1), kOk);
  QuorvelMap map;
  EXPECT_EQ(reader.ParseObject(kMaxNestingDepth, map, 1), kStatusUnexpectedFailure);
  EXPECT_EQ(reader.ParseArray(0, map, "k", 1), kStatusInvalidInput);
  bool flag = false;
  EXPECT_EQ(reader.ReadBool(flag), kStatusUnexpectedFailure);
  EXPECT_EQ(reader.ReadNull(), kStatusUnexpectedFailure);
  EXPECT_EQ(reader.ReadLiteral(nullptr, 0), kStatusUnexpectedFailure);
  std::string text;
  EXPECT_EQ(reader.ReadString(text, nullptr), kStatusInvalidInput);
  reader.Reset();
  EXPECT_EQ(reader.data, nullptr);
  EXPECT_EQ(reader.ReadString(text, nullptr), kStatusUnexpectedFailure);
  EXPECT_EQ(reader.Peek(), kJsonClassEnd);
}

}  // namespace
}  // namespace Quorvel
