// ProcessCache: the program's memory of processes. For every process the
// agent has seen start it keeps one shared ProcessCacheType in the live map
// (keyed by pid); an ended process moves to the retired map, where late
// events of it can still be enriched for 30 seconds. A retired entry keeps
// no process handle (its identity is its pid and creation time), and each
// retirement releases up to eight retired entries whose time has passed,
// so a burst of short-lived processes is let go of as it ages while
// processes keep ending, and at the latest by the first sweep after its
// time; the sweep gives the memory back to the system once many entries
// have gone. Both maps are capped at 100,000 entries (about 6 KiB each). A ProcessTree mirrors
// the parent/child relation by unique pid. Beside lookups by pid, start key
// and token identity, the cache reports a process's descendants to
// watchers (the kill-tree response), tells termination listeners (the
// impact monitor) of every retirement, sweeps itself against the running
// processes once a minute (CheckMissedTerminations, from the cron pass),
// carries the trust of trusted ancestors to their descendants, and keeps
// the compiled filters of `descendent_of` filter entries.
//
// Callers: the process event source and the kernel-message builders (add,
// retire), the events queue thread (lookups, trust, counts), the rules,
// alerts and response actions (lookups, watchers), the policy threads
// (trust and filter updates), the cron pass (the sweep).
//
// Thread-safety: every public operation may be called from any thread.
// Lock order: the cache lock (an SrwLock: lookups shared, changes
// exclusive) comes before a map's own lock, the tree's lock, the trust
// lists' lock and an entry's locks, never the reverse. The descendant
// filter lock is never held together with the cache lock.
//
// The callback rule: descendant watchers and termination callbacks are
// collected while the cache lock is held and called after it has been
// released, on the thread that made the change, in name order. They may
// therefore call any operation of the cache (look processes up, erase
// their own registration) without running into the lock they were
// collected under. Once UnwatchDescendants or UnregisterTerminationCallback
// has returned, the callback is not running on any other thread and is not
// called again (a callback may erase itself from inside its own call); so
// the registrant must not erase it while holding a lock the callback takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "events/cache/keyed_lru_cache.h"
#include "events/cache/process_cache_type.h"
#include "events/cache/process_table.h"
#include "events/cache/process_tree.h"
#include "tyq/filters/filter_list.h"

class Event;

namespace Events::Cache {

// The access of the query handle every live entry holds: SYNCHRONIZE |
// PROCESS_QUERY_LIMITED_INFORMATION.
inline constexpr uint32_t kCacheHandleAccess = 0x101000;
// The access of the enrichment handle: PROCESS_QUERY_LIMITED_INFORMATION |
// PROCESS_QUERY_INFORMATION | PROCESS_VM_READ.
inline constexpr uint32_t kEnrichmentHandleAccess = 0x1410;

// GetProcess flags: also search the retired map.
inline constexpr uint32_t kIncludeRetired = 1;

// A process handle lent from an entry's enrichment handle (owned false, the
// holder keeps it open) or opened for the caller (owned true, closed by the
// destructor). Move only.
struct ProcessHandleRef {
  ProcessHandleRef() = default;
  ~ProcessHandleRef();
  ProcessHandleRef(ProcessHandleRef&& other) noexcept;
  ProcessHandleRef& operator=(ProcessHandleRef&& other) noexcept;
  ProcessHandleRef(const ProcessHandleRef&) = delete;
  ProcessHandleRef& operator=(const ProcessHandleRef&) = delete;

  winemu::HANDLE handle = nullptr;
  bool owned = false;
  std::shared_ptr<ProcessHandleHolder> holder;
};

class ProcessCache {
 public:
  // (the process or an empty pointer when it has gone, its unique pid, the
  // registrant's data, whether the process existed at registration)
  using DescendantWatcher =
      std::function<void(const ProcessCachePtr&, const std::string&, void*, bool)>;
  using TerminationCallback = std::function<void(const ProcessCachePtr&, void*)>;

  // Seconds a retired entry stays valid.
  static constexpr uint32_t kRetiredRetentionSeconds = 30;
  // The cron interval of the sweep (one-second ticks).
  static constexpr uint32_t kSweepInterval = 60;

  // A cache over the system's process table.
  explicit ProcessCache(uint64_t capacity = KeyedLruCache<ProcessCachePtr>::kDefaultCapacity);
  // A cache over `table` (it must outlive the cache).
  explicit ProcessCache(ProcessTable& table,
                        uint64_t capacity = KeyedLruCache<ProcessCachePtr>::kDefaultCapacity);
  ~ProcessCache();
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // The one cache of the program, built on first use.
  static ProcessCache& Instance();

  // ---- membership -----------------------------------------------------------

  // Inserts a new live process. kStatusInvalidParameter empty entry;
  // kStatusInvalidOrUnpermittedStateEncountered no (or an empty) UniquePid; kStatusAlreadyExists
  // the same process is already live (nothing changes); the tree's or the map's status. A live
  // entry of another process under the pid is retired first ("Missed a termination event", no
  // termination callbacks). The watchers are told of the process (unless it is a trusted
  // descendant). The entry's handles are of the process its start key (else its creation
  // time) names: a pid another process holds by then gives the entry none.
  [[nodiscard]] NimboStatus AddProcess(uint32_t pid, const ProcessCachePtr& entry);
  // AddProcess without opening the process: the entry is cached with no
  // handles, which OpenHandles gives it later. A creation whose exec waits
  // for its entry is entered so, and opened once the exec is answered.
  [[nodiscard]] NimboStatus AddProcessUnopened(uint32_t pid, const ProcessCachePtr& entry);
  // Opens the handles of a live entry that has none (entered unopened), of
  // the process its start key (else its creation time) names. An entry
  // retired or replaced before the open gets none, and a pid another
  // process holds by then gives none. Whether the entry holds a query
  // handle afterwards.
  bool OpenHandles(uint32_t pid, const ProcessCachePtr& entry);
  // Moves the live entry to the retired map and tells the termination
  // callbacks. kStatusRequestedProcessWasNotFound unknown pid; kStatusNotFound when it vanished
  // meanwhile.
  [[nodiscard]] NimboStatus RetireProcess(uint32_t pid);
  // 0 with the entry; kStatusRequestedProcessWasNotFound (no log line) when absent, or retired
  // (with kIncludeRetired) past its expiry. `out` is written only on success.
  [[nodiscard]] NimboStatus GetProcess(uint32_t pid, ProcessCachePtr& out, uint32_t flags = 0);
  // Closes the process handles every entry keeps (its own and the one for
  // its enrichment): the program's shutdown, once nothing enriches any
  // more. The entries stay; users that need a handle open their own.
  void ReleaseProcessHandles();
  // The number of live plus retired entries (expired retired ones
  // included), both read under the cache lock held shared; 0 while the
  // cache is empty (process events off).
  uint64_t GetProcessCount();
  // Appends every live entry, most recently used first, then with
  // `include_retired` every retired one (expired ones included). 0.
  NimboStatus GetAllProcesses(std::vector<ProcessCachePtr>& out, bool include_retired);
  // Whether the live map holds the event's Ppid (false without one).
  bool IsParentLive(const Event& event);
  // The first entry, live before retired, most recently used first, whose
  // ProcessStartKey is set and equal; kStatusRequestedProcessWasNotFound when none.
  [[nodiscard]] NimboStatus FindByProcessStartKey(uint64_t start_key, ProcessCachePtr& out);
  // The same on TokenProcUniqueLow and TokenProcUniqueHigh (the live entry of the pid
  // the second value names first, which is the one where it matches); kStatusNotFound at
  // once for an all-zero key.
  [[nodiscard]] NimboStatus FindByTokenProcUnique(uint64_t low, uint64_t high,
                                                  ProcessCachePtr& out);
  // The pid of a unique pid's tree node; takes no cache lock.
  [[nodiscard]] NimboStatus GetPidByUniquePid(std::string unique_pid, uint64_t& pid);
  // The unique pid last inserted for the pid; kStatusNotFound when none.
  [[nodiscard]] NimboStatus GetUniquePidByPid(uint32_t pid, std::string& unique_pid);
  // Counts the event for the process and its ancestors (tree lock only).
  [[nodiscard]] NimboStatus CountEvent(const std::string& unique_pid, int32_t event_type);
  // The unique pid of the pid's live entry: true with it, false when the pid
  // has no live entry or its entry carries none. With the pid, the identity
  // of the process the pid runs now: an exec without a fork keeps the pid
  // for another process, and a pid is used again. Shared lock.
  bool LiveUniquePid(uint32_t pid, std::string& out);
  // The live entry of the event's pid when it is the event's process
  // (IsSameProcess), else the retired one, else empty. Exclusive lock.
  ProcessCachePtr GetSameProcess(const Event& event);
  // The entry of the pid that is the process named by the start key (when
  // not 0) or else by the creation time (when not 0): the live one, else
  // (with kIncludeRetired) the unexpired retired one, so an ended image is
  // found while a later image of its pid runs. A pid alone names no
  // process. 0, kStatusRequestedProcessWasNotFound when neither map holds
  // the pid, kStatusNotFound when the pid names only other processes or
  // nothing identifies the process.
  [[nodiscard]] NimboStatus GetProcessByIdentity(uint32_t pid, uint64_t start_key,
                                                 uint64_t creation_time, ProcessCachePtr& out,
                                                 uint32_t flags = kIncludeRetired);

  // Same pid, and equal start keys when both have one, else equal creation
  // times when both have one; otherwise false.
  static bool IsSameProcess(const Event& a, const Event& b);

  // ---- watchers and callbacks ---------------------------------------------

  // Reports the process of `unique_pid` and every descendant (existing =
  // true, the process itself first), then every process added later
  // (existing = false) until UnwatchDescendants(name). kStatusUnexpectedFailure empty watcher;
  // kStatusInvalidParameter null data; kStatusNotFound unknown unique pid (nothing registered).
  [[nodiscard]] NimboStatus WatchDescendants(std::string unique_pid, const std::string& name,
                                             DescendantWatcher watcher, void* data);
  void UnwatchDescendants(const std::string& name);
  // kStatusInvalidParameter empty callable; kStatusAlreadyExists name taken.
  [[nodiscard]] NimboStatus RegisterTerminationCallback(const std::string& name,
                                                        TerminationCallback callback);
  void UnregisterTerminationCallback(const std::string& name);

  // Lends the entry's enrichment handle when `access` fits within it,
  // otherwise opens a new handle for the pid (null when that fails).
  ProcessHandleRef GetProcessHandle(const ProcessCachePtr& entry, uint32_t pid, uint32_t access);

  // ---- maintenance (process_cache_maintenance.cc) -------------------------

  // The sweep: removes expired retired entries and prunes orphaned tree
  // nodes (unless a watcher is registered), then retires live entries whose
  // process no longer runs.
  void CheckMissedTerminations();
  // The sweep as a cron job (CronCallback; the context is the cache), added
  // by the events feature with the interval kSweepInterval.
  static void SweepJob(void* context) {
    static_cast<ProcessCache*>(context)->CheckMissedTerminations();
  }
  // Gives every retired entry a fresh retention period.
  void RefreshRetiredExpiry();
  // The events feature's copy of advanced.trusted_ancestors.
  void SetEventsTrustedAncestors(bool enabled) { events_trusted_ancestors_.store(enabled); }
  // Tells the ETW filter of trusted pids (ETW::MirrorTrustedPid) of a
  // change of an entry's Trusted mark, when this cache mirrors into it.
  // Called with the cache lock held; the filter takes only its own lock.
  void MirrorTrustedPid(uint32_t pid, bool trusted);
  // Whether this cache's trust marks are mirrored into the ETW filter (the
  // events feature turns it on for the program's cache; off by default, so
  // a test's own cache leaves the filter alone).
  void SetMirrorsTrustedPids(bool mirrors) { mirrors_trusted_pids_.store(mirrors); }
  // Both copies of advanced.trusted_ancestors (the policy's, the events
  // feature's) are on.
  bool TrustedAncestorsEnabled() const;
  // Marks an entry trusted (as a descendant or as an ancestor).
  void MarkTrusted(const ProcessCachePtr& entry, bool as_descendant);
  // Marks the event's process trusted, caching it when needed.
  [[nodiscard]] NimboStatus SetTrustedForEvent(const std::shared_ptr<Event>& event,
                                               bool as_descendant);
  // Recomputes the trust of every live entry from the trust lists.
  void UpdateTrustStatus();
  // The per-event test: the process is a trusted descendant, or its
  // parent is a trusted ancestor or descendant (then, with `mark`, the
  // process is marked trusted). Never fails; every doubt gives false.
  bool IsTrustedDescendant(const std::shared_ptr<Event>& event, bool mark);
  // Writes "misses" and "hits" of IsTrustedDescendant. 0.
  NimboStatus GetTrustedAncestorStatistics(Quorvel::QuorvelMap& out) const;
  // Compiles a `descendent_of` filter and names it by the SHA-256 of its
  // JSON text.
  [[nodiscard]] NimboStatus AddDescendantFilter(const Quorvel::QuorvelMap& filter,
                                                std::string& name);
  // Whether the process (pid and unique pid) inherited a match of one of
  // the named filters. kStatusRequestedProcessWasNotFound unknown pid; kStatusNotFound another
  // process under the pid.
  [[nodiscard]] NimboStatus IsDescendantOf(uint32_t pid, const std::string& unique_pid,
                                           const std::vector<std::string>& names, bool& out);
  // Whether any descendant filter is stored.
  bool HasDescendantFilters() const;
  // The names of the stored filters the document matches, in name order.
  NimboStatus MatchDescendantFilters(const Quorvel::QuorvelMap& document,
                                     std::vector<std::string>& names) const;
  // Adds the names of matching filters to DescendentOfDirectMatches of
  // every live entry.
  void UpdateDescendantMatches();

  // ---- for tests and the metrics ------------------------------------------

  uint64_t LiveCount() const { return live_.size(); }
  uint64_t RetiredCount() const { return retired_.size(); }
  size_t TreeIndexSize() const { return tree_.IndexSize(); }
  ProcessTree& tree() { return tree_; }

 private:
  struct CallbackSlot;
  class PendingCalls;
  using SlotMap = std::map<std::string, std::shared_ptr<CallbackSlot>>;

  // The steps below run with the cache lock held exclusively.
  NimboStatus RemoveLiveEntry(uint64_t pid);
  NimboStatus AddRetiredEntry(uint64_t pid, const ProcessCachePtr& entry);
  NimboStatus RemoveRetiredEntry(uint64_t pid);
  // Removes up to kExpiredReleasedPerRetirement of the least recently used
  // retired entries while their time has passed (none while a watcher is
  // registered, as the sweep does). Each retirement calls it.
  void ReleaseExpiredRetired(uint64_t now);
  static constexpr int kExpiredReleasedPerRetirement = 8;
  // Retired entries removed after which the sweep hands freed memory back
  // to the system.
  static constexpr uint64_t kReleasedBeforeTrim = 1024;
  NimboStatus RetireEntry(uint64_t pid, const ProcessCachePtr& entry, PendingCalls& pending);
  void QueueWatchers(const ProcessCachePtr& entry, PendingCalls& pending);
  void PruneOrphanedTreeNodes();
  NimboStatus PropagateDescendantTrust(const ProcessCachePtr& entry, bool trusted);
  void SetTrustedMark(const ProcessCachePtr& entry, bool trusted);
  void EraseSlot(SlotMap& map, const std::string& name);
  ProcessCachePtr GetSameProcessLocked(const Event& event);
  // The sweep's work under the cache lock (the pending calls run after it).
  void CheckMissedTerminationsLocked();
  NimboStatus FindFirst(const std::function<bool(const ProcessCacheType&)>& match,
                        ProcessCachePtr& out);

  winemu::HANDLE OpenProcessHandle(uint32_t access, uint32_t pid) const;
  NimboStatus Add(uint32_t pid, const ProcessCachePtr& entry, bool open);
  // One opening of the entry's process for both handles (the query handle
  // alone where the process's memory is not ours to read; nothing more for
  // a process that has ended).
  void OpenEntryProcess(uint32_t pid, const ProcessCacheType& entry, winemu::ScopedHandle& query,
                        winemu::ScopedHandle& enrichment);

  ProcessTable& table_;
  std::atomic<bool> mirrors_trusted_pids_{false};
  KeyedLruCache<ProcessCachePtr> live_;
  KeyedLruCache<ProcessCachePtr> retired_;
  ProcessTree tree_;
  std::atomic<uint64_t> trusted_descendant_hits_{0};
  std::atomic<uint64_t> trusted_descendant_misses_{0};
  SlotMap watchers_;
  SlotMap terminations_;
  const uint32_t retention_seconds_ = kRetiredRetentionSeconds;
  std::atomic<uint64_t> released_since_trim_{0};
  Mutex::SrwLock lock_;
  std::map<std::string, std::shared_ptr<FilterLib::FilterList>> descendant_filters_;
  mutable Mutex::SrwLock filter_lock_;
  std::atomic<bool> events_trusted_ancestors_{true};
};

}  // namespace Events::Cache
