/*
 * Checks ancestry expressions at three levels: the program they compile to, the separate
 * resolution of their inner filters, and the answers their checkers give over a series of events.
 * The helpers build a rule whose condition is one check over an inner filter, resolve it and
 * compile it. The lineage cases then feed one compiled rule step by step. Its checker remembers
 * processes between events, so the order of the steps matters and each sequence starts from a
 * newly compiled rule.
 */
#include "tyq/ast/operators/ancestry.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/operators/array_search.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/ast/operators/sequence.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/tyq_test_util.h"
#include "tyq/vm/ancestry_checkers.h"

namespace TyqLib::Ast {
namespace {

using tktest::Make;
using tktest::PathOf;
using tktest::Str;
using tktest::U;

std::shared_ptr<EventFilter> Filter(const std::string& event_type, ExprPtr condition) {
  return std::make_shared<EventFilter>(EmptyLocation(), event_type, std::move(condition));
}
ExprPtr NameIs(const char* name) { return Make<Equal>(PathOf("process.name"), Str(name)); }

// The inner filter is shared, not copied, so a test that keeps its own pointer can look at what
// resolution did to it.
template <typename Check>
ExprPtr CheckOf(std::shared_ptr<EventFilter> inner) {
  return std::make_shared<Check>(EmptyLocation(), std::move(inner));
}

// Uses EXPECT because a gtest ASSERT needs a function returning void. After a failure the result
// may be null. The schema lives only for this call, while the compiled query is used after it.
// Resolution rewrites the rule's condition in place, so callers can inspect the rewritten tree
// through the rule they passed.
std::shared_ptr<CompiledQuery> CompileRule(const std::shared_ptr<EventFilter>& rule) {
  const auto schema = tktest::TestSchema();
  std::shared_ptr<CompiledQuery> out;
  EXPECT_EQ(rule->Resolve(schema), kStatusSuccess);
  EXPECT_EQ(rule->Compile(nullptr, out), kStatusSuccess);
  return out;
}

TEST(AncestryTest, ChecksCompileToCheckersAndTests) {
  auto rule = Filter("process", CheckOf<ChildOf>(Filter("process", NameIs("cmd.exe"))));
  const auto compiled = CompileRule(rule);
  ASSERT_NE(compiled, nullptr);
  auto* coalesce = dynamic_cast<CoalesceBool*>(rule->condition.get());
  ASSERT_NE(coalesce, nullptr);
  EXPECT_EQ(coalesce->operand->GetName(), "ChildOf");
  const auto& program = static_cast<VM::CompiledFilter&>(*compiled).program;
  // The inner filter's comparison adds nothing to this program. It sits in the checker's own
  // subquery, so the outer code is just the test instruction.
  ASSERT_EQ(program.code.size(), 1u);
  EXPECT_EQ(program.code[0].opcode, VM::AncestryTest);
  EXPECT_EQ(program.code[0].operand, 0);
  ASSERT_EQ(program.checkers.size(), 1u);
  auto* checker = dynamic_cast<VM::ChildOf*>(program.checkers[0].get());
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->subquery.eventMask, 0x10u);

  auto two = Filter("file", Make<And>(CheckOf<DescendantOf>(Filter("process", tktest::B(true))),
                                      CheckOf<EventOf>(Filter("process", tktest::B(true)))));
  const auto both = CompileRule(two);
  const auto& pair = static_cast<VM::CompiledFilter&>(*both).program;
  ASSERT_EQ(pair.checkers.size(), 2u);
  EXPECT_NE(dynamic_cast<VM::DescendantOf*>(pair.checkers[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<VM::EventOf*>(pair.checkers[1].get()), nullptr);
  // The conjunction may add instructions of its own, so the tests are picked out by opcode.
  // Checkers are numbered in the order their operands compile: descendant-of gets 0 and event-of
  // gets 1.
  std::vector<uint16_t> tests;
  for (const auto& i : pair.code) {
    if (i.opcode == VM::AncestryTest) tests.push_back(i.operand);
  }
  EXPECT_EQ(tests, (std::vector<uint16_t>{0, 1}));
}

TEST(AncestryTest, InnerFiltersResolveOnTheirOwn) {
  const auto schema = tktest::TestSchema();
  tktest::LogCapture capture(kLogDebug);
  // The type is boolean before and whatever the resolution.
  auto unknown = CheckOf<ChildOf>(Filter("foo", tktest::B(true)));
  Types::TypeInfo type;
  ASSERT_EQ(unknown->GetType(type), kStatusSuccess);
  EXPECT_TRUE(type.IsPrimitive(Types::Boolean));
  // The bad event type is in the inner filter, yet resolving the outer one fails: the error passes
  // up through the check.
  EXPECT_EQ(Filter("process", unknown)->Resolve(schema), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(capture.Count(kLogDebug, "Event type not found: foo"), 1u);

  // The inner filter has its own event type and lifts its own arrays.
  auto inner = Filter("process", Make<Equal>(PathOf("process.args"), Str("/c")));
  auto outer = Filter("file", Make<Equal>(PathOf("file.name"), Str("x")));
  outer->condition = Make<And>(outer->condition, CheckOf<EventOf>(inner));
  // Resolving the outer filter also resolves the inner one in place. The search over
  // "process.args" must end up inside the inner filter's condition; placed around the event-of
  // check it would belong to the file event.
  ASSERT_EQ(outer->Resolve(schema), kStatusSuccess);
  auto* lifted = dynamic_cast<CoalesceBool*>(inner->condition.get());
  ASSERT_NE(lifted, nullptr);
  EXPECT_NE(dynamic_cast<ArraySearch*>(lifted->operand.get()), nullptr);
  EXPECT_EQ(inner->eventMask, 0x10u);

  // No sequence alias inside.
  capture.Clear();
  auto first = std::make_shared<SequenceTerm>(EmptyLocation(), Filter("process", tktest::B(true)),
                                              std::vector<ExprPtr>{}, 0);
  // The alias is set before the sequence resolves and belongs to an earlier term, so the second
  // term's filter could otherwise refer to it. The ancestry scope is the reason for the refusal.
  first->alias = "p";
  auto second = std::make_shared<SequenceTerm>(
      EmptyLocation(),
      Filter("file",
             CheckOf<DescendantOf>(Filter("process", Make<Equal>(PathOf("p.process.pid"), U(1))))),
      std::vector<ExprPtr>{}, 1);
  Sequence sequence(EmptyLocation(), nullptr, nullptr, {first, second});
  EXPECT_EQ(sequence.Resolve(schema), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(capture.Count(kLogWarning, "Sequence alias p can't be used in an ancestry filter"), 1u);
}

// One event of a lineage sequence, with the answer expected from the rule for that event. It is
// not whether the inner filter matches: a process named m.exe can itself be expected as false.
struct Step {
  uint64_t pid;
  uint64_t ppid;
  ProcessEventKind kind;
  const char* name;
  bool matched;
};

// The pid goes in twice, once into the document that field paths read and once into the event's
// own field, next to the parent pid and the kind of event.
std::shared_ptr<RuleEvent> EventOfStep(const Step& step) {
  auto event = tktest::ProcessEvent(step.name, step.pid);
  event->pid = step.pid;
  event->ppid = step.ppid;
  event->processKind = step.kind;
  return event;
}

// One compiled rule serves the whole sequence, so what the checker learned from earlier steps
// carries over. The outer event type "any" lets the rule judge each step. A failed ASSERT leaves
// only this helper, and the caller goes on with its next sequence.
template <typename Check>
void RunSteps(const char* what, const std::vector<Step>& steps) {
  SCOPED_TRACE(what);
  const auto rule = CompileRule(Filter("any", CheckOf<Check>(Filter("process", NameIs("m.exe")))));
  RuleMatch match;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    bool matched = !steps[i].matched;
    ASSERT_EQ(rule->Evaluate(EventOfStep(steps[i]), matched, match), kStatusSuccess);
    EXPECT_EQ(matched, steps[i].matched);
  }
}

// Child-of and descendant-of are mostly run over the same steps to show where they part. In the
// event-of sequence, pid 30 first matches as m.exe, and its next event as o.exe still counts
// because the pid is remembered. The start as o.exe drops it, and the start as m.exe drops and
// then matches again within one event, so it is true at once.
TEST(AncestryTest, CheckersFollowProcessLineage) {
  // P 10 matches; C 11 is its child, D 12 its grandchild.
  RunSteps<ChildOf>("child start", {{10, 1, kProcessStart, "m.exe", false},
                                    {11, 10, kProcessStart, "c.exe", true},
                                    {12, 11, kProcessStart, "d.exe", false}});
  // Process 12 has parent 11, which is not named m.exe itself. Child-of therefore says no, while
  // descendant-of says yes because 11 is already a descendant of 10.
  RunSteps<DescendantOf>("descendant start", {{10, 1, kProcessStart, "m.exe", false},
                                              {11, 10, kProcessStart, "c.exe", true},
                                              {12, 11, kProcessStart, "d.exe", true}});
  // A fork counts as its parent until it executes a new image.
  RunSteps<ChildOf>("child fork", {{10, 1, kProcessStart, "m.exe", false},
                                   {11, 10, kProcessFork, "c.exe", false},
                                   {11, 10, kProcessExec, "c.exe", true},
                                   {12, 11, kProcessStart, "d.exe", false}});
  // Process 11 is not a descendant at the fork but becomes one at the exec, and only then can it
  // pass the relation on to 12.
  RunSteps<DescendantOf>("descendant fork", {{10, 1, kProcessStart, "m.exe", false},
                                             {11, 10, kProcessFork, "c.exe", false},
                                             {11, 10, kProcessExec, "c.exe", true},
                                             {12, 11, kProcessStart, "d.exe", true}});
  // Already running processes are placed like started ones only by descendant-of.
  RunSteps<ChildOf>("child already running", {{10, 1, kProcessStart, "m.exe", false},
                                              {11, 10, kProcessAlreadyRunning, "c.exe", false}});
  RunSteps<DescendantOf>(
      "descendant already running",
      {{10, 1, kProcessStart, "m.exe", false}, {11, 10, kProcessAlreadyRunning, "c.exe", true}});
  // An ended process is judged in the sets, and leaves them at the next event.
  RunSteps<ChildOf>("end", {{10, 1, kProcessStart, "m.exe", false},
                            {11, 10, kProcessStart, "c.exe", true},
                            {11, 10, kProcessEnd, "c.exe", true},
                            {20, 1, kProcessOther, "x.exe", false},
                            {11, 10, kProcessOther, "c.exe", false}});
  // event-of: any event of a matching process since its last lifecycle event.
  RunSteps<EventOf>("event of", {{30, 1, kProcessOther, "m.exe", true},
                                 {30, 1, kProcessOther, "o.exe", true},
                                 {30, 1, kProcessStart, "o.exe", false},
                                 {30, 1, kProcessStart, "m.exe", true}});
}

TEST(AncestryTest, EventsWithoutAProcessLeaveTheCheckerAlone) {
  const auto rule =
      CompileRule(Filter("any", CheckOf<ChildOf>(Filter("process", NameIs("m.exe")))));
  // Refers to the checker inside the compiled rule, so its state can be read after the steps while
  // the rule is still alive.
  auto& checker =
      static_cast<VM::ChildOf&>(*static_cast<VM::CompiledFilter&>(*rule).program.checkers[0]);
  RuleMatch match;
  bool matched = false;
  // The last step has pid 0 but carries the name and kind that would otherwise match the inner
  // filter. It must neither enter the matched set nor count as the next event that removes the
  // ended process 11.
  for (const Step& step : std::vector<Step>{{10, 1, kProcessStart, "m.exe", false},
                                            {11, 10, kProcessStart, "c.exe", true},
                                            {11, 10, kProcessEnd, "c.exe", true},
                                            {0, 0, kProcessStart, "m.exe", false}}) {
    ASSERT_EQ(rule->Evaluate(EventOfStep(step), matched, match), kStatusSuccess);
    EXPECT_EQ(matched, step.matched);
  }
  // Process 11 is still waiting for removal and still related. In the "end" sequence above, an
  // event of pid 20 at this point does remove it.
  EXPECT_EQ(checker.pendingPid, 11u);
  EXPECT_TRUE(checker.IsRelated(11));
  EXPECT_EQ(checker.matched.count(0), 0u);
}

}  // namespace
}  // namespace TyqLib::Ast
