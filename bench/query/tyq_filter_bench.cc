// Evaluations per second of single-filter programs of the query language
// over a rule document: an integer compare, a 3- and a 1,000-constant set
// test, case-insensitive string compares (ASCII and non-ASCII text), and a
// ten-term boolean mix.
#include <benchmark/benchmark.h>

#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/tyq_test_util.h"

namespace {

namespace Ast = TyqLib::Ast;
namespace Types = TyqLib::Types;
using tktest::Field;
using tktest::Make;
using tktest::Str;
using tktest::U;

// The filter's program, compiled as a condition leaf would be.
struct Filter {
  // The order is fixed: the rewrite may hand back a replacement node, which then takes the place
  // of expr for the type check and the compilation. After a failed step the later ones are
  // skipped, except Finish, and ok stays false; Run tests it before the program is evaluated.
  explicit Filter(Ast::ExprPtr expr) {
    Ast::ExprPtr replacement;
    ok = expr->RewriteArrayAccess(replacement) == kStatusSuccess;
    if (replacement) expr = replacement;
    ok = ok && expr->ExpectType(Types::TypeInfo(Types::Boolean), true) == kStatusSuccess;
    uint64_t emitted = 0;
    ok = ok && expr->Compile(program, emitted, true) == kStatusSuccess;
    program.Finish(Types::Boolean);
  }
  // Declared ahead of program, which is given its address: members are destroyed in reverse order,
  // so the tracker outlives the program.
  TyqLib::Mem::MemoryTracker tracker;
  TyqLib::VM::Program program{&tracker};
  bool ok = false;
};

void Run(benchmark::State& state, Ast::ExprPtr expr, bool expected) {
  const auto event = tktest::FixtureEvent();
  Filter filter(std::move(expr));
  if (!filter.ok) {
    state.SkipWithError("the filter does not compile");
    return;
  }
  for (auto _ : state) {
    bool matched = false;
    // The answer is tested on every pass, so a program that fails or gives the wrong result is
    // reported as an error and not as a speed.
    if (TyqLib::VM::EvaluateCondition(filter.program, event.get(), matched) != kStatusSuccess ||
        matched != expected) {
      state.SkipWithError("wrong result");
      return;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations());
}

// A set of one constant, with false as the last argument where the exact set tests below pass
// true; that makes the comparison ignore case.
Ast::ExprPtr CaseInsensitiveEqual(const char* field, const char* text) {
  return Make<Ast::InSet>(Field(field, Types::String), std::vector<Ast::ExprPtr>{Str(text)}, false);
}

void BM_IntegerCompare(benchmark::State& state) {
  // The fixture's u is 7, which the set tests rely on too.
  Run(state, Make<Ast::Equal>(Field("u", Types::UnsignedInteger), U(7)), true);
}
BENCHMARK(BM_IntegerCompare);

void BM_InSet3(benchmark::State& state) {
  Run(state,
      Make<Ast::InSet>(Field("u", Types::UnsignedInteger),
                       std::vector<Ast::ExprPtr>{U(1), U(2), U(7)}, true),
      true);
}
BENCHMARK(BM_InSet3);

void BM_InSet1000(benchmark::State& state) {
  std::vector<Ast::ExprPtr> items;
  // The constants are 1, 4, 7 and so on to 2998, all different; the match is the third, i = 2.
  for (uint64_t i = 0; i < 1000; ++i) items.push_back(U(i * 3 + 1));
  Run(state, Make<Ast::InSet>(Field("u", Types::UnsignedInteger), std::move(items), true), true);
}
BENCHMARK(BM_InSet1000);

void BM_CaseInsensitiveAscii(benchmark::State& state) {
  Run(state, CaseInsensitiveEqual("name", "EXPLORER.exe"), true);
}
BENCHMARK(BM_CaseInsensitiveAscii);

void BM_CaseInsensitiveNonAscii(benchmark::State& state) {
  // The two escaped bytes are ü in UTF-8. A hex escape takes in all the hex digits that follow,
  // and it ends here because n isn't one.
  Run(state, CaseInsensitiveEqual("city", "m\xC3\xBCnchen"), true);
}
BENCHMARK(BM_CaseInsensitiveNonAscii);

void BM_BooleanMix10(benchmark::State& state) {
  // (u == 7 and s < 0 and d > 1.0 and t == true and name != "x") and
  // (u == 8 or s == 5 or startswith(name, "Ex") or big > 0 or empty == "")
  auto u = [] { return Field("u", Types::UnsignedInteger); };
  auto s = [] { return Field("s", Types::SignedInteger); };
  Ast::ExprPtr all = Make<Ast::Equal>(u(), U(7));
  all = Ast::MakeAnd(Ast::EmptyLocation(), all, Make<Ast::LessThan>(s(), tktest::S(0)));
  all = Ast::MakeAnd(Ast::EmptyLocation(), all,
                     Make<Ast::GreaterThan>(Field("d", Types::Double), tktest::D(1.0)));
  all = Ast::MakeAnd(Ast::EmptyLocation(), all,
                     Make<Ast::Equal>(Field("t", Types::Boolean), tktest::B(true)));
  all = Ast::MakeAnd(Ast::EmptyLocation(), all,
                     Make<Ast::NotEqual>(Field("name", Types::String), Str("x")));
  // When the first half holds, u is 7 and s is negative, so the first two terms here are false and
  // one of the last three has to be true.
  Ast::ExprPtr any = Make<Ast::Equal>(u(), U(8));
  any = Ast::MakeOr(Ast::EmptyLocation(), any, Make<Ast::Equal>(s(), tktest::S(5)));
  any = Ast::MakeOr(Ast::EmptyLocation(), any,
                    Make<Ast::StartsWithFunction>(Field("name", Types::String), Str("Ex"), true));
  any = Ast::MakeOr(Ast::EmptyLocation(), any,
                    Make<Ast::GreaterThan>(Field("big", Types::UnsignedInteger), U(0)));
  any = Ast::MakeOr(Ast::EmptyLocation(), any,
                    Make<Ast::Equal>(Field("empty", Types::String), Str("")));
  Run(state, Ast::MakeAnd(Ast::EmptyLocation(), all, any), true);
}
BENCHMARK(BM_BooleanMix10);

}  // namespace

BENCHMARK_MAIN();
