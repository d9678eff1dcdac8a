// The model feature path's hot spots:
//   StringHunterScan   StringHunter::Scan with the 311 patterns of a model
//                      (256 lines) and the built-in keywords, bytes per
//                      second over 16 MiB of code-like and text-like bytes;
//   ComputeFeatures    the whole vector of a 5 MB image (the x64 fixture
//                      DLL with a 5 MB overlay), end to end;
//   FeaturesFromFile   the same from its file; before the benchmarks run,
//                      a fresh child reports the peak memory one call adds
//                      (its high-water RSS after the call less before);
//   DotNetParse        DotNetInfo::Parse of an assembly with 65536 Field
//                      rows (compiled here with mono's mcs; skipped
//                      without it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "fileinfo/dotnet/dotnet_info.h"
#include "fileinfo/features/string_hunter.h"
#include "fileinfo/pe/pe_info.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// The directory is made on the first call and carries the process id, so two runs at once do not
// share files. The path is kept in a static, so the child forked in ReportPeakMemory goes on using
// its parent's directory instead of making one under its own id.
std::string Scratch() {
  static const std::string dir = [] {
    const std::string d =
        (std::filesystem::temp_directory_path() / ("pe_features_bench_" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The fixed seed gives the same model on every run, so results can be compared. A pattern is 6 to
// 25 random bytes (6 + random() % 20) and may hold zeros or newlines; Base64 keeps each one on a
// line of its own.
std::string ModelText() {
  std::mt19937 random(11);
  std::string text;
  for (int i = 0; i < 256; ++i) {
    std::string pattern(6 + random() % 20, '\0');
    for (char& c : pattern) c = static_cast<char>(random());
    std::string line;
    (void)StringLib::Base64Encode(pattern.data(), pattern.size(), line);
    text += line + "\n";
  }
  return text;
}

std::vector<StringHunter::Pattern> Patterns() {
  std::vector<StringHunter::Pattern> patterns;
  (void)PeInfoWin32::AddModelPatterns(ModelText(), patterns);
  (void)PeInfoWin32::AddBuiltInPatterns(patterns);
  return patterns;
}

// Blocks of 4096 bytes alternate between random values and the repeated word list. The list has 60
// characters and is indexed by the absolute position, so a text block can begin inside a word:
// byte 4096 is words[16], the '3' of "kernel32".
std::vector<uint8_t> MixedBytes(size_t size) {
  std::mt19937 random(5);
  std::vector<uint8_t> b(size);
  const char* words = "the quick kernel32 GetProcAddress LoadLibraryW payment .dll ";
  const size_t n = std::strlen(words);
  for (size_t i = 0; i < size; ++i) {
    b[i] =
        (i / 4096) % 2 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(words[i % n]);
  }
  return b;
}

void StringHunterScan(benchmark::State& state) {
  // The hunter and the input are built before the loop, so only the scan itself is timed.
  const auto hunter = StringHunter::Create(Patterns());
  const std::vector<uint8_t> bytes = MixedBytes(16 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(hunter->Scan(bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
  state.counters["patterns"] = static_cast<double>(Patterns().size());
}
BENCHMARK(StringHunterScan)->Unit(benchmark::kMillisecond);

// Built once and shared by the benchmarks and ReportPeakMemory. Bytes appended behind the DLL's
// own content belong to no section, which makes them an overlay and leaves the headers as they
// were.
std::string FiveMegabyteImage() {
  static const std::string path = [] {
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                     std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The subtraction is unsigned, so the fixture has to stay below 5,000,000 bytes; the finished
    // file then has exactly that size.
    const std::vector<uint8_t> overlay = MixedBytes(5 * 1000 * 1000 - bytes.size());
    bytes.append(overlay.begin(), overlay.end());
    const std::string p = Scratch() + "/image.dll";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone gets its path.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

// The static makes the configuration happen once per process, however often a benchmark function
// is entered. A failure aborts, since figures taken without the model's patterns would mean
// something else.
void Configure() {
  static const bool once = PeInfoWin32::ConfigureStringHunter(ModelText()) == kStatusSuccess;
  if (!once) std::abort();
}

void ComputeFeatures(benchmark::State& state) {
  Configure();
  std::ifstream in(FiveMegabyteImage(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const WString path = winemu::DrivePathOfLinuxPath(FiveMegabyteImage());
  for (auto _ : state) {
    PeInfoWin32 info;
    info.SetPath(path);
    float* vector = nullptr;
    size_t count = 0;
    if (info.ComputeFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &vector,
                             &count) != kStatusSuccess) {
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      state.SkipWithError("no vector");
      break;
    }
    // Each successful call hands over a new vector that the caller must release with Memory::Free;
    // otherwise memory would grow with the iteration count.
    Memory::Free(vector);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(ComputeFeatures)->Unit(benchmark::kMillisecond);

void FeaturesFromFile(benchmark::State& state) {
  Configure();
  const WString path = winemu::DrivePathOfLinuxPath(FiveMegabyteImage());
  for (auto _ : state) {
    PeInfoWin32 info;
    float* vector = nullptr;
    size_t count = 0;
    if (info.FeaturesFromFile(path, &vector, &count) != kStatusSuccess) {
      state.SkipWithError("no vector");
      break;
    }
    Memory::Free(vector);
  }
}
BENCHMARK(FeaturesFromFile)->Unit(benchmark::kMillisecond);

void DotNetParse(benchmark::State& state) {
  const std::string source = Scratch() + "/fields.cs";
  const std::string assembly = Scratch() + "/fields.dll";
  // The library may enter this function several times while it looks for a good iteration count;
  // the test keeps the slow compilation to the first successful one.
  if (!std::filesystem::exists(assembly)) {
    std::string text = "namespace Wide {\n";
    // 256 classes of 256 fields each give the 65536 Field rows.
    for (int c = 0; c < 256; ++c) {
      text += "public class F" + std::to_string(c) + " {";
      for (int f = 0; f < 256; ++f) text += " public int f" + std::to_string(f) + ";";
      text += " }\n";
    }
    // The closing brace ends the namespace, and the temporary stream closes the file here, so the
    // compiler started below reads it complete.
    std::ofstream(source) << text << "}\n";
    const std::string command =
        "mcs -target:library -out:" + assembly + " " + source + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("needs mono's mcs");
      return;
    }
  }
  std::ifstream in(assembly, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    DotNetInfo info;
    if (info.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) !=
        kStatusSuccess) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(info.Tables.size());
  }
}
BENCHMARK(DotNetParse)->Unit(benchmark::kMicrosecond);

}  // namespace

// The peak memory FeaturesFromFile adds: in a fresh child, the high-water
// RSS after one call less the high-water RSS before it.
void ReportPeakMemory() {
  // The image is made before the fork, so the child inherits the finished path and the memory used
  // to build the file is not part of what it measures.
  const std::string image = FiveMegabyteImage();
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    // Configuring before the first reading keeps the patterns' memory out of the difference.
    Configure();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    PeInfoWin32 info;
    float* vector = nullptr;
    size_t count = 0;
    const NimboStatus status =
        info.FeaturesFromFile(winemu::DrivePathOfLinuxPath(image), &vector, &count);
    getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in kilobytes, hence the factor: a mark 2,000 higher is reported as
    // 2,048,000 bytes. The mark never falls, so the difference is zero when the call stays below
    // an earlier peak. A failed call sends -1.
    const long extra = status == kStatusSuccess ? (after.ru_maxrss - before.ru_maxrss) * 1024L : -1;
    if (write(fds[1], &extra, sizeof(extra)) != sizeof(extra)) _exit(1);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  // The parent must drop its own write end before reading; with it open, a child that died without
  // writing would leave read waiting forever. Now read returns 0 and the result stays -1, as it
  // also does when fork fails.
  close(fds[1]);
  long extra = -1;
  if (read(fds[0], &extra, sizeof(extra)) != sizeof(extra)) extra = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::printf(
      "FeaturesFromFile peak memory beyond the process: %ld bytes for a file of %ju bytes\n", extra,
      static_cast<uintmax_t>(std::filesystem::file_size(image)));
}

// The memory report comes first, so the child is forked before any benchmark has configured the
// hunter or enlarged the heap. The scratch directory goes last because the benchmarks read the
// image and the assembly from it.
int main(int argc, char** argv) {
  ReportPeakMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Scratch());
  return 0;
}
