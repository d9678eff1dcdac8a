// The signature engine's scans (fileinfo/yara/): ScanBuffer with 100 rules
// of ours over files of this host read into memory (TK_YARA_BENCH_MIB MiB,
// default 256, from /usr/lib and /usr/bin), on one thread and on eight
// threads sharing one rule set, against Debian's `yara` tool scanning the
// same files with the same rules on one thread (`yara -p 1 --scan-list`,
// which also reads the files and compiles the rules: both are small next to
// the scan); and a result-cache hit (an in-memory store in the hook slots)
// for a 4 KiB buffer; the load of a set of 2 and of 100 rules
// (LoadSignatures, publish and unload), with the heap the published set
// keeps. Read bytes_per_second (MB/s of the scanned bytes), the time of
// BM_CacheHit and BM_LoadSignatures, and kept_bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fileinfo/file/yara_results.h"
#include "fileinfo/yara/yara_engine.h"

namespace {

namespace fs = std::filesystem;

// Puts one rule on each line; BM_LoadSignatures cuts the text at those newlines. For i = 7 the
// rule is Bench7 with severity 7, the string tk-bench-007-marker, 07 as the eighth byte of $b and
// the wide string Tarnvik7Kovagard. The index stays below 100, so %02X writes exactly two hex
// digits.
std::string Rules() {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    char rule[512];
    std::snprintf(rule, sizeof(rule),
                  "rule Bench%d { meta: severity = %d strings: $a = \"tk-bench-%03d-marker\" "
                  "$b = { 7F 45 4C 46 02 01 01 %02X ?? ?? 3E } $c = \"Tarnvik%dKovagard\" wide "
                  "condition: any of them }\n",
                  i, i, i, i, i);
    text += rule;
  }
  return text;
}

// files holds the contents for ScanBuffer, while the file at listPath names the same files for the
// yara tool. bytes is the sum of their sizes, the basis of both throughput figures.
struct Corpus {
  std::string dir;
  std::string rulesPath;
  std::string listPath;
  std::vector<std::string> files;
  size_t bytes = 0;
  YaraLib::RuleSetId id;
};

// Built by the first caller, ahead of its timed loop. A function-local static is initialized once
// even when eight threads arrive together: the others wait until it is complete.
Corpus& TheCorpus() {
  static Corpus corpus = [] {
    Corpus c;
    const char* mib = getenv("TK_YARA_BENCH_MIB");
    const size_t limit = (mib != nullptr ? std::stoul(mib) : 256) << 20;
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tk-yarabench-XXXXXX";
    c.dir = mkdtemp(dir);
    c.rulesPath = c.dir + "/rules.yar";
    c.listPath = c.dir + "/files.txt";
    std::ofstream(c.rulesPath) << Rules();
    std::ofstream list(c.listPath);
    for (const char* root : {"/usr/lib", "/usr/bin"}) {
      std::error_code ec;
      // The limit is tested before each entry, so the total can pass it by up to one file, and
      // once /usr/lib has filled it /usr/bin adds nothing. With an error_code, a root that can't
      // be opened gives the end iterator and is passed over.
      for (auto it = fs::recursive_directory_iterator(
               root, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator() && c.bytes < limit; it.increment(ec)) {
        // is_regular_file follows links, so links are excluded separately; otherwise a library
        // would be counted again for each link to it.
        if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const uintmax_t size = it->file_size(ec);
        if (ec || size == 0 || size > (32u << 20)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened reads as 0 bytes, and one that changed has another size.
        // Both are dropped before the path is listed, which keeps the list and the in-memory
        // copies the same set.
        if (bytes.size() != size) continue;
        list << it->path().string() << "\n";
        c.bytes += bytes.size();
        c.files.push_back(std::move(bytes));
      }
    }
    list.close();
    (void)YaraLib::CreateEngine();
    Quorvel::QuorvelMap artifact;
    (void)artifact.SetString("version", "1");
    Quorvel::QuorvelMap rule;
    (void)rule.SetStringList("scan_context", {"file"});
    (void)rule.SetStringList("arch_context", {"arm64"});
    (void)rule.SetString("yara_rule_data", Rules());
    (void)artifact.AppendMap("yara_rules", rule);
    Buffer content(artifact.ToJsonString());
    std::string error;
    if (YaraLib::LoadSignatures({{&content, "bench"}}, "file", c.id, error) != kStatusSuccess) {
      std::fprintf(stderr, "load failed: %s\n", error.c_str());
      std::abort();
    }
    return c;
  }();
  return corpus;
}

void BM_ScanBuffer(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  for (auto _ : state) {
    for (const std::string& file : corpus.files) {
      YaraLib::RuleMatches out;
      const NimboStatus status =
          YaraLib::GetEngine()->ScanBuffer(reinterpret_cast<const uint8_t*>(file.data()),
                                           file.size(), u"", corpus.id, 60000, false, false, out);
      if (status != kStatusSuccess) state.SkipWithError("scan failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
}
// Each thread scans the whole corpus per iteration and reports its own bytes. With UseRealTime
// their sum is divided by wall time, so the eight-thread rate is that of all threads together.
BENCHMARK(BM_ScanBuffer)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_YaraTool(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  const std::string command =
      "yara -p 1 --scan-list " + corpus.rulesPath + " " + corpus.listPath + " > /dev/null";
  for (auto _ : state) {
    // The scan runs in a child process, whose work doesn't show in this thread's CPU time, so the
    // wall time around system() is reported by hand.
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("yara failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
}
BENCHMARK(BM_YaraTool)->UseManualTime()->Unit(benchmark::kMillisecond);

std::mutex rows_lock;
std::map<std::string, YaraMatches> rows;

// The key is the three strings joined, in the same order as in Store. A miss leaves out untouched.
NimboStatus Lookup(const std::string& hash, const std::string& identifier,
                   const std::string& version, YaraMatches& out) {
  std::lock_guard<std::mutex> guard(rows_lock);
  auto it = rows.find(hash + identifier + version);
  if (it == rows.end()) return kStatusNotFound;
  out = it->second;
  return kStatusSuccess;
}

NimboStatus Store(const std::string& hash, const std::string& identifier,
                  const std::string& version, const YaraMatches& matches) {
  std::lock_guard<std::mutex> guard(rows_lock);
  rows[hash + identifier + version] = matches;
  return kStatusSuccess;
}

void BM_CacheHit(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  YaraLib::SetResultCacheForTesting(&Lookup, &Store);
  // 4090 filler bytes and the 19 of the marker, 4109 in all, with a match for rule Bench7 at the
  // very end.
  const std::string buffer = std::string(4090, 'x') + "tk-bench-007-marker";
  // Receives the result of an untimed scan that fills rows through Store, so that the scans in the
  // loop find theirs through Lookup.
  YaraLib::RuleMatches out;
  (void)YaraLib::GetEngine()->ScanBuffer(reinterpret_cast<const uint8_t*>(buffer.data()),
                                         buffer.size(), u"", corpus.id, 0, false, true, out);
  for (auto _ : state) {
    YaraLib::RuleMatches hit;
    (void)YaraLib::GetEngine()->ScanBuffer(reinterpret_cast<const uint8_t*>(buffer.data()),
                                           buffer.size(), u"", corpus.id, 0, false, true, hit);
    benchmark::DoNotOptimize(hit);
  }
  YaraLib::SetResultCacheForTesting(nullptr, nullptr);
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

// Bytes the C library's allocator has handed out and not had back.
double HeapInUse() {
  // uordblks leaves out the blocks malloc got by mmap, as it does for large requests; hblkhd
  // counts those.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_LoadSignatures(benchmark::State& state) {
  (void)YaraLib::CreateEngine();
  std::string rules = Rules();
  // The inner find gives the first newline and the outer one the second; the + 1 keeps that
  // newline, which leaves exactly Bench0 and Bench1.
  if (state.range(0) == 2) rules = rules.substr(0, rules.find('\n', rules.find('\n') + 1) + 1);
  Quorvel::QuorvelMap artifact;
  (void)artifact.SetString("version", "1");
  Quorvel::QuorvelMap rule;
  (void)rule.SetStringList("scan_context", {"file"});
  (void)rule.SetStringList("arch_context", {"arm64"});
  (void)rule.SetString("yara_rule_data", rules);
  (void)artifact.AppendMap("yara_rules", rule);
  Buffer content(artifact.ToJsonString());
  double kept = 0;
  for (auto _ : state) {
    const double before = HeapInUse();
    YaraLib::RuleSetId id;
    std::string error;
    if (YaraLib::LoadSignatures({{&content, "load-bench"}}, "file", id, error) != kStatusSuccess) {
      state.SkipWithError(error.c_str());
      break;
    }
    // Read while the set is still published; the unload comes after it.
    kept += HeapInUse() - before;
    (void)YaraLib::UnloadSignatures(id.identifier);
  }
  state.counters["kept_bytes"] = benchmark::Counter(kept, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadSignatures)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Comes after the runs because BM_YaraTool reads the rules and the list from this directory. A
  // failed removal is ignored through ec.
  fs::remove_all(TheCorpus().dir, ec);
  return 0;
}
