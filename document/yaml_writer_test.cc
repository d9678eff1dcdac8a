// Tests of YAML writing (JSON or YAML text to block-style YAML), the write
// handler, and round trips YAML -> document -> JSON -> YAML -> document.
#include <gtest/gtest.h>

#include <string>

#include "document/quorvel_map.h"
#include "document/yaml_lib.h"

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
            "name: agent\nn:\n  x: true\n  y: null\n");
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
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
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

TEST(YamlRoundTripTest, DigitStringsComeBackAsNumbers) {
  // A JSON string of digits is written as a plain scalar, which reads back
  // as the number.
  std::string yaml;
  ASSERT_EQ(JsonTextToYaml("{\"v\":\"123\"}", 11, yaml), kOk);
  EXPECT_EQ(yaml, "v: 123\n");
  Quorvel::QuorvelMap map;
  ASSERT_EQ(ParseToMap(Buffer(yaml), map), kOk);
  uint64_t value = 0;
  int32_t kind = 0;
  ASSERT_TRUE(map.HasKey("v", &kind));
  EXPECT_EQ(kind, static_cast<int32_t>(Quorvel::ValueType::U64));
  ASSERT_EQ(map.GetU64("v", value), kOk);
  EXPECT_EQ(value, 123u);
}

}  // namespace
}  // namespace YamlLib
