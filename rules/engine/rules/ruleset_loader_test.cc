// The loading of whole ruleset artifacts into an engine state: rules of our
// own compiled into a real rule environment and an event's rule document
// evaluated against them, the counting and the report, a rule present in both
// rulesets held once, rules disabled by the exception list, artifacts that
// cannot be read, and the reset of the tables.
#include "rules/engine/rules/ruleset_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "rules/engine/rules/ruleset_test_util.h"
#include "tyq/event/data_element.h"

namespace RulesEngine {
namespace {

// One rule object as JSON text; `extra` is appended inside the object.
std::string RuleJson(const std::string& id, const std::string& version, const std::string& query,
                     const std::string& extra = "") {
  // The pieces are pasted in unescaped, so the double quotes of a query must already be written as
  // \" and `extra` must bring its own leading comma. The id "shell" gives the rule the name "Rule
  // shell", which the reports show, and with version "1.0.0" the key "shell-1.0.0" in the state's
  // table.
  return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"Rule " + id + "\", \"version\": \"" +
         version + "\"}, \"query\": \"" + query +
         "\", \"max_endpoint_version\": null, \"min_endpoint_version\": null" + extra + "}";
}

// The texts go into the array as they are, so a test can also pass an entry that is not a rule
// object, such as the number 7.
Buffer Artifact(const std::vector<std::string>& rules) { return tktest::RulesetArtifact(rules); }

// The raw string keeps the backslashes, which escape the quotes inside the JSON text. Once parsed,
// the query reads process where process.name == "sh".
constexpr char kShellQuery[] = R"(process where process.name == \"sh\")";
constexpr char kFileQuery[] = R"(file where file.name == \"secrets.txt\")";
// Begins with a comma because RuleJson appends it after the last member of the rule object. It
// holds one action, which is the 1 that the size checks on the production actions expect.
constexpr char kKill[] =
    R"(, "actions": [{"action": "kill_process", "state": 0, "field": "process.entity_id"}])";

// The uuids of the rules that match the event's rule document.
std::vector<std::string> Matches(EngineState& state, const Event& event) {
  std::shared_ptr<TyqLib::RuleEvent> document;
  // EXPECT rather than ASSERT: a failing gtest ASSERT returns without a value, which does not
  // compile in a function that returns a vector.
  EXPECT_EQ(event.ToRuleDocument(document), kStatusSuccess);
  std::vector<TyqLib::RuleMatch> matches;
  // The evaluation takes the same lock the loader holds while it installs and compiles, so a
  // caller must not be holding it already.
  Mutex::SrwExclusiveGuard hold(state.lock);
  state.environment->Ingest(document, matches);
  std::vector<std::string> uuids;
  // The uuid of a match is the rule's key, id and version joined by a dash, so the result can be
  // compared directly with the keys of state.rules.
  for (const auto& match : matches) uuids.push_back(match.uuid);
  return uuids;
}

// The name decides whether kShellQuery matches; pid and opcode are the same for every caller. The
// event is handed back as the base type, which is what Matches takes.
std::shared_ptr<Event> ProcessNamed(const WString& name) {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetProcessName(name);
  event->SetPid(4242);
  event->SetOpcode(1);
  return event;
}

// gtest builds a new fixture object for each test, so `state` starts with no rules and an empty
// environment. The policy lists live outside the fixture and need the reset in TearDown.
class RulesetLoaderTest : public ::testing::Test {
 protected:
  // An exception list loaded by one test would otherwise still disable rules in the tests that run
  // after it and change their counts.
  void TearDown() override { PolicyLists::TEST_ResetAll(); }

  // A fresh result as the configuration hands it over: success until the
  // load says otherwise.
  static RulesetResult Fresh(RulesetKind kind) {
    RulesetResult result;
    // The action tells the two rulesets apart in the policy response. A kind other than Production
    // gets the diagnostic action.
    result.action = kind == Production ? Response::kConfigureMaliciousBehavior
                                       : Response::kConfigureDiagnosticMaliciousBehavior;
    result.status = Response::kActionSuccess;
    return result;
  }

  EngineState state;
};

TEST_F(RulesetLoaderTest, LoadedRulesMatchTheEventsTheirQueriesDescribe) {
  RulesetResult result = Fresh(Production);
  // Only the shell rule carries an action, and the protection mode is 2, so the checks below can
  // tell that both values reached the rule's record under the Production key.
  ASSERT_EQ(LoadRuleset(state,
                        Artifact({RuleJson("shell", "1.0.0", kShellQuery, kKill),
                                  RuleJson("secrets", "2.1.0", kFileQuery)}),
                        Production, 2, result),
            kStatusSuccess);
  EXPECT_EQ(result.message, "Enabled 2 out of 2 malicious behavior rules");
  EXPECT_EQ(result.status, Response::kActionSuccess);
  ASSERT_EQ(state.rules.size(), 2u);
  // The table and the environment are filled separately, so both counts are checked: a rule in one
  // but not in the other would be held without being evaluated, or match without a record.
  EXPECT_EQ(state.environment->RuleCount(), 2u);
  // This set holds bare ids without the version, unlike the keys of state.rules.
  EXPECT_EQ(state.loadedRuleIds, (std::set<std::string>{"secrets", "shell"}));
  EXPECT_TRUE(state.disabledRuleIds.empty());
  const std::shared_ptr<BehaviorRule>& shell = state.rules.at("shell-1.0.0");
  EXPECT_EQ(shell->modes, (std::map<RulesetKind, ProtectionMode>{{Production, 2}}));
  EXPECT_EQ(shell->actions.at(Production).size(), 1u);
  // No endpoint document was configured.
  EXPECT_EQ(shell->endpoint, nullptr);

  EXPECT_EQ(Matches(state, *ProcessNamed(u"sh")), (std::vector<std::string>{"shell-1.0.0"}));
  // The negative case shows that the query is really evaluated; a rule that matched any process
  // event would pass the check before it.
  EXPECT_TRUE(Matches(state, *ProcessNamed(u"bash")).empty());
  FileEvent file;
  file.SetFileName(u"secrets.txt");
  // A file event reaches the rule written for files and not the process rule, although both sit in
  // the same environment.
  EXPECT_EQ(Matches(state, file), (std::vector<std::string>{"secrets-2.1.0"}));
}

// The status follows the share of counted rules that were installed: 9 of 10 and 4 of 5 are above
// 70 % and give a warning, while exactly 7 of 10 is not above it and gives a failure, as do 6 of
// 10 and 1 of 2. An empty array, 0 of 0, stays a success.
TEST_F(RulesetLoaderTest, CountsAndStatusesOfTheReport) {
  const std::string good = kShellQuery;
  // An architecture that no host has, so ParseRule filters the rule out on whatever machine the
  // test runs.
  const std::string foreign = ", \"supported_arch\": [\"nowhere\"]";
  struct Case {
    const char* name;
    RulesetKind kind;
    std::vector<std::string> rules;
    const char* message;
    Response::ActionStatus status;
    size_t installed;
  };
  // Builds a mix of rules by number. The prefixes g, b and f keep the ids apart, so no two rules
  // share a key and the installed count equals good_rules.
  auto many = [&](int good_rules, int bad_rules, int foreign_rules) {
    std::vector<std::string> rules;
    for (int i = 0; i < good_rules; ++i)
      rules.push_back(RuleJson("g" + std::to_string(i), "1", good));
    // Without the query key: malformed, counted, not installed.
    for (int i = 0; i < bad_rules; ++i) {
      // The malformed rules are all named "n", which is why the expected messages repeat the same
      // text once per bad rule.
      rules.push_back("{\"rule\": {\"id\": \"b" + std::to_string(i) +
                      "\", \"name\": \"n\", \"version\": \"1\"}, \"max_endpoint_version\": null, "
                      "\"min_endpoint_version\": null}");
    }
    for (int i = 0; i < foreign_rules; ++i) {
      // The query is good, so the architecture is the sole reason such a rule is left out. With 3
      // good and 4 foreign rules the report says 3 out of 3, not 3 out of 7.
      rules.push_back(RuleJson("f" + std::to_string(i), "1", good, foreign));
    }
    return rules;
  };
  // A rule that fails with an error text is named after "not loaded:". An entry that is not an
  // object and a second rule under an already loaded key lower the count without being named, so
  // their messages end after the word "rules".
  const Case cases[] = {
      {"empty rules array",
       Production,
       {},
       "Enabled 0 out of 0 malicious behavior rules",
       Response::kActionSuccess,
       0},
      {"one in ten fails", Production, many(9, 1, 0),
       "Enabled 9 out of 10 malicious behavior rules; not loaded: 'n': Required field 'query' not "
       "found in rule",
       Response::kActionWarning, 9},
      {"three in ten fail", Production, many(7, 3, 0),
       "Enabled 7 out of 10 malicious behavior rules; not loaded: 'n': Required field 'query' not "
       "found in rule; 'n': Required field 'query' not found in rule; 'n': Required field 'query' "
       "not found in rule",
       Response::kActionFailure, 7},
      {"four in ten fail", Diagnostic, many(6, 4, 0),
       "Enabled 6 out of 10 diagnostic malicious behavior rules; not loaded: 'n': Required field "
       "'query' not found in rule; 'n': Required field 'query' not found in rule; 'n': Required "
       "field 'query' not found in rule; 'n': Required field 'query' not found in rule",
       Response::kActionFailure, 6},
      {"rules for other hosts are not counted", Diagnostic, many(3, 0, 4),
       "Enabled 3 out of 3 diagnostic malicious behavior rules", Response::kActionSuccess, 3},
      {"a rule entry that is not an object is counted",
       Production,
       {RuleJson("a", "1", good), "\"text\""},
       "Enabled 1 out of 2 malicious behavior rules",
       Response::kActionFailure,
       1},
      {"the same key twice installs one rule",
       Production,
       {RuleJson("same", "1", good), RuleJson("same", "1", kFileQuery)},
       "Enabled 1 out of 2 malicious behavior rules",
       Response::kActionFailure,
       1},
      {"a query that does not compile",
       Production,
       {RuleJson("a", "1", good), RuleJson("b", "1", "process where process.nosuch == 1"),
        RuleJson("c", "1", good), RuleJson("d", "1", good), RuleJson("e", "1", good)},
       "Enabled 4 out of 5 malicious behavior rules; not loaded: 'Rule b': line 1, column 15: "
       "Unknown field nosuch in `process where process.nosuch == 1`",
       Response::kActionWarning,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A state of its own per case: the cases reuse ids such as "g0" and "a", and a rule left from
    // an earlier case would already occupy its key.
    EngineState fresh;
    RulesetResult result = Fresh(c.kind);
    ASSERT_EQ(LoadRuleset(fresh, Artifact(c.rules), c.kind, 1, result), kStatusSuccess);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fresh.rules.size(), c.installed);
    // Rules whose query fails to compile must be missing from the table as well as from the
    // environment, so one expected number serves both checks.
    EXPECT_EQ(fresh.environment->RuleCount(), c.installed);
  }
}

TEST_F(RulesetLoaderTest, FailuresAreLoggedWithTheirIndexAndName) {
  // The capture has to exist before the load, and at debug level, because one of the expected
  // lines is a debug line.
  tktest::LogCapture log(kLogDebug);
  RulesetResult result = Fresh(Production);
  ASSERT_EQ(LoadRuleset(state,
                        Artifact({RuleJson("ok", "1", kShellQuery), "7",
                                  RuleJson("broken", "1", "process where process.nosuch == 1"),
                                  R"({"rule": {"id": "nokey", "name": "Rule nokey", "version": "1"},
                                      "max_endpoint_version": null, "min_endpoint_version": null})"}),
                        Production, 1, result),
            kStatusSuccess);
  // Indexes count from zero over the whole array: "ok" is 0, the bare 7 is 1, "broken" is 2 and
  // "nokey" is 3.
  EXPECT_EQ(log.Count(kLogError, "Failed to retrieve spRule at index 1"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to initialize rule at index 3: Rule nokey"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to initialize rule 'Rule broken' with error: "), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Compiling query for production rule id: ok"), 1u);
  // "Rule nokey" is reported before "Rule broken" although it stands later in the array, because
  // faults of parsing are collected before faults of compiling. The bare 7 is counted among the 4
  // but has no name to report.
  EXPECT_EQ(result.message,
            "Enabled 1 out of 4 malicious behavior rules; not loaded: 'Rule nokey': Required field "
            "'query' not found in rule; 'Rule broken': line 1, column 15: Unknown field nosuch in "
            "`process where process.nosuch == 1`");
  EXPECT_EQ(result.status, Response::kActionFailure);
}

// A person fixes a rule from the policy response alone: each rule that did
// not load is named with the line and column of its fault and the token or
// field at fault, the others load, and past five rules the rest are
// counted.
TEST_F(RulesetLoaderTest, TheReportNamesEachRuleThatDidNotLoadAndWhere) {
  RulesetResult result = Fresh(Production);
  ASSERT_EQ(LoadRuleset(
                state,
                Artifact({RuleJson("ok", "1", kShellQuery),
                          RuleJson("typo", "1", R"(process whre process.name == \"sh\")"),
                          RuleJson("type", "1", R"(process where process.pid == \"one\")"),
                          RuleJson("second", "1", R"(process where\n  process.name : (\"a\",))")}),
                Production, 1, result),
            kStatusSuccess);
  const std::string& message = result.message;
  // rfind with position 0 can match only at the very start, so this is a test for the prefix.
  EXPECT_EQ(message.rfind("Enabled 1 out of 4 malicious behavior rules; not loaded: ", 0), 0u)
      << message;
  // Columns count from 1. "process " takes 8 characters, so the misspelt word starts at column 9.
  // In the next rule "process where " takes 14, which puts the field at column 15.
  EXPECT_NE(message.find("'Rule typo': line 1, column 9: "), std::string::npos) << message;
  EXPECT_NE(message.find("'whre'"), std::string::npos) << message;
  EXPECT_NE(message.find("'Rule type': line 1, column 15: "), std::string::npos) << message;
  // The \n in that raw string is a JSON escape, so the parsed query has two lines and the fault
  // lies on the second.
  EXPECT_NE(message.find("'Rule second': line 2, column "), std::string::npos) << message;
  EXPECT_EQ(state.rules.size(), 1u);

  std::vector<std::string> many = {RuleJson("ok", "1", kShellQuery)};
  // Seven rules fail, bad0 to bad6. The first five are named, up to bad4, and the remaining two
  // appear as "and 2 more".
  for (int i = 0; i < 7; ++i) {
    many.push_back(RuleJson("bad" + std::to_string(i), "1", "process where process.nosuch == 1"));
  }
  EngineState fresh;
  RulesetResult capped = Fresh(Production);
  ASSERT_EQ(LoadRuleset(fresh, Artifact(many), Production, 1, capped), kStatusSuccess);
  EXPECT_NE(capped.message.find("'Rule bad4': "), std::string::npos) << capped.message;
  EXPECT_EQ(capped.message.find("'Rule bad5': "), std::string::npos) << capped.message;
  EXPECT_NE(capped.message.find("; and 2 more"), std::string::npos) << capped.message;
}

TEST_F(RulesetLoaderTest, ARuleInBothRulesetsIsCompiledOnceAndCarriesBoth) {
  RulesetResult production = Fresh(Production);
  RulesetResult diagnostic = Fresh(Diagnostic);
  state.endpoint = std::make_shared<Quorvel::QuorvelMap>();
  // The endpoint document must be in the state before the load, since each installed rule takes
  // its copy during the load.
  ASSERT_EQ(state.endpoint->SetStringByPath("policy.applied.id", true, "p-1"), kStatusSuccess);
  ASSERT_EQ(LoadRuleset(state, Artifact({RuleJson("shared", "1.0.0", kShellQuery, kKill)}),
                        Production, 2, production),
            kStatusSuccess);
  // Held by value, not by reference: the second load replaces the pointer in the table, and this
  // one must go on pointing to the first record.
  const std::shared_ptr<BehaviorRule> installed = state.rules.at("shared-1.0.0");
  const std::shared_ptr<Quorvel::QuorvelMap> first_endpoint = installed->endpoint;
  ASSERT_NE(first_endpoint, nullptr);
  // A copy of the configuration's document, not the document itself.
  EXPECT_NE(first_endpoint, state.endpoint);
  EXPECT_EQ(first_endpoint->ToJsonString(), state.endpoint->ToJsonString());

  tktest::LogCapture log(kLogDebug);
  // The diagnostic copy of "shared-1.0.0" has a different query on purpose. If it were compiled or
  // stored, the checks on the query text and on the number of compilations would show it.
  ASSERT_EQ(LoadRuleset(state,
                        Artifact({RuleJson("shared", "1.0.0", "file where true"),
                                  RuleJson("shared", "2.0.0", kFileQuery)}),
                        Diagnostic, 1, diagnostic),
            kStatusSuccess);
  // A rule merged into an existing record counts as enabled, so the report says 2 out of 2
  // although one query was compiled.
  EXPECT_EQ(diagnostic.message, "Enabled 2 out of 2 diagnostic malicious behavior rules");
  EXPECT_EQ(diagnostic.status, Response::kActionSuccess);
  // The other version is a rule of its own; the same version was not
  // compiled again.
  ASSERT_EQ(state.rules.size(), 2u);
  EXPECT_EQ(state.environment->RuleCount(), 2u);
  // The capture began after the production load, so the single line belongs to version 2.0.0.
  EXPECT_EQ(log.Count(kLogDebug, "Compiling query for diagnostic rule id: shared"), 1u);
  // The record an alert being built may hold never changes: the merge
  // installs a new one, and the first keeps its one ruleset.
  const std::shared_ptr<BehaviorRule> merged = state.rules.at("shared-1.0.0");
  ASSERT_NE(merged, installed);
  EXPECT_EQ(installed->modes, (std::map<RulesetKind, ProtectionMode>{{Production, 2}}));
  EXPECT_EQ(installed->endpoint, first_endpoint);
  // The query of the first load is kept; "file where true" from the second ruleset is not taken
  // over.
  EXPECT_EQ(merged->query, "process where process.name == \"sh\"");
  EXPECT_EQ(merged->modes,
            (std::map<RulesetKind, ProtectionMode>{{Production, 2}, {Diagnostic, 1}}));
  ASSERT_EQ(merged->actions.size(), 2u);
  EXPECT_EQ(merged->actions.at(Production).size(), 1u);
  // The diagnostic rule has no actions, yet its ruleset has an entry, so `at` finds an empty list
  // instead of throwing. The kill action stays with Production alone.
  EXPECT_TRUE(merged->actions.at(Diagnostic).empty());
  EXPECT_NE(merged->endpoint, first_endpoint);
  // Two versions share one id, so the set has one element while the table has two.
  EXPECT_EQ(state.loadedRuleIds, (std::set<std::string>{"shared"}));

  // One event, one match from the one compiled rule.
  EXPECT_EQ(Matches(state, *ProcessNamed(u"sh")), (std::vector<std::string>{"shared-1.0.0"}));
}

TEST_F(RulesetLoaderTest, RulesTheExceptionListNamesAreLeftOutOfTheCount) {
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                tktest::ListFromJson(
                    R"({"entries": [{"id": "e1", "field": "rule.id", "value": "excepted"}]})"),
                nullptr),
            kStatusSuccess);
  tktest::LogCapture log(kLogInfo);
  RulesetResult result = Fresh(Diagnostic);
  ASSERT_EQ(LoadRuleset(state,
                        Artifact({RuleJson("kept", "1", kShellQuery),
                                  RuleJson("excepted", "1", kShellQuery)}),
                        Diagnostic, 1, result),
            kStatusSuccess);
  // A disabled rule is taken out of both numbers, giving 1 out of 1 and not 1 out of 2. The status
  // therefore stays a success, and the exclusion is told in the parentheses.
  EXPECT_EQ(result.message,
            "Enabled 1 out of 1 diagnostic malicious behavior rules (1 disabled by "
            "exception/trust list)");
  EXPECT_EQ(result.status, Response::kActionSuccess);
  EXPECT_EQ(log.Count(kLogInfo,
                      "Rule 'Rule excepted' (id: excepted) disabled by exception or "
                      "trust list, not loading"),
            1u);
  EXPECT_EQ(log.Count(kLogInfo, "Skipped 1 diagnostic rule(s) disabled by exception/trust list"),
            1u);
  EXPECT_EQ(state.rules.count("excepted-1"), 0u);
  // The excepted id is listed among the loaded ids too, and the set of disabled ids marks it. A
  // reader of loadedRuleIds alone cannot tell whether a rule is active.
  EXPECT_EQ(state.loadedRuleIds, (std::set<std::string>{"excepted", "kept"}));
  EXPECT_EQ(state.disabledRuleIds, (std::set<std::string>{"excepted"}));
}

TEST_F(RulesetLoaderTest, AnArtifactThatCannotBeReadInstallsNothing) {
  // The two calls with a wrong kind use a good artifact, so the kind alone must cause the refusal.
  // Invalid parameters leave the message empty, whereas unreadable documents set one.
  struct {
    const char* name;
    Buffer artifact;
    RulesetKind kind;
    NimboStatus status;
    const char* message;
  } cases[] = {
      {"empty artifact", Buffer(), Production, kStatusInvalidParameter, ""},
      {"no ruleset kind", Artifact({RuleJson("a", "1", kShellQuery)}), static_cast<RulesetKind>(0),
       kStatusInvalidParameter, ""},
      {"unknown ruleset kind", Artifact({RuleJson("a", "1", kShellQuery)}),
       static_cast<RulesetKind>(3), kStatusInvalidParameter, ""},
      {"not JSON", Buffer("rules: [1, 2]"), Production, kStatusInvalidInput,
       "Failed to process behavior protection artifact json"},
      {"cut short", Buffer(R"({"rules": [)" + RuleJson("a", "1", kShellQuery)), Production,
       kStatusInvalidInput, "Failed to process behavior protection artifact json"},
      {"no rules key", Buffer(R"({"rule": []})"), Diagnostic, kStatusNotFound,
       "Unable to get size of rules array"},
      {"rules not an array", Buffer(R"({"rules": {"a": 1}})"), Diagnostic, kStatusInvalidType,
       "Unable to get size of rules array"},
  };
  // The cases share the fixture's state. Each must leave it empty, or the checks of the next case
  // fail as well.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result starts as a success, so the failure checked below must have been written by
    // LoadRuleset.
    RulesetResult result = Fresh(Production);
    EXPECT_EQ(LoadRuleset(state, c.artifact, c.kind, 1, result), c.status);
    EXPECT_EQ(result.status, Response::kActionFailure);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(state.rules.empty());
    EXPECT_EQ(state.environment->RuleCount(), 0u);
    EXPECT_TRUE(state.loadedRuleIds.empty());
  }
}

TEST_F(RulesetLoaderTest, ResetEmptiesTheTablesAndReplacesTheEnvironment) {
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                tktest::ListFromJson(
                    R"({"entries": [{"id": "e1", "field": "rule.id", "value": "off"}]})"),
                nullptr),
            kStatusSuccess);
  RulesetResult result = Fresh(Production);
  ASSERT_EQ(
      LoadRuleset(
          state, Artifact({RuleJson("shell", "1", kShellQuery), RuleJson("off", "1", kShellQuery)}),
          Production, 1, result),
      kStatusSuccess);
  // Both results are set to success first, so that the failure found after the reset can only come
  // from the reset.
  state.productionResult.status = Response::kActionSuccess;
  state.diagnosticResult.status = Response::kActionSuccess;
  const std::shared_ptr<BehaviorRule> held = state.rules.at("shell-1");
  // A raw pointer that owns nothing. It is used just once, before ResetEnvironment replaces the
  // environment.
  const TyqLib::Environment* old = state.environment.get();
  ASSERT_EQ(old->RuleCount(), 1u);

  ResetEnvironment(state);
  EXPECT_TRUE(state.rules.empty());
  EXPECT_TRUE(state.loadedRuleIds.empty());
  EXPECT_TRUE(state.disabledRuleIds.empty());
  // After a reset both rulesets count as failed until a load reports otherwise.
  EXPECT_EQ(state.productionResult.status, Response::kActionFailure);
  EXPECT_EQ(state.diagnosticResult.status, Response::kActionFailure);
  ASSERT_NE(state.environment, nullptr);
  EXPECT_EQ(state.environment->RuleCount(), 0u);
  EXPECT_EQ(state.environment->memoryBaseline, 0x1400000u);
  EXPECT_EQ(state.environment->memoryGrowth, 0x500000u);
  // Evaluating against the new, empty environment works and yields no match, so no compiled rule
  // survived the reset.
  EXPECT_TRUE(Matches(state, *ProcessNamed(u"sh")).empty());
  // A holder of the rule keeps it after the reset.
  EXPECT_EQ(held->id, "shell");

  // The same artifact loads again into the new environment.
  result = Fresh(Production);
  // Reloading under the key "shell-1" must compile again. A table entry left from before the reset
  // would be merged instead, and the new environment would have no query to match.
  ASSERT_EQ(
      LoadRuleset(state, Artifact({RuleJson("shell", "1", kShellQuery)}), Production, 1, result),
      kStatusSuccess);
  EXPECT_EQ(Matches(state, *ProcessNamed(u"sh")), (std::vector<std::string>{"shell-1"}));
}

// An evaluation under the engine lock always finds the installed rules and
// the compiled queries of one and the same load, however the loads and
// resets of the policy thread fall between its evaluations.
TEST_F(RulesetLoaderTest, EvaluationsNeverSeeAHalfInstalledLoad) {
  const Buffer artifact =
      Artifact({RuleJson("a", "1", kShellQuery), RuleJson("b", "1", kShellQuery),
                RuleJson("c", "1", kFileQuery)});
  const std::shared_ptr<Event> shell = ProcessNamed(u"sh");
  std::shared_ptr<TyqLib::RuleEvent> document;
  // The document is built before the thread starts, so the evaluator only reads it and spends its
  // time on evaluations.
  ASSERT_EQ(shell->ToRuleDocument(document), kStatusSuccess);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> evaluations{0};
  std::atomic<uint64_t> mismatches{0};
  std::thread evaluator([&] {
    std::vector<TyqLib::RuleMatch> matches;
    while (!stop.load()) {
      // Taken anew for each evaluation, which lets the policy thread slip a reset or a load in
      // between two of them.
      Mutex::SrwExclusiveGuard hold(state.lock);
      state.environment->Ingest(document, matches);
      const size_t rules = state.rules.size();
      // Either no rule or all three may be visible. With three, the shell event matches a and b
      // but not c, which is about files, so two matches are expected; with none, zero.
      const bool consistent = rules == state.environment->RuleCount() &&
                              (rules == 0 || rules == 3) &&
                              matches.size() == (rules == 3 ? 2u : 0u);
      // Mismatches are counted here and checked once after the join, instead of raising a gtest
      // failure on each pass of the second thread.
      if (!consistent) mismatches.fetch_add(1);
      evaluations.fetch_add(1);
    }
  });
  uint64_t cycles = 0;
  // Both sides must reach 100, so a slow start of the evaluator thread cannot end the test before
  // it has evaluated anything against changing rules.
  while (cycles < 100 || evaluations.load() < 100) {
    ResetEnvironment(state);
    RulesetResult result = Fresh(Production);
    ASSERT_EQ(LoadRuleset(state, artifact, Production, 1, result), kStatusSuccess);
    ++cycles;
  }
  // The flag must be set before the join, since the evaluator's loop has no other end.
  stop = true;
  evaluator.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

// A state that has loaded nothing already reports failure for both rulesets, so a policy response
// made before the first load does not claim success.
TEST(EngineStateTest, StartsFailedWithAnEmptyEnvironment) {
  EngineState state;
  EXPECT_EQ(state.productionResult.action, Response::kConfigureMaliciousBehavior);
  EXPECT_EQ(state.productionResult.status, Response::kActionFailure);
  EXPECT_EQ(state.diagnosticResult.action, Response::kConfigureDiagnosticMaliciousBehavior);
  EXPECT_EQ(state.diagnosticResult.status, Response::kActionFailure);
  ASSERT_NE(state.environment, nullptr);
  EXPECT_EQ(state.environment->RuleCount(), 0u);
  EXPECT_FALSE(state.reputationService);
  EXPECT_FALSE(state.sampleCollection);
  EXPECT_EQ(state.endpoint, nullptr);
  // Two calls give the same object, so the parts of the engine that ask for the state share one
  // lock and one set of tables.
  EXPECT_EQ(&GetEngineState(), &GetEngineState());
}

}  // namespace
}  // namespace RulesEngine
