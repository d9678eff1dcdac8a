// Events per second of the rule environment's Ingest, and nanoseconds per
// (event, rule), over a stream of process, file and network documents
// against 1, 100 and 1,000 rules: a mix of equality filters, `in` sets,
// case-insensitive matches, regexes, array searches, descendant-of checks
// and 3-stage sequences joined by process id.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tyq/ast/functions/pattern_functions.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/query.h"
#include "tyq/engine/environment.h"

namespace {

namespace Ast = TyqLib::Ast;
namespace Types = TyqLib::Types;
using TyqLib::DataElement;
using TyqLib::DataEntry;

// One bit per event type. The schema and the typeBit of the events in Stream use the same
// constants, which ties an event to its type.
constexpr uint64_t kProcessBit = 0x10;
constexpr uint64_t kFileBit = 0x4;
constexpr uint64_t kNetworkBit = 0x8;

Types::TypeInfo P(Types::PrimitiveType p) { return Types::TypeInfo(p); }

Types::TypeSchema Schema() {
  Types::FieldMap parent{{"name", P(Types::String)}, {"pid", P(Types::UnsignedInteger)}};
  const Types::TypeInfo process =
      Types::TypeInfo::MakeObject({{"name", P(Types::String)},
                                   {"pid", P(Types::UnsignedInteger)},
                                   {"args", Types::TypeInfo::MakeArray(P(Types::String))},
                                   {"parent", Types::TypeInfo::MakeObject(parent)}});
  const Types::TypeInfo file = Types::TypeInfo::MakeObject({{"path", P(Types::String)},
                                                            {"name", P(Types::String)},
                                                            {"size", P(Types::UnsignedInteger)}});
  const Types::TypeInfo network = Types::TypeInfo::MakeObject(
      {{"dest_port", P(Types::UnsignedInteger)}, {"protocol", P(Types::String)}});
  std::map<std::string, Types::EventTypeEntry> types;
  types["process"] = {kProcessBit, Types::TypeInfo::MakeObject({{"process", process}})};
  // File and network events carry process as well: the sequence rules join by process.pid, so the
  // field has to resolve in all three stages.
  types["file"] = {kFileBit, Types::TypeInfo::MakeObject({{"file", file}, {"process", process}})};
  types["network"] = {kNetworkBit,
                      Types::TypeInfo::MakeObject({{"network", network}, {"process", process}})};
  return Types::TypeSchema(std::move(types));
}

// A regex rule, built as the parse of `process where process.name regex
// "..."` builds it.
std::shared_ptr<Ast::Query> RegexRule(size_t i) {
  auto subject = std::make_shared<Ast::Attribute>(
      Ast::EmptyLocation(), std::make_shared<Ast::TopLevelField>(Ast::EmptyLocation(), "process"),
      "name");
  // For i = 3 the pattern is r3[a-z]*\.exe, with an escaped dot. The stream's process names are
  // tool or s, a number and .exe; none holds an r, so these rules run without a match.
  std::vector<Ast::ExprPtr> patterns{std::make_shared<Ast::String>(
      Ast::EmptyLocation(), "r" + std::to_string(i) + "[a-z]*\\.exe")};
  auto condition = std::make_shared<Ast::PCRERegexMatch>(Ast::EmptyLocation(), subject,
                                                         std::move(patterns), true);
  return std::make_shared<Ast::EventFilter>(Ast::EmptyLocation(), "process", condition);
}

// The kind of rule follows from i % 7. With one rule there is only the equality filter; with
// 1,000, the first six kinds have 143 rules each and the sequences 142.
void AddRules(TyqLib::Environment& environment, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string text;
    switch (i % 7) {
      case 0:
        text = "process where process.name == \"tool" + n + ".exe\"";
        break;
      case 1:
        // The ports start at 1001, while the stream sends only 443, so these set lookups miss.
        text = "network where network.dest_port in (" + std::to_string(1000 + i) + ", " +
               std::to_string(2000 + i) + ", " + std::to_string(3000 + i) + ")";
        break;
      case 2:
        text = "file where startswith~(file.path, \"C:\\\\Users\\\\U" + n +
               "\\\\\") or "
               "file.name in~ (\"Secret" +
               n + ".DOC\")";
        break;
      case 3:
        // The text stays empty, which below selects AddParsedRule with a RegexRule.
        break;
      case 4:
        text = "process where process.args == \"--arg" + n + "\"";
        break;
      case 5:
        text = "process where descendant of [process where process.name == \"root" + n + ".exe\"]";
        break;
      default:
        // For i = 6 the stages ask for s6.exe, f6 and port 6. The stream can supply the first two;
        // its port 443 would need i = 443, and 443 % 7 is 2, so no sequence gets to its third
        // stage.
        text = "sequence by process.pid [process where process.name == \"s" + n +
               ".exe\"] [file where file.name == \"f" + n +
               "\"] [network where network.dest_port == " + n + "]";
        break;
    }
    const NimboStatus status = text.empty() ? environment.AddParsedRule(RegexRule(i), n, n)
                                            : environment.AddRule(text, n, n);
    // A rule left out would make the per-rule figures wrong, so the run ends here.
    if (status != kStatusSuccess) {
      fprintf(stderr, "rule %zu did not compile (%d): %s\n", i, static_cast<int>(status),
              text.c_str());
      abort();
    }
  }
}

DataElement Str(const std::string& text) { return DataElement(text.c_str()); }

std::vector<std::shared_ptr<TyqLib::RuleEvent>> Stream(size_t count, size_t rules) {
  // The fixed seed gives the same stream in each run. The draws are pid, k and ppid in this order;
  // another order would give other events.
  std::mt19937_64 random(7);
  std::vector<std::shared_ptr<TyqLib::RuleEvent>> events;
  for (size_t e = 0; e < count; ++e) {
    auto event = std::make_shared<TyqLib::RuleEvent>();
    // Only 64 process ids, 100 to 163, so that file and network events often share one with an
    // earlier process event, as the sequence join needs.
    const uint64_t pid = 100 + random() % 64;
    // k runs from 0 to rules, one past the last rule index, so the names can carry any rule's
    // number and sometimes that of none.
    const std::string k = std::to_string(random() % (rules + 1));
    event->pid = pid;
    event->ppid = 100 + random() % 64;
    event->timestamp = e * 1000;
    std::vector<DataEntry> entries;
    std::vector<DataEntry> process{
        {"name", Str((e % 2 ? "s" : "tool") + k + ".exe")},
        {"pid", DataElement(pid)},
        {"args", DataElement::List({Str("--verbose"), Str("--arg" + k), Str("-q")})},
        {"parent",
         DataElement::Object({{"name", Str("explorer.exe")}, {"pid", DataElement(pid)}})}};
    entries.push_back({"process", DataElement::Object(std::move(process))});
    switch (e % 3) {
      case 0:
        event->typeBit = kProcessBit;
        // Process events have e % 3 == 0. Of these the even ones, named tool, are starts, and the
        // odd ones, named s, are not.
        event->processKind = e % 6 == 0 ? TyqLib::kProcessStart : TyqLib::kProcessOther;
        break;
      case 1:
        event->typeBit = kFileBit;
        entries.push_back({"file", DataElement::Object({{"path", Str("c:\\users\\u" + k + "\\a")},
                                                        {"name", Str("f" + k)},
                                                        {"size", DataElement(uint64_t{4096})}})});
        break;
      default:
        event->typeBit = kNetworkBit;
        entries.push_back(
            {"network", DataElement::Object({{"dest_port", DataElement(uint64_t{443})},
                                             {"protocol", Str("tcp")}})});
        break;
    }
    event->root = DataElement::Object(std::move(entries));
    events.push_back(std::move(event));
  }
  return events;
}

void BM_Ingest(benchmark::State& state) {
  const auto rules = static_cast<size_t>(state.range(0));
  TyqLib::Environment environment(Schema());
  AddRules(environment, rules);
  const auto events = Stream(4096, rules);
  std::vector<TyqLib::RuleMatch> matches;
  size_t next = 0;
  uint64_t matched = 0;
  for (auto _ : state) {
    environment.Ingest(events[next], matches);
    matched += matches.size();
    next = (next + 1) % events.size();
  }
  benchmark::DoNotOptimize(matched);
  // Counts each event against each rule, whatever event type the rule is for.
  const double evaluations = static_cast<double>(state.iterations()) * static_cast<double>(rules);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["evaluations/s"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
  // Inverting the rate gives time per evaluation, in seconds: 25 microseconds an event with 1,000
  // rules comes to 25e-9.
  state.counters["ns/(event,rule)"] =
      benchmark::Counter(evaluations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["matches/event"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Ingest)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
