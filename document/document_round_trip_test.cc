// Round trips of generated documents through every format the library
// writes: JSON, MessagePack and YAML (the YAML also read by the YAML 1.2
// core-schema rules, as other YAML readers read it). The documents come from
// a fixed-seed generator: maps and vectors nested to depths up to the limit,
// texts made of the characters and the typed-looking words that writers
// tend to get wrong, integers at the 64-bit extremes, doubles from the
// subnormals to the largest, booleans and nulls. Whatever one writer
// writes, its reader must give back the same document.
#include <gtest/gtest.h>
#include <yaml.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "document/json/json_append.h"
#include "document/values/quorvel_map.h"
#include "document/yaml/yaml_lib.h"

namespace Quorvel {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

// Texts that look typed to some reader, or that hold characters a writer
// must escape, quote or carry unchanged.
const char* const kAwkwardTexts[] = {
    "on",
    "off",
    "On",
    "OFF",
    "yes",
    "no",
    "Yes",
    "NO",
    "y",
    "n",
    "Y",
    "N",
    "true",
    "False",
    "TRUE",
    "null",
    "Null",
    "NULL",
    "~",
    "",
    "8080",
    "0755",
    "08",
    "0x1F",
    "0b101",
    "0o17",
    "1.10",
    "1e3",
    "1E+3",
    "-1",
    "+1",
    "-",
    ".",
    ".5",
    "5.",
    ".inf",
    "-.inf",
    ".nan",
    "NaN",
    "1_000",
    "12:30:00",
    "2001-12-14",
    "2001-12-14t21:59:43.10-05:00",
    "<<",
    "=",
    "!tag",
    "&anchor",
    "*alias",
    "a: b",
    "a #b",
    "#c",
    "- x",
    "? q",
    "[x]",
    "{y}",
    "'",
    "\"",
    "\\",
    " lead",
    "trail ",
    "  ",
    "line\nbreak",
    "\n",
    "a\n",
    "\nb",
    "tab\there",
    "cr\rhere",
    "\x7f",
    "x\x7fy",
    "\x01",
    "\x1b",
    "\xc2\x80",
    "\xc2\x85",
    "a\xc2\x85"
    "b",
    "\xc2\x9f",
    "\xc2\xa0",
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\xef\xbb\xbf",
    "\xef\xbf\xbe",
    "\xef\xbf\xbf",
    "\xef\xbf\xbd",
    "\xf0\x9f\x98\x80",
    "caf\xc3\xa9",
    "\xe2\x82\xac",
    "\xf4\x8f\xbf\xbf",
    "plain words",
    "key_like",
    "%percent",
    "@at",
    "`tick",
    "|pipe",
    ">fold",
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }

  std::string Text() {
    switch (Below(4)) {
      case 0:
      case 1:
        return kAwkwardTexts[Below(std::size(kAwkwardTexts))];
      case 2: {
        // Pieces of awkward texts and letters run together.
        std::string text;
        for (uint64_t i = Below(6); i > 0; --i) {
          text += Below(2) == 0 ? kAwkwardTexts[Below(std::size(kAwkwardTexts))]
                                : std::string(1, static_cast<char>('a' + Below(26)));
        }
        return text;
      }
      default:
        // Long texts: keys beyond libyaml's 1,024-character simple keys.
        return Below(8) == 0 ? std::string(1000 + Below(200), static_cast<char>('a' + Below(26)))
                             : "w" + std::to_string(Below(1000));
    }
  }

  std::string Key() {
    std::string key = Text();
    // A key ending so names a raw companion, which the map treats apart.
    if (key.size() >= 10 && key.compare(key.size() - 10, 10, "_raw_value") == 0) key += "x";
    return key;
  }

  double Double() {
    static const double kDoubles[] = {0.0,
                                      -0.0,
                                      0.1,
                                      0.5,
                                      1.0,
                                      -2.5,
                                      1e15,
                                      1e16,
                                      1e20,
                                      6.02e23,
                                      1e300,
                                      DBL_MAX,
                                      -DBL_MAX,
                                      DBL_MIN,
                                      std::numeric_limits<double>::denorm_min(),
                                      2.225e-308,
                                      5e-320,
                                      -1e-310,
                                      9007199254740993.0,
                                      123456789.123,
                                      1.0 / 3.0};
    if (Below(2) == 0) return kDoubles[Below(std::size(kDoubles))];
    // Any finite double, from its bits.
    for (;;) {
      const uint64_t bits = random_();
      double value = 0;
      std::memcpy(&value, &bits, sizeof(value));
      if (std::isfinite(value)) return value;
    }
  }

  // A scalar value.
  QuorvelValue Scalar() {
    switch (Below(9)) {
      case 0:
        return MakeNull();
      case 1:
        return MakeBool(Below(2) == 0);
      case 2: {
        static const uint64_t kU64[] = {
            0, 1, 7, 255, 8080, 4294967296ULL, INT64_MAX, 9223372036854775808ULL, UINT64_MAX};
        return MakeU64(Below(2) == 0 ? kU64[Below(std::size(kU64))] : random_());
      }
      case 3: {
        // Negative only: a non-negative integer reads back as U64.
        static const int64_t kS64[] = {-1, -8, -128, -4294967296LL, INT64_MIN + 1, INT64_MIN};
        return MakeS64(Below(2) == 0 ? kS64[Below(std::size(kS64))]
                                     : static_cast<int64_t>(random_() | (1ULL << 63)));
      }
      case 4:
      case 5:
        return MakeDouble(Double());
      default:
        return MakeString(Text(), true);
    }
  }

  // A map `levels` deep at most (1: scalars and vectors of scalars only).
  QuorvelValue Map(uint32_t levels) {
    QuorvelMap map;
    for (uint64_t i = 1 + Below(6); i > 0; --i) (void)map.SetValue(Key(), Value(levels));
    return MakeMap(std::move(map));
  }

  // A value of a map whose own level leaves `levels` below it.
  QuorvelValue Value(uint32_t levels) {
    const uint64_t pick = Below(10);
    if (levels > 1 && pick < 3) return Map(levels - 1);
    if (levels > 1 && pick < 5) {
      // A vector of scalars and maps (a vector directly inside a vector has
      // no JSON form the reader takes).
      auto vector = std::make_shared<QuorvelVector>();
      for (uint64_t i = Below(5); i > 0; --i) {
        vector->Append(levels > 2 && Below(3) == 0 ? Map(levels - 2) : Scalar());
      }
      return vector;
    }
    return Scalar();
  }

  // A chain exactly `levels` deep, maps and vectors taking turns, with
  // generated members beside it on the way.
  QuorvelValue Chain(uint32_t levels) {
    QuorvelValue current = Map(1);
    for (uint32_t level = levels - 1; level >= 1; --level) {
      if (level % 2 == 0 && level != 1) {
        auto vector = std::make_shared<QuorvelVector>();
        vector->Append(Scalar());
        vector->Append(current);
        current = vector;
      } else {
        QuorvelMap map;
        (void)map.SetValue(Key(), Scalar());
        (void)map.SetValue("~deeper", current);
        current = MakeMap(std::move(map));
      }
    }
    return current;
  }

  QuorvelMap Document(uint64_t index) {
    QuorvelValue top;
    if (index % 16 == 0) {
      static const uint32_t kDepths[] = {33, 64, 100, 127, kMaxNestingDepth};
      top = Chain(kDepths[(index / 16) % std::size(kDepths)]);
    } else {
      top = Map(1 + static_cast<uint32_t>(Below(6)));
    }
    QuorvelMap document;
    document.MoveAssign(static_cast<QuorvelMap&>(*top));
    return document;
  }

 private:
  std::mt19937_64 random_;
};

// ---- A YAML 1.2 core-schema reader over libyaml's events ----------------

// The JSON text of a YAML 1.2 scalar by the core schema's resolution: plain
// scalars are typed by its patterns, quoted ones and !!str ones are text.
// False for what the schema cannot type or JSON cannot hold: another tag, a
// key that would not be text, a special float, and what a YAML 1.1 reader
// reads differently (its boolean words, a float without a point).
bool CoreSchemaScalar(const yaml_event_t& event, bool is_key, std::string& out) {
  const auto& scalar = event.data.scalar;
  const std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  const std::string tag = scalar.tag == nullptr ? "" : reinterpret_cast<const char*>(scalar.tag);
  if (!tag.empty() && tag != YAML_STR_TAG) return false;
  const bool plain = tag.empty() && scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (!plain || is_key) {
    // A key typed by the schema would be no text.
    if (is_key && plain) {
      std::string typed;
      if (!CoreSchemaScalar(event, false, typed) || typed[0] != '"') return false;
    }
    StringLib::AppendJsonString(out, text);
    return true;
  }
  static const std::regex kNull("null|Null|NULL|~|");
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kDecimal("[-+]?[0-9]+");
  static const std::regex kOctal("0o[0-7]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex kSpecial("[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
  // YAML 1.1 readers take these as booleans: no text may be written so.
  static const std::regex kYaml11Bool("y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF");
  // and read a float only with a point and a signed exponent.
  static const std::regex kYaml11Float("[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?");
  if (std::regex_match(text, kYaml11Bool) || std::regex_match(text, kSpecial)) return false;
  if (std::regex_match(text, kFloat) && !std::regex_match(text, kDecimal) &&
      !std::regex_match(text, kYaml11Float)) {
    return false;
  }
  if (std::regex_match(text, kNull)) {
    out += "null";
  } else if (std::regex_match(text, kBool)) {
    out += text[0] == 't' || text[0] == 'T' ? "true" : "false";
  } else if (std::regex_match(text, kDecimal)) {
    out += text[0] == '+' ? text.substr(1) : text;
  } else if (std::regex_match(text, kOctal) || std::regex_match(text, kHex)) {
    out += std::to_string(std::stoull(text.substr(2), nullptr, text[1] == 'o' ? 8 : 16));
  } else if (std::regex_match(text, kFloat)) {
    double value = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    if (std::from_chars(begin, text.data() + text.size(), value).ec != std::errc()) return false;
    StringLib::AppendJsonDouble(out, value);
  } else {
    StringLib::AppendJsonString(out, text);
  }
  return true;
}

// The JSON text of a one-document YAML stream read by the core schema;
// empty when it has what the schema cannot type or JSON cannot hold.
std::string CoreSchemaJson(const std::string& yaml) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return "";
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()),
                               yaml.size());
  std::string out;
  struct Frame {
    bool mapping;
    bool key_next;
    bool first;
  };
  std::vector<Frame> frames;
  bool ok = true;
  for (bool done = false; ok && !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ok = false;
      break;
    }
    const yaml_event_type_t type = event.type;
    bool is_key = false;
    if (type == YAML_SCALAR_EVENT || type == YAML_SEQUENCE_START_EVENT ||
        type == YAML_MAPPING_START_EVENT || type == YAML_ALIAS_EVENT) {
      if (!frames.empty()) {
        Frame& frame = frames.back();
        is_key = frame.mapping && frame.key_next;
        if (!frame.mapping || is_key) {
          if (!frame.first) out += ",";
          frame.first = false;
        }
        if (frame.mapping) frame.key_next = !frame.key_next;
      }
    }
    switch (type) {
      case YAML_SCALAR_EVENT:
        ok = CoreSchemaScalar(event, is_key, out);
        if (is_key) out += ":";
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        ok = !is_key;
        frames.push_back({type == YAML_MAPPING_START_EVENT, true, true});
        out += type == YAML_MAPPING_START_EVENT ? "{" : "[";
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        out += frames.back().mapping ? "}" : "]";
        frames.pop_back();
        break;
      case YAML_ALIAS_EVENT:
        ok = false;  // the writer has no anchors of its own
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok ? out : "";
}

// ---- The round trips ------------------------------------------------------

void ExpectSame(const QuorvelMap& expected, const std::string& expected_json,
                const QuorvelMap& actual) {
  EXPECT_EQ(actual.ToJsonString(), expected_json);
  int order = 9;
  EXPECT_EQ(actual.CompareChecked(expected, order), kOk);
  EXPECT_EQ(order, 0);
}

TEST(DocumentRoundTrip, GeneratedDocumentsSurviveEveryFormat) {
  for (uint64_t seed : {20261217ULL, 7ULL}) {
    Generator generator(seed);
    for (uint64_t index = 0; index < 200; ++index) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " document " << index);
      const QuorvelMap document = generator.Document(index);
      std::string json;
      ASSERT_EQ(document.ToJson(json), kOk);

      QuorvelMap from_json;
      ASSERT_EQ(from_json.FromJson(json, 1), kOk) << json;
      ExpectSame(document, json, from_json);

      std::string packed;
      ASSERT_EQ(document.ToMsgpack(packed), kOk);
      QuorvelMap from_msgpack;
      ASSERT_EQ(from_msgpack.FromMsgpack(packed), kOk) << json;
      ExpectSame(document, json, from_msgpack);

      std::string yaml;
      ASSERT_EQ(YamlLib::JsonTextToYaml(json.data(), json.size(), yaml), kOk) << json;
      QuorvelMap from_yaml;
      ASSERT_EQ(YamlLib::ParseToMap(Buffer(yaml), from_yaml), kOk) << yaml;
      ExpectSame(document, json, from_yaml);

      // A YAML 1.2 reader gets the same document (and no YAML 1.1 boolean).
      const std::string core = CoreSchemaJson(yaml);
      ASSERT_FALSE(core.empty()) << yaml;
      QuorvelMap from_core;
      ASSERT_EQ(from_core.FromJson(core, 1), kOk) << core;
      ExpectSame(document, json, from_core);
      if (HasFailure()) return;
    }
  }
}

// A document as its reader built it (containers in room sized for what was
// read) must take every later change: entries inserted before, between and
// after the read ones, removed, replaced, elements appended, and all of it
// again on a nested map kept after the document itself is gone, on another
// thread.
TEST(DocumentRoundTrip, ReadDocumentsTakeChangesPastTheirReadSize) {
  const std::string json =
      "{\"b\":1,\"d\":{\"k\":\"v\",\"m\":2},\"f\":[1,\"two\",{\"x\":null}],\"h\":true}";
  QuorvelMap source;
  ASSERT_EQ(source.FromJson(json, 1), kOk);
  std::string packed;
  ASSERT_EQ(source.ToMsgpack(packed), kOk);
  struct Reader {
    const char* name;
    std::function<NimboStatus(QuorvelMap&)> read;
  };
  const Reader readers[] = {
      {"json shared", [&](QuorvelMap& map) { return map.FromJson(json, 1); }},
      {"json unshared", [&](QuorvelMap& map) { return map.FromJson(json, 0); }},
      {"msgpack", [&](QuorvelMap& map) { return map.FromMsgpack(packed); }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    QuorvelValue kept;
    {
      // Read twice into one map: the second read meets the body of the
      // first (emptied) while a value of the first is kept.
      QuorvelMap document;
      ASSERT_EQ(reader.read(document), kOk);
      QuorvelValue first;
      ASSERT_EQ(document.GetValueShared("f", first), kOk);
      ASSERT_EQ(document.Clear(), kOk);
      ASSERT_EQ(reader.read(document), kOk);
      EXPECT_EQ(document.ToJsonString(), json);
      EXPECT_EQ(static_cast<QuorvelVector&>(*first).Size(), 3u);
      first.reset();
      ASSERT_EQ(document.SetU64("a", 0), kOk);
      ASSERT_EQ(document.SetString("c", "between"), kOk);
      ASSERT_EQ(document.SetU64("z", 26), kOk);
      ASSERT_EQ(document.Remove("h"), kOk);
      ASSERT_EQ(document.SetU64("b", 2), kOk);
      for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(document.AppendU64("f", i), kOk);
      uint64_t size = 0;
      ASSERT_EQ(document.GetVectorSize("f", size), kOk);
      EXPECT_EQ(size, 43u);
      ASSERT_EQ(document.GetValueShared("d", kept), kOk);
      std::string text;
      ASSERT_EQ(document.GetString("c", text), kOk);
      EXPECT_EQ(text, "between");
      EXPECT_EQ(document.Size(), 6u);
      std::string expected =
          "{\"a\":0,\"b\":2,\"c\":\"between\",\"d\":{\"k\":\"v\",\"m\":2},"
          "\"f\":[1,\"two\",{\"x\":null}";
      for (int i = 0; i < 40; ++i) expected += "," + std::to_string(i);
      expected += "],\"z\":26}";
      EXPECT_EQ(document.ToJsonString(), expected);
    }
    std::thread([&] {
      QuorvelMap& nested = static_cast<QuorvelMap&>(*kept);
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(nested.SetU64(std::string(1, static_cast<char>('z' - i % 26)) + std::to_string(i),
                                static_cast<uint64_t>(i)),
                  kOk);
      }
      ASSERT_EQ(nested.Remove("k"), kOk);
      EXPECT_EQ(nested.Size(), 31u);
      uint64_t m = 0;
      EXPECT_EQ(nested.GetU64("m", m), kOk);
      EXPECT_EQ(m, 2u);
      kept.reset();
    }).join();
  }
}

// Values of several reads shared between their documents: each document
// is released with values of the others inside it (and some of its own
// kept by them), in every order.
TEST(DocumentRoundTrip, DocumentsSharingValuesOfSeveralReadsAreReleasedInAnyOrder) {
  const std::string first = "{\"a\":{\"x\":1},\"b\":\"t\",\"l\":[{\"k\":1},2]}";
  const std::string second = "{\"c\":[1,\"two\"],\"d\":{\"y\":2}}";
  QuorvelMap packed_source;
  ASSERT_EQ(packed_source.FromJson(first, 1), kOk);
  std::string packed;
  ASSERT_EQ(packed_source.ToMsgpack(packed), kOk);
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
  for (const auto& order : orders) {
    auto a = std::make_unique<QuorvelMap>();
    auto b = std::make_unique<QuorvelMap>();
    auto c = std::make_unique<QuorvelMap>();
    ASSERT_EQ(a->FromJson(first, 1), kOk);
    ASSERT_EQ(b->FromJson(second, 1), kOk);
    ASSERT_EQ(c->FromMsgpack(packed), kOk);
    QuorvelValue value;
    ASSERT_EQ(b->GetValueShared("c", value), kOk);
    ASSERT_EQ(a->SetValue("c", value), kOk);
    ASSERT_EQ(c->GetValueShared("l", value), kOk);
    ASSERT_EQ(b->SetValue("l", value), kOk);
    ASSERT_EQ(a->GetValueShared("a", value), kOk);
    ASSERT_EQ(c->SetValue("z", value), kOk);
    value.reset();
    std::unique_ptr<QuorvelMap>* maps[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
      maps[order[i]]->reset();
      if (b) {
        EXPECT_EQ(b->ToJsonString(), "{\"c\":[1,\"two\"],\"d\":{\"y\":2},\"l\":[{\"k\":1},2]}");
      }
      if (c) {
        uint64_t x = 0;
        EXPECT_EQ(c->GetU64ByPath("z.x", x), kOk);
        EXPECT_EQ(x, 1u);
      }
    }
  }
}

}  // namespace
}  // namespace Quorvel
