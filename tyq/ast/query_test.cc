/*
 * Tests EventFilter from resolution to evaluation: which mask and document an event type gives,
 * how the condition tree is rewritten, and how a compiled filter treats events of its own and of
 * another type. Filters are built from hand-made condition trees over the shared test schema.
 * Compilation comes after a successful Resolve, and its result is then run on events or checked
 * for its effect on the memory trackers and the output pointer.
 */
#include "tyq/ast/query.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::Make;
using tktest::PathOf;
using tktest::Str;
using tktest::U;

std::shared_ptr<EventFilter> Filter(const std::string& event_type, ExprPtr condition) {
  return std::make_shared<EventFilter>(EmptyLocation(), event_type, std::move(condition));
}

TEST(EventFilterTest, EventTypesGiveMasksAndDocuments) {
  const auto schema = tktest::TestSchema();
  tktest::LogCapture capture(kLogDebug);
  const struct {
    const char* eventType;
    ExprPtr condition;
    NimboStatus status;
    uint64_t mask;
    const char* message;
  } cases[] = {
      {"any", tktest::B(true), kStatusSuccess, ~uint64_t{0}, nullptr},
      // The merged document of all event types has every agreeing member.
      {"any", Make<Equal>(PathOf("process.name"), Str("x")), kStatusSuccess, ~uint64_t{0}, nullptr},
      {"any", Make<Equal>(PathOf("user.name"), Str("x")), kStatusSuccess, ~uint64_t{0}, nullptr},
      {"process", tktest::B(true), kStatusSuccess, 0x10, nullptr},
      {"process", tktest::Nul(), kStatusSuccess, 0x10, nullptr},
      {"authentication", Make<Equal>(PathOf("user.name"), Str("x")), kStatusSuccess, 0x80, nullptr},
      {"configuration", Make<Equal>(PathOf("user.name"), Str("x")), kStatusSuccess, 0x80, nullptr},
      {"Process", tktest::B(true), kStatusSemanticErrorInTYQSource, 0,
       "Event type not found: Process"},
      {"process", PathOf("process.name"), kStatusSemanticErrorInTYQSource, 0x10,
       "Expected boolean, not string"},
      {"process", Make<Equal>(PathOf("file.name"), Str("x")), kStatusSemanticErrorInTYQSource, 0x10,
       "Unknown top-level field file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.eventType) + " " + (c.message ? c.message : ""));
    capture.Clear();
    auto filter = Filter(c.eventType, c.condition);
    EXPECT_EQ(filter->Resolve(schema), c.status);
    // The mask is checked after failures too. It is set before the condition is resolved, so a bad
    // condition leaves 0x10, while the unknown type Process, whose capital letter matters, leaves
    // the initial 0.
    EXPECT_EQ(filter->eventMask, c.mask);
    if (c.message != nullptr) {
      EXPECT_EQ(capture.Count(kLogDebug, c.message), 1u);
    }
  }
  // Names that share a mask share one document type.
  ResolveContext a;
  ResolveContext b;
  // No Resolve is needed here, as MakeResolveContext works from the schema and the event type's
  // name alone.
  Filter("authentication", tktest::B(true))->MakeResolveContext(schema, a);
  Filter("configuration", tktest::B(true))->MakeResolveContext(schema, b);
  EXPECT_EQ(a.document, b.document);
  EXPECT_TRUE(a.variables.empty());
  EXPECT_EQ(a.eventType, "authentication");
}

TEST(EventFilterTest, ConditionLeavesAreCoalescedAfterResolution) {
  const auto schema = tktest::TestSchema();
  auto filter = Filter("process", Make<Equal>(PathOf("process.pid"), U(4)));
  ASSERT_EQ(filter->Resolve(schema), kStatusSuccess);
  // Resolve has replaced the root: the Equal passed in now sits below a CoalesceBool, so a pointer
  // to the old root no longer points at condition.
  auto* coalesce = dynamic_cast<CoalesceBool*>(filter->condition.get());
  ASSERT_NE(coalesce, nullptr);
  EXPECT_NE(dynamic_cast<Equal*>(coalesce->operand.get()), nullptr);
  EXPECT_EQ(filter->GetName(), "EventFilter");
  ASSERT_EQ(filter->GetChildren().size(), 1u);
  EXPECT_EQ(filter->GetChildren()[0], filter->condition.get());

  // A schema that defines "any" itself is refused for every filter.
  auto types = schema.eventTypes;
  types["any"] = types.at("process");
  const Types::TypeSchema broken(std::move(types));
  EXPECT_EQ(Filter("any", tktest::B(true))->Resolve(broken), kStatusUnexpectedFailure);
  // Fails although process itself is defined, because the check for "any" comes before the lookup
  // of the filter's own type.
  EXPECT_EQ(Filter("process", tktest::B(true))->Resolve(broken), kStatusUnexpectedFailure);
}

TEST(EventFilterTest, CompiledFiltersMatchEventsOfTheirType) {
  const auto schema = tktest::TestSchema();
  Mem::MemoryTracker engine;
  // rule passes its bytes on to engine, so the two counters agree while rule is the only one
  // charging it. Both are declared before compiled and so outlive it, which matters because it
  // gives its memory back to them.
  Mem::MemoryTracker rule(&engine);
  auto filter = Filter("process", Make<And>(Make<Equal>(PathOf("process.args"), Str("whoami")),
                                            Make<Equal>(PathOf("process.parent.pid"), U(7))));
  ASSERT_EQ(filter->Resolve(schema), kStatusSuccess);
  std::shared_ptr<CompiledQuery> compiled;
  ASSERT_EQ(filter->Compile(&rule, compiled), kStatusSuccess);
  ASSERT_NE(compiled, nullptr);
  auto* compiled_filter = dynamic_cast<VM::CompiledFilter*>(compiled.get());
  ASSERT_NE(compiled_filter, nullptr);
  EXPECT_EQ(compiled_filter->eventMask, 0x10u);
  EXPECT_EQ(compiled_filter->program.resultKind, Types::Boolean);
  EXPECT_GT(rule.bytes, 0u);
  EXPECT_EQ(engine.bytes, rule.bytes);

  RuleMatch match;
  bool matched = false;
  const auto hit = tktest::ProcessEvent("cmd.exe");
  ASSERT_EQ(compiled->Evaluate(hit, matched, match), kStatusSuccess);
  EXPECT_TRUE(matched);
  ASSERT_EQ(match.events.size(), 1u);
  EXPECT_EQ(match.events[0].event, hit);
  EXPECT_EQ(match.events[0].term, 0u);

  // A file event never runs the program; the earlier match stays.
  auto file = tktest::ProcessEvent("cmd.exe");
  // The mask 0x10 and the type bit 0x4 share no bit, so the filter turns this event away.
  file->typeBit = 0x4;
  ASSERT_EQ(compiled->Evaluate(file, matched, match), kStatusSuccess);
  EXPECT_FALSE(matched);
  // matched is cleared but match is not, so a caller has to look at matched before it reads match.
  EXPECT_EQ(match.events[0].event, hit);
  // The event of the wrong type counts as well: one hit and one file event make 2.
  EXPECT_EQ(compiled->evaluations, 2u);

  // The tree can go; the compiled filter keeps working and owns its memory.
  filter.reset();
  ASSERT_EQ(compiled->Evaluate(hit, matched, match), kStatusSuccess);
  EXPECT_TRUE(matched);
  compiled.reset();
  EXPECT_EQ(rule.bytes, 0u);
  EXPECT_EQ(engine.bytes, 0u);
}

TEST(EventFilterTest, FailedCompilationLeavesTheOutputAlone) {
  const auto schema = tktest::TestSchema();
  auto good = Filter("process", tktest::B(true));
  ASSERT_EQ(good->Resolve(schema), kStatusSuccess);
  std::shared_ptr<CompiledQuery> out;
  ASSERT_EQ(good->Compile(nullptr, out), kStatusSuccess);
  const auto kept = out;
  auto bad =
      Filter("process",
             Make<Equal>(std::make_shared<Index>(EmptyLocation(), PathOf("process.args"), 65536),
                         Str("x")));
  // An index of 65536 passes resolution and is refused only when the condition is compiled.
  ASSERT_EQ(bad->Resolve(schema), kStatusSuccess);
  EXPECT_EQ(bad->Compile(nullptr, out), kStatusTYQCompilationFailed);
  EXPECT_EQ(out, kept);
}

}  // namespace
}  // namespace TyqLib::Ast
