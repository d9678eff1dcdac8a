// ProcessQueue: the requests to scan a process's memory, each an event of
// the process with a due time (tick-count milliseconds), handed out earliest
// first (ties by pid). A process is a pid and its unique pid: an exec
// without a fork keeps the pid for a new image, which is another process
// with requests, a one-entry limit and a throttle of its own. A per-pid
// index finds and removes the entries of one pid without a walk; a queue may
// refuse a second entry of a process that already waits (one per process),
// and may throttle: an entry of a process that was handed out less than the
// throttle window ago is dropped when it comes due. The memory scan keeps
// two: a throttled pending queue and an unthrottled one-per-process ready
// queue that its thread drains.
//
// Thread-safety: every operation takes the queue's lock exclusively for its
// whole run; WaitPopDue releases it while it sleeps. Events are only read
// (their pid and unique pid) under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

class Event;

namespace MemoryProtection {

// The event's unique pid, empty when it carries none: with the pid, the
// identity of the process a request or an alert is about (an exec without a
// fork keeps the pid for another process).
std::string UniquePidOf(const Event& event);

class ProcessQueue {
 public:
  // (due, pid, unique pid): the unique pid of an event without one is empty.
  using Key = std::tuple<uint64_t, uint32_t, std::string>;

  // The throttle's drops go to `throttled_count` when one is given (the
  // memory scan's shared counts), else to a count of the queue's own.
  ProcessQueue(uint64_t capacity, bool several_per_pid, uint32_t throttle_ms,
               std::atomic<uint64_t>* throttled_count = nullptr);
  ProcessQueue(const ProcessQueue&) = delete;
  ProcessQueue& operator=(const ProcessQueue&) = delete;

  // What an enqueue did: queued; refused by design, as the process has an
  // entry waiting already (a second one in a one-per-process queue, or the
  // same due time); lost to a full queue; refused for an event without a
  // pid or a stopped queue.
  enum class Admission { kQueued, kWaitingAlready, kFull, kRefused };
  // Enqueues unless refused (nothing changes then); a refusal is counted
  // (Refused, RefusedFull).
  Admission Admit(const std::shared_ptr<Event>& event, uint64_t due);
  // Admit, true when queued.
  bool Enqueue(const std::shared_ptr<Event>& event, uint64_t due) {
    return Admit(event, due) == Admission::kQueued;
  }
  // The earliest entry that is due and not throttled; entries of throttled
  // processes that come due on the way are dropped (counted: Throttled).
  // False when none is due.
  bool PopDue(std::shared_ptr<Event>& out);
  // Blocks until the earliest entry is due (the throttle plays no part) and
  // hands it out; false once the queue is stopped.
  bool WaitPopDue(std::shared_ptr<Event>& out);
  // An entry of the pid whose event has this unique pid waits.
  bool Contains(uint32_t pid, const std::string& unique_pid);
  // Removes every entry of the pid, of whichever process (true when there
  // was one), and forgets their last hand-outs in both cases.
  bool RemovePid(uint32_t pid);
  // Removes the entries of the process (the pid with this unique pid) and
  // forgets its last hand-out; true when one was removed. The pid's other
  // processes keep theirs.
  bool RemoveUniquePid(uint32_t pid, const std::string& unique_pid);
  // Forgets the last hand-outs of every process of the pid.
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
  // Entries the throttle dropped since construction (into the given count:
  // all that count holds).
  uint64_t Throttled() const { return throttled_->load(); }
  size_t LastScanSizeForTesting();

 private:
  using Entries = std::map<Key, std::shared_ptr<Event>>;
  // (pid, unique pid)
  using Process = std::pair<uint32_t, std::string>;

  void EraseEntry(Entries::iterator entry) TK_REQUIRES(ready_.lock);
  void ForgetLastScanOfPid(uint32_t pid) TK_REQUIRES(ready_.lock);

  const uint64_t capacity_;
  const bool severalPerPid_;
  const uint32_t throttleMs_;
  Mutex::ConditionRecord ready_;
  bool stopped_ TK_GUARDED_BY(ready_.lock) = false;
  Entries entries_ TK_GUARDED_BY(ready_.lock);
  std::unordered_map<uint32_t, std::set<Key>> pidIndex_ TK_GUARDED_BY(ready_.lock);
  std::map<Process, uint64_t> lastScan_ TK_GUARDED_BY(ready_.lock);
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> refusedFull_{0};
  std::atomic<uint64_t> ownThrottled_{0};
  std::atomic<uint64_t>* const throttled_;
};

}  // namespace MemoryProtection
