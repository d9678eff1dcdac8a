// The rule populator over rules of our own loaded by the ruleset loader into
// a real rule environment and matched by the rule documents of real records:
// the classification by protection mode, the copy of the rule's identity and
// threats, the matched events with their states and labels, the message, the
// promotion of one matched event and the completion of the process from the
// process cache, through both builds of the alert builder.
#include "rules/engine/alerts/rule_alert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "platform/files/whole_file_test_util.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "rules/engine/rules/engine_state.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "rules/engine/rules/ruleset_test_util.h"

namespace RulesEngine {
namespace {

using tktest::kRecordPidBase;
using tktest::TextAt;

// A rule object as JSON text; `extra` is appended inside the object.
std::string RuleJson(const std::string& id, const std::string& query,
                     const std::string& extra = "") {
  // The query is pasted in without escaping, so it must arrive with its quotes already escaped for
  // JSON. `extra` lands behind the last member and therefore has to begin with a comma; left
  // empty, the object still closes correctly. The id is reused in the texts: "shell" gives the
  // name "Rule shell", which the expected messages end with.
  return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"Rule " + id +
         "\", \"version\": \"1.0.0\", \"description\": \"about " + id +
         "\", \"reference\": [\"https://example.invalid/" + id + "\"]}, \"query\": \"" + query +
         "\", \"max_endpoint_version\": null, \"min_endpoint_version\": null" + extra + "}";
}

Buffer Artifact(const std::vector<std::string>& rules) { return tktest::RulesetArtifact(rules); }

// A raw string keeps the backslashes, so the artifact holds \"sh\" and the JSON parser turns it
// into "sh" before the query is compiled.
constexpr char kShellQuery[] = R"(process where process.name == \"sh\")";
constexpr char kSecretsQuery[] = R"(file where file.name == \"secrets.txt\")";
// The two literals are joined into one query; the blank that ends the first keeps the stages
// apart. All three events must carry the same pid to match.
constexpr char kThreeStages[] =
    R"(sequence by process.pid [process where process.name == \"sh\"] )"
    R"([file where file.name == \"a.txt\"] [file where file.name == \"b.txt\"])";
// Starts with a comma because it goes in as RuleJson's `extra`. The order matters: the first test
// expects "Defense Evasion" at index 1 of the alert's list.
constexpr char kThreats[] =
    R"(, "threat": [{"framework": "MITRE ATT&CK", "tactic": {"id": "TA0002", "name": "Execution"}},)"
    R"( {"framework": "MITRE ATT&CK", "tactic": {"id": "TA0005", "name": "Defense Evasion"}}])";

// A test runs through Load, PopulatorFor (which calls Feed) and Build, in that order. An ASSERT
// that fails inside a helper leaves only that helper, so each test checks populator.rule for null
// before it builds.
class RuleAlertTest : public tktest::AlertDocumentTest {
 protected:
  // Loads the rules as one ruleset of `kind` in `mode`.
  void Load(const std::vector<std::string>& rules, RulesetKind kind, ProtectionMode mode) {
    // The status is preset to success, so the second check below fails only when the loader
    // changed it. That catches a load that returns success but reports a failure in its result.
    RulesetResult result;
    result.status = Response::kActionSuccess;
    ASSERT_EQ(LoadRuleset(state_, Artifact(rules), kind, mode, result), kStatusSuccess);
    ASSERT_EQ(result.status, Response::kActionSuccess) << result.message;
  }

  // Feeds the records' rule documents in order; the matches of the last.
  std::vector<TyqLib::RuleMatch> Feed(const std::vector<std::shared_ptr<Event>>& events) {
    std::vector<TyqLib::RuleMatch> matches;
    for (const auto& event : events) {
      std::shared_ptr<TyqLib::RuleEvent> document;
      EXPECT_EQ(event->ToRuleDocument(document), kStatusSuccess);
      // Ingest moves sequences on from one event to the next, so it changes the environment and
      // needs the exclusive lock. The guard ends with each round of the loop; the document is made
      // before it is taken.
      Mutex::SrwExclusiveGuard hold(state_.lock);
      state_.environment->Ingest(document, matches);
    }
    return matches;
  }

  // The populator of the one match the events end with.
  RuleEngineAlertPopulator PopulatorFor(const std::vector<std::shared_ptr<Event>>& events) {
    // Feed must be done with the exclusive lock before the shared one is taken below: an SRW lock
    // is not recursive, and taking it again on the same thread would hang.
    const std::vector<TyqLib::RuleMatch> matches = Feed(events);
    EXPECT_EQ(matches.size(), 1u);
    // EXPECT_EQ does not stop the helper, so this return keeps matches[0] from being read out of
    // an empty list. The caller sees a populator with a null rule and ends the test there.
    if (matches.size() != 1) return {};
    Mutex::SrwSharedGuard hold(state_.lock);
    // The match's uuid is the key of the rule that fired. The populator shares the rule and holds
    // its own copy of the match, so it can be used after the guard is gone. Passing &cache_ keeps
    // the build away from the program's process cache.
    return RuleEngineAlertPopulator{state_.rules.at(matches[0].uuid), matches[0], &cache_};
  }

  // Builds the alert with `populators` (the rule populator among them).
  static NimboStatus Build(const std::vector<AlertPopulator>& populators, bool production,
                           std::shared_ptr<Quorvel::QuorvelMap>& alert) {
    // A new builder for each alert, so nothing carries over between builds. The order of
    // `populators` is kept, which matters where one of them relies on what an earlier one wrote.
    AlertBuilder builder;
    for (const auto& populator : populators) builder.AddPopulator(populator);
    return production ? builder.BuildProductionAlert(alert) : builder.BuildDiagnosticAlert(alert);
  }

  // Shell and File give the same unique pid for the same pid, so their events and a record from
  // AddShellRecord count as one process. The fixed time keeps the golden documents stable.
  std::shared_ptr<Event> Shell(uint32_t pid) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetProcessName(u"sh");
    event->SetPid(pid);
    event->SetUniquePid(UniquePid(pid));
    event->SetOpcode(1);
    event->SetTimestamp(tktest::FileTimeAt(tktest::kClockStartSeconds));
    return event;
  }
  // `second` is the offset from the clock's start, where Shell's event lies; stages are fed with 1
  // and 2 to follow it. The event knows its process's name but no command line, so a command line
  // in the alert must come from the cache.
  std::shared_ptr<Event> File(uint32_t pid, const std::u16string& name, int64_t second) {
    auto event = std::make_shared<FileEvent>();
    event->SetFileName(name);
    event->SetFilePath(u"C:\\Users\\alice\\" + name);
    event->SetProcessName(u"sh");
    event->SetPid(pid);
    event->SetUniquePid(UniquePid(pid));
    event->SetTimestamp(tktest::FileTimeAt(tktest::kClockStartSeconds + second));
    return event;
  }
  // The process cache is the test's own, so the names need not differ
  // between test processes.
  static std::string UniquePid(uint32_t pid) { return "record-" + std::to_string(pid); }
  // A record of `pid` in the alert sources' process cache that knows more
  // than the events: a command line and another name.
  void AddShellRecord(uint32_t pid) {
    // The name differs from the events' "sh" so that a test can tell which source won. The unique
    // pid has to equal that of the events, since a record with another one is not used for
    // completion.
    tktest::RecordFacts facts;
    facts.pid = pid;
    facts.ppid = pid + 1;
    facts.name = u"sh-from-record";
    facts.path = u"C:\\Tools\\sh.exe";
    facts.commandLine = u"sh -c payload";
    auto record = tktest::MakeFullRecord(facts);
    record->SetUniquePid(UniquePid(pid));
    ASSERT_EQ(cache_.AddProcess(pid, record), kStatusSuccess);
  }

  // Each test gets its own fixture and so its own state. Tests that load a rule per case call
  // ResetEnvironment themselves between the cases.
  EngineState state_;
};

// The events' maps of the alert, as documents.
std::vector<std::string> EventTexts(const Quorvel::QuorvelMap& alert, const char* key) {
  std::vector<std::string> texts;
  uint64_t count = 0;
  if (alert.GetVectorSize("Events", count) != kStatusSuccess) return texts;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap event;
    if (alert.GetMapAt("Events", i, event) != kStatusSuccess) continue;
    texts.push_back(TextAt(event, key));
  }
  return texts;
}

TEST_F(RuleAlertTest, AProductionAlertCarriesTheRuleTheMatchAndTheVerdict) {
  Load({RuleJson("shell", kShellQuery, std::string(kThreats) + R"(, "labels": ["start"])")},
       Production, 1);
  // The rule names no promote index, yet the process of its single event is expected at the top
  // level below: the default picks event 0.
  const uint32_t pid = kRecordPidBase + 1;
  const RuleEngineAlertPopulator populator = PopulatorFor({Shell(pid)});
  ASSERT_NE(populator.rule, nullptr);
  std::shared_ptr<Quorvel::QuorvelMap> alert;
  ASSERT_EQ(Build({populator}, true, alert), kStatusSuccess);

  EXPECT_EQ(TextAt(*alert, "event.action"), "rule_detection");
  EXPECT_EQ(TextAt(*alert, "event.code"), "behavior");
  // Category and type are lists that may hold more entries than the rule's, so the entries are
  // counted and the list is not compared as a whole.
  std::vector<std::string> list;
  Quorvel::QuorvelMap event;
  ASSERT_EQ(alert->GetMap("event", event), kStatusSuccess);
  ASSERT_EQ(event.GetStringList("category", list), kStatusSuccess);
  EXPECT_EQ(std::count(list.begin(), list.end(), "intrusion_detection"), 1);
  // Emptied so that no category can be counted as a type, whatever GetStringList does with a list
  // that already has entries.
  list.clear();
  ASSERT_EQ(event.GetStringList("type", list), kStatusSuccess);
  EXPECT_EQ(std::count(list.begin(), list.end(), "allowed"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "denied"), 0);

  // The rule's identity as the artifact gave it, and the alert's ruleset.
  EXPECT_EQ(TextAt(*alert, "rule.id"), "shell");
  EXPECT_EQ(TextAt(*alert, "rule.name"), "Rule shell");
  EXPECT_EQ(TextAt(*alert, "rule.version"), "1.0.0");
  EXPECT_EQ(TextAt(*alert, "rule.description"), "about shell");
  EXPECT_EQ(TextAt(*alert, "rule.ruleset"), "production");
  Quorvel::QuorvelMap rule;
  ASSERT_EQ(alert->GetMap("rule", rule), kStatusSuccess);
  std::vector<std::string> references;
  ASSERT_EQ(rule.GetStringList("reference", references), kStatusSuccess);
  EXPECT_EQ(references, std::vector<std::string>{"https://example.invalid/shell"});

  uint64_t threats = 0;
  ASSERT_EQ(alert->GetVectorSize("threat", threats), kStatusSuccess);
  ASSERT_EQ(threats, 2u);
  Quorvel::QuorvelMap threat;
  ASSERT_EQ(alert->GetMapAt("threat", 1, threat), kStatusSuccess);
  EXPECT_EQ(TextAt(threat, "tactic.name"), "Defense Evasion");
  EXPECT_EQ(TextAt(threat, "framework"), "MITRE ATT&CK");
  // A copy: the rule object keeps its own threats untouched.
  ASSERT_EQ(threat.SetString("framework", "changed"), kStatusSuccess);
  Quorvel::QuorvelMap original;
  ASSERT_EQ(populator.rule->document->GetMapAt("threat", 1, original), kStatusSuccess);
  EXPECT_EQ(TextAt(original, "framework"), "MITRE ATT&CK");

  EXPECT_EQ(EventTexts(*alert, "process.name"), std::vector<std::string>{"sh"});
  // Labels go to events by position: the rule's only label, "start", belongs to event 0.
  EXPECT_EQ(EventTexts(*alert, "_label"), std::vector<std::string>{"start"});
  Quorvel::QuorvelMap first;
  ASSERT_EQ(alert->GetMapAt("Events", 0, first), kStatusSuccess);
  // The expected state is 0, so the variable starts at 99; a read that wrote nothing would
  // otherwise look right.
  uint64_t state = 99;
  ASSERT_EQ(first.GetU64("_state", state), kStatusSuccess);
  EXPECT_EQ(state, 0u);

  EXPECT_EQ(TextAt(*alert, "message"), "Malicious Behavior Detection Alert: Rule shell");
  // The matched process event's process, promoted.
  EXPECT_EQ(TextAt(*alert, "process.name"), "sh");
  EXPECT_EQ(TextAt(*alert, "process.entity_id"), UniquePid(pid));
}

TEST_F(RuleAlertTest, TheProtectionModeOfTheAlertsRulesetDecidesTheVerdict) {
  struct Case {
    const char* name;
    RulesetKind loaded;
    ProtectionMode mode;
    bool production;
    const char* type;
    const char* message;
    const char* ruleset;
  };
  // The mode alone decides: 2 gives "denied" and the prevention text, while 0 and 1 both give
  // "allowed" and the detection text. `production` has to agree with the loaded ruleset, because a
  // rule without a mode for the alert's ruleset fails the build.
  const Case cases[] = {
      {"production detect", Production, 1, true, "allowed",
       "Malicious Behavior Detection Alert: Rule shell", "production"},
      {"production prevent", Production, 2, true, "denied",
       "Malicious Behavior Prevention Alert: Rule shell", "production"},
      {"production off", Production, 0, true, "allowed",
       "Malicious Behavior Detection Alert: Rule shell", "production"},
      {"diagnostic detect", Diagnostic, 1, false, "allowed",
       "Malicious Behavior Detection Alert: Rule shell", "diagnostic"},
  };
  uint32_t pid = kRecordPidBase + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's rule, which has the same id, so that its mode cannot take part in
    // this case.
    ResetEnvironment(state_);
    Load({RuleJson("shell", kShellQuery)}, c.loaded, c.mode);
    const RuleEngineAlertPopulator populator = PopulatorFor({Shell(++pid)});
    ASSERT_NE(populator.rule, nullptr);
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    ASSERT_EQ(Build({populator}, c.production, alert), kStatusSuccess);
    Quorvel::QuorvelMap event;
    ASSERT_EQ(alert->GetMap("event", event), kStatusSuccess);
    std::vector<std::string> types;
    ASSERT_EQ(event.GetStringList("type", types), kStatusSuccess);
    EXPECT_EQ(std::count(types.begin(), types.end(), c.type), 1);
    // The opposite type must be missing: a "denied" case counts "allowed" and the other way round.
    // The std::string is needed because == on two char pointers would compare addresses.
    EXPECT_EQ(std::count(types.begin(), types.end(),
                         std::string(c.type) == "denied" ? "allowed" : "denied"),
              0);
    EXPECT_EQ(TextAt(*alert, "message"), c.message);
    EXPECT_EQ(TextAt(*alert, "rule.ruleset"), c.ruleset);
  }
}

TEST_F(RuleAlertTest, ARuleWithoutAModeForTheAlertsRulesetFailsTheBuild) {
  // Loaded for the diagnostic ruleset only, while the build below asks for a production alert, so
  // the lookup of the mode finds nothing.
  Load({RuleJson("shell", kShellQuery)}, Diagnostic, 1);
  const RuleEngineAlertPopulator populator = PopulatorFor({Shell(kRecordPidBase + 20)});
  ASSERT_NE(populator.rule, nullptr);
  std::shared_ptr<Quorvel::QuorvelMap> alert;
  // The builder hands out the alert even though it failed, which lets the lines below check how
  // far the populator got.
  EXPECT_EQ(Build({populator}, true, alert), kStatusUnexpectedFailure);
  // The event fields come first, then the mode is looked up.
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(TextAt(*alert, "event.action"), "rule_detection");
  EXPECT_EQ(TextAt(*alert, "event.code"), "behavior");
  // Both are written after the mode is known, so neither may exist in an alert that stopped at the
  // lookup.
  EXPECT_FALSE(alert->HasKey("Events"));
  EXPECT_FALSE(alert->HasKey("message"));

  // Populate is called directly, since the builder would supply an alert of its own and never pass
  // a null one.
  std::shared_ptr<Quorvel::QuorvelMap> none;
  EXPECT_EQ(populator.Populate(none, true), kStatusInvalidParameter);
}

TEST_F(RuleAlertTest, ThreeStagesGiveThreeEventsAndThePromotedFileEventsObjects) {
  // Two labels for three stages leave the last event without one. Promote index 1 picks the a.txt
  // event, neither the first nor the last, so a wrong index shows in file.name.
  Load({RuleJson("staged", kThreeStages, R"(, "labels": ["started", "wrote a"], "promote": 1)")},
       Production, 1);
  const uint32_t pid = kRecordPidBase + 30;
  AddShellRecord(pid);
  const RuleEngineAlertPopulator populator =
      PopulatorFor({Shell(pid), File(pid, u"a.txt", 1), File(pid, u"b.txt", 2)});
  ASSERT_NE(populator.rule, nullptr);
  // Checked on its own so that an index lost while loading is not mistaken for a fault of the
  // promotion.
  ASSERT_EQ(populator.rule->promote, 1u);
  std::shared_ptr<Quorvel::QuorvelMap> alert;
  ASSERT_EQ(Build({populator}, true, alert), kStatusSuccess);

  EXPECT_EQ(EventTexts(*alert, "file.name"),
            (std::vector<std::string>{"<none>", "a.txt", "b.txt"}));
  EXPECT_EQ(EventTexts(*alert, "_label"),
            (std::vector<std::string>{"started", "wrote a", "<none>"}));
  for (uint64_t i = 0; i < 3; ++i) {
    Quorvel::QuorvelMap event;
    ASSERT_EQ(alert->GetMapAt("Events", i, event), kStatusSuccess);
    uint64_t state = 99;
    ASSERT_EQ(event.GetU64("_state", state), kStatusSuccess);
    EXPECT_EQ(state, i);
  }
  // The second matched event's objects at the top level.
  EXPECT_EQ(TextAt(*alert, "file.name"), "a.txt");
  EXPECT_EQ(TextAt(*alert, "file.path"), "C:\\Users\\alice\\a.txt");
  // Its process, completed from the cache's record of the same process:
  // what the event knew stays, what only the record knew is added.
  EXPECT_EQ(TextAt(*alert, "process.name"), "sh");
  EXPECT_EQ(TextAt(*alert, "process.command_line"), "sh -c payload");
  EXPECT_EQ(TextAt(*alert, "process.executable"), "C:\\Tools\\sh.exe");
  // Text keys of the matched event stay only in Events.
  EXPECT_EQ(TextAt(*alert, "message"), "Malicious Behavior Detection Alert: Rule staged");
}

TEST_F(RuleAlertTest, TheProcessIsCompletedOnlyFromTheRecordOfTheSameProcess) {
  struct Case {
    const char* name;
    bool promoteProcessEvent;  // else a file event
    bool record;
    bool retired;
    bool otherUniquePid;  // the pid names another process by now
    bool completed;
  };
  // A retired record still completes the process, but one with another unique pid does not, even
  // though the pid is equal. The last case has a usable record and still stays without a command
  // line, because a promoted process event is not completed.
  const Case cases[] = {
      {"file event, live record", false, true, false, false, true},
      {"file event, retired record", false, true, true, false, true},
      {"file event, no record", false, false, false, false, false},
      {"file event, pid reused", false, true, false, true, false},
      {"process event", true, true, false, false, false},
  };
  uint32_t pid = kRecordPidBase + 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetEnvironment(state_);
    Load({RuleJson("one", c.promoteProcessEvent ? kShellQuery : kSecretsQuery)}, Production, 1);
    ++pid;
    if (c.record) {
      tktest::RecordFacts facts;
      facts.pid = pid;
      facts.commandLine = u"sh -c payload";
      auto record = tktest::MakeFullRecord(facts);
      // For a reused pid the record is stored under the event's pid but with an id such as
      // "record-7-before" against the event's "record-7", so a lookup by pid alone would take the
      // wrong process.
      record->SetUniquePid(c.otherUniquePid ? UniquePid(pid) + "-before" : UniquePid(pid));
      ASSERT_EQ(cache_.AddProcess(pid, record), kStatusSuccess);
      if (c.retired) {
        ASSERT_EQ(cache_.RetireProcess(pid), kStatusSuccess);
      }
    }
    const RuleEngineAlertPopulator populator =
        PopulatorFor({c.promoteProcessEvent ? Shell(pid) : File(pid, u"secrets.txt", 1)});
    ASSERT_NE(populator.rule, nullptr);
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    ASSERT_EQ(Build({populator}, true, alert), kStatusSuccess);
    // The event's own id is expected in all the cases: completion adds what is missing and must
    // not replace it, and without completion it stays as promoted.
    EXPECT_EQ(TextAt(*alert, "process.entity_id"), UniquePid(pid));
    EXPECT_EQ(TextAt(*alert, "process.command_line"), c.completed ? "sh -c payload" : "<none>");
  }
}

TEST_F(RuleAlertTest, APromoteIndexBeyondTheEventsStillCompletesTheProcess) {
  // Index 5 with a single matched event: taking that map fails with kStatusOutOfRange, which the
  // populator must skip without failing the build.
  Load({RuleJson("far", kSecretsQuery, R"(, "promote": 5)")}, Production, 1);
  const uint32_t pid = kRecordPidBase + 50;
  AddShellRecord(pid);
  const RuleEngineAlertPopulator populator = PopulatorFor({File(pid, u"secrets.txt", 1)});
  ASSERT_NE(populator.rule, nullptr);
  // A producer's populator that names the process before the rule's runs.
  AlertPopulator named = [&](std::shared_ptr<Quorvel::QuorvelMap>& alert, bool) {
    TK_RETURN_IF_ERROR(alert->SetStringByPath("process.entity_id", true, UniquePid(pid)));
    // Signed, as the process writers of the alert builders store it.
    return alert->SetS64ByPath("process.pid", true, pid);
  };
  std::shared_ptr<Quorvel::QuorvelMap> alert;
  // `named` has to come first. With nothing promoted, its pid and entity_id are all that the rule
  // populator has to find the record by.
  ASSERT_EQ(Build({named, populator}, true, alert), kStatusSuccess);
  // Nothing promoted: no file at the top level, and the process map is the
  // producer's, completed from the record.
  EXPECT_FALSE(alert->HasKey("file"));
  EXPECT_EQ(EventTexts(*alert, "file.name"), std::vector<std::string>{"secrets.txt"});
  // The producer gave no name, so the record's is taken, unlike the staged test, where the
  // promoted event's "sh" stays.
  EXPECT_EQ(TextAt(*alert, "process.name"), "sh-from-record");
  EXPECT_EQ(TextAt(*alert, "process.command_line"), "sh -c payload");
}

TEST_F(RuleAlertTest, OnlyADiagnosticAlertCarriesTheHiddenFieldsOfTheMatchedEvents) {
  // The same id in both rulesets gives one rule with two modes, and one match of it serves both
  // builds below. PopulatorFor would fail on two matches.
  Load({RuleJson("both", kSecretsQuery)}, Production, 1);
  Load({RuleJson("both", kSecretsQuery)}, Diagnostic, 1);
  const uint32_t pid = kRecordPidBase + 60;
  auto file = File(pid, u"secrets.txt", 1);
  file->SetDiagnostic(true);
  file->SetBehaviorSummaryApiCalls({"VirtualAllocEx"});
  const RuleEngineAlertPopulator populator = PopulatorFor({file});
  ASSERT_NE(populator.rule, nullptr);
  for (const bool production : {true, false}) {
    SCOPED_TRACE(production ? "production" : "diagnostic");
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    ASSERT_EQ(Build({populator}, production, alert), kStatusSuccess);
    Quorvel::QuorvelMap event;
    ASSERT_EQ(alert->GetMapAt("Events", 0, event), kStatusSuccess);
    bool diagnostic = false;
    // The read must succeed exactly when the alert is diagnostic, so its success is compared with
    // !production and one line covers both builds.
    EXPECT_EQ(
        event.GetBoolByPath("process.Ext.api.hidden.diagnostic", diagnostic) == kStatusSuccess,
        !production);
    // Only the status counts here. The map is a throwaway that GetMapByPath can write to, and it
    // lives until the end of the statement.
    EXPECT_EQ(event.GetMapByPath("process.Ext.hidden", *std::make_unique<Quorvel::QuorvelMap>()) ==
                  kStatusSuccess,
              !production);
    EXPECT_EQ(TextAt(event, "file.name"), "secrets.txt");
    EXPECT_EQ(TextAt(*alert, "rule.ruleset"), production ? "production" : "diagnostic");
  }
}

std::filesystem::path Golden(const std::string& name) {
  // Built from the source root, so the files are found, and rewritten in place, whatever directory
  // the test runs in.
  return std::filesystem::path(TK_SOURCE_ROOT) / "rules" / "engine" / "alerts" / "testdata" / name;
}

// The alerts of a three-stage match of a rule in both rulesets against
// their golden documents, on the manual clock with the test host; the
// volatile fields (event ids, the sequence number, the build description)
// are checked and masked. TK_UPDATE_GOLDEN=1 rewrites the files.
TEST_F(RuleAlertTest, StagedAlertsMatchTheirGoldenDocuments) {
  const std::string rule =
      RuleJson("staged", kThreeStages,
               std::string(kThreats) + R"(, "labels": ["started", "wrote a"], "promote": 1)");
  // The modes differ on purpose: one match gives a golden document with the prevention verdict for
  // production and one with the detection verdict for diagnostic.
  Load({rule}, Production, 2);
  Load({rule}, Diagnostic, 1);
  const uint32_t pid = kRecordPidBase + 70;
  AddShellRecord(pid);
  // This is the event that promote index 1 lifts, and the only one marked diagnostic.
  auto a = File(pid, u"a.txt", 1);
  a->SetDiagnostic(true);
  const RuleEngineAlertPopulator populator = PopulatorFor({Shell(pid), a, File(pid, u"b.txt", 2)});
  ASSERT_NE(populator.rule, nullptr);
  for (const bool production : {true, false}) {
    SCOPED_TRACE(production ? "production" : "diagnostic");
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    ASSERT_EQ(Build({populator}, production, alert), kStatusSuccess);
    EXPECT_EQ(TextAt(*alert, "event.id").size(), 24u);
    uint64_t sequence = 0;
    EXPECT_EQ(alert->GetU64ByPath("event.sequence", sequence), kStatusSuccess);
    // Masking comes after the checks above, which would otherwise see the mask. The sequence turns
    // from a number into text, which the golden files expect.
    for (const char* path : {"event.id", "event.sequence", "agent.build.original"}) {
      ASSERT_EQ(alert->SetStringByPath(path, true, "<masked>"), kStatusSuccess);
    }
    // The mask is written through `event`, so it relies on GetMapAt handing out the alert's own
    // map; a mask set on a copy would not reach the comparison.
    for (uint64_t i = 0; i < 3; ++i) {
      Quorvel::QuorvelMap event;
      ASSERT_EQ(alert->GetMapAt("Events", i, event), kStatusSuccess);
      EXPECT_NE(TextAt(event, "event.id"), "<none>");
      ASSERT_EQ(event.SetStringByPath("event.id", true, "<masked>"), kStatusSuccess);
    }
    const std::string name =
        std::string("staged_alert_") + (production ? "production" : "diagnostic") + ".json";
    tktest::ExpectGoldenDocument(*alert, Golden(name));
  }
}

TEST(PromoteEventKeysTest, OnlyObjectsTheAlertLacksAreLiftedAsCopies) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  // Event 1 has each kind of value: a number, a text, a list, an object the alert already has
  // ("user") and two it lacks. The pids 1 and 2 tell which event's process was lifted.
  ASSERT_EQ(alert->FromJson(R"({"user": {"name": "kept"}, "Events": [
      {"_state": 0, "process": {"pid": 1}},
      {"_state": 1, "message": "text", "tags": ["a"], "user": {"name": "event"},
       "file": {"name": "x.txt"}, "process": {"pid": 2, "Ext": {"a": 1}}}]})",
                            0),
            kStatusSuccess);
  ASSERT_EQ(PromoteEventKeys(alert, 1), kStatusSuccess);
  std::vector<std::string> keys;
  ASSERT_EQ(alert->GetKeys(keys), kStatusSuccess);
  // The whole key list is compared, which also proves that "_state", "message" and "tags" stayed
  // behind.
  EXPECT_EQ(keys, (std::vector<std::string>{"Events", "file", "process", "user"}));
  EXPECT_EQ(TextAt(*alert, "user.name"), "kept");
  EXPECT_EQ(TextAt(*alert, "file.name"), "x.txt");
  uint64_t pid = 0;
  ASSERT_EQ(alert->GetU64ByPath("process.pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, 2u);
  // A copy: changing the promoted object leaves the matched event alone.
  ASSERT_EQ(alert->SetU64ByPath("process.Ext.a", true, 7), kStatusSuccess);
  Quorvel::QuorvelMap second;
  ASSERT_EQ(alert->GetMapAt("Events", 1, second), kStatusSuccess);
  uint64_t a = 0;
  ASSERT_EQ(second.GetU64ByPath("process.Ext.a", a), kStatusSuccess);
  EXPECT_EQ(a, 1u);

  // The list holds events 0 and 1, so 2 is the first index past its end.
  EXPECT_EQ(PromoteEventKeys(alert, 2), kStatusOutOfRange);
  auto bare = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(PromoteEventKeys(bare, 0), kStatusNotFound);
  std::shared_ptr<Quorvel::QuorvelMap> none;
  EXPECT_EQ(PromoteEventKeys(none, 0), kStatusInvalidParameter);
}

}  // namespace
}  // namespace RulesEngine
