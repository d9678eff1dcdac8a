// The document an event is evaluated with holds only what the loaded rules
// read; each rule matches as it did over the whole document, and the alert
// of a match carries the whole documents of its events, as built before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "eventlib/process_event.h"
#include "rules/engine/engine/engine_services_test_util.h"
#include "rules/engine/engine/evaluation.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "rules/engine/rules/ruleset_test_util.h"
#include "tyq/event/data_element.h"
#include "winemu/base/clock.h"

namespace RulesEngine {
namespace {

WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

// A rule object of `query` (quotes and backslashes escaped for JSON).
std::string Rule(const std::string& id, const std::string& query) {
  std::string escaped;
  for (char c : query) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"Rule " + id +
         "\", \"version\": \"1\"}, \"query\": \"" + escaped +
         "\", \"max_endpoint_version\": null, \"min_endpoint_version\": null}";
}

// A process start with more fields than any one rule below reads.
std::shared_ptr<ProcessEvent> Process(const std::string& name, const std::string& entity,
                                      uint64_t time) {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetProcessName(Wide(name));
  event->SetProcessPath(Wide("C:\\Tools\\" + name));
  event->SetPid(4242);
  event->SetUniquePid(entity);
  event->SetOpcode(1);
  event->SetTimestamp(time);
  event->SetArgs(std::vector<WString>{Wide(name), Wide("-enc"), Wide("AAAA")});
  event->SetParentProcessName(Wide("explorer.exe"));
  event->SetParentProcessPath(Wide("C:\\Windows\\explorer.exe"));
  event->SetParentProcessSignatureSigner(Wide("Signer"));
  event->SetParentProcessSignatureTrusted(true);
  event->SetProcessIntegrityLevel("high");
  return event;
}

// The events' documents as an alert writes them before any rule-driven cut.
std::vector<std::string> WholeDocuments(const std::vector<std::shared_ptr<ProcessEvent>>& events) {
  std::vector<std::string> out;
  for (size_t i = 0; i < events.size(); ++i) {
    std::shared_ptr<TyqLib::RuleEvent> document;
    EXPECT_EQ(events[i]->ToRuleDocument(document), kStatusSuccess);
    Quorvel::QuorvelMap map;
    EXPECT_EQ(document->root.ObjectToQuorvel(map, false), kStatusSuccess);
    EXPECT_EQ(map.SetU64("_state", i), kStatusSuccess);
    out.push_back(map.ToJsonString());
  }
  return out;
}

std::vector<std::string> AlertDocuments(const Quorvel::QuorvelMap& alert) {
  std::vector<std::string> out;
  uint64_t count = 0;
  EXPECT_EQ(alert.GetVectorSize("Events", count), kStatusSuccess);
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    EXPECT_EQ(alert.GetMapAt("Events", i, entry), kStatusSuccess);
    out.push_back(entry.ToJsonString());
  }
  return out;
}

class EvaluatedDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.services =
        std::make_shared<tktest::TestEngineServices>([this](Quorvel::QuorvelMap& alert) {
          auto copy = std::make_shared<Quorvel::QuorvelMap>();
          EXPECT_EQ(copy->CopyFrom(alert), kStatusSuccess);
          sent_.push_back(copy);
          return kStatusSuccess;
        });
    tag_ = "d" + std::to_string(::getpid());
  }

  void Load(const std::vector<std::string>& rules) {
    RulesetResult result;
    result.status = Response::kActionSuccess;
    ASSERT_EQ(LoadRuleset(state_, tktest::RulesetArtifact(rules), Production, 1, result),
              kStatusSuccess);
  }

  void Reset() { ResetEnvironment(state_); }

  void Evaluate(const std::shared_ptr<Event>& event) {
    ASSERT_EQ(EvaluateEvent(state_, event), kStatusSuccess);
  }

  winemu::ScopedManualClock clock_;
  EngineState state_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
  std::string tag_;
};

TEST_F(EvaluatedDocumentTest, EachRuleMatchesAsOverTheWholeDocumentWithTheWholeAlert) {
  struct Case {
    const char* query;
    std::vector<std::string> names;  // the events fed, in order
    size_t matched;                  // events in the match; 0: no match
  } cases[] = {
      {"process where process.name == \"plain.exe\"", {"plain.exe"}, 1},
      {"process where process.name == \"other.exe\"", {"plain.exe"}, 0},
      {"process where process.parent.code_signature != null and "
       "process.parent.code_signature.trusted == true",
       {"nested.exe"},
       1},
      // An object row is there, empty or not, as in the whole document.
      {"process where process.Ext.session_info == null", {"row.exe"}, 0},
      {"process where process.Ext.session_info != null", {"row.exe"}, 1},
      {"process where process.args : \"-enc\"", {"array.exe"}, 1},
      {"process where process.args : \"-nop\"", {"array.exe"}, 0},
      {"process where process.parent.name : \"expl*\" and process.executable : \"*\\\\tools\\\\*\"",
       {"wild.exe"},
       1},
      {"sequence by process.entity_id [process where process.name == \"first.exe\"] "
       "[process where process.Ext.token.integrity_level_name == \"high\"]",
       {"first.exe", "second.exe"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EngineState& state = state_;
    Reset();
    sent_.clear();
    Load({Rule(tag_, c.query)});
    std::vector<std::shared_ptr<ProcessEvent>> events;
    for (size_t i = 0; i < c.names.size(); ++i) {
      events.push_back(Process(c.names[i], "entity-" + tag_, 1000 + i));
      Evaluate(events.back());
    }
    ASSERT_EQ(sent_.size(), c.matched == 0 ? 0u : 1u);
    if (c.matched == 0) continue;
    events.erase(events.begin(), events.end() - static_cast<ptrdiff_t>(c.matched));
    EXPECT_EQ(AlertDocuments(*sent_[0]), WholeDocuments(events));

    // The evaluation was made with a document cut to the rule's reads: the
    // parent's path is in no rule above but is in the whole document.
    ASSERT_EQ(state.documentMasks.size(), 1u);
    std::shared_ptr<TyqLib::RuleEvent> cut;
    ASSERT_EQ(events[0]->BuildRuleDocument(cut, &state.documentMasks.begin()->second),
              kStatusSuccess);
    Quorvel::QuorvelMap map;
    ASSERT_EQ(cut->root.ObjectToQuorvel(map, true), kStatusSuccess);
    std::string text;
    EXPECT_NE(map.GetStringByPath("process.parent.executable", text), kStatusSuccess);
    EXPECT_NE(map.GetStringByPath("host.architecture", text), kStatusSuccess);
  }
}

TEST_F(EvaluatedDocumentTest, ARuleAddedByAReloadReadsItsNewFieldAtOnce) {
  Load({Rule(tag_ + "a", "process where process.name == \"reload.exe\"")});
  const auto event = Process("reload.exe", "entity-" + tag_, 1000);
  Evaluate(event);
  ASSERT_EQ(sent_.size(), 1u);
  // A field no loaded rule reads yet.
  Load({Rule(tag_ + "b", "process where process.parent.executable : \"*\\\\explorer.exe\"")});
  Evaluate(event);
  ASSERT_EQ(sent_.size(), 3u);
  std::string id;
  EXPECT_EQ(sent_[2]->GetStringByPath("rule.id", id), kStatusSuccess);
  EXPECT_EQ(id, tag_ + "b");
  // And after a reset that loads a rule of the host object only.
  Reset();
  Load({Rule(tag_ + "c",
             "process where host.architecture != null and process.name == \"reload.exe\"")});
  Evaluate(event);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[3]->GetStringByPath("rule.id", id), kStatusSuccess);
  EXPECT_EQ(id, tag_ + "c");
}

}  // namespace
}  // namespace RulesEngine
