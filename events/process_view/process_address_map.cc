/*
 * Keeps an ordered map of non-overlapping regions for each process key, plus chunk tables for
 * shared system modules and for kernel drivers. AddModule sends a record to a shared table or,
 * through AddRegion, to the process's own map. FindRegion and FindRegions search the own map
 * first, then the shared table, and end at one fallback record. The state sits in a single
 * MapState behind one shared/exclusive lock, and the helpers that do not take it rely on the
 * caller's hold. RetireProcess queues a key whose data a later call erases.
 */
#include "events/process_view/process_address_map.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/logging/logging.h"
#include "events/etw/etw_context.h"
#include "events/etw/system/etw_amsi_event.h"
#include "events/process_view/module_paths.h"
#include "winemu/base/clock.h"

namespace MemoryMap {
namespace {

using RegionMap = std::map<uint64_t, std::shared_ptr<MemoryRegion>>;

struct MapState {
  Mutex::SrwLock lock;
  // The inner map is keyed by each region's Base and its regions do not overlap. AddRegionLocked
  // keeps both true, and FindLocked depends on them because it tests a single candidate.
  std::unordered_map<uint64_t, std::shared_ptr<RegionMap>> processes TK_GUARDED_BY(lock);
  ChunkMap highShared TK_GUARDED_BY(lock);
  ChunkMap lowNative TK_GUARDED_BY(lock);
  ChunkMap lowWow64 TK_GUARDED_BY(lock);
  ChunkMap drivers TK_GUARDED_BY(lock);
  std::unordered_map<uint64_t, WString> names TK_GUARDED_BY(lock);
  // Membership picks between lowWow64 and lowNative, so a key must be here before its low system
  // modules are added or looked up.
  std::set<uint64_t> wow64 TK_GUARDED_BY(lock);
  std::set<uint64_t> newProcesses TK_GUARDED_BY(lock);
  std::set<uint64_t> frozen TK_GUARDED_BY(lock);
  struct Retired {
    uint64_t tick;
    uint64_t key;
  };
  std::deque<Retired> retired TK_GUARDED_BY(lock);
  std::atomic<uint64_t> kernelBase{0};
  std::atomic<uint64_t> kernelEnd{0};
  std::atomic<bool> hookingModuleSeen{false};
};

MapState& State() {
  static MapState* state = new MapState();  // lives until exit, used by exiting threads
  return *state;
}

uint64_t Granularity() { return ETW::CachedSystemInfo().allocationGranularity; }
// Clears the offset inside a chunk, which needs a power of two: 0x10000 gives 0xFFFFFFFFFFFF0000,
// and 0x12345 becomes 0x10000. While the granularity is still zero, the mask keeps every bit.
uint64_t GranularityMask() {
  const uint64_t granularity = Granularity();
  return granularity == 0 ? ~uint64_t{0} : ~(granularity - 1);
}

// Both ranges are half-open, so touching ranges do not overlap: for [0x1000, 0x2000) and [0x2000,
// 0x3000) the test is 0x2000 < 0x2000.
bool Overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  return std::max(a0, b0) < std::min(a1, b1);
}

// The regions of `regions` that overlap [b, e), in ascending order, into
// `hits` (emptied first).
template <typename Out, typename Take>
void FindOverlaps(RegionMap& regions, uint64_t b, uint64_t e, Out& hits, Take take) {
  hits.clear();
  if (regions.empty()) return;
  // An overlap may begin in a region that starts before b, so the search steps back first. With
  // 0x1000-byte regions at 0x1000, 0x2000, 0x3000 and 0x4000 and the range [0x1800, 0x4800),
  // upper_bound yields 0x2000, the step back reaches 0x1000, and the forward loop takes all four.
  auto it = regions.upper_bound(b);
  if (it != regions.begin()) --it;
  while (it != regions.begin() &&
         Overlaps(it->second->Base, it->second->Base + it->second->Size, b, e)) {
    --it;
  }
  for (; it != regions.end() && it->first < e; ++it) {
    if (Overlaps(it->second->Base, it->second->Base + it->second->Size, b, e)) take(hits, it);
  }
}

bool IsSymbolCacheModule(const WString& name) {
  return name == u"ntdll.dll" || name == u"win32u.dll" || name == u"kernel32.dll" ||
         name == u"kernelbase.dll" || name == u"user32.dll";
}

}  // namespace

Mutex::SrwLock& Lock() { return State().lock; }

// Built once and handed to every failed lookup, so callers must not change it.
std::shared_ptr<MemoryRegion> FallbackRegion() {
  static const std::shared_ptr<MemoryRegion> fallback = [] {
    auto region = std::make_shared<MemoryRegion>();
    region->Name = kUnknown;
    region->Path = kUnknown;
    return region;
  }();
  return fallback;
}

namespace {
// Needs the lock held exclusive, since it edits records already placed as well as the map. Older
// regions give way, so that afterwards [b, e) belongs to the new one alone.
void AddRegionLocked(MapState& state, uint64_t key,
                     std::shared_ptr<MemoryRegion> region) TK_NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<RegionMap>& entry = state.processes[key];
  if (!entry) entry = std::make_shared<RegionMap>();
  RegionMap& regions = *entry;
  const uint64_t b = region->Base;
  const uint64_t e = region->Base + region->Size;
  // Kept per thread: a change then allocates nothing for its bookkeeping
  // while it holds the lock.
  static thread_local std::vector<std::shared_ptr<MemoryRegion>> hits;
  FindOverlaps(regions, b, e, hits, [](auto& out, auto it) { out.push_back(it->second); });
  // The counters of a range survive its replacement.
  uint8_t execute_flips = 0;
  uint8_t write_flips = 0;
  uint64_t last_flip = 0;
  // Each maximum is taken on its own, so the result can mix records: flips of 2 and 5 with ticks
  // 77 and 0 give 5 and 77.
  for (const auto& hit : hits) {
    execute_flips = std::max(execute_flips, hit->ExecuteFlips);
    write_flips = std::max(write_flips, hit->WriteFlips);
    last_flip = std::max(last_flip, hit->LastFlipTick);
  }
  for (const auto& hit : hits) {
    const uint64_t a0 = hit->Base;
    const uint64_t a1 = hit->Base + hit->Size;
    if (e < a1 && a0 < b) {
      // R lies strictly inside: the head stays, the tail becomes a copy.
      hit->Size = b - a0;
      // The copy gets an Id of its own. For [0x1000, 0x5000) split by [0x2000, 0x3000), the head
      // keeps 0x1000 bytes and the tail starts at 0x3000 with 0x2000 bytes.
      auto tail = std::make_shared<MemoryRegion>(*hit);
      tail->Provenance.clear();
      tail->Base = e;
      tail->Size = a1 - e;
      regions.emplace(e, std::move(tail));
    } else if (e < a1) {
      // Only the head is covered. The entry is erased and inserted again because its key has to
      // follow Base; the shared pointer in `hits` keeps the record alive in between.
      regions.erase(a0);
      hit->Base = e;
      hit->Size = a1 - e;
      regions.emplace(e, hit);
    } else if (a0 < b) {
      hit->Size = b - a0;
    } else if (a0 != b) {
      regions.erase(a0);
    }
    // A region at R's own base is replaced in place below.
  }
  // These overwrite the counters the caller set, so a region placed over nothing starts at zero.
  region->ExecuteFlips = execute_flips;
  region->WriteFlips = write_flips;
  region->LastFlipTick = last_flip;
  regions.insert_or_assign(b, std::move(region));
  // Drops the references so that this thread's vector does not keep replaced records alive; its
  // capacity stays for the next call.
  hits.clear();
}
}  // namespace

// lock_held must be true when the caller already has the exclusive lock, because an SRW lock
// cannot be taken again by its owner.
NimboStatus AddRegion(uint64_t key, std::shared_ptr<MemoryRegion> region, bool lock_held) {
  if (key == 0 || !region) return TK_FAIL(kStatusInvalidParameter);
  MapState& state = State();
  if (lock_held) {
    AddRegionLocked(state, key, std::move(region));
  } else {
    Mutex::SrwExclusiveGuard hold(state.lock);
    AddRegionLocked(state, key, std::move(region));
  }
  return kStatusSuccess;
}

void RemoveRegions(uint64_t key, const MemoryRegion& region) TK_NO_THREAD_SAFETY_ANALYSIS {
  MapState& state = State();
  auto found = state.processes.find(key);
  if (found == state.processes.end() || !found->second || found->second->empty()) return;
  RegionMap& regions = *found->second;
  std::vector<RegionMap::iterator> hits;
  FindOverlaps(regions, region.Base, region.Base + region.Size, hits,
               [](auto& out, auto it) { out.push_back(it); });
  // Nothing is trimmed here, unlike in AddRegion. Erasing from a std::map invalidates only the
  // erased iterator, so the rest of the list stays usable.
  for (auto it : hits) regions.erase(it);
}

NimboStatus AddModule(uint64_t key,
                      std::shared_ptr<MemoryRegion> module) TK_NO_THREAD_SAFETY_ANALYSIS {
  if (key == 0 || !module) return TK_FAIL(kStatusInvalidParameter);
  const uint64_t granularity = Granularity();
  if (granularity == 0) return TK_FAIL(kStatusInvalidConfiguration);
  MapState& state = State();
  static const WString wow64_ntdll = EventsUtils::GetWindowsDirectory() + u"syswow64\\ntdll.dll";
  // This must come before SelectSharedModuleMap, which reads the set; otherwise this ntdll could
  // land in the native table.
  if (module->Path == wow64_ntdll) state.wow64.insert(key);
  ChunkMap* shared = SelectSharedModuleMap(key, module->Base);
  if (shared != nullptr && IsUnderWindowsDirectory(module->Path)) {
    // Own regions win in FindLocked, so one left over this range would hide the shared module.
    RemoveRegions(key, *module);
    // When path and size match, the record already there stays and the caller's is not placed.
    auto at = shared->find(module->Base);
    if (at == shared->end() || at->second->Path != module->Path ||
        at->second->Size != module->Size) {
      if (IsSymbolCacheModule(module->Name)) {
        module->SymbolCache = std::make_shared<MemoryRegion::SymbolCacheType>(256);
      }
      // One entry per chunk lets a lookup work by masking the address. With a granularity of
      // 0x10000, a module of 0x18000 bytes fills two entries, at Base and at Base + 0x10000.
      for (uint64_t chunk = module->Base; chunk < module->Base + module->Size;
           chunk += granularity) {
        (*shared)[chunk] = module;
      }
    }
    return kStatusSuccess;
  }
  // The first module that reaches the own map names the process, unless it has a name already.
  // This comes before AddRegion because the record is moved away there.
  if (state.names.find(key) == state.names.end()) {
    const size_t slash = module->Path.find_last_of(u'\\');
    state.names[key] = slash == WString::npos ? module->Path : module->Path.substr(slash + 1);
  }
  const NimboStatus status = AddRegion(key, std::move(module), true);
  if (status != kStatusSuccess) {
    TK_LOG(kLogTrace, "Set status (%s)", NimboStatusToString(status));
    return status;
  }
  return kStatusSuccess;
}

// Takes the lock itself, unlike AddModule, so the caller must not hold it.
void AddDriver(std::shared_ptr<MemoryRegion> module, bool only_if_changed) {
  if (!module) return;
  const uint64_t granularity = Granularity();
  if (granularity == 0) return;
  MapState& state = State();
  Mutex::SrwExclusiveGuard hold(state.lock);
  auto at = state.drivers.find(module->Base);
  if (only_if_changed && at != state.drivers.end() && at->second->Path == module->Path &&
      at->second->Size == module->Size) {
    return;
  }
  for (uint64_t chunk = module->Base; chunk < module->Base + module->Size; chunk += granularity) {
    state.drivers[chunk] = module;
  }
}

namespace {
// What covers the address, given the process's own regions (null when it
// has none); null when nothing does.
const std::shared_ptr<MemoryRegion>* FindLocked(MapState& state, const RegionMap* regions,
                                                uint64_t key, uint64_t address)
    TK_REQUIRES_SHARED(state.lock) {
  // The last region starting at or below the address is the only one that can cover it. The
  // pointer returned refers into the map, so callers copy the shared pointer before they release
  // the lock.
  if (regions != nullptr) {
    auto it = regions->upper_bound(address);
    if (it != regions->begin()) {
      --it;
      if (address < it->second->Base + it->second->Size) return &it->second;
    }
  }
  const uint64_t chunk = address & GranularityMask();
  if (ChunkMap* shared = SelectSharedModuleMap(key, chunk)) {
    auto at = shared->find(chunk);
    if (at != shared->end()) return &at->second;
  }
  return nullptr;
}

const RegionMap* OwnRegionsLocked(MapState& state, uint64_t key) TK_REQUIRES_SHARED(state.lock) {
  auto found = state.processes.find(key);
  if (found == state.processes.end() || !found->second || found->second->empty()) return nullptr;
  return found->second.get();
}
}  // namespace

std::shared_ptr<MemoryRegion> FindRegion(uint64_t key, uint64_t address) {
  MapState& state = State();
  {
    Mutex::SrwSharedGuard hold(state.lock);
    if (const auto* region = FindLocked(state, OwnRegionsLocked(state, key), key, address)) {
      return *region;
    }
  }
  return FallbackRegion();
}

void FindRegions(uint64_t key, const std::vector<uint64_t>& addresses,
                 std::vector<std::shared_ptr<MemoryRegion>>& out) {
  out.clear();
  // Space and fallback are obtained before the lock is taken, which keeps allocation out of the
  // hold.
  out.reserve(addresses.size());
  MapState& state = State();
  const std::shared_ptr<MemoryRegion> fallback = FallbackRegion();
  Mutex::SrwSharedGuard hold(state.lock);
  const RegionMap* own = OwnRegionsLocked(state, key);
  for (uint64_t address : addresses) {
    const auto* region = FindLocked(state, own, key, address);
    out.push_back(region != nullptr ? *region : fallback);
  }
}

// Only the low range depends on the process: 0x60000000 gives lowWow64 for a key in the wow64 set
// and lowNative for any other.
ChunkMap* SelectSharedModuleMap(uint64_t key, uint64_t address) TK_NO_THREAD_SAFETY_ANALYSIS {
  MapState& state = State();
  if (address >= kHighSharedStart && address < kHighSharedEnd) return &state.highShared;
  if (address >= kLowSharedStart && address < kLowSharedEnd) {
    return state.wow64.count(key) != 0 ? &state.lowWow64 : &state.lowNative;
  }
  return nullptr;
}

NimboStatus GetProcessName(uint64_t key, WString& out) {
  MapState& state = State();
  Mutex::SrwSharedGuard hold(state.lock);
  auto found = state.names.find(key);
  if (found == state.names.end()) return kStatusNotFound;
  out = found->second;
  return kStatusSuccess;
}

bool IsNewProcess(uint64_t key) {
  MapState& state = State();
  Mutex::SrwSharedGuard hold(state.lock);
  return state.newProcesses.count(key) != 0;
}

void ForgetNewProcess(uint64_t key) {
  MapState& state = State();
  Mutex::SrwExclusiveGuard hold(state.lock);
  state.newProcesses.erase(key);
}

bool KnowsProcess(uint64_t key) {
  MapState& state = State();
  Mutex::SrwSharedGuard hold(state.lock);
  return state.processes.count(key) != 0 || state.names.count(key) != 0;
}

// For an image, the chain of containing modules is climbed to the outermost one, whose Base is
// returned as it is. If the chain ends in a record that is not an image, that Base is rounded down
// instead, as for an unbacked region.
uint64_t GetAllocationBase(const MemoryRegion& region) {
  const MemoryRegion* current = &region;
  if (!current->IsImage) return current->Base & GranularityMask();
  while (current->IsImage) {
    if (!current->ContainingModule) return current->Base;
    current = current->ContainingModule.get();
  }
  return current->Base & GranularityMask();
}

uint64_t GetModuleModifiedBytes(uint64_t key, const MemoryRegion& region) {
  if (!region.IsImage || !region.ContainingModule) return 0;
  const MemoryRegion& module = *region.ContainingModule;
  MapState& state = State();
  Mutex::SrwSharedGuard hold(state.lock);
  auto found = state.processes.find(key);
  if (found == state.processes.end() || !found->second || found->second->empty()) return 0;
  const RegionMap& regions = *found->second;
  uint64_t start = 0;
  if (!module.IsImage) {
    start = module.Base & GranularityMask();
  } else if (!module.ContainingModule) {
    start = module.Base;
  } else {
    start = GetAllocationBase(*module.ContainingModule);
  }
  const uint64_t end = module.Base + module.Size;
  auto inside = [&](uint64_t base) { return base >= module.Base && base < end; };
  auto it = regions.upper_bound(start);
  if (it != regions.begin()) --it;
  while (it != regions.begin() && inside(it->first)) --it;
  uint64_t sum = 0;
  for (; it != regions.end() && it->first < end; ++it) {
    // A region counts with its whole size when its Base lies in the module and it has a container:
    // patches of 0x1000 and 0x2000 bytes give 0x3000.
    if (inside(it->first) && it->second->ContainingModule) sum += it->second->Size;
  }
  return sum;
}

WString GetKernelCallerModulePath(const std::vector<uint64_t>& addresses) {
  MapState& state = State();
  const uint64_t base = state.kernelBase.load();
  const uint64_t end = state.kernelEnd.load();
  if (addresses.empty() || base == 0) return kUnknown;
  // If every frame lies in the kernel image, the first frame is the one looked up.
  uint64_t address = addresses.front();
  for (uint64_t candidate : addresses) {
    if (candidate < base || candidate >= end) {
      address = candidate;
      break;
    }
  }
  Mutex::SrwSharedGuard hold(state.lock);
  auto at = state.drivers.find(address & GranularityMask());
  return at != state.drivers.end() ? at->second->Path : WString(kUnknown);
}

NimboStatus RetireProcess(uint64_t key) {
  const uint64_t now = winemu::GetTickCount64();
  MapState& state = State();
  Mutex::SrwExclusiveGuard hold(state.lock);
  const uint64_t limit = now > 30000 ? now - 30000 : now;
  // Entries leave from the front, and the loop ends at the first one too recent. The comparison is
  // strict: at a tick of 100000 the limit is 70000, so an entry of 70000 stays and one of 69999
  // goes.
  while (!state.retired.empty() && state.retired.front().tick < limit) {
    const uint64_t old = state.retired.front().key;
    state.processes.erase(old);
    state.names.erase(old);
    state.wow64.erase(old);
    state.newProcesses.erase(old);
    state.frozen.erase(old);
    state.retired.pop_front();
    // The AMSI handler's memories of the process go with it (its lock is
    // taken after the map's).
    ETW::ForgetAmsiProcess(old);
  }
  state.retired.push_back({now, key});
  return kStatusSuccess;
}

// The retirement queue, the kernel range and the hooking-module flag keep their values.
void Reset() {
  MapState& state = State();
  Mutex::SrwExclusiveGuard hold(state.lock);
  state.names.clear();
  state.highShared.clear();
  state.lowNative.clear();
  state.lowWow64.clear();
  state.processes.clear();
  state.wow64.clear();
  state.newProcesses.clear();
  state.frozen.clear();
  state.drivers.clear();
}

bool IsUnderWindowsDirectory(const WString& path) {
  const WString& directory = EventsUtils::GetWindowsDirectory();
  return path.size() >= directory.size() && path.compare(0, directory.size(), directory) == 0;
}

void MarkWow64Locked(uint64_t key) TK_NO_THREAD_SAFETY_ANALYSIS { State().wow64.insert(key); }

void MarkNewProcessLocked(uint64_t key) TK_NO_THREAD_SAFETY_ANALYSIS {
  State().newProcesses.insert(key);
}

// Replaces any earlier name, whereas AddModule only fills a gap.
void SetProcessNameLocked(uint64_t key, WString name) TK_NO_THREAD_SAFETY_ANALYSIS {
  State().names[key] = std::move(name);
}

// The reference leads straight into the shared state, so the lock must be held for as long as it
// is used.
std::set<uint64_t>& FrozenProcessesLocked() TK_NO_THREAD_SAFETY_ANALYSIS { return State().frozen; }

void SetKernelImageRange(uint64_t base, uint64_t size) {
  // The end is stored first because GetKernelCallerModulePath loads the base first: a reader that
  // sees the first non-zero base then also sees its end.
  State().kernelEnd.store(base + size);
  State().kernelBase.store(base);
}

bool HookingModuleSeen() { return State().hookingModuleSeen.load(); }

void NoteHookingModule(const WString& path) {
  MapState& state = State();
  if (state.hookingModuleSeen.load()) return;
  if (StealthDetection::IsHookingModule(path)) state.hookingModuleSeen.store(true);
}

size_t RegionCountForTesting(uint64_t key) {
  MapState& state = State();
  Mutex::SrwSharedGuard hold(state.lock);
  auto found = state.processes.find(key);
  return found == state.processes.end() || !found->second ? 0 : found->second->size();
}

std::vector<std::shared_ptr<MemoryRegion>> RegionsForTesting(uint64_t key) {
  MapState& state = State();
  Mutex::SrwSharedGuard hold(state.lock);
  std::vector<std::shared_ptr<MemoryRegion>> out;
  auto found = state.processes.find(key);
  if (found == state.processes.end() || !found->second) return out;
  for (const auto& [base, region] : *found->second) out.push_back(region);
  return out;
}

void ClearRetirementsForTesting() {
  MapState& state = State();
  Mutex::SrwExclusiveGuard hold(state.lock);
  state.retired.clear();
}

}  // namespace MemoryMap

namespace StealthDetection {

namespace {

// The file names of the hooking modules known by name (none in this build).
constexpr std::array<std::u16string_view, 0> kHookingModuleNames{};

}  // namespace

bool IsHookingModule(const WString& path) {
  // Either separator ends the directory part. A path without one is taken whole, and one that ends
  // in a separator has an empty name and is rejected below.
  const size_t slash = path.find_last_of(u"\\/");
  const std::u16string_view name = slash == WString::npos
                                       ? std::u16string_view(path)
                                       : std::u16string_view(path).substr(slash + 1);
  if (name.empty()) return false;
  for (const std::u16string_view known : kHookingModuleNames) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace StealthDetection
