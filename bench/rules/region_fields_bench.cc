// Cost of the memory-region fields of one alert: MemoryRegionInfo gathered
// for an address of a 32 MiB private allocation of another process (the
// memory child of the alerts tests), then WriteRegionFields with its
// strings, the image check and the 4 MiB bytes window. The allocation mixes
// zero pages, binary pages and pages of one-byte and UTF-16 text, as a heap
// does, so that the strings pass 4 MiB and are cut.
//
// - WriteRegionFields: the whole of one alert's region part (gathering
//   included), the figure with a goal (60 ms); counters: strings kept and
//   their bytes.
// - The steps, for where the time goes: Gather (the constructor: handle,
//   queries, allocation walk), ReadAllocation (32 MiB through the process
//   read), ExtractStrings (the scan of bytes held already, with the
//   de-duplication of the strings), CutAndAppendStrings (the cut to 4 MiB
//   and the list of the strings that stay) and StoreBytes (4 MiB as base64
//   text).
//
//   taskset -c 3 build-mr/bench/region_fields_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "document/values/quorvel_map.h"
#include "platform/process/process_modules.h"
#include "platform/process/region_strings.h"
#include "rules/alerts/memory/memory_region.h"
#include "rules/alerts/memory/string_list_trim.h"
#include "rules/alerts/testdata/memory_child_client.h"
#include "winemu/processes/processes.h"

namespace {

constexpr uint64_t kRegionSize = 32 * 1024 * 1024;

// One child and its allocation for the whole program.
struct Target {
  Target() : child(TK_MEMORY_CHILD_PATH) {
    if (!child.ok()) return;
    base = child.AllocateMixed(kRegionSize);
    process = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                  false, child.pid());
  }
  ~Target() {
    if (process != nullptr) winemu::CloseHandle(process);
  }
  bool ok() const { return base != 0 && process != nullptr; }
  // An address 10 MiB into the allocation.
  uint64_t address() const { return base + 10 * 1024 * 1024; }

  tktest::MemoryChild child;
  uint64_t base = 0;
  winemu::HANDLE process = nullptr;
};

Target& TheTarget() {
  static Target target;
  return target;
}

void WriteRegionFields(benchmark::State& state) {
  Target& target = TheTarget();
  if (!target.ok()) {
    state.SkipWithError("the memory child did not start");
    return;
  }
  size_t strings = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    MemoryRegionInfo info(target.process, target.address());
    Quorvel::QuorvelMap map;
    if (info.WriteRegionFields(map, false) != kStatusSuccess) {
      state.SkipWithError("WriteRegionFields failed");
      return;
    }
    state.PauseTiming();
    std::vector<std::string> list;
    (void)map.GetStringList("strings", list);
    strings = list.size();
    bytes = 0;
    for (const std::string& s : list) bytes += s.size();
    state.ResumeTiming();
  }
  state.counters["strings"] = static_cast<double>(strings);
  state.counters["string_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(WriteRegionFields)->Unit(benchmark::kMillisecond)->UseRealTime();

void Gather(benchmark::State& state) {
  Target& target = TheTarget();
  if (!target.ok()) {
    state.SkipWithError("the memory child did not start");
    return;
  }
  for (auto _ : state) {
    MemoryRegionInfo info(target.process, target.address());
    benchmark::DoNotOptimize(info.allocationSize);
  }
}
BENCHMARK(Gather)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadAllocation(benchmark::State& state) {
  Target& target = TheTarget();
  if (!target.ok()) {
    state.SkipWithError("the memory child did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    if (PlatformProcesses::ReadRemoteMemory(target.process, target.base, bytes, kRegionSize, true,
                                            false) != kStatusSuccess) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionSize));
}
BENCHMARK(ReadAllocation)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<uint8_t>& HeldBytes() {
  static std::vector<uint8_t> bytes;
  if (bytes.empty()) {
    (void)PlatformProcesses::ReadRemoteMemory(TheTarget().process, TheTarget().base, bytes,
                                              kRegionSize, true, false);
  }
  return bytes;
}

// The scan of the held bytes with a deferring collector: the strings and
// their de-duplication, no list yet.
void ExtractStrings(benchmark::State& state) {
  Target& target = TheTarget();
  if (!target.ok()) {
    state.SkipWithError("the memory child did not start");
    return;
  }
  const std::vector<uint8_t>& held = HeldBytes();
  const PlatformProcesses::KnownRegionBytes known{target.base, held.data(), held.size()};
  uint64_t total = 0;
  size_t count = 0;
  for (auto _ : state) {
    Quorvel::QuorvelMap map;
    PlatformProcesses::RegionStringCollector collector(map, "strings", true);
    if (PlatformProcesses::ExtractRegionStrings(target.process, {target.base}, collector, &known) !=
        kStatusSuccess) {
      state.SkipWithError("extraction failed");
      return;
    }
    total = collector.AppendedBytes();
    count = collector.AppendedCount();
  }
  state.counters["found_bytes"] = static_cast<double>(total);
  state.counters["found"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionSize));
}
BENCHMARK(ExtractStrings)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cut to 4 MiB and the list of the strings that stay.
void CutAndAppendStrings(benchmark::State& state) {
  Target& target = TheTarget();
  if (!target.ok()) {
    state.SkipWithError("the memory child did not start");
    return;
  }
  const std::vector<uint8_t>& held = HeldBytes();
  const PlatformProcesses::KnownRegionBytes known{target.base, held.data(), held.size()};
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<Quorvel::QuorvelMap>();
    auto collector =
        std::make_unique<PlatformProcesses::RegionStringCollector>(*map, "strings", true);
    (void)PlatformProcesses::ExtractRegionStrings(target.process, {target.base}, *collector,
                                                  &known);
    state.ResumeTiming();
    std::vector<size_t> lengths;
    lengths.reserve(collector->Strings().size());
    for (const std::string_view text : collector->Strings()) lengths.push_back(text.size());
    const Alerts::StringListCut cut = Alerts::CutStringList(lengths, collector->AppendedBytes());
    if (collector->AppendKept(cut.from, cut.to) != kStatusSuccess) {
      state.SkipWithError("append failed");
      return;
    }
    state.PauseTiming();
    collector.reset();
    map.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(CutAndAppendStrings)->Unit(benchmark::kMillisecond)->UseRealTime();

void StoreBytes(benchmark::State& state) {
  Target& target = TheTarget();
  if (!target.ok()) {
    state.SkipWithError("the memory child did not start");
    return;
  }
  const std::vector<uint8_t>& held = HeldBytes();
  for (auto _ : state) {
    Quorvel::QuorvelMap map;
    (void)map.SetBinary("bytes", held.data() + 8 * 1024 * 1024,
                        MemoryRegionInfo::kBytesWindowLimit);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(StoreBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
