// The delayed enrichment of alerts: one pass of the enrichment thread over
// 500 waiting alerts (the capacity), each with a "process" map listing two
// modules and a "parent" map, their pids in a private process cache of
// 1,000 processes whose records hold entity ids and ancestry.
//
// BM_PassOverFullQueue: the pass right after the hand-overs: every alert
// gets its first attempt (entity ids, ancestry, module digests and
// signatures from an in-memory table of image facts); the half whose parent
// the cache knows is ready and sent (to a counter, not to an output), the
// other half is kept. Refilling the queue is not timed. Goal: <= 5 ms.
// BM_PassKeepingAll: the later passes over 500 alerts that are still
// incomplete (their parents unknown): every attempt refreshes the module
// fields and looks the parent up again, nothing is sent.
//
// Counters: `sent` alerts sent per pass; `per_alert` the time of one pass
// divided by 500. The clock is a manual one, so that no alert expires
// during a pass. Run pinned to one CPU:
//   taskset -c 4 build/bench/alert_enrichment_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/feature/delayed_enrichment.h"
#include "winemu/base/clock.h"

namespace {

using Alerts::DelayedEnrichmentQueue;
using Events::Cache::ProcessCache;
using Quorvel::QuorvelMap;

constexpr uint32_t kProcesses = 1000;
constexpr uint64_t kAlerts = DelayedEnrichmentQueue::kCapacity;
// Parents of the incomplete half: pids the cache does not hold.
constexpr uint32_t kUnknownParentBase = 900000;

const WString kModulePaths[] = {
    u"C:\\Program Files\\Vendor\\Product\\bin\\worker.exe",
    u"C:\\Windows\\System32\\kernelbase.dll",
};

std::string EntityId(uint32_t pid) { return "EntityIdOfProcess-" + std::to_string(pid); }

// The process world of the benchmark: the cache, the image facts, and the
// alert sources that point at them, installed for the program's life.
class World {
 public:
  World() : cache_(table_, 4 * kProcesses) {
    for (uint32_t pid = 1; pid <= kProcesses; ++pid) {
      auto entry = tktest::MakeEntry({pid, EntityId(pid), EntityId(pid / 2 + 1)});
      entry->SetProcessAncestry({EntityId(pid / 2 + 1), EntityId(pid / 4 + 1), EntityId(1)});
      (void)cache_.AddProcess(pid, entry);
    }
    auto host = std::make_shared<tktest::TestAlertHost>(&cache_);
    for (const WString& path : kModulePaths) {
      Events::ImageInformation facts;
      facts.hashesPresent = true;
      facts.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      facts.signaturePresent = true;
      facts.signature.statusText.clear();
      SignatureEntry signer;
      signer.signer.subjectName = u"Vendor Code Signing";
      signer.hasSigner = true;
      signer.statusName = u"trusted";
      facts.signature.signatures.push_back(signer);
      host->AddImage(path, std::move(facts));
    }
    scope_ = std::make_unique<tktest::AlertHostScope>(std::move(host));
  }

 private:
  tktest::TestProcessTable table_;
  ProcessCache cache_;
  std::unique_ptr<tktest::AlertHostScope> scope_;
};

World& TheWorld() {
  static World* const world = new World();
  return *world;
}

// Alert `index`: even ones have a known parent (ready after one attempt),
// odd ones a parent the cache does not hold.
std::shared_ptr<QuorvelMap> MakeAlert(uint64_t index) {
  const auto pid = static_cast<uint32_t>(index % kProcesses + 1);
  const uint32_t parent = index % 2 == 0 ? pid / 2 + 1 : kUnknownParentBase + pid;
  auto document = std::make_shared<QuorvelMap>();
  (void)document->SetString("@timestamp", "2026-01-01T00:00:00.000Z");
  (void)document->SetStringByPath("event.kind", true, "alert");
  QuorvelMap process;
  (void)process.SetU64("pid", pid);
  (void)process.SetString("name", "worker.exe");
  (void)process.SetString("executable", "C:\\Program Files\\Vendor\\Product\\bin\\worker.exe");
  QuorvelMap ext;
  for (const WString& path : kModulePaths) {
    QuorvelMap module;
    (void)module.SetStringFromWide("path", path);
    (void)module.SetString("name", "module");
    (void)ext.AppendMap("dll", module);
  }
  (void)process.SetMap("Ext", ext);
  QuorvelMap parent_map;
  (void)parent_map.SetU64("pid", parent);
  (void)parent_map.SetString("name", "launcher.exe");
  (void)process.SetMap("parent", parent_map);
  (void)document->SetMap("process", process);
  return document;
}

void BM_PassOverFullQueue(benchmark::State& state) {
  (void)TheWorld();
  winemu::ScopedManualClock clock;
  uint64_t sent = 0;
  DelayedEnrichmentQueue queue([&sent](QuorvelMap&) {
    ++sent;
    return kStatusSuccess;
  });
  uint64_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What the last pass kept goes now (expired), untimed.
    (void)queue.RunPass(clock->TickCount64() + 10000);
    clock->Advance(10001);
    for (uint64_t i = 0; i < kAlerts; ++i) queue.Enqueue(MakeAlert(i));
    const uint64_t before = sent;
    state.ResumeTiming();

    benchmark::DoNotOptimize(queue.RunPass(clock->TickCount64()));

    state.PauseTiming();
    if (sent - before != kAlerts / 2) state.SkipWithError("the ready half was not sent");
    ++passes;
    state.ResumeTiming();
  }
  state.counters["sent"] = benchmark::Counter(static_cast<double>(kAlerts / 2));
  state.counters["per_alert"] =
      benchmark::Counter(static_cast<double>(passes * kAlerts),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassOverFullQueue)->Unit(benchmark::kMillisecond);

void BM_PassKeepingAll(benchmark::State& state) {
  (void)TheWorld();
  winemu::ScopedManualClock clock;
  uint64_t sent = 0;
  DelayedEnrichmentQueue queue([&sent](QuorvelMap&) {
    ++sent;
    return kStatusSuccess;
  });
  for (uint64_t i = 0; i < kAlerts; ++i) queue.Enqueue(MakeAlert(2 * i + 1));
  (void)queue.RunPass(clock->TickCount64());  // the first attempt fills what it can
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.RunPass(clock->TickCount64()));
  }
  if (sent != 0) state.SkipWithError("an incomplete alert was sent");
  state.counters["per_alert"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kAlerts),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The queue's destructor sends the kept alerts to the counter.
}
BENCHMARK(BM_PassKeepingAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
