// Throughput of file hashing (Hash::HashOpenFile) on a 1 GiB file of
// pseudo-random data: MD5, SHA-1 and SHA-256 together in one pass and each
// alone, beside `openssl dgst` and `sha256sum` run on the same file in the
// same program run. Every entry reports bytes per second over wall time;
// the last entry, Summary, gives the ratios of our throughput to the
// tools' (above 1 means faster than the tool).
//
// The file is written once, in a temporary directory that becomes the C:
// drive, and deleted at the end; the first timed read finds it in the page
// cache, as a hashed file usually is right after it was written.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/platform_file.h"
#include "platform/hashing/hash.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr const char16_t* kFilePath = u"C:\\hash-bench.bin";

std::string g_dir;
std::string g_linux_path;
FileHashes g_expected;                 // from our one-pass run, for the tools' check
std::map<std::string, double> g_best;  // seconds of the fastest run per entry

void Record(const std::string& name, double seconds) {
  auto it = g_best.find(name);
  if (it == g_best.end() || seconds < it->second) g_best[name] = seconds;
}

bool WriteRandomFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < kFileSize; written += 1 << 20) {
    for (auto& word : block) {  // xorshift64*
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      word = x * 0x2545F4914F6CDD1Dull;
    }
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  out.close();
  return static_cast<bool>(out);
}

void HashFile(benchmark::State& state, const char* name, bool md5, bool sha1, bool sha256) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Vantrell::File file;
    if (PlatformFile::Open(file, false, kFilePath, FileAccessKind::Read, false, 7, true) !=
        kStatusSuccess) {
      state.SkipWithError("open failed");
      return;
    }
    FileHashes out;
    if (Hash::HashOpenFile(file, out, md5, sha1, sha256) != kStatusSuccess) {
      state.SkipWithError("hashing failed");
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    Record(name, seconds);
    if (md5 && sha1 && sha256) g_expected = out;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Runs a tool on the file and checks that the digest it prints (the first
// word of its output, or the text after "= " for openssl) is ours.
void RunTool(benchmark::State& state, const char* name, const std::string& command,
             const std::string* expected) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("popen failed");
      return;
    }
    char line[512] = {};
    const bool got = fgets(line, sizeof(line), pipe) != nullptr;
    const int rc = pclose(pipe);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got || rc != 0) {
      state.SkipWithError(("tool failed: " + command).c_str());
      return;
    }
    std::string text(line);
    const size_t eq = text.find("= ");
    std::string digest = eq != std::string::npos ? text.substr(eq + 2) : text;
    digest = digest.substr(0, digest.find_first_of(" \n"));
    if (expected != nullptr && !expected->empty() && digest != *expected) {
      state.SkipWithError(("digest differs from ours: " + digest).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    Record(name, seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_HashFile_Md5Sha1Sha256(benchmark::State& state) {
  HashFile(state, "all3", true, true, true);
}
void BM_HashFile_Md5(benchmark::State& state) { HashFile(state, "md5", true, false, false); }
void BM_HashFile_Sha1(benchmark::State& state) { HashFile(state, "sha1", false, true, false); }
void BM_HashFile_Sha256(benchmark::State& state) { HashFile(state, "sha256", false, false, true); }
void BM_OpensslDgst_Md5(benchmark::State& state) {
  RunTool(state, "openssl-md5", "openssl dgst -md5 '" + g_linux_path + "'", &g_expected.md5);
}
void BM_OpensslDgst_Sha1(benchmark::State& state) {
  RunTool(state, "openssl-sha1", "openssl dgst -sha1 '" + g_linux_path + "'", &g_expected.sha1);
}
void BM_OpensslDgst_Sha256(benchmark::State& state) {
  RunTool(state, "openssl-sha256", "openssl dgst -sha256 '" + g_linux_path + "'",
          &g_expected.sha256);
}
void BM_Sha256sum(benchmark::State& state) {
  RunTool(state, "sha256sum", "sha256sum '" + g_linux_path + "'", &g_expected.sha256);
}

// Our throughput over the tools' for the same digest, from the fastest run
// of each entry; 0 for a pair that did not run.
void BM_Summary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_best.size());
  auto ratio = [](const char* ours, const char* tool) {
    const auto a = g_best.find(ours), b = g_best.find(tool);
    return a == g_best.end() || b == g_best.end() ? 0.0 : b->second / a->second;
  };
  state.counters["md5_vs_openssl"] = ratio("md5", "openssl-md5");
  state.counters["sha1_vs_openssl"] = ratio("sha1", "openssl-sha1");
  state.counters["sha256_vs_openssl"] = ratio("sha256", "openssl-sha256");
  state.counters["sha256_vs_sha256sum"] = ratio("sha256", "sha256sum");
  // One pass for three digests against three separate tool runs.
  const auto all = g_best.find("all3");
  double tools = 0;
  for (const char* t : {"openssl-md5", "openssl-sha1", "openssl-sha256"}) {
    const auto it = g_best.find(t);
    tools = it == g_best.end() || tools < 0 ? -1 : tools + it->second;
  }
  state.counters["all3_vs_three_openssl_runs"] =
      all == g_best.end() || tools <= 0 ? 0.0 : tools / all->second;
}

constexpr int kRuns = 5;

BENCHMARK(BM_HashFile_Md5Sha1Sha256)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFile_Md5)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFile_Sha1)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFile_Sha256)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst_Md5)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst_Sha1)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst_Sha256)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sum)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-hash-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  g_linux_path = g_dir + "/hash-bench.bin";
  winemu::SetSandboxRoot(g_dir);
  int rc = 0;
  if (!WriteRandomFile(g_linux_path)) {
    std::fprintf(stderr, "cannot write %s\n", g_linux_path.c_str());
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
