// Which rules an event reaches: the environment lists its rules per event
// type, so a rule is evaluated only for the events that can change it, and
// the answers and rule state must stay those of every rule seeing every
// event: lineage built from lifecycle events of any type, an ended process
// dropped at the next event, spans aged by events of no stage, matches in
// rule order across the lists, and each rule's time read between rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tyq/engine/engine_test_util.h"
#include "tyq/engine/environment.h"
#include "tyq/vm/ancestry_checkers.h"
#include "tyq/vm/sequencer.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

using tktest::EngineEvent;

std::shared_ptr<RuleEvent> At(std::shared_ptr<RuleEvent> event, uint64_t timestamp) {
  event->timestamp = timestamp;
  return event;
}

std::shared_ptr<RuleEvent> OfType(std::shared_ptr<RuleEvent> event, uint64_t type_bit) {
  event->typeBit = type_bit;
  return event;
}

std::vector<std::string> Uuids(const std::vector<RuleMatch>& matches) {
  std::vector<std::string> out;
  for (const RuleMatch& match : matches) out.push_back(match.uuid);
  return out;
}

class EventRoutingTest : public ::testing::Test {
 protected:
  void Add(const std::string& text, const std::string& uuid) {
    ASSERT_EQ(environment.AddRule(text, uuid, uuid), kStatusSuccess) << text;
  }
  std::vector<std::string> Ingest(const std::shared_ptr<RuleEvent>& event) {
    std::vector<RuleMatch> matches;
    environment.Ingest(event, matches);
    return Uuids(matches);
  }
  CompiledQuery& Query(size_t index) { return *environment.Rules()[index].query; }
  VM::SubqueryChecker& Checker(size_t index) {
    auto* filter = dynamic_cast<VM::CompiledFilter*>(&Query(index));
    EXPECT_NE(filter, nullptr);
    auto* checker = dynamic_cast<VM::SubqueryChecker*>(filter->program.checkers.at(0).get());
    EXPECT_NE(checker, nullptr);
    return *checker;
  }

  winemu::ScopedManualClock clock;
  Environment environment{tktest::TestSchema()};
};

TEST_F(EventRoutingTest, ARuleIsEvaluatedOnlyForTheEventsThatCanChangeIt) {
  struct Case {
    const char* rule;
    std::vector<std::shared_ptr<RuleEvent>> events;
    uint64_t evaluations;
  } cases[] = {
      {"file where true",
       {EngineEvent("process", "p", 1), EngineEvent("authentication", "a", 1),
        EngineEvent("file", "f", 1)},
       1},
      {"any where true",
       {EngineEvent("process", "p", 1), EngineEvent("authentication", "a", 1),
        EngineEvent("file", "f", 1)},
       3},
      // The checker's subquery names files: they reach the process rule.
      {"process where descendant of [file where file.name == \"x\"]",
       {EngineEvent("process", "p", 1), EngineEvent("authentication", "a", 1),
        EngineEvent("file", "f", 1)},
       2},
      // A lifecycle event reaches a rule with lineage whatever its type.
      {"process where child of [process where true]",
       {EngineEvent("file", "f", 1), EngineEvent("authentication", "a", 2, 1, kProcessStart),
        EngineEvent("authentication", "a", 2, 1, kProcessOther)},
       1},
      {"sequence [process where true] [file where true] until [authentication where true]",
       {EngineEvent("process", "p", 1), EngineEvent("authentication", "a", 1),
        EngineEvent("file", "f", 1)},
       3},
      {"sequence [process where true] [process where true]",
       {EngineEvent("process", "p", 1), EngineEvent("authentication", "a", 1),
        EngineEvent("file", "f", 1)},
       1},
      // An event of no single type cannot be routed: every rule sees it.
      {"file where true",
       {OfType(EngineEvent("process", "p", 1), 0), OfType(EngineEvent("process", "p", 1), 0x14),
        EngineEvent("process", "p", 1)},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Environment fresh(tktest::TestSchema());
    ASSERT_EQ(fresh.AddRule(c.rule, "id", "uuid"), kStatusSuccess);
    std::vector<RuleMatch> matches;
    for (const auto& event : c.events) fresh.Ingest(event, matches);
    EXPECT_EQ(fresh.Rules()[0].query->evaluations, c.evaluations);
  }
}

TEST_F(EventRoutingTest, LineageFromProcessEventsStillReachesARuleOfAnotherType) {
  // The rule and its checker's subquery both name files; the lineage in
  // between comes from process events only.
  Add("file where file.name == \"doc\" and descendant of [file where file.name == \"dropper\"]",
      "r");
  EXPECT_TRUE(Ingest(EngineEvent("file", "dropper", 10)).empty());
  EXPECT_TRUE(Ingest(EngineEvent("process", "child.exe", 11, 10, kProcessStart)).empty());
  EXPECT_TRUE(Ingest(EngineEvent("process", "grandchild.exe", 12, 11, kProcessFork)).empty());
  EXPECT_EQ(Ingest(EngineEvent("file", "doc", 12)), std::vector<std::string>{"r"});
  // A process event that is no lifecycle event cannot change the lineage.
  const uint64_t before = Query(0).evaluations;
  EXPECT_TRUE(Ingest(EngineEvent("process", "grandchild.exe", 12, 11, kProcessOther)).empty());
  EXPECT_EQ(Query(0).evaluations, before);
}

TEST_F(EventRoutingTest, AnEndedProcessLeavesTheSetsAtTheNextEventOfAnyType) {
  Add("file where descendant of [file where file.name == \"dropper\"]", "r");
  Ingest(EngineEvent("file", "dropper", 10));
  Ingest(EngineEvent("process", "child.exe", 11, 10, kProcessStart));
  ASSERT_EQ(Checker(0).related.count(11), 1u);
  Ingest(EngineEvent("process", "child.exe", 11, 10, kProcessEnd));
  // The end itself still sees the process related.
  EXPECT_EQ(Checker(0).related.count(11), 1u);
  const uint64_t before = Query(0).evaluations;
  // An event without a process id leaves it pending.
  Ingest(EngineEvent("authentication", "a", 0));
  EXPECT_EQ(Checker(0).related.count(11), 1u);
  // The next event with one drops it, as it would had the rule seen all.
  Ingest(EngineEvent("authentication", "a", 13));
  EXPECT_EQ(Checker(0).related.count(11), 0u);
  EXPECT_EQ(Query(0).evaluations, before + 1);
  Ingest(EngineEvent("authentication", "a", 13));
  EXPECT_EQ(Query(0).evaluations, before + 1);
}

TEST_F(EventRoutingTest, MatchesKeepRuleOrderAcrossTypes) {
  Add("any where process.pid == 5", "r0");
  Add("file where true", "r1");
  Add("process where true", "r2");
  Add("file where descendant of [process where process.name == \"root\"]", "r3");
  Add("authentication where true", "r4");
  Add("any where true", "r5");
  using Names = std::vector<std::string>;
  EXPECT_EQ(Ingest(EngineEvent("process", "root", 5, 1, kProcessStart)), (Names{"r0", "r2", "r5"}));
  EXPECT_EQ(Ingest(EngineEvent("process", "child", 6, 5, kProcessStart)), (Names{"r2", "r5"}));
  EXPECT_EQ(Ingest(EngineEvent("file", "f", 6)), (Names{"r1", "r3", "r5"}));
  EXPECT_EQ(Ingest(EngineEvent("file", "g", 5)), (Names{"r0", "r1", "r5"}));
  EXPECT_EQ(Ingest(EngineEvent("authentication", "a", 6, 5, kProcessExec)), (Names{"r4", "r5"}));
  // A lifecycle event of a type without rules of its own reaches the rules
  // on any type and the lineage rule only.
  const uint64_t before = Query(3).evaluations;
  EXPECT_EQ(Ingest(OfType(EngineEvent("process", "x", 7, 6, kProcessStart), 0x2)), Names{"r5"});
  EXPECT_EQ(Query(3).evaluations, before + 1);
  EXPECT_EQ(Query(1).evaluations, 2u);
}

TEST_F(EventRoutingTest, AnEventOfNoStageStillAgesTheSequences) {
  Add("sequence with maxspan=1s [process where true] [file where true]", "r");
  auto& sequencer = dynamic_cast<VM::Sequencer&>(Query(0));
  EXPECT_TRUE(Ingest(At(EngineEvent("process", "p", 1), 1000)).empty());
  ASSERT_EQ(sequencer.HeldPartials(), 1u);
  // A whole span past the span: the partial goes, though the rule is not
  // evaluated.
  EXPECT_TRUE(Ingest(At(EngineEvent("authentication", "a", 1), 1000 + 20000001)).empty());
  EXPECT_EQ(sequencer.HeldPartials(), 0u);
  EXPECT_EQ(sequencer.evaluations, 1u);
  // A file stamped inside the first event's span finds nothing to complete.
  EXPECT_TRUE(Ingest(At(EngineEvent("file", "f", 1), 2000)).empty());
}

// Advances the manual clock by its step whenever it sees an event.
class TickingChecker : public VM::AncestryChecker {
 public:
  TickingChecker(winemu::ManualClock& clock, uint64_t microseconds)
      : clock_(clock), microseconds_(microseconds) {}
  NimboStatus Update(const RuleEvent&) override {
    clock_.AdvanceMicroseconds(microseconds_);
    return kStatusSuccess;
  }
  bool IsRelated(uint64_t) const override { return false; }

 private:
  winemu::ManualClock& clock_;
  const uint64_t microseconds_;
};

TEST_F(EventRoutingTest, EachRuleIsTimedForItsOwnEvaluation) {
  Add("process where true", "a");
  Add("file where true", "skipped");
  Add("process where false", "b");
  const uint64_t steps[] = {5, 0, 7};
  for (size_t i = 0; i < 3; ++i) {
    auto& filter = dynamic_cast<VM::CompiledFilter&>(Query(i));
    filter.program.checkers.push_back(std::make_unique<TickingChecker>(clock.clock(), steps[i]));
  }
  EXPECT_EQ(Ingest(EngineEvent("process", "p", 1)), std::vector<std::string>{"a"});
  Ingest(EngineEvent("process", "p", 1));
  // 10 ticks per microsecond.
  EXPECT_EQ(Query(0).totalTicks, 100u);
  EXPECT_EQ(Query(0).minTicks, 50u);
  EXPECT_EQ(Query(0).maxTicks, 50u);
  EXPECT_EQ(Query(1).evaluations, 0u);
  EXPECT_EQ(Query(1).totalTicks, 0u);
  EXPECT_EQ(Query(2).totalTicks, 140u);
  EXPECT_EQ(Query(2).evaluations, 2u);
  EXPECT_EQ(environment.totalTicks, 240u);
  EXPECT_EQ(environment.maxTicks, 120u);
  std::vector<RuleTiming> timings;
  environment.GetRuleTimings(timings);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].id, "a");
  EXPECT_EQ(timings[0].nanoseconds, 10000u);
}

}  // namespace
}  // namespace TyqLib
