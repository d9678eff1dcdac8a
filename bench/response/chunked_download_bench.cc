// Throughput of the chunked download (ResponseActions::DownloadFileToTemp):
// a 256 MiB file fetched in 4 MiB ranges from the test file-API server on
// 127.0.0.1 over HTTPS with N streams, written at its offsets into
// "download.tmp" and checked against its SHA-256 (the check is included).
// bytes_per_second is over wall time; cpu% is the process's CPU time (agent
// and server together) over wall time, 100 per busy core. A temporary
// directory becomes the C: drive; it is removed at the end. The machine is
// shared: run with --benchmark_repetitions and report medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/live_bench_util.h"
#include "platform/hashing/hash.h"
#include "policy/settings/process_identity.h"
#include "responseactions/feature_state.h"
#include "responseactions/fileapi/chunked_download.h"
#include "responseactions/fileapi/file_api_settings_test_util.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/test_certificates.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{256} << 20;

std::string g_dir;

void Setup() {
  if (!g_dir.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-download-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  winemu::SetSandboxRoot(g_dir);
  std::filesystem::create_directories(g_dir + "/transaction");
}

void ChunkedDownload(benchmark::State& state) {
  Setup();
  std::string content(kFileSize, '\0');
  for (uint64_t i = 0; i < kFileSize; i += 8) content[i] = static_cast<char>(i / 8);
  FileHashes hashes;
  (void)Hash::HashBuffer(content.data(), static_cast<int32_t>(content.size()), &hashes, false,
                         false, true);
  tktest::FileApiPeer::Options options;
  options.api_key = "bench-key";
  tktest::FileApiPeer peer(options);
  peer.ServeFile("bench-file", std::move(content));
  ResponseActions::ResetForTesting();
  ProcessIdentity::SetAgentId("bench-agent");
  (void)tkfileapi::PointSettingsAt({peer.BaseUrl()}, "bench-key");
  {
    ResponseActions::FeatureState& feature = ResponseActions::State();
    Mutex::LockGuard hold(feature.settingsLock);
    feature.settings.actionTimeoutSeconds = 1814400;
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    ResponseActions::ChunkTable table;
    ResponseActions::DownloadJob job;
    job.command = "upload";
    job.actionId = "bench-action";
    job.fileId = "bench-file";
    job.fileSize = kFileSize;
    job.fileSha256 = hashes.sha256;
    job.fileName = u"bench.bin";
    job.receivedAt = ResponseActions::StartTimeText(static_cast<int64_t>(time(nullptr)));
    job.directory = u"C:\\transaction";
    job.cancelFlag = std::make_shared<std::atomic<bool>>(false);
    job.streams = static_cast<uint32_t>(state.range(0));
    job.workerName = "putfileChunkDownload";
    job.table = &table;
    job.save = [] { return kStatusSuccess; };
    const double cpu_before = tkbench::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (ResponseActions::DownloadFileToTemp(job) != kStatusSuccess) {
      state.SkipWithError("download failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += tkbench::CpuSeconds() - cpu_before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["cpu%"] = wall > 0 ? 100.0 * cpu / wall : 0;
  ResponseActions::ResetForTesting();
}

BENCHMARK(ChunkedDownload)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
  return 0;
}
