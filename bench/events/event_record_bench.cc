// The event records' accessors (get, set and has on one record, from one
// thread and from eight sharing it), the bytes an empty and a full record of
// each class takes (the object with its shared counts, plus every heap block
// its fields own), and the cost of making, filling and destroying a full
// ProcessEvent. Full records are filled from the same field tables the
// classes are generated from, with the walk test's sample values.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "eventlib/process_event.h"
#include "eventlib/record_walk_cases.h"

namespace {

// Heap bytes in use by this program, counted by the replaced operator new.
std::atomic<int64_t> g_heap_bytes{0};

ProcessEvent& SharedRecord() {
  static auto* record = [] {
    auto* r = new ProcessEvent(true);
    r->SetProcessName(u"C:\\Windows\\System32\\svchost.exe");
    r->SetPid(4242);
    return r;
  }();
  return *record;
}

void BM_GetWideString(benchmark::State& state) {
  ProcessEvent& record = SharedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(record.GetProcessName());
}
BENCHMARK(BM_GetWideString)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetNumber(benchmark::State& state) {
  ProcessEvent& record = SharedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(record.GetPid());
}
BENCHMARK(BM_GetNumber)->Threads(1)->Threads(8)->UseRealTime();

void BM_SetNumber(benchmark::State& state) {
  ProcessEvent& record = SharedRecord();
  uint32_t value = 0;
  for (auto _ : state) record.SetTid(++value);
}
BENCHMARK(BM_SetNumber)->Threads(1)->Threads(8)->UseRealTime();

void BM_SetWideString(benchmark::State& state) {
  ProcessEvent& record = SharedRecord();
  const WString value = u"C:\\Windows\\explorer.exe";
  for (auto _ : state) record.SetParentProcessPath(value);
}
BENCHMARK(BM_SetWideString)->Threads(1)->Threads(8)->UseRealTime();

void BM_Has(benchmark::State& state) {
  ProcessEvent& record = SharedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(record.HasPid());
}
BENCHMARK(BM_Has)->Threads(1)->Threads(8)->UseRealTime();

// Fills every field of the record's class and of its base, as the walk
// test does.
void FillAll(RecordCore& record, unsigned class_index) {
  const auto& classes = tktest::WalkClasses();
  for (const tktest::WalkField& f : tktest::WalkFields()) {
    const bool base = classes[f.class_index].kind == tktest::WalkClass::kRoot &&
                      classes[class_index].kind == tktest::WalkClass::kEvent;
    if (f.class_index == class_index || base) f.set(record);
  }
}

void BM_RecordBytes(benchmark::State& state) {
  const unsigned index = static_cast<unsigned>(state.range(0));
  const tktest::WalkClass& cls = tktest::WalkClasses()[index];
  state.SetLabel(cls.name);
  int64_t empty = 0, full = 0;
  for (auto _ : state) {
    const int64_t before = g_heap_bytes.load();
    std::shared_ptr<RecordCore> record = cls.make();
    empty = g_heap_bytes.load() - before;
    FillAll(*record, index);
    full = g_heap_bytes.load() - before;
  }
  state.counters["empty_bytes"] = static_cast<double>(empty);
  state.counters["full_bytes"] = static_cast<double>(full);
}
void RecordClasses(benchmark::internal::Benchmark* b) {
  const auto& classes = tktest::WalkClasses();
  for (size_t i = 0; i < classes.size(); ++i) {
    if (classes[i].make != nullptr) b->Arg(static_cast<int64_t>(i));
  }
}
BENCHMARK(BM_RecordBytes)->Apply(RecordClasses)->Iterations(20);

unsigned ProcessIndex() {
  const auto& classes = tktest::WalkClasses();
  for (unsigned i = 0; i < classes.size(); ++i) {
    if (std::string(classes[i].name) == "ProcessEvent") return i;
  }
  return 0;
}

void BM_FullProcessEventLifetime(benchmark::State& state) {
  const unsigned index = ProcessIndex();
  for (auto _ : state) {
    auto record = std::make_shared<ProcessEvent>(true);
    FillAll(*record, index);
    benchmark::DoNotOptimize(record.get());
  }
}
BENCHMARK(BM_FullProcessEventLifetime);

void BM_EmptyProcessEventLifetime(benchmark::State& state) {
  for (auto _ : state) {
    auto record = std::make_shared<ProcessEvent>(true);
    benchmark::DoNotOptimize(record.get());
  }
}
BENCHMARK(BM_EmptyProcessEventLifetime);

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_heap_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
