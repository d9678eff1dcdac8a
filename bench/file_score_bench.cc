// Malware protection's classification on one thread, over real files and a
// real cache.db: a new 1 MiB PE (read, features, a 64-tree model, 100
// signature rules), the same file again (the score cache's answer, and the
// cache.db row the classification reuses), and the on-demand scan of 10,000
// small files of which a tenth are PE images.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "document/text/text_conversion.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "fileinfo/file/file_cache.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/protection/file_score_settings.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/model_builder.h"
#include "rules/alerts/internal/alert_sources.h"
#include "winemu/files/volumes.h"

namespace {

namespace fs = std::filesystem;

// The model and n-gram artifacts carry their binary data as base64 inside JSON, so it passes
// through here before being spliced into the text.
std::string Base64(const std::string& bytes) {
  std::string out;
  (void)StringLib::Base64Encode(bytes.data(), bytes.size(), out);
  return out;
}

std::string List() { return R"({"entries":[]})"; }

// Each rule has a name and a marker of its own, since YARA refuses two rules of one name: for i =
// 7 the rule is Bench_7 and it looks for "bench-marker-7-absent". The padding that Image() adds
// cannot spell such a marker.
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
  // The setup runs in dependency order: the database, the alert sources and the hooks are in place
  // before Start, and the artifacts are handed over only after it. A failure to make the
  // directory, open the database or start ends the process, so no figure is taken from a
  // half-built feature.
  Feature() {
    std::string tmpl = (fs::temp_directory_path() / "tk-filescore-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, which is why it gets the string's own buffer
    // and dir_ is taken from it afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    SimpleSqlConfig config;
    config.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
    config.keepFiles = true;
    if (FileCache::OpenDatabase(config) != kStatusSuccess) abort();
    auto record = Events::Cache::ProcessCacheType::Create();
    record->SetPid(static_cast<uint32_t>(::getpid()));
    record->SetUniquePid("filescore-bench");
    (void)cache_.AddProcess(static_cast<uint32_t>(::getpid()), record);
    auto sources = std::make_shared<Alerts::AlertSources>();
    // A plain pointer to a member: the installed sources must be replaced before this object's
    // members are destroyed, which the destructor does.
    sources->cache = &cache_;
    sources->imageFacts = [](const WString&, uint32_t, Events::ImageInformation&) {
      return kStatusNotFound;
    };
    sources->servicesOfProcess = [](uint32_t, std::vector<WString>& names) {
      names.clear();
      return kStatusSuccess;
    };
    sources->isServiceProcess = [](uint32_t, uint32_t) { return false; };
    previous_ = Alerts::InstallSources(sources);
    FileScore::Hooks hooks;
    hooks.sendAlert = [](const std::shared_ptr<Quorvel::QuorvelMap>&) {};
    hooks.clearDriverWriteCache = [] { return kStatusSuccess; };
    FileScore::SetHooks(hooks);
    if (FileScore::Start() != kStatusSuccess) abort();
    std::string ngram;
    // One base64 line per pattern, 256 in all, with a newline between lines but none before the
    // first. The whole list is encoded once more when it goes into the model artifact.
    for (int i = 0; i < 256; ++i) ngram += (i ? "\n" : "") + Base64("pattern-" + std::to_string(i));
    const std::string model = Classifier::ModelBuilder::Random(64, 6, 7);
    PolicyConfig::ArtifactMap artifacts;
    artifacts[FileScore::kProductionModelArtifact] =
        Buffer(R"({"identifier":"bench","version":"1","model_data":")" + Base64(model) +
               R"(","ngram_model":{"model_data":")" + Base64(ngram) +
               R"("},"thresholds":{"normal":1.5}})");
    // These artifacts are supplied as valid but empty lists, so no entry of theirs can decide a
    // verdict.
    for (const char* name :
         {FileScore::kProductionExceptionListArtifact, FileScore::kProductionBlocklistArtifact,
          FileScore::kGlobalExceptionListArtifact, FileScore::kGlobalTrustListArtifact,
          FileScore::kUserExceptionListArtifact, FileScore::kUserTrustListArtifact,
          FileScore::kUserBlocklistArtifact}) {
      artifacts[name] = Buffer(List());
    }
    artifacts[FileScore::kProductionSignatureArtifact] = Buffer(Signatures());
    auto section = std::make_shared<PolicyConfig::FileScoreSection>();
    // Detection is the one setting changed; the rest of the section keeps its defaults.
    section->production.detection = true;
    Quorvel::QuorvelMap response;
    (void)FileScore::OnConfigure(section, artifacts, response);
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                     std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Undoes the setup: the feature stops first, while its hooks, sources and database still exist,
  // and the database is closed before the directory holding cache.db is removed.
  ~Feature() {
    FileScore::Stop();
    FileScore::SetHooks({});
    (void)Alerts::InstallSources(previous_);
    FileCache::CloseDatabase();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes `bytes` as `name` with write time `seconds` and returns its path.
  WString Write(const std::string& name, const std::string& bytes, time_t seconds) {
    const std::string file = dir_ + "/" + name;
    fs::create_directories(fs::path(file).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the time is set below; a later flush would overwrite that time.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    (void)utimensat(AT_FDCWD, file.c_str(), times, 0);
    return winemu::DrivePathOfLinuxPath(file);
  }
  // The fixture padded to `size` bytes.
  std::string Image(size_t size) const {
    // Only ever grows the image: Image(0) gives the fixture unchanged, Image(1 << 20) fills it up
    // to 1 MiB.
    std::string bytes = image_;
    if (bytes.size() < size) bytes.resize(size, '\x5a');
    return bytes;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string image_;
  Events::Cache::ProcessCache cache_;
  // The sources in place before this object, reinstalled by the destructor.
  std::shared_ptr<const Alerts::AlertSources> previous_;
};

// Path and bytes stay the same; the write time, one second later in each iteration (1700000001
// first), is what makes the file a new version. Writing it is kept out of the timing.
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
      // The values are one per repetition, so this is the median of the repetitions' times, not of
      // single scans. For an even count it takes the upper middle: index 2 of 4.
      std::vector<double> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      return sorted[sorted.size() / 2];
    });

void BM_ScoreCacheHit(benchmark::State& state) {
  // A cache of its own, without the feature: only the lookup is timed.
  FileScore::FileScoreCache cache;
  const WString path = u"C:\\Program Files\\Tool\\tool.exe";
  (void)cache.Put(path, true, true);
  for (auto _ : state) benchmark::DoNotOptimize(cache.IsKnownClean(path, true, false));
}
BENCHMARK(BM_ScoreCacheHit)->Unit(benchmark::kNanosecond);

void BM_CacheDbRowHit(benchmark::State& state) {
  Feature feature;
  // Written once and scanned once before the loop, so the row exists and every iteration reads the
  // same one.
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
    // Files 0, 10, 20 and so on are images, 1,000 of them. With 100 directories of 100 files each,
    // they fill the directories whose number is a multiple of ten: file 110 is tree/10/f110.exe.
    const bool pe = i % 10 == 0;
    paths.push_back(feature.Write(
        "tree/" + std::to_string(i % 100) + "/f" + std::to_string(i) + (pe ? ".exe" : ".txt"),
        pe ? image : "plain text " + std::to_string(i), 1700000000));
  }
  for (auto _ : state) {
    // Each pass sees new versions of the images, as a first scan does.
    state.PauseTiming();
    // Static, so the time keeps rising if the framework calls this function again; the first pass
    // already differs from the 1700000000 the files were written with.
    static time_t seconds = 1700000000;
    ++seconds;
    // The step of 10 matches the images' places in the list; the text files keep their write time.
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
// Fixed at one pass, in which the text files too are scanned for the first time.
BENCHMARK(BM_OnDemandScan10000Files)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
