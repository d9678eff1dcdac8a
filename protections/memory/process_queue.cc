/*
 * Keeps scan requests in a map ordered by due time, with a second index by pid that must hold
 * exactly the same keys. Admit writes both structures and the removals clear both, while PopDue
 * and WaitPopDue go through EraseEntry. PopDue alone reads and writes the record of last
 * hand-outs, which is how the throttle works; the blocking path bypasses it. After Stop, entries
 * stay in place until they are popped, removed or cleared, and only Clear lets the queue admit
 * again.
 */
#include "protections/memory/process_queue.h"

#include <algorithm>

#include "core/logging/logging.h"
#include "core/status.h"
#include "eventlib/event.h"
#include "winemu/base/clock.h"

namespace MemoryProtection {
namespace {

constexpr int32_t kProcessEventType = 4;

}  // namespace

std::string UniquePidOf(const Event& event) {
  return event.HasUniquePid() ? event.GetUniquePid() : std::string();
}

// A given counter is not owned and must outlive the queue, since PopDue and Throttled go through
// the pointer.
ProcessQueue::ProcessQueue(uint64_t capacity, bool several_per_pid, uint32_t throttle_ms,
                           std::atomic<uint64_t>* throttled_count)
    : capacity_(capacity),
      severalPerPid_(several_per_pid),
      throttleMs_(throttle_ms),
      throttled_(throttled_count != nullptr ? throttled_count : &ownThrottled_) {}

ProcessQueue::Admission ProcessQueue::Admit(const std::shared_ptr<Event>& event, uint64_t due) {
  if (event == nullptr || !event->HasPid()) {
    refused_.fetch_add(1);
    return Admission::kRefused;
  }
  const uint32_t pid = event->GetPid();
  Key key{due, pid, UniquePidOf(*event)};
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  Admission admission = Admission::kQueued;
  if (stopped_) {
    admission = Admission::kRefused;
  } else if (entries_.contains(key)) {
    // Duplicates are tested before capacity, so one offered to a full queue reports
    // kWaitingAlready and leaves refusedFull_ alone.
    admission = Admission::kWaitingAlready;
  } else if (!severalPerPid_) {
    auto indexed = pidIndex_.find(pid);
    if (indexed != pidIndex_.end() &&
        std::any_of(indexed->second.begin(), indexed->second.end(),
                    [&](const Key& held) { return std::get<2>(held) == std::get<2>(key); })) {
      admission = Admission::kWaitingAlready;
    }
  }
  if (admission == Admission::kQueued && entries_.size() >= capacity_) {
    refusedFull_.fetch_add(1);
    admission = Admission::kFull;
  }
  if (admission != Admission::kQueued) {
    refused_.fetch_add(1);
    return admission;
  }
  // The index takes its copy first, because the next line moves the key away.
  pidIndex_[pid].insert(key);
  entries_.emplace(std::move(key), event);
  ready_.WakeOne();
  return Admission::kQueued;
}

void ProcessQueue::EraseEntry(Entries::iterator entry) {
  // The index goes first: its lookup reads the key inside the map node, which the final erase
  // destroys. An emptied set is dropped too, as RemovePid takes a found pid to mean that something
  // waited.
  auto indexed = pidIndex_.find(std::get<1>(entry->first));
  if (indexed != pidIndex_.end()) {
    indexed->second.erase(entry->first);
    if (indexed->second.empty()) pidIndex_.erase(indexed);
  }
  entries_.erase(entry);
}

void ProcessQueue::ForgetLastScanOfPid(uint32_t pid) {
  // The empty string sorts before any other, so the search lands on the pid's first record
  // whatever its unique pid.
  auto first = lastScan_.lower_bound(Process{pid, std::string()});
  auto last = first;
  while (last != lastScan_.end() && last->first.first == pid) ++last;
  lastScan_.erase(first, last);
}

bool ProcessQueue::PopDue(std::shared_ptr<Event>& out) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  const uint64_t now = winemu::GetTickCount64();
  // After this pruning, mere presence in lastScan_ means throttled. The comparison is strict: with
  // a window of 90000, a hand-out at 1000 still blocks at 91000 and is gone at 91001.
  std::erase_if(lastScan_, [&](const auto& record) { return record.second + throttleMs_ < now; });
  while (!entries_.empty() && std::get<0>(entries_.begin()->first) <= now) {
    auto first = entries_.begin();
    std::shared_ptr<Event> event = first->second;
    const uint32_t pid = std::get<1>(first->first);
    Process process{pid, std::get<2>(first->first)};
    EraseEntry(first);
    // A dropped entry does not renew the record, so the window runs from the last real hand-out.
    if (lastScan_.contains(process)) {
      TK_LOG(kLogTrace, "Scan throttled pid:%u type:%u", pid,
             static_cast<unsigned>(event->EventType));
      throttled_->fetch_add(1);
      continue;
    }
    // With no window nothing is recorded; a record would otherwise block a second hand-out within
    // the same tick.
    if (throttleMs_ != 0) {
      lastScan_[std::move(process)] = now;
      if (event->EventType != kProcessEventType) {
        TK_LOG(kLogDebug, "Scanning pid:%u type:%u throttle:%u", pid,
               static_cast<unsigned>(event->EventType), throttleMs_);
      }
    }
    out = std::move(event);
    return true;
  }
  return false;
}

bool ProcessQueue::WaitPopDue(std::shared_ptr<Event>& out) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  // Every wake-up starts over from here, since the earliest entry may have changed or gone while
  // the lock was released. A stop wins even over an entry already due.
  while (!stopped_) {
    if (entries_.empty()) {
      Mutex::ConditionWaitInfinite(ready_);
      continue;
    }
    const uint64_t now = winemu::GetTickCount64();
    auto first = entries_.begin();
    const uint64_t due = std::get<0>(first->first);
    if (due <= now) {
      out = first->second;
      EraseEntry(first);
      return true;
    }
    // The cap keeps the cast from wrapping. A wait of 5000000000 ms sleeps 4294967294 first, and
    // the loop then computes the rest.
    const uint64_t wait = due - now;
    const NimboStatus status = Mutex::ConditionWait(
        ready_, static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX - 1)));
    if (status != kStatusSuccess && status != kStatusTimeoutOccurred) TK_TRACE_CLEANUP(status);
  }
  return false;
}

bool ProcessQueue::Contains(uint32_t pid, const std::string& unique_pid) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  auto indexed = pidIndex_.find(pid);
  if (indexed == pidIndex_.end()) return false;
  return std::any_of(indexed->second.begin(), indexed->second.end(),
                     [&](const Key& key) { return std::get<2>(key) == unique_pid; });
}

bool ProcessQueue::RemovePid(uint32_t pid) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  // Done before the early return, so the throttle is lifted even when no entry waits.
  ForgetLastScanOfPid(pid);
  auto indexed = pidIndex_.find(pid);
  if (indexed == pidIndex_.end()) return false;
  for (const Key& key : indexed->second) entries_.erase(key);
  pidIndex_.erase(indexed);
  return true;
}

bool ProcessQueue::RemoveUniquePid(uint32_t pid, const std::string& unique_pid) {
  if (unique_pid.empty()) return false;
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  auto indexed = pidIndex_.find(pid);
  if (indexed == pidIndex_.end()) return false;
  // A loop, not a predicate: the lock analysis cannot see the lock held in
  // a lambda.
  size_t removed = 0;
  for (auto key = indexed->second.begin(); key != indexed->second.end();) {
    if (std::get<2>(*key) != unique_pid) {
      ++key;
      continue;
    }
    // The map erase needs the key that the index still holds, so it comes before the index erase.
    entries_.erase(*key);
    key = indexed->second.erase(key);
    ++removed;
  }
  if (indexed->second.empty()) pidIndex_.erase(indexed);
  if (removed == 0) return false;
  lastScan_.erase(Process{pid, unique_pid});
  return true;
}

void ProcessQueue::ForgetLastScan(uint32_t pid) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  ForgetLastScanOfPid(pid);
}

void ProcessQueue::Stop() {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  // Set under the lock, so a waiter cannot check the flag and then miss the wake-up before it
  // sleeps.
  stopped_ = true;
  ready_.WakeAll();
}

void ProcessQueue::Clear() {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  entries_.clear();
  pidIndex_.clear();
  lastScan_.clear();
  stopped_ = false;
}

size_t ProcessQueue::Size() {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  return entries_.size();
}

size_t ProcessQueue::LastScanSizeForTesting() {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  return lastScan_.size();
}

}  // namespace MemoryProtection
