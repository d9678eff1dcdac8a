// ProcessQueue: the requests to scan a process's memory, each an event of
// the process with a due time (tick-count milliseconds), handed out earliest
// first (ties by pid). A per-pid index finds and removes the entries of one
// process without a walk; a queue may refuse a second entry of a process
// that already waits (one per pid), and may throttle: an entry of a pid that
// was handed out less than the throttle window ago is dropped when it comes
// due. The memory scan keeps two: a throttled pending queue and an
// unthrottled one-per-pid ready queue that its thread drains.
//
// Thread-safety: every operation takes the queue's lock exclusively for its
// whole run; WaitPopDue releases it while it sleeps. Events are only read
// (their pid and unique pid) under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

class Event;

namespace MemoryProtection {

class ProcessQueue {
 public:
  // (due, pid)
  using Key = std::pair<uint64_t, uint32_t>;

  ProcessQueue(uint64_t capacity, bool several_per_pid, uint32_t throttle_ms);
  ProcessQueue(const ProcessQueue&) = delete;
  ProcessQueue& operator=(const ProcessQueue&) = delete;

  // False (nothing changes) for an event without a pid, a stopped queue, a
  // second entry of the pid in a one-per-pid queue, a (due, pid) already
  // held, or a full queue; the refusal is counted (Refused).
  bool Enqueue(const std::shared_ptr<Event>& event, uint64_t due);
  // The earliest entry that is due and not throttled; entries of throttled
  // pids that come due on the way are dropped. False when none is due.
  bool PopDue(std::shared_ptr<Event>& out);
  // Blocks until the earliest entry is due (the throttle plays no part) and
  // hands it out; false once the queue is stopped.
  bool WaitPopDue(std::shared_ptr<Event>& out);
  // An entry of the pid whose event has this unique pid waits.
  bool Contains(uint32_t pid, const std::string& unique_pid);
  // Removes every entry of the pid (true when there was one) and forgets its
  // last hand-out in both cases.
  bool RemovePid(uint32_t pid);
  // Removes the entries of the pid with this unique pid; true when one was
  // removed (its last hand-out is then forgotten).
  bool RemoveUniquePid(uint32_t pid, const std::string& unique_pid);
  void ForgetLastScan(uint32_t pid);
  // Stop: every enqueue is refused and every wait ends. Clear: empty and
  // running again.
  void Stop();
  void Clear();

  size_t Size();
  // Enqueues refused since construction (a full queue, a duplicate, one per
  // pid, stopped), and those refused because the queue was full.
  uint64_t Refused() const { return refused_.load(); }
  uint64_t RefusedFull() const { return refusedFull_.load(); }
  size_t LastScanSizeForTesting();

 private:
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(key.first ^ key.second);
    }
  };
  using Entries = std::map<Key, std::shared_ptr<Event>>;

  void EraseEntry(Entries::iterator entry) TK_REQUIRES(ready_.lock);

  const uint64_t capacity_;
  const bool severalPerPid_;
  const uint32_t throttleMs_;
  Mutex::ConditionRecord ready_;
  bool stopped_ TK_GUARDED_BY(ready_.lock) = false;
  Entries entries_ TK_GUARDED_BY(ready_.lock);
  std::unordered_map<uint32_t, std::unordered_set<Key, KeyHash>> pidIndex_
      TK_GUARDED_BY(ready_.lock);
  std::unordered_map<uint32_t, uint64_t> lastScan_ TK_GUARDED_BY(ready_.lock);
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> refusedFull_{0};
};

}  // namespace MemoryProtection
