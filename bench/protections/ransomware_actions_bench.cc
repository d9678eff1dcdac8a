// Ransomware protection's action figures: the boot-sector guard's
// pre-callback (the driver's writer waits for it; p50 and p99 of single
// calls in production "prevent", for a writer read live each time and for
// one the process cache holds, as the agent's events keep it), and how long a verdict
// in "prevent" holds up every script call (HandleVerdict runs under the
// scripts lock) when the process ends at once on the real kill.
//   taskset -c 1 build/bench/ransomware_actions_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "protections/ransomware/mbr_guard.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/verdict_actions.h"
#include "protections/ransomware/verdict_actions_test_util.h"
#include "rules/alerts/builder/alert_builder_test_util.h"

namespace {

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
  return values[at];
}

// Ransomware protection's host: alerts go nowhere, session 1, a rollback
// and a reputation lookup that succeed at once; the termination is the
// real one unless `quiet_kill`.
std::shared_ptr<tktest::RecordingRansomwareHost> QuietHost(bool quiet_kill) {
  auto host = std::make_shared<tktest::RecordingRansomwareHost>();
  host->keepSent = false;
  host->session = 1;
  host->rollbackAvailable = true;
  host->reputationAvailable = true;
  if (quiet_kill) host->terminateOutcome = kStatusSuccess;
  return host;
}

// The writer as the agent knows it: in the process cache with its parent,
// its image facts at hand (the file objects keep them), rather than read
// live for every write.
struct CachedWriter {
  CachedWriter() : cache(64) {
    for (const uint32_t pid : {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getppid())}) {
      tktest::RecordFacts facts;
      facts.pid = pid;
      facts.ppid = pid == static_cast<uint32_t>(getpid()) ? static_cast<uint32_t>(getppid()) : 1;
      facts.creationTime = winemu::GetSystemTimeAsFileTime();
      facts.path = u"C:\\Tools\\writer.exe";
      facts.name = u"writer.exe";
      facts.commandLine = u"writer.exe --disk";
      facts.args = {u"writer.exe", u"--disk"};
      facts.sha256 = std::string(64, 'a');
      (void)cache.AddProcess(pid, tktest::MakeFullRecord(facts));
    }
    auto host =
        std::make_shared<tktest::TestAlertHost>(&cache, tktest::TestAlertHost::Others::kSystem);
    host->AddImage(u"C:\\Tools\\writer.exe",
                   tktest::SignedImage(std::string(64, 'a'), u"Maker", u"Writer"));
    scope = std::make_unique<tktest::AlertHostScope>(std::move(host));
  }
  Events::Cache::ProcessCache cache;
  std::unique_ptr<tktest::AlertHostScope> scope;
};

void BM_MbrPreCallback(benchmark::State& st) {
  std::unique_ptr<CachedWriter> cached;
  if (st.range(0) != 0) cached = std::make_unique<CachedWriter>();
  tktest::RansomwareHostScope host(QuietHost(true));
  {
    Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
    Ransomware::State().production_mode = Ransomware::kModePrevent;
    Ransomware::State().production_mbr = true;
  }
  std::vector<uint8_t> body(6072, 0);
  const uint32_t type = MbrEvents::kMbrMessageType;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint32_t length = 512;
  std::memcpy(&body[0], &type, 4);
  std::memcpy(&body[16], &pid, 4);
  std::memcpy(&body[40], &length, 4);
  std::memset(&body[48], 0xEB, 512);
  std::vector<double> us;
  for (auto _ : st) {
    KernelComms::SyncMessageArgs args;
    args.message = body.data();
    void* out = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const NimboStatus status = MbrEvents::PreCallback(nullptr, &args, &out);
    const auto end = std::chrono::steady_clock::now();
    st.PauseTiming();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (status != kStatusSuccess || args.verdict != 0) st.SkipWithError("write not blocked");
    MbrEvents::PostCallback(nullptr, &args, out);
    st.ResumeTiming();
  }
  st.counters["p50_us"] = Percentile(us, 0.50);
  st.counters["p99_us"] = Percentile(us, 0.99);
  ProcessFunctions::ClearProcesses();
  Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
  Ransomware::State().production_mode = Ransomware::kModeOff;
  Ransomware::State().production_mbr = false;
}
// 0: the writer read live for each message; 1: the writer in the process cache.
BENCHMARK(BM_MbrPreCallback)->Arg(0)->Arg(1)->Iterations(2000);

void BM_VerdictHoldsScriptsUntilTheKill(benchmark::State& st) {
  tktest::RansomwareHostScope host(QuietHost(false));
  std::vector<double> ms;
  for (auto _ : st) {
    st.PauseTiming();
    const pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    Ransomware::ProcessPtr process;
    (void)ProcessFunctions::GetOrCreateProcess(process, static_cast<uint32_t>(child));
    auto alert = std::make_shared<Ransomware::RansomwareAlertRecord>();
    alert->subtype = Ransomware::AlertSubtype::kBehavior;
    alert->pid = static_cast<uint32_t>(child);
    alert->protection_mode = Ransomware::kModePrevent;
    alert->script_version = "bench";
    alert->script_result = std::make_shared<Quorvel::QuorvelMap>();
    (void)alert->script_result->SetDouble("score", 9.0);
    st.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    {
      Mutex::SrwExclusiveGuard hold(Ransomware::State().scripts_lock);
      (void)RansomwareLuaState::HandleVerdict(process, alert);
    }
    const auto end = std::chrono::steady_clock::now();
    st.PauseTiming();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      st.SkipWithError("the process outlived the verdict");
    }
    ProcessFunctions::ClearProcesses();
    st.ResumeTiming();
  }
  st.counters["p50_ms"] = Percentile(ms, 0.50);
  st.counters["max_ms"] = Percentile(ms, 1.0);
}
BENCHMARK(BM_VerdictHoldsScriptsUntilTheKill)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
