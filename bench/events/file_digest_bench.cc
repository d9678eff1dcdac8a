// The SHA-256 that the native enrichment puts into a file event, for the
// events of one unchanged file (an executable opened, renamed or run again
// and again): hashed on every event through the file's attribute cache, as
// each event was, against the per-version digests of Events::FileDigestCache,
// which open the file to learn its version and hash it once. One file of
// `size` bytes in a temporary directory that becomes the C: drive.
//   taskset -c 2 build/bench/file_digest_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "events/cache/file_digests.h"
#include "platform/hashing/hash.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr const char16_t* kFilePath = u"C:\\digest-bench.exe";

// The bench's drive with one file of `size` bytes; removed at the end.
class Drive {
 public:
  explicit Drive(size_t size) {
    char pattern[] = "/tmp/tk-file-digest-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    winemu::SetSandboxRoot(root_);
    std::ofstream out(root_ + "/digest-bench.exe", std::ios::binary);
    std::string block(4096, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t written = 0; written < size; written += block.size()) out << block;
    out.close();
    // Written an hour ago: a settled version, as an installed program's.
    const std::filesystem::path file = root_ + "/digest-bench.exe";
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ~Drive() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

void BM_EveryEventHashesTheFile(benchmark::State& state) {
  Drive drive(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FileHashes hashes;
    if (Hash::HashFileWithEaCache(kFilePath, hashes, false, false, true) != kStatusSuccess) {
      state.SkipWithError("hashing failed");
      return;
    }
    benchmark::DoNotOptimize(hashes.sha256);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EveryEventHashesTheFile)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

void BM_OneHashPerVersion(benchmark::State& state) {
  Drive drive(static_cast<size_t>(state.range(0)));
  Events::FileDigestCache digests(4096);
  for (auto _ : state) {
    std::string sha256;
    if (digests.Sha256(kFilePath, sha256) != kStatusSuccess) {
      state.SkipWithError("hashing failed");
      return;
    }
    benchmark::DoNotOptimize(sha256);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hashed"] = static_cast<double>(digests.Hashed());
}
BENCHMARK(BM_OneHashPerVersion)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
