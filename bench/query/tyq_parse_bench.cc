// The parse of rule texts into parse trees (the text front of rule
// compilation): the first parse of the process, which fills the recognizers'
// shared prediction caches, later parses of one rule, and rulesets of 100
// and 1,000 distinct rules parsed in a row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tyq/parser/parse_session.h"

namespace {

const char* const kTemplates[] = {
    "process where process.parent.name : (\"winword.exe\", \"excel.exe\") and process.name : "
    "(\"cmd.exe\", \"powershell.exe\") and process.pid > @N",
    "process where process.name == \"p@N.exe\" and process.args : (\"-enc\", \"-e\") and "
    "length(process.command_line) > @N",
    "library where dll.code_signature.trusted == false and dll.path like~ "
    "\"C:\\\\Users\\\\*\\\\d@N.dll\"",
    "process where process.name == \"cmd.exe\" and descendant of [process where process.name in "
    "(\"chrome.exe\", \"b@N.exe\")]",
    "sequence by process.entity_id with maxspan=1m [network where process.name : \"n@N.exe\"] "
    "[file where file.extension : \"exe\"] [process where process.parent.pid == @N]",
    "file where file.size / 1024 > @N and (file.Ext.entropy * 100 - 5) >= 750 and not "
    "file.path regex~ ?\".*\\\\t@N\\.tmp\"",
    "network where destination.port in (4444, @N) and not cidrmatch(destination.ip, "
    "\"10.0.0.0/8\") or source.port == @N",
    "process where process.args[0] == \"rundll32.exe\" and (process.args_count >= 2 or "
    "process.`pe.original_file_name` : \"r@N\")",
};

std::string Rule(size_t i) {
  std::string text = kTemplates[i % std::size(kTemplates)];
  const std::string n = std::to_string(i);
  for (size_t at = text.find("@N"); at != std::string::npos; at = text.find("@N", at)) {
    text.replace(at, 2, n);
  }
  return text;
}

void Parse(const std::string& text) {
  TyqLib::Parser::ParseSession session;
  if (session.Parse(text.c_str()) != kStatusSuccess) std::abort();
  benchmark::DoNotOptimize(session.statement());
}

// Registered first and run once: nothing has been parsed in the process yet.
void BM_FirstParseOfTheProcess(benchmark::State& state) {
  const std::string text = Rule(4);
  for (auto _ : state) Parse(text);
}
BENCHMARK(BM_FirstParseOfTheProcess)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_ParseOneRule(benchmark::State& state) {
  const std::string text = Rule(static_cast<size_t>(state.range(0)));
  for (auto _ : state) Parse(text);
}
BENCHMARK(BM_ParseOneRule)->DenseRange(0, std::size(kTemplates) - 1)->Unit(benchmark::kMicrosecond);

void BM_ParseRuleset(benchmark::State& state) {
  std::vector<std::string> rules;
  for (int64_t i = 0; i < state.range(0); ++i) rules.push_back(Rule(static_cast<size_t>(i) + 1000));
  for (auto _ : state) {
    for (const std::string& text : rules) Parse(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseRuleset)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
