// Network events from real loopback TCP connections, the whole road to the
// events queue: a child process in a network namespace of the benchmark's
// own opens connections to a listener of this process and later closes
// them; the driver host's live network feed sees each through conntrack
// and the socket tables and the driver reports it over the real port
// sockets; the driver link copies it into the kernel-message queue (the
// network source's registration), the process source's kernel-message
// thread builds the `NetworkEvent` and the events queue's entry takes it.
// A counting consumer stands in for the queue thread. Every connection is
// reported twice: its start and its end.
//
// Reports events per second and cpu_s_per_1k_events: the CPU seconds
// (getrusage of this process, user and system) per 1,000 events over the
// measured span. That covers the host's feed and driver, the driver link,
// the builders, the queue entry and the counting consumer, and also the
// listener thread that accepts and drains the connections (its own share
// is peer_cpu_s_per_1k_events); the connecting child is another process
// and is not counted. Needs root, the ip and nft tools; skips otherwise.
//   build/bench/network_events_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/network/netns_test_util.h"
#include "bench/live_bench_util.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_feature.h"
#include "eventlib/network_event.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "events/cache/process_table_test_util.h"
#include "events/queue/queue_hooks.h"
#include "events/sources/network/network_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_plugin_state.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"

namespace {

constexpr char kConntrackRules[] =
    "table inet tk {\n"
    "  chain out { type filter hook output priority 0; policy accept; ct state established "
    "accept; }\n"
    "}\n";

// Takes the events queue's events in place of the queue thread and counts
// the network events of the watched process.
class QueueCounter : public tkbench::WaitableCount {
 public:
  explicit QueueCounter(Events::EventsPluginState& state) : state_(state) {
    thread_ = std::thread([this] { Run(); });
  }
  ~QueueCounter() {
    stop_ = true;
    thread_.join();
  }
  QueueCounter(const QueueCounter&) = delete;
  QueueCounter& operator=(const QueueCounter&) = delete;

  // Counts afresh, the network events of `pid` alone.
  void Watch(uint32_t pid) {
    pid_ = 0;
    Reset();
    pid_ = pid;
  }
  uint64_t others() const { return others_.load(); }

 private:
  void Run() {
    std::vector<std::shared_ptr<Event>> taken;
    while (!stop_) {
      taken.clear();
      if (!state_.eventsQueue.PopManyFor(20, taken, 256)) continue;
      const uint32_t pid = pid_.load();
      uint64_t mine = 0;
      for (const auto& event : taken) {
        if (pid != 0 && event->EventType == NetworkEvent::kEventType && event->HasPid() &&
            event->GetPid() == pid) {
          ++mine;
        } else {
          ++others_;
        }
      }
      if (mine != 0) Add(mine);
    }
  }

  Events::EventsPluginState& state_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> pid_{0};
  std::atomic<uint64_t> others_{0};
  std::thread thread_;
};

// The events feature's process cache, kept off the system's processes; the
// connecting child is entered into it as the process source would.
tktest::TestProcessTable& StandInCacheTable() {
  static auto* const table = new tktest::TestProcessTable(tktest::TestProcessTable::Opens::kNone,
                                                          tktest::TestProcessTable::Listing::kNone);
  return *table;
}

// The host with its live network feed in the namespace, the kernel feature
// connected with process and network (loopback included) reports, and the
// process and network sources configured into the events queue.
class Rig {
 public:
  explicit Rig(const tktest::TestNetns& ns) : cache_(StandInCacheTable()) {
    char dir[] = "/tmp/tk-network-events-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error_ = "cannot make a run directory";
      return;
    }
    root_ = dir;
    winemu::SetSandboxRoot(root_);
    if (!ns.Nft(kConntrackRules, root_ + "/rules.nft")) {
      error_ = "cannot load the conntrack rule";
      return;
    }
    (void)Cron::Initialize();
    (void)Cron::GetInstance()->Start();
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_network_events = true;
    options.network_namespace = ns.path();
    std::string reason;
    if (host_.Start(options, &reason) != 0) {
      error_ = "the host did not start: " + reason;
      return;
    }
    host_started_ = true;
    winemu::SetKernelObjectDirectory(root_);
    PolicyKernel::KernelSettings kernel;
    kernel.connect = true;
    kernel.process = true;
    kernel.network = true;
    kernel.networkLoopback = true;
    Quorvel::QuorvelMap response;
    (void)Highreed::ConfigureKernel(&kernel, response);
    if (!CompletionPort::Connected()) {
      error_ = "the driver link did not connect";
      return;
    }
    state_.sourcesRunning.store(1);
    state_.settings.effectiveSourceWord.store(Events::kEventBitProcess | Events::kEventBitNetwork);
    Events::InstallProcessCacheHooks(state_, cache_);
    counter_ = std::make_unique<QueueCounter>(state_);
    // The processes that run already are not reported: the figure is the
    // network road's.
    Events::Sources::ProcessRuntime().reportRunningOverride =
        [](std::vector<std::shared_ptr<ProcessEvent>>&) { return kStatusSuccess; };
    if (Process().Start() != kStatusSuccess) {
      error_ = "the process source did not start";
      return;
    }
    process_started_ = true;
    Events::SourceSettings settings;
    settings.requestedWord = Events::SourceMask(Events::kSourceNetwork);
    Events::SourceStateReport report;
    report.effectiveWord = settings.requestedWord;
    if (Events::Sources::NetworkEventSource(state_).Configure(settings, report) != kStatusSuccess) {
      error_ = "the network source did not start: " + report.message;
      return;
    }
    network_started_ = true;
  }
  ~Rig() {
    if (network_started_) (void)Events::Sources::NetworkEventSource(state_).Stop();
    if (process_started_) (void)Process().Stop();
    Events::Sources::ProcessRuntime().reportRunningOverride = nullptr;
    counter_.reset();
    Highreed::Stop();
    if (host_started_) host_.Stop();
    Cron::Teardown();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  QueueCounter& counter() { return *counter_; }
  const driverhost::DriverHost& host() const { return host_; }
  uint64_t kernel_dropped() const {
    return Events::Sources::ProcessRuntime().kernel.dropped.load();
  }
  uint64_t queue_dropped() const { return state_.droppedEvents.load(); }

  // Enters the process as the process cache knows a started one.
  void EnterProcess(pid_t pid) {
    Events::CachedProcess entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(static_cast<uint32_t>(pid));
    entry->SetProcessPath(u"C:\\Tools\\bench-client.exe");
    entry->SetCreationTime(1);
    entry->SetUniquePid("bench-" + std::to_string(pid));
    (void)cache_.AddProcess(static_cast<uint32_t>(pid), entry);
  }

 private:
  Events::Sources::ProcessEventSource Process() {
    return Events::Sources::ProcessEventSource(state_, cache_);
  }

  std::string root_;
  std::string error_;
  driverhost::DriverHost host_;
  Events::EventsPluginState state_;
  Events::Cache::ProcessCache cache_;
  std::unique_ptr<QueueCounter> counter_;
  bool host_started_ = false;
  bool process_started_ = false;
  bool network_started_ = false;
};

// The highest descriptor number this process has open.
int HighestDescriptor() {
  int highest = 2;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  return highest;
}

// The listener's side of the connections; adds its own CPU time to `cpu`.
void Serve(int listener, int count, double* cpu) {
  const double before = tkbench::CpuSeconds(RUSAGE_THREAD);
  tktest::AcceptThenDrain(listener, count);
  *cpu = tkbench::CpuSeconds(RUSAGE_THREAD) - before;
}

void BM_LiveNetworkEvents(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  tktest::TestNetns ns;
  std::string reason;
  if (!ns.Create(&reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  // The listener holds every accepted connection at once.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted_files = static_cast<rlim_t>(connections) * 2 + 256;
  if (files.rlim_cur < wanted_files) {
    files.rlim_cur = files.rlim_max < wanted_files ? files.rlim_max : wanted_files;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Rig rig(ns);
  if (!rig.ok()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  uint16_t port = 0;
  int listener = -1;
  std::thread([&] {
    if (ns.Enter()) listener = tktest::Listen("127.0.0.1", &port);
  }).join();
  if (listener < 0) {
    state.SkipWithError("cannot listen in the namespace");
    return;
  }
  const uint64_t per_run = 2ull * static_cast<uint64_t>(connections);
  std::vector<int> client_fds(static_cast<size_t>(connections), -1);
  uint64_t events = 0;
  double cpu = 0;
  double peer_cpu = 0;
  double seconds_total = 0;
  bool failed = false;
  for (auto _ : state) {
    int start[2], go[2];
    if (pipe(start) != 0) break;
    if (pipe(go) != 0) {
      close(start[0]);
      close(start[1]);
      break;
    }
    // The connections come from another process: the agent's own are
    // never reported. Each stays open until every start is reported, then
    // all close. The child inherits this process's descriptors (the host's
    // and the agent's, some 80 of them): its limit leaves room for them
    // besides its connections, or its last connections fail for want of
    // descriptors and it ends, closing all of them before a feed that
    // runs behind (on one CPU) has found their owner.
    const rlim_t child_limit =
        static_cast<rlim_t>(HighestDescriptor()) + 1 + static_cast<rlim_t>(connections) + 64;
    const pid_t child = tktest::ChildIn(ns, [&] {
      close(listener);
      const rlimit child_files{child_limit, child_limit};
      setrlimit(RLIMIT_NOFILE, &child_files);
      if (!tktest::AwaitSignal(start[0])) return 1;
      if (!tktest::ConnectAll(port, connections, 100, client_fds.data())) return 2;
      if (!tktest::AwaitSignal(go[0])) return 3;
      for (int fd : client_fds) close(fd);
      pause();  // stays known until every report is in
      return 0;
    });
    if (child < 0) {
      state.SkipWithError("cannot fork the client");
      failed = true;
      break;
    }
    tktest::ChildGuard guard(child);
    rig.EnterProcess(child);
    rig.counter().Watch(static_cast<uint32_t>(child));
    double serve_cpu = 0;
    const double cpu_before = tkbench::CpuSeconds(RUSAGE_SELF);
    const auto begin = std::chrono::steady_clock::now();
    std::thread server(Serve, listener, connections, &serve_cpu);
    tktest::Signal(start[1]);
    const bool opened = rig.counter().WaitFor(static_cast<uint64_t>(connections));
    tktest::Signal(go[1]);
    const bool all = opened && rig.counter().WaitFor(per_run);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double spent = tkbench::CpuSeconds(RUSAGE_SELF) - cpu_before;
    if (!opened) {
      // The server waits for connections that never came.
      shutdown(listener, SHUT_RD);
    }
    server.join();
    for (int fd : {start[0], start[1], go[0], go[1]}) close(fd);
    state.SetIterationTime(seconds);
    if (!all) {
      // What the road saw, to tell a flow the feed never saw from one lost
      // on the way to the queue, and a client that gave up (its exit
      // status: 2 when a connection failed) from one still holding them.
      int client_status = 0;
      const bool ended = waitpid(child, &client_status, WNOHANG) == child;
      if (ended) guard.Release();  // reaped: its pid is no longer the child's
      const std::string client =
          ended && WIFEXITED(client_status)
              ? "the client ended with " + std::to_string(WEXITSTATUS(client_status))
              : "the client holds its connections";
      state.SkipWithError(
          ("not every connection was reported (" + client + "; " +
           std::to_string(rig.counter().count()) + " of " + std::to_string(per_run) +
           " events; flows seen " + std::to_string(rig.host().network_feed().flows_seen()) +
           ", sockets closed " + std::to_string(rig.host().network_feed().sockets_closed()) +
           ", other events " + std::to_string(rig.counter().others()) + ", kernel queue dropped " +
           std::to_string(rig.kernel_dropped()) + ", events queue dropped " +
           std::to_string(rig.queue_dropped()) + ")")
              .c_str());
      failed = true;
      break;
    }
    events += rig.counter().count();
    cpu += spent;
    peer_cpu += serve_cpu;
    seconds_total += seconds;
  }
  close(listener);
  if (failed || events == 0) return;
  const double thousands = static_cast<double>(events) / 1000.0;
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["events_per_s"] = static_cast<double>(events) / seconds_total;
  state.counters["cpu_s_per_1k_events"] = cpu / thousands;
  state.counters["peer_cpu_s_per_1k_events"] = peer_cpu / thousands;
  state.counters["other_events"] = static_cast<double>(rig.counter().others());
  state.counters["kernel_queue_dropped"] = static_cast<double>(rig.kernel_dropped());
  state.counters["events_queue_dropped"] = static_cast<double>(rig.queue_dropped());
  state.counters["flows_seen"] = static_cast<double>(rig.host().network_feed().flows_seen());
}
BENCHMARK(BM_LiveNetworkEvents)
    ->Arg(1000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
