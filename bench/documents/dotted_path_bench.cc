// Dotted-path reads and writes on an event-like document of about 200
// fields: eight sections (agent, host, process, file, network, user, event,
// rule), each with twelve scalars, a nested map of eight fields holding a
// further map, and a list of two maps. Figures are nanoseconds per path
// operation; the direct-key read is the baseline a walk adds its steps to.
#include <benchmark/benchmark.h>

#include <string>

#include "document/values/quorvel_map.h"

namespace {

const char* const kSections[] = {"agent",   "host", "process", "file",
                                 "network", "user", "event",   "rule"};

Quorvel::QuorvelMap MakeEvent() {
  Quorvel::QuorvelMap doc;
  for (const char* section : kSections) {
    const std::string s = section;
    for (int i = 0; i < 12; ++i) {
      const std::string field = s + ".field" + std::to_string(i);
      if (i % 2 == 0) {
        (void)doc.SetStringByPath(field, true, "value-" + std::to_string(i));
      } else {
        (void)doc.SetU64ByPath(field, true, 1000u + i);
      }
    }
    for (int i = 0; i < 6; ++i) {
      (void)doc.SetStringByPath(s + ".detail.name" + std::to_string(i), true, "detail");
    }
    (void)doc.SetStringByPath(s + ".detail.inner.kernel", true, "6.1.0");
    (void)doc.SetU64ByPath(s + ".detail.inner.build", true, 22631);
    for (int item = 0; item < 2; ++item) {
      (void)doc.SetStringByPath(s + ".items[].hash", true, "0123456789abcdef");
      (void)doc.SetU64ByPath(s + ".items[-1].size", true, 4096);
      (void)doc.SetStringByPath(s + ".items[-1].path", true, "C:\\Windows\\System32\\x.dll");
    }
  }
  (void)doc.SetStringByPath("@timestamp", true, "2026-12-16T21:00:00.000Z");
  return doc;
}

void BM_GetStringDirectKey(benchmark::State& state) {
  Quorvel::QuorvelMap doc = MakeEvent();
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.GetString("@timestamp", out));
  }
}
BENCHMARK(BM_GetStringDirectKey);

void BM_GetStringByPath(benchmark::State& state, const char* path) {
  Quorvel::QuorvelMap doc = MakeEvent();
  std::string out;
  if (doc.GetStringByPath(path, out) != kStatusSuccess) state.SkipWithError("path not found");
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.GetStringByPath(path, out));
  }
}
BENCHMARK_CAPTURE(BM_GetStringByPath, one_level, "@timestamp");
BENCHMARK_CAPTURE(BM_GetStringByPath, two_levels, "process.field4");
BENCHMARK_CAPTURE(BM_GetStringByPath, four_levels, "process.detail.inner.kernel");
BENCHMARK_CAPTURE(BM_GetStringByPath, list_index, "file.items[1].hash");

void BM_GetU64ByPath(benchmark::State& state, const char* path) {
  Quorvel::QuorvelMap doc = MakeEvent();
  uint64_t out = 0;
  if (doc.GetU64ByPath(path, out) != kStatusSuccess) state.SkipWithError("path not found");
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.GetU64ByPath(path, out));
  }
}
BENCHMARK_CAPTURE(BM_GetU64ByPath, two_levels, "network.field5");
BENCHMARK_CAPTURE(BM_GetU64ByPath, list_index, "rule.items[0].size");

void BM_GetByPathMissing(benchmark::State& state) {
  Quorvel::QuorvelMap doc = MakeEvent();
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.GetStringByPath("user.detail.absent", out));
  }
}
BENCHMARK(BM_GetByPathMissing);

void BM_SetStringByPath(benchmark::State& state, const char* path) {
  Quorvel::QuorvelMap doc = MakeEvent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.SetStringByPath(path, true, "replaced"));
  }
}
BENCHMARK_CAPTURE(BM_SetStringByPath, two_levels, "host.field2");
BENCHMARK_CAPTURE(BM_SetStringByPath, four_levels, "host.detail.inner.kernel");
BENCHMARK_CAPTURE(BM_SetStringByPath, list_index, "agent.items[1].hash");
BENCHMARK_CAPTURE(BM_SetStringByPath, last_element, "agent.items[-1].hash");

void BM_SetU64ByPath(benchmark::State& state, const char* path) {
  Quorvel::QuorvelMap doc = MakeEvent();
  uint64_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.SetU64ByPath(path, true, ++value));
  }
}
BENCHMARK_CAPTURE(BM_SetU64ByPath, two_levels, "event.field7");
BENCHMARK_CAPTURE(BM_SetU64ByPath, list_index, "event.items[0].size");

// Creating a new three-level branch (three maps and the text), then
// removing it again with a one-component path, so every iteration starts
// from the same document.
void BM_SetByPathCreatingBranch(benchmark::State& state) {
  Quorvel::QuorvelMap doc = MakeEvent();
  for (auto _ : state) {
    benchmark::DoNotOptimize(doc.SetStringByPath("threat.indicator.file.name", true, "x.exe"));
    benchmark::DoNotOptimize(doc.RemoveByPath("threat"));
  }
}
BENCHMARK(BM_SetByPathCreatingBranch);

}  // namespace

BENCHMARK_MAIN();
