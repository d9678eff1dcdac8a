/*
 * Runs walks over one JSON document from typing through compiling to evaluation, then checks the
 * limits around them: boolean bodies, body length and the key pool. The conditions are built as
 * node trees by small helpers, with no query text involved. Tests of limits compile a walk
 * directly and look at the status or the program, without evaluating it.
 */
#include "tyq/ast/operands/document_value.h"

#include <gtest/gtest.h>

#include "document/json/json_deserializer.h"
#include "document/values/quorvel_map.h"
#include "tyq/ast/functions/text_functions.h"
#include "tyq/ast/node_makers.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::Make;
using tktest::Str;
using tktest::U;

// Holds one key for each shape a walk can meet: a vector of maps, a number, a text, a map, an
// empty vector and a vector of mixed elements.
constexpr const char* kDocument =
    R"({"items": [{"name": "a"}, {"name": "b"}], "n": 12, "s": "abc", "m": {"k": 1},)"
    R"( "empty": [], "tags": ["x", 7, {"z": 1}]})";

// A null document starts at the event document. Nested walks pass Visited of the enclosing depth
// instead.
ExprPtr Walk(const std::string& key, ExprPtr document, ExprPtr body) {
  return std::make_shared<QuorvelAttrWalk>(key, std::move(document), std::move(body));
}
// The value that the walk at `depth` (0 outermost) visits.
ExprPtr Visited(uint16_t depth) { return MakeVariable(depth, Types::Null); }

// Takes a condition through the full path in its required order: type check, compile, finish,
// evaluate. A failure before evaluation returns its status with the result flag untouched. The
// program is moved out only after the run, for tests that inspect its pools.
NimboStatus RunOnDocument(const ExprPtr& condition, bool& matched, VM::Program* keep = nullptr) {
  Quorvel::QuorvelMap document;
  NimboStatus status = Quorvel::JsonDeserializer::Deserialize(kDocument, document, 0);
  if (status != kStatusSuccess) return status;
  status = condition->ExpectType(Types::TypeInfo(Types::Boolean), false);
  if (status != kStatusSuccess) return status;
  VM::Program program;
  uint64_t emitted = 0;
  status = condition->Compile(program, emitted, true);
  if (status != kStatusSuccess) return status;
  program.Finish(Types::Boolean);
  status = VM::EvaluateDocumentCondition(program, &document, matched);
  if (keep != nullptr) *keep = std::move(program);
  return status;
}

// In the first case the outer walk visits each map of "items" at depth 0 and the inner one visits
// its "name" at depth 1, so the test reads text(1) and the second element matches "b". The last
// cases separate null from false: a walk that finds nothing to visit yields null, which does not
// match as a condition but satisfies IsNullTest.
TEST(DocumentValueTest, WalksTestTheValuesUnderTheirKeys) {
  const auto text = [](uint16_t depth) { return MakeQuorvelToString(Visited(depth)); };
  const struct {
    const char* what;
    ExprPtr condition;
    bool matched;
  } cases[] = {
      {"a map of each vector element",
       Walk("items", nullptr, Walk("name", Visited(0), Make<Equal>(text(1), Str("b")))), true},
      {"no element matches",
       Walk("items", nullptr, Walk("name", Visited(0), Make<Equal>(text(1), Str("c")))), false},
      {"a number as text", Walk("n", nullptr, Make<Equal>(text(0), Str("12"))), true},
      {"a number as unsigned",
       Walk("n", nullptr, Make<Equal>(MakeQuorvelToUint(Visited(0)), U(12))), true},
      {"a text is no unsigned", Walk("s", nullptr, Make<IsNullTest>(MakeQuorvelToUint(Visited(0)))),
       true},
      {"a map has no text", Walk("m", nullptr, Make<IsNullTest>(text(0))), true},
      {"mixed vector elements", Walk("tags", nullptr, Make<Equal>(text(0), Str("7"))), true},
      {"absent key", Walk("nope", nullptr, tktest::B(true)), false},
      {"absent key is null", Make<IsNullTest>(Walk("nope", nullptr, tktest::B(true))), true},
      {"empty vector is null", Make<IsNullTest>(Walk("empty", nullptr, tktest::B(true))), true},
      {"key of a number is null",
       Make<IsNullTest>(Walk("n", nullptr, Walk("k", Visited(0), tktest::B(true)))), true},
      {"key of a map", Walk("m", nullptr, Walk("k", Visited(0), tktest::B(true))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the wrong answer, so an evaluation that never writes the flag fails the case.
    bool matched = !c.matched;
    ASSERT_EQ(RunOnDocument(c.condition, matched), kStatusSuccess);
    EXPECT_EQ(matched, c.matched);
  }
}

// Both walks read "n", once as a number and once as text, yet the key pool holds one entry.
TEST(DocumentValueTest, WalksShareKeysAndCompareByDocumentObject) {
  ExprPtr twice =
      Make<And>(Walk("n", nullptr, Make<Equal>(MakeQuorvelToUint(Visited(0)), U(12))),
                Walk("n", nullptr, Make<Equal>(MakeQuorvelToString(Visited(0)), Str("12"))));
  VM::Program program;
  bool matched = false;
  ASSERT_EQ(RunOnDocument(twice, matched, &program), kStatusSuccess);
  EXPECT_TRUE(matched);
  EXPECT_EQ(program.memberNames.size(), 1u);

  // One variable node serves both walks, because equality compares the document by pointer. The
  // next check builds two alike but separate nodes and expects a difference.
  const ExprPtr shared = Visited(0);
  EXPECT_TRUE(
      NodesEqual(Walk("k", shared, tktest::B(true)).get(), *Walk("k", shared, tktest::B(true))));
  EXPECT_FALSE(NodesEqual(Walk("k", Visited(0), tktest::B(true)).get(),
                          *Walk("k", Visited(0), tktest::B(true))));
  EXPECT_FALSE(
      NodesEqual(Walk("k", nullptr, tktest::B(true)).get(), *Walk("j", nullptr, tktest::B(true))));
  EXPECT_FALSE(
      NodesEqual(Walk("k", nullptr, tktest::B(true)).get(), *Walk("k", nullptr, tktest::B(false))));
  EXPECT_FALSE(Walk("k", nullptr, tktest::B(true))->location.source);
  EXPECT_EQ(Walk("k", nullptr, tktest::B(true))->GetOperands().size(), 1u);
}

// The conversions differ from walks here: they accept an operand of any valid type, even a string
// literal, and fix the result type themselves.
TEST(DocumentValueTest, WalkBodiesMustBeBoolean) {
  Types::TypeInfo type;
  EXPECT_EQ(Walk("n", nullptr, Str("x"))->GetType(type), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(Walk("n", nullptr, tktest::Nul())->GetType(type), kStatusSemanticErrorInTYQSource);
  ASSERT_EQ(MakeQuorvelToString(Walk("n", nullptr, tktest::B(true)))->GetType(type),
            kStatusSuccess);
  EXPECT_TRUE(type.IsPrimitive(Types::String));
  ASSERT_EQ(MakeQuorvelToUint(Str("x"))->GetType(type), kStatusSuccess);
  EXPECT_TRUE(type.IsPrimitive(Types::UnsignedInteger));
}

TEST(DocumentValueTest, WalkBodiesAreBelowSixteenBits) {
  // Body: 2 per boolean text, the concatenation, the constant, the
  // comparison and the end (2n + 4), one more under a not.
  const size_t n = 32765;
  // With n = 32765 the plain body has 2 * 32765 + 4 = 65534 instructions, the longest allowed. The
  // not adds one and makes 65535, which is refused.
  for (const bool negate : {false, true}) {
    SCOPED_TRACE(negate);
    ExprPtr test = Make<Equal>(Make<Concat>(std::vector<ExprPtr>(n, tktest::B(true))), Str("y"));
    if (negate) test = Make<Not>(test);
    VM::Program program;
    uint64_t emitted = 0;
    const NimboStatus status = Walk("n", nullptr, test)->Compile(program, emitted, true);
    if (negate) {
      EXPECT_EQ(status, kStatusTYQCompilationFailed);
    } else {
      ASSERT_EQ(status, kStatusSuccess);
      // The walk is the third instruction, after the document push and the member read.
      EXPECT_EQ(program.code[2].opcode, VM::DocumentWalk);
      EXPECT_EQ(program.code[2].operand, 65534);
    }
  }
}

// Measures two walks that differ only in key length, so costs common to both cancel out and the
// difference must cover the 4095 extra characters and one more byte.
TEST(DocumentValueTest, TheKeyPoolChargesItsKeysToTheProgramsTracker) {
  const std::string long_key(4096, 'k');
  const auto charged = [](const std::string& key) {
    // Declared before the program, so that it outlives the pools that report to it.
    Mem::MemoryTracker tracker;
    VM::Program program(&tracker);
    uint64_t emitted = 0;
    EXPECT_EQ(Walk(key, nullptr, tktest::B(true))->Compile(program, emitted, true), kStatusSuccess);
    // Read while the program still holds its pools, since locals are destroyed after the return
    // value is computed.
    return tracker.bytes;
  };
  EXPECT_GE(charged(long_key), charged("k") + long_key.size());
}

// Fills the pool to its limit with distinct names, "k7" among them, so reusing a key and adding
// one can be told apart.
TEST(DocumentValueTest, KeyPoolIsBounded) {
  VM::Program program;
  for (size_t i = 0; i < VM::kPoolLimit; ++i)
    program.memberNames.emplace_back(("k" + std::to_string(i)).c_str());
  uint64_t emitted = 0;
  // A known key still compiles, a new one does not fit.
  EXPECT_EQ(Walk("k7", nullptr, tktest::B(true))->Compile(program, emitted, true), kStatusSuccess);
  EXPECT_EQ(Walk("new", nullptr, tktest::B(true))->Compile(program, emitted, true),
            kStatusOutOfMemory);
}

}  // namespace
}  // namespace TyqLib::Ast
