// The noisy-process tracker: which command lines made the agent handle the
// most events. When a process leaves the process cache's live set, the
// impact monitor's callback queues it (a bounded, non-blocking intake);
// the shared timer's task "ImpactMonitorThread" folds it into a record per command line that adds
// up the process's event counts (its own and its descendants') and keeps
// when such a process was last seen and one sample process. Age and size
// pruning bound the records. The report (AddTopProcessTrees) lists, as
// "top_process_trees" of each metrics document, the command lines with the
// most events in the report window, the live processes included, leaving
// out ancestors whose events come mostly from one descendant.
//
// Times are FILETIME values in whole seconds of the system clock.
//
// Thread-safety: the tracker lock guards the record map, the window and
// the configuration; each record, its counters and its sample have locks
// of their own. Lock order: tracker, record, sample, the cached process's
// counters. The intake takes only the queue's lock. The process cache's
// lock is never taken while the tracker lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "winemu/base/wstring.h"

struct NoisyProcessTrackerConfig {
  uint32_t reportWindowSeconds = 43200;
  uint32_t maxNoisyProcessCount = 10;
  uint32_t minimumEventCount = 100;
  uint32_t maxTrackedProcessAgeSeconds = 86400;
  uint32_t maxTrackedProcessCount = 1000;
};

namespace TimeLib {
// The system time in whole seconds, as FILETIME ticks.
uint64_t GetCurrentFileTime();
}  // namespace TimeLib

// Event counts by type, of descendants and in total.
struct ProcessEventCounters {
  std::map<int32_t, uint64_t> eventCounts;
  uint64_t descendantEventCount = 0;
  uint64_t eventCount = 0;
  void Add(const ProcessEventCounters& other);
  // A copy of a cached process's counters, under its counters lock.
  static ProcessEventCounters Copy(const Events::Cache::ProcessCacheType& entry);
};

class NoisyProcessSample {
 public:
  NimboStatus UpdateFromProcess(const Events::Cache::ProcessCachePtr& entry);
  NimboStatus Serialize(Quorvel::QuorvelMap& out) const;
  bool IsPopulated() const { return populated_.load(); }
  WString CommandLine() const;
  WString ParentCommandLine() const;

 private:
  mutable Mutex::SrwLock lock_;
  WString executable_ TK_GUARDED_BY(lock_);
  WString commandLine_ TK_GUARDED_BY(lock_);
  WString parentCommandLine_ TK_GUARDED_BY(lock_);
  std::string entityId_ TK_GUARDED_BY(lock_);
  std::atomic<bool> populated_{false};
};

class NoisyProcessRecord {
 public:
  // Folds a process in: sample, last seen = now, counters added.
  NimboStatus UpdateFromProcess(const Events::Cache::ProcessCachePtr& entry);
  // Adds another record's counters; last seen becomes the later of both.
  NimboStatus Merge(const std::shared_ptr<NoisyProcessRecord>& other);
  NimboStatus Serialize(Quorvel::QuorvelMap& out) const;

  uint64_t LastSeen() const;
  uint64_t EventCount() const;
  ProcessEventCounters Counters() const;
  const NoisyProcessSample& sample() const { return sample_; }
  bool IsInitialized() const { return initialized_.load(); }
  // Test seam: the record's last-seen time.
  void TEST_SetLastSeen(uint64_t file_time);

 private:
  mutable Mutex::SrwLock lock_;
  uint64_t lastSeen_ TK_GUARDED_BY(lock_) = 0;
  mutable Mutex::SrwLock countersLock_;
  ProcessEventCounters counters_ TK_GUARDED_BY(countersLock_);
  NoisyProcessSample sample_;
  std::atomic<bool> initialized_{false};
};

using NoisyRecordRef = std::shared_ptr<NoisyProcessRecord>;
using NoisyCandidateMap = std::unordered_map<WString, NoisyRecordRef>;

class NoisyProcessTracker {
 public:
  static constexpr uint64_t kQueueCapacity = 1000;
  static constexpr uint64_t kTrackedBelowEventsWithLiveParent = 25;
  // The impact monitor's batch: every kGatherMs, or at once when kBatchSize
  // are queued (half the intake, so the gathering drops nothing).
  static constexpr uint64_t kBatchSize = kQueueCapacity / 2;
  static constexpr uint32_t kGatherMs = 100;

  NoisyProcessTracker();
  virtual ~NoisyProcessTracker() = default;
  NoisyProcessTracker(const NoisyProcessTracker&) = delete;
  NoisyProcessTracker& operator=(const NoisyProcessTracker&) = delete;

  // Stops the intake without emptying it; a waiting ProcessNext wakes.
  virtual void Stop();
  // Empties the intake and the records and applies the defaults.
  virtual void Start();
  // Queues a retired process; false when stopped or full. Never blocks.
  virtual bool Enqueue(const Events::Cache::ProcessCachePtr& entry);
  // Folds the next queued process in (waiting for one);
  // kStatusShuttingDown once stopped and drained.
  virtual NimboStatus ProcessNext();
  // The shared timer's form: folds every process queued now, without
  // waiting; returns how many it took (skipped entries count too).
  virtual size_t FoldQueued();
  // The processes queued now.
  size_t QueuedCount() { return queue_.Size(); }
  // Writes "top_process_trees" into the metrics map.
  virtual NimboStatus AddTopProcessTrees(Quorvel::QuorvelMap& metrics);

  void Configure(const NoisyProcessTrackerConfig& config);
  void UpdateWindow();
  void Prune();
  NimboStatus SelectCandidates(std::vector<NoisyRecordRef>& ordered);

  // The cache whose live processes the report and the intake consult
  // (the process's one cache by default). REQUIRES: set-up, no thread
  // running.
  void SetProcessCache(Events::Cache::ProcessCache* cache) { cache_ = cache; }
  Events::Cache::ProcessCache& cache() { return *cache_; }
  // For tests and benchmarks: the number of records, a record by command
  // line (null when absent).
  size_t RecordCount();
  NoisyRecordRef FindRecord(const WString& command_line);
  // Enters a record as a fold would have (for tests of the pruning).
  void TEST_InsertRecord(const WString& command_line, NoisyRecordRef record);

  // The report's filters (candidate map in, entries removed).
  static void DropOutsideWindow(NoisyCandidateMap& candidates, uint64_t window_start);
  static void DropBelowMinimum(NoisyCandidateMap& candidates, uint32_t minimum);
  static void DropNoisierAncestors(NoisyCandidateMap& candidates);

 private:
  void AddLiveProcesses(NoisyCandidateMap& candidates);
  NimboStatus Fold(const Events::Cache::ProcessCachePtr& entry);
  void PruneLocked() TK_REQUIRES(lock_);

  Vantrell::MaxQueue<Events::Cache::ProcessCacheType> queue_;
  Mutex::SrwLock lock_;
  std::unordered_map<WString, NoisyRecordRef> records_ TK_GUARDED_BY(lock_);
  uint64_t windowStart_ TK_GUARDED_BY(lock_) = 0;
  uint64_t windowEnd_ TK_GUARDED_BY(lock_) = 0;
  NoisyProcessTrackerConfig config_ TK_GUARDED_BY(lock_);
  Events::Cache::ProcessCache* cache_;
};

// "%u-%02u-%02uT%02u:%02u:%02u.%03uZ" of a FILETIME (time zero before 1970).
std::string FileTimeIsoText(uint64_t file_time);
