// The text functions as rules call them: resolved by name through the
// registry, typed, compiled and evaluated on the fixture event.
#include "tyq/ast/functions/text_functions.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::B;
using tktest::D;
using tktest::Field;
using tktest::Nul;
using tktest::S;
using tktest::Str;
using tktest::U;

struct Case {
  const char* name;
  std::vector<ExprPtr> args;
  NimboStatus status;
  DataElement value;
};

void RunCalls(const std::vector<Case>& cases) {
  const auto event = tktest::FixtureEvent();
  for (const auto& c : cases) {
    auto call = std::make_shared<UnresolvedFunction>(EmptyLocation(), c.name, c.args);
    ResolveContext context;
    NimboStatus status = call->Resolve(context);
    tktest::Outcome outcome;
    if (status == kStatusSuccess) {
      outcome = tktest::EvaluateExpression(call, event.get());
      status = outcome.status;
    }
    ASSERT_EQ(status, c.status) << c.name;
    if (status != kStatusSuccess) continue;
    EXPECT_EQ(outcome.value.kind(), c.value.kind()) << c.name;
    EXPECT_FALSE(outcome.value < c.value || c.value < outcome.value) << c.name;
  }
}

constexpr NimboStatus kOk = kStatusSuccess;
constexpr NimboStatus kBad = kStatusSemanticErrorInTYQSource;
DataElement T(const char* text) { return DataElement(text); }
DataElement Uv(uint64_t v) { return DataElement(v); }
DataElement N() { return DataElement(); }

TEST(TextFunctionsTest, IndexOfSubstringBetween) {
  RunCalls({
      {"indexof", {Str("abcabc"), Str("c")}, kOk, Uv(2)},
      {"indexof", {Str("abcabc"), Str("c"), U(3)}, kOk, Uv(5)},
      {"indexof", {Str("abcabc"), Str(""), U(6)}, kOk, Uv(6)},
      {"indexof", {Str("abcabc"), Str("c"), U(7)}, kOk, N()},
      {"indexof", {Str("abcabc"), Str("x")}, kOk, N()},
      {"indexof~", {Str("ABC"), Str("b")}, kOk, Uv(1)},
      {"indexof~", {Field("city", Types::String), Str("nch")}, kOk, Uv(3)},
      {"indexof", {Str("a"), U(1)}, kBad, N()},
      {"indexof", {Str("a")}, kBad, N()},
      {"substring", {Str("hello"), U(1)}, kOk, T("ello")},
      {"substring", {Str("hello"), S(-3)}, kOk, T("llo")},
      {"substring", {Str("hello"), U(1), S(-1)}, kOk, T("ell")},
      {"substring", {Str("hello"), U(3), U(1)}, kOk, N()},
      {"substring", {Str("hello"), U(0), U(6)}, kOk, N()},
      {"substring", {Str("hello"), U(2), U(2)}, kOk, T("")},
      {"substring", {Str("hello"), U(1), Nul()}, kOk, T("ello")},
      {"substring", {Str("\xC3\xA9t\xC3\xA9"), U(0), U(1)}, kOk, T("\xC3")},
      {"substring", {Str("hello"), D(1.0)}, kBad, N()},
      {"between", {Str("a[b]c"), Str("["), Str("]")}, kOk, T("b")},
      {"between", {Str("x(1)(2)y"), Str("("), Str(")")}, kOk, T("1")},
      {"between", {Str("x(1)(2)y"), Str("("), Str(")"), B(true)}, kOk, T("1)(2")},
      {"between", {Str("abc"), Str("x"), Str("c")}, kOk, T("")},
      {"between", {Str("abc"), Nul(), Str("c")}, kOk, T("abc")},
      {"between", {Str("ab"), Str("a"), Str("b")}, kOk, T("")},
      {"between~", {Str("A[B]C"), Str("["), Str("]")}, kOk, T("b")},
      {"between", {Str("a"), Str("b")}, kBad, N()},
      {"between", {Str("a"), Str("b"), Str("c"), B(true), B(true)}, kBad, N()},
  });
}

TEST(TextFunctionsTest, ConcatStringNumberHash) {
  RunCalls({
      {"concat", {Str("a"), U(1), B(true)}, kOk, T("a1true")},
      {"concat", {Str("a"), Nul()}, kOk, N()},
      {"concat", {D(1.5)}, kOk, T("1.500000")},
      {"concat", {Str("only")}, kOk, T("only")},
      {"concat",
       {Field("s", Types::SignedInteger), Field("name", Types::String)},
       kOk,
       T("-3Explorer.EXE")},
      {"concat", {}, kBad, N()},
      {"string", {S(-5)}, kOk, T("-5")},
      {"string", {U(4294967296ull)}, kOk, T("4294967296")},
      {"string", {Nul()}, kOk, N()},
      {"number", {Str("1e3")}, kOk, DataElement(1000.0)},
      {"number", {Str(" 12")}, kOk, DataElement(12.0)},
      {"number", {Str("12 ")}, kOk, N()},
      {"number", {Str("abc")}, kOk, N()},
      {"number", {Str("ff"), U(16)}, kOk, Uv(255)},
      {"number", {Str("0x10"), U(16)}, kOk, Uv(16)},
      {"number", {Str("10"), U(10)}, kOk, DataElement(10.0)},
      {"number", {Str("10"), U(8)}, kBad, N()},
      {"number", {Str("10"), Field("u", Types::UnsignedInteger)}, kBad, N()},
      {"number", {Str("1"), U(10), U(10)}, kBad, N()},
      {"_hash",
       {Str("abc")},
       kOk,
       T("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {"_hash~",
       {Str("ABC")},
       kOk,
       T("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {"_hash", {Nul(), Str("p")}, kOk, N()},
      {"_hash", {U(1)}, kBad, N()},
  });
  // A prefix is hashed first; _hash~ lowers ASCII letters only.
  const auto event = tktest::FixtureEvent();
  auto eval = [&](const char* name, std::vector<ExprPtr> args) {
    auto call = std::make_shared<UnresolvedFunction>(EmptyLocation(), name, std::move(args));
    ResolveContext context;
    EXPECT_EQ(call->Resolve(context), kOk);
    return tktest::EvaluateExpression(call, event.get()).value.AsString();
  };
  EXPECT_EQ(eval("_hash", {Str("v"), Str("p")}), eval("_hash", {Str("pv")}));
  EXPECT_EQ(eval("_hash~", {Str("\xC3\x84")}), eval("_hash", {Str("\xC3\x84")}));
  EXPECT_NE(eval("_hash~", {Str("\xC3\x84")}), eval("_hash", {Str("\xC3\xA4")}));
}

TEST(TextFunctionsTest, BaseErrorNamesTheValue) {
  tktest::LogCapture capture(kLogDebug);
  auto node = std::make_shared<ParseNumber>(EmptyLocation(), Str("1"), U(8));
  Types::TypeInfo type;
  EXPECT_EQ(node->GetType(type), kBad);
  EXPECT_EQ(capture.Count(kLogDebug, "Expected base 10 or 16, not 8"), 1u);
}

}  // namespace
}  // namespace TyqLib::Ast
