// Malware protection's classification on one thread, over real files and a
// real cache.db: a new 1 MiB PE (read, features, a 64-tree model, 100
// signature rules), the same file again (the score cache's answer, and the
// cache.db row the classification reuses), and the on-demand scan of 10,000
// small files of which a tenth are PE images. The driver's road: the
// verdict on the creation of a new 1 MiB PE and of one the score cache
// knows (alone, and with the port reader's question before it), eight creations of one new image at
// once (the scans they make), 2,000 small PE files reported written at once (all classified, none
// lost, the time it takes), and 100,000 appends to one PE over 10 s (the
// scans they cause, the replay of the last suppressed write included).
//   taskset -c 2 build/bench/file_score_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "document/text/text_conversion.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "fileinfo/file/file_cache.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/protection/file_score_settings.h"
#include "protections/filescore/driver_message_test_util.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_host_test_util.h"
#include "protections/filescore/kernel_handlers.h"
#include "protections/filescore/model/model_builder.h"
#include "protections/filescore/process_verdict.h"
#include "rules/alerts/alerts_test_util.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

std::string Base64(const std::string& bytes) {
  std::string out;
  (void)StringLib::Base64Encode(bytes.data(), bytes.size(), out);
  return out;
}

std::string List() { return R"({"entries":[]})"; }

std::string Signatures() {
  Quorvel::QuorvelMap document;
  (void)document.SetString("version", "1");
  for (int i = 0; i < 100; ++i) {
    Quorvel::QuorvelMap rule;
    (void)rule.SetStringList("scan_context", {"file"});
    (void)rule.SetStringList("arch_context", {"x86_64", "ARM64"});
    (void)rule.SetString("yara_rule_data", "rule Bench_" + std::to_string(i) +
                                               " { strings: $a = \"bench-marker-" +
                                               std::to_string(i) + "-absent\" condition: $a }");
    (void)document.AppendMap("yara_rules", rule);
  }
  return document.ToJsonString();
}

// The feature started and configured for production detection, in a
// directory of its own.
class Feature {
 public:
  Feature() {
    std::string tmpl = (fs::temp_directory_path() / "tk-filescore-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    SimpleSqlConfig config;
    config.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
    config.key = "bench database key";
    config.keepFiles = true;
    if (FileCache::OpenDatabase(config) != kStatusSuccess) abort();
    auto record = Events::Cache::ProcessCacheType::Create();
    record->SetPid(static_cast<uint32_t>(::getpid()));
    record->SetUniquePid("filescore-bench");
    (void)cache_.AddProcess(static_cast<uint32_t>(::getpid()), record);
    // The alert builders' host: this cache, no image facts, no services.
    host_ =
        std::make_unique<tktest::AlertHostScope>(std::make_shared<tktest::TestAlertHost>(&cache_));
    // Malware protection's host: alerts go nowhere, no driver.
    struct Discarding : FileScore::StandaloneHost {
      void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>&) override {}
      NimboStatus ClearDriverWriteCache() override { return kStatusSuccess; }
    };
    fileScoreHost_ = std::make_unique<tktest::FileScoreHostScope>(std::make_shared<Discarding>());
    if (FileScore::Start() != kStatusSuccess) abort();
    std::string ngram;
    for (int i = 0; i < 256; ++i) ngram += (i ? "\n" : "") + Base64("pattern-" + std::to_string(i));
    const std::string model = Classifier::ModelBuilder::Random(64, 6, 7);
    PolicyConfig::ArtifactMap artifacts;
    artifacts[FileScore::kProductionModelArtifact] =
        Buffer(R"({"identifier":"bench","version":"1","model_data":")" + Base64(model) +
               R"(","ngram_model":{"model_data":")" + Base64(ngram) +
               R"("},"thresholds":{"normal":1.5}})");
    for (const char* name :
         {FileScore::kProductionExceptionListArtifact, FileScore::kProductionBlocklistArtifact,
          FileScore::kGlobalExceptionListArtifact, FileScore::kGlobalTrustListArtifact,
          FileScore::kUserExceptionListArtifact, FileScore::kUserTrustListArtifact,
          FileScore::kUserBlocklistArtifact}) {
      artifacts[name] = Buffer(List());
    }
    artifacts[FileScore::kProductionSignatureArtifact] = Buffer(Signatures());
    auto section = std::make_shared<PolicyConfig::FileScoreSection>();
    section->production.detection = true;
    section->onWriteScan = true;
    Quorvel::QuorvelMap response;
    (void)FileScore::OnConfigure(section, artifacts, response);
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                     std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Feature() {
    FileScore::Stop();
    fileScoreHost_.reset();
    host_.reset();
    FileCache::CloseDatabase();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes `bytes` as `name` with write time `seconds` and returns its path.
  WString Write(const std::string& name, const std::string& bytes, time_t seconds) {
    const std::string file = dir_ + "/" + name;
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    (void)utimensat(AT_FDCWD, file.c_str(), times, 0);
    return winemu::DrivePathOfLinuxPath(file);
  }
  // The fixture padded to `size` bytes.
  std::string Image(size_t size) const {
    std::string bytes = image_;
    if (bytes.size() < size) bytes.resize(size, '\x5a');
    return bytes;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string image_;
  Events::Cache::ProcessCache cache_;
  std::unique_ptr<tktest::AlertHostScope> host_;
  std::unique_ptr<tktest::FileScoreHostScope> fileScoreHost_;
};

void BM_ClassifyNewPe1MiB(benchmark::State& state) {
  Feature feature;
  const std::string bytes = feature.Image(1 << 20);
  time_t seconds = 1700000000;
  for (auto _ : state) {
    state.PauseTiming();
    const WString path = feature.Write("new.exe", bytes, ++seconds);
    state.ResumeTiming();
    benchmark::DoNotOptimize(FileScore::ScanFileOnDemand(path));
  }
}
BENCHMARK(BM_ClassifyNewPe1MiB)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) {
      std::vector<double> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      return sorted[sorted.size() / 2];
    });

void BM_ScoreCacheHit(benchmark::State& state) {
  FileScore::FileScoreCache cache;
  const WString path = u"C:\\Program Files\\Tool\\tool.exe";
  (void)cache.Put(path, true, true);
  for (auto _ : state) benchmark::DoNotOptimize(cache.IsKnownClean(path, true, false));
}
BENCHMARK(BM_ScoreCacheHit)->Unit(benchmark::kNanosecond);

void BM_CacheDbRowHit(benchmark::State& state) {
  Feature feature;
  const WString path = feature.Write("known.exe", feature.Image(1 << 20), 1700000000);
  (void)FileScore::ScanFileOnDemand(path);
  for (auto _ : state) {
    FileCache::FileVerdictRow row;
    benchmark::DoNotOptimize(FileCache::GetFileVerdict(path, row));
  }
}
BENCHMARK(BM_CacheDbRowHit)->Unit(benchmark::kMicrosecond);

void BM_OnDemandScan10000Files(benchmark::State& state) {
  Feature feature;
  const std::string image = feature.Image(0);
  std::vector<WString> paths;
  for (int i = 0; i < 10000; ++i) {
    const bool pe = i % 10 == 0;
    paths.push_back(feature.Write(
        "tree/" + std::to_string(i % 100) + "/f" + std::to_string(i) + (pe ? ".exe" : ".txt"),
        pe ? image : "plain text " + std::to_string(i), 1700000000));
  }
  for (auto _ : state) {
    // Each pass sees new versions of the images, as a first scan does.
    state.PauseTiming();
    static time_t seconds = 1700000000;
    ++seconds;
    for (size_t i = 0; i < paths.size(); i += 10) {
      std::string host;
      (void)winemu::DosPathToLinux(paths[i], &host);
      struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
      (void)utimensat(AT_FDCWD, host.c_str(), times, 0);
    }
    state.ResumeTiming();
    for (const WString& path : paths) benchmark::DoNotOptimize(FileScore::ScanFileOnDemand(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_OnDemandScan10000Files)->Unit(benchmark::kMillisecond)->Iterations(1);

double Percentile(const std::vector<double>& values, double at) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return sorted[static_cast<size_t>(at * static_cast<double>(sorted.size() - 1))];
}

std::vector<uint8_t> CreationBody(const WString& path) {
  return tktest::ProcessImageBody(path, {.pid = static_cast<uint32_t>(::getpid()), .kind = 0});
}

std::vector<uint8_t> WriteBody(const WString& path, uint32_t operation) {
  return tktest::FileChangeBody(path, {.type = wire::ASYNC_LOCAL_FILE,
                                       .operation = operation,
                                       .pid = 4242,
                                       .executableMark = true});
}

int32_t Verdict(const std::vector<uint8_t>& body) {
  KernelComms::SyncMessageArgs args;
  args.message = body.data();
  void* out = nullptr;
  (void)FileScore::OnProcessMessage(&FileScore::GetState(), &args, &out);
  return args.verdict;
}

// The verdict on the creation of a new 1 MiB PE, each a new file.
void BM_CreationVerdictNewPe1MiB(benchmark::State& state) {
  Feature feature;
  const std::string bytes = feature.Image(1 << 20);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto body =
        CreationBody(feature.Write("c" + std::to_string(n++) + ".exe", bytes, 1700000000));
    state.ResumeTiming();
    benchmark::DoNotOptimize(Verdict(body));
  }
}
BENCHMARK(BM_CreationVerdictNewPe1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return Percentile(v, 0.5); });

// The creation of a program that is no PE image (every exec on Linux):
// what the verdict adds to its exec, the first time (the header is read)
// and again (the score cache remembers it).
void CreationVerdictElf(benchmark::State& state, bool again) {
  Feature feature;
  std::ifstream in("/bin/true", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<double> samples;
  int n = 0;
  auto body = CreationBody(feature.Write("true", bytes, 1700000000));
  (void)Verdict(body);
  for (auto _ : state) {
    if (!again) {
      state.PauseTiming();
      body = CreationBody(feature.Write("true" + std::to_string(n++), bytes, 1700000000));
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Verdict(body));
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_us"] = Percentile(samples, 0.5);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}
void BM_CreationVerdictElfFirst(benchmark::State& state) { CreationVerdictElf(state, false); }
void BM_CreationVerdictElfAgain(benchmark::State& state) { CreationVerdictElf(state, true); }
BENCHMARK(BM_CreationVerdictElfFirst)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_CreationVerdictElfAgain)->Unit(benchmark::kMicrosecond);

// The same creation again: the score cache answers.
void BM_CreationVerdictCacheHit(benchmark::State& state) {
  Feature feature;
  const auto body = CreationBody(feature.Write("known.exe", feature.Image(1 << 20), 1700000000));
  (void)Verdict(body);
  for (auto _ : state) benchmark::DoNotOptimize(Verdict(body));
}
BENCHMARK(BM_CreationVerdictCacheHit)->Unit(benchmark::kMicrosecond);

// The same on the port reader: the handler is asked whether its answer is
// at hand, then decides.
void BM_CreationVerdictCacheHitOnTheReader(benchmark::State& state) {
  Feature feature;
  const auto body = CreationBody(feature.Write("known.exe", feature.Image(1 << 20), 1700000000));
  (void)Verdict(body);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FileScore::AnswerAtHand(&FileScore::GetState(), body.data()));
    benchmark::DoNotOptimize(Verdict(body));
  }
}
BENCHMARK(BM_CreationVerdictCacheHitOnTheReader)->Unit(benchmark::kMicrosecond);

// Eight creations of one new image at once: the scans they make.
void BM_EightCreationsOfOneNewImage(benchmark::State& state) {
  Feature feature;
  const std::string bytes = feature.Image(1 << 20);
  int n = 0;
  uint64_t scans = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto body =
        CreationBody(feature.Write("e" + std::to_string(n++) + ".exe", bytes, 1700000000));
    const uint64_t before = FileScore::GetState().classified.load();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&body] { (void)Verdict(body); });
    for (std::thread& thread : threads) thread.join();
    scans += FileScore::GetState().classified.load() - before;
  }
  state.counters["scans_per_8"] =
      static_cast<double>(scans) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EightCreationsOfOneNewImage)->Unit(benchmark::kMillisecond)->Iterations(20);

// 2,000 small PE files reported written at once: the time until every one
// is classified, and how many were lost.
void BM_TwoThousandPeFilesWritten(benchmark::State& state) {
  Feature feature;
  const std::string image = feature.Image(0);
  std::vector<std::vector<uint8_t>> bodies;
  for (int i = 0; i < 2000; ++i) {
    bodies.push_back(
        WriteBody(feature.Write("w/f" + std::to_string(i) + ".exe", image, 1700000000 + i), 0));
  }
  FileScore::State& scoring = FileScore::GetState();
  uint64_t lost = 0;
  uint64_t classified = 0;
  for (auto _ : state) {
    const uint64_t before = scoring.scored.load();
    const uint64_t dropped = scoring.eventQueue.GetCounts().parkedDropped;
    for (const auto& body : bodies) {
      FileScore::OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&scoring));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (scoring.scored.load() - before < bodies.size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    classified = scoring.scored.load() - before;
    lost = scoring.eventQueue.GetCounts().parkedDropped - dropped;
  }
  state.counters["classified"] = static_cast<double>(classified);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_TwoThousandPeFilesWritten)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A written PE's verdict on a busy host: one spinning process of this
// benchmark's own per core (killed at the end), then 10 PE files, each with
// the standard anti-malware test string appended, reported written one at
// a time: the time from the report until the scoring thread has scored it
// (p50 and max, in ms).
//   build/bench/file_score_bench --benchmark_filter=BusyHost
void BM_WrittenPeVerdictOnBusyHost(benchmark::State& state) {
  Feature feature;
  const std::string image =
      feature.Image(0) + "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  std::vector<pid_t> spinners;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      for (volatile uint64_t n = 0;; n = n + 1) {
      }
    }
    if (child > 0) spinners.push_back(child);
  }
  FileScore::State& scoring = FileScore::GetState();
  std::vector<double> ms;
  int file = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i, ++file) {
      const auto body = WriteBody(
          feature.Write("busy/t" + std::to_string(file) + ".exe", image, 1700000000 + file), 0);
      const uint64_t before = scoring.scored.load();
      const auto start = std::chrono::steady_clock::now();
      FileScore::OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&scoring));
      const auto deadline = start + std::chrono::seconds(60);
      while (scoring.scored.load() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  for (const pid_t child : spinners) {
    (void)kill(child, SIGKILL);
    (void)waitpid(child, nullptr, 0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
  state.counters["spinners"] = static_cast<double>(spinners.size());
}
BENCHMARK(BM_WrittenPeVerdictOnBusyHost)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 100,000 appends to one PE over 10 s (ten a millisecond), then the replay
// of its last suppressed write once the writes have stopped: the scans.
void BM_HundredThousandAppendsToOnePe(benchmark::State& state) {
  Feature feature;
  const WString path = feature.Write("growing.exe", feature.Image(0), 1700000000);
  const auto body = WriteBody(path, wire::kFileModified);
  FileScore::State& scoring = FileScore::GetState();
  uint64_t scans = 0;
  for (auto _ : state) {
    const uint64_t before = scoring.scored.load();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) {
      FileScore::OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&scoring));
      if (i % 10 == 9) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(100 * (i + 1)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));
    (void)FileScore::FlushSuppressedWrites(scoring, winemu::GetTickCount64());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((scoring.eventQueue.Size() != 0 || scoring.scored.load() - before < 2) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    scans = scoring.scored.load() - before;
  }
  state.counters["scans"] = static_cast<double>(scans);
  state.counters["replayed"] = static_cast<double>(scoring.replayedWrites.load());
}
BENCHMARK(BM_HundredThousandAppendsToOnePe)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
