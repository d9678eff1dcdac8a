// Benchmarks of the document values and map: building an event-like
// document field by field (as feature code and the readers do), writing it as
// JSON and MessagePack, deep cloning, keyed lookups, and the heap memory one
// field costs (counter "bytes_per_field", measured with mallinfo2).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"

namespace {

using Quorvel::QuorvelMap;

// Field names of a process event; shuffled once so that inserts arrive in
// no particular order (as JSON input does).
std::vector<std::string> FieldNames(size_t count) {
  static const char* const kBase[] = {"pid",
                                      "name",
                                      "executable",
                                      "command_line",
                                      "entity_id",
                                      "parent_pid",
                                      "hash_sha256",
                                      "user",
                                      "domain",
                                      "integrity",
                                      "start",
                                      "end",
                                      "exit_code",
                                      "args_count",
                                      "session",
                                      "thread_id",
                                      "token_elevation",
                                      "uptime",
                                      "code_signature",
                                      "working_directory"};
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(std::string(kBase[i % std::size(kBase)]) + "_" + std::to_string(i / 20));
  }
  std::mt19937 random(7);
  std::shuffle(names.begin(), names.end(), random);
  return names;
}

// One document: half texts (zero-copy slices of a shared input), a quarter
// numbers, the rest booleans and doubles, a nested map and a list of texts.
void Fill(QuorvelMap& document, const std::vector<std::string>& names,
          const std::shared_ptr<const std::string>& input) {
  for (size_t i = 0; i < names.size(); ++i) {
    switch (i % 4) {
      case 0:
      case 1:
        (void)document.SetStringSlice(
            names[i], Quorvel::StringSlice(input, input->data() + (i % 16), 24 + (i % 8)));
        break;
      case 2:
        (void)document.SetU64(names[i], i * 7919);
        break;
      default:
        if (i % 8 == 3) {
          (void)document.SetBool(names[i], true);
        } else {
          (void)document.SetDouble(names[i], static_cast<double>(i) / 3.0);
        }
        break;
    }
  }
  QuorvelMap process;
  (void)document.GetOrAddMap("process", process);
  (void)process.SetString("name", "C:\\Windows\\System32\\svchost.exe");
  (void)process.SetU64("pid", 4242);
  for (int i = 0; i < 4; ++i) (void)document.AppendString("event.action", "start");
}

std::shared_ptr<const std::string> Input() {
  return std::make_shared<const std::string>(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 and more text");
}

void BM_BuildDocument(benchmark::State& state) {
  const auto names = FieldNames(static_cast<size_t>(state.range(0)));
  const auto input = Input();
  for (auto _ : state) {
    QuorvelMap document;
    Fill(document, names, input);
    benchmark::DoNotOptimize(document);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_BuildDocument)->Arg(16)->Arg(64)->Arg(1024);

void BM_SerializeJson(benchmark::State& state) {
  const auto names = FieldNames(static_cast<size_t>(state.range(0)));
  QuorvelMap document;
  Fill(document, names, Input());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    (void)document.SerializeJson(out);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeJson)->Arg(64)->Arg(1024);

int AppendBytes(void* context, const char* bytes, size_t count) {
  static_cast<std::string*>(context)->append(bytes, count);
  return 0;
}

void BM_SerializeMsgpack(benchmark::State& state) {
  const auto names = FieldNames(static_cast<size_t>(state.range(0)));
  QuorvelMap document;
  Fill(document, names, Input());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    Quorvel::MsgpackWriter writer{&out, &AppendBytes};
    (void)document.SerializeMsgpack(&writer);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeMsgpack)->Arg(64)->Arg(1024);

void BM_Clone(benchmark::State& state) {
  const auto names = FieldNames(static_cast<size_t>(state.range(0)));
  QuorvelMap document;
  Fill(document, names, Input());
  for (auto _ : state) {
    Quorvel::QuorvelValue copy;
    (void)document.Clone(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_Clone)->Arg(64)->Arg(1024);

void BM_Lookup(benchmark::State& state) {
  const auto names = FieldNames(static_cast<size_t>(state.range(0)));
  QuorvelMap document;
  Fill(document, names, Input());
  size_t i = 0;
  for (auto _ : state) {
    Quorvel::QuorvelAbstract* value = nullptr;
    benchmark::DoNotOptimize(document.GetValuePtr(names[i], value));
    i = (i + 1) % names.size();
  }
}
BENCHMARK(BM_Lookup)->Arg(16)->Arg(1024);

// Reading JSON text back (zero-copy strings), keys in written order and in
// shuffled order (the text of a document built by another producer).
void BM_ParseJson(benchmark::State& state) {
  const auto names = FieldNames(static_cast<size_t>(state.range(0)));
  QuorvelMap document;
  Fill(document, names, Input());
  std::string text = document.ToJsonString();
  size_t bytes = 0;
  for (auto _ : state) {
    QuorvelMap parsed;
    benchmark::DoNotOptimize(parsed.FromJson(text, 1));
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseJson)->Arg(64)->Arg(1024);

// Heap bytes per field of many 64-field documents (slices share one input).
void BM_MemoryPerField(benchmark::State& state) {
  const auto names = FieldNames(64);
  const auto input = Input();
  double per_field = 0;
  for (auto _ : state) {
    std::vector<QuorvelMap> documents(1000);
    const size_t before = mallinfo2().uordblks;
    for (QuorvelMap& document : documents) Fill(document, names, input);
    const size_t after = mallinfo2().uordblks;
    per_field = static_cast<double>(after - before) / (1000.0 * (names.size() + 7));
  }
  state.counters["bytes_per_field"] = per_field;
}
BENCHMARK(BM_MemoryPerField)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
