// Process information and enumeration: the ProcessInfo record that process
// events, alerts, response actions, scans and the memory and thread monitors
// carry, the ProcessInfoPart flags that choose what is filled, the shared
// OsUtils::ProcessInfoCache that lets many readers work from one system
// snapshot, and the readers: GetProcessInfo (one pid), EnumerateProcesses
// (every process), EnumerateProcessIds, FindProcessIdsByName and
// IsProcessSuspended.
//
// A part that cannot be read is logged and left empty; the call still
// succeeds. Only a missing snapshot entry for Ids or Names (kStatusNotFound) and a cache
// that its preparation failed to load (kStatusUnexpectedFailure) fail a read.
//
// Thread-safety: no locks. A cache is used by one thread at a time (it is
// shared within one thread of work); the records are plain values. The flag
// that marks the snapshot's thread lists unreliable is one process-wide
// byte, written once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/status.h"
#include "platform/process/system_handles.h"
#include "platform/process/token_information_cache.h"
#include "winemu/base/wstring.h"

struct ProcessModuleInfo;  // platform/process/process_modules.h
class ProcessModuleImage;  // platform/process/process_modules.h

// The parts of a ProcessInfo a reader fills (combinable bit flags).
namespace ProcessInfoPart {
inline constexpr uint32_t Ids = 0x0002;
inline constexpr uint32_t Names = 0x0004;
inline constexpr uint32_t Memory = 0x0008;
inline constexpr uint32_t Modules = 0x0010;
inline constexpr uint32_t ModulesWithPe = 0x0020;
inline constexpr uint32_t Threads = 0x0040;
inline constexpr uint32_t User = 0x0080;
inline constexpr uint32_t Handles = 0x0100;
inline constexpr uint32_t ModuleMd5 = 0x0200;
inline constexpr uint32_t ModuleSha1 = 0x0400;
inline constexpr uint32_t ModuleSha256 = 0x0800;
inline constexpr uint32_t Token = 0x1000;
inline constexpr uint32_t TokenStatistics = 0x2000;
inline constexpr uint32_t Protection = 0x4000;
inline constexpr uint32_t StartKey = 0x8000;
// With Names: the name and image path only, not the command line (which
// is read from the process's own memory).
inline constexpr uint32_t NoCommandLine = 0x10000;
}  // namespace ProcessInfoPart

// One thread: owner, id, the system's scheduling state (5 waiting) and wait
// reason (5 suspended).
struct ProcessThreadEntry {
  uint32_t pid = 0;
  uint32_t threadId = 0;
  uint32_t state = 0;
  uint32_t waitReason = 0;
  bool operator==(const ProcessThreadEntry&) const = default;
};

struct ProcessMemoryRegion {
  uint64_t baseAddress = 0;
  uint64_t size = 0;
  uint32_t protection = 0;  // PAGE_*
  bool writableExecutable = false;
  bool unbackedExecutable = false;
  std::vector<uint8_t> firstBytes;  // left empty by the readers here
  std::vector<uint8_t> extraBytes;  // left empty by the readers here
};

struct ProcessMemoryInfo {
  std::vector<ProcessMemoryRegion> regions;
  uint64_t writableExecutableCount = 0;
  uint64_t writableExecutableBytes = 0;
  uint64_t unbackedExecutableCount = 0;
  uint64_t unbackedExecutableBytes = 0;
};

struct ProcessUserInfo {
  std::string sid;  // "S-1-5-18"
  WString domain;
  WString account;
  std::array<uint8_t, 56> statistics{};  // the token's TOKEN_STATISTICS block
  bool statisticsValid = false;
};

struct ProcessTokenInfo {
  bool elevated = false;
  std::string integrityLevel;  // platform/process/process_texts.h
  std::string elevationType;
  std::vector<WString> securityAttributeNames;
  bool attributesValid = false;
  // The two values of the token's "TSA://ProcUnique" attribute.
  bool uniqueValid = false;
  uint64_t uniqueLow = 0;
  uint64_t uniqueHigh = 0;
};

struct ProcessInfo {
  uint32_t parts = 0;  // the ProcessInfoPart flags asked for and attempted
  uint64_t startKey = 0;
  uint64_t pid = 0;
  uint64_t parentPid = 0;
  uint64_t creationTime = 0;  // FILETIME
  uint32_t sessionId = 0;
  WString imagePath;  // drive-letter form
  WString name;       // "System Idle Process" for pid 0
  WString commandLine;
  std::vector<std::shared_ptr<ProcessModuleInfo>> modules;
  std::vector<ProcessThreadEntry> threads;
  ProcessMemoryInfo memory;
  ProcessUserInfo user;
  ProcessHandleSet handles;
  ProcessTokenInfo token;
  uint32_t protection = 0;  // the protection byte in the low 8 bits
};

namespace OsUtils {

// The shared context of one enumeration. Its base holds the system handle
// table and the snapshot buffer; this class adds the typed thread map and
// the module cache. Each part is loaded once and never refreshed: a new
// cache gives a new view of the system.
class ProcessInfoCache : public TokenInformationCache {
 public:
  ProcessInfoCache() = default;

  bool thread_map_loaded = false;
  std::unordered_map<uint32_t, std::vector<ProcessThreadEntry>> thread_map;

  bool module_cache_loaded = false;
  std::unordered_map<WString, std::shared_ptr<ProcessModuleImage>> module_cache;
};

}  // namespace OsUtils

namespace PlatformProcesses {

using CachePtr = std::shared_ptr<OsUtils::ProcessInfoCache>;

// Fills `info` (its pid set) with `parts`. An empty cache makes the call
// use a private one. 0 when the parts were attempted; kStatusNotFound when Ids or Names
// is asked for and the snapshot has no entry for the pid (parts unchanged);
// kStatusUnexpectedFailure when the cache lacks a part its preparation should have loaded.
[[nodiscard]] NimboStatus GetProcessInfo(ProcessInfo& info, uint32_t parts, CachePtr cache);
// One record per process of the snapshot, in its order (pid 0 first). kStatusInvalidParameter
// for a null out.
[[nodiscard]] NimboStatus EnumerateProcesses(std::vector<ProcessInfo>* out, uint32_t parts,
                                             CachePtr cache);
// Adds every running pid (at most 5120) to `ids`.
[[nodiscard]] NimboStatus EnumerateProcessIds(std::unordered_set<uint64_t>& ids);
// Appends the pid of every process whose name equals `name` ignoring case.
[[nodiscard]] NimboStatus FindProcessIdsByName(std::vector<uint32_t>& pids, const WString& name);
// True when the record has threads and every one waits suspended; kStatusInvalidState
// without the thread part.
[[nodiscard]] NimboStatus IsProcessSuspended(const ProcessInfo& info, bool& suspended);

// ---- Inside the process readers -------------------------------------------

// Loads the parts of the cache that `parts` needs (once each); always 0.
NimboStatus PrepareCache(const CachePtr& cache, uint32_t parts, uint32_t pid);
// Takes the system snapshot into the cache (kept when held, unless forced).
bool TakeSnapshot(OsUtils::ProcessInfoCache& cache, bool force);
// The thread map from the snapshot, or from a toolhelp thread snapshot once
// the snapshot's thread lists have proven unreliable.
void BuildThreadMap(OsUtils::ProcessInfoCache& cache);
void BuildThreadMapFromToolhelp(std::unordered_map<uint32_t, std::vector<ProcessThreadEntry>>& map);
// The threads of info.pid from the map, else from a toolhelp snapshot. kStatusInvalidParameter
// without a map; kStatusExternalFailure when the toolhelp snapshot fails.
[[nodiscard]] NimboStatus AttachThreadInfo(
    ProcessInfo& info, const std::unordered_map<uint32_t, std::vector<ProcessThreadEntry>>* map);
// The committed readable and executable regions of info.pid.
[[nodiscard]] NimboStatus AttachMemoryInfo(ProcessInfo& info);

// Test seam: marks the snapshot's thread lists reliable again.
void TEST_ResetThreadListsUnreliable();

}  // namespace PlatformProcesses
