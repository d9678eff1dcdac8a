// The process details of an alert. Alerts (and a few event documents) carry
// a process map ("process", its "parent", a "Target" process) with the
// executable, its name, command line and arguments, digests, start time and
// uptime, user and token facts, code signature, version resources and the
// services it hosts. AlertProcessInfo gathers those facts for one pid;
// FindProcessObject fills it, from the process cache's record where that
// record has the facts and from the live process otherwise, optionally
// waiting a short while for the record to appear (the events pipeline often
// records a process a moment after a detection names it), and reads the
// executable's file facts; AddProcessFields writes it into a process map.
//
// Callers: the alert builders and populators, the process templates, the
// alert builders of the malware, ransomware and kernel-message features.
//
// Thread-safety: the functions run on the caller's thread. An
// AlertProcessInfo is a plain value owned by one thread at a time. The
// process cache, its records and the missing-process cache take their own
// locks; the wait for a record sleeps on the installed clock holding no lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "events/state/image_information.h"
#include "platform/hashing/file_hashes.h"
#include "winemu/base/wstring.h"

namespace Events::Cache {
class ProcessCacheType;
}  // namespace Events::Cache

namespace AlertDetails {

// What FindProcessObject does (a bit set). Callers pass 11 (no wait) or 15.
namespace LookupFlags {
// Look the pid up in the process cache.
inline constexpr uint32_t UseProcessCache = 0x1;
// Complete what the record lacks from the live process (needs bit 1).
inline constexpr uint32_t GatherProcessDetails = 0x2;
// Wait for the record when it is not cached yet (needs bits 1 and 2).
inline constexpr uint32_t WaitForProcessObject = 0x4;
// Read the executable's file facts (needs bits 1 and 2).
inline constexpr uint32_t AddExecutableInfo = 0x8;
}  // namespace LookupFlags

// Traces kStatusUnexpectedFailure: a fact was read that is not there.
void TraceAbsentFact();

// One fact of a process: a value and whether it is present. Reading an
// absent fact traces kStatusUnexpectedFailure and yields the stored
// (default) value; every reader in this library tests Has() first.
template <typename T>
class ProcessFact {
 public:
  bool Has() const { return present_; }
  const T& Get() const {
    if (!present_) TraceAbsentFact();
    return value_;
  }
  void Set(const T& value) {
    value_ = value;
    present_ = true;
  }
  void Set(T&& value) {
    value_ = std::move(value);
    present_ = true;
  }
  void Clear() {
    value_ = T();
    present_ = false;
  }

 private:
  T value_{};
  bool present_ = false;
};

}  // namespace AlertDetails

// The process facts of one pid, every one optional; a new record has none.
// The record owns its texts, its file facts and its reference to the
// process cache's record.
struct AlertProcessInfo {
  template <typename T>
  using Fact = AlertDetails::ProcessFact<T>;

  Fact<uint32_t> lookupFlags;  // the flags FindProcessObject was given
  Fact<uint64_t> pid;
  Fact<uint32_t> ppid;  // parent process id
  Fact<uint64_t> pgid;  // process group id: written when present, filled by nothing here
  Fact<WString> executable;
  Fact<WString> name;
  Fact<WString> commandLine;
  Fact<std::vector<WString>> args;
  Fact<FileHashes> hashes;  // of the executable
  Fact<WString> userName;
  Fact<WString> userDomain;
  Fact<Events::ImageInformation> fileInfo;  // of the executable
  Fact<timespec> startTime;                 // the process's creation time
  Fact<bool> elevated;
  Fact<std::string> elevationType;
  Fact<std::string> integrityLevel;
  Fact<std::string> protection;
  Fact<std::string> userSid;
  Fact<std::shared_ptr<Events::Cache::ProcessCacheType>> processObject;
  // 1 x86, 2 x86_64, 3 arm64; 0 for another machine or when it cannot be read.
  Fact<uint32_t> architecture;
};

namespace AlertDetails {

// How long a lookup waits for the record: at most kWaitAttempts looks, with
// a sleep of kWaitSleepMs between two of them.
inline constexpr uint32_t kWaitAttempts = 200;
inline constexpr uint32_t kWaitSleepMs = 15;
// How long a pid whose wait ran out counts as missing, in milliseconds.
inline constexpr uint64_t kMissingForMs = 10000;
// The number of pids the missing-process cache remembers.
inline constexpr uint64_t kMissingProcessCapacity = 64;

// Fills `info` with the facts of `pid` by `flags` (LookupFlags): the
// record of the process cache (also a retired one that has not expired),
// the live facts the record lacks, the wait for the record and the
// executable's file facts (SHA-256 always, MD5 and SHA-1 by the alerts
// settings). Facts already present are only replaced by newer ones; facts
// that cannot be had stay absent. Always 0.
NimboStatus FindProcessObject(uint64_t pid, AlertProcessInfo& info, uint32_t flags);
// FindProcessObject for the parent `ppid` of a process looked up already,
// which never waits for the parent's record: the parent was created before
// its child, so a parent the cache lacks once the child's lookup is done (a
// shell's fork that ran no program, one that ended before the agent
// started) never comes. Every alert builder looks its parents up so.
NimboStatus FindParentProcessObject(uint64_t ppid, AlertProcessInfo& info, uint32_t flags);

// Copies what the record holds into `info` and keeps the record as
// `processObject`. A null record is traced and changes nothing.
void FillFromProcessRecord(const std::shared_ptr<Events::Cache::ProcessCacheType>& record,
                           AlertProcessInfo& info);

// Writes `info` into a process map: a main process map, or a parent map
// when bit 0 of `is_parent` is set (which gets "ppid" but no "parent",
// "token", "services" or "pe"). The individual writes are best-effort. 0, or
// the status of creating "Ext" (then nothing after it is written).
NimboStatus AddProcessFields(Quorvel::QuorvelMap& process_map, const AlertProcessInfo& info,
                             uint32_t is_parent);

// map[key] = the value of the first version entry named exactly
// `resource_name`; 0, or kStatusNotFound when no entry has that name.
NimboStatus SetVersionField(Quorvel::QuorvelMap& map, const WString& resource_name, const char* key,
                            const std::vector<std::pair<WString, WString>>& entries);

// The pids whose wait for a record ran out recently: pid -> the tick count
// (GetTickCount64 of the installed clock) until which the pid counts as
// missing. Process-wide, built on first use and kept until exit.
using MissingProcessCacheType = LruCache<uint64_t, uint64_t>;
MissingProcessCacheType& MissingProcessCache();

// Helpers of the field writer.
// "x86", "x86_64", "arm64", or "unknown".
const char* ArchitectureName(uint32_t architecture);

}  // namespace AlertDetails
