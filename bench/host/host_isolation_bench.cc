// Host isolation: one pass of the allowed-process refresh over 2,000
// processes into a connected in-process driver host (the list computed and
// sent every pass), and, as root, the time from an isolate action's
// arrival (its file written, read back as the policy manager merges it,
// the section read and applied) to the first connection the driver host
// refuses inside a network namespace the benchmark makes.
//   taskset -c N build/bench/host_isolation_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Kernel/DriverHost/network/netns_test_util.h"
#include "bench/connected_host_rig.h"
#include "host/containment/isolation/host_isolation.h"
#include "host/containment/isolation/host_isolation_action.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/global_config.h"

namespace {

std::vector<HostIsolation::ProcessEntry> TwoThousandProcesses() {
  std::vector<HostIsolation::ProcessEntry> processes;
  processes.push_back({1000, 4, u"tarnvik-agent.exe"});
  for (uint64_t pid = 2000; processes.size() < 2000; pid += 4) {
    const uint64_t parent = pid % 100 == 0 ? 1000 : 4;  // every 25th a child of the agent
    processes.push_back({pid, parent, pid % 400 == 0 ? u"Browser.exe" : u"svchost.exe"});
  }
  return processes;
}

// The driver link with a fixed process list.
class FixedProcesses final : public HostIsolation::LinkedSystem {
 public:
  explicit FixedProcesses(std::vector<HostIsolation::ProcessEntry> processes)
      : processes_(std::move(processes)) {}
  std::vector<HostIsolation::ProcessEntry> Processes() override { return processes_; }

 private:
  const std::vector<HostIsolation::ProcessEntry> processes_;
};

std::shared_ptr<PolicyConfig::HostIsolationSection> Section(bool enabled,
                                                            std::vector<std::string> names) {
  auto section = std::make_shared<PolicyConfig::HostIsolationSection>();
  section->enabled = enabled;
  section->isolationSwitchA = section->isolationSwitchB = true;
  section->allowedByAdvancedPolicy = true;
  for (const std::string& name : names) section->allowedProcesses.emplace_back(name);
  return section;
}

void BM_AllowedProcessRefresh(benchmark::State& state) {
  tkbench::ConnectedHost rig("isolation-refresh");
  if (!rig.ok()) {
    state.SkipWithError("the driver host did not connect");
    return;
  }
  HostIsolation::TEST_Reset();
  HostIsolation::MarkSupported();
  (void)HostIsolation::UseSystem(std::make_shared<FixedProcesses>(TwoThousandProcesses()));
  HostIsolation::OnAgentConnection(1000);
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  (void)HostIsolation::Configure(Section(true, {"browser.exe"}), artifacts, response);
  size_t allowed = 0;
  for (auto _ : state) {
    HostIsolation::RefreshAllowedProcesses(true);
    allowed = HostIsolation::GetStatusForTesting().cachedPids.size();
  }
  state.counters["allowed"] = static_cast<double>(allowed);
  (void)HostIsolation::Configure(Section(false, {}), artifacts, response);
  (void)HostIsolation::UseSystem(nullptr);
  HostIsolation::TEST_Reset();
}
BENCHMARK(BM_AllowedProcessRefresh)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_IsolateActionToFirstRefusal(benchmark::State& state) {
  tktest::TestNetns ns, peer;
  std::string reason;
  if (!ns.Create(&reason) || !peer.Create(&reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  if (!tktest::LinkNamespaces(ns, "10.253.0.1", peer, "10.253.0.2") ||
      !ns.Exec("iptables -A OUTPUT -p tcp -d 10.253.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
               "--queue-num 0")) {
    state.SkipWithError("cannot link the namespaces or set the queue rule");
    return;
  }
  tkbench::ConnectedHost rig("isolation-action", [&](driverhost::HostOptions& options) {
    options.network_namespace = ns.path();
    options.isolation_queue = 0;
  });
  if (!rig.ok()) {
    state.SkipWithError("the driver host did not connect");
    return;
  }
  HostIsolation::TEST_Reset();
  HostIsolation::MarkSupported();
  PolicyConfig::ArtifactMap artifacts;
  for (auto _ : state) {
    Quorvel::QuorvelMap released;
    (void)HostIsolation::Configure(Section(false, {}), artifacts, released);
    // A process in the namespace that tries one connection when told.
    int go[2];
    if (pipe(go) != 0) break;
    const pid_t child = tktest::ChildIn(ns, [&] {
      if (!tktest::AwaitSignal(go[0])) return 3;
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = tktest::Address("10.253.0.2", 9);
      return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : 1;
    });
    const uint64_t before = rig.host().isolation_queue().dropped();
    const auto start = std::chrono::steady_clock::now();
    Quorvel::QuorvelMap none, policy, response;
    (void)HostIsolationResponseAction::Receive(none, "isolate");
    (void)GlobalConfig::LoadActionConfiguration(policy);
    auto section = std::make_shared<PolicyConfig::HostIsolationSection>();
    PolicyConfig::PolicyState parsed;
    (void)section->Read(policy, response, parsed, artifacts);
    (void)HostIsolation::Configure(section, artifacts, response);
    tktest::Signal(go[1]);
    const auto limit = start + std::chrono::seconds(10);
    while (rig.host().isolation_queue().dropped() == before &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(go[0]);
    close(go[1]);
  }
  Quorvel::QuorvelMap released;
  (void)HostIsolation::Configure(Section(false, {}), artifacts, released);
  HostIsolation::TEST_Reset();
}
BENCHMARK(BM_IsolateActionToFirstRefusal)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
