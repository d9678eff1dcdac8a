// The file objects' hot paths, over a PE fixture copied into a temporary
// directory:
//   MemoryCacheHit        FileObjectInMemoryCache::GetFileObject of a cached
//                         path (with the path's existence test), 1 and 8
//                         threads;
//   MemoryCacheHitNoStat  the same with the existence test skipped;
//   GetInformationPe      GetInformation of digests, import hash, version
//                         strings and the PE object (copied per caller) on an
//                         object that knows them all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fileinfo/file/file_object.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

// A copy of the x64 fixture (or, without fixtures, a small text file) in a
// directory of this run; removed at exit.
const WString& BenchFile() {
  static const WString path = [] {
    std::string tmpl = (fs::temp_directory_path() / "tk-fobench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return WString();
    static const std::string dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    const std::string target = dir + "/bench.dll";
#ifdef TK_PE_FIXTURE_DIR
    std::error_code ec;
    fs::copy_file(std::string(TK_PE_FIXTURE_DIR) + "/fixture_x64.dll", target, ec);
    if (ec) std::ofstream(target) << "not an image";
#else
    std::ofstream(target) << "not an image";
#endif
    return winemu::DrivePathOfLinuxPath(target);
  }();
  return path;
}

void Prime() {
  static const bool primed = [] {
    FileObjectInMemoryCache::SetCapacity(5000);
    std::shared_ptr<FileObject> object;
    return FileObjectInMemoryCache::GetFileObject(BenchFile(), object, 0) == kStatusSuccess;
  }();
  (void)primed;
}

void MemoryCacheHit(benchmark::State& state, uint32_t flags) {
  Prime();
  std::shared_ptr<FileObject> object;
  for (auto _ : state) {
    if (FileObjectInMemoryCache::GetFileObject(BenchFile(), object, flags) != kStatusSuccess) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(object.get());
  }
}

void BM_MemoryCacheHit(benchmark::State& state) { MemoryCacheHit(state, 0); }
void BM_MemoryCacheHitNoStat(benchmark::State& state) {
  MemoryCacheHit(state, FileObjectInMemoryCache::kSkipExistenceTest);
}
BENCHMARK(BM_MemoryCacheHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemoryCacheHitNoStat)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetInformationPe(benchmark::State& state) {
  FileObject object(BenchFile());
  const FileInfoKinds kinds = FileInfoKinds::Md5 | FileInfoKinds::Sha1 | FileInfoKinds::Sha256 |
                              FileInfoKinds::ImpHash | FileInfoKinds::VersionInfo |
                              FileInfoKinds::PeInfo;
  FileInformation out;
  if (object.GetInformation(kinds, out, false) != kStatusSuccess) {
    state.SkipWithError("the fixture did not load as a PE image");
    return;
  }
  const winemu::FILETIME known = out.lastWriteTime;
  for (auto _ : state) {
    (void)object.GetInformation(kinds, out, false, &known);
    benchmark::DoNotOptimize(out.peInfo.get());
  }
}
BENCHMARK(BM_GetInformationPe);

}  // namespace

BENCHMARK_MAIN();
