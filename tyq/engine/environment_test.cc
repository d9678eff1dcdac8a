#include "tyq/engine/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/engine/engine_test_util.h"
#include "tyq/vm/ancestry_checkers.h"
#include "tyq/vm/sequencer.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

using tktest::EngineEvent;

// The names of the process events of each reported match, in match order.
std::vector<std::vector<std::string>> Names(const std::vector<RuleMatch>& matches) {
  std::vector<std::vector<std::string>> out;
  for (const RuleMatch& match : matches) {
    std::vector<std::string> names;
    for (const auto& held : match.events) names.push_back(tktest::EventName(*held.event));
    out.push_back(names);
  }
  return out;
}

class EnvironmentTest : public ::testing::Test {
 protected:
  // Feeds the events in order and returns the names of every match.
  std::vector<std::vector<std::string>> Feed(
      const std::vector<std::shared_ptr<RuleEvent>>& events) {
    std::vector<std::vector<std::string>> all;
    for (const auto& event : events) {
      std::vector<RuleMatch> matches;
      environment.Ingest(event, matches);
      for (auto& names : Names(matches)) all.push_back(names);
    }
    return all;
  }
  VM::Sequencer& OnlySequencer() {
    return *dynamic_cast<VM::Sequencer*>(environment.Rules().back().query.get());
  }

  winemu::ScopedManualClock clock;
  Environment environment{tktest::TestSchema()};
};

TEST_F(EnvironmentTest, RulesAreAddedOnlyWhenTheyCompile) {
  struct Case {
    const char* text;
    NimboStatus status;
  } cases[] = {
      {"process where process.name == \"a\"", kStatusSuccess},
      {"process where", kStatusFailedToParseTYQSource},
      {"process where process.nosuch == 1", kStatusSemanticErrorInTYQSource},
      {"sequence [process where true] [file where true]", kStatusSuccess},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(environment.AddRule(c.text, "id", "uuid"), c.status);
    if (c.status == kStatusSuccess) ++expected;
    EXPECT_EQ(environment.RuleCount(), expected);
  }
}

// A sequence alias names the whole event of an earlier term: where a
// condition or a value belongs it is a rule's mistake, refused as a
// semantic error at the alias's own position like any other object there,
// not an internal failure ("not implemented", "unexpected failure").
TEST_F(EnvironmentTest, AWholeEventAliasAsAConditionOrValueIsASemanticErrorAtItsPosition) {
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {"sequence[process where true]as p [file where p]", "line:1,column:46"},
      {"sequence[process where true]as p [file where not p]", "line:1,column:50"},
      {"sequence[process where true]as p [file where p and true]", "line:1,column:46"},
      {"sequence[process where true]as p [file where true or p]", "line:1,column:54"},
      {"sequence[process where true] as p [file where true] [file where p]", "line:1,column:65"},
      {"sequence[process where true]as p [file where p == 1]", "line:1,column:46"},
      {"sequence[process where true]as p [file where p != file.name]", "line:1,column:46"},
      {"sequence[process where true]as p [file where p in (1, 2)]", "line:1,column:46"},
      {"sequence[process where true]as p [file where p + 1 == 2]", "line:1,column:46"},
      {"sequence[process where true]as p [file where startswith(p, \"a\")]", "line:1,column:57"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(environment.AddRule(c.text, "id", "uuid", &error), kStatusSemanticErrorInTYQSource);
    EXPECT_EQ(error.rfind(std::string("Error at ") + c.where + "\n", 0), 0u) << error;
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
  EXPECT_EQ(environment.RuleCount(), 0u);
  // The alias's fields stay readable.
  EXPECT_EQ(environment.AddRule(
                "sequence[process where true]as p [file where file.name == p.process.name]", "id",
                "uuid"),
            kStatusSuccess);
}

TEST_F(EnvironmentTest, MatchesComeInRuleOrderWithTheRuleUuid) {
  ASSERT_EQ(environment.AddRule("process where startswith~(process.name, \"CMD\")", "r1", "r1-1"),
            kStatusSuccess);
  ASSERT_EQ(environment.AddRule("file where true", "r2", "r2-1"), kStatusSuccess);
  ASSERT_EQ(environment.AddRule("any where process.pid in (5, 6)", "r3", "r3-1"), kStatusSuccess);
  std::vector<RuleMatch> matches(3);
  environment.Ingest(EngineEvent("process", "cmd.exe", 5), matches);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].uuid, "r1-1");
  EXPECT_EQ(matches[1].uuid, "r3-1");
  ASSERT_EQ(matches[0].events.size(), 1u);
  EXPECT_EQ(matches[0].events[0].term, 0u);
  environment.Ingest(EngineEvent("file", "x", 9), matches);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].uuid, "r2-1");
  EXPECT_EQ(environment.ingestCount, 2u);
  EXPECT_EQ(environment.timedCount, 2u);
}

TEST_F(EnvironmentTest, AnEmptyEnvironmentStillCountsAndLogsTheFirstTiming) {
  tktest::LogCapture capture(kLogDebug);
  std::vector<RuleMatch> matches;
  environment.Ingest(EngineEvent("process", "a", 1), matches);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(environment.ingestCount, 1u);
  EXPECT_EQ(environment.timedCount, 1u);
  EXPECT_EQ(capture.Count(kLogDebug,
                          "TYQ timing information: avg=0.000000, count=0, min=0.000000, "
                          "max=0.000000, rate=0.000000, total=0.000000"),
            1u);
  std::vector<RuleTiming> timings(2);
  environment.GetRuleTimings(timings);
  EXPECT_TRUE(timings.empty());
}

TEST_F(EnvironmentTest, TimingsAreSummedPerRuleId) {
  ASSERT_EQ(environment.AddRule("process where true", "same", "u1"), kStatusSuccess);
  ASSERT_EQ(environment.AddRule("process where false", "same", "u2"), kStatusSuccess);
  ASSERT_EQ(environment.AddRule("file where true", "other", "u3"), kStatusSuccess);
  // The manual clock stands still; the queries' sums are set here.
  environment.Rules()[0].query->totalTicks = 10;
  environment.Rules()[1].query->totalTicks = 5;
  environment.Rules()[2].query->totalTicks = 1;
  std::vector<RuleTiming> timings;
  environment.GetRuleTimings(timings);
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].id, "other");
  EXPECT_EQ(timings[0].nanoseconds, 100u);  // 1 tick at 10 MHz
  EXPECT_EQ(timings[1].id, "same");
  EXPECT_EQ(timings[1].nanoseconds, 1500u);
}

TEST_F(EnvironmentTest, SequencesReportTheirChainsInOrder) {
  struct Case {
    const char* name;
    const char* rule;
    std::vector<std::shared_ptr<RuleEvent>> events;
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {"one query twice chains every pair",
       "sequence [process where process.name == \"A\"] [process where process.name == \"A\"]",
       {EngineEvent("process", "A", 1), EngineEvent("process", "A", 1),
        EngineEvent("process", "A", 1)},
       {{"A", "A"}, {"A", "A"}}},
      {"without keys a newer start replaces the older",
       "sequence [process where startswith(process.name, \"A\")] [file where true]",
       {EngineEvent("process", "A1", 1), EngineEvent("process", "A2", 2),
        EngineEvent("file", "B", 3)},
       {{"A2", "B"}}},
      {"join keys keep partial sequences apart",
       "sequence by process.pid [process where true] [file where true]",
       {EngineEvent("process", "p1", 1), EngineEvent("process", "p2", 2),
        EngineEvent("file", "f2", 2), EngineEvent("file", "f1", 1), EngineEvent("file", "f3", 3)},
       {{"p2", "f2"}, {"p1", "f1"}}},
      {"until removes the waiting partial of its key",
       "sequence by process.pid [process where process.name == \"p\"] [file where true] "
       "until [process where process.name == \"stop\"]",
       {EngineEvent("process", "p", 1), EngineEvent("process", "stop", 2),
        EngineEvent("process", "p", 2), EngineEvent("process", "stop", 1),
        EngineEvent("file", "f", 1), EngineEvent("file", "g", 2)},
       {{"p", "g"}}},
      {"an until event removes first and may then start anew",
       "sequence by process.pid [process where process.name == \"A\"] [file where true] "
       "until [process where process.name == \"A\"]",
       {EngineEvent("process", "A", 1), EngineEvent("process", "A", 1),
        EngineEvent("file", "f", 1)},
       {{"A", "f"}}},
      {"until of another key leaves the partial",
       "sequence by process.pid [process where true] [file where true] "
       "until [process where process.name == \"stop\"]",
       {EngineEvent("process", "p", 1), EngineEvent("process", "stop", 2),
        EngineEvent("file", "f", 1)},
       {{"p", "f"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment fresh(tktest::TestSchema());
    ASSERT_EQ(fresh.AddRule(c.rule, "id", "uuid"), kStatusSuccess);
    std::vector<std::vector<std::string>> all;
    for (const auto& event : c.events) {
      std::vector<RuleMatch> matches;
      fresh.Ingest(event, matches);
      for (auto& names : Names(matches)) all.push_back(names);
    }
    EXPECT_EQ(all, c.expected);
  }
}

TEST_F(EnvironmentTest, MaxspanKeepsTheBoundaryAndPrunesPastIt) {
  ASSERT_EQ(environment.AddRule("sequence with maxspan=5s [process where true] [file where true]",
                                "id", "uuid"),
            kStatusSuccess);
  const uint64_t t = 1000;
  auto at = [](std::shared_ptr<RuleEvent> event, uint64_t ts) {
    event->timestamp = ts;
    return event;
  };
  EXPECT_EQ(
      Feed({at(EngineEvent("process", "p", 1), t), at(EngineEvent("file", "f", 1), t + 50000000)}),
      (std::vector<std::vector<std::string>>{{"p", "f"}}));
  // One tick past the window, an event of the last stage completes nothing.
  EXPECT_TRUE(
      Feed({at(EngineEvent("process", "p", 1), t), at(EngineEvent("file", "f", 1), t + 50000001)})
          .empty());
  // A whole span past the window, even an event of no stage prunes it.
  EXPECT_TRUE(Feed({at(EngineEvent("process", "p", 1), t),
                    at(EngineEvent("authentication", "x", 1), t + 100000001)})
                  .empty());
  EXPECT_EQ(OnlySequencer().HeldPartials(), 0u);
  // An event stamped before the start still advances: arrival order counts.
  EXPECT_EQ(Feed({at(EngineEvent("process", "q", 1), t), at(EngineEvent("file", "g", 1), 10)}),
            (std::vector<std::vector<std::string>>{{"q", "g"}}));
}

// The feeds' queues hand events to the rules out of their time order: a
// newer event of another feed that arrives between a sequence's two events
// does not drop the sequence its later event, stamped inside the span,
// completes.
TEST_F(EnvironmentTest, AnEventAheadOfTheOthersDoesNotPruneASequenceBeforeItsMatch) {
  auto at = [](std::shared_ptr<RuleEvent> event, uint64_t ts) {
    event->timestamp = ts;
    return event;
  };
  const uint64_t t = 1000;
  const uint64_t span = 50000000;
  struct Case {
    const char* name;
    const char* ahead_type;  // the other feed's event, which arrives second
    uint64_t ahead;
    uint64_t last;  // the sequence's last event, which arrives third
    bool matched;
  } cases[] = {
      {"another process's event just past the span", "process", t + span + 1, t + span, true},
      {"another process's file event a span later", "file", t + 2 * span, t + 10, true},
      {"the last event itself past the span", "process", t + span, t + span + 1, false},
      {"another event more than a span past the expiry", "process", t + 2 * span + 1, t + 10,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment fresh(tktest::TestSchema());
    ASSERT_EQ(fresh.AddRule("sequence by process.pid with maxspan=5s [process where true] "
                            "[file where true]",
                            "id", "uuid"),
              kStatusSuccess);
    std::vector<std::vector<std::string>> all;
    for (const auto& event :
         {at(EngineEvent("process", "p", 1), t), at(EngineEvent(c.ahead_type, "x", 2), c.ahead),
          at(EngineEvent("file", "f", 1), c.last)}) {
      std::vector<RuleMatch> matches;
      fresh.Ingest(event, matches);
      for (auto& names : Names(matches)) all.push_back(names);
    }
    const std::vector<std::vector<std::string>> expected =
        c.matched ? std::vector<std::vector<std::string>>{{"p", "f"}}
                  : std::vector<std::vector<std::string>>{};
    EXPECT_EQ(all, expected);
  }
}

TEST_F(EnvironmentTest, RepeatedTermsCarryTheirSourceTermIndex) {
  ASSERT_EQ(environment.AddRule("sequence [process where true] with runs=2 [file where true]", "id",
                                "uuid"),
            kStatusSuccess);
  std::vector<RuleMatch> matches;
  environment.Ingest(EngineEvent("process", "a", 1), matches);
  environment.Ingest(EngineEvent("process", "b", 1), matches);
  environment.Ingest(EngineEvent("file", "c", 1), matches);
  ASSERT_EQ(matches.size(), 1u);
  ASSERT_EQ(matches[0].events.size(), 3u);
  EXPECT_EQ(matches[0].events[0].term, 0u);
  EXPECT_EQ(matches[0].events[1].term, 0u);
  EXPECT_EQ(matches[0].events[2].term, 2u);
}

TEST_F(EnvironmentTest, HeldStateIsChargedAndShrinkingReclaimsIt) {
  ASSERT_EQ(environment.AddRule("sequence by process.pid [process where true] [process where "
                                "true] [file where true]",
                                "id", "uuid"),
            kStatusSuccess);
  const uint64_t compiled = environment.TrackedBytes();
  for (uint64_t pid = 1; pid <= 50; ++pid) {
    std::vector<RuleMatch> matches;
    environment.Ingest(EngineEvent("process", "p", pid), matches);
  }
  const uint64_t at_first = environment.TrackedBytes();
  EXPECT_GT(at_first, compiled);
  // The second process event of each pid moves its partial to stage 1:
  // what stage 1 holds (its event list included) stays charged.
  for (uint64_t pid = 1; pid <= 50; ++pid) {
    std::vector<RuleMatch> matches;
    environment.Ingest(EngineEvent("process", "p", pid), matches);
  }
  auto& sequencer = OnlySequencer();
  EXPECT_EQ(sequencer.stages[1].partials.size(), 50u);
  EXPECT_GT(environment.TrackedBytes(), at_first);
  // With the bound below what is held, one shrink empties the rule's state
  // down to what its compiled form holds.
  environment.memoryBaseline = compiled + 1;
  environment.memoryGrowth = 0;
  const uint64_t before = environment.TrackedBytes();
  std::vector<RuleMatch> matches;
  environment.Ingest(EngineEvent("authentication", "x", 0), matches);
  EXPECT_EQ(sequencer.HeldPartials(), 0u);
  EXPECT_EQ(environment.TrackedBytes(), compiled);
  EXPECT_GT(before, environment.TrackedBytes());
  EXPECT_EQ(environment.Rules()[0].tracker->documents.size(), 0u);
  EXPECT_EQ(environment.ShrinkToFit(), 0u);
}

TEST_F(EnvironmentTest, ShrinkingStartsAtExactlyTheUpperMark) {
  ASSERT_EQ(environment.AddRule("sequence by process.pid [process where true] [file where true]",
                                "id", "uuid"),
            kStatusSuccess);
  for (uint64_t pid = 1; pid <= 4; ++pid) {
    std::vector<RuleMatch> matches;
    environment.Ingest(EngineEvent("process", "p", pid), matches);
  }
  auto& sequencer = OnlySequencer();
  ASSERT_EQ(sequencer.HeldPartials(), 4u);
  // An event no stage takes leaves the figure as it is during the ingest.
  const uint64_t held = environment.TrackedBytes();
  std::vector<RuleMatch> matches;
  environment.memoryBaseline = held - 1;
  environment.memoryGrowth = 2;
  environment.Ingest(EngineEvent("authentication", "x", 0), matches);
  EXPECT_EQ(sequencer.HeldPartials(), 4u);
  environment.memoryGrowth = 1;
  environment.Ingest(EngineEvent("authentication", "x", 0), matches);
  // One eviction takes the count below the lower mark; the rest stay.
  EXPECT_EQ(sequencer.HeldPartials(), 3u);
  EXPECT_LT(environment.TrackedBytes(), environment.memoryBaseline);
  // Below the lower mark no rule is asked.
  EXPECT_EQ(environment.ShrinkToFit(), 0u);
  EXPECT_EQ(sequencer.HeldPartials(), 3u);
}

// An ancestry check inside another one's filter follows the events as the
// outer one does, the events of its own filter's type included.
TEST_F(EnvironmentTest, AnAncestryCheckInsideAnotherOnesFilterFollowsTheEvents) {
  ASSERT_EQ(environment.AddRule("process where child of [process where descendant of "
                                "[process where process.name == \"root.exe\"]]",
                                "nested", "nested-1"),
            kStatusSuccess);
  EXPECT_TRUE(Feed({EngineEvent("process", "root.exe", 10, 1, kProcessStart),
                    EngineEvent("process", "child.exe", 11, 10, kProcessStart)})
                  .empty());
  EXPECT_EQ(Feed({EngineEvent("process", "grandchild.exe", 12, 11, kProcessStart)}),
            (std::vector<std::vector<std::string>>{{"grandchild.exe"}}));

  Environment other{tktest::TestSchema()};
  ASSERT_EQ(other.AddRule("file where child of [process where event of "
                          "[authentication where user.name == \"bob\"]]",
                          "typed", "typed-1"),
            kStatusSuccess);
  std::vector<RuleMatch> matches;
  for (const auto& event :
       {EngineEvent("process", "logon.exe", 30, 1, kProcessStart),
        EngineEvent("authentication", "bob", 30), EngineEvent("process", "logon.exe", 30),
        EngineEvent("process", "shell.exe", 31, 30, kProcessStart)}) {
    other.Ingest(event, matches);
    EXPECT_TRUE(matches.empty());
  }
  other.Ingest(EngineEvent("file", "dropped.bin", 31), matches);
  EXPECT_EQ(matches.size(), 1u);
}

// A join key that asks about lineage follows the events like a stage's
// condition does: it tells the children of the root from other processes.
TEST_F(EnvironmentTest, AJoinKeyThatAsksAboutLineageFollowsTheEvents) {
  ASSERT_EQ(environment.AddRule("sequence by child of [process where process.name == \"root.exe\"] "
                                "[process where process.name == \"a.exe\"] [file where true]",
                                "keyed", "keyed-1"),
            kStatusSuccess);
  EXPECT_TRUE(Feed({EngineEvent("process", "root.exe", 10, 1, kProcessStart),
                    EngineEvent("process", "a.exe", 11, 10, kProcessStart),
                    EngineEvent("file", "other.bin", 50)})
                  .empty());
  EXPECT_EQ(Feed({EngineEvent("file", "child.bin", 11)}),
            (std::vector<std::vector<std::string>>{{"a.exe", "child.bin"}}));
}

TEST_F(EnvironmentTest, AncestrySetsAreChargedToTheRule) {
  ASSERT_EQ(
      environment.AddRule(
          "process where descendant of [process where process.name == \"root.exe\"]", "id", "uuid"),
      kStatusSuccess);
  const uint64_t compiled = environment.TrackedBytes();
  std::vector<RuleMatch> matches;
  environment.Ingest(EngineEvent("process", "root.exe", 10, 1, kProcessStart), matches);
  EXPECT_TRUE(matches.empty());
  environment.Ingest(EngineEvent("process", "child.exe", 11, 10, kProcessStart), matches);
  ASSERT_EQ(matches.size(), 1u);
  environment.Ingest(EngineEvent("process", "grandchild.exe", 12, 11, kProcessStart), matches);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_GT(environment.TrackedBytes(), compiled);
}

// A program that fails whenever it runs: its one instruction is no opcode.
VM::Program FailingProgram(Mem::MemoryTracker* tracker) {
  VM::Program program(tracker);
  program.Append(250, 0);
  program.Finish(Types::Boolean);
  return program;
}

// A checker that fails on every event and counts the events it saw.
class FailingChecker : public VM::AncestryChecker {
 public:
  explicit FailingChecker(int* seen) : seen_(seen) {}
  NimboStatus Update(const RuleEvent&) override {
    ++*seen_;
    return kStatusUnexpectedFailure;
  }
  bool IsRelated(uint64_t) const override { return false; }

 private:
  int* seen_;
};

TEST_F(EnvironmentTest, ACompletedSequenceIsReportedWhenALaterStageFails) {
  ASSERT_EQ(environment.AddRule("sequence [process where true] [file where true]", "id", "uuid"),
            kStatusSuccess);
  auto& sequencer = OnlySequencer();
  std::vector<RuleMatch> matches;
  environment.Ingest(EngineEvent("process", "p", 1), matches);
  // Stage 0 now fails on every event of its type, after the last stage has
  // completed the chain on the same event.
  sequencer.stages[0].filter.eventMask = 0x4 | 0x10;
  sequencer.stages[0].filter.program = FailingProgram(environment.Rules()[0].tracker.get());
  environment.Ingest(EngineEvent("file", "f", 1), matches);
  ASSERT_EQ(Names(matches), (std::vector<std::vector<std::string>>{{"p", "f"}}));
  // Without a completion the failure is the rule's answer: no match.
  environment.Ingest(EngineEvent("file", "g", 1), matches);
  EXPECT_TRUE(matches.empty());
  bool matched = true;
  RuleMatch match;
  EXPECT_EQ(sequencer.Evaluate(EngineEvent("file", "h", 1), matched, match),
            kStatusUnexpectedFailure);
  EXPECT_FALSE(matched);
  EXPECT_TRUE(match.events.empty());
}

TEST_F(EnvironmentTest, AFailingCheckerDoesNotStopTheOthers) {
  ASSERT_EQ(
      environment.AddRule("process where child of [process where process.name == \"parent.exe\"]",
                          "id", "uuid"),
      kStatusSuccess);
  auto* filter = dynamic_cast<VM::CompiledFilter*>(environment.Rules()[0].query.get());
  ASSERT_NE(filter, nullptr);
  int seen = 0;
  auto& checkers = filter->program.checkers;
  checkers.insert(checkers.begin(), std::make_unique<FailingChecker>(&seen));
  // The test instruction reads the checker by index: the real one moved.
  for (auto& instruction : filter->program.code) {
    if (instruction.opcode == VM::AncestryTest) instruction.operand = 1;
  }
  auto* child_of = dynamic_cast<VM::ChildOf*>(checkers[1].get());
  ASSERT_NE(child_of, nullptr);
  bool matched = false;
  RuleMatch match;
  EXPECT_EQ(
      filter->Evaluate(EngineEvent("process", "parent.exe", 10, 1, kProcessStart), matched, match),
      kStatusUnexpectedFailure);
  EXPECT_EQ(
      filter->Evaluate(EngineEvent("process", "child.exe", 11, 10, kProcessStart), matched, match),
      kStatusUnexpectedFailure);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(child_of->matched.count(10), 1u);
  EXPECT_EQ(child_of->related.count(11), 1u);
  // With the failing checker gone the lineage kept is already complete.
  checkers.erase(checkers.begin());
  for (auto& instruction : filter->program.code) {
    if (instruction.opcode == VM::AncestryTest) instruction.operand = 0;
  }
  std::vector<RuleMatch> matches;
  environment.Ingest(EngineEvent("process", "child.exe", 11, 10, kProcessOther), matches);
  EXPECT_EQ(matches.size(), 1u);
}

TEST_F(EnvironmentTest, ReleaseStateEvictsSmallestExpiryFirstAndAsksBeforeEachRemoval) {
  ASSERT_EQ(environment.AddRule("sequence by process.pid with maxspan=1s [process where true] "
                                "[process where true] [file where true]",
                                "id", "uuid"),
            kStatusSuccess);
  auto& sequencer = OnlySequencer();
  auto at = [](std::shared_ptr<RuleEvent> event, uint64_t ts) {
    event->timestamp = ts;
    return event;
  };
  // pid 1 reaches stage 1 (start 100), pids 2 and 3 wait at stage 0
  // (starts 200 and 300), and pid 1 starts anew at stage 0 (start 400).
  Feed({at(EngineEvent("process", "p", 1), 100), at(EngineEvent("process", "p", 2), 200),
        at(EngineEvent("process", "p", 3), 300), at(EngineEvent("process", "p", 1), 400)});
  ASSERT_EQ(sequencer.stages[0].partials.size(), 3u);
  ASSERT_EQ(sequencer.stages[1].partials.size(), 1u);
  sequencer.ReleaseState([] { return true; });
  EXPECT_EQ(sequencer.HeldPartials(), 4u);
  int asked = 0;
  // Asked once per round and once before each removal: two removals.
  sequencer.ReleaseState([&] { return ++asked > 4; });
  // The oldest (stage 1's, from 100) and then stage 0's from 200 went.
  EXPECT_EQ(sequencer.stages[1].partials.size(), 0u);
  ASSERT_EQ(sequencer.stages[0].partials.size(), 2u);
  EXPECT_EQ(sequencer.stages[0].expiryIndex.begin()->first, 300u + 10000000u);
  Mem::SizeCounter counter;
  sequencer.AddMemoryUsage(counter);
  EXPECT_GT(counter.ownedBytes + counter.sharedBytes, 2 * sizeof(VM::PartialSequence));
  sequencer.ReleaseState([] { return false; });
  EXPECT_EQ(sequencer.HeldPartials(), 0u);
}

}  // namespace
}  // namespace TyqLib
