// The memory scan: one process with 256 MiB of private executable memory
// scanned by the memory scan (pauses and background mode off) against a bare
// loop that reads the same windows with process_vm_readv and runs libyara's
// yr_rules_scan_mem over them with the same rules; the scan of an ordinary
// process (a shell: no private executable memory); and the scan module's
// work for a burst of 2,000 short-lived processes (their start and end
// events, the tick, and the scans of processes already gone).
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <random>
#include <string>
#include <vector>

#include "eventlib/process_event.h"
#include "fileinfo/yara/yara_engine.h"
#include "protections/memory/memory_host_test_util.h"
#include "protections/memory/memory_reader.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/testdata/memory_scan_child_client.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

// Last: libyara's header defines error macros that clash with the Windows
// layer's names.
#include <yara.h>  // NOLINT(build/include_order)

namespace {

using namespace MemoryProtection::MemoryScan;

constexpr uint64_t kBigSize = 256ull << 20;

std::string Marker() {
  std::random_device device;
  return "tk-bench-" + std::to_string(device()) + "-" + std::to_string(device());
}

// A few rules of the usual shape: strings that are not in the memory.
std::string RulesText(const std::string& marker) {
  std::string text = "rule Marker { strings: $m = \"" + marker + "\" condition: $m }\n";
  for (int i = 0; i < 20; ++i) {
    text += "rule Other" + std::to_string(i) + " { strings: $a = { 4D 5A 90 00 03 " + "00 00 00 0" +
            std::to_string(i % 10) + " } $b = \"tk-absent-" + std::to_string(i) +
            "-text\" condition: $a or $b }\n";
  }
  return text;
}

struct Fixture {
  Fixture() : child(TK_MEMORY_SCAN_CHILD_PATH) {
    (void)YaraLib::CreateEngine();
    marker = Marker();
    (void)YaraLib::GetEngine()->CompileRuleSet({{RulesText(marker), kProductionNamespace, "1"}},
                                               ruleSet);
    base = child.Command("fill " + std::to_string(kBigSize) + " " + tktest::ToHex(marker));
  }
  tktest::MemoryScanChild child;
  std::string marker;
  YaraLib::RuleSetId ruleSet;
  uint64_t base = 0;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void ScanWithModule(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.child.ok() || f.base == 0) {
    state.SkipWithError("no child");
    return;
  }
  ResetForTesting();
  {
    Mutex::LockGuard guard(SettingsLock());
    GetSettings().productionEnabled = true;
  }
  uint64_t bytes = 0;
  size_t matches = 0;
  for (auto _ : state) {
    ScanContext context;
    context.productionEnabled = true;
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(f.child.pid());
    context.event = event;
    context.ruleSetName = f.ruleSet.identifier;
    context.processHandle = winemu::OpenProcess(
        winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_VM_READ, false, f.child.pid());
    (void)ScanProcess(context, 0);
    bytes += context.bytesScanned;
    matches += context.productionMatches.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["matches_per_scan"] =
      static_cast<double>(matches) / static_cast<double>(state.iterations());
}
BENCHMARK(ScanWithModule)->Unit(benchmark::kMillisecond)->UseRealTime();

YR_RULES* CompileBare(const std::string& text) {
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return nullptr;
  YR_RULES* rules = nullptr;
  if (yr_compiler_add_string(compiler, text.c_str(), kProductionNamespace) == 0) {
    (void)yr_compiler_get_rules(compiler, &rules);
  }
  yr_compiler_destroy(compiler);
  return rules;
}

int CountMatch(YR_SCAN_CONTEXT*, int message, void*, void* data) {
  if (message == CALLBACK_MSG_RULE_MATCHING) ++*static_cast<size_t*>(data);
  return CALLBACK_CONTINUE;
}

// The same windows of the same allocation: 32 MiB, 32 KiB overlap.
void BareLoop(benchmark::State& state) {
  Fixture& f = Shared();
  YR_RULES* rules = CompileBare(RulesText(f.marker));
  if (!f.child.ok() || f.base == 0 || rules == nullptr) {
    state.SkipWithError("no child or rules");
    return;
  }
  std::vector<uint8_t> buffer(kWindowLimit);
  uint64_t bytes = 0;
  size_t matches = 0;
  for (auto _ : state) {
    uint64_t at = f.base;
    uint64_t left = kBigSize;
    while (left != 0) {
      const uint64_t window = std::min(kWindowLimit, left);
      iovec local{buffer.data(), window};
      iovec remote{reinterpret_cast<void*>(at), window};
      const ssize_t got =
          ::process_vm_readv(static_cast<pid_t>(f.child.pid()), &local, 1, &remote, 1, 0);
      if (got > 0) {
        (void)yr_rules_scan_mem(rules, buffer.data(), static_cast<size_t>(got),
                                SCAN_FLAGS_FAST_MODE, &CountMatch, &matches, 0);
        bytes += static_cast<uint64_t>(got);
      }
      if (kWindowLimit < left) {
        at += window - kWindowOverlap;
        left = left + kWindowOverlap - window;
      } else {
        left = 0;
      }
    }
  }
  yr_rules_destroy(rules);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["matches_per_scan"] =
      static_cast<double>(matches) / static_cast<double>(state.iterations());
}
BENCHMARK(BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// A shell waiting on its input: its whole scan, CPU time of this thread.
void ScanOrdinaryProcess(benchmark::State& state) {
  Fixture& f = Shared();
  int in[2];
  if (::pipe(in) != 0) return;
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  uint64_t bytes = 0;
  for (auto _ : state) {
    ScanContext context;
    context.productionEnabled = true;
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(static_cast<uint32_t>(shell));
    context.event = event;
    context.ruleSetName = f.ruleSet.identifier;
    context.processHandle =
        winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_VM_READ,
                            false, static_cast<uint32_t>(shell));
    (void)ScanProcess(context, 0);
    bytes += context.bytesScanned;
  }
  state.counters["bytes_per_scan"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  ::close(in[1]);
  int status = 0;
  ::waitpid(shell, &status, 0);
}
BENCHMARK(ScanOrdinaryProcess)->Unit(benchmark::kMicrosecond);

// 2,000 processes that start and end before their first scan is due, and
// the same number whose scan comes after they have gone: what the scan
// module spends on them (events, tick, scan attempts), CPU time of this
// thread.
void ExecBurst(benchmark::State& state) {
  ResetForTesting();
  {
    Mutex::LockGuard guard(SettingsLock());
    GetSettings().productionEnabled = true;
  }
  // Memory protection's host: the benchmark's rule set is the one in force.
  struct RuleSet : MemoryProtection::StandaloneHost {
    explicit RuleSet(std::string set) : name(std::move(set)) {}
    std::string RuleSetName(bool, bool) override { return name; }
    std::string name;
  };
  tktest::MemoryHostScope host(std::make_shared<RuleSet>(Shared().ruleSet.identifier));
  const uint32_t previous_flags = TEST_SetScanFlags(0);
  std::vector<std::shared_ptr<Event>> starts;
  std::vector<std::shared_ptr<Event>> ends;
  for (uint32_t i = 0; i < 2000; ++i) {
    auto start = std::make_shared<ProcessEvent>(true);
    start->SetPid(4200000 + i);
    start->SetUniquePid("burst-" + std::to_string(i));
    start->SetTimestamp(1);
    start->SetEventAction({"exec"});
    starts.push_back(start);
    auto end = std::make_shared<ProcessEvent>(true);
    end->SetPid(4200000 + i);
    end->SetUniquePid("burst-" + std::to_string(i));
    end->SetTimestamp(2);
    end->SetEventAction({"end"});
    ends.push_back(end);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < starts.size(); ++i) (void)OnEvent(starts[i]);
    for (size_t i = 0; i < ends.size(); ++i) (void)OnEvent(ends[i]);
    Tick();
    for (size_t i = 0; i < starts.size(); ++i) ScanRequest(starts[i]);
  }
  (void)TEST_SetScanFlags(previous_flags);
  ResetForTesting();
}
BENCHMARK(ExecBurst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
