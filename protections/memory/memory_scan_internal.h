// The memory scan's module state shared by its units (scan, verdict,
// scheduling, seeding). Not for other folders.
// Thread-safety: as memory_scan.h says; the members name their guards.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "protections/memory/memory_scan.h"

namespace MemoryProtection::MemoryScan {

// The process-lookup flags of the process fields of a scan's alerts.
inline constexpr uint32_t kLookupFlags = 11;

// Keys that expire a fixed time after their last insertion, at most
// `capacity` of them; used under the settings lock and its own.
class ExpiringKeySet {
 public:
  ExpiringKeySet(uint64_t lifetime_ms, size_t capacity, uint64_t purge_interval_ms)
      : lifetimeMs_(lifetime_ms), capacity_(capacity), purgeIntervalMs_(purge_interval_ms) {}
  bool Contains(const std::string& key);
  void Insert(const std::string& key);
  void Clear();

 private:
  const uint64_t lifetimeMs_;
  const size_t capacity_;
  const uint64_t purgeIntervalMs_;
  Mutex::SrwLock lock_;
  uint64_t lastPurge_ TK_GUARDED_BY(lock_) = 0;
  std::map<std::string, uint64_t> expiries_ TK_GUARDED_BY(lock_);
};

struct HistoryEntry {
  uint64_t tick = 0;
  std::string productionNames;
  std::string diagnosticNames;
};

struct ModuleState {
  std::atomic<bool> stop{true};
  std::atomic<bool> subscribed{false};
  Mutex::WakeableWait pause;
  // The scan thread runs only while the ready queue holds requests: the
  // tick starts it (in a started module) and it ends once the queue is
  // empty, so an idle module has no thread.
  Thread thread{kThreadName, kThreadPriorityNormal};
  Mutex::CriticalSectionLock workerLock;
  bool started TK_GUARDED_BY(workerLock) = false;
  bool workerActive TK_GUARDED_BY(workerLock) = false;
  Mutex::SrwLock historyLock;
  // By process: pid and unique pid.
  std::map<std::pair<uint32_t, std::string>, HistoryEntry> history TK_GUARDED_BY(historyLock);
  ExpiringKeySet productionReported{86400000, 1024, 3600000};
  ExpiringKeySet diagnosticReported{86400000, 1024, 3600000};
  // The network keys already queued, per unique pid and direction.
  Mutex::CriticalSectionLock networkLock;
  std::map<std::string, std::set<std::string>> networkKeys TK_GUARDED_BY(networkLock);
  // The ScanProcess flags of the scan thread.
  std::atomic<uint32_t> scanFlags{kPauseBetweenWindows};
};

ModuleState& Module();

}  // namespace MemoryProtection::MemoryScan
