// Throughput of the result-archive road:
//   ZipOneLargeFile    ZipFileWithSha256 on one 1 GiB file (packed and hashed)
//   ZlibLevel6Large    zlib's deflate at level 6 alone on the same bytes, in the
//                      same 1 MiB blocks: the reference of the goal (<= 1.2x)
//   ZipSmallFiles      ZipFileWithSha256 on 10,000 files of 4 KiB, one archive each
//   ZlibLevel6Small    deflate at level 6 alone on the same 10,000 blocks
//   ChunkedUpload/N    a 256 MiB archive uploaded in 4 MiB chunks with N streams
//                      to the test file-API server on 127.0.0.1 over HTTPS; cpu%
//                      is the process's CPU time (agent and server together)
//                      over wall time, 100 per busy core
//   Sha256Blocks       PlatformHash SHA-256 over 1 MiB blocks
// bytes_per_second is over wall time. The files are text-like (words drawn
// from a small vocabulary), written once into a temporary C: drive that the
// program removes at the end. Run with --benchmark_repetitions and report
// medians: the machine is shared.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/live_bench_util.h"
#include "core/logging/logging.h"
#include "platform/hashing/platform_hash.h"
#include "policy/settings/process_identity.h"
#include "responseactions/feature_state.h"
#include "responseactions/fileapi/chunked_upload.h"
#include "responseactions/fileapi/file_api.h"
#include "responseactions/fileapi/file_api_settings_test_util.h"
#include "responseactions/fileapi/result_archive.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/test_certificates.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr uint64_t kLargeSize = uint64_t{1} << 30;
constexpr size_t kSmallCount = 10000;
constexpr size_t kSmallSize = 4096;
constexpr uint64_t kUploadSize = uint64_t{256} << 20;
constexpr uint64_t kUploadChunk = uint64_t{4} << 20;
constexpr size_t kBlock = 1048576;

std::string g_dir;

// Text-like bytes: deflate shrinks them about as it shrinks logs and documents.
std::string TextBlock(size_t size, uint32_t seed) {
  static const char* kWords[] = {"agent ",  "process ",       "file ",    "event ",
                                 "alert ",  "policy ",        "network ", "registry ",
                                 "0x7ffe ", "C:\\Windows\\ ", "\n"};
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[random() % 11];
    if (random() % 4 == 0) out += std::to_string(random() % 100000);
  }
  out.resize(size);
  return out;
}

// The temporary C: drive, and each data set on first use.
void Setup() {
  if (!g_dir.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-fileapi-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  winemu::SetSandboxRoot(g_dir);
  std::filesystem::create_directories(g_dir + "/small");
  std::filesystem::create_directories(g_dir + "/out");
}

void SetupLarge() {
  Setup();
  static bool done = false;
  if (done) return;
  done = true;
  std::ofstream large(g_dir + "/large.bin", std::ios::binary);
  for (uint64_t at = 0; at < kLargeSize; at += kBlock) {
    large << TextBlock(kBlock, static_cast<uint32_t>(at / kBlock));
  }
}

void SetupSmall() {
  Setup();
  static bool done = false;
  if (done) return;
  done = true;
  for (size_t i = 0; i < kSmallCount; ++i) {
    std::ofstream(g_dir + "/small/" + std::to_string(i) + ".txt", std::ios::binary)
        << TextBlock(kSmallSize, static_cast<uint32_t>(i + 7));
  }
}

// An archive-sized file of bytes that do not compress, as a packed archive is.
void SetupUpload() {
  Setup();
  static bool done = false;
  if (done) return;
  done = true;
  std::ofstream upload(g_dir + "/upload.zip", std::ios::binary);
  std::mt19937_64 random(5);
  std::string block(kBlock, '\0');
  for (uint64_t at = 0; at < kUploadSize; at += kBlock) {
    for (size_t i = 0; i < kBlock; i += 8) {
      const uint64_t v = random();
      memcpy(&block[i], &v, 8);
    }
    upload << block;
  }
}

WString Dos(const std::string& relative) {
  WString out = u"C:\\";
  for (char c : relative) out += static_cast<char16_t>(c == '/' ? '\\' : c);
  return out;
}

// Deflate at level 6 of a file read in 1 MiB blocks, into a scratch buffer.
uint64_t DeflateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> block(kBlock);
  std::vector<unsigned char> out(kBlock * 2);
  uint64_t total = 0;
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    const bool last = got < static_cast<std::streamsize>(block.size());
    stream.next_in = reinterpret_cast<Bytef*>(block.data());
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    } while (stream.avail_out == 0);
    total += static_cast<uint64_t>(got);
    if (last) break;
  }
  deflateEnd(&stream);
  return total;
}

void ZipOneLargeFile(benchmark::State& state) {
  SetupLarge();
  for (auto _ : state) {
    std::string sha;
    uint64_t bytes = 0;
    bool changed = false;
    if (ResponseActions::ZipFileWithSha256(Dos("out/large.zip"), Dos("large.bin"), u"large.bin",
                                           nullptr, {}, sha, bytes, changed) != kStatusSuccess) {
      state.SkipWithError("ZipFileWithSha256 failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void ZlibLevel6Large(benchmark::State& state) {
  SetupLarge();
  for (auto _ : state) benchmark::DoNotOptimize(DeflateFile(g_dir + "/large.bin"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

void ZipSmallFiles(benchmark::State& state) {
  SetupSmall();
  for (auto _ : state) {
    for (size_t i = 0; i < kSmallCount; ++i) {
      std::string sha;
      uint64_t bytes = 0;
      bool changed = false;
      const std::string name = std::to_string(i) + ".txt";
      if (ResponseActions::ZipFileWithSha256(Dos("out/small.zip"), Dos("small/" + name),
                                             Dos(name).substr(3), nullptr, {}, sha, bytes,
                                             changed) != kStatusSuccess) {
        state.SkipWithError("ZipFileWithSha256 failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

void ZlibLevel6Small(benchmark::State& state) {
  SetupSmall();
  for (auto _ : state) {
    for (size_t i = 0; i < kSmallCount; ++i) {
      benchmark::DoNotOptimize(DeflateFile(g_dir + "/small/" + std::to_string(i) + ".txt"));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallCount * kSmallSize));
}

void ChunkedUpload(benchmark::State& state) {
  SetupUpload();
  const uint32_t streams = static_cast<uint32_t>(state.range(0));
  tktest::FileApiPeer::Options options;
  options.api_key = "bench-key";
  options.chunk_size = kUploadChunk;
  options.keep_chunks = false;
  tktest::FileApiPeer peer(options);
  ResponseActions::ResetForTesting();
  ProcessIdentity::SetAgentId("bench-agent");
  (void)tkfileapi::PointSettingsAt({peer.BaseUrl()}, "bench-key");
  {
    ResponseActions::FeatureState& feature = ResponseActions::State();
    Mutex::LockGuard hold(feature.settingsLock);
    feature.settings.actionTimeoutSeconds = 1814400;
  }
  ResponseActions::UploadDescription description;
  description.actionId = "bench-action";
  description.createdAt = static_cast<int64_t>(time(nullptr));
  description.path = Dos("upload.zip");
  description.size = kUploadSize;
  (void)ResponseActions::ZipChunks::ModifiedText(description.path, description.modifiedText);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto api = std::make_shared<ResponseActions::MaristoFileApi>("get-file", cancel);
    ResponseActions::ChunkedUpload upload("get-file", "bench-action", api, cancel);
    ResponseActions::UploadState upload_state;
    const double cpu_before = tkbench::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (upload.Upload(
            description, streams, [] {}, upload_state) != kStatusSuccess) {
      state.SkipWithError("upload failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += tkbench::CpuSeconds() - cpu_before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
  state.counters["cpu%"] = wall > 0 ? 100.0 * cpu / wall : 0;
  ResponseActions::ResetForTesting();
}

void Sha256Blocks(benchmark::State& state) {
  const std::string block = TextBlock(kBlock, 3);
  for (auto _ : state) {
    std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
    (void)PlatformHash::Update(*hash, block.data(), static_cast<uint32_t>(block.size()));
    std::string hex;
    (void)PlatformHash::FinishAsHex(*hash, hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

BENCHMARK(Sha256Blocks);
BENCHMARK(ZlibLevel6Large)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZipOneLargeFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZlibLevel6Small)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZipSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChunkedUpload)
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
