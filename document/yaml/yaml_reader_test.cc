// Tests of YAML reading: the scalar typing table, collections, streams,
// aliases (the expansion cap and cycles), the nesting limit and ParseToMap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "document/yaml/yaml_lib.h"
#include "winemu/files/volumes/volumes.h"

namespace YamlLib {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

// The JSON text of a YAML text; "<status N>" when the conversion fails.
std::string ToJson(const std::string& yaml) {
  Buffer json;
  const NimboStatus status = YamlToJson(Buffer(yaml), json);
  if (status != kOk) return "<status " + std::to_string(status) + ">";
  return std::string(json.View());
}

TEST(YamlScalarTyping, ValueTable) {
  struct Case {
    const char* scalar;  // as written after "v: "
    const char* json;    // the JSON value written for it
  };
  const Case cases[] = {
      // Null.
      {"~", "null"},
      {"null", "null"},
      {"NULL", "null"},
      {"Null", "null"},
      {"'null'", "null"},
      {"\"~\"", "null"},
      {"", "null"},
      {"''", "\"\""},
      {"\"\"", "\"\""},
      // Booleans: plain only, any case; yes/no/y/n stay strings.
      {"on", "true"},
      {"ON", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"Off", "false"},
      {"False", "false"},
      {"'true'", "\"true\""},
      {"\"off\"", "\"off\""},
      {"yes", "\"yes\""},
      {"no", "\"no\""},
      {"y", "\"y\""},
      // Hexadecimal and binary.
      {"0x1F", "31"},
      {"0x1f", "31"},
      {"0X1F", "\"0X1F\""},
      {"0x1G", "\"0x1G\""},
      {"0x", "0"},
      {"0xFFFFFFFFFFFFFFFF", "-1"},
      {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"},
      {"0x10000000000000000", "-1"},  // overflow saturates, then reads as signed
      {"0b101", "5"},
      {"0b102", "\"0b102\""},
      {"'0x10'", "\"0x10\""},
      // Octal and decimal integers.
      {"0755", "493"},
      {"-07", "-7"},
      {"-010", "-8"},
      // Octal only when every digit is octal; otherwise decimal.
      {"08", "8"},
      {"09", "9"},
      {"0800", "800"},
      {"-09", "-9"},
      {"0000008", "8"},
      {"00000008", "\"00000008\""},
      {"0", "0"},
      {"0000001", "1"},
      {"00000001", "\"00000001\""},
      {"+5", "5"},
      {"+12", "12"},
      {"-12", "-12"},
      {"123", "123"},
      {"'123'", "\"123\""},
      {"\"123\"", "\"123\""},
      {"99999999999999999999", "99999999999999999999"},  // written as it stands
      // Floating numbers stay doubles at every magnitude, written as the
      // document writers write doubles.
      {"1e5", "100000.0"},
      {"1E3", "1000.0"},
      {"1.0", "1.0"},
      {"1.50", "1.5"},
      {"2.5e-3", "0.0025"},
      {"3.14159265358979", "3.14159265358979"},
      {"1e-12", "1e-12"},
      {"-1.5", "-1.5"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"1e+2", "100.0"},
      {"6.02e23", "6.02e+23"},
      {"1e20", "1e+20"},
      {"18446744073709551616.0", "1.8446744073709552e+19"},
      {"-1e300", "-1e+300"},
      {"5e-324", "4.940656458412465e-324"},
      {"1e999", "\"1e999\""},  // no finite double: kept as text
      // Not numbers.
      {"1e", "\"1e\""},
      {"e5", "\"e5\""},
      {"+", "\"+\""},
      {".", "\".\""},
      {"1.2.3", "\"1.2.3\""},
      {"1-2", "\"1-2\""},
      {"+-5", "\"+-5\""},
      {"12abc", "\"12abc\""},
      {"1_000", "\"1_000\""},
      {".inf", "\".inf\""},
      // Strings, with JSON escaping.
      {"hello world", "\"hello world\""},
      {"\"tab\\there\"", "\"tab\\there\""},
      {"\"quote\\\"d\"", "\"quote\\\"d\""},
      {"'back\\slash'", "\"back\\\\slash\""},
      {"\"cut\\0here\"", "\"cut\""},  // the text ends at its first zero byte
      {"\"caf\\u00e9\"", "\"caf\xc3\xa9\""},
      {"|\n  literal 12\n", "\"literal 12\\n\""},
      {">-\n  folded\n  123\n", "\"folded 123\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    EXPECT_EQ(ToJson(std::string("v: ") + c.scalar), std::string("{\"v\":") + c.json + "}");
  }
}

// Scalars that YAML syntax cannot hold as a plain mapping value, typed
// directly.
TEST(YamlScalarTyping, AppendScalarJsonDirectly) {
  struct Case {
    const char* text;
    bool plain;
    const char* json;
  };
  const Case cases[] = {
      {"-", true, "\"-\""},       {"+", true, "\"+\""},       {"-.", true, "\"-.\""},
      {"-0", true, "-0"},         {"+0x1", true, "\"+0x1\""}, {"-0x1", true, "\"-0x1\""},
      {"1e5-", true, "100000.0"}, {"1e-5", true, "1e-05"},    {"1e--5", true, "\"1e--5\""},
      {"", false, "\"\""},        {"", true, "null"},         {"NuLL", false, "null"},
      {"on", false, "\"on\""},    {"0b", true, "0"},          {"0b", false, "\"0b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "[";
    AppendScalarJson(out, c.text, c.plain);
    EXPECT_EQ(out, std::string("[") + c.json);
  }
}

// Every value of the typing table reads back through the JSON reader as a
// document (no fragment the JSON step refuses).
TEST(YamlScalarTyping, NumbersReadIntoADocument) {
  for (const char* scalar :
       {"6.02e23", "1e20", "1e308", "08", "0800", "5e-324", "-0.0", "1.0", "0755", "0x1F"}) {
    SCOPED_TRACE(scalar);
    Quorvel::QuorvelMap map;
    ASSERT_EQ(ParseToMap(Buffer(std::string("v: ") + scalar), map), kOk);
    int32_t kind = 0;
    ASSERT_TRUE(map.HasKey("v", &kind));
    const bool floating = std::string_view(scalar).find_first_of(".e") != std::string_view::npos;
    EXPECT_EQ(kind, static_cast<int32_t>(floating ? Quorvel::ValueType::Double
                                                  : Quorvel::ValueType::U64));
  }
}

TEST(YamlScalarTyping, StandardTagsDecideTheType) {
  struct Case {
    const char* scalar;  // as written after "v: "
    const char* json;    // the JSON value, or "<status N>" for the whole text
  };
  const Case cases[] = {
      {"!!str 123", "\"123\""},
      {"!!str true", "\"true\""},
      {"!!str null", "\"null\""},
      {"!!str ~", "\"~\""},
      {"!!str", "\"\""},
      {"!!str 0x1F", "\"0x1F\""},
      {"! 12", "\"12\""},
      {"!<tag:yaml.org,2002:str> 7", "\"7\""},
      {"!!int \"42\"", "42"},
      {"!!int '-7'", "-7"},
      {"!!int 0x1F", "31"},
      {"!!int 0755", "493"},
      {"!!int 1.5", "<status -8>"},
      {"!!int abc", "<status -8>"},
      {"!!float \"1.5\"", "1.5"},
      {"!!float 3", "3.0"},
      {"!!float '1e20'", "1e+20"},
      {"!!float .inf", "<status -8>"},
      {"!!bool \"true\"", "true"},
      {"!!bool 'off'", "false"},
      {"!!bool yes", "true"},
      {"!!bool maybe", "<status -8>"},
      {"!!null ''", "null"},
      {"!!null", "null"},
      {"!!null \"~\"", "null"},
      {"!!null x", "<status -8>"},
      // Other tags leave the typing to the rules without one.
      {"!local 12", "12"},
      {"!local '12'", "\"12\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    const std::string json = ToJson(std::string("v: ") + c.scalar);
    if (c.json[0] == '<') {
      EXPECT_EQ(json, c.json);
    } else {
      EXPECT_EQ(json, std::string("{\"v\":") + c.json + "}");
    }
  }
  // Tags on keys and in sequences.
  EXPECT_EQ(ToJson("!!int 1: a\nl: [!!str 1, !!int '2']\n"), "{\"1\":\"a\",\"l\":[\"1\",2]}");
  // A tag after an alias or in a later document is still its own node's.
  EXPECT_EQ(ToJson("a: &x 5\nb: *x\nc: !!str 5\n---\n- !!str 6\n- 6\n"),
            "{\"a\":5,\"b\":5,\"c\":\"5\"}[\"6\",6]");
}

TEST(YamlToJsonTest, CollectionKeysFailWithInvalidType) {
  tktest::LogCapture capture(kLogError);
  for (const char* yaml : {"? [a, b]\n: value\n", "{[1]: v}\n", "{? {a: 1} : v}\n",
                           "? {k: v}\n: x\n", "outer:\n  ? [a]\n  : b\n"}) {
    SCOPED_TRACE(yaml);
    Buffer json(std::string_view("previous"));
    EXPECT_EQ(YamlToJson(Buffer(std::string_view(yaml)), json), kStatusInvalidType);
    EXPECT_EQ(json.View(), "previous");
    Quorvel::QuorvelMap map;
    EXPECT_EQ(ParseToMap(Buffer(std::string_view(yaml)), map), kStatusInvalidType);
  }
  EXPECT_EQ(capture.Count(kLogError, "Yaml mapping key is a sequence or a mapping"), 10u);
}

TEST(YamlScalarTyping, KeysAreAlwaysStrings) {
  EXPECT_EQ(ToJson("1: a\n~: b\nnull: c\ntrue: d\n'q': e\n0x10: f\n"),
            "{\"1\":\"a\",\"~\":\"b\",\"null\":\"c\",\"true\":\"d\",\"q\":\"e\",\"0x10\":\"f\"}");
}

TEST(YamlScalarTyping, ConvertIntegerBase) {
  struct Case {
    const char* digits;
    int base;
    const char* decimal;
  };
  const Case cases[] = {
      {"ff", 16, "255"},
      {"FFFFFFFFFFFFFFFF", 16, "-1"},
      {"8", 8, "0"},
      {"755", 8, "493"},
      {"12x4", 10, "12"},
      {"", 16, "0"},
      {"101", 2, "5"},
      {"1102", 2, "6"},
      {"18446744073709551616", 10, "-1"},
      {"9223372036854775808", 10, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    std::string decimal = "old";
    ConvertIntegerBase(c.digits, decimal, c.base);
    EXPECT_EQ(decimal, c.decimal);
  }
}

TEST(YamlToJsonTest, Collections) {
  EXPECT_EQ(ToJson("- 1\n"), "[1]");
  EXPECT_EQ(ToJson("[]"), "[]");
  EXPECT_EQ(ToJson("{}"), "{}");
  EXPECT_EQ(ToJson("a:\n"), "{\"a\":null}");
  EXPECT_EQ(ToJson("a: [1, two, {b: ~}]\nc: {}\n"), "{\"a\":[1,\"two\",{\"b\":null}],\"c\":{}}");
  EXPECT_EQ(ToJson("outer:\n  inner:\n    - x\n    - [y, z]\n"),
            "{\"outer\":{\"inner\":[\"x\",[\"y\",\"z\"]]}}");
  EXPECT_EQ(ToJson("plain scalar"), "\"plain scalar\"");
  EXPECT_EQ(ToJson("42"), "42");
}

// Many texts that need escaping, appended to one output: the conversion's
// memory stays proportional to the text.
TEST(YamlToJsonTest, ManyEscapedScalars) {
  std::string yaml;
  std::string expected = "[";
  for (int i = 0; i < 64; ++i) {
    yaml += "- 'say \"" + std::to_string(i) + "\"'\n";
    expected += std::string(i ? "," : "") + "\"say \\\"" + std::to_string(i) + "\\\"\"";
  }
  EXPECT_EQ(ToJson(yaml), expected + "]");
}

TEST(YamlToJsonTest, StreamsAndEmptyInput) {
  EXPECT_EQ(ToJson(""), "");
  EXPECT_EQ(ToJson("# only a comment\n"), "");
  EXPECT_EQ(ToJson("a: 1\n---\nb: 2\n"), "{\"a\":1}{\"b\":2}");
  // One trailing zero byte is not part of the text.
  Buffer input(std::string_view("k: v\0", 5));
  Buffer json;
  ASSERT_EQ(YamlToJson(input, json), kOk);
  EXPECT_EQ(json.View(), "{\"k\":\"v\"}");
}

TEST(YamlToJsonTest, SyntaxErrorLeavesTheOutputUnchanged) {
  Buffer json(std::string_view("previous"));
  EXPECT_EQ(YamlToJson(Buffer(std::string_view("a: [1, 2\n")), json),
            kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(YamlToJson(Buffer(std::string_view("a: b: c\n")), json),
            kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(YamlToJson(Buffer(std::string_view("*unknown\n")), json),
            kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(YamlToJson(Buffer(std::string_view("bad: \xff\xfe\n")), json),
            kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(json.View(), "previous");
}

TEST(YamlToJsonTest, AliasIsWrittenAgainInFull) {
  EXPECT_EQ(ToJson("base: &b {x: 1, y: [a]}\ncopy: *b\n"),
            "{\"base\":{\"x\":1,\"y\":[\"a\"]},\"copy\":{\"x\":1,\"y\":[\"a\"]}}");
  EXPECT_EQ(ToJson("- &s text\n- *s\n- *s\n"), "[\"text\",\"text\",\"text\"]");
}

// A "billion laughs" document: nine levels of ten aliases each would write
// 10^9 copies of the innermost scalar. The conversion stops at the
// expansion cap with a status of its own instead of exhausting memory.
std::string AliasBomb() {
  std::string yaml =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const char below = static_cast<char>(level - 1);
    yaml += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) yaml += std::string(i ? "," : "") + "*" + below;
    yaml += "]\n";
  }
  return yaml;
}

TEST(YamlToJsonTest, AliasBombIsRefused) {
  tktest::LogCapture capture(kLogError);
  Buffer json(std::string_view("previous"));
  EXPECT_EQ(YamlToJson(Buffer(AliasBomb()), json), kStatusTooBig);
  EXPECT_EQ(json.View(), "previous");
  EXPECT_EQ(capture.Count(kLogError, "Yaml alias expansion exceeds the limit of 4194304 bytes"),
            1u);
  Quorvel::QuorvelMap map;
  EXPECT_EQ(ParseToMap(Buffer(AliasBomb()), map), kStatusTooBig);
}

TEST(YamlToJsonTest, AliasesJustUnderTheCapPass) {
  // 60 copies of a 64 KiB scalar: 3.75 MiB of expansion, under the cap;
  // 64 copies pass it.
  const auto fan_out = [](int copies) {
    std::string yaml = "big: &big " + std::string(65536, 'x') + "\nlist:\n";
    for (int i = 0; i < copies; ++i) yaml += "  - *big\n";
    return yaml;
  };
  Buffer json;
  ASSERT_EQ(YamlToJson(Buffer(fan_out(60)), json), kOk);
  EXPECT_GT(json.Size(), 61u * 65536u);
  EXPECT_EQ(YamlToJson(Buffer(fan_out(64)), json), kStatusTooBig);
}

TEST(YamlToJsonTest, SelfReferencingAliasEndsAtTheNestingLimit) {
  tktest::LogCapture capture(kLogError);
  Buffer json;
  EXPECT_EQ(YamlToJson(Buffer(std::string_view("&a [*a]")), json), Quorvel::kStatusNestingTooDeep);
  EXPECT_EQ(YamlToJson(Buffer(std::string_view("&m {k: *m}")), json),
            Quorvel::kStatusNestingTooDeep);
  EXPECT_GE(capture.Count(kLogError, "maximum nesting depth of 128"), 2u);
}

TEST(YamlToJsonTest, NestingLimitIsTheJsonReadersLimit) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  Buffer json;
  ASSERT_EQ(YamlToJson(Buffer(nested(128)), json), kOk);
  EXPECT_EQ(json.View(), nested(128));
  EXPECT_EQ(YamlToJson(Buffer(nested(129)), json), Quorvel::kStatusNestingTooDeep);
  EXPECT_EQ(YamlToJson(Buffer(nested(100000)), json), Quorvel::kStatusNestingTooDeep);
}

TEST(ParseToMapTest, MappingRootBecomesADocument) {
  Quorvel::QuorvelMap map;
  ASSERT_EQ(ParseToMap(Buffer(std::string_view("name: agent\nport: 8220\nratio: 0.5\n"
                                               "tls: on\nhosts: [a, b]\nempty:\n"
                                               "nested: {k: '123'}\n")),
                       map),
            kOk);
  EXPECT_EQ(map.ToJsonString(),
            "{\"empty\":null,\"hosts\":[\"a\",\"b\"],\"name\":\"agent\",\"nested\":{\"k\":\"123\"},"
            "\"port\":8220,\"ratio\":0.5,\"tls\":true}");
  uint64_t port = 0;
  ASSERT_EQ(map.GetU64("port", port), kOk);
  EXPECT_EQ(port, 8220u);
}

TEST(ParseToMapTest, OtherRootsAndStreamsFailWithTheReadersStatus) {
  for (const char* yaml : {"- a\n- b\n", "scalar", "", "[1, 2]"}) {
    SCOPED_TRACE(yaml);
    Quorvel::QuorvelMap map;
    EXPECT_EQ(ParseToMap(Buffer(std::string_view(yaml)), map), kStatusInvalidInput);
  }
  Quorvel::QuorvelMap map;
  EXPECT_EQ(ParseToMap(Buffer(std::string_view("a: [1,\n")), map),
            kStatusErrorOccurredDuringYamlParsing);
}

TEST(ParseToMapTest, AStreamOfSeveralDocumentsFails) {
  tktest::LogCapture capture(kLogError);
  for (const char* yaml : {"a: 1\n---\nb: 2\n", "---\na: 1\n---\nb: 2\n---\nc: 3\n",
                           "a: 1\n--- ~\n", "a: 1\n...\n---\n- x\n"}) {
    SCOPED_TRACE(yaml);
    Quorvel::QuorvelMap map;
    EXPECT_EQ(ParseToMap(Buffer(std::string_view(yaml)), map), kStatusInvalidInput);
  }
  EXPECT_EQ(capture.Count(kLogError, "documents where one is expected"), 4u);
  // One document, however it is marked, reads.
  for (const char* yaml : {"a: 1\n", "---\na: 1\n", "---\na: 1\n...\n", "%YAML 1.1\n---\na: 1\n"}) {
    SCOPED_TRACE(yaml);
    Quorvel::QuorvelMap map;
    ASSERT_EQ(ParseToMap(Buffer(std::string_view(yaml)), map), kOk);
    EXPECT_EQ(map.ToJsonString(), "{\"a\":1}");
  }
}

}  // namespace
}  // namespace YamlLib
