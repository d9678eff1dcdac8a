#include "policy/policy_getters.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/utf/unicode.h"
#include "policy/apply/policy_response.h"

namespace {

using Quorvel::QuorvelMap;

QuorvelMap Parse(const std::string& json) {
  QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

// The policy used by the getter tables: one value of each kind under each
// root, plus values that a narrower read must reject.
const char* const kPolicy = R"({
  "inputs": [{"policy": {"windows": {
      "flag": true, "count": 300, "big": 5000000000, "neg": -42,
      "name": "alpha", "nested": {"k": "v"},
      "advanced": {"limit": 20}}}}],
  "global": {"windows": {
      "flag": false, "small": 200, "port": 65535, "wide": 70000,
      "limit": 4000000000, "huge": 18000000000000000000, "text": 5,
      "limits": {"default_limit": 7, "max_limit": 10}}},
  "diagnostic": {"windows": {
      "flag": true, "level": 3, "size": 12345678901, "mode": "detect",
      "rules": {"a": 1}}}
})";

struct GetterCase {
  const char* label;
  // Runs the getter; `value` receives the read value as text, untouched
  // (kept at "untouched") when the getter leaves the variable alone.
  std::function<NimboStatus(const QuorvelMap&, QuorvelMap&, std::string&)> run;
  NimboStatus status;
  const char* value;
};

template <typename T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    return std::to_string(v);
  }
}

// Adapts a typed getter to the table: the variable starts from a sentinel
// default, so a failing read must leave it there.
template <typename T, typename Getter>
GetterCase Case(const char* label, Getter getter, std::string key, NimboStatus status,
                const char* value, T sentinel) {
  return {
      label,
      [getter, key, sentinel](const QuorvelMap& policy, QuorvelMap& response, std::string& out) {
        T v = sentinel;
        NimboStatus s = getter(policy, response, key, v);
        out =
            (s == kStatusSuccess) ? Text(v) : (Text(v) == Text(sentinel) ? "untouched" : "CHANGED");
        return s;
      },
      status, value};
}

TEST(PolicyMetadataTest, TypedGettersReadEachRootAndRejectLikeAbsent) {
  using namespace PolicyMetadata;
  auto wbool = [](auto& p, auto& r, auto& k, bool& v) { return GetWindowsBool(p, r, k, v); };
  auto gbool = [](auto& p, auto& r, auto& k, bool& v) { return GetGlobalBool(p, r, k, v); };
  auto dbool = [](auto& p, auto& r, auto& k, bool& v) { return GetDiagnosticBool(p, r, k, v); };
  auto gu8 = [](auto& p, auto& r, auto& k, uint8_t& v) { return GetGlobalU8(p, r, k, v); };
  auto du8 = [](auto& p, auto& r, auto& k, uint8_t& v) { return GetDiagnosticU8(p, r, k, v); };
  auto gu16 = [](auto& p, auto& r, auto& k, uint16_t& v) { return GetGlobalU16(p, r, k, v); };
  auto wu32 = [](auto& p, auto& r, auto& k, uint32_t& v) { return GetWindowsU32(p, r, k, v); };
  auto gu32 = [](auto& p, auto& r, auto& k, uint32_t& v) { return GetGlobalU32(p, r, k, v); };
  auto wu64 = [](auto& p, auto& r, auto& k, uint64_t& v) { return GetWindowsU64(p, r, k, v); };
  auto gu64 = [](auto& p, auto& r, auto& k, uint64_t& v) { return GetGlobalU64(p, r, k, v); };
  auto du64 = [](auto& p, auto& r, auto& k, uint64_t& v) { return GetDiagnosticU64(p, r, k, v); };
  auto ws64 = [](auto& p, auto& r, auto& k, int64_t& v) { return GetWindowsS64(p, r, k, v); };
  auto wstr = [](auto& p, auto& r, auto& k, std::string& v) {
    return GetWindowsString(p, r, k, v);
  };
  auto gstr = [](auto& p, auto& r, auto& k, std::string& v) { return GetGlobalString(p, r, k, v); };
  auto dstr = [](auto& p, auto& r, auto& k, std::string& v) {
    return GetDiagnosticString(p, r, k, v);
  };
  auto bu8 = [](auto& p, auto& r, auto& k, uint8_t& v) { return GetU8(p, r, k, v); };
  auto bu32 = [](auto& p, auto& r, auto& k, uint32_t& v) { return GetU32(p, r, k, v); };

  const std::vector<GetterCase> cases = {
      Case("windows bool", wbool, "flag", kStatusSuccess, "true", false),
      Case("global bool", gbool, "flag", kStatusSuccess, "false", true),
      Case("diagnostic bool", dbool, "flag", kStatusSuccess, "true", false),
      Case("bool of a number", wbool, "count", kStatusInvalidConfiguration, "untouched", false),
      Case("absent bool", wbool, "missing", kStatusInvalidConfiguration, "untouched", true),
      // No fallback between roots: "name" exists only under the Windows root.
      Case("other root", gstr, "name", kStatusInvalidConfiguration, "untouched",
           std::string("dflt")),
      Case("global u8", gu8, "small", kStatusSuccess, "200", uint8_t{9}),
      Case("u8 of 300", bu8, "inputs[0].policy.windows.count", kStatusInvalidConfiguration,
           "untouched", uint8_t{9}),
      Case("diagnostic u8", du8, "level", kStatusSuccess, "3", uint8_t{9}),
      Case("global u16 max", gu16, "port", kStatusSuccess, "65535", uint16_t{9}),
      Case("u16 of 70000", gu16, "wide", kStatusInvalidConfiguration, "untouched", uint16_t{9}),
      Case("windows u32", wu32, "count", kStatusSuccess, "300", uint32_t{9}),
      Case("global u32 large", gu32, "limit", kStatusSuccess, "4000000000", uint32_t{9}),
      Case("u32 of 5000000000", bu32, "inputs[0].policy.windows.big", kStatusInvalidConfiguration,
           "untouched", uint32_t{9}),
      Case("u32 of a negative", wu32, "neg", kStatusInvalidConfiguration, "untouched", uint32_t{9}),
      Case("windows u64", wu64, "big", kStatusSuccess, "5000000000", uint64_t{9}),
      Case("global u64 huge", gu64, "huge", kStatusSuccess, "18000000000000000000", uint64_t{9}),
      Case("diagnostic u64", du64, "size", kStatusSuccess, "12345678901", uint64_t{9}),
      Case("windows s64 negative", ws64, "neg", kStatusSuccess, "-42", int64_t{9}),
      Case("windows string", wstr, "name", kStatusSuccess, "alpha", std::string("dflt")),
      Case("string of a number", gstr, "text", kStatusSuccess, "5", std::string("dflt")),
      Case("string of a bool", wstr, "flag", kStatusSuccess, "true", std::string("dflt")),
      Case("diagnostic string", dstr, "mode", kStatusSuccess, "detect", std::string("dflt")),
      Case("string of a map", wstr, "nested", kStatusInvalidConfiguration, "untouched",
           std::string("dflt")),
      Case("malformed path", wstr, "nested..k", kStatusInvalidConfiguration, "untouched",
           std::string("dflt")),
      Case("advanced override", wu32, "advanced.limit", kStatusSuccess, "20", uint32_t{9}),
  };
  const QuorvelMap policy = Parse(kPolicy);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << cases[i].label);
    QuorvelMap response;
    std::string value;
    EXPECT_EQ(cases[i].run(policy, response, value), cases[i].status);
    EXPECT_EQ(value, cases[i].value);
  }
}

TEST(PolicyMetadataTest, KeyRootsAreComposedExactly) {
  EXPECT_EQ(PolicyMetadata::WindowsKey("a.b"), "inputs[0].policy.windows.a.b");
  EXPECT_EQ(PolicyMetadata::WindowsKey(""), "inputs[0].policy.windows.");
  EXPECT_EQ(PolicyMetadata::GlobalKey(""), "global.windows");
  EXPECT_EQ(PolicyMetadata::GlobalKey("x.y"), "global.windows.x.y");
  EXPECT_EQ(PolicyMetadata::DiagnosticKey("m"), "diagnostic.windows.m");
}

TEST(PolicyMetadataTest, MapGettersShareTheNestedMap) {
  QuorvelMap policy = Parse(kPolicy);
  QuorvelMap response;
  QuorvelMap whole;
  ASSERT_EQ(PolicyMetadata::GetGlobalMap(policy, response, "", whole), kStatusSuccess);
  EXPECT_TRUE(whole.HasKey("limits"));
  EXPECT_TRUE(whole.HasKey("flag"));

  QuorvelMap nested;
  ASSERT_EQ(PolicyMetadata::GetWindowsMap(policy, response, "nested", nested), kStatusSuccess);
  ASSERT_EQ(nested.SetString("added", "yes"), kStatusSuccess);
  std::string seen;
  EXPECT_EQ(policy.GetStringByPath("inputs[0].policy.windows.nested.added", seen), kStatusSuccess);
  EXPECT_EQ(seen, "yes");

  QuorvelMap untouched;
  ASSERT_EQ(untouched.SetString("keep", "1"), kStatusSuccess);
  EXPECT_EQ(PolicyMetadata::GetDiagnosticMap(policy, response, "mode", untouched),
            kStatusInvalidConfiguration);
  EXPECT_TRUE(untouched.HasKey("keep"));

  QuorvelMap rules;
  EXPECT_EQ(PolicyMetadata::GetDiagnosticMap(policy, response, "rules", rules), kStatusSuccess);
  EXPECT_TRUE(rules.HasKey("a"));
}

TEST(PolicyMetadataTest, WindowsTextHoldsUtf8) {
  QuorvelMap policy = Parse(R"({"inputs":[{"policy":{"windows":{"t":"caf\u00e9"}}}]})");
  QuorvelMap response;
  StringLib::Unicode text;
  ASSERT_EQ(PolicyMetadata::GetWindowsText(policy, response, "t", text), kStatusSuccess);
  EXPECT_EQ(std::string(text.GetUtf8()), "caf\xc3\xa9");
}

// A default from the global configuration, an override from the Windows
// policy's "advanced." keys and a cap from the global "max_" key, read the
// way the section readers combine them.
TEST(PolicyMetadataTest, AdvancedOverrideAndGlobalDefaultAndCap) {
  struct Row {
    const char* json;
    uint32_t expected;
  };
  const Row rows[] = {
      // No keys: the reader's own default.
      {R"({})", 5},
      // Global default replaces it.
      {R"({"global":{"windows":{"limits":{"default_limit":7}}}})", 7},
      // The advanced override wins over the default.
      {R"({"global":{"windows":{"limits":{"default_limit":7}}},
          "inputs":[{"policy":{"windows":{"advanced":{"limit":9}}}}]})",
       9},
      // ... but not over the cap.
      {R"({"global":{"windows":{"limits":{"default_limit":7,"max_limit":8}}},
          "inputs":[{"policy":{"windows":{"advanced":{"limit":20}}}}]})",
       8},
      // An out-of-range override is ignored like an absent one.
      {R"({"global":{"windows":{"limits":{"default_limit":7}}},
          "inputs":[{"policy":{"windows":{"advanced":{"limit":-1}}}}]})",
       7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    QuorvelMap policy = Parse(row.json);
    QuorvelMap response;
    uint32_t value = 5;
    uint32_t cap = 10;
    (void)PolicyMetadata::GetGlobalU32(policy, response, "limits.default_limit", value);
    (void)PolicyMetadata::GetWindowsU32(policy, response, "advanced.limit", value);
    (void)PolicyMetadata::GetGlobalU32(policy, response, "limits.max_limit", cap);
    EXPECT_EQ(std::min(value, cap), row.expected);
  }
}

// ---- Strict mode ------------------------------------------------------------

std::string StrictPolicy(const std::string& mode_json) {
  return R"({"inputs":[{"policy":{"strict":)" + mode_json + "}}]}";
}

TEST(PolicyMetadataTest, StrictModeRecordsMissesAsLoadConfigWarnings) {
  struct Row {
    const char* mode;  // JSON value of "inputs[0].policy.strict", or null: absent
    const char* key;   // full key that is missing
    bool recorded;
  };
  const Row rows[] = {
      {nullptr, "inputs[0].policy.windows.x", false},
      {R"("advanced")", "inputs[0].policy.windows.advanced.x", true},
      {R"("Advanced")", "diagnostic.windows.x", true},
      {R"("NORMAL")", "inputs[0].policy.windows.advanced.x", false},
      {R"("normal")", "inputs[0].policy.mac.advanced.x", false},
      {R"("normal")", "inputs[0].policy.linux.advanced.x", false},
      {R"("normal")", "diagnostic.windows.x", false},
      {R"("normal")", "actions.host_isolation", false},
      {R"("normal")", "inputs[0].policy.windows.x", true},
      {R"("normal")", "global.windows.x", true},
      // The exempt prefixes compare byte for byte.
      {R"("normal")", "Diagnostic.windows.x", true},
      {R"("normal")", "inputs[0].policy.windows.Advanced.x", true},
      {R"("false")", "global.windows.x", false},
      {R"("OFF")", "global.windows.x", false},
      {R"("strict")", "global.windows.x", false},
      {"true", "global.windows.x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.mode ? row.mode : "(absent)") << " " << row.key);
    QuorvelMap policy = Parse(row.mode ? StrictPolicy(row.mode) : "{}");
    QuorvelMap response;
    PolicyMetadata::CheckStrictMode(policy, row.key, response);
    if (row.recorded) {
      EXPECT_EQ(Response::GetActionStatus(response, Response::kLoadConfig), "warning");
      QuorvelMap entry;
      ASSERT_EQ(response.GetMapAt("actions", 0, entry), kStatusSuccess);
      std::string message;
      ASSERT_EQ(entry.GetString("message", message), kStatusSuccess);
      EXPECT_EQ(message, std::string("Strict mode failure, missing ") + row.key);
    } else {
      EXPECT_FALSE(response.HasKey("actions"));
    }
  }
}

// The message of the response's load_config action ("" when absent).
std::string LoadConfigMessage(const QuorvelMap& response) {
  QuorvelMap entry;
  std::string message;
  if (response.GetMapAt("actions", 0, entry) == kStatusSuccess) {
    (void)entry.GetString("message", message);
  }
  return message;
}

// A mistyped setting is never applied as a silent success: a mode outside
// its texts is a load_config warning naming the key, the value and what was
// taken instead, and a second one joins the first.
TEST(PolicyMetadataTest, AValueOutsideItsChoicesIsAWarningNamingTheKey) {
  QuorvelMap response;
  PolicyMetadata::CheckWindowsChoice(response, "behavior_protection.mode", "prevent",
                                     {"off", "detect", "prevent"}, "off");
  PolicyMetadata::CheckWindowsChoice(response, "behavior_protection.mode", "",
                                     {"off", "detect", "prevent"}, "off");
  EXPECT_FALSE(response.HasKey("actions"));
  PolicyMetadata::CheckWindowsChoice(response, "behavior_protection.mode", "banana",
                                     {"off", "detect", "prevent"}, "off");
  EXPECT_EQ(Response::GetActionStatus(response, Response::kLoadConfig), "warning");
  EXPECT_EQ(LoadConfigMessage(response),
            "Unknown value 'banana' of behavior_protection.mode (off, detect or prevent): taken "
            "as off");
  PolicyMetadata::CheckWindowsChoice(response, "malware.mode", "Prevent",
                                     {"off", "detect", "prevent"}, "off");
  EXPECT_EQ(LoadConfigMessage(response),
            "Unknown value 'banana' of behavior_protection.mode (off, detect or prevent): taken "
            "as off; Unknown value 'Prevent' of malware.mode (off, detect or prevent): taken as "
            "off");
}

// The keys nobody read: every leaf of the windows section that no getter
// was asked for, none whose map a reader took whole or below which a reader
// asked; the getters note what they are asked only while a KeyReads lives.
TEST(PolicyMetadataTest, KeysNoReaderAskedForAreNamed) {
  const QuorvelMap policy = Parse(R"({"inputs":[{"policy":{"windows":{
      "behavior_protection":{"mode":"prevent","mdoe":"x"},
      "events":{"process":true,"file":{"deep":1}},
      "advanced":{"artifacts":{"global":{"public_key":"k","interval":3}},"flag":[1,2]},
      "no_such_section":{"x":1}}}}]})");
  QuorvelMap response;
  std::set<std::string> asked;
  {
    PolicyMetadata::KeyReads reads;
    std::string text;
    bool flag = false;
    QuorvelMap map;
    (void)PolicyMetadata::GetWindowsString(policy, response, "behavior_protection.mode", text);
    (void)PolicyMetadata::GetWindowsBool(policy, response, "events.process", flag);
    (void)PolicyMetadata::GetWindowsBool(policy, response, "events.file.deep.deeper", flag);
    (void)PolicyMetadata::GetWindowsMap(policy, response, "advanced.artifacts", map);
    (void)PolicyMetadata::GetWindowsBool(policy, response, "events.absent", flag);
    asked = reads.keys();
  }
  EXPECT_EQ(
      PolicyMetadata::UnreadWindowsKeys(policy, asked),
      (std::vector<std::string>{"advanced.flag", "behavior_protection.mdoe", "no_such_section.x"}));
  // Without a KeyReads nothing is noted.
  EXPECT_EQ(PolicyMetadata::KeyReads::Current(), nullptr);
  PolicyMetadata::KeyReads::Note("inputs[0].policy.windows.x");
}

TEST(PolicyMetadataTest, GettersRunStrictModeOnlyForReportedMisses) {
  QuorvelMap policy =
      Parse(R"({"inputs":[{"policy":{"strict":"advanced","windows":{"count":300}}}]})");
  {
    QuorvelMap response;
    bool flag = true;
    EXPECT_EQ(PolicyMetadata::GetBool(policy, response, "absent.key", flag, false),
              kStatusInvalidConfiguration);
    EXPECT_FALSE(response.HasKey("actions"));
  }
  {
    // A present value that the read rejects counts as missing.
    tktest::LogCapture log(kLogDebug);
    QuorvelMap response;
    uint8_t small = 1;
    EXPECT_EQ(PolicyMetadata::GetU8(policy, response, "inputs[0].policy.windows.count", small),
              kStatusInvalidConfiguration);
    EXPECT_EQ(small, 1);
    EXPECT_EQ(log.Count(kLogDebug, "field (inputs[0].policy.windows.count) not found in config"),
              1u);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kLoadConfig), "warning");
  }
  {
    tktest::LogCapture log(kLogDebug);
    QuorvelMap response;
    uint32_t count = 0;
    EXPECT_EQ(PolicyMetadata::GetWindowsU32(policy, response, "count", count), kStatusSuccess);
    EXPECT_EQ(log.Count(kLogDebug, "field (inputs[0].policy.windows.count) found in config"), 1u);
    EXPECT_FALSE(response.HasKey("actions"));
  }
}

TEST(PolicyMetadataTest, UnknownStrictModeLogsNoticeAtEachMiss) {
  QuorvelMap policy = Parse(StrictPolicy("true"));
  tktest::LogCapture log(kLogNotice);
  QuorvelMap response;
  std::string text;
  (void)PolicyMetadata::GetGlobalString(policy, response, "a", text);
  (void)PolicyMetadata::GetGlobalString(policy, response, "b", text);
  EXPECT_EQ(log.Count(kLogNotice, "Unknown strict mode (true), ignoring"), 2u);
  EXPECT_FALSE(response.HasKey("actions"));
}

// ---- Durations ------------------------------------------------------------

TEST(PolicyMetadataTest, ParseDurationMs) {
  struct Row {
    const char* text;
    NimboStatus status;
    int64_t ms;
  };
  constexpr int64_t kUnchanged = -777;
  const Row rows[] = {
      {"10s", kStatusSuccess, 10000},
      {"1.5s", kStatusSuccess, 1500},
      {"250us", kStatusSuccess, 0},
      {"1h30m", kStatusSuccess, 5400000},
      {"2m", kStatusSuccess, 120000},
      {"1500ms", kStatusSuccess, 1500},
      {"-1.5s", kStatusSuccess, -1500},
      {"+3s", kStatusSuccess, 3000},
      {".5s", kStatusSuccess, 500},
      {"0", kStatusSuccess, 0},
      {"1999999ns", kStatusSuccess, 1},
      {"-1999999ns", kStatusSuccess, -1},
      {"inf", kStatusSuccess, INT64_MAX / 1000000},
      {"-inf", kStatusSuccess, INT64_MIN / 1000000},
      // Saturates instead of wrapping.
      {"9223372036854775807h", kStatusSuccess, INT64_MAX / 1000000},
      {"", kStatusInvalidParameter, kUnchanged},
      {"-", kStatusInvalidParameter, kUnchanged},
      {"10", kStatusInvalidParameter, kUnchanged},
      {"s", kStatusInvalidParameter, kUnchanged},
      {".s", kStatusInvalidParameter, kUnchanged},
      {"10 s", kStatusInvalidParameter, kUnchanged},
      {"10d", kStatusInvalidParameter, kUnchanged},
      {"ten seconds", kStatusInvalidParameter, kUnchanged},
      {"99999999999999999999s", kStatusInvalidParameter, kUnchanged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int64_t out = kUnchanged;
    EXPECT_EQ(PolicyMetadata::ParseDurationMs(row.text, strlen(row.text), out), row.status);
    EXPECT_EQ(out, row.ms);
  }
  // Only the given length is parsed.
  int64_t out = 0;
  EXPECT_EQ(PolicyMetadata::ParseDurationMs("7sXYZ", 2, out), kStatusSuccess);
  EXPECT_EQ(out, 7000);
}

}  // namespace
