// The process cache: a lookup by pid and an insertion of a new process (ns)
// with 1,000 live processes and with both maps at their cap of 100,000
// (every insertion then evicts one process into the retired map and one out
// of it), and the memory the cache holds at its caps (200,000 processes,
// each with the facts a process event carries). Handles are not opened:
// the pids are made up.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/cache/process_cache.h"
#include "events/cache/process_table_test_util.h"

namespace {

using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using Events::Cache::ProcessCacheType;

constexpr uint64_t kCap = 100000;

// No process is opened: the pids are made up.
tktest::TestProcessTable& NoHandles() {
  static auto* const table = new tktest::TestProcessTable();
  return *table;
}

// A process with what a creation event carries.
ProcessCachePtr MakeProcess(uint32_t pid) {
  auto entry = ProcessCacheType::Create();
  const std::string n = std::to_string(pid);
  entry->SetPid(pid);
  entry->SetPpid(pid / 2);
  entry->SetProcessStartKey(int64_t{pid} << 22);
  entry->SetCreationTime(133497000000000000ull + pid);
  entry->SetUniquePid("AbCdEfGhIjKlMn" + std::string(8 - std::min<size_t>(8, n.size()), '0') + n);
  entry->SetUniqueParentPid("ParentEntityId00000000");
  entry->SetProcessName(u"worker.exe");
  entry->SetProcessPath(u"C:\\Program Files\\Vendor\\Product\\bin\\worker.exe");
  entry->SetCommandLine(
      u"\"C:\\Program Files\\Vendor\\Product\\bin\\worker.exe\" --job 42 "
      u"--config C:\\ProgramData\\Vendor\\worker.yaml");
  entry->SetUserName(u"alice");
  entry->SetUserDomain(u"CORP");
  entry->SetUserSid("S-1-5-21-1004336348-1177238915-682003330-1001");
  entry->SetSha256("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  entry->SetProcessAncestry({"ParentEntityId00000000", "GrandEntityId000000000"});
  return entry;
}

std::unique_ptr<ProcessCache> FilledCache(uint64_t live, uint64_t retired) {
  auto cache = std::make_unique<ProcessCache>(NoHandles(), kCap);
  uint32_t pid = 1;
  for (uint64_t i = 0; i < live + retired; ++i, ++pid)
    (void)cache->AddProcess(pid, MakeProcess(pid));
  for (uint32_t p = 1; p <= retired; ++p) (void)cache->RetireProcess(p);
  return cache;
}

void BM_ProcessCacheLookup(benchmark::State& state) {
  const uint64_t live = static_cast<uint64_t>(state.range(0));
  auto cache = FilledCache(live, live == kCap ? kCap : 0);
  const uint32_t first = live == kCap ? static_cast<uint32_t>(kCap) + 1 : 1;
  uint64_t i = 0;
  ProcessCachePtr out;
  for (auto _ : state) {
    const uint32_t pid = first + static_cast<uint32_t>((i++ * 7919) % live);
    benchmark::DoNotOptimize(cache->GetProcess(pid, out));
  }
  state.counters["live"] = static_cast<double>(cache->LiveCount());
  state.counters["retired"] = static_cast<double>(cache->RetiredCount());
}
BENCHMARK(BM_ProcessCacheLookup)->Arg(1000)->Arg(kCap);

// The live map holds `live` processes when each insertion begins: with
// 1,000 the new process is retired again (outside the timing) so the count
// stays; at the cap each insertion evicts.
void BM_ProcessCacheInsert(benchmark::State& state) {
  const uint64_t live = static_cast<uint64_t>(state.range(0));
  const bool at_cap = live == kCap;
  auto cache = FilledCache(live, at_cap ? kCap : 0);
  uint32_t pid = 2 * static_cast<uint32_t>(kCap) + 1;
  // Below the cap a small batch, so that the count stays near 1,000.
  const size_t kBatch = at_cap ? 4096 : 100;
  std::vector<ProcessCachePtr> batch;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      if (!at_cap) {
        for (const auto& entry : batch) (void)cache->RetireProcess(entry->GetPid());
      }
      batch.clear();
      for (size_t k = 0; k < kBatch; ++k) batch.push_back(MakeProcess(pid + k));
      pid += kBatch;
      next = 0;
      state.ResumeTiming();
    }
    const ProcessCachePtr& entry = batch[next++];
    benchmark::DoNotOptimize(cache->AddProcess(entry->GetPid(), entry));
  }
  state.counters["live"] = static_cast<double>(cache->LiveCount());
  state.counters["retired"] = static_cast<double>(cache->RetiredCount());
}
BENCHMARK(BM_ProcessCacheInsert)->Arg(1000)->Arg(kCap);

// The heap the cache holds with both maps at their caps.
void BM_ProcessCacheMemoryAtCap(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto cache = FilledCache(kCap, kCap);
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes"] = static_cast<double>(after - before);
    state.counters["bytes_per_process"] = static_cast<double>(after - before) / (2.0 * kCap);
    state.counters["live"] = static_cast<double>(cache->LiveCount());
    state.counters["retired"] = static_cast<double>(cache->RetiredCount());
  }
}
BENCHMARK(BM_ProcessCacheMemoryAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
