// The host metrics' hot paths: counting one outgoing document, building a
// full metrics document, and one sample of the agent's own performance
// counters.
//
// Targets: RecordDocument <= 50 ns alone and <= 200 ns with 8 threads; a
// metrics document over 1,000 executables and 1,000 tracked command lines
// <= 20 ms; one performance sample (taken every 5 s) well under 1 ms of CPU.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/diagnostics/performance_monitor.h"
#include "events/queue/event_performance_monitor.h"
#include "host/impact/impact_monitor.h"
#include "host/metrics/document_volume_monitor.h"
#include "host/metrics/metrics_document.h"
#include "rules/common_schema/document_skeletons.h"

namespace {

const char* const kSources[] = {"start", "end", "already_running", "exec"};

void BM_RecordDocument(benchmark::State& state) {
  DocumentVolumeMonitor& monitor = DocumentVolumeMonitor::Instance();
  const std::string empty;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    monitor.RecordDocument(4, 512, (i & 1) != 0, kSources[i & 3], false, empty);
    ++i;
  }
}
BENCHMARK(BM_RecordDocument)->Threads(1)->Threads(8)->UseRealTime();

void FillTables() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  for (int i = 0; i < 1000; ++i) {
    auto record = EventPerformanceMonitor::ExecutableTable().GetOrInsert(
        "C:\\Program Files\\App" + std::to_string(i) + "\\app.exe");
    (void)record->Add(i % 30, EventPerformanceMonitor::DaySlot{static_cast<uint64_t>(i), 1});
  }
  NoisyProcessTracker& tracker = ImpactMonitor::Tracker();
  for (int i = 0; i < 1000; ++i) {
    auto entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(static_cast<uint32_t>(10000 + i));
    entry->SetUniquePid("bench-" + std::to_string(i));
    const std::string line = "app" + std::to_string(i) + ".exe --serve";
    entry->SetCommandLine(WString(line.begin(), line.end()));
    entry->SetProcessName(u"app.exe");
    entry->SetParentCommandLine(u"services.exe");
    entry->TotalEventCount = 100 + static_cast<uint64_t>(i);
    auto record = std::make_shared<NoisyProcessRecord>();
    (void)record->UpdateFromProcess(entry);
    tracker.TEST_InsertRecord(WString(line.begin(), line.end()), record);
  }
  NoisyProcessTrackerConfig config;
  config.maxTrackedProcessCount = 2000;  // keep all 1,000 through the report's pruning
  tracker.Configure(config);
}

void BM_MetricsDocument(benchmark::State& state) {
  Orx::InstallDocumentSkeletons();
  FillTables();
  for (auto _ : state) {
    Quorvel::QuorvelMap document;
    MetadataThread::BuildMetricsDocument(document);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_MetricsDocument)->Unit(benchmark::kMillisecond);

void BM_PerformanceSample(benchmark::State& state) {
  PerformanceMonitor& monitor = Perfmon::Instance();
  Perfmon::StopAndReset(monitor);
  if (PlatformPerfmon::OpenQuery(monitor) != kStatusSuccess) {
    state.SkipWithError("the counter query cannot be opened");
    return;
  }
  for (auto _ : state) {
    Mutex::LockGuard hold(monitor.lock);
    (void)winemu::PdhCollectQueryData(monitor.query);
    PlatformPerfmon::RecordSample(monitor);
  }
  Perfmon::StopAndReset(monitor);
}
BENCHMARK(BM_PerformanceSample)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
