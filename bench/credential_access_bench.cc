// The credential-access monitor: the intake of one handle-access report
// (the handler the driver link's asynchronous consumers call, eight at a
// time), median and p99 in microseconds per report; and one classifier pass
// over a window of 100,000 recorded opens (the judged window and the one it
// clears both full), milliseconds per pass.
//   build/bench/credential_access_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Kernel/KernelEmu/kernel_process.h"
#include "bench/connected_host_rig.h"
#include "protections/credential/credential_access.h"
#include "protections/credential/credential_windows.h"

namespace {

constexpr uint32_t kLsa = 9000;

// The connected driver host, with the protected process known to the
// driver.
class Rig {
 public:
  Rig() {
    if (!connected_.ok()) return;
    kernelemu::ProcessFacts facts;
    facts.process_id = kLsa;
    facts.create_time = 133000000000000000ull;
    facts.image_path = u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe";
    kernelemu::CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = facts.image_path;
    notice.command_line = u"lsass.exe";
    ok_ = connected_.host().InjectProcessCreate(facts, notice) == 0;
  }
  bool ok() const { return ok_; }

 private:
  tkbench::ConnectedHost connected_{"credential-bench"};
  bool ok_ = false;
};

NimboStatus Discard(const std::shared_ptr<Event>&) { return kStatusSuccess; }

void Intake(benchmark::State& state) {
  Rig rig;
  CredentialAccess::SetProtectedPids({kLsa});
  if (!rig.ok() || CredentialAccess::Start(&Discard) != kStatusSuccess) {
    state.SkipWithError("the monitor did not start");
    return;
  }
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> micros(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Kernel::HandleRequest message;
        message.requestedAccess = 0x1410;  // PROCESS_VM_READ | query rights
        message.objectType = 1;
        message.requesterImage.text = u"\\Device\\HarddiskVolume3\\Windows\\System32\\taskmgr.exe";
        message.targetImage.text = u"\\Device\\HarddiskVolume3\\Windows\\System32\\svchost.exe";
        micros[t].reserve(kPerThread);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          // Eight programs opening many processes from many threads.
          message.requesterPid = 100 + t;
          message.requesterTid = 1000 + (i % 64);
          message.targetPid = i % 7 == 0 ? kLsa : 2000 + (i % 500);
          const auto begin = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(CredentialAccess::HandleMessage(message));
          micros[t].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                  .count());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<double>& one : micros) all.insert(all.end(), one.begin(), one.end());
  }
  (void)CredentialAccess::Stop(&Discard);
  CredentialAccess::SetProtectedPids({});
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["reports"] = static_cast<double>(all.size());
}
BENCHMARK(Intake)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 sources x 10 targets x 100 threads; every tenth source also opened
// the protected process from each of its threads.
void FillWindow(CredentialAccess::WindowRing& ring) {
  for (uint32_t source = 0; source < 100; ++source) {
    for (uint32_t target = 0; target < 10; ++target) {
      const bool lsa = source % 10 == 0 && target == 0;
      for (uint32_t tid = 0; tid < 100; ++tid) {
        auto request = std::make_shared<CredentialAccess::CredentialAccessRequest>();
        request->sourcePid = 1000 + source;
        request->sourceTid = 100000 + source * 100 + tid;
        request->targetPid = lsa ? kLsa : 5000 + target;
        request->desiredAccess = 0x10;
        request->handleType = 1;
        (void)ring.Add(request);
      }
    }
  }
}

void ClassifierPass(benchmark::State& state) {
  CredentialAccess::WindowRing ring({kLsa});
  FillWindow(ring);
  ring.Classify([](const CredentialAccess::RequestHandle&) {});
  FillWindow(ring);
  ring.Classify([](const CredentialAccess::RequestHandle&) {});
  size_t reported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillWindow(ring);
    state.ResumeTiming();
    ring.Classify([&](const CredentialAccess::RequestHandle&) { ++reported; });
  }
  state.counters["requests_per_window"] = static_cast<double>(ring.ThreadCount(ring.current() + 3));
  benchmark::DoNotOptimize(reported);
}
BENCHMARK(ClassifierPass)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
