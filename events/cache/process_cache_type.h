// Events::Cache::ProcessCacheType: one process as the process cache keeps
// it: the process's ProcessEvent record extended by the per-process state
// that the event sources, the enrichment, the de-duplication and the rules
// fill in (recorded file and registry paths, uniqueness and connection
// de-duplication counters, image-load counts, shellcode addresses, the
// behaviour summaries, the event counts of the process and its
// descendants, the trust marks and the process handles). Always held by a
// shared pointer (Create); lookups may keep an entry after the cache has
// let go of it.
//
// Callers: the process cache and tree (events/cache/), and every feature
// that looks a process up.
// Thread-safety: the record's fields take its own lock; each group of
// members below names the lock that guards it; the retained state (expiry,
// populated mark, trust marks, the query handle) is atomic, written under
// the process cache's lock and readable without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/caches/lru_cache.h"
#include "core/sync/mutex.h"
#include "eventlib/process_event.h"
#include "platform/security/signature_info.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace Events::Cache {

// The most shellcode addresses the thread monitor records per process.
inline constexpr size_t SHELLCODE_MAX_CACHED_ENTRIES = 100;

// Owns a process handle opened for enrichment and closes it when the last
// owner lets go.
class ProcessHandleHolder {
 public:
  explicit ProcessHandleHolder(winemu::HANDLE handle) : handle_(handle) {}
  ~ProcessHandleHolder();
  ProcessHandleHolder(const ProcessHandleHolder&) = delete;
  ProcessHandleHolder& operator=(const ProcessHandleHolder&) = delete;
  winemu::HANDLE handle() const { return handle_; }

 private:
  const winemu::HANDLE handle_;
};

class ProcessCacheType : public ProcessEvent {
 public:
  // A process record with defaults applied (a new event id).
  static std::shared_ptr<ProcessCacheType> Create();

  ProcessCacheType();
  // Closes the query handle when one is held.
  ~ProcessCacheType() override;

  // The events of the process and its descendants, read under
  // EventCountsLock shared.
  uint64_t GetTotalEventCount() const;
  uint64_t GetDescendantEventCount() const;
  uint64_t GetEventCountOfType(int32_t event_type) const;

  // ---- retained state (written under the process cache's lock) -----------

  // The tick count (ms) after which a retired entry is no longer valid; 0
  // while live.
  std::atomic<uint64_t> RetiredExpiryTick{0};
  // 1 once the first process event was merged into the entry.
  std::atomic<int32_t> Populated{0};
  // A SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION handle, or null.
  std::atomic<winemu::HANDLE> ProcessHandle{nullptr};
  // The process matches the user ancestor trust list.
  std::atomic<bool> AncestorTrusted{false};
  // The process descends from a trusted ancestor.
  std::atomic<bool> DescendantTrusted{false};

  // ---- member groups, each under its own lock -----------------------------

  Mutex::CriticalSectionLock EnrichmentHandleLock;
  std::shared_ptr<ProcessHandleHolder> EnrichmentHandle;

  Mutex::CriticalSectionLock FilePathsLock;
  std::set<WString> FilePaths;
  bool FilePathsOverflow = false;

  Mutex::CriticalSectionLock RegistryPathsLock;
  std::set<WString> RegistryPaths;
  bool RegistryPathsOverflow = false;

  Mutex::CriticalSectionLock UniqueEventsLock;
  std::map<std::string, std::shared_ptr<LruCache<std::string, uint64_t>>> UniqueEvents;

  Mutex::CriticalSectionLock DeduplicationLock;
  std::shared_ptr<LruCache<std::string, uint32_t>> DeduplicationState;

  Mutex::CriticalSectionLock ImageLoadCountsLock;
  std::map<WString, int32_t> ImageLoadCounts;

  Mutex::CriticalSectionLock ShellcodeCacheLock;
  std::set<uint64_t> ShellcodeCache;

  // The signature of the process's image file as its children's parent
  // signature: looked up once for the life of the process (its image does
  // not change while it runs), for the path it was looked up by. Only the
  // outcomes that describe the file are kept (signed, no signature, not a
  // regular file). The signature is held only after a successful lookup.
  // Only a process with children has one, so it is allocated at the first
  // child's lookup: null until then (the entries of processes without
  // children keep 8 bytes where they kept 232).
  struct ImageAsParentFacts {
    WString path;
    NimboStatus status = kStatusSuccess;
    std::optional<SignatureInfo> signature;
  };
  Mutex::CriticalSectionLock ImageAsParentLock;
  std::unique_ptr<ImageAsParentFacts> ImageAsParent;
  // The start's read of the process's own image signature had its answer
  // (the signature, now in the entry's fields, or none): the end takes it
  // from the entry instead of reading the image again.
  std::atomic<bool> ImageSignatureKnown{false};

  Mutex::CriticalSectionLock BehaviorSummaryLock;
  std::set<std::string> BehaviorSummaryNetworkIncoming;
  std::set<std::string> BehaviorSummaryNetworkOutgoing;
  std::set<std::string> BehaviorSummaryApiCalls;

  // Guards the three counters below; the tree takes it while holding its
  // own lock.
  mutable Mutex::SrwLock EventCountsLock;
  std::map<int32_t, uint64_t> EventCountsByType;
  uint64_t DescendantEventCount = 0;
  uint64_t TotalEventCount = 0;
};

using ProcessCachePtr = std::shared_ptr<ProcessCacheType>;

}  // namespace Events::Cache
