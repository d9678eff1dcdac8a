// Speed of the glob enumeration (FileEnum::EnumeratePaths) over a tree of
// 20,000 files in 100 directories, for a recursive pattern ("**") and a
// wildcard one ("*\*7.dat"), beside a plain walk of the same tree with the
// standard library's recursive directory iterator (lstat of every entry),
// which knows nothing of links, identities, duplicates or sorting. Every
// entry reports entries per second.
//
// The tree is made once, in a temporary directory that becomes the C:
// drive, and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/enumerate.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 200;

std::string g_dir;

void MakeTree() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-enum-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_dir = tmpl;
  winemu::SetSandboxRoot(g_dir);
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = g_dir + "/tree/directory " + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      std::ofstream(dir + "/file " + std::to_string(f) + ".dat") << "x";
    }
  }
}

FileEnum::Limits Unlimited() {
  FileEnum::Limits limits;
  limits.maxFiles = 1000000;
  limits.maxTotalBytes = UINT64_MAX;
  limits.maxDepth = 256;
  return limits;
}

void Enumerate(benchmark::State& state, const std::string& pattern, size_t expected) {
  FileEnum::Result result;
  for (auto _ : state) {
    if (FileEnum::EnumeratePaths({pattern}, Unlimited(), {}, result) != kStatusSuccess ||
        result.entries.size() != expected) {
      state.SkipWithError("unexpected result");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(expected));
}

void BM_EnumerateRecursive(benchmark::State& state) {
  Enumerate(state, R"(C:\tree\**)", kDirectories * kFilesPerDirectory);
}

void BM_EnumerateWildcards(benchmark::State& state) {
  // "file 7.dat", "file 17.dat", ... "file 197.dat": 20 a directory.
  Enumerate(state, R"(C:\tree\*\*7.dat)", kDirectories * 20);
}

void BM_StandardLibraryWalk(benchmark::State& state) {
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(g_dir + "/tree")) {
      struct stat st;
      if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_EnumerateRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnumerateWildcards)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandardLibraryWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  MakeTree();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
