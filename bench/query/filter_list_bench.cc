// Filter-list matches per second: the output document of a process event
// against a compiled list of 10,000 filters (a mix of caseless exact paths,
// wildcard names, two-entry signer checks, nested module entries and hashed
// command lines), once for a document that no filter matches (every filter
// is evaluated, the common case) and once for one that the last filter
// matches.
#include <benchmark/benchmark.h>

#include <string>

#include "document/values/quorvel_map.h"
#include "tyq/filters/filter_list.h"

namespace {

constexpr int kFilters = 10000;

// Joins the pieces without escaping, so the value has to be JSON-escaped already: the paths carry
// two backslashes in the raw literal for each one in the parsed value.
std::string Entry(const char* type, const std::string& field, const std::string& value) {
  return R"({"type":")" + std::string(type) + R"(","field":")" + field +
         R"(","operator":"included","value":")" + value + R"("})";
}

// The last digit of i picks the kind: of 10,000 filters, 4,000 are exact paths, 2,000 wildcards,
// 2,000 signer pairs, 1,000 nested and 1,000 hashes. The hash filters all carry one salt and
// value; the others have the index in a value.
std::string Filter(int i) {
  const std::string n = std::to_string(i);
  std::string entries;
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      entries = Entry("exact_caseless", "process.executable",
                      R"(C:\\Program Files\\Vendor)" + n + R"(\\app.exe)");
      break;
    case 4:
    case 5:
      entries = Entry("wildcard_caseless", "process.name", "tool" + n + "*.exe");
      break;
    case 6:
    case 7:
      entries = Entry("exact", "process.code_signature.subject_name", "Vendor " + n) + "," +
                Entry("exact", "process.code_signature.trusted", "true");
      break;
    case 8:
      // The event's modules are a.dll and b.dll, both signed, so neither entry holds for either of
      // them.
      entries = R"({"type":"nested","field":"process.modules","entries":[)" +
                std::string(R"({"type":"exact","field":"name","value":"m)") + n +
                R"(.dll"},{"type":"exact","field":"signed","value":"false"}]})";
      break;
    default:
      entries = R"({"type":"hash_caseless","field":"process.command_line","operator":"included",)"
                R"("salt":"c2FsdA==","value":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
      break;
  }
  return R"({"type":"simple","id":"f)" + n + R"(","entries":[)" + entries + "]}";
}

std::string ListJson() {
  std::string json = R"({"entries":[)";
  for (int i = 0; i < kFilters; ++i) json += (i ? "," : "") + Filter(i);
  return json + "]}";
}

// Only the executable varies between events. It is inserted as it is, so its backslashes must be
// doubled by the caller.
std::string EventJson(const std::string& executable) {
  return R"({"@timestamp":"2026-12-17T20:00:00Z","event":{"kind":"event","category":["process"]},)"
         R"("process":{"name":"cmd.exe","pid":4242,"entity_id":"e1","executable":")" +
         executable +
         R"(","command_line":"cmd.exe /c whoami","code_signature":{"subject_name":"Other",)"
         R"("trusted":true},"modules":[{"name":"a.dll","signed":true},)"
         R"({"name":"b.dll","signed":true}]},"host":{"name":"HOST-1"}})";
}

struct Fixture {
  Fixture() {
    Quorvel::QuorvelMap document;
    // The order matters: compiled() is read only after Load has succeeded. The count catches a
    // list that loaded with fewer than kFilters filters.
    ok = document.FromJson(ListJson(), 0) == kStatusSuccess &&
         list.Load(document, "Global Exceptionlist") == kStatusSuccess &&
         list.compiled()->FilterCount() == kFilters;
  }
  FilterLib::FilterList list;
  bool ok = false;
};

// One list serves both match benchmarks. It is built on first use and never deleted, so it stays
// valid until the process ends.
Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void Run(benchmark::State& state, const std::string& executable, bool expected) {
  Fixture& fixture = Shared();
  Quorvel::QuorvelMap event;
  // A wrong answer would mean timing some other case, so the outcome is checked once before the
  // loop.
  if (!fixture.ok || event.FromJson(EventJson(executable), 0) != kStatusSuccess ||
      fixture.list.Match(event) != expected) {
    state.SkipWithError("the list or the event did not load as expected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fixture.list.Match(event));
  state.SetItemsProcessed(state.iterations());
  state.counters["filters"] = kFilters;
}

void BM_MatchNoFilter(benchmark::State& state) {
  Run(state, R"(C:\\Windows\\System32\\cmd.exe)", false);
}
BENCHMARK(BM_MatchNoFilter)->Unit(benchmark::kMicrosecond);

void BM_MatchLastExactFilter(benchmark::State& state) {
  // 9990 ends in 0, so filter f9990 is an exact path, C:\Program Files\Vendor9990\app.exe after
  // parsing. The event's path differs from it in case alone, so the match depends on the caseless
  // comparison.
  Run(state, R"(c:\\program files\\vendor9990\\APP.exe)", true);
}
BENCHMARK(BM_MatchLastExactFilter)->Unit(benchmark::kMicrosecond);

void BM_CompileList(benchmark::State& state) {
  Quorvel::QuorvelMap document;
  if (document.FromJson(ListJson(), 0) != kStatusSuccess) {
    state.SkipWithError("the list did not parse");
    return;
  }
  // The JSON is parsed once, ahead of the loop; an iteration covers Load and the destruction of
  // the list.
  for (auto _ : state) {
    FilterLib::FilterList list;
    benchmark::DoNotOptimize(list.Load(document, "Global Exceptionlist"));
  }
}
BENCHMARK(BM_CompileList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
