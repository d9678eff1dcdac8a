// The ETW road of one event on one core: the record callback, the TDH
// schema information into its stack buffer, the property decoding, the
// provider's handler and the events queue entry, for a 10-property event
// (the WebIO request open, laid out with one property more than the
// provider's own). Figures: events per second, and heap allocations per
// event of the whole road and of the schema-information step alone (which
// must allocate nothing while the information fits 3000 bytes).
//
// BM_OwnPidDrop and BM_TrustedPidDrop: the cost of the early drop of an
// event of the agent's own process and of a trusted process (no decoding).
//
// BM_FourSessions: four real-time sessions consumed at once, each on its
// own consumer thread; one iteration emits a block of events that every
// session receives and waits until all were handled.
//
// The queue is drained by the benchmark (no queue thread), so the figures
// are the producer side of the queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/state/events_plugin_state.h"
#include "winemu/etw/etw.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tdh.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// The replaced pair below is malloc/free underneath; gcc's inliner does not
// see that the operators match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr uint32_t kPid = 4321;

Events::EventsPluginState& State() {
  static Events::EventsPluginState* state = [] {
    auto* s = new Events::EventsPluginState();
    s->settings.effectiveSourceWord.store(0);
    s->sourcesRunning.store(1);
    ETW::SetEventsStateForTesting(s);
    (void)ETW::FillCachedSystemInfo();
    winemu::EnsureEmulatedProviderSchemas();
    winemu::EtwEventSchema ten;
    ten.id = 17;
    ten.version = 2;
    ten.properties = {{u"Request", winemu::TDH_INTYPE_POINTER, 0, 0, 8},
                      {u"Session", winemu::TDH_INTYPE_POINTER, 0, 0, 8},
                      {u"Connection", winemu::TDH_INTYPE_POINTER, 0, 0, 8},
                      {u"Flags", winemu::TDH_INTYPE_UINT32, 0, 0, 4},
                      {u"Method", winemu::TDH_INTYPE_ANSISTRING},
                      {u"URI", winemu::TDH_INTYPE_UNICODESTRING},
                      {u"Version", winemu::TDH_INTYPE_ANSISTRING},
                      {u"Referrer", winemu::TDH_INTYPE_UNICODESTRING},
                      {u"AcceptTypes", winemu::TDH_INTYPE_UNICODESTRING},
                      {u"Port", winemu::TDH_INTYPE_UINT16, 0, 0, 2}};
    winemu::EtwRegisterSchema(winemu::kWebIoProvider, u"Microsoft-Windows-WebIO", ten);
    return s;
  }();
  return *state;
}

const std::string& Payload() {
  static const std::string payload = winemu::EtwPayload()
                                         .U64(1)
                                         .U64(2)
                                         .U64(3)
                                         .U32(0)
                                         .Ansi("GET")
                                         .Wide(u"https://example.test/a/b?c=d")
                                         .Ansi("HTTP/1.1")
                                         .Wide(u"")
                                         .Wide(u"*/*")
                                         .U16(443)
                                         .data();
  return payload;
}

winemu::EVENT_RECORD Record(uint32_t pid) {
  winemu::EVENT_RECORD record{};
  record.EventHeader.ProviderId = winemu::kWebIoProvider;
  record.EventHeader.EventDescriptor.Id = 17;
  record.EventHeader.EventDescriptor.Version = 2;
  record.EventHeader.ProcessId = pid;
  record.EventHeader.ThreadId = pid + 1;
  record.UserData = const_cast<char*>(Payload().data());
  record.UserDataLength = static_cast<uint16_t>(Payload().size());
  return record;
}

void Drain(Events::EventsPluginState& state) {
  std::vector<std::shared_ptr<Event>> taken;
  (void)state.eventsQueue.TryPopMany(taken, 1u << 20);
}

void BM_TenPropertyEventToQueue(benchmark::State& bench) {
  Events::EventsPluginState& state = State();
  winemu::EVENT_RECORD record = Record(kPid);
  uint64_t events = 0;
  uint64_t allocations = 0;
  for (auto _ : bench) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    ETW::EtwEventRecordCallback(&record);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (++events % 4096 == 0) {
      bench.PauseTiming();
      Drain(state);
      bench.ResumeTiming();
    }
  }
  Drain(state);
  bench.SetItemsProcessed(static_cast<int64_t>(events));
  bench.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  bench.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(events ? events : 1);
}
BENCHMARK(BM_TenPropertyEventToQueue);

void BM_SchemaInformationOnTheStack(benchmark::State& bench) {
  (void)State();
  winemu::EVENT_RECORD record = Record(kPid);
  uint64_t allocations = 0;
  uint64_t calls = 0;
  for (auto _ : bench) {
    alignas(8) uint8_t buffer[3000];
    uint32_t size = sizeof buffer;
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(winemu::TdhGetEventInformation(
        &record, 0, nullptr, reinterpret_cast<winemu::TRACE_EVENT_INFO*>(buffer), &size));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++calls;
  }
  bench.counters["allocs_per_call"] =
      static_cast<double>(allocations) / static_cast<double>(calls ? calls : 1);
}
BENCHMARK(BM_SchemaInformationOnTheStack);

void BM_OwnPidDrop(benchmark::State& bench) {
  (void)State();
  winemu::EVENT_RECORD record = Record(static_cast<uint32_t>(getpid()));
  for (auto _ : bench) benchmark::DoNotOptimize(ETW::DispatchEtwEvent(&record));
}
BENCHMARK(BM_OwnPidDrop);

void BM_TrustedPidDrop(benchmark::State& bench) {
  (void)State();
  for (uint32_t pid = 10000; pid < 10000 + 1000; ++pid) ETW::AddTrustedPid(pid);
  winemu::EVENT_RECORD record = Record(10500);
  for (auto _ : bench) benchmark::DoNotOptimize(ETW::DispatchEtwEvent(&record));
}
BENCHMARK(BM_TrustedPidDrop);

void BM_FourSessions(benchmark::State& bench) {
  Events::EventsPluginState& state = State();
  struct Session {
    std::u16string name;
    winemu::EVENT_TRACE_PROPERTIES header{};
    char16_t area[32] = {};
    winemu::TRACEHANDLE handle = 0;
    winemu::EVENT_TRACE_LOGFILEW log{};
    winemu::TRACEHANDLE consumer = 0;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<Session>();
    const std::string name = "tk-bench-" + std::to_string(getpid()) + "-" + std::to_string(i);
    s->name.assign(name.begin(), name.end());
    s->header.Wnode.BufferSize = sizeof(winemu::EVENT_TRACE_PROPERTIES) + sizeof s->area;
    s->header.LogFileMode = winemu::EVENT_TRACE_REAL_TIME_MODE;
    s->header.LoggerNameOffset = sizeof(winemu::EVENT_TRACE_PROPERTIES);
    if (winemu::StartTraceW(&s->handle, s->name.c_str(), &s->header) != 0 ||
        winemu::EnableTraceEx(&winemu::kWebIoProvider, nullptr, s->handle, 1, 4, 1, 0, 0x80,
                              nullptr) != 0) {
      bench.SkipWithError("session set-up failed");
      return;
    }
    s->log.LoggerName = s->name.data();
    s->log.ProcessTraceMode =
        winemu::PROCESS_TRACE_MODE_EVENT_RECORD | winemu::PROCESS_TRACE_MODE_REAL_TIME;
    s->log.EventRecordCallback = ETW::EtwEventRecordCallback;
    s->consumer = winemu::OpenTraceW(&s->log);
    Session* raw = s.get();
    s->thread =
        std::thread([raw] { (void)winemu::ProcessTrace(&raw->consumer, 1, nullptr, nullptr); });
    sessions.push_back(std::move(s));
  }
  winemu::EtwEmitRecord event;
  event.descriptor.Id = 17;
  event.descriptor.Version = 2;
  event.descriptor.Level = 4;
  event.descriptor.Keyword = 1;
  event.processId = kPid;
  event.threadId = kPid + 1;
  event.userData = Payload();
  constexpr int kBlock = 1000;
  uint64_t handled = 0;
  for (auto _ : bench) {
    for (int i = 0; i < kBlock; ++i) (void)winemu::EtwEmit(winemu::kWebIoProvider, event);
    (void)winemu::EtwWaitDelivered(60000);
    handled += 4 * kBlock;
    bench.PauseTiming();
    Drain(state);
    bench.ResumeTiming();
  }
  for (auto& s : sessions) {
    (void)winemu::ControlTraceW(0, s->name.c_str(), &s->header, winemu::EVENT_TRACE_CONTROL_STOP);
    s->thread.join();
    (void)winemu::CloseTrace(s->consumer);
  }
  Drain(state);
  bench.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FourSessions)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
