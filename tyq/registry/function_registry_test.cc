/*
 * Builds calls by hand and resolves them, then looks at the status, the node they resolved to, the
 * log and the result of evaluating them. Most checks go through the call's Resolve; Lookup is
 * called directly for the missing call. A call stores what it resolved to, so the tests make a new
 * one for each case. The last test is separate: it evaluates nodes built by the node makers,
 * without the registry.
 */
#include "tyq/registry/function_registry.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/ast/node_makers.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/pretty_printer.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::FunctionRegistry {
namespace {

using Ast::ExprPtr;
using tktest::Str;
using tktest::U;

// Gives the call a source text so that errors have a position to report. For "add" the text is
// "add(...)", 8 characters, and endIndex is 7, the index of the last one.
std::shared_ptr<Ast::UnresolvedFunction> Call(const std::string& name, std::vector<ExprPtr> args) {
  Ast::Location location;
  location.source = std::make_shared<std::string>(name + "(...)");
  location.endIndex = name.size() + 4;
  return std::make_shared<Ast::UnresolvedFunction>(location, name, std::move(args));
}

TEST(FunctionRegistryTest, ResolvesByLowerCaseName) {
  // A null resolvedName marks a row that must fail. Those rows cover counts below and above the
  // range, a trailing space, a non-ASCII letter and an unknown name.
  const struct {
    const char* name;
    std::vector<ExprPtr> args;
    NimboStatus status;
    const char* resolvedName;
  } cases[] = {
      {"STARTSWITH~",
       {Str("ABCdef"), Str("abc")},
       kStatusSuccess,
       "BinaryStringComparisonTempl<80>"},
      {"EndsWith", {Str("a"), Str("b")}, kStatusSuccess, "BinaryStringComparisonTempl<81>"},
      {"add", {U(1), U(2)}, kStatusSuccess, "Add"},
      {"_ByteCount", {Str("a")}, kStatusSuccess, "StringLength"},
      {"add", {U(1)}, kStatusSemanticErrorInTYQSource, nullptr},
      {"add", {U(1), U(2), U(3)}, kStatusSemanticErrorInTYQSource, nullptr},
      {"length", {}, kStatusSemanticErrorInTYQSource, nullptr},
      {"add ", {U(1), U(2)}, kStatusSemanticErrorInTYQSource, nullptr},
      {"st\xC3\x84rtswith", {Str("a"), Str("b")}, kStatusSemanticErrorInTYQSource, nullptr},
      {"foo", {U(1)}, kStatusSemanticErrorInTYQSource, nullptr},
  };
  for (const auto& c : cases) {
    auto call = Call(c.name, c.args);
    Ast::ResolveContext context;
    ASSERT_EQ(call->Resolve(context), c.status) << c.name;
    if (c.resolvedName == nullptr) {
      // A failed call must not hold a half-made node.
      EXPECT_FALSE(call->resolved) << c.name;
      continue;
    }
    ASSERT_TRUE(call->resolved) << c.name;
    EXPECT_EQ(call->resolved->GetName(), c.resolvedName) << c.name;
    // The call keeps the name as written, so the first row still reads
    // UnresolvedFunction<STARTSWITH~>.
    EXPECT_EQ(call->GetName(), std::string("UnresolvedFunction<") + c.name + ">");
    // Only the resolved node is a child now.
    EXPECT_EQ(call->GetChildren().size(), 1u);
  }
  Ast::ExprPtr out;
  EXPECT_EQ(Lookup(nullptr, out), kStatusUnexpectedFailure);
}

TEST(FunctionRegistryTest, UnknownNamesAreReportedAsWritten) {
  // Has to exist before Resolve runs, and at debug level, where the message is logged.
  tktest::LogCapture capture(kLogDebug);
  auto call = Call("FooBar", {U(1)});
  Ast::ResolveContext context;
  EXPECT_EQ(call->Resolve(context), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(capture.Count(kLogDebug, "Unknown function FooBar"), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "Error at line:1,column:1"), 1u);
  // A wrong count has no message.
  capture.Clear();
  auto wrong = Call("add", {U(1)});
  EXPECT_EQ(wrong->Resolve(context), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(capture.Count(kLogDebug, "Error at line"), 0u);
}

TEST(FunctionRegistryTest, ResolvedCallsEvaluateAsTheirNode) {
  const auto event = tktest::FixtureEvent();
  // The prefix is in upper case on purpose: the event's name folds to "explorer.exe", so the match
  // relies on the "~" form ignoring case.
  auto call = Call("startswith~", {tktest::Field("name", Types::String), Str("EXPLORER")});
  Ast::ResolveContext context;
  ASSERT_EQ(call->Resolve(context), kStatusSuccess);
  const auto outcome = tktest::EvaluateExpression(call, event.get());
  ASSERT_EQ(outcome.status, kStatusSuccess);
  EXPECT_TRUE(outcome.type.IsPrimitive(Types::Boolean));
  EXPECT_TRUE(outcome.value.AsBool());
  Ast::PrettyPrinter printer;
  call->Print(printer);
  // rfind from position 0 equal to 0 means "starts with". The output opens with the resolved
  // node's name, not the call's.
  EXPECT_EQ(printer.output.rfind("BinaryStringComparisonTempl<80>(", 0), 0u);

  // Left unresolved on purpose: asking for its type and compiling it must both fail, with
  // different statuses.
  auto unresolved = Call("add", {U(1), U(2)});
  Types::TypeInfo type;
  EXPECT_EQ(unresolved->GetType(type), kStatusInvalidOrUnpermittedStateEncountered);
  VM::Program program;
  uint64_t emitted = 0;
  EXPECT_EQ(unresolved->Compile(program, emitted, false), kStatusUnexpectedFailure);
}

TEST(NodeMakersTest, BuildNodesOnTheEmptyLocation) {
  const auto event = tktest::FixtureEvent();
  // The first two rows show that the value's own type decides its sign: int32 -1 is less than 1,
  // but uint32 0xFFFFFFFF stays 4294967295 and is not less than 0.
  const struct {
    ExprPtr expr;
    bool matched;
  } cases[] = {
      {Ast::MakeLessThan(Ast::MakeSignedInteger(int32_t{-1}), Ast::MakeSignedInteger(uint32_t{1})),
       true},
      {Ast::MakeLessThan(Ast::MakeSignedInteger(uint32_t{0xFFFFFFFF}), U(0)), false},
      {Ast::MakeNotEqual(Ast::MakeCaseFold(tktest::Field("name", Types::String)),
                         Ast::MakeString("explorer.exe")),
       false},
      {Ast::MakeNot(Ast::MakeNullToBoolean(tktest::Field("nothing", Types::String))), true},
      {Ast::MakeCoalesceBool(Ast::EmptyLocation(), tktest::Nul(), true), true},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.expr->location.source);
    // Starts as the opposite of the expected value, so an evaluation that leaves it unset fails
    // the check.
    bool matched = !c.matched;
    ASSERT_EQ(tktest::EvaluateFilter(c.expr, event.get(), matched), kStatusSuccess);
    EXPECT_EQ(matched, c.matched);
  }
}

}  // namespace
}  // namespace TyqLib::FunctionRegistry
