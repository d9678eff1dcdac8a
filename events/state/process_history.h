// The per-process counters of the events queue's duplicate suppression,
// kept inside each process-cache entry so that a process's history goes
// with the process and stays bounded: the uniqueness counters (one counter
// cache per uniqueness rule, keyed by the rule identifier) and the
// connection cache of the network de-duplication.
//
// The process cache owns one ProcessHistory per entry and hands it out with
// the entry (CachedProcess); the queue thread's Unique and Deduplicate
// units are the only ones that read or change it, and the events
// configuration empties the connection caches when network de-duplication
// is switched off.
//
// Thread-safety: uniqueEvents is guarded by uniqueEventsLock, which comes
// after the uniqueness-rules lock of the plugin state; deduplicationState by
// deduplicationLock, which comes before the connection cache's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/lru_cache.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

class ProcessEvent;

namespace Events {

// Capacity of a process's connection cache.
inline constexpr uint64_t kConnectionCacheCapacity = 1000;

struct ProcessHistory {
  using CounterCache = LruCache<std::string, uint64_t>;
  using ConnectionCache = LruCache<std::string, uint32_t>;

  Mutex::CriticalSectionLock uniqueEventsLock;
  // Rule identifier -> counts per key, the capacity being the rule's history.
  std::map<std::string, std::unique_ptr<CounterCache>> uniqueEvents TK_GUARDED_BY(uniqueEventsLock);

  Mutex::CriticalSectionLock deduplicationLock;
  // Connection key -> source port of the first remembered connection;
  // created on first use.
  std::unique_ptr<ConnectionCache> deduplicationState TK_GUARDED_BY(deduplicationLock);
};

// A process-cache entry as the queue sees it: the record (the entry is a
// ProcessEvent extended by per-process state) and its history. Both point
// into the same entry and keep it alive.
struct CachedProcess {
  std::shared_ptr<ProcessEvent> record;
  std::shared_ptr<ProcessHistory> history;
  explicit operator bool() const { return record != nullptr; }
};

}  // namespace Events
