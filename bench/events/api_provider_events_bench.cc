// The Threat-Intelligence and Win32k builders of API records.
//
// BM_ThreatIntelProtectionChange: a protection change of executable code
// in a module of the memory map made writable (id 7: region lookup, both
// summaries, behaviours, the target region); the record is made anew in
// each iteration, as each event arrives in its own.
// BM_ThreatIntelQueuedApc: a queued APC into another process (id 4: five
// region names, behaviours, the target address's region).
// BM_Win32kKeyStatePolling: a GetAsyncKeyState record of one of 16 polling
// processes (the counts' map, the settings).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "eventlib/api_event.h"
#include "events/api/api_builder_testing.h"
#include "events/api/api_event_builder.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"

namespace {

constexpr int64_t kOwnKey = 0x9100;
constexpr int64_t kTargetKey = 0x9200;
constexpr uint64_t kUnbacked = 0x20000000;
constexpr uint64_t kModule = 0x180000000ull;

void PlaceRegions() {
  (void)ETW::FillCachedSystemInfo();
  MemoryMap::Reset();
  for (int64_t key : {kOwnKey, kTargetKey}) {
    auto unbacked = std::make_shared<MemoryRegion>();
    unbacked->Base = kUnbacked;
    unbacked->Size = 0x10000;
    unbacked->Name = u"Unbacked";
    (void)MemoryMap::AddRegion(static_cast<uint64_t>(key), unbacked);
    auto module = std::make_shared<MemoryRegion>();
    module->Base = kModule;
    module->Size = 0x100000;
    module->IsImage = true;
    module->Name = u"ntdll.dll";
    module->Path = u"Z:\\absent\\ntdll.dll";
    (void)MemoryMap::AddRegion(static_cast<uint64_t>(key), module);
  }
}

void BM_ThreatIntelProtectionChange(benchmark::State& state) {
  PlaceRegions();
  ProcessCachePtr acting;
  ProcessCachePtr target;
  for (auto _ : state) {
    ApiEvent event;
    event.SetEventId(7);
    event.SetPid(100);
    event.SetCallStackFinalUserModuleName(u"Unbacked");
    event.SetApiName("VirtualProtect");
    event.SetProcessStartKey(kOwnKey);
    event.SetAddress(kModule + 0x1000);
    event.SetSize(16);
    event.SetProtection("RW-");
    event.SetProtectionOld("R-X");
    if (ApiEventBuilder::BuildThreatIntelligenceEvent(&event, acting, target) != kStatusSuccess) {
      state.SkipWithError("build failed");
      return;
    }
    benchmark::DoNotOptimize(event);
  }
  MemoryMap::Reset();
}

void BM_ThreatIntelQueuedApc(benchmark::State& state) {
  PlaceRegions();
  ProcessCachePtr acting;
  ProcessCachePtr target = Events::Cache::ProcessCacheType::Create();
  target->SetProcessName(u"victim.exe");
  for (auto _ : state) {
    ApiEvent event;
    event.SetEventId(4);
    event.SetPid(100);
    event.SetCallStackFinalUserModuleName(u"kernelbase.dll");
    event.SetTargetProcessId(200);
    event.SetTargetProcessStartKey(kTargetKey);
    event.SetProcedure(kUnbacked + 0x10);
    event.SetArgument1(kUnbacked + 0x20);
    event.SetArgument2(kModule + 0x40);
    event.SetArgument3(3);
    if (ApiEventBuilder::BuildThreatIntelligenceEvent(&event, acting, target) != kStatusSuccess) {
      state.SkipWithError("build failed");
      return;
    }
    benchmark::DoNotOptimize(event);
  }
  MemoryMap::Reset();
}

void BM_Win32kKeyStatePolling(benchmark::State& state) {
  ApiEventTesting::ResetKeyStatePolling();
  uint32_t pid = 0;
  for (auto _ : state) {
    ApiEvent event;
    event.SetEventId(1003);
    event.SetPid(1000 + (pid++ % 16));
    event.SetApiName("GetAsyncKeyState");
    if (ApiEventBuilder::BuildWin32kEvent(&event) != kStatusSuccess) {
      state.SkipWithError("build failed");
      return;
    }
    benchmark::DoNotOptimize(event);
  }
  ApiEventTesting::ResetKeyStatePolling();
}

BENCHMARK(BM_ThreatIntelProtectionChange);
BENCHMARK(BM_ThreatIntelQueuedApc);
BENCHMARK(BM_Win32kKeyStatePolling);

}  // namespace

BENCHMARK_MAIN();
