/*
 * Tests how a Sequence becomes a VM sequencer, from join keys and aliases through repeated terms
 * and time spans to until. The trees are built by hand with Term and Seq, so no parser takes part.
 * A tree is first resolved against the test schema, since Compile relies on the join types and
 * masks that Resolve leaves in the nodes. The tests then look at the sequencer's stages or run
 * their programs on made-up events. Resolution errors are checked by status and captured log text,
 * compile errors by status and by what becomes of the output pointer.
 */
#include "tyq/ast/operators/sequence.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::Make;
using tktest::PathOf;
using tktest::Str;
using tktest::U;
using TermPtr = std::shared_ptr<SequenceTerm>;

// Positions are the caller's to number: terms count up from 0 in sequence order, and an until term
// takes the number after the last, such as 2 after terms 0 and 1.
TermPtr Term(const std::string& event_type, ExprPtr condition, std::vector<ExprPtr> keys,
             uint64_t position, const std::string& alias = "") {
  auto term = std::make_shared<SequenceTerm>(
      EmptyLocation(), std::make_shared<EventFilter>(EmptyLocation(), event_type, condition),
      std::move(keys), position);
  term->alias = alias;
  return term;
}

// Terms come first so that tests can leave out until and the span; the Sequence constructor takes
// them the other way round: span, until, terms.
std::shared_ptr<Sequence> Seq(std::vector<TermPtr> terms, TermPtr until = nullptr,
                              std::shared_ptr<TimeSpan> span = nullptr) {
  return std::make_shared<Sequence>(EmptyLocation(), std::move(span), std::move(until),
                                    std::move(terms));
}

// The pointer is borrowed, so callers keep out alive while they use it. A null query, or one that
// is not a sequencer, gives null.
VM::Sequencer* Compiled(const std::shared_ptr<CompiledQuery>& query) {
  return dynamic_cast<VM::Sequencer*>(query.get());
}

TEST(SequenceTest, CommonKeysJoinTermsOfDifferentTypes) {
  const auto schema = tktest::TestSchema();
  // The sequence's own key, visited anew for every term.
  auto sequence = Seq({Term("process", tktest::B(true), {PathOf("process.pid")}, 0),
                       Term("file", tktest::B(true), {PathOf("process.pid")}, 1)});
  ASSERT_EQ(sequence->Resolve(schema), kStatusSuccess);
  ASSERT_EQ(sequence->joinTypes.size(), 1u);
  EXPECT_TRUE(sequence->joinTypes[0].IsPrimitive(Types::UnsignedInteger));
  EXPECT_EQ(sequence->GetName(), "Sequence");
  EXPECT_EQ(sequence->GetChildren().size(), 2u);
  // A term's children are its event filter and its keys, here one of each.
  EXPECT_EQ(sequence->terms[0]->GetChildren().size(), 2u);

  // Declared before out and so destroyed after it: freeing the compiled stages reports back to
  // this tracker, as the drop to 0 at the end shows.
  Mem::MemoryTracker rule;
  std::shared_ptr<CompiledQuery> out;
  ASSERT_EQ(sequence->Compile(&rule, out), kStatusSuccess);
  auto* sequencer = Compiled(out);
  ASSERT_NE(sequencer, nullptr);
  // No TimeSpan was given, which the sequencer holds as 0, the same value that a span of 0 seconds
  // gives.
  EXPECT_EQ(sequencer->maxSpan, 0u);
  EXPECT_EQ(sequencer->until, nullptr);
  ASSERT_EQ(sequencer->stages.size(), 2u);
  EXPECT_EQ(sequencer->stages[0].filter.eventMask, 0x10u);
  EXPECT_EQ(sequencer->stages[1].filter.eventMask, 0x4u);
  EXPECT_EQ(sequencer->stages[1].term, 1u);
  ASSERT_EQ(sequencer->stages[1].keyPrograms.size(), 1u);
  // The key program yields the file event's process id.
  const auto event = tktest::ProcessEvent("cmd.exe", 42);
  DataElement key;
  // A key program carries no event mask, unlike a filter, so the file stage's program can run here
  // on a process event.
  ASSERT_EQ(VM::EvaluateValue(sequencer->stages[1].keyPrograms[0], event.get(), key),
            kStatusSuccess);
  ASSERT_EQ(key.kind(), kDataUInt64);
  EXPECT_EQ(key.AsUInt64(), 42u);
  EXPECT_GT(rule.bytes, 0u);
  out.reset();
  EXPECT_EQ(rule.bytes, 0u);
}

TEST(SequenceTest, JoinKeysCombineIntoOneTypePerPosition) {
  const auto schema = tktest::TestSchema();
  tktest::LogCapture capture(kLogDebug);
  // Unsigned then signed: signed, and the first key converts its value.
  auto mixed = Seq({Term("process", tktest::B(true), {PathOf("process.pid")}, 0),
                    Term("process", tktest::B(true), {PathOf("process.exit_code")}, 1)});
  ASSERT_EQ(mixed->Resolve(schema), kStatusSuccess);
  EXPECT_TRUE(mixed->joinTypes[0].IsPrimitive(Types::SignedInteger));
  std::shared_ptr<CompiledQuery> out;
  ASSERT_EQ(mixed->Compile(nullptr, out), kStatusSuccess);
  const auto& first = Compiled(out)->stages[0].keyPrograms[0];
  // The conversion has to follow the read of the pid, so it is the last instruction, and
  // resultKind then agrees with the join type.
  EXPECT_EQ(first.code.back().opcode, VM::UnsignedToSigned);
  EXPECT_EQ(first.resultKind, Types::SignedInteger);

  // The first term sets the number of keys, and later terms and until are measured against it. A
  // type clash names the type that came later. Null and array keys are refused even where both
  // terms agree, because a join key must be a non-null primitive.
  const struct {
    const char* what;
    std::shared_ptr<Sequence> sequence;
    const char* message;
  } errors[] = {
      {"string then unsigned",
       Seq({Term("process", tktest::B(true), {PathOf("process.name")}, 0),
            Term("process", tktest::B(true), {PathOf("process.pid")}, 1)}),
       "Incompatible join type unsigned integer"},
      {"one key then none",
       Seq({Term("process", tktest::B(true), {PathOf("process.pid")}, 0),
            Term("file", tktest::B(true), {}, 1)}),
       "Expected 1 join keys, got 0"},
      {"until with fewer keys",
       Seq({Term("process", tktest::B(true), {PathOf("process.pid")}, 0),
            Term("file", tktest::B(true), {PathOf("process.pid")}, 1)},
           Term("file", tktest::B(true), {}, 2)),
       "Expected 1 join keys, got 0"},
      {"null key",
       Seq({Term("process", tktest::B(true), {tktest::Nul()}, 0),
            Term("file", tktest::B(true), {tktest::Nul()}, 1)}),
       "Expected a non-null primitive, not null"},
      {"array key",
       Seq({Term("process", tktest::B(true), {PathOf("process.args")}, 0),
            Term("file", tktest::B(true), {PathOf("process.args")}, 1)}),
       "Expected a non-null primitive, not string[]"},
      {"unknown event type",
       Seq({Term("process", tktest::B(true), {}, 0), Term("nothing", tktest::B(true), {}, 1)}),
       "Event type not found: nothing"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.what);
    // Two rows expect the same "Expected 1 join keys, got 0" text; without clearing, the second of
    // them would count 2.
    capture.Clear();
    EXPECT_EQ(c.sequence->Resolve(schema), kStatusSemanticErrorInTYQSource);
    EXPECT_EQ(capture.Count(kLogDebug, c.message), 1u);
  }
}

TEST(SequenceTest, AliasesAreSeenByLaterTermsOnly) {
  const auto schema = tktest::TestSchema();
  tktest::LogCapture capture(kLogDebug);
  // Builds a new tree on each call, because resolving can replace nodes and the sequences must not
  // share one condition.
  const auto same_pid = [] { return Make<Equal>(PathOf("p.process.pid"), PathOf("process.pid")); };
  auto good = Seq({Term("process", tktest::B(true), {}, 0, "p"), Term("file", same_pid(), {}, 1)});
  ASSERT_EQ(good->Resolve(schema), kStatusSuccess);
  std::shared_ptr<CompiledQuery> out;
  ASSERT_EQ(good->Compile(nullptr, out), kStatusSuccess);
  // p.process.pid reads the event held for term 0.
  const auto& program = Compiled(out)->stages[1].filter.program;
  const auto first = tktest::ProcessEvent("a.exe", 42);
  auto second = tktest::ProcessEvent("b.exe", 42);
  // Held events are looked up by term index, so held[0] is the event that matched term 0. The
  // current event is second, and both have pid 42, so the condition compares 42 with 42.
  std::vector<std::shared_ptr<RuleEvent>> held{first};
  bool matched = false;
  ASSERT_EQ(VM::EvaluateCondition(program, second.get(), &held, matched), kStatusSuccess);
  EXPECT_TRUE(matched);

  // The level and text tell two failures apart. A term's alias is not yet known in its own
  // condition or keys, which gives "Unknown top-level field" at debug level. In a later key or in
  // until the alias is known but barred, which gives the warning.
  const struct {
    const char* what;
    std::shared_ptr<Sequence> sequence;
    unsigned level;
    const char* message;
  } errors[] = {
      {"own condition",
       Seq({Term("process", same_pid(), {}, 0, "p"), Term("file", tktest::B(true), {}, 1)}),
       kLogDebug, "Unknown top-level field p"},
      {"own key",
       Seq({Term("process", tktest::B(true), {PathOf("p.process.pid")}, 0, "p"),
            Term("file", tktest::B(true), {PathOf("process.pid")}, 1)}),
       kLogDebug, "Unknown top-level field p"},
      {"later key",
       Seq({Term("process", tktest::B(true), {PathOf("process.pid")}, 0, "p"),
            Term("file", tktest::B(true), {PathOf("p.process.pid")}, 1)}),
       kLogWarning, "Sequence alias p can't be used in an ancestry filter, until, or by key"},
      {"until",
       Seq({Term("process", tktest::B(true), {}, 0, "p"), Term("file", tktest::B(true), {}, 1)},
           Term("file", same_pid(), {}, 2)),
       kLogWarning, "Sequence alias p can't be used in an ancestry filter, until, or by key"},
      {"the until alias is never registered",
       Seq({Term("process", tktest::B(true), {}, 0), Term("file", same_pid(), {}, 1)},
           Term("process", tktest::B(true), {}, 2, "p")),
       kLogDebug, "Unknown top-level field p"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.what);
    capture.Clear();
    EXPECT_EQ(c.sequence->Resolve(schema), kStatusSemanticErrorInTYQSource);
    EXPECT_EQ(capture.Count(c.level, c.message), 1u);
  }

  // Of two terms aliased a, a reference reads the first.
  auto twice = Seq({Term("process", tktest::B(true), {}, 0, "a"),
                    Term("process", tktest::B(true), {}, 1, "a"),
                    Term("file", Make<Equal>(PathOf("a.process.pid"), U(1)), {}, 2)});
  ASSERT_EQ(twice->Resolve(schema), kStatusSuccess);
  // Reusing out lets go of the first sequencer, so the program reference taken from it above must
  // not be read past this call.
  ASSERT_EQ(twice->Compile(nullptr, out), kStatusSuccess);
  const auto& reads = Compiled(out)->stages[2].filter.program.code;
  const auto it = std::find_if(reads.begin(), reads.end(), [](const VM::Instruction& i) {
    return i.opcode == VM::PushSequenceEvent;
  });
  ASSERT_NE(it, reads.end());
  // The operand is the index of the held event. With a on terms 0 and 1, a 0 shows that the first
  // alias won; a 1 would mean that the later one had replaced it.
  EXPECT_EQ(it->operand, 0);
}

TEST(SequenceTest, RepeatedTermsGiveOneStagePerRun) {
  const auto schema = tktest::TestSchema();
  // [process where process.args == "/c"] with runs=3, then [file where true]:
  // the repeated term's array read is lifted once.
  auto repeated = Term("process", Make<Equal>(PathOf("process.args"), Str("/c")), {}, 0, "r");
  // One node fills three slots, with position 0 in all of them, so whatever Resolve rewrites in it
  // is seen by each run. The file term's position is its slot in the expanded list, 3 and not 1.
  auto sequence = Seq({repeated, repeated, repeated, Term("file", tktest::B(true), {}, 3)});
  ASSERT_EQ(sequence->Resolve(schema), kStatusSuccess);
  std::shared_ptr<CompiledQuery> out;
  ASSERT_EQ(sequence->Compile(nullptr, out), kStatusSuccess);
  auto* sequencer = Compiled(out);
  // Stages follow the slots, 4 in all, while term numbers follow the nodes: 0, 0, 0, 3.
  ASSERT_EQ(sequencer->stages.size(), 4u);
  const auto event = tktest::ProcessEvent();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sequencer->stages[i].term, 0u);
    bool matched = false;
    // Each run's program must match by itself, including those compiled after the shared node had
    // already been compiled once.
    ASSERT_EQ(VM::EvaluateCondition(sequencer->stages[i].filter.program, event.get(), matched),
              kStatusSuccess);
    EXPECT_TRUE(matched);
  }
  EXPECT_EQ(sequencer->stages[3].term, 3u);
}

TEST(SequenceTest, MaximumSpansBecomeHundredNanosecondUnits) {
  const auto schema = tktest::TestSchema();
  // The largest whole number of days that fits: a day is 86400000 ms of 10000 units each, or
  // 864000000000 units, and 2^64 - 1 divided by that rounds down to 21350398.
  const uint64_t max_days = ~uint64_t{0} / (86400000ull * 10000);
  // For example, 5 minutes are 300000 ms, and 300000 * 10000 gives 3000000000 units.
  const struct {
    TimeUnit unit;
    uint64_t value;
    NimboStatus status;
    uint64_t span;
  } cases[] = {
      {Minutes, 5, kStatusSuccess, 3000000000ull},
      {Hours, 1, kStatusSuccess, 36000000000ull},
      {Days, 2, kStatusSuccess, 1728000000000ull},
      {Milliseconds, 100, kStatusSuccess, 1000000},
      {Seconds, 0, kStatusSuccess, 0},
      {static_cast<TimeUnit>(9), 5, kStatusSuccess, 0},
      {Days, max_days, kStatusSuccess, max_days * 86400000ull * 10000},
      // Past 64 bits the span is refused, never wrapped.
      {Days, max_days + 1, kStatusTYQCompilationFailed, 0},
      {Milliseconds, ~uint64_t{0}, kStatusTYQCompilationFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unit) + " " + std::to_string(c.value));
    auto sequence =
        Seq({Term("process", tktest::B(true), {}, 0), Term("file", tktest::B(true), {}, 1)},
            nullptr, std::make_shared<TimeSpan>(EmptyLocation(), c.unit, c.value));
    // Resolution accepts every row, even the spans that don't fit; the limit is enforced in
    // Compile.
    ASSERT_EQ(sequence->Resolve(schema), kStatusSuccess);
    std::shared_ptr<CompiledQuery> out;
    ASSERT_EQ(sequence->Compile(nullptr, out), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(Compiled(out)->maxSpan, c.span);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(SequenceTest, UntilTermsBecomeAStageOfTheirOwn) {
  const auto schema = tktest::TestSchema();
  // The until key is a signed exit code while the terms join on an unsigned pid; the two integer
  // types can be combined, so the sequence still resolves.
  auto sequence = Seq({Term("process", tktest::B(true), {PathOf("process.pid")}, 0),
                       Term("file", tktest::B(true), {PathOf("process.pid")}, 1)},
                      Term("process", tktest::B(true), {PathOf("process.exit_code")}, 2));
  ASSERT_EQ(sequence->Resolve(schema), kStatusSuccess);
  EXPECT_EQ(sequence->GetChildren().size(), 3u);
  std::shared_ptr<CompiledQuery> out;
  ASSERT_EQ(sequence->Compile(nullptr, out), kStatusSuccess);
  auto* sequencer = Compiled(out);
  ASSERT_NE(sequencer->until, nullptr);
  // The until stage keeps its position, 2, as its term number but is stored apart, so stages still
  // holds just the two terms.
  EXPECT_EQ(sequencer->until->term, 2u);
  EXPECT_EQ(sequencer->until->keyPrograms.size(), 1u);
  EXPECT_EQ(sequencer->stages.size(), 2u);

  // A key count that changed after resolution is an internal failure, and
  // leaves the output alone.
  sequence->terms[1]->keys.clear();
  // Resolve settled on one join type and term 1 now has no keys, so the counts 1 and 0 disagree.
  // Holding the first sequencer in kept lets the test see that out still points to it.
  const auto kept = out;
  EXPECT_EQ(sequence->Compile(nullptr, out), kStatusUnexpectedFailure);
  EXPECT_EQ(out, kept);
}

}  // namespace
}  // namespace TyqLib::Ast
