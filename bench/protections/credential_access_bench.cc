// The credential-access monitor: the intake of one handle-access report
// (the handler the driver link's asynchronous consumers call, eight at a
// time), median and p99 in microseconds per report; and one classifier pass
// over a window of 100,000 recorded opens (the judged window and the one it
// clears both full), milliseconds per pass; and, as root, 100,000
// process_vm_readv calls of one process on another, unprotected one, with
// the agent watching (the driver host's handle-open feed and the monitor
// running, the credential store protected) and without it: the agent's CPU
// seconds over the loop and the loop's rate against the rate without it,
// the median and quartiles over pairs of loops run in turns with and
// without the agent. The loop runs alone on the last CPU this program may
// use, the agent on the others, so that the agent's threads do not take
// the loop's CPU; the rate is given by the wall clock (rate_ratio) and by
// the loop's own CPU time (cpu_ratio, which the machine's other load
// disturbs least). others_tracing_syscalls counts the system-call tracing
// programs other processes kept attached meanwhile: the figure is the
// agent's cost only where it is 0.
//   taskset -c 2-5 build/bench/credential_access_bench --benchmark_filter=UnprotectedReads
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/KernelEmu/kernel_process.h"
#include "bench/connected_host_rig.h"
#include "protections/credential/credential_access.h"
#include "protections/credential/credential_windows.h"

#if TK_HAVE_BPF
#include <bpf/bpf.h>
#endif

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

// The loop's CPU and the agent's: the last CPU this program may use, and
// the others (none when it may use one only).
struct Cpus {
  cpu_set_t loop;
  cpu_set_t agent;
  cpu_set_t all;
  bool apart = false;
};

Cpus SplitCpus() {
  Cpus cpus;
  CPU_ZERO(&cpus.loop);
  CPU_ZERO(&cpus.agent);
  CPU_ZERO(&cpus.all);
  if (sched_getaffinity(0, sizeof cpus.all, &cpus.all) != 0) return cpus;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus.all)) last = cpu;
  }
  if (last < 0) return cpus;
  CPU_SET(last, &cpus.loop);
  cpus.agent = cpus.all;
  CPU_CLR(last, &cpus.agent);
  cpus.apart = CPU_COUNT(&cpus.agent) > 0;
  if (!cpus.apart) cpus.agent = cpus.all;
  return cpus;
}

// One loop's wall-clock seconds and its own CPU seconds; negative when a
// read failed.
struct LoopTime {
  double wall = -1;
  double cpu = -1;
};

double Since(clockid_t clock, const timespec& begin) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec - begin.tv_sec) +
         static_cast<double>(now.tv_nsec - begin.tv_nsec) / 1e9;
}

// A child on `cpu` makes `calls` reads of 8 bytes of `target` (forked from
// this program, so the word lies at the same address), after a few to warm
// up.
LoopTime TimedReads(pid_t target, int calls, const cpu_set_t& cpu) {
  LoopTime time;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return time;
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    (void)sched_setaffinity(0, sizeof cpu, &cpu);
    uint64_t word = 0;
    iovec local{&word, sizeof word};
    iovec remote{const_cast<uint64_t*>(&kReadWord), sizeof word};
    bool failed = false;
    for (int i = 0; i < calls / 50; ++i) {
      failed |= process_vm_readv(target, &local, 1, &remote, 1, 0) != sizeof word;
    }
    timespec wall{};
    timespec own{};
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    for (int i = 0; i < calls; ++i) {
      failed |= process_vm_readv(target, &local, 1, &remote, 1, 0) != sizeof word;
    }
    LoopTime measured;
    measured.cpu = Since(CLOCK_THREAD_CPUTIME_ID, own);
    measured.wall = Since(CLOCK_MONOTONIC, wall);
    if (failed) measured = LoopTime{};
    (void)!write(pipe_fds[1], &measured, sizeof measured);
    _exit(0);
  }
  close(pipe_fds[1]);
  if (read(pipe_fds[0], &time, sizeof time) != sizeof time) time = LoopTime{};
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return time;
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
// times, negative when the agent did not start (the reason in *error).
LoopTime WatchedReads(pid_t store, pid_t target, int calls, const cpu_set_t& loop_cpu, double* cpu,
                      uint64_t* recorded, std::string* error) {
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
    return LoopTime{};
  }
  // The monitor's start named the store to the driver, and so to the feed:
  // its program is attached for the loop.
  const std::vector<uint32_t> watched = connected.host().handle_open_feed().targets();
  if (std::find(watched.begin(), watched.end(), static_cast<uint32_t>(store)) == watched.end()) {
    *error = "the handle-open feed was not told the protected process";
    (void)CredentialAccess::Stop(&Discard);
    CredentialAccess::SetProtectedPids({});
    return LoopTime{};
  }
  const uint64_t before = CredentialAccess::RequestsRecorded();
  const double started = CpuSeconds();
  const LoopTime seconds = TimedReads(target, calls, loop_cpu);
  *cpu = CpuSeconds() - started;
  *recorded += CredentialAccess::RequestsRecorded() - before;
  (void)CredentialAccess::Stop(&Discard);
  CredentialAccess::SetProtectedPids({});
  return seconds;
}

// The eBPF links of other processes that put every system call of the
// machine on the kernel's traced path: raw or typed tracepoints of the
// system calls' entry or exit, and programs on perf tracepoints (the
// system calls' own, in practice). While one is there the loop without the
// agent pays that path too, and the ratio compares two taxed loops.
int OthersTracingSystemCalls() {
  int count = 0;
#if TK_HAVE_BPF
  uint32_t id = 0;
  while (bpf_link_get_next_id(id, &id) == 0) {
    const int fd = bpf_link_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_link_info info{};
    uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0) {
      if (info.type == BPF_LINK_TYPE_RAW_TRACEPOINT) {
        char name[32] = {};
        info = bpf_link_info{};
        info.raw_tracepoint.tp_name = reinterpret_cast<uint64_t>(name);
        info.raw_tracepoint.tp_name_len = sizeof name;
        length = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0 &&
            (std::strcmp(name, "sys_enter") == 0 || std::strcmp(name, "sys_exit") == 0)) {
          ++count;
        }
      } else if (info.type == BPF_LINK_TYPE_PERF_EVENT) {
        const int program = bpf_prog_get_fd_by_id(info.prog_id);
        bpf_prog_info about{};
        uint32_t about_length = sizeof about;
        if (program >= 0 && bpf_obj_get_info_by_fd(program, &about, &about_length) == 0 &&
            about.type == BPF_PROG_TYPE_TRACEPOINT) {
          ++count;
        }
        if (program >= 0) close(program);
      }
    }
    close(fd);
  }
#endif
  return count;
}

// The median of `values` as the counter `name`, the quartiles beside it.
void Quartiles(benchmark::State& state, const std::string& name, std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  state.counters[name] = values[values.size() / 2];
  state.counters[name + "_p25"] = values[values.size() / 4];
  state.counters[name + "_p75"] = values[values.size() * 3 / 4];
}

void UnprotectedReads(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the handle-open feed needs root");
    return;
  }
  constexpr int kCalls = 100000;
  const Cpus cpus = SplitCpus();
  const int others_before = OthersTracingSystemCalls();
  // The agent's threads start on the agent's CPUs; the loop's child moves
  // to its own.
  (void)sched_setaffinity(0, sizeof cpus.agent, &cpus.agent);
  const pid_t store = Waiter();
  const pid_t target = Waiter();
  // Without the agent and with it, in turns, so that each pair of loops
  // meets the machine's load alike: the pairs' rate ratios, and the best
  // loop of each.
  double alone = 1e9;
  double watched = 1e9;
  double agent_cpu = 1e9;
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  std::vector<double> agent_cpus;
  uint64_t recorded = 0;
  std::string error;
  for (auto _ : state) {
    const LoopTime bare = TimedReads(target, kCalls, cpus.loop);
    double cpu = 0;
    const LoopTime seen = WatchedReads(store, target, kCalls, cpus.loop, &cpu, &recorded, &error);
    if (seen.wall <= 0) {
      if (error.empty()) error = "a read of the unprotected process failed";
      break;
    }
    if (bare.wall > 0) {
      alone = std::min(alone, bare.wall);
      ratios.push_back(bare.wall / seen.wall);
      cpu_ratios.push_back(bare.cpu / seen.cpu);
    }
    watched = std::min(watched, seen.wall);
    agent_cpu = std::min(agent_cpu, cpu);
    agent_cpus.push_back(cpu);
  }
  EndChild(store);
  EndChild(target);
  (void)sched_setaffinity(0, sizeof cpus.all, &cpus.all);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["loop_cpu_apart"] = cpus.apart ? 1 : 0;
  // Not 0: the figure is not the loop's cost against an untraced machine.
  state.counters["others_tracing_syscalls"] = std::max(others_before, OthersTracingSystemCalls());
  state.counters["agent_cpu_s_min"] = agent_cpu;
  Quartiles(state, "agent_cpu_s", agent_cpus);
  state.counters["calls_per_s_alone"] = kCalls / alone;
  state.counters["calls_per_s_watched"] = kCalls / watched;
  state.counters["rate_ratio_best"] = alone / watched;
  Quartiles(state, "rate_ratio", ratios);
  Quartiles(state, "cpu_ratio", cpu_ratios);
  state.counters["opens_recorded"] = static_cast<double>(recorded);
}
BENCHMARK(UnprotectedReads)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
