// The execute job (ResponseActions::Execute::RunCommand) with a real child
// through the interpreter stand-in and the service's launcher: the time of
// a trivial command from the job's start to its saved results (archive
// included), and the peak resident memory of this process after a command
// that writes 50 MiB to each stream (counter peak_rss_mib, from getrusage;
// baseline_rss_mib is the peak before those runs). The response path adds
// the work group's passes (up to one second each) on top of the job time.
//
// A temporary directory becomes the C: drive; it is removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/generic_utils.h"
#include "responseactions/command/execute_run.h"
#include "responseactions/transaction.h"
#include "service/child/execute_child.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void Prepare() {
  if (!g_root.empty()) return;
  char tmpl[] = "/tmp/tk-execute-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  winemu::SetSandboxRoot(g_root);
  std::string path;
  winemu::DosPathToLinux(
      winemu::ExpandEnvironmentStringsW(ResponseActions::Execute::kInterpreterPath), &path);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "";
  ::chmod(path.c_str(), 0755);
  WString temp;
  (void)GenericUtils::GetTempDirectory(temp);
  std::string temp_path;
  winemu::DosPathToLinux(temp, &temp_path);
  fs::create_directories(temp_path);
  (void)ResponseActions::Execute::SetChildLauncher(std::make_shared<Exec::ExecuteChildLauncher>());
}

bool RunOnce(const std::string& id, const std::string& command) {
  ResponseActions::Execute::Transaction record(
      ResponseActions::TransactionDirectory(ResponseActions::Execute::kCommandName, id));
  std::string directory;
  winemu::DosPathToLinux(record.directory, &directory);
  fs::create_directories(directory);
  record.stateLock = std::make_shared<Mutex::CriticalSectionLock>();
  record.cancelFlag = std::make_shared<std::atomic<bool>>(false);
  record.actionId = id;
  record.startedAt = "2026-01-01T00:00:00.000Z";
  record.receivedAt = record.startedAt;
  record.command = command;
  record.timeout = 60;
  const NimboStatus status = ResponseActions::Execute::RunCommand(record);
  fs::remove_all(directory);
  if (status != kStatusSuccess) fprintf(stderr, "run: %s\n", NimboStatusToString(status));
  return status == kStatusSuccess;
}

void BM_TrivialCommand(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    if (!RunOnce("bench-trivial", "exit 0")) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_TrivialCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

double PeakRssMib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FiftyMebibytesPerStream(benchmark::State& state) {
  Prepare();
  // What the process held before the large runs (the launcher's two full
  // collectors come on top of it).
  const double baseline = PeakRssMib();
  for (auto _ : state) {
    if (!RunOnce("bench-large", "head -c 52428800 /dev/zero; head -c 52428800 /dev/zero >&2")) {
      state.SkipWithError("run failed");
    }
  }
  state.counters["peak_rss_mib"] = PeakRssMib();
  state.counters["baseline_rss_mib"] = baseline;
}
BENCHMARK(BM_FiftyMebibytesPerStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_root.empty()) fs::remove_all(g_root);
  return 0;
}
