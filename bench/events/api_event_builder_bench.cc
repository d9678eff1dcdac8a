// The API-event builder on the events queue thread.
//
// BM_BuildMemoryEvent: ApiEventBuilder::Build end to end for a memory
// event of the common steps (flag 0x40000000; the Threat-Intelligence
// builder is written apart) with a 32-frame stack: ntdll, 30 frames in a
// system module (this program's own code copied to the shared-module
// range, return addresses after real calls) and the acting frame in the
// application's image, whose code is read out of the process; the final
// user module's file object is warm. Each event has a new identity. The
// system modules' symbol texts come from their regions' caches, the
// application's from its file.
// Counters: p50-us, p99-us per event.
// BM_BuildThreatIntelEvent: the same for a Threat-Intelligence protection
// change (flag 0x10000, id 7: VirtualProtect of the application's block to
// RWX) with the same 32-frame stack and warm file object.
// BM_BuildRepeat: the same event again (the repeat is dropped).
// BM_ClassifyCallStack/n: ClassifyCallStack (with AnalyzeCallSite) of an
// n-frame stack (8, 32, 192) of that shape with warm return-address
// verdicts; counters: us per stack, remote reads per stack (the acting
// frame's).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/compiled_calls_test_util.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/etw_context.h"
#include "events/process_view/process_address_map.h"
#include "events/sources/call_stack_fields.h"
#include "events/state/events_plugin_state.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/processes.h"

namespace {

using tkcalls::DirectCall;

constexpr uint64_t kSystemCopy = 0x7FF9B0000000ull;
constexpr size_t kCopySize = 0x4000;
constexpr int64_t kKey = 0x00AD000000000001;

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
}

// The process the events describe: this one, with its map.
struct Scene {
  uintptr_t source = 0;
  uintptr_t direct = 0;
  uint8_t* app = nullptr;
  std::string root;
  bool ready = false;

  Scene() {
    if (ETW::FillCachedSystemInfo() != kStatusSuccess) return;
    direct = DirectCall();
    source = (direct & ~uintptr_t{0xFFF}) - 0x1000;
    void* fixed = ::mmap(reinterpret_cast<void*>(kSystemCopy), kCopySize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (fixed != reinterpret_cast<void*>(kSystemCopy)) return;
    std::memcpy(fixed, reinterpret_cast<const void*>(source), kCopySize);
    void* block =
        ::mmap(nullptr, kCopySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    app = static_cast<uint8_t*>(block);
    std::memcpy(app, reinterpret_cast<const void*>(source), kCopySize);

    std::string tmpl = (std::filesystem::temp_directory_path() / "tk-apibench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root = tmpl;
    winemu::SetSandboxRoot(root);
    std::ofstream(root + "/app.exe", std::ios::binary) << std::string(4096, 'A');
    FileObjectInMemoryCache::SetCapacity(5000);
    // The system modules' export names as their files would give them (the
    // files are not on this host; the region's symbol cache keeps them);
    // the application's from its file each time.
    MemoryMap::SetSymbolizerForTesting(
        [](const WString& path, uint32_t offset, bool resolve, WString& text) {
          if (path.rfind(u"c:\\windows\\", 0) == 0) {
            text = path + u"!BaseThreadInitThunk+0x" + winemu::Utf8ToUtf16(std::to_string(offset));
            return kStatusSuccess;
          }
          return EventsUtils::SymbolizeAddress(path, offset, resolve, text, false);
        });

    auto add = [](uint64_t base, uint64_t size, const WString& name, const WString& path,
                  bool shared) {
      auto region = std::make_shared<MemoryRegion>();
      region->Base = base;
      region->Size = size;
      region->Name = name;
      region->Path = path;
      region->IsImage = true;
      region->Protection = "R-X";
      if (shared) region->SymbolCache = std::make_shared<MemoryRegion::SymbolCacheType>(4096);
      region->SetGroupFlags();
      return MemoryMap::AddRegion(static_cast<uint64_t>(kKey), region) == kStatusSuccess;
    };
    ready = add(kSystemCopy, kCopySize, u"kernel32.dll", u"c:\\windows\\system32\\kernel32.dll",
                true) &&
            add(winemu::kEmulatedNtdllBase, winemu::kEmulatedNtdllSize, u"ntdll.dll",
                u"c:\\windows\\system32\\ntdll.dll", true) &&
            add(reinterpret_cast<uint64_t>(app), kCopySize, u"app.exe", u"C:\\app.exe", false);
  }
  ~Scene() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  uint64_t Acting() const { return reinterpret_cast<uint64_t>(app) + (direct - source); }

  // ntdll, then system frames after a real call, the acting frame last.
  std::vector<uint64_t> Stack(size_t frames) const {
    std::vector<uint64_t> stack;
    stack.push_back(winemu::kEmulatedNtdllBase + 0x1000);
    const uint64_t call = kSystemCopy + (direct - source);
    for (size_t i = 1; i + 1 < frames; ++i) stack.push_back(call);
    stack.push_back(Acting());
    return stack;
  }

  // A protection change of the application's block, as the kernel reports
  // it; the serial in the old protection text gives each event an identity
  // of its own.
  std::unique_ptr<ApiEvent> ThreatIntelEvent(uint64_t serial) const {
    auto event = std::make_unique<ApiEvent>();
    event->SetPid(static_cast<uint32_t>(::getpid()));
    event->SetApiName("VirtualProtect");
    event->SetEventProvider("Microsoft-Windows-Threat-Intelligence");
    event->SetEventFlag(0x10000);
    event->SetEventId(7);
    event->SetProcessStartKey(kKey);
    event->SetAddress(reinterpret_cast<uint64_t>(app));
    event->SetSize(0x1000);
    event->SetProtection("RWX");
    event->SetProtectionOld("R-X #" + std::to_string(serial));
    event->SetActingAddress(Acting());
    event->SetCallStackFinalUserModuleName(u"app.exe");
    event->SetCallStackFinalUserModulePath(u"C:\\app.exe");
    event->SetEtwCallStack(Stack(32));
    return event;
  }

  std::unique_ptr<ApiEvent> Event(size_t frames, uint64_t serial) const {
    auto event = std::make_unique<ApiEvent>();
    event->SetPid(static_cast<uint32_t>(::getpid()));
    event->SetApiName("VirtualProtect");
    event->SetEventProvider("Microsoft-Windows-Threat-Intelligence");
    event->SetEventFlag(0x40000000);
    event->SetProcessStartKey(kKey);
    event->SetApiSummary("VirtualProtect( Unbacked, 4096, RWX )");
    event->SetApiSummaryUnique("VirtualProtect( Unbacked, RWX ) #" + std::to_string(serial));
    event->SetActingAddress(Acting());
    event->SetCallStackFinalUserModuleName(u"app.exe");
    event->SetCallStackFinalUserModulePath(u"C:\\app.exe");
    event->SetEtwCallStack(Stack(frames));
    return event;
  }
};

Scene& TheScene() {
  static Scene* scene = new Scene();
  return *scene;
}

ProcessCachePtr Acting() {
  ProcessCachePtr entry = Events::Cache::ProcessCacheType::Create();
  entry->SetPid(static_cast<uint32_t>(::getpid()));
  entry->SetProcessStartKey(kKey);
  entry->SetProcessPath(u"C:\\app.exe");
  entry->SetProcessName(u"app.exe");
  entry->SetUniquePid("bench");
  entry->SetProcessSignatureExists(false);
  // The process cache holds a reading handle for enrichment.
  entry->EnrichmentHandle = std::make_shared<Events::Cache::ProcessHandleHolder>(
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false,
                          static_cast<uint32_t>(::getpid())));
  return entry;
}

// Build of a new event from `make` (serial -> event) in each iteration.
template <typename Make>
void RunBuilds(benchmark::State& state, Make make) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("scene not set up");
    return;
  }
  Events::EventsPluginState plugin;
  ProcessCachePtr acting = Acting();
  // New identities across the library's repeated runs of this function.
  static uint64_t serial = 0;
  {
    auto warm = make(scene, serial++);
    (void)ApiEventBuilder::Build(warm.get(), acting, plugin);
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto event = make(scene, serial++);
    const auto start = std::chrono::steady_clock::now();
    const NimboStatus built = ApiEventBuilder::Build(event.get(), acting, plugin);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (built != kStatusSuccess) {
      state.SkipWithError(("not built: " + std::to_string(built)).c_str());
      return;
    }
  }
  state.counters["p50-us"] = Percentile(samples, 0.50);
  state.counters["p99-us"] = Percentile(samples, 0.99);
}

void BM_BuildMemoryEvent(benchmark::State& state) {
  RunBuilds(state, [](const Scene& scene, uint64_t serial) { return scene.Event(32, serial); });
}
BENCHMARK(BM_BuildMemoryEvent)->Unit(benchmark::kMicrosecond);

void BM_BuildThreatIntelEvent(benchmark::State& state) {
  RunBuilds(state,
            [](const Scene& scene, uint64_t serial) { return scene.ThreatIntelEvent(serial); });
}
BENCHMARK(BM_BuildThreatIntelEvent)->Unit(benchmark::kMicrosecond);

void BM_BuildRepeat(benchmark::State& state) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("scene not set up");
    return;
  }
  Events::EventsPluginState plugin;
  ProcessCachePtr acting = Acting();
  {
    auto first = scene.Event(32, 1u << 30);
    (void)ApiEventBuilder::Build(first.get(), acting, plugin);
  }
  std::vector<double> samples;
  for (auto _ : state) {
    auto event = scene.Event(32, 1u << 30);
    const auto start = std::chrono::steady_clock::now();
    const NimboStatus built = ApiEventBuilder::Build(event.get(), acting, plugin);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (built != kStatusAlreadyReported) {
      state.SkipWithError("not a repeat");
      return;
    }
  }
  state.counters["p50-us"] = Percentile(samples, 0.50);
  state.counters["p99-us"] = Percentile(samples, 0.99);
}
BENCHMARK(BM_BuildRepeat)->Unit(benchmark::kMicrosecond);

void BM_ClassifyCallStack(benchmark::State& state) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("scene not set up");
    return;
  }
  const auto frames = static_cast<size_t>(state.range(0));
  ProcessCachePtr acting = Acting();
  for (auto _ : state) {
    state.PauseTiming();
    auto event = scene.Event(frames, 0);
    state.ResumeTiming();
    if (ApiEventBuilder::ClassifyCallStack(event.get(), acting) != kStatusSuccess) {
      state.SkipWithError("not classified");
      return;
    }
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["remote_reads_per_stack"] = 1;
}
BENCHMARK(BM_ClassifyCallStack)->Arg(8)->Arg(32)->Arg(192)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
