// The events queue thread's categorising and aggregation steps: categorising
// one process and one registry record, a process start and its end offered
// and released as one combined record, a connection and its disconnection,
// and an idle release pass while many groups are held (what every pass of
// the queue thread's loop costs on a quiet host).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventlib/aggregation/event_aggregation.h"
#include "eventlib/categoriser/event_updater.h"
#include "winemu/base/clock.h"

namespace {

void BM_CategoriseProcess(benchmark::State& state) {
  for (auto _ : state) {
    ProcessEvent record(false);
    record.SetOpcode(1);
    EventUpdater::UpdateProcessEvent(&record);
    benchmark::DoNotOptimize(record.HasEventAction());
  }
}
BENCHMARK(BM_CategoriseProcess);

void BM_CategoriseRegistry(benchmark::State& state) {
  for (auto _ : state) {
    RegistryEvent record;
    record.SetOpcode(1);
    record.SetKeyType(1);
    record.SetBytesWrittenString(u"C:\\Program Files\\Vendor\\tool.exe");
    record.SetKeyPath(
        u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\Tool");
    EventUpdater::UpdateRegistryEvent(&record);
    benchmark::DoNotOptimize(record.HasRegistryKey());
  }
}
BENCHMARK(BM_CategoriseRegistry);

std::shared_ptr<Event> Process(const std::string& pid, int32_t opcode) {
  auto e = std::make_shared<ProcessEvent>(true);
  e->SetUniquePid(pid);
  e->SetOpcode(opcode);
  e->SetProcessName(u"C:\\Windows\\System32\\svchost.exe");
  e->SetCommandLine(u"svchost.exe -k netsvcs -p");
  e->SetPid(4242);
  EventUpdater::UpdateProcessEvent(e.get());
  return e;
}

std::shared_ptr<Event> Network(int32_t opcode) {
  auto e = std::make_shared<NetworkEvent>(true);
  e->SetSourceAddress(u"192.0.2.10");
  e->SetSourcePort32(50000);
  e->SetDestinationAddress(u"198.51.100.7");
  e->SetDestinationPort32(443);
  e->SetOpcode(opcode);
  e->TransportProtocol = 1;
  EventUpdater::UpdateNetworkEvent(e.get());
  return e;
}

// One iteration: a pair of records offered, one combined record sent. The
// records are made ahead, a batch at a time, outside the timed part.
template <class Make>
void RunPairs(benchmark::State& state, Make make) {
  EventAggregation aggregation;
  aggregation.Configure(true, true);
  size_t sent = 0;
  const EventAggregation::Send send = [&sent](const std::shared_ptr<Event>&) { ++sent; };
  constexpr size_t kBatch = 1024;
  std::vector<std::pair<std::shared_ptr<Event>, std::shared_ptr<Event>>> batch;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) batch.push_back(make());
      next = 0;
      state.ResumeTiming();
    }
    aggregation.HandleEvent(batch[next].first, false, send);
    aggregation.HandleEvent(batch[next].second, false, send);
    ++next;
  }
  state.counters["sent"] = static_cast<double>(sent);
}

void BM_ProcessPair(benchmark::State& state) {
  RunPairs(state, [] { return std::make_pair(Process("{pid-1}", 1), Process("{pid-1}", 2)); });
}
BENCHMARK(BM_ProcessPair);

void BM_NetworkPair(benchmark::State& state) {
  RunPairs(state, [] { return std::make_pair(Network(12), Network(13)); });
}
BENCHMARK(BM_NetworkPair);

// An idle pass with range(0) process groups held inside their window.
void BM_IdleRelease(benchmark::State& state) {
  winemu::ScopedManualClock clock;
  EventAggregation aggregation;
  aggregation.Configure(true, true);
  size_t sent = 0;
  const EventAggregation::Send send = [&sent](const std::shared_ptr<Event>&) { ++sent; };
  for (int64_t i = 0; i < state.range(0); ++i) {
    clock->AdvanceMicroseconds(1);  // one group per 10 positions
    aggregation.HandleEvent(Process("{pid-" + std::to_string(i) + "}", 1), false, send);
  }
  for (auto _ : state) aggregation.ReleaseReady(send);
  state.counters["held"] = static_cast<double>(aggregation.process().GroupCount());
  aggregation.Drain(send);
}
BENCHMARK(BM_IdleRelease)->Arg(1)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
