// The credential-access monitor: the intake of one handle-access report
// (the handler the driver link's asynchronous consumers call, eight at a
// time), median and p99 in microseconds per report; and one classifier pass
// over a window of 100,000 recorded opens (the judged window and the one it
// clears both full), milliseconds per pass; and, as root, 100,000
// process_vm_readv calls of one process on another, unprotected one, with
// the agent watching (the driver host's handle-open feed and the monitor
// running, the credential store protected) and without it: the agent's CPU
// seconds over the loop and the loop's rate against the rate without it
// (the median over loops run in turns with and without the agent).
//   build/bench/credential_access_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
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

// A child that waits until it is killed.
pid_t Waiter() {
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  return child;
}

void EndChild(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

const uint64_t kReadWord = 0x5eed;

// Seconds a child takes for `calls` reads of 8 bytes of `target` (forked
// from this program, so the word lies at the same address); negative when
// a read failed.
double TimedReads(pid_t target, int calls) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    uint64_t word = 0;
    iovec local{&word, sizeof word};
    iovec remote{const_cast<uint64_t*>(&kReadWord), sizeof word};
    const auto begin = std::chrono::steady_clock::now();
    double seconds = 0;
    for (int i = 0; i < calls; ++i) {
      if (process_vm_readv(target, &local, 1, &remote, 1, 0) != sizeof word) seconds = -1;
    }
    if (seconds == 0) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    (void)!write(pipe_fds[1], &seconds, sizeof seconds);
    _exit(0);
  }
  close(pipe_fds[1]);
  double seconds = -1;
  if (read(pipe_fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return seconds;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One loop with the agent watching: the driver host with its handle-open
// feed in this process, the service's monitor started with the credential
// store protected. The agent's CPU over the loop into *cpu; the loop's
// seconds, negative when the agent did not start (the reason in *error).
double WatchedReads(pid_t store, pid_t target, int calls, double* cpu, uint64_t* recorded,
                    std::string* error) {
  tkbench::ConnectedHost connected("credential-reads", [](driverhost::HostOptions& options) {
    options.live_handle_opens = true;
  });
  kernelemu::ProcessFacts facts;
  facts.process_id = static_cast<uint64_t>(store);
  facts.create_time = 133000000000000000ull;
  facts.image_path = u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe";
  kernelemu::CreateNotice notice;
  notice.parent_process_id = 4;
  notice.image_file_name = facts.image_path;
  CredentialAccess::SetProtectedPids({static_cast<uint32_t>(store)});
  if (!connected.ok() || connected.host().InjectProcessCreate(facts, notice) != 0 ||
      !connected.host().handle_open_feed().running() ||
      CredentialAccess::Start(&Discard) != kStatusSuccess) {
    *error = "the agent did not start: " + connected.host().live_feed_note();
    CredentialAccess::SetProtectedPids({});
    return -1;
  }
  const uint64_t before = CredentialAccess::RequestsRecorded();
  const double started = CpuSeconds();
  const double seconds = TimedReads(target, calls);
  *cpu = CpuSeconds() - started;
  *recorded += CredentialAccess::RequestsRecorded() - before;
  (void)CredentialAccess::Stop(&Discard);
  CredentialAccess::SetProtectedPids({});
  return seconds;
}

void UnprotectedReads(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the handle-open feed needs root");
    return;
  }
  constexpr int kCalls = 100000;
  const pid_t store = Waiter();
  const pid_t target = Waiter();
  // Without the agent and with it, in turns, so that each pair of loops
  // meets the machine's load alike: the median of the pairs' rate ratios,
  // and the best loop of each.
  double alone = 1e9;
  double watched = 1e9;
  double agent_cpu = 1e9;
  std::vector<double> ratios;
  uint64_t recorded = 0;
  std::string error;
  for (auto _ : state) {
    const double bare = TimedReads(target, kCalls);
    double cpu = 0;
    const double seconds = WatchedReads(store, target, kCalls, &cpu, &recorded, &error);
    if (seconds < 0) break;
    if (bare > 0) {
      alone = std::min(alone, bare);
      ratios.push_back(bare / seconds);
    }
    watched = std::min(watched, seconds);
    agent_cpu = std::min(agent_cpu, cpu);
  }
  std::sort(ratios.begin(), ratios.end());
  EndChild(store);
  EndChild(target);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["agent_cpu_s"] = agent_cpu;
  state.counters["calls_per_s_alone"] = kCalls / alone;
  state.counters["calls_per_s_watched"] = kCalls / watched;
  state.counters["rate_ratio_best"] = alone / watched;
  if (!ratios.empty()) state.counters["rate_ratio"] = ratios[ratios.size() / 2];
  state.counters["opens_recorded"] = static_cast<double>(recorded);
}
BENCHMARK(UnprotectedReads)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
