// The memory map's lookups and its start-up snapshot.
//
// BM_FindRegion: one lookup in a process holding 10,000 regions (half the
// lookups hit a region, half fall through to the shared maps and miss);
// with Args({n, pause}) n writer threads meanwhile record protection
// changes of the same process (TrackProtectionChange, taking the lock
// exclusive), as the Threat-Intelligence consumer does: back to back
// (pause 0) or one change every `pause` nanoseconds (10 us: 100,000 changes
// a second per writer, far above a real host's rate).
// BM_FindSharedModule: a lookup answered by a shared system module's chunk.
// BM_ExportLookupHit: a cached export-table lookup of a module file (the PE
// fixture of the file-information tests), the hot path of symbolisation.
// BM_AnalyzeEtwCallStack32: the call-stack analysis of a 32-frame stack
// (ntdll, 30 frames in the API modules, then the program), warm, with the
// second walk; and BM_AnalyzeEtwCallStack32Undetermined, the same stack
// without the program's frame (the walk ends undetermined and summarises).
// BM_BuildFromSnapshot: the snapshot of this host's running processes (and
// an empty driver list), one per iteration, in milliseconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "eventlib/api_event.h"
#include "events/etw/etw_context.h"
#include "events/etw/stacks/etw_call_stacks.h"
#include "events/process_view/module_exports.h"
#include "events/process_view/module_paths.h"
#include "events/process_view/process_address_map.h"
#include "platform/process/process_modules.h"

namespace {

constexpr uint64_t kKey = 0x0009000000000001ull;
constexpr uint64_t kRegions = 10000;
constexpr uint64_t kBase = 0x100000000ull;
constexpr uint64_t kStep = 0x20000;  // a 0x10000 region, then a 0x10000 gap

void Fill() {
  (void)ETW::FillCachedSystemInfo();
  MemoryMap::Reset();
  for (uint64_t i = 0; i < kRegions; ++i) {
    auto region = std::make_shared<MemoryRegion>();
    region->Base = kBase + i * kStep;
    region->Size = 0x10000;
    region->Name = u"Unbacked";
    region->Path = u"Unbacked";
    (void)MemoryMap::AddRegion(kKey, std::move(region));
  }
}

void BM_FindRegion(benchmark::State& state) {
  Fill();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < state.range(0); ++w) {
    const auto pause = std::chrono::nanoseconds(state.range(1));
    writers.emplace_back([&stop, w, pause] {
      uint64_t i = static_cast<uint64_t>(w) * 977;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto next = std::chrono::steady_clock::now() + pause;
        ApiEvent event;
        event.SetAddress(kBase + (i % kRegions) * kStep);
        event.SetSize(0x10000);
        event.SetTargetProcessStartKey(static_cast<int64_t>(kKey));
        event.SetProtectionOld("RW-");
        event.SetProtection("R-X");
        (void)MemoryMap::TrackProtectionChange(event);
        i += 7919;
        while (std::chrono::steady_clock::now() < next) {
        }
      }
    });
  }
  uint64_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    const uint64_t address = kBase + (i % kRegions) * kStep / 2 + 0x100;
    auto region = MemoryMap::FindRegion(kKey, address);
    hits += region->Base != 0;
    benchmark::DoNotOptimize(region);
    i += 7;
  }
  stop.store(true);
  for (auto& writer : writers) writer.join();
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  MemoryMap::Reset();
}
BENCHMARK(BM_FindRegion)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 10000})
    ->Args({2, 10000})
    ->UseRealTime();

void BM_FindSharedModule(benchmark::State& state) {
  (void)ETW::FillCachedSystemInfo();
  MemoryMap::Reset();
  const uint64_t granularity = ETW::CachedSystemInfo().allocationGranularity;
  ProcessModuleInfo info;
  info.baseAddress = MemoryMap::kHighSharedStart + 0x10000000;
  info.size = 32 * granularity;
  info.path = EventsUtils::GetWindowsDirectory() + u"system32\\ntdll.dll";
  {
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    (void)MemoryMap::AddModule(kKey, MemoryRegion::FromModuleInfo(info));
  }
  uint64_t i = 0;
  for (auto _ : state) {
    auto region = MemoryMap::FindRegion(kKey + 1, info.baseAddress + (i % info.size));
    benchmark::DoNotOptimize(region);
    i += 4099;
  }
  MemoryMap::Reset();
}
BENCHMARK(BM_FindSharedModule);

void BM_ExportLookupHit(benchmark::State& state) {
#ifdef TK_PE_FIXTURE_DIR
  WString path = u"Z:";
  for (char c : std::string(TK_PE_FIXTURE_DIR "/fixture_x64.dll")) {
    path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  }
  EventsUtils::ExportSymbol symbol;
  if (EventsUtils::LookupExportSymbol(path, 0x1010, symbol) != kStatusSuccess) {
    state.SkipWithError("the fixture has no export at 0x1010");
    return;
  }
  uint32_t offset = 0x1010;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EventsUtils::LookupExportSymbol(path, offset, symbol));
    offset = 0x1010 + ((offset + 1) & 0xF);
  }
#else
  state.SkipWithError("built without the PE fixtures");
#endif
}
BENCHMARK(BM_ExportLookupHit);

std::vector<uint64_t> CallStackMap(bool with_program) {
  (void)ETW::FillCachedSystemInfo();
  MemoryMap::Reset();
  const char16_t* names[] = {u"ntdll.dll", u"kernelbase.dll", u"kernel32.dll", u"app.exe"};
  for (int i = 0; i < 4; ++i) {
    auto region = std::make_shared<MemoryRegion>();
    region->Base = 0x10000000 + static_cast<uint64_t>(i) * 0x100000;
    region->Size = 0x10000;
    region->Name = names[i];
    region->Path = names[i];
    region->IsImage = true;
    region->SetGroupFlags();
    (void)MemoryMap::AddRegion(kKey, std::move(region));
  }
  std::vector<uint64_t> stack = {0x10000100};
  for (int i = 0; i < 30; ++i) stack.push_back(0x10100100 + (i % 2) * 0x100000 + i * 8);
  if (with_program) stack.push_back(0x10300100);
  return stack;
}

void AnalyzeLoop(benchmark::State& state, bool with_program) {
  const std::vector<uint64_t> stack = CallStackMap(with_program);
  ETW::SetSecondWalkForTesting(1);
  for (auto _ : state) {
    ApiEvent event;
    event.SetProcessStartKey(static_cast<int64_t>(kKey));
    event.SetEtwCallStack(stack);
    benchmark::DoNotOptimize(ETW::AnalyzeEtwCallStack(event));
  }
  ETW::SetSecondWalkForTesting(-1);
  MemoryMap::Reset();
}
void BM_AnalyzeEtwCallStack32(benchmark::State& state) { AnalyzeLoop(state, true); }
void BM_AnalyzeEtwCallStack32Undetermined(benchmark::State& state) { AnalyzeLoop(state, false); }
BENCHMARK(BM_AnalyzeEtwCallStack32);
BENCHMARK(BM_AnalyzeEtwCallStack32Undetermined);

void BM_BuildFromSnapshot(benchmark::State& state) {
  (void)ETW::FillCachedSystemInfo();
  for (auto _ : state) {
    MemoryMap::Reset();
    if (MemoryMap::BuildFromSnapshot() != kStatusSuccess) state.SkipWithError("snapshot failed");
  }
  MemoryMap::Reset();
}
BENCHMARK(BM_BuildFromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
