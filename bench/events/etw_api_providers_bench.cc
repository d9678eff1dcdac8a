// The kernel and API providers of the ETW collection on one core.
//
// BM_ThreatIntelMemoryEvent: one Threat-Intelligence VirtualAlloc event
// (24 properties, an eight-frame user stack, the caller known to the memory
// map) through the record callback: schema information, decoding, the
// handler, the common fields with call-stack analysis, the memory map's
// protection tracking and the queue entry. Figure: events per second.
//
// BM_TcpIpRequestCompletionPair: a TCPIP connect request (1003, with its
// stack) and its completion (1033) through the record callback; the time
// of one iteration is the time of one joined pair.
//
// BM_TcpIpJoin: the join alone (the request's context stored, then taken
// into the completion's record), without decoding.
//
// BM_DelayedSweep / BM_DelayedFlush: the parked SetThreadContext records'
// walk under their lock with 10,000 entries parked: the sweep of the
// record callback when none is due yet, and the flush that sends them all
// (the sessions' stop). The parking itself is outside the timing.
//
// BM_TcpIpCacheMemory: the TcpIpCallStackCache filled to its limit of
// 65,536 requests with eight-frame stacks; counters: its heap bytes in all
// and per entry.
//
// The queue is drained by the benchmark (no queue thread).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/network/etw_tcpip_event.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/clock.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tdh.h"

namespace {

constexpr uint32_t kPid = 4321;
constexpr uint64_t kKey = 0x0001000000000101ull;

Events::EventsPluginState& State() {
  static Events::EventsPluginState* state = [] {
    auto* s = new Events::EventsPluginState();
    s->settings.effectiveSourceWord.store(0);
    s->sourcesRunning.store(1);
    ETW::SetEventsStateForTesting(s);
    (void)ETW::FillCachedSystemInfo();
    winemu::EnsureEmulatedProviderSchemas();
    Mutex::SrwExclusiveGuard hold(MemoryMap::Lock());
    MemoryMap::SetProcessNameLocked(kKey, u"bench.exe");
    return s;
  }();
  return *state;
}

void Drain(Events::EventsPluginState& state) {
  std::vector<std::shared_ptr<Event>> taken;
  (void)state.eventsQueue.TryPopMany(taken, 1u << 20);
}

// One event with a stack and a start key, as a session delivers it.
struct Delivered {
  std::string data;
  std::vector<uint64_t> stack;
  uint64_t key = kKey;
  winemu::EVENT_HEADER_EXTENDED_DATA_ITEM items[2]{};
  winemu::EVENT_RECORD record{};

  Delivered(const winemu::GUID& provider, uint16_t id, std::string payload, bool with_stack)
      : data(std::move(payload)) {
    stack = {0,
             0x7FF612340010,
             0x7FF612340020,
             0x7FF612340030,
             0x7FF612340040,
             0x7FF612340050,
             0x7FF612340060,
             0x7FF612340070,
             0x7FF612340080};
    record.EventHeader.ProviderId = provider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.ProcessId = kPid;
    record.EventHeader.ThreadId = kPid + 1;
    record.EventHeader.TimeStamp = 133000000000000000;
    record.UserData = data.data();
    record.UserDataLength = static_cast<uint16_t>(data.size());
    uint16_t count = 0;
    if (with_stack) {
      items[count].ExtType = winemu::EVENT_HEADER_EXT_TYPE_STACK_TRACE64;
      items[count].DataSize = static_cast<uint16_t>(stack.size() * 8);
      items[count].DataPtr = reinterpret_cast<uintptr_t>(stack.data());
      ++count;
    }
    items[count].ExtType = winemu::EVENT_HEADER_EXT_TYPE_PROCESS_START_KEY;
    items[count].DataSize = 8;
    items[count].DataPtr = reinterpret_cast<uintptr_t>(&key);
    ++count;
    record.ExtendedDataCount = count;
    record.ExtendedData = items;
  }
  void Activity(uint64_t low) { std::memcpy(&record.EventHeader.ActivityId, &low, 8); }
};

std::string Payload(const winemu::GUID& provider, uint16_t id, const winemu::EtwFieldValues& v) {
  winemu::EtwEventSchema schema;
  (void)winemu::FindApiProviderSchema(provider, id, 0, &schema);
  return winemu::EtwSchemaPayload(schema, v);
}

void BM_ThreatIntelMemoryEvent(benchmark::State& bench) {
  Events::EventsPluginState& state = State();
  winemu::EtwFieldValues v;
  v.numbers[u"CallingProcessId"] = kPid;
  v.numbers[u"CallingProcessStartKey"] = kKey;
  v.numbers[u"CallingThreadId"] = kPid + 1;
  v.numbers[u"TargetProcessId"] = kPid;
  v.numbers[u"TargetProcessStartKey"] = kKey;
  v.numbers[u"BaseAddress"] = 0x20000;
  v.numbers[u"RegionSize"] = 0x1000;
  v.numbers[u"AllocationType"] = 0x3000;
  v.numbers[u"ProtectionMask"] = 0x04;
  Delivered event(winemu::kThreatIntelProvider, 6, Payload(winemu::kThreatIntelProvider, 6, v),
                  true);
  uint64_t events = 0;
  for (auto _ : bench) {
    ETW::EtwEventRecordCallback(&event.record);
    if (++events % 4096 == 0) {
      bench.PauseTiming();
      Drain(state);
      bench.ResumeTiming();
    }
  }
  Drain(state);
  bench.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThreatIntelMemoryEvent);

void BM_TcpIpRequestCompletionPair(benchmark::State& bench) {
  Events::EventsPluginState& state = State();
  std::string remote(16, '\0');
  remote[0] = 2;
  remote[2] = 0x1F;
  remote[3] = 0x90;
  remote[4] = 127;
  remote[7] = 1;
  winemu::EtwFieldValues v;
  v.bytes[u"RemoteAddress"] = remote;
  v.bytes[u"LocalAddress"] = remote;
  v.numbers[u"ProcessId"] = kPid;
  Delivered request(winemu::kTcpIpProvider, 1003, Payload(winemu::kTcpIpProvider, 1003, v), true);
  uint64_t tcb = 1;
  v.numbers[u"Tcb"] = tcb;
  Delivered completion(winemu::kTcpIpProvider, 1033, Payload(winemu::kTcpIpProvider, 1033, v),
                       false);
  completion.record.EventHeader.ProcessId = 4;
  uint64_t pairs = 0;
  for (auto _ : bench) {
    request.Activity(tcb);
    completion.Activity(tcb);
    ETW::EtwEventRecordCallback(&request.record);
    ETW::EtwEventRecordCallback(&completion.record);
    if (++pairs % 4096 == 0) {
      bench.PauseTiming();
      Drain(state);
      bench.ResumeTiming();
    }
  }
  Drain(state);
  bench.counters["cache_left"] = static_cast<double>(ETW::TcpIpCallStackCacheSize());
}
BENCHMARK(BM_TcpIpRequestCompletionPair);

// The join alone: the request's context stored and taken by its
// completion (ApplyTcpIpCallStackCache twice), with an eight-frame stack.
void BM_TcpIpJoin(benchmark::State& bench) {
  State();
  winemu::EVENT_RECORD request{};
  request.EventHeader.ProviderId = winemu::kTcpIpProvider;
  request.EventHeader.EventDescriptor.Id = 1003;
  request.EventHeader.ProcessId = kPid;
  winemu::EVENT_RECORD completion = request;
  completion.EventHeader.EventDescriptor.Id = 1033;
  ApiEvent api;
  std::vector<uint64_t> frames(8, 0x7FF612340000);
  uint64_t tcb = 1;
  for (auto _ : bench) {
    std::memcpy(&request.EventHeader.ActivityId, &tcb, 8);
    std::memcpy(&completion.EventHeader.ActivityId, &tcb, 8);
    uint64_t key = kKey;
    std::vector<uint64_t> stack = frames;
    bool from_cache = false;
    (void)ETW::ApplyTcpIpCallStackCache(api, request, key, stack, from_cache);
    std::vector<uint64_t> taken;
    (void)ETW::ApplyTcpIpCallStackCache(api, completion, key, taken, from_cache);
    benchmark::DoNotOptimize(taken.data());
    ++tcb;
  }
}
BENCHMARK(BM_TcpIpJoin);

void Park(size_t count) {
  for (uint32_t tid = 1; tid <= count; ++tid) {
    auto api = std::make_shared<ApiEvent>();
    api->SetApiName("SetThreadContext");
    api->SetPid(kPid);
    api->SetTid(tid);
    ETW::DelaySetThreadContextEvent(std::move(api), (tid & 1) != 0);
  }
}

void BM_DelayedSweep(benchmark::State& bench) {
  Events::EventsPluginState& state = State();
  // A clock that stands still: none of the parked records comes due.
  winemu::ScopedManualClock clock;
  Park(10000);
  for (auto _ : bench) benchmark::DoNotOptimize(ETW::EmitDelayedSetThreadContextEvents(false));
  bench.counters["parked"] = static_cast<double>(ETW::DelayedSetThreadContextCount());
  (void)ETW::EmitDelayedSetThreadContextEvents(true);
  Drain(state);
}
BENCHMARK(BM_DelayedSweep);

void BM_DelayedFlush(benchmark::State& bench) {
  Events::EventsPluginState& state = State();
  for (auto _ : bench) {
    bench.PauseTiming();
    Park(10000);
    bench.ResumeTiming();
    benchmark::DoNotOptimize(ETW::EmitDelayedSetThreadContextEvents(true));
    bench.PauseTiming();
    Drain(state);
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_DelayedFlush)->Unit(benchmark::kMillisecond);

void BM_TcpIpCacheMemory(benchmark::State& bench) {
  State();
  winemu::EVENT_RECORD request{};
  request.EventHeader.ProviderId = winemu::kTcpIpProvider;
  request.EventHeader.EventDescriptor.Id = 1003;
  for (auto _ : bench) {
    ETW::ResetTcpIpCallStackCache();
    ApiEvent api;
    for (uint64_t tcb = 1; tcb <= ETW::kTcpIpCallStackCacheLimit; ++tcb) {
      std::memcpy(&request.EventHeader.ActivityId, &tcb, 8);
      uint64_t key = kKey;
      std::vector<uint64_t> stack(8, 0x7FF612340000 + tcb);
      bool from_cache = false;
      (void)ETW::ApplyTcpIpCallStackCache(api, request, key, stack, from_cache);
    }
  }
  const double bytes = static_cast<double>(ETW::TcpIpCallStackCacheBytes());
  bench.counters["entries"] = static_cast<double>(ETW::TcpIpCallStackCacheSize());
  bench.counters["bytes"] = bytes;
  bench.counters["bytes_per_entry"] = bytes / static_cast<double>(ETW::kTcpIpCallStackCacheLimit);
  ETW::ResetTcpIpCallStackCache();
}
BENCHMARK(BM_TcpIpCacheMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
