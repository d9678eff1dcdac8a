// Call-site inspection of API-event stacks.
//
// BM_AnalyzeCallSiteX64/n: the inspection of an n-frame stack (8, 32, 192)
// of x64 return addresses in this program's own code, copied from its own
// memory as the system-module test does (GuardedCopy, then AnalyzeCallSite):
// a direct call, an indirect call and a function's first byte in turn.
// BM_AnalyzeCallSiteArm64/n: the same over aarch64 windows (BL, BLR, SVC
// before the return address). Counters: frames per stack, copies per stack.
// BM_VerdictCacheHit: the shared return-address verdict of a cached address.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "events/api/api_event_builder.h"
#include "events/api/compiled_calls_test_util.h"

namespace {

using tkcalls::DirectCall;
using tkcalls::IndirectCallThrough;
using tkcalls::ReturnAddressOfCaller;

void BM_AnalyzeCallSiteX64(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  const uintptr_t addresses[] = {DirectCall(), IndirectCallThrough(&ReturnAddressOfCaller),
                                 reinterpret_cast<uintptr_t>(&IndirectCallThrough)};
  std::vector<uint8_t> window(kCallSiteWindow);
  uint64_t copies = 0;
  for (auto _ : state) {
    uint32_t stack_flags = 0;
    for (size_t i = 0; i < frames; ++i) {
      const uintptr_t address = addresses[i % 3];
      ++copies;
      if (!ApiEventBuilder::GuardedCopy(window.data(),
                                        reinterpret_cast<const void*>(address - kCallSiteLead),
                                        window.size())) {
        state.SkipWithError("copy failed");
        return;
      }
      uint32_t flags = 0;
      ApiEventBuilder::AnalyzeCallSite(window, kMachineX64, false, false, i == 0, u"", 0, flags);
      stack_flags |= flags;
    }
    benchmark::DoNotOptimize(stack_flags);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["copies_per_stack"] =
      static_cast<double>(copies) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnalyzeCallSiteX64)->Arg(8)->Arg(32)->Arg(192)->Unit(benchmark::kMicrosecond);

void BM_AnalyzeCallSiteArm64(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  const uint32_t before[] = {0x94000010u /* bl */, 0xD63F0020u /* blr x1 */,
                             0xD4000001u /* svc #0 */};
  std::vector<std::vector<uint8_t>> windows;
  for (uint32_t word : before) {
    std::vector<uint8_t> window(kCallSiteWindow);
    const uint32_t nop = 0xD503201Fu;
    for (size_t at = 0; at < kCallSiteWindow; at += 4) std::memcpy(&window[at], &nop, 4);
    std::memcpy(&window[kCallSiteLead - 4], &word, 4);
    windows.push_back(window);
  }
  for (auto _ : state) {
    uint32_t stack_flags = 0;
    for (size_t i = 0; i < frames; ++i) {
      uint32_t flags = 0;
      ApiEventBuilder::AnalyzeCallSite(windows[i % 3], kMachineArm64, false, false, i == 0, u"", 0,
                                       flags);
      stack_flags |= flags;
    }
    benchmark::DoNotOptimize(stack_flags);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_AnalyzeCallSiteArm64)->Arg(8)->Arg(32)->Arg(192)->Unit(benchmark::kMicrosecond);

void BM_VerdictCacheHit(benchmark::State& state) {
  auto& cache = ReturnAddressVerdictCache::Instance();
  for (uint64_t i = 0; i < 2048; ++i) cache.Put(0x7FF800001000ull + i * 16, (i & 1) != 0);
  uint64_t i = 0;
  for (auto _ : state) {
    bool verdict = false;
    benchmark::DoNotOptimize(cache.Find(0x7FF800001000ull + (i++ % 2048) * 16, verdict));
  }
}
BENCHMARK(BM_VerdictCacheHit);

}  // namespace

BENCHMARK_MAIN();
