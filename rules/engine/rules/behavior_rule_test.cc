// The parse of one rule object: every required key missing or of the wrong
// type, the version and architecture filters, reputation rules against the
// engine's flags, format_string checks, required against optional response
// actions, and the record a successful parse fills.
#include "rules/engine/rules/behavior_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/version.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/engine/rules/engine_state.h"

namespace RulesEngine {
namespace {

// Checks rule parsing by taking one small rule that is accepted as it stands, applying an edit to
// a fresh copy and comparing the returned status, the filled record and the captured log lines
// with a table row. Edits are plain functions on the rule map, so a table can store them and Both
// can chain two. Null version bounds in the base rule mean no limit, which leaves each bound free
// to be tested by itself. The reputation flags live in the process-wide engine state, so the
// fixture resets them after each of its tests. RulesetName and MakeRuleKey are called directly,
// without the base rule.
constexpr char kBaseRule[] = R"({
  "rule": {"id": "r1", "name": "Shell started", "version": "1.0.2", "category": "x"},
  "query": "process where process.name == \"sh\"",
  "max_endpoint_version": null,
  "min_endpoint_version": null
})";
constexpr char kKill[] = R"({"action": "kill_process", "state": 0, "field": "process.entity_id"})";
// Differs from kKill only in "tree", which is enough to turn the parsed kind from KillProcess into
// KillProcessTree.
constexpr char kKillTree[] =
    R"({"action": "kill_process", "state": 0, "field": "process.entity_id", "tree": true})";
// Well-formed, but with an action the parser does not know. The same text fails the whole rule
// under "actions" and is merely skipped under "optional_actions".
constexpr char kUnknownAction[] = R"({"action": "reboot", "state": 0, "field": "x"})";

using Edit = std::function<void(Quorvel::QuorvelMap&)>;

Quorvel::QuorvelMap FromJson(const std::string& text) {
  Quorvel::QuorvelMap map;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns one. Bad JSON therefore marks the test as failed and the
  // caller goes on with whatever the map holds.
  EXPECT_EQ(map.FromJson(text, 0), kStatusSuccess) << text;
  return map;
}

// Replaces (or adds) a top-level key of the rule by a value given as JSON.
Edit Set(const std::string& key, const std::string& json) {
  // Key and text are captured by value: the edit is stored in a case table and runs long after the
  // arguments of Set are gone.
  return [key, json](Quorvel::QuorvelMap& rule) {
    // The text is wrapped in an object because FromJson fills a map, while the value may be a
    // number, list, text or null. Set("promote", "3") parses {"v": 3} and then stores the 3 under
    // "promote".
    Quorvel::QuorvelMap holder = FromJson("{\"v\": " + json + "}");
    Quorvel::QuorvelValue value;
    ASSERT_EQ(holder.GetValueShared("v", value), kStatusSuccess);
    ASSERT_EQ(rule.SetValue(key, value), kStatusSuccess);
  };
}
Edit Drop(const std::string& key) {
  // The removal itself is asserted, so a misspelt key shows up as a failed edit instead of a case
  // that silently tests the unedited rule.
  return [key](Quorvel::QuorvelMap& rule) { ASSERT_EQ(rule.Remove(key), kStatusSuccess); };
}
Edit DropIdentity(const std::string& key) {
  return [key](Quorvel::QuorvelMap& rule) {
    ASSERT_EQ(rule.RemoveByPath("rule." + key), kStatusSuccess);
  };
}
Edit SetIdentity(const std::string& key, const std::string& json) {
  return [key, json](Quorvel::QuorvelMap& rule) {
    // The edited identity map is not written back, so this relies on GetMap handing out a map that
    // shares its contents with the rule. With a detached copy, the case that sets the id to 42
    // would still read "r1".
    Quorvel::QuorvelMap identity;
    ASSERT_EQ(rule.GetMap("rule", identity), kStatusSuccess);
    Set(key, json)(identity);
  };
}
// Runs the edits in the given order on the same map. Neither may be empty, since calling an empty
// std::function throws; MakeRule alone accepts an empty edit.
Edit Both(Edit first, Edit second) {
  return [first, second](Quorvel::QuorvelMap& rule) {
    first(rule);
    second(rule);
  };
}

// Parses the base text anew on each call, so no edit reaches another case. An empty edit yields
// the base rule itself. The result is shared because a successful parse keeps this very map as the
// record's document.
std::shared_ptr<Quorvel::QuorvelMap> MakeRule(const Edit& edit) {
  auto rule = std::make_shared<Quorvel::QuorvelMap>(FromJson(kBaseRule));
  if (edit) edit(*rule);
  return rule;
}

// An architecture that is not the host's.
std::string OtherArchitecture() {
  return std::string(Host::GetArchitecture()) == "arm64" ? "x86" : "arm64";
}

class ParseRuleTest : public ::testing::Test {
 protected:
  // Without this reset, a flag left on by the reputation test would make the "reputation rule
  // without the service" case succeed whenever it ran later in the same process. TearDown also
  // runs after a fatal assertion in the test body.
  void TearDown() override {
    GetEngineState().reputationService = false;
    GetEngineState().sampleCollection = false;
  }
};

struct FailureCase {
  const char* name;
  Edit edit;
  NimboStatus status;
  // The error line the parse logs; empty: none at error level.
  std::string error;
};

TEST_F(ParseRuleTest, MalformedAndForeignRulesFailAndLeaveTheOutputAlone) {
  const std::string arch = "[\"" + OtherArchitecture() + "\"]";
  Version bad;
  // The expected status is taken from the version parser itself, so the case checks that ParseRule
  // passes that status on unchanged. The assertion below makes sure it really is a failure.
  const NimboStatus bad_version = Version::Parse("9.x.1", bad);
  ASSERT_NE(bad_version, kStatusSuccess);
  // Version, architecture and reputation mismatches share kStatusInvalidVersion and log nothing at
  // error level. LoadRuleset relies on that status to mean "not for this agent" and takes the rule
  // out of its total, whereas other failures are reported as problems. The agent here is 9.5.8, so
  // a minimum of 10.0.0 must reject it; compared as text, "9.5.8" would sort after "10.0.0" and
  // pass.
  const FailureCase cases[] = {
      {"no max_endpoint_version", Drop("max_endpoint_version"), kStatusNotFound,
       "Required field 'max_endpoint_version' not found in rule"},
      {"max_endpoint_version an object", Set("max_endpoint_version", "{}"), kStatusNotFound,
       "Required field 'max_endpoint_version' not found in rule"},
      {"no min_endpoint_version", Drop("min_endpoint_version"), kStatusNotFound,
       "Required field 'min_endpoint_version' not found in rule"},
      {"min_endpoint_version a list", Set("min_endpoint_version", "[\"1.0.0\"]"), kStatusNotFound,
       "Required field 'min_endpoint_version' not found in rule"},
      {"max_endpoint_version not a version", Set("max_endpoint_version", "\"9.x.1\""), bad_version,
       ""},
      {"agent above the maximum", Set("max_endpoint_version", "\"9.5.7\""), kStatusInvalidVersion,
       ""},
      {"maximum compared as numbers", Set("max_endpoint_version", "\"9.4.10\""),
       kStatusInvalidVersion, ""},
      {"agent below the minimum", Set("min_endpoint_version", "\"9.5.9\""), kStatusInvalidVersion,
       ""},
      {"minimum of a later major", Set("min_endpoint_version", "\"10.0.0\""), kStatusInvalidVersion,
       ""},
      {"only another architecture", Set("supported_arch", arch), kStatusInvalidVersion, ""},
      {"supported_arch a text", Set("supported_arch", "\"arm64\""), kStatusInvalidType,
       "Failed to parse 'supported_arch' in rule"},
      {"supported_arch of objects", Set("supported_arch", "[{\"a\": 1}]"), kStatusInvalidType,
       "Failed to parse 'supported_arch' in rule"},
      {"no rule", Drop("rule"), kStatusNotFound, "Required field 'rule' not found in rule"},
      {"rule a text", Set("rule", "\"r1\""), kStatusNotFound,
       "Required field 'rule' not found in rule"},
      {"no rule.id", DropIdentity("id"), kStatusNotFound,
       "Required field 'rule.id' not found in rule"},
      {"rule.id an object", SetIdentity("id", "{}"), kStatusNotFound,
       "Required field 'rule.id' not found in rule"},
      {"no rule.name", DropIdentity("name"), kStatusNotFound,
       "Required field 'rule.name' not found in rule"},
      {"no query", Drop("query"), kStatusNotFound, "Required field 'query' not found in rule"},
      {"query a list", Set("query", "[\"a\"]"), kStatusNotFound,
       "Required field 'query' not found in rule"},
      {"reputation rule without the service", Set("reputation", "true"), kStatusInvalidVersion, ""},
      {"format_string entry with state only", Set("format_string", R"([{"state": 0}])"),
       kStatusInvalidRuleFormatString,
       "Invalid FormatString entry for rule:\n  id:    r1\n  entry: {\"state\":0}"},
      {"format_string entry with field only",
       Set("format_string", R"([{"text": "a"}, {"field": "x"}])"), kStatusInvalidRuleFormatString,
       "Invalid FormatString entry for rule:\n  id:    r1\n  entry: {\"field\":\"x\"}"},
      {"format_string entry not an object", Set("format_string", "[5]"),
       kStatusInvalidRuleFormatString,
       "Invalid FormatString entry for rule:\n  id:    r1\n  entry: 5"},
      {"format_string a text", Set("format_string", "\"abc\""), kStatusInvalidType, ""},
      // Without a version the rule has no key; the key's own status.
      {"no rule.version", DropIdentity("version"), kStatusNotFound, ""},
      {"an action that does not parse",
       Set("actions", std::string("[") + kKill + "," + kUnknownAction + "]"),
       kStatusInvalidRuleResponseAction,
       "failed to parse response action at index 1 for rule id: r1"},
      {"an action that is not an object", Set("actions", "[\"kill_process\"]"),
       kStatusInvalidRuleResponseAction,
       "failed to parse response action at index 0 for rule id: r1"},
      {"actions not a list", Set("actions", "\"kill_process\""), kStatusInvalidType, ""},
      {"optional_actions not a list", Set("optional_actions", "7"), kStatusInvalidType, ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the counts below from including lines of earlier cases.
    tktest::LogCapture log(kLogDebug);
    BehaviorRule out;
    // A marker value: a parse that wrote the id before finding the fault would overwrite it.
    out.id = "untouched";
    EXPECT_EQ(ParseRule(out, MakeRule(c.edit), Production, 1), c.status);
    EXPECT_EQ(out.id, "untouched");
    EXPECT_TRUE(out.modes.empty());
    EXPECT_EQ(out.document, nullptr);
    size_t errors = 0;
    for (const auto& line : log.lines()) {
      if (line.level != kLogError) continue;
      ++errors;
      EXPECT_NE(line.text.find("RulesEngine:"), std::string::npos) << line.text;
      EXPECT_NE(line.text.find(c.error), std::string::npos) << line.text;
    }
    // The count is what enforces an empty expected error, because searching a line for an empty
    // text succeeds on any line.
    EXPECT_EQ(errors, c.error.empty() ? 0u : 1u);
    // The failure summary with the ruleset's name is expected exactly once whatever the cause,
    // even when the rule is rejected by a filter or has no query.
    EXPECT_EQ(log.Count(kLogDebug, "Failed to compile query:"), 1u);
    EXPECT_EQ(log.Count(kLogDebug, "  type:  production"), 1u);
  }
}

struct SuccessCase {
  const char* name;
  Edit edit;
  std::string id;
  // Stays 0 unless the rule gives a number: 3 is taken, while the text "3" is ignored and does not
  // fail the rule.
  uint64_t promote;
  bool reputation;
  std::vector<ResponseActions::RuleActionKind> actions;
};

TEST_F(ParseRuleTest, AcceptedRulesFillTheRecord) {
  using ResponseActions::RuleActionKind;
  const std::string host = Host::GetArchitecture();
  // The foreign architecture comes first, so a check that looked only at the first entry would
  // wrongly reject the rule.
  const std::string both = "[\"" + OtherArchitecture() + "\", \"" + host + "\"]";
  // A maximum of 9.5.10 must accept agent 9.5.8, since 10 is greater than 8 as a number although
  // "10" sorts before "8" as text. In the mixed action case the required kill comes first, the
  // unknown optional action drops out and the tree kill follows, giving two kinds from three
  // entries.
  const SuccessCase cases[] = {
      {"both bounds null", nullptr, "r1", 0, false, {}},
      {"bounds equal to the agent",
       Both(Set("max_endpoint_version", "\"9.5.8\""), Set("min_endpoint_version", "\"9.5.8\"")),
       "r1",
       0,
       false,
       {}},
      {"maximum compared as numbers",
       Set("max_endpoint_version", "\"9.5.10\""),
       "r1",
       0,
       false,
       {}},
      {"pre-release and build ignored",
       Both(Set("max_endpoint_version", "\"9.5.8-rc1\""),
            Set("min_endpoint_version", "\"9.5.8+b7\"")),
       "r1",
       0,
       false,
       {}},
      {"empty architecture list", Set("supported_arch", "[]"), "r1", 0, false, {}},
      {"host among the architectures", Set("supported_arch", both), "r1", 0, false, {}},
      {"promote", Set("promote", "3"), "r1", 3, false, {}},
      {"promote as text is ignored", Set("promote", "\"3\""), "r1", 0, false, {}},
      {"reputation as text counts as false", Set("reputation", "\"true\""), "r1", 0, false, {}},
      {"numeric rule id in text form", SetIdentity("id", "42"), "42", 0, false, {}},
      {"null format_string", Set("format_string", "null"), "r1", 0, false, {}},
      {"good format_string",
       Set("format_string", R"([{"text": "a"}, {"state": 0, "field": "process.name"}])"),
       "r1",
       0,
       false,
       {}},
      {"empty action list", Set("actions", "[]"), "r1", 0, false, {}},
      {"required then optional actions in order",
       Both(Set("actions", std::string("[") + kKill + "]"),
            Set("optional_actions", std::string("[") + kUnknownAction + "," + kKillTree + "]")),
       "r1",
       0,
       false,
       {RuleActionKind::KillProcess, RuleActionKind::KillProcessTree}},
      {"optional actions that do not parse are skipped",
       Set("optional_actions", std::string("[") + kUnknownAction + ", 5]"),
       "r1",
       0,
       false,
       {}},
  };
  for (const SuccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture log(kLogDebug);
    // Kept in a variable so that the document check below can compare pointers: the record must
    // hold this same map, not a copy.
    const std::shared_ptr<Quorvel::QuorvelMap> object = MakeRule(c.edit);
    BehaviorRule out;
    ASSERT_EQ(ParseRule(out, object, Diagnostic, 1), kStatusSuccess);
    EXPECT_EQ(out.id, c.id);
    // Built from the id in its text form, so the numeric id 42 gives "42-1.0.2". LoadRuleset
    // installs rules under this key and merges two that share it.
    EXPECT_EQ(out.key, c.id + "-1.0.2");
    EXPECT_EQ(out.name, "Shell started");
    EXPECT_EQ(out.query, "process where process.name == \"sh\"");
    EXPECT_EQ(out.document, object);
    EXPECT_EQ(out.promote, c.promote);
    EXPECT_EQ(out.reputation, c.reputation);
    // Parsing leaves the endpoint document unset; LoadRuleset attaches it when it installs the
    // rule under the engine lock.
    EXPECT_EQ(out.endpoint, nullptr);
    EXPECT_EQ(out.modes, (std::map<RulesetKind, ProtectionMode>{{Diagnostic, 1}}));
    ASSERT_EQ(out.actions.size(), 1u);
    // The ruleset has an entry even when its action list is empty. This is checked before the
    // indexing below, because operator[] would itself create a missing entry and hide the fault.
    ASSERT_EQ(out.actions.count(Diagnostic), 1u);
    std::vector<RuleActionKind> kinds;
    for (const auto& action : out.actions[Diagnostic]) kinds.push_back(action->kind);
    EXPECT_EQ(kinds, c.actions);
    EXPECT_EQ(log.Count(kLogError, ""), 0u);
    EXPECT_EQ(log.Count(kLogDebug, "Successfully compiled rule:"), 1u);
    EXPECT_EQ(log.Count(kLogDebug, "  type:  diagnostic"), 1u);
  }
}

TEST_F(ParseRuleTest, SkippedOptionalActionsAreLoggedByIndex) {
  tktest::LogCapture log(kLogDebug);
  BehaviorRule out;
  ASSERT_EQ(ParseRule(out,
                      MakeRule(Set("optional_actions",
                                   std::string("[") + kKill + "," + kUnknownAction + "]")),
                      Production, 2),
            kStatusSuccess);
  EXPECT_EQ(out.actions[Production].size(), 1u);
  // The index is the position in the JSON list, counted from 0 and including entries that parsed,
  // so the unknown action after one good kill is number 1.
  EXPECT_EQ(log.Count(kLogDebug, "Optional action at index 1 for rule id r1 is not supported"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Parsed response actions for rule id: r1"), 1u);
}

// Either flag alone is enough; the rule is rejected only when both are off.
TEST_F(ParseRuleTest, ReputationRulesNeedTheServiceOrSampleCollection) {
  struct {
    bool service;
    bool samples;
    NimboStatus status;
  } cases[] = {
      {false, false, kStatusInvalidVersion},
      {true, false, kStatusSuccess},
      {false, true, kStatusSuccess},
      {true, true, kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.service << c.samples);
    // Both flags are written for each row, so no row depends on what the one before it left
    // behind.
    GetEngineState().reputationService = c.service;
    GetEngineState().sampleCollection = c.samples;
    tktest::LogCapture log(kLogDebug);
    BehaviorRule out;
    EXPECT_EQ(ParseRule(out, MakeRule(Set("reputation", "true")), Production, 1), c.status);
    // A rejected rule leaves the record's flag at false even though the rule itself says true.
    EXPECT_EQ(out.reputation, c.status == kStatusSuccess);
    EXPECT_EQ(log.Count(kLogDebug,
                        "Ignoring reputation rule Shell started because reputation is "
                        "disabled"),
              c.status == kStatusSuccess ? 0u : 1u);
    // Expected for rejected and accepted rows alike, so the log shows the rule's own setting
    // whichever way the parse ends.
    EXPECT_EQ(log.Count(kLogDebug, "  reputation: true"), 1u);
  }
}

TEST_F(ParseRuleTest, VersionMismatchesNameBothVersions) {
  tktest::LogCapture log(kLogDebug);
  BehaviorRule out;
  EXPECT_EQ(ParseRule(out, MakeRule(Set("max_endpoint_version", "\"9.5.7\"")), Production, 1),
            kStatusInvalidVersion);
  // The minor number decides here: 5 is below 6, so 9.5.8 is too old for 9.6.0 although its last
  // number is larger.
  EXPECT_EQ(ParseRule(out, MakeRule(Set("min_endpoint_version", "\"9.6.0\"")), Production, 1),
            kStatusInvalidVersion);
  EXPECT_EQ(log.Count(kLogDebug,
                      "Failed to initialize rule due to 'max_endpoint_version' mismatch "
                      "9.5.8 > 9.5.7"),
            1u);
  EXPECT_EQ(log.Count(kLogDebug,
                      "Failed to initialize rule due to 'min_endpoint_version' mismatch "
                      "9.5.8 < 9.6.0"),
            1u);
}

TEST(RulesetNameTest, NamesTheTwoRulesets) {
  EXPECT_EQ(RulesetName(Production), "production");
  EXPECT_EQ(RulesetName(Diagnostic), "diagnostic");
  // Values outside the two rulesets give an empty name. LoadRuleset refuses such kinds before it
  // asks for a name.
  EXPECT_EQ(RulesetName(static_cast<RulesetKind>(0)), "");
  EXPECT_EQ(RulesetName(static_cast<RulesetKind>(3)), "");
}

// Numeric ids and versions are joined in text form, so 7 and 2 give "7-2". A "rule" that is not an
// object yields kStatusInvalidType here, while ParseRule reports the same input as
// kStatusNotFound.
TEST(MakeRuleKeyTest, JoinsIdAndVersion) {
  struct {
    const char* json;
    NimboStatus status;
    const char* key;
  } cases[] = {
      {R"({"rule": {"id": "abc", "version": "1.0.2"}})", kStatusSuccess, "abc-1.0.2"},
      {R"({"rule": {"id": 7, "version": 2}})", kStatusSuccess, "7-2"},
      {R"({"other": 1})", kStatusNotFound, ""},
      {R"({"rule": "abc"})", kStatusInvalidType, ""},
      {R"({"rule": {"id": "abc"}})", kStatusNotFound, ""},
      {R"({"rule": {"version": "1"}})", kStatusNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts empty, so the failing rows show that no partial key such as "abc-" is left when the
    // id or version is absent.
    std::string key = "";
    EXPECT_EQ(MakeRuleKey(std::make_shared<Quorvel::QuorvelMap>(FromJson(c.json)), key), c.status);
    EXPECT_EQ(key, c.key);
  }
}

}  // namespace
}  // namespace RulesEngine
