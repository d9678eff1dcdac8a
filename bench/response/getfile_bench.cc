// The multi-path get-file acquisition into "upload.zip" without the upload
// (walk, open checks, store with its digest, streamed manifest, response
// contents and the archive hash): 10,000 small files, and one large file
// whose size is TK_GETFILE_BENCH_LARGE_MIB (default 256 MiB; 2048 for the
// 2 GiB figure), log-like text unless TK_GETFILE_BENCH_RANDOM is set. Counters: files_per_s,
// bytes_per_s (as MB/s by Google Benchmark's rate), and peak_rss_mib, the peak resident memory of
// this process so far (getrusage).
//
// A temporary directory becomes the C: drive; it is removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "responseactions/getfile/getfile_transaction.h"
#include "responseactions/transaction.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;
using ResponseActions::GetFile::MultiPathRequest;
using ResponseActions::GetFile::Transaction;

std::string g_root;

void Prepare() {
  if (!g_root.empty()) return;
  char tmpl[] = "/tmp/tk-getfile-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  winemu::SetSandboxRoot(g_root);
  std::mt19937 random(7);
  for (int i = 0; i < 10000; ++i) {
    const std::string dir = g_root + "/small/d" + std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    std::string content(512 + i % 1024, '\0');
    for (char& c : content) c = static_cast<char>('a' + random() % 26);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt", std::ios::binary) << content;
  }
  const char* mib_text = getenv("TK_GETFILE_BENCH_LARGE_MIB");
  const uint64_t mib = mib_text != nullptr ? strtoull(mib_text, nullptr, 10) : 256;
  fs::create_directories(g_root + "/large");
  // Log-like text by default; TK_GETFILE_BENCH_RANDOM=1 for bytes that do
  // not compress (the deflate of level 6 then bounds the rate).
  const bool incompressible = getenv("TK_GETFILE_BENCH_RANDOM") != nullptr;
  std::ofstream large(g_root + "/large/one.bin", std::ios::binary);
  std::string block;
  uint64_t line = 0;
  for (uint64_t i = 0; i < mib; ++i) {
    block.clear();
    if (incompressible) {
      block.resize(1048576);
      for (char& c : block) c = static_cast<char>(random());
    } else {
      while (block.size() < 1048576) {
        block += "2026-01-01T00:00:" + std::to_string(line % 60) + " host svc[" +
                 std::to_string(random() % 9999) + "] request " + std::to_string(line) +
                 " served in " + std::to_string(random() % 500) + " ms\n";
        ++line;
      }
      block.resize(1048576);
    }
    large.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

double PeakRssMib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool AcquireOnce(const std::string& id, const std::string& pattern) {
  const WString directory =
      ResponseActions::TransactionDirectory(ResponseActions::GetFile::kCommandName, id);
  std::string linux_dir;
  winemu::DosPathToLinux(directory, &linux_dir);
  fs::create_directories(linux_dir);
  Transaction record(directory);
  record.stateLock = std::make_shared<Mutex::CriticalSectionLock>();
  record.cancelFlag = std::make_shared<std::atomic<bool>>(false);
  auto request = std::make_shared<MultiPathRequest>();
  request->paths = {pattern};
  request->hasPaths = true;
  bool ok = record.InitMultiFile(id, WString(), request, "2026-01-01T00:00:00.000Z", "bench",
                                 "2026-01-01T00:00:00.000Z", false) == kStatusSuccess &&
            record.AcquireWithAttempts() == kStatusSuccess;
  fs::remove_all(linux_dir);
  return ok;
}

void BM_GetFileSmallFiles(benchmark::State& state) {
  Prepare();
  int run = 0;
  for (auto _ : state) {
    if (!AcquireOnce("small-" + std::to_string(run++), "C:\\small\\**")) {
      state.SkipWithError("acquisition failed");
      return;
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = PeakRssMib();
}
BENCHMARK(BM_GetFileSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GetFileLargeFile(benchmark::State& state) {
  Prepare();
  const uint64_t size = fs::file_size(g_root + "/large/one.bin");
  int run = 0;
  for (auto _ : state) {
    if (!AcquireOnce("large-" + std::to_string(run++), "C:\\large\\one.bin")) {
      state.SkipWithError("acquisition failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["file_mib"] = static_cast<double>(size) / 1048576.0;
  state.counters["peak_rss_mib"] = PeakRssMib();
}
BENCHMARK(BM_GetFileLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
