// Rule compilation as the engine's rule registration does it: text to syntax
// tree (parse and walk), resolution against the event schema and type
// check, compilation into a compiled query on the rule's memory tracker.
// Measured for the first rule of the process (which fills the recognizers'
// shared prediction caches), for later compilations of one rule, and for
// rulesets of 100 and 1,000 distinct rules compiled in a row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tyq/ast/query_test_util.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/parser/parser.h"
#include "tyq/vm/compiled_filter.h"

namespace {

const char* const kTemplates[] = {
    "process where process.name == \"p@N.exe\" and process.pid > @N and "
    "process.parent.name in~ (\"explorer.exe\", \"services.exe\", \"w@N.exe\")",
    "process where startswith~(process.name, \"c@N\") and length(process.parent.name) > @N",
    "process where process.args[0] == \"/c\" and process.ports in (80, 443, @N)",
    "file where file.size / 1024 > @N and (file.size * 100 - 5) >= 750 and "
    "not file.name in~ (\"a@N.exe\", \"b.dll\", \"c.ps1\")",
    "process where process.name == \"cmd.exe\" and descendant of [process where "
    "process.parent.pid == @N] and process.exit_code < 0",
    "sequence by process.pid with maxspan=5m [process where process.name == \"n@N.exe\"] "
    "[file where file.size > @N] until [process where process.exit_code != 0]",
    "any where process.pid % 4 == @N and not process.name in (\"x\", \"y@N\") or "
    "process.args == \"-enc\"",
};

std::string Rule(size_t i) {
  std::string text = kTemplates[i % std::size(kTemplates)];
  const std::string n = std::to_string(i);
  for (size_t at = text.find("@N"); at != std::string::npos; at = text.find("@N", at)) {
    text.replace(at, 2, n);
  }
  return text;
}

const TyqLib::Types::TypeSchema& Schema() {
  static const TyqLib::Types::TypeSchema schema = tktest::TestSchema();
  return schema;
}

void Compile(const std::string& text, TyqLib::Mem::MemoryTracker* engine) {
  TyqLib::Mem::MemoryTracker rule(engine);
  std::shared_ptr<TyqLib::Ast::Query> root;
  std::shared_ptr<TyqLib::CompiledQuery> compiled;
  if (TyqLib::Parser::Parse(text.c_str(), root) != kStatusSuccess ||
      root->Resolve(Schema()) != kStatusSuccess ||
      root->Compile(&rule, compiled) != kStatusSuccess) {
    std::abort();
  }
  benchmark::DoNotOptimize(compiled);
}

// Registered first and run once: nothing has been parsed in the process yet.
void BM_FirstCompileOfTheProcess(benchmark::State& state) {
  const std::string text = Rule(0);
  (void)Schema();
  TyqLib::Mem::MemoryTracker engine;
  for (auto _ : state) Compile(text, &engine);
}
BENCHMARK(BM_FirstCompileOfTheProcess)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_CompileOneRule(benchmark::State& state) {
  const std::string text = Rule(static_cast<size_t>(state.range(0)));
  TyqLib::Mem::MemoryTracker engine;
  for (auto _ : state) Compile(text, &engine);
}
BENCHMARK(BM_CompileOneRule)
    ->DenseRange(0, std::size(kTemplates) - 1)
    ->Unit(benchmark::kMicrosecond);

void BM_CompileRuleset(benchmark::State& state) {
  std::vector<std::string> rules;
  for (int64_t i = 0; i < state.range(0); ++i) rules.push_back(Rule(static_cast<size_t>(i) + 1000));
  TyqLib::Mem::MemoryTracker engine;
  for (auto _ : state) {
    for (const std::string& text : rules) Compile(text, &engine);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompileRuleset)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
