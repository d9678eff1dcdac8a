// The process actions and the scan walk, on this host:
//  - BM_RunningProcesses: one "running-processes" action on the calling
//    thread (as the actions thread runs it), enumeration, entity ids and the
//    response handed to the output intake, with sleeping children added
//    until the listing shows 500 processes. Counter processes: how many were
//    listed.
//  - BM_KillProcess: one "kill-process" action by pid against a fresh
//    sleeping child, from the call until the child is seen ended (its
//    zombie state); the child's start and reap are outside the timing.
//  - BM_ScanWalk: a "scan" of a tree of 20,000 files on tmpfs (/dev/shm)
//    through the scan worker with a classifier that only counts; the time
//    is that of the walk, from the first file handed to classification to
//    the last. Counter files_per_s.
//  - BM_ProcessDump256MiB: the full-memory minidump of a child that holds
//    256 MiB of touched memory (the process type of "memory-dump"), written
//    by the platform's dump writer into the sandbox; bytes_per_second is
//    the dump file's size over the time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process_dump.h"
#include "platform/process/process_test_util.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/process_identity.h"
#include "responseactions/feature_state.h"
#include "responseactions/process/process_operation.h"
#include "responseactions/scan/scan_action.h"
#include "rules/common_schema/agent_state.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"

namespace {

std::atomic<uint64_t> g_sent{0};
NimboStatus CountSent(const Quorvel::QuorvelMap&, uint32_t) {
  g_sent.fetch_add(1);
  return kStatusSuccess;
}

// A sandbox and the identity a response needs, for the whole program.
struct Setup {
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tk-pa-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) root = tmpl;
    winemu::SetSandboxRoot(root);
    ProcessIdentity::SetAgentId("bench-agent");
    Agent::SetDataStreams({{14, "logs"}}, {{14, "endpoint.action.responses"}}, {{14, "default"}});
    host->send = &CountSent;
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
  tktest::ScopedPolicyHost host;
};
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_RunningProcesses(benchmark::State& state) {
  (void)TheSetup();
  // The listing folds the kernel's threads into System: children are added
  // until the listing itself shows 500 processes.
  std::vector<std::unique_ptr<tktest::SleepingChild>> children;
  ResponseActions::ProcessOperation::Operations operations;
  std::vector<ResponseActions::ProcessOperation::RunningProcessEntry> entries;
  for (;;) {
    (void)operations.ListProcesses(entries);
    if (entries.size() >= 500 || children.size() >= 600) break;
    for (size_t i = entries.size(); i < 500; ++i) {
      children.push_back(std::make_unique<tktest::SleepingChild>());
    }
  }
  uint64_t n = 0;
  for (auto _ : state) {
    ResponseActions::ProcessOperation::HandleAction(
        "running-processes", "", "bench-list-" + std::to_string(++n), "", 0, 0, false, false);
  }
  state.counters["processes"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_RunningProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KillProcess(benchmark::State& state) {
  (void)TheSetup();
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto child = std::make_unique<tktest::SleepingChild>();
    state.ResumeTiming();
    ResponseActions::ProcessOperation::HandleAction(
        "kill-process", "", "bench-kill-" + std::to_string(++n), "", 0, child->pid(), false, false);
    (void)child->WaitForState('Z');
    state.PauseTiming();
    child.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KillProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

std::atomic<uint64_t> g_classified{0};
std::atomic<int64_t> g_first_ns{0};
std::atomic<int64_t> g_last_ns{0};
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the files handed over and the times of the first and the last.
class CountingClassifier final : public ResponseActions::Scan::Classifier {
 public:
  bool ExecutableDetectionEnabled() override { return true; }
  void ScanFileOnDemand(const WString& /*path*/) override {
    const int64_t now = NowNs();
    if (g_classified.fetch_add(1) == 0) g_first_ns.store(now);
    g_last_ns.store(now);
  }
};

void BM_ScanWalk(benchmark::State& state) {
  (void)TheSetup();
  constexpr int kFiles = 20000;
  const std::string tree = "/dev/shm/tk-scan-bench-" + std::to_string(::getpid());
  for (int d = 0; d < 100; ++d) {
    const std::string dir = tree + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFiles / 100; ++f) std::ofstream(dir + "/f" + std::to_string(f)) << "x";
  }
  WString dos;
  if (!winemu::LinuxPathToDos(tree, &dos)) {
    state.SkipWithError("tree has no drive path");
    return;
  }
  (void)ResponseActions::Scan::SetClassifier(std::make_shared<CountingClassifier>());
  ResponseActions::ResetForTesting();
  (void)ResponseActions::Start();
  auto section = std::make_shared<PolicyConfig::ResponseActionsSection>();
  section->actionTimeoutSeconds = 1814400;
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  (void)ResponseActions::OnConfiguration(section, artifacts, response);
  uint64_t n = 0;
  for (auto _ : state) {
    g_classified.store(0);
    const uint64_t sent = g_sent.load();
    ResponseActions::Scan::HandleAction("scan", "", "bench-scan-" + std::to_string(++n), 0, dos);
    (void)tktest::WaitFor([&] { return g_sent.load() > sent; }, std::chrono::seconds(120));
    state.SetIterationTime(static_cast<double>(g_last_ns.load() - g_first_ns.load()) / 1e9);
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(g_classified.load()) /
                           (static_cast<double>(g_last_ns.load() - g_first_ns.load()) / 1e9));
  }
  ResponseActions::Stop();
  (void)ResponseActions::Scan::SetClassifier(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
}
BENCHMARK(BM_ScanWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ProcessDump256MiB(benchmark::State& state) {
  (void)TheSetup();
  constexpr size_t kHeld = 256u << 20;
  int ready[2];
  if (::pipe(ready) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    std::vector<uint8_t> held(kHeld);
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = static_cast<uint8_t>(i >> 12);
    const char one = 1;
    (void)!::write(ready[1], &one, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  (void)!::read(ready[0], &got, 1);
  ::close(ready[0]);
  const std::string linux_path = TheSetup().root + "/bench_process.dmp";
  WString path;
  winemu::HANDLE process = winemu::OpenProcess(
      winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ | winemu::PROCESS_DUP_HANDLE,
      false, static_cast<winemu::DWORD>(child));
  if (process == nullptr || !winemu::LinuxPathToDos(linux_path, &path)) {
    state.SkipWithError("child not opened");
  } else {
    int64_t bytes = 0;
    for (auto _ : state) {
      if (PlatformProcesses::WriteProcessDump(process, path, nullptr, false, false) !=
          kStatusSuccess) {
        state.SkipWithError("dump failed");
        break;
      }
      state.PauseTiming();
      std::error_code ec;
      bytes += static_cast<int64_t>(std::filesystem::file_size(linux_path, ec));
      std::filesystem::remove(linux_path, ec);
      state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    (void)winemu::CloseHandle(process);
  }
  ::kill(child, SIGKILL);
  (void)::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_ProcessDump256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
