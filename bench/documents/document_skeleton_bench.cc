// The cost of the common base every outgoing document gets: Orx::InitDocument
// of an event document (a process event with the policy's defaults, and with
// the extended host facts) and of an alert, with the heap allocations each
// call makes, and of an entity id. Allocations are counted by the global
// operator new of this program and reported per call ("allocs").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "policy/interfaces/document_builders.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/common_schema/test_host_test_util.h"

// gcc cannot tell that the replaced operator delete frees with the allocator
// the replaced operator new took from.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The agent as a host that has its policy and its host facts knows it.
void SetUpAgent(bool extended_host) {
  ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
  ProcessIdentity::SetExtendedHostInformation(extended_host);
  tktest::SetTestHost();
  PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
  Orx::InstallDocumentSkeletons();
}

void InitDocumentOfKind(benchmark::State& state, int32_t kind, bool extended_host) {
  SetUpAgent(extended_host);
  uint64_t allocations = 0;
  for (auto _ : state) {
    Quorvel::QuorvelMap document;
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(Orx::InitDocument(document, kind));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(document);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_InitDocumentProcessEvent(benchmark::State& state) {
  InitDocumentOfKind(state, Orx::kDocProcessEvent, false);
}
BENCHMARK(BM_InitDocumentProcessEvent);

void BM_InitDocumentProcessEventExtendedHost(benchmark::State& state) {
  InitDocumentOfKind(state, Orx::kDocProcessEvent, true);
}
BENCHMARK(BM_InitDocumentProcessEventExtendedHost);

void BM_InitDocumentAlert(benchmark::State& state) {
  InitDocumentOfKind(state, Orx::kDocAlert, false);
}
BENCHMARK(BM_InitDocumentAlert);

void BM_MakeEntityId(benchmark::State& state) {
  SetUpAgent(false);
  std::string id;
  uint64_t pid = 4000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OrxUtilities::MakeEntityId(++pid, 0x1122334455667788ULL, 0, id));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_MakeEntityId);

void BM_MakeEntityIdWithoutStartKey(benchmark::State& state) {
  SetUpAgent(false);
  std::string id;
  uint64_t pid = 4000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OrxUtilities::MakeEntityId(++pid, 0, 133497000000000000ULL, id));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_MakeEntityIdWithoutStartKey);

}  // namespace

BENCHMARK_MAIN();
