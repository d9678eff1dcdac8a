// The diagnostics bundle: the archive build's own work besides the six
// five-second `top` samples (their sleeps run on a manual clock that a pump
// moves), with 100 MiB of user artifacts and 50 MiB of logs: its wall time,
// the CPU time of all its threads, its peak of added resident memory; and
// the redaction of a 1 MiB configuration.
//
//   build/bench/diagnostics_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/diagnostics/config_redaction.h"
#include "install/diagnostics/diagnostics_bundle.h"
#include "install/diagnostics/diagnostics_outputs.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "service/diagnostics_wiring.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// A kilobyte per line of log-like text; the user artifacts are random bytes
// (the lists are compressed and hashed already).
void WriteLogFile(const std::string& path, uint64_t bytes, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (uint64_t written = 0; written < bytes; written += line.size()) {
    line = "{\"@timestamp\":\"2026-12-29T18:00:00." + std::to_string(random() % 1000) +
           "Z\",\"log\":{\"level\":\"info\"},\"message\":\"process " +
           std::to_string(random() % 100000) + " event handled in " +
           std::to_string(random() % 5000) +
           " us\",\"process\":{\"pid\":" + std::to_string(random() % 65536) + "}}\n";
    out << line;
  }
}

void WriteRandomFile(const std::string& path, uint64_t bytes, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(8192);
  for (uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (uint64_t& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

// The service's bundle host with the sandbox's "logs" as its log directory
// and a fixed metrics document written in place of the running service's.
class BenchBundleHost final : public EndpointDiagnostics::BundleHost {
 public:
  BenchBundleHost(std::shared_ptr<EndpointDiagnostics::BundleHost> service, std::string metrics)
      : service_(std::move(service)), metrics_(std::move(metrics)) {}
  WString LogDirectory() override { return WString(u"C:\\logs"); }
  NimboStatus RequestMetricsDocument() override {
    const WString path = EndpointDiagnostics::MetricsDocumentPath();
    (void)winemu::DeleteFileW(path.c_str());
    return Vantrell::File::WriteWholeFile(path, metrics_.data(), metrics_.size());
  }
  std::unique_ptr<EndpointDiagnostics::TopStatistics> NewTopStatistics() override {
    return service_->NewTopStatistics();
  }
  NimboStatus RunRecorder(const WString& program, const WString& arguments, uint32_t limit_seconds,
                          EndpointDiagnostics::RecorderResult& result) override {
    return service_->RunRecorder(program, arguments, limit_seconds, result);
  }

 private:
  const std::shared_ptr<EndpointDiagnostics::BundleHost> service_;
  const std::string metrics_;
};

uint64_t StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

void BM_ArchiveWork(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "tk-diag-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  winemu::SetSandboxRoot(root);
  InstallLib::InitializeInstallConfiguration();
  EndpointCore::InstallDiagnostics();
  std::string cache;
  (void)winemu::DosPathToLinux(InstallLib::GetCacheDirectory(), &cache);
  std::string artifacts;
  (void)winemu::DosPathToLinux(InstallLib::CacheArtifactsDirectory, &artifacts);
  std::filesystem::create_directories(root + "/logs");
  std::filesystem::create_directories(artifacts + "/user-artifacts");
  std::filesystem::create_directories(cache);
  std::mt19937_64 random(7);
  for (int i = 0; i < 5; ++i) {
    WriteLogFile(root + "/logs/endpoint-00000" + std::to_string(i) + ".log", 10ull << 20, random);
    WriteRandomFile(artifacts + "/user-artifacts/list-" + std::to_string(i) + ".bin", 20ull << 20,
                    random);
  }
  // The service's metrics request, answered from a file of the last one.
  const std::string metrics =
      "{\"Vodazere\":{\"metrics\":{\"system_impact\":[{\"process\":{\"executable\":\"C:\\\\a."
      "exe\"},\"overall\":{\"week_ms\":1}}]}}}";
  (void)EndpointDiagnostics::UseHost(
      std::make_shared<BenchBundleHost>(EndpointDiagnostics::Host(), metrics));

  winemu::ScopedManualClock clock;
  std::atomic<bool> stop{false};
  // The samples' waits end as soon as they begin: the pump moves the clock
  // straight to the earliest deadline, so the wall time is the work alone.
  std::thread pump([&] {
    while (!stop.load()) {
      uint64_t earliest = UINT64_MAX;
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        earliest = std::min(earliest, waiter.deadline_ms);
      }
      const uint64_t now = clock->TickCount64();
      if (earliest != UINT64_MAX && earliest > now) {
        clock->Advance(earliest - now);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  uint64_t peak_kib = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const uint64_t before = StatusKib("VmRSS:");
    timespec cpu_before{}, cpu_after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
    EndpointDiagnostics::ZipArchiveSink sink;
    WString path;
    if (sink.CollectArchive(path, 0) != kStatusSuccess) state.SkipWithError("no archive");
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
    cpu_seconds += static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                   static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
    peak_kib = std::max(peak_kib, StatusKib("VmHWM:") - before);
  }
  stop.store(true);
  pump.join();
  state.counters["added_peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  // Every thread's CPU time, the deflate workers' included.
  state.counters["process_cpu_s"] = cpu_seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (150ll << 20));
  EndpointCore::RemoveDiagnostics();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_ArchiveWork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A configuration of about 1 MiB: many outputs with hosts, credentials and
// numbers, as a policy with long lists has.
std::string MegabyteConfiguration() {
  std::string text = "{\"inputs\":[{\"policy\":{\"windows\":{\"advanced\":{";
  int i = 0;
  while (text.size() < (1u << 20)) {
    if (i > 0) text += ",";
    text += "\"group" + std::to_string(i) +
            "\":{\"hosts\":[\"h1.example.org:9200\",\"h2.example.org:9200\"],\"api_key\":\"k" +
            std::to_string(i) +
            ":abcdefabcdef\",\"password\":\"p\",\"timeout\":30,"
            "\"enabled\":true,\"ssl\":{\"certificate_authorities\":[\"ca-a\",\"ca-b\"],"
            "\"verification_mode\":\"full\"},\"routekey\":\"r\"}";
    ++i;
  }
  text += "}}}}]}";
  return text;
}

void BM_RedactMap(benchmark::State& state) {
  Quorvel::QuorvelMap configuration;
  (void)configuration.FromJson(MegabyteConfiguration(), 1);
  for (auto _ : state) {
    Quorvel::QuorvelMap copy = EndpointDiagnostics::EndpointConfigRedacted(configuration);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RedactMap)->Unit(benchmark::kMillisecond);

void BM_RedactConfigYaml(benchmark::State& state) {
  const std::string text = MegabyteConfiguration();
  for (auto _ : state) {
    std::string yaml;
    EndpointDiagnostics::RedactConfigYaml(yaml, text);
    benchmark::DoNotOptimize(yaml);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactConfigYaml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
