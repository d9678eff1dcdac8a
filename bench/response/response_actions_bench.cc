// The response-action feature's costs, in a sandbox of its own:
//  - BM_IdleFeature: the feature configured with its nine worker threads
//    polling and nothing queued, for 10 s of real time. Counters: cpu_pct
//    (per cent of one core used by the whole process) and wakeups_per_s
//    (context switches of the nine workers per second).
//  - BM_ReadToAck: a signed action of the test-only kind written by the
//    local management agent of testing/, read by the real agent link and
//    queued by the feature, until the agent holds its acknowledgement
//    (agent id known). Counters p50_ms and p99_ms over the iterations.
//  - BM_SaveState: one state save of a transaction (staging file, flush,
//    rename) on the real file system.
//  - BM_FinishToOutput: Finish of an accepted transaction until its response
//    is in the output intake's hands (the directory removal included).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_comms.h"
#include "bench/live_bench_util.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/process_identity.h"
#include "responseactions/cancel_action.h"
#include "responseactions/probe_kind_test_util.h"
#include "rules/common_schema/agent_state.h"
#include "testing/agent_peer.h"
#include "testing/policy_signer.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr char kAgentId[] = "bench-agent";

// A sandbox root of its own for the whole program, removed at exit.
struct Sandbox {
  Sandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tk-ra-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) root = tmpl;
    winemu::SetSandboxRoot(root);
    ProcessIdentity::SetAgentId(kAgentId);
    Agent::SetDataStreams({{14, "logs"}}, {{14, "endpoint.action.responses"}}, {{14, "default"}});
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};
Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

std::atomic<uint64_t> g_sent{0};
NimboStatus CountSent(const Quorvel::QuorvelMap&, uint32_t) {
  g_sent.fetch_add(1);
  return kStatusSuccess;
}

void StartFeature(tkprobe::ProbeKind& probe) {
  ResponseActions::ResetForTesting();
  (void)ResponseActions::Start();
  probe.Install();
  auto section = std::make_shared<PolicyConfig::ResponseActionsSection>();
  section->scanMaxPendingActions = 1000000;
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  (void)ResponseActions::OnConfiguration(section, artifacts, response);
}

void StopFeature(tkprobe::ProbeKind& probe) {
  ResponseActions::Stop();
  probe.Uninstall();
  ResponseActions::Cancel::UninstallCancelAction();
  PolicyConfig::GetInstance().ClearConfigCallbacks();
  ResponseActions::ResetForTesting();
}

// The context switches of the threads whose names start with
// "responseActions".
uint64_t WorkerSwitches() {
  uint64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::ifstream(base + "/comm") >> name;
    if (name.rfind("responseActions", 0) != 0 && name.rfind("responseAction", 0) != 0) continue;
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(tasks);
  return total;
}

void BM_IdleFeature(benchmark::State& state) {
  (void)TheSandbox();
  tkprobe::ProbeKind probe;
  StartFeature(probe);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the threads settle
  double cpu = 0;
  double wakeups = 0;
  for (auto _ : state) {
    const uint64_t switches = WorkerSwitches();
    const double before = tkbench::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = (tkbench::CpuSeconds() - before) / seconds * 100.0;
    wakeups = static_cast<double>(WorkerSwitches() - switches) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["cpu_pct"] = cpu;
  state.counters["wakeups_per_s"] = wakeups;
  StopFeature(probe);
}
BENCHMARK(BM_IdleFeature)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ReadToAck(benchmark::State& state) {
  (void)TheSandbox();
  Vault::ResetForTesting();
  VaultConfig::ResetForTesting();
  AgentComms::ResetForTesting();
  tktest::PolicySigner signer;
  SignedPolicy::SetVerificationKey(signer.PublicKeyDer());
  tktest::ScopedPolicyHost host;
  host->send = &CountSent;
  tktest::AgentPeerOptions options;
  options.token = "bench-" + std::to_string(getpid());
  tktest::AgentPeer peer(options);
  if (!peer.Start()) {
    state.SkipWithError("the agent peer did not start");
    return;
  }
  tkprobe::ProbeKind probe;
  StartFeature(probe);
  (void)AgentComms::Start();
  (void)AgentComms::StartConnectionThread();
  if (!peer.WaitFor([](const auto&, const auto& responses) { return !responses.empty(); })) {
    state.SkipWithError("the link did not connect");
  }
  std::vector<double> latencies;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "ack-" + std::to_string(n++);
    const std::string data =
        R"({"command":"test-probe","comment":"","parameters":{"payload":"p"}})";
    const std::string signed_data =
        R"({"action_id":")" + id + R"(","agents":[")" + kAgentId + R"("],"data":)" + data + "}";
    proto::ActionRequest request;
    request.set_id(id);
    request.set_params(R"({"id":")" + id + R"(","data":)" + data + R"(,"signed":{"data":")" +
                       tktest::PolicySigner::Base64(signed_data) + R"(","signature":")" +
                       signer.SignBase64(signed_data) + R"("}})");
    const auto start = std::chrono::steady_clock::now();
    peer.SendAction(request);
    (void)peer.WaitFor([&](const auto&, const auto& responses) {
      return !responses.empty() && responses.back().id() == id;
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    latencies.push_back(seconds * 1000.0);
    state.SetIterationTime(seconds);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] =
        latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  (void)AgentComms::Stop();
  peer.Stop();
  StopFeature(probe);
  AgentComms::ResetForTesting();
  SignedPolicy::SetVerificationKey({});
}
BENCHMARK(BM_ReadToAck)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<tkprobe::ProbeTransaction> NewRecord(const std::string& id) {
  auto record = std::make_shared<tkprobe::ProbeTransaction>(
      ResponseActions::TransactionDirectory(tkprobe::kProbeCommand, id));
  record->actionId = id;
  record->startedAt = "2026-01-01T00:00:00.000Z";
  record->comment = "benchmark";
  record->payload = std::string(200, 'p');
  record->state = 2;
  return record;
}

void BM_SaveState(benchmark::State& state) {
  (void)TheSandbox();
  auto record = NewRecord("save-bench");
  (void)winemu::CreateDirectoryW(record->directory.c_str(), nullptr);
  for (auto _ : state) {
    if (record->SaveState() != kStatusSuccess) state.SkipWithError("save failed");
  }
  (void)record->RemoveData();
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMicrosecond);

void BM_FinishToOutput(benchmark::State& state) {
  (void)TheSandbox();
  tktest::ScopedPolicyHost host;
  host->send = &CountSent;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto record = NewRecord("finish-" + std::to_string(n++));
    (void)winemu::CreateDirectoryW(record->directory.c_str(), nullptr);
    (void)record->SaveState();
    const uint64_t sent = g_sent.load();
    state.ResumeTiming();
    (void)record->Finish(kStatusSuccess, false);
    if (g_sent.load() != sent + 1) state.SkipWithError("no response reached the output");
  }
}
BENCHMARK(BM_FinishToOutput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
