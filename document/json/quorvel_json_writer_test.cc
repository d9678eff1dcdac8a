// Tests of the documents' JSON text: compact output with keys in byte
// order, the escape decision by the needsEscape mark, numbers (non-finite
// doubles as null), bytes as base64 text, slices written in place, large
// outputs, and trees that are too deep or hold themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "document/json/json_append.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

std::string Json(const QuorvelAbstract& value) {
  std::string out;
  EXPECT_EQ(value.SerializeJson(out), kOk);
  return out;
}

TEST(QuorvelJsonWriter, EveryKindAloneAndInsideContainers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    QuorvelValue value;
    const char* text;
  } cases[] = {
      {MakeNull(), "null"},
      {MakeBool(true), "true"},
      {MakeBool(false), "false"},
      {MakeU64(0), "0"},
      {MakeU64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {MakeS64(-1), "-1"},
      {MakeS64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {MakeDouble(5), "5.0"},
      {MakeDouble(0.5), "0.5"},
      {MakeDouble(1e15), "1000000000000000.0"},
      {MakeDouble(nan), "null"},
      {MakeDouble(inf), "null"},
      {MakeDouble(-inf), "null"},
      {MakeString("text", false), "\"text\""},
      {MakeString("", true), "\"\""},
      {MakeVector(), "[]"},
  };
  auto vector = std::make_shared<QuorvelVector>();
  QuorvelMap map;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Json(*cases[i].value), cases[i].text) << i;
    vector->Append(cases[i].value);
    (void)map.SetValue(std::string(1, static_cast<char>('a' + i)), cases[i].value);
  }
  std::string list = "[";
  std::string object = "{";
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (i != 0) {
      list += ",";
      object += ",";
    }
    list += cases[i].text;
    object += std::string("\"") + static_cast<char>('a' + i) + "\":" + cases[i].text;
  }
  EXPECT_EQ(Json(*vector), list + "]");
  EXPECT_EQ(Json(map), object + "}");
}

TEST(QuorvelJsonWriter, CompactWithKeysInByteOrder) {
  QuorvelMap map;
  ASSERT_EQ(map.SetU64("b", 1), kOk);
  ASSERT_EQ(map.AppendBool("a", true), kOk);
  ASSERT_EQ(map.AppendNull("a"), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"a\":[true,null],\"b\":1}");

  QuorvelMap keys;
  for (const char* key : {"abc", "b", "\xC3\xA9", "B", "ab", "", "a"}) {
    ASSERT_EQ(keys.SetU64(key, 0), kOk);
  }
  EXPECT_EQ(keys.ToJsonString(),
            "{\"\":0,\"B\":0,\"a\":0,\"ab\":0,\"abc\":0,\"b\":0,\"\xC3\xA9\":0}");
  // A map that was never written, alone or nested, is an empty map.
  EXPECT_EQ(QuorvelMap().ToJsonString(), "{}");
  QuorvelMap outer;
  ASSERT_EQ(outer.SetValue("m", std::make_shared<QuorvelMap>()), kOk);
  EXPECT_EQ(outer.ToJsonString(), "{\"m\":{}}");
}

TEST(QuorvelJsonWriter, TextIsEscapedByItsMarkAndKeysAlways) {
  QuorvelMap map;
  ASSERT_EQ(map.SetStringValue("marked", std::string("q\"\n\\\x01\x7f/"), true), kOk);
  ASSERT_EQ(map.SetStringValue("unmarked", std::string("q\"\n"), false), kOk);
  ASSERT_EQ(map.SetU64("key\"\t", 1), kOk);
  EXPECT_EQ(map.ToJsonString(),
            "{\"key\\\"\\t\":1,\"marked\":\"q\\\"\\n\\\\\\u0001\x7f/\",\"unmarked\":\"q\"\n\"}");
  // The map's text setters mark what they store: cleaned text is escaped.
  QuorvelMap cleaned;
  ASSERT_EQ(cleaned.SetString("s", "a\xFF"), kOk);
  EXPECT_EQ(cleaned.ToJsonString(),
            "{\"s\":\"a\\\\xff\",\"s_raw_value\":{\"encoding\":\"UTF8\",\"value\":\"Yf8=\"}}");
}

TEST(QuorvelJsonWriter, EscapingMatchesTheStringAppenderAtEveryLength) {
  for (size_t length = 0; length < 70; ++length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>((i * 37 + length) % 128));
    QuorvelString value(std::string(text), true);
    std::string expected;
    StringLib::AppendJsonString(expected, text);
    EXPECT_EQ(Json(value), expected) << length;
  }
}

TEST(QuorvelJsonWriter, BytesAreBase64Text) {
  QuorvelMap map;
  const uint8_t bytes[] = {0x00, 0x01, 0x02, 0xFF};
  ASSERT_EQ(map.SetBinary("b", bytes, sizeof(bytes)), kOk);
  ASSERT_EQ(map.SetBinary("e", bytes, 0), kOk);
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(map.SetBinary("t", abc, 3), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"b\":\"AAEC/w==\",\"e\":\"\",\"t\":\"YWJj\"}");
}

TEST(QuorvelJsonWriter, SliceIsWrittenInPlace) {
  auto owner = std::make_shared<std::string>("hello\"world");
  QuorvelValue value;
  QuorvelString::FromSlice(value, StringSlice(owner, owner->data(), 5), false);
  QuorvelMap map;
  ASSERT_EQ(map.SetValue("s", value), kOk);
  EXPECT_EQ(map.ToJsonString(), "{\"s\":\"hello\"}");
  EXPECT_TRUE(static_cast<QuorvelString&>(*value).HoldsSlice());
}

TEST(QuorvelJsonWriter, AppendsToWhatTheStringHolds) {
  std::string out = "prefix";
  QuorvelMap map;
  ASSERT_EQ(map.SetString("k", std::string(1000, 'v')), kOk);
  ASSERT_EQ(map.SerializeJson(out), kOk);
  EXPECT_EQ(out, "prefix{\"k\":\"" + std::string(1000, 'v') + "\"}");
  ASSERT_EQ(MakeU64(7)->SerializeJson(out), kOk);
  EXPECT_EQ(out.substr(out.size() - 3), "\"}7");
}

TEST(QuorvelJsonWriter, AReusedStringKeepsItsBlock) {
  // Writing into a string that already has room must use that room, not
  // double it at every call.
  QuorvelMap map;
  ASSERT_EQ(map.SetString("k", std::string(100000, 'v')), kOk);
  std::string out;
  ASSERT_EQ(map.SerializeJson(out), kOk);
  const size_t capacity = out.capacity();
  for (int i = 0; i < 40; ++i) {
    out.clear();
    ASSERT_EQ(map.SerializeJson(out), kOk);
  }
  EXPECT_EQ(out.capacity(), capacity);
  EXPECT_EQ(out.size(), 100000u + 8);
}

TEST(QuorvelJsonWriter, LargeDocumentsMatchAPieceByPieceRendering) {
  // Over 256 KiB: the output is sized by the writer's estimate once.
  QuorvelMap map;
  std::string expected = "{";
  for (int i = 0; i < 12000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%05d", i);
    QuorvelMap entry;
    ASSERT_EQ(entry.SetS64("n", -i), kOk);
    ASSERT_EQ(entry.SetString("s", i % 7 == 0 ? "line\nbreak" : "plain"), kOk);
    ASSERT_EQ(map.SetMap(key, entry), kOk);
    if (i != 0) expected += ",";
    expected += std::string("\"") + key + "\":{\"n\":" + std::to_string(-i) +
                ",\"s\":" + (i % 7 == 0 ? "\"line\\nbreak\"" : "\"plain\"") + "}";
  }
  expected += "}";
  EXPECT_EQ(map.ToJsonString(), expected);
}

TEST(QuorvelJsonWriter, TreesTooDeepOrCyclicFailWithTheNestingStatus) {
  // 129 levels of maps: refused, with what was written before kept.
  QuorvelMap top;
  QuorvelMap level;
  level.ShareFrom(top);
  for (int i = 0; i < 128; ++i) {
    QuorvelMap child;
    ASSERT_EQ(level.GetOrAddMap("m", child), kOk);
    level.ShareFrom(child);
  }
  std::string out;
  EXPECT_EQ(top.SerializeJson(out), kStatusNestingTooDeep);
  EXPECT_EQ(out.substr(0, 10), "{\"m\":{\"m\":");
  EXPECT_EQ(top.ToJsonString(), "");
  // A map that holds itself.
  QuorvelMap cycle;
  ASSERT_EQ(cycle.SetMapShared("self", cycle), kOk);
  out.clear();
  EXPECT_EQ(cycle.SerializeJson(out), kStatusNestingCycle);
  (void)cycle.Clear();  // break the cycle so the body can go
}

}  // namespace
}  // namespace Quorvel
