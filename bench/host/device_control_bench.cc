// Device control's answer to one access request on a known removable
// volume (the volume cache's record, the decision under "read_only" with an
// allowlist of user filters that does not match): the driver's device
// request (a write open) and a process creation from the volume.
// Counters: p50-us, p99-us per request.
//   taskset -c N build/bench/device_control_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/containment/device_control/device_control_kernel.h"
#include "host/containment/device_control/device_file_control.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/volume/volume_device_info_cache.h"

namespace {

constexpr char kAllowlist[] = R"({"entries":[{"type":"simple","id":"f","entries":[
    {"type":"exact","field":"device.serial_number","operator":"included","value":"OTHER"}]}]})";

void SetUpVolume() {
  auto cache = std::make_shared<VolumeDeviceInfoCache>();
  (void)cache->AddOrUpdateVolume(u"\\Device\\HarddiskVolume9", u"R:", u"", u"Tarnvik", u"Stick",
                                 u"SN-9", 7 /* USB */, 0, true, true, true, 7, u"0781", u"5581",
                                 u"alice");
  VolumeDeviceInfoCache::SetInstance(cache);
  PlatformDeviceControl::SetProtectionFlags(6);
  PlatformDeviceControl::SetPopupSinkForTesting([](uint32_t, uint32_t) {});
  Quorvel::QuorvelMap list;
  (void)list.FromJson(kAllowlist, 0);
  (void)PlatformDeviceControl::SetAllowlistDocument(list);
}

double Percentile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
}

template <typename Body>
void Measure(benchmark::State& state, Body body) {
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    if (samples.size() < (1u << 20)) {
      samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  state.counters["p50-us"] = Percentile(samples, 0.50);
  state.counters["p99-us"] = Percentile(samples, 0.99);
}

void BM_DeviceOpenOnKnownVolume(benchmark::State& state) {
  SetUpVolume();
  Kernel::DeviceOpenRequest request;
  request.watchedOpen = true;
  request.requestClass = PlatformDeviceControl::kDeviceRequestClass;
  request.desiredAccess = 0x2;  // write data
  request.fileName = u"R:\\notes.txt";
  uint32_t flags = 0;
  Measure(state, [&] {
    benchmark::DoNotOptimize(PlatformDeviceControl::DecideDeviceOpen(request, flags));
  });
  if (flags != 6) state.SkipWithError("the volume was not decided read-only");
}
BENCHMARK(BM_DeviceOpenOnKnownVolume)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ProcessCreationOnKnownVolume(benchmark::State& state) {
  SetUpVolume();
  std::vector<uint8_t> body(6072, 0);
  const uint32_t type = DeviceControl::kProcessMessage;
  std::memcpy(body.data(), &type, 4);
  const std::u16string path = u"\\Device\\HarddiskVolume9\\tools\\run.exe";
  std::memcpy(body.data() + 140, path.data(), path.size() * 2);
  uint32_t reply = 0;
  Measure(state, [&] {
    benchmark::DoNotOptimize(DeviceControl::DecideProcessCreation(body.data(), reply));
  });
  if (reply != 0x80000006u) state.SkipWithError("the process was not answered with the mask");
}
BENCHMARK(BM_ProcessCreationOnKnownVolume)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
