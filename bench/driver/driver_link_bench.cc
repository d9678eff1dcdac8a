// The service side of the driver link against the driver host over the real
// sockets: the verdict latency a process creation gains (driver host ->
// service readers -> synchronous manager with the "events" and a decision
// pre-callback -> reply -> driver host; and with "events" alone, decided on
// the reader, unpaced and with the kernel-message thread paced), p50/p99 in
// microseconds, with the kernel-message entries and wakes per creation;
// asynchronous messages per second through the port into the
// kernel-message queue; and the drop count of a burst larger than the
// asynchronous queue while its consumers are held.
//   build/bench/driver_link_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/port/message_bodies.h"
#include "Kernel/WinDriver/port/port.h"
#include "bench/connected_host_rig.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "driverlink/translation/kernel_messages.h"

namespace {

NimboStatus Allow(void*, KernelComms::SyncMessageArgs* args, void**) {
  args->verdict = 1;
  return kStatusSuccess;
}

// Creations injected one after another, each timed from the injection to
// the driver's verdict. `decider`: a decision handler besides "events"
// that may wait, so the request goes to a "KernelSyncMessageThread";
// without it (the set a console run has) the port reader decides it.
// `pace`: the kernel-message thread's pace (0: unpaced, each entry wakes
// it); the entries it took and the waits it came back from are reported
// per creation.
void MeasureCreations(benchmark::State& state, bool decider, uint32_t pace = 0) {
  tkbench::ConnectedHost rig("driver-link-bench");
  if (!rig.ok()) {
    state.SkipWithError("the driver link did not connect");
    return;
  }
  Kernel::KernelMessageContext events;
  events.paceMs = pace;
  tktest::RecordingIntake intake(tktest::RecordingIntake::Keep::kCounts);
  Kernel::StartKernelMessageThread(&events);
  (void)Kernel::RegisterProcessMessages(&events);
  KernelComms::SyncHandlerDescription description;
  description.preCallback = &Allow;
  description.enabled = true;
  description.name = "fileScore";
  KernelComms::HandlerId id{};
  if (decider) {
    (void)KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS, &description,
                                                                 &id);
  }
  std::vector<double> micros;
  uint64_t pid = 10000;
  for (auto _ : state) {
    kernelemu::ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = 133000000000000000ull + pid;
    facts.image_path = u"\\Device\\HarddiskVolume3\\Windows\\System32\\notepad.exe";
    kernelemu::CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = facts.image_path;
    notice.command_line = u"notepad.exe C:\\notes.txt";
    const auto begin = std::chrono::steady_clock::now();
    const kernelemu::NTSTATUS status = rig.host().InjectProcessCreate(facts, notice);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (status != 0) state.SkipWithError("the creation was refused");
    pid += 4;
  }
  // Every creation's record handed on, then the thread's counts.
  const size_t creations = micros.size();
  while (intake.Delivered() < creations) std::this_thread::yield();
  const double taken = static_cast<double>(events.taken.load());
  const double wakes = static_cast<double>(events.wakes.load());
  Kernel::UnregisterProcessMessages(&events);
  Kernel::StopKernelMessageThread(&events);
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["entries_per_exec"] = taken / static_cast<double>(creations);
    state.counters["wakes_per_exec"] = wakes / static_cast<double>(creations);
  }
}
void BM_ProcessCreationVerdict(benchmark::State& state) { MeasureCreations(state, true); }
BENCHMARK(BM_ProcessCreationVerdict)->Iterations(3000)->UseRealTime();
void BM_ProcessCreationVerdictEventsAlone(benchmark::State& state) {
  MeasureCreations(state, false);
}
BENCHMARK(BM_ProcessCreationVerdictEventsAlone)->Iterations(3000)->UseRealTime();
// The same with the kernel-message thread paced as the events feature's is.
void BM_ProcessCreationVerdictEventsAlonePaced(benchmark::State& state) {
  MeasureCreations(state, false, Kernel::kKernelMessagePaceMs);
}
BENCHMARK(BM_ProcessCreationVerdictEventsAlonePaced)->Iterations(3000)->UseRealTime();

std::atomic<uint64_t> g_received{0};
void Count(const uint8_t*, uint64_t) { g_received.fetch_add(1); }

void BM_AsyncMessagesIntoTheKernelQueue(benchmark::State& state) {
  tkbench::ConnectedHost rig("driver-link-bench");
  if (!rig.ok()) {
    state.SkipWithError("the driver link did not connect");
    return;
  }
  // The events feature's callback copies each message into the
  // kernel-message queue, drained by its thread (registry entries build
  // nothing, so the queue itself is measured).
  Kernel::KernelMessageContext events;
  Kernel::StartKernelMessageThread(&events);
  (void)Kernel::SubscribeEntries(Kernel::kEntryRegistry, &events);
  (void)Kernel::SubscribeKind(Kernel::kEntryRegistry, &Count, 0);
  constexpr int kBatch = 2000;
  uint64_t sent = 0;
  const uint64_t dropped_before = CompletionPort::DroppedFull();
  g_received = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      wire::ProcessBody* body = windriver::AllocateBody();
      body->head.type = wire::ASYNC_REGISTRY;
      while (windriver::QueueAsyncMessage(body) != 0) std::this_thread::yield();
      ++sent;
    }
    while (g_received.load() + (CompletionPort::DroppedFull() - dropped_before) < sent) {
      std::this_thread::yield();
    }
  }
  Kernel::UnsubscribeKind(Kernel::kEntryRegistry, &Count, 0);
  Kernel::UnsubscribeEntries(Kernel::kEntryRegistry, &events);
  Kernel::StopKernelMessageThread(&events);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(g_received.load()), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(CompletionPort::DroppedFull() - dropped_before);
  state.counters["kernel_queue_dropped"] = static_cast<double>(events.dropped.load());
}
BENCHMARK(BM_AsyncMessagesIntoTheKernelQueue)->Iterations(10)->UseRealTime();

// A burst of 3000 messages while every asynchronous consumer is held: the
// queue keeps 1024 and counts the rest as dropped.
std::mutex g_gate_lock;
std::condition_variable g_gate;
bool g_open = false;
void Hold(const uint8_t*, uint64_t) {
  std::unique_lock guard(g_gate_lock);
  g_gate.wait(guard, [] { return g_open; });
  g_received.fetch_add(1);
}

void BM_BurstDrops(benchmark::State& state) {
  tkbench::ConnectedHost rig("driver-link-bench");
  if (!rig.ok()) {
    state.SkipWithError("the driver link did not connect");
    return;
  }
  (void)Kernel::SubscribeKind(Kernel::kEntryPipe, &Hold, 0);
  constexpr uint64_t kBurst = 3000;
  double dropped = 0;
  for (auto _ : state) {
    {
      std::lock_guard guard(g_gate_lock);
      g_open = false;
    }
    g_received = 0;
    const uint64_t before = CompletionPort::DroppedFull();
    for (uint64_t i = 0; i < kBurst; ++i) {
      wire::ProcessBody* body = windriver::AllocateBody();
      body->head.type = wire::ASYNC_PIPE;
      while (windriver::QueueAsyncMessage(body) != 0) std::this_thread::yield();
    }
    // Every message is either queued or dropped once the readers are idle.
    uint64_t held = 0;
    while ((held = CompletionPort::AsyncQueueSize()) + (CompletionPort::DroppedFull() - before) +
               CompletionPort::AsyncConsumerCount() <
           kBurst) {
      std::this_thread::yield();
    }
    dropped = static_cast<double>(CompletionPort::DroppedFull() - before);
    {
      std::lock_guard guard(g_gate_lock);
      g_open = true;
    }
    g_gate.notify_all();
    while (CompletionPort::AsyncQueueSize() > 0) std::this_thread::yield();
  }
  Kernel::UnsubscribeKind(Kernel::kEntryPipe, &Hold, 0);
  state.counters["burst"] = static_cast<double>(kBurst);
  state.counters["dropped"] = dropped;
}
BENCHMARK(BM_BurstDrops)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
