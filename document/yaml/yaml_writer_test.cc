// Tests of YAML writing (JSON or YAML text to block-style YAML), the write
// handler, and round trips YAML -> document -> JSON -> YAML -> document.
#include <gtest/gtest.h>

#include <string>

#include "document/json/json_append.h"
#include "document/values/quorvel_map.h"
#include "document/yaml/yaml_lib.h"

namespace YamlLib {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

std::string ToYaml(const std::string& text) {
  std::string yaml;
  const NimboStatus status = JsonTextToYaml(text.data(), text.size(), yaml);
  if (status != kOk) return "<status " + std::to_string(status) + ">";
  return yaml;
}

TEST(JsonToYamlTest, BlockStyleWithPlainScalars) {
  EXPECT_EQ(ToYaml("{\"a\":[1,2],\"b\":\"\"}"), "a:\n- 1\n- 2\nb: \"\"\n");
  EXPECT_EQ(ToYaml("{\"name\":\"agent\",\"n\":{\"x\":true,\"y\":null}}"),
            "name: agent\n\"n\":\n  x: true\n  \"y\": null\n");
  EXPECT_EQ(ToYaml("[]"), "[]\n");
  EXPECT_EQ(ToYaml("{}"), "{}\n");
  // The emitter quotes what a plain scalar cannot hold.
  EXPECT_EQ(ToYaml("{\"k\":\"a: b\"}"), "k: 'a: b'\n");
  EXPECT_EQ(ToYaml("{\"k\":\"line\\nbreak\"}"), "k: 'line\n\n  break'\n");
  EXPECT_EQ(ToYaml("{\"k\":\" lead\"}"), "k: ' lead'\n");
  // Any YAML is accepted, aliases and anchors pass unchanged.
  EXPECT_EQ(ToYaml("a: &x [1]\nb: *x\n"), "a: &x\n- 1\nb: *x\n");
}

TEST(JsonToYamlTest, FailuresLeaveTheOutputUnchanged) {
  Buffer yaml(std::string_view("previous"));
  EXPECT_EQ(JsonToYaml(Buffer(), yaml), kStatusInvalidParameter);
  EXPECT_EQ(JsonToYaml(Buffer(std::string_view("{\"a\":[1,")), yaml),
            kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(yaml.View(), "previous");
  std::string text = "previous";
  EXPECT_EQ(JsonTextToYaml("{\"a\":", 5, text), kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(JsonTextToYaml(nullptr, 3, text), kStatusInvalidParameter);
  EXPECT_EQ(JsonTextToYaml("", 0, text), kStatusInvalidParameter);
  EXPECT_EQ(text, "previous");
}

TEST(JsonToYamlTest, NestingLimit) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  std::string yaml;
  EXPECT_EQ(JsonTextToYaml(nested(128).data(), 256, yaml), kOk);
  const std::string deep = nested(100000);
  EXPECT_EQ(JsonTextToYaml(deep.data(), deep.size(), yaml), Quorvel::kStatusNestingTooDeep);
}

TEST(JsonToYamlTest, WriteHandler) {
  Buffer out;
  unsigned char bytes[] = {'a', 'b'};
  EXPECT_EQ(WriteToBuffer(&out, bytes, 2), 1);
  EXPECT_EQ(WriteToBuffer(&out, bytes, 1), 1);
  EXPECT_EQ(out.View(), "aba");
  EXPECT_EQ(WriteToBuffer(nullptr, bytes, 2), 0);
  EXPECT_EQ(WriteToBuffer(&out, nullptr, 2), 0);
  EXPECT_EQ(out.View(), "aba");
}

// YAML -> document -> JSON -> YAML -> document gives the same document.
TEST(YamlRoundTripTest, DocumentSurvivesYamlAndJson) {
  const char* const texts[] = {
      "name: endpoint\nport: 8220\nratio: 0.25\nenabled: true\nnothing: ~\n",
      "outputs:\n  default:\n    hosts: [h1, h2]\n    ssl: {verify: off}\n",
      "list:\n- {a: 1}\n- {b: 'two words'}\n- {c: \"tab\\tthere\"}\n",
      "text: 'words'\nhex: 0x1F\noctal: 0755\nneg: -12\nword: yes\nempty: ''\n",
      "unicode: \"caf\\u00e9 \\u20ac\"\nquote: 'it''s'\ncolon: 'a: b'\n",
      "multi: \"line\\nbreak\\n\\n  indented\"\nlead: ' x'\ntrail: 'x '\nhash: 'a #b'\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Quorvel::QuorvelMap first;
    ASSERT_EQ(ParseToMap(Buffer(std::string_view(text)), first), kOk);
    const std::string json = first.ToJsonString();
    std::string yaml;
    ASSERT_EQ(JsonTextToYaml(json.data(), json.size(), yaml), kOk);
    Quorvel::QuorvelMap second;
    ASSERT_EQ(ParseToMap(Buffer(yaml), second), kOk) << yaml;
    EXPECT_EQ(second.ToJsonString(), json) << yaml;
  }
}

// The document a YAML text reads into, as JSON; "<status N>" on failure.
std::string ReadBack(const std::string& yaml) {
  Quorvel::QuorvelMap map;
  const NimboStatus status = ParseToMap(Buffer(yaml), map);
  if (status != kOk) return "<status " + std::to_string(status) + ">";
  return map.ToJsonString();
}

// Texts that a reader would type when written plain are quoted (a null
// word, which our reader takes as null even quoted, tagged !!str too), as
// values and as keys, and read back as the same text.
TEST(YamlRoundTripTest, TypedLookingTextsAreQuoted) {
  const struct {
    const char* text;   // the JSON string's text
    const char* value;  // the YAML written for {"v": text}
  } cases[] = {
      {"on", "\"on\""},           {"OFF", "\"OFF\""},   {"yes", "\"yes\""},
      {"No", "\"No\""},           {"y", "\"y\""},       {"true", "\"true\""},
      {"False", "\"False\""},     {"8080", "\"8080\""}, {"0755", "\"0755\""},
      {"08", "\"08\""},           {"0x1F", "\"0x1F\""}, {"1.10", "\"1.10\""},
      {"1e3", "\"1e3\""},         {"-5", "\"-5\""},     {"+1", "\"+1\""},
      {".inf", "\".inf\""},       {".5", "\".5\""},     {"2001-12-14", "\"2001-12-14\""},
      {"<<", "\"<<\""},           {"", "\"\""},         {"null", "!!str \"null\""},
      {"NULL", "!!str \"NULL\""}, {"~", "!!str \"~\""}, {"agent", "agent"},
      {"two words", "two words"}, {"v1.2", "v1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    StringLib::AppendJsonString(text, c.text);
    EXPECT_EQ(ToYaml("{\"v\":" + text + "}"), std::string("v: ") + c.value + "\n");
    EXPECT_EQ(ReadBack(ToYaml("{\"v\":" + text + "}")), "{\"v\":" + text + "}");
    const std::string keyed = "{" + text + ":1}";
    EXPECT_EQ(ReadBack(ToYaml(keyed)), keyed);
    const std::string listed = "{\"l\":[" + text + ",1]}";
    EXPECT_EQ(ReadBack(ToYaml(listed)), listed);
  }
  // Keys are text to our reader in any style: a null word needs no tag.
  EXPECT_EQ(ToYaml("{\"null\":1,\"on\":2}"), "\"null\": 1\n\"on\": 2\n");
}

// Characters that libyaml's reader refuses or folds, keys beyond its
// 1,024-character simple keys, and characters beyond the BMP: written
// double-quoted with escapes, and read back unchanged.
TEST(YamlRoundTripTest, EveryCharacterAndKeyLengthIsWritten) {
  const std::string long_key(1500, 'k');
  const struct {
    std::string json;
    const char* escape;  // in the YAML written
  } cases[] = {
      {"{\"v\":\"a\x7f"
       "b\"}",
       "\"a\\x7Fb\""},
      {"{\"v\":\"\xef\xbf\xbe\"}", "\"\\uFFFE\""},
      {"{\"v\":\"\xef\xbf\xbf\"}", "\"\\uFFFF\""},
      {"{\"v\":\"a\xc2\x85"
       "b\"}",
       "\"a\\Nb\""},
      {"{\"v\":\"a\xe2\x80\xa8"
       "b\"}",
       "\"a\\Lb\""},
      {"{\"v\":\"a\xe2\x80\xa9"
       "b\"}",
       "\"a\\Pb\""},
      {"{\"v\":\"\xc2\x80\"}", "\"\\x80\""},
      {"{\"v\":\"\xc2\x9f\"}", "\"\\x9F\""},
      {"{\"v\":\"\\ud83d\\ude00\"}", "\"\\U0001F600\""},
      {"{\"v\":\"\xf0\x9f\x98\x80\"}", "\"\\U0001F600\""},
      {"{\"v\":\"tab\\there\"}", "\"tab\\there\""},
      {"{\"\x7f\":1}", "\"\\x7F\": 1"},
      // A key with a line break is an explicit key.
      {"{\"k\xc2\x85\":1}", "? \"k\\N\"\n: 1"},
      {"{\"\xe2\x80\xa8\":1}", "? \"\\L\"\n: 1"},
      {"{\"" + long_key + "\":1}", "? "},
      {"{\"v\":\"" + long_key + "\"}", "kkkk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    const std::string yaml = ToYaml(c.json);
    EXPECT_NE(yaml.find(c.escape), std::string::npos) << yaml;
    Quorvel::QuorvelMap expected;
    ASSERT_EQ(expected.FromJson(c.json, 1), kOk);
    EXPECT_EQ(ReadBack(yaml), expected.ToJsonString()) << yaml;
  }
}

// YAML input is written as our reader reads it: values in their JSON form,
// texts quoted where they look typed, standard tags resolved.
TEST(YamlRoundTripTest, YamlInputIsWrittenAsItReads) {
  const char* const yaml =
      "a: on\nb: 0755\nc: '8080'\nd: !!str 12\ne: 1e3\nf: 'null'\ng: !!int '7'\nh: yes\n"
      "i: 08\nj: ~\nk: !local x\n";
  EXPECT_EQ(ToYaml(yaml),
            "a: true\nb: 493\nc: \"8080\"\nd: \"12\"\ne: 1000.0\nf: null\ng: 7\nh: \"yes\"\n"
            "i: 8\nj: null\nk: !local x\n");
  const std::string direct = ReadBack(yaml);
  EXPECT_EQ(ReadBack(ToYaml(yaml)), direct);
}

}  // namespace
}  // namespace YamlLib
