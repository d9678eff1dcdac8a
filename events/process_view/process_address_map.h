// The memory map: the agent's process-wide model of what lies at an address
// of a process. For every watched process (keyed by its process start key,
// never by pid) its recorded regions and the modules that are its own; for
// the whole machine the system modules mapped at the same address in every
// process (three maps by allocation-granularity chunk: the high range, and
// the low range for native and for WOW64 processes); and the loaded kernel
// drivers. Lookups name call-stack frames and the regions memory operations
// touch; region records (MemoryRegion) are shared by reference and stay
// valid after they leave the map.
//
// Callers: the ETW record callback and handlers on the consumer threads,
// the start-up snapshot, the API-event builder. Thread-safety: one
// process-wide shared/exclusive lock (MemoryMap::Lock()) guards the
// containers and the fields of records already placed; lookups take it
// shared, changes exclusive. AddModule and RemoveRegions expect the caller
// to hold it exclusive; AddRegion takes it unless told it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

class ApiEvent;
struct ProcessModuleInfo;
namespace winemu {
struct MEMORY_BASIC_INFORMATION;
struct EVENT_RECORD;
struct TRACE_EVENT_INFO;
}  // namespace winemu

// One module, region inside a module, or region no image backs.
struct MemoryRegion {
  using SymbolCacheType = LruCache<uint64_t, WString>;

  MemoryRegion();
  // A copy takes a new Id, as every record made does.
  MemoryRegion(const MemoryRegion& other);
  MemoryRegion& operator=(const MemoryRegion&) = delete;

  // Set only on the five shared system modules that keep symbol texts.
  std::shared_ptr<SymbolCacheType> SymbolCache;
  uint64_t Base = 0;
  uint64_t Size = 0;
  // 'R'/'-', 'W'/'C'/'-', 'X'/'-'; three blanks when unknown.
  std::string Protection = "   ";
  bool IsImage = false;
  bool NtdllGroup = false;
  bool Kernel32Group = false;
  bool Ws2_32Group = false;
  bool PsapiGroup = false;
  uint8_t ExecuteFlips = 0;
  uint8_t WriteFlips = 0;
  uint64_t LastFlipTick = 0;
  // The module record this region lies in; only when IsImage.
  std::shared_ptr<MemoryRegion> ContainingModule;
  WString Name;
  WString Path;
  WString Provenance;
  WString ProvenancePath;
  WString Reason;
  uint64_t Id = 0;

  // A module of a running process: "R-X", the path normalised.
  static std::shared_ptr<MemoryRegion> FromModuleInfo(const ProcessModuleInfo& module);
  // A module of an image-load event (path already normalised).
  static std::shared_ptr<MemoryRegion> FromImageLoad(uint64_t base, uint64_t size,
                                                     const WString& path);
  // An unbacked block of VirtualQueryEx.
  static std::shared_ptr<MemoryRegion> FromMemoryInformation(
      const winemu::MEMORY_BASIC_INFORMATION& info);
  // A kernel driver; its size is the image's SizeOfImage read from the file
  // (the allocation granularity when the file cannot be read).
  static std::shared_ptr<MemoryRegion> FromDriver(uint64_t base, WString path);
  // The region a Threat-Intelligence memory event describes, widened to
  // whole pages.
  static std::shared_ptr<MemoryRegion> FromApiEvent(const ApiEvent& event);

  // Sets the four group flags from Name (exact comparison).
  void SetGroupFlags();
};

namespace MemoryMap {

inline constexpr char16_t kUnbacked[] = u"Unbacked";
inline constexpr char16_t kUnknown[] = u"Unknown";

// The shared ranges.
inline constexpr uint64_t kHighSharedStart = 0x7FF800000000ull;
inline constexpr uint64_t kHighSharedEnd = 0x7FFFFFFF0000ull;
inline constexpr uint64_t kLowSharedStart = 0x50000000ull;
inline constexpr uint64_t kLowSharedEnd = 0x78000000ull;

using ChunkMap = std::unordered_map<uint64_t, std::shared_ptr<MemoryRegion>>;

Mutex::SrwLock& Lock();

// Places R in the process of `key`, trimming or splitting what it overlaps
// and carrying the largest flip counters over. kStatusInvalidParameter for a
// zero key or an empty record.
[[nodiscard]] NimboStatus AddRegion(uint64_t key, std::shared_ptr<MemoryRegion> region,
                                    bool lock_held = false);
// Erases whole every region of the process that overlaps `region`.
void RemoveRegions(uint64_t key, const MemoryRegion& region);
// Places a module: a system module (under the Windows directory, in a shared
// range) in the shared map once for all processes, any other in the
// process's own map. kStatusInvalidConfiguration while the granularity is
// unknown.
[[nodiscard]] NimboStatus AddModule(uint64_t key, std::shared_ptr<MemoryRegion> module);
void AddDriver(std::shared_ptr<MemoryRegion> module, bool only_if_changed);
// What covers the address; the fallback record ("Unknown", Base 0) when
// nothing does. Never empty.
std::shared_ptr<MemoryRegion> FindRegion(uint64_t key, uint64_t address);
// FindRegion of each address, in order, in one hold of the lock (a call
// stack's frames).
void FindRegions(uint64_t key, const std::vector<uint64_t>& addresses,
                 std::vector<std::shared_ptr<MemoryRegion>>& out);
// Caller holds the lock. nullptr outside the shared ranges.
ChunkMap* SelectSharedModuleMap(uint64_t key, uint64_t address);
[[nodiscard]] NimboStatus GetProcessName(uint64_t key, WString& out);
bool IsNewProcess(uint64_t key);
void ForgetNewProcess(uint64_t key);
uint64_t GetAllocationBase(const MemoryRegion& region);
uint64_t GetModuleModifiedBytes(uint64_t key, const MemoryRegion& region);
WString GetKernelCallerModulePath(const std::vector<uint64_t>& addresses);
// Schedules the process's data for removal at least 30 s from now, and
// purges what was scheduled before that.
NimboStatus RetireProcess(uint64_t key);
void Reset();
bool IsUnderWindowsDirectory(const WString& path);
// Whether the map knows anything of the process (own regions or a name).
bool KnowsProcess(uint64_t key);

// The snapshot's and the events' changes; the caller holds the lock
// exclusive.
void MarkWow64Locked(uint64_t key);
void MarkNewProcessLocked(uint64_t key);
void SetProcessNameLocked(uint64_t key, WString name);

// The frozen-process set; the caller holds the lock.
std::set<uint64_t>& FrozenProcessesLocked();
// Sets the kernel image range (the start-up snapshot's first driver).
void SetKernelImageRange(uint64_t base, uint64_t size);
// Set (and never cleared) once a module added to the map is a hooking
// module that StealthDetection::IsHookingModule recognises.
bool HookingModuleSeen();
void NoteHookingModule(const WString& path);

// Fluctuation settings (events configuration).
struct FluctuationSettings {
  uint32_t windowMs = 0xFFFFFFFFu;
  uint8_t executeThreshold = 0;
  uint8_t writeThreshold = 0;
};
void SetFluctuationSettings(const FluctuationSettings& settings);
FluctuationSettings GetFluctuationSettings();

// Records the region of a memory event in its target process and counts
// execute gains and write losses, adding "execute_fluctuation" or
// "write_fluctuation" to the event's behaviours at the thresholds.
[[nodiscard]] NimboStatus TrackProtectionChange(ApiEvent& event);

// The start-up snapshot: every process's modules and the executable
// memory no image backs in the two shared ranges, then the kernel drivers.
// kStatusInvalidConfiguration before the granularity is known, the
// enumeration's or a module's failure, kStatusUnexpectedFailure when the
// driver list cannot be read (or needs 4096 bytes or more).
[[nodiscard]] NimboStatus BuildFromSnapshot();
// Kernel-Process image load (id 5): the module goes to its process, or to
// the drivers for the System process (pid 4; `pid` is then not set).
[[nodiscard]] NimboStatus OnImageLoad(const winemu::EVENT_RECORD* record,
                                      const winemu::TRACE_EVENT_INFO* info, uint32_t& pid);
// Kernel-Process process start (id 1): the new process's start key and name.
[[nodiscard]] NimboStatus OnProcessStart(const winemu::EVENT_RECORD* record,
                                         const winemu::TRACE_EVENT_INFO* info, uint32_t& pid);

// The module-relative text of an address in `region`.
void Symbolize(const MemoryRegion& region, uint64_t address, WString& out);

// The symbol text source; EventsUtils::SymbolizeAddress unless a test
// installs another.
using SymbolizeFunction =
    std::function<NimboStatus(const WString& path, uint32_t offset, bool resolve, WString& text)>;
void SetSymbolizerForTesting(SymbolizeFunction symbolizer);

// The record of the fallback answer.
std::shared_ptr<MemoryRegion> FallbackRegion();
// Region count of a process (tests and benchmarks).
size_t RegionCountForTesting(uint64_t key);
// The process's own regions, in address order. Seam only tests drive: the
// program asks for the region of an address.
std::vector<std::shared_ptr<MemoryRegion>> RegionsForTesting(uint64_t key);
// Empties the retirement list (a test's manual clock starts over).
void ClearRetirementsForTesting();

}  // namespace MemoryMap

namespace StealthDetection {

// True when the file-name part of `path` equals exactly (case-sensitive)
// one of the user-mode hooking modules of other security products that the
// agent knows by name. The list is empty in this build, so no module is
// recognised and the hooking-module flag stays clear.
bool IsHookingModule(const WString& path);

}  // namespace StealthDetection
