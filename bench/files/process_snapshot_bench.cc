// Cost of the process facts on a host with 2,000 more processes: the
// program starts 2,000 children that sleep (/bin/sleep), measures, then
// kills and reaps every one of them.
//
// - FullSnapshot: one system process snapshot (what every enumeration and
//   every thread map starts from), taken into a fresh cache.
// - EnumerateIdsAndNames: a whole enumeration with ids and names (image
//   paths and command lines of every process) from one snapshot.
// - ImagePathByPid/uncached: the image path of one child without the volume
//   mapping, so every native path is converted by asking for each drive
//   letter's device.
// - ImagePathByPid/cached: the same with the process-wide volume mapping in
//   place, which converts with one map search.
// - MemoryWalk: the memory part of this program (one region query per
//   mapping), with its count of regions.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process_image_paths.h"
#include "platform/process/process_info.h"
#include "platform/volume/volume_device_info_cache.h"

namespace {

constexpr int kChildren = 2000;

std::vector<pid_t>& Children() {
  static std::vector<pid_t> children;
  return children;
}

void StartChildren() {
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) Children().push_back(pid);
  }
}

// Every child is still ours until it is reaped, so the pids name them.
void StopChildren() {
  for (pid_t pid : Children()) ::kill(pid, SIGKILL);
  for (pid_t pid : Children()) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  Children().clear();
}

void FullSnapshot(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) {
    OsUtils::ProcessInfoCache cache;
    if (!PlatformProcesses::TakeSnapshot(cache, true)) {
      state.SkipWithError("no snapshot");
      return;
    }
    benchmark::DoNotOptimize(cache.snapshot_size);
    entries = cache.snapshot_size;
  }
  state.counters["bytes"] = static_cast<double>(entries);
}

void EnumerateIdsAndNames(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) {
    std::vector<ProcessInfo> all;
    if (PlatformProcesses::EnumerateProcesses(&all, ProcessInfoPart::Ids | ProcessInfoPart::Names,
                                              nullptr) != kStatusSuccess) {
      state.SkipWithError("enumeration failed");
      return;
    }
    count = all.size();
  }
  state.counters["processes"] = static_cast<double>(count);
}

void ImagePathByPid(benchmark::State& state, bool cached) {
  if (cached) {
    auto cache = std::make_shared<VolumeDeviceInfoCache>();
    if (cache->Refresh() != kStatusSuccess) {
      state.SkipWithError("no volumes");
      return;
    }
    VolumeDeviceInfoCache::SetInstance(cache);
  }
  const uint32_t pid = static_cast<uint32_t>(Children().empty() ? ::getpid() : Children().back());
  WString path;
  for (auto _ : state) {
    if (PlatformProcesses::GetProcessImagePathByPid(pid, path) != kStatusSuccess) {
      state.SkipWithError("image path failed");
      break;
    }
    benchmark::DoNotOptimize(path.data());
  }
  VolumeDeviceInfoCache::SetInstance(nullptr);
}

void MemoryWalk(benchmark::State& state) {
  size_t regions = 0;
  for (auto _ : state) {
    ProcessInfo info;
    info.pid = static_cast<uint64_t>(::getpid());
    if (PlatformProcesses::GetProcessInfo(info, ProcessInfoPart::Memory, nullptr) !=
        kStatusSuccess) {
      state.SkipWithError("memory walk failed");
      return;
    }
    regions = info.memory.regions.size();
  }
  state.counters["regions"] = static_cast<double>(regions);
}

BENCHMARK(FullSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnumerateIdsAndNames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ImagePathByPid, uncached, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ImagePathByPid, cached, true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StartChildren();
  // Wait until every child runs sleep, so the snapshot sees them settled.
  for (pid_t pid : Children()) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid));
    char target[256];
    for (int i = 0; i < 5000; ++i) {
      const ssize_t got = ::readlink(path, target, sizeof(target) - 1);
      if (got > 0 &&
          std::string(target, static_cast<size_t>(got)).find("sleep") != std::string::npos) {
        break;
      }
      ::usleep(1000);
    }
  }
  std::printf("children started: %zu\n", Children().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopChildren();
  return 0;
}
