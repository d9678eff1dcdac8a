/*
 * Tests CIDR matching at two levels. The table test sends calls through resolution, compilation
 * and evaluation and compares status and value; the other compiles a node directly and inspects
 * the program's range lists and the memory charged to its tracker.
 */
#include "tyq/ast/functions/ip_functions.h"

#include <gtest/gtest.h>

#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::Str;

// Returns the resolution error or else the evaluation status, so a table row need not say which
// stage fails. When resolution fails, outcome is left untouched.
NimboStatus Resolve(std::vector<ExprPtr> args, tktest::Outcome& outcome) {
  auto call = std::make_shared<UnresolvedFunction>(EmptyLocation(), "CidrMatch", std::move(args));
  ResolveContext context;
  const NimboStatus status = call->Resolve(context);
  if (status != kStatusSuccess) return status;
  outcome = tktest::EvaluateExpression(call, nullptr);
  return outcome.status;
}

TEST(CidrMatchTest, FamiliesAndNulls) {
  const struct {
    ExprPtr address;
    std::vector<const char*> blocks;
    NimboStatus status;
    DataElement value;
  } cases[] = {
      {Str("10.200.0.1"), {"10.1.2.3/8"}, kStatusSuccess, DataElement(true)},
      {Str("192.168.1.2"), {"192.168.1.1"}, kStatusSuccess, DataElement(false)},
      {Str("2001:db8::1"), {"10.0.0.0/8", "2001:db8::/32"}, kStatusSuccess, DataElement(true)},
      {Str("10.0.0.1"), {"2001:db8::/32"}, kStatusSuccess, DataElement(false)},
      {Str("no address"), {"10.0.0.0/8"}, kStatusSuccess, DataElement(false)},
      {tktest::Nul(), {"10.0.0.0/8", "::/0"}, kStatusSuccess, DataElement()},
      {Str("10.0.0.1"), {"10.0.0.0/33"}, kStatusTYQCompilationFailed, DataElement()},
      {Str("10.0.0.1"), {}, kStatusSemanticErrorInTYQSource, DataElement()},
      {tktest::U(1), {"10.0.0.0/8"}, kStatusSemanticErrorInTYQSource, DataElement()},
  };
  for (const auto& c : cases) {
    std::vector<ExprPtr> args{c.address};
    for (const char* block : c.blocks) args.push_back(Str(block));
    tktest::Outcome outcome;
    ASSERT_EQ(Resolve(args, outcome), c.status) << (c.blocks.empty() ? "" : c.blocks[0]);
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(outcome.value.kind(), c.value.kind());
    // Equality is expressed through the ordering: neither value may be less than the other.
    EXPECT_FALSE(outcome.value < c.value || c.value < outcome.value);
  }
  // A block that is no literal fails the type check.
  tktest::Outcome outcome;
  // The field has string type, so this fails for not being a literal rather than for its type.
  EXPECT_EQ(Resolve({Str("10.0.0.1"), tktest::Field("name", Types::String)}, outcome),
            kStatusSemanticErrorInTYQSource);
}

TEST(CidrMatchTest, EachCallAddsOneListPerFamily) {
  auto node = std::make_shared<CidrMatch>(
      EmptyLocation(), Str("10.0.0.1"),
      std::vector<ExprPtr>{Str("10.0.0.0/8"), Str("::1"), Str("11.0.0.0/8")});
  Types::TypeInfo type;
  ASSERT_EQ(node->GetType(type), kStatusSuccess);
  // Declared outside the inner block so that it outlives the program and can be read after the
  // program is destroyed.
  Mem::MemoryTracker tracker;
  {
    VM::Program program(&tracker);
    uint64_t emitted = 0;
    ASSERT_EQ(node->Compile(program, emitted, false), kStatusSuccess);
    ASSERT_EQ(node->Compile(program, emitted, false), kStatusSuccess);
    ASSERT_EQ(program.cidrLists.size(), 4u);
    EXPECT_EQ(program.cidrLists[0].size(), 2u);
    EXPECT_EQ(program.cidrLists[1].size(), 1u);
    EXPECT_GT(tracker.bytes, 0u);
    SemiCompiledCidrMatch lowered(EmptyLocation(), Str("x"), {}, VM::CidrMatchV4);
    EXPECT_EQ(lowered.GetType(type), kStatusUnexpectedFailure);
  }
  // Everything the program held is given back to its tracker.
  EXPECT_EQ(tracker.bytes, 0u);
  EXPECT_EQ(tracker.allocations, 0u);
}

}  // namespace
}  // namespace TyqLib::Ast
