// The noisy-process tracker's intake: one retired process queued by the
// process cache's callback (the part that runs while the cache retires the
// process; target <= 200 ns), and the whole road with the fold that
// timer task "ImpactMonitorThread" does afterwards.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/impact/noisy_process_tracker.h"

namespace {

void BM_NoisyIntake(benchmark::State& state) {
  Events::Cache::ProcessCache cache;
  NoisyProcessTracker tracker;
  tracker.SetProcessCache(&cache);
  tracker.Start();
  std::vector<Events::Cache::ProcessCachePtr> processes;
  for (int i = 0; i < 256; ++i) {
    auto entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(static_cast<uint32_t>(20000 + i));
    entry->SetUniquePid("intake-" + std::to_string(i));
    const std::string line = "worker" + std::to_string(i % 64) + ".exe";
    entry->SetCommandLine(WString(line.begin(), line.end()));
    entry->SetProcessName(u"worker.exe");
    entry->TotalEventCount = 40;
    processes.push_back(std::move(entry));
  }
  size_t i = 0;
  for (auto _ : state) {
    (void)tracker.Enqueue(processes[i++ & 255]);
    benchmark::DoNotOptimize(tracker.ProcessNext());
  }
  tracker.Stop();
}
BENCHMARK(BM_NoisyIntake);

void BM_NoisyEnqueue(benchmark::State& state) {
  Events::Cache::ProcessCache cache;
  NoisyProcessTracker tracker;
  tracker.SetProcessCache(&cache);
  tracker.Start();
  auto entry = Events::Cache::ProcessCacheType::Create();
  entry->SetCommandLine(u"worker.exe");
  size_t queued = 0;
  for (auto _ : state) {
    if (queued == NoisyProcessTracker::kQueueCapacity) {
      state.PauseTiming();
      tracker.Start();  // empties the queue, as the fold would
      queued = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(tracker.Enqueue(entry));
    ++queued;
  }
  tracker.Stop();
}
BENCHMARK(BM_NoisyEnqueue);

}  // namespace

BENCHMARK_MAIN();
