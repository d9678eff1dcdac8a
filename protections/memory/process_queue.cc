#include "protections/memory/process_queue.h"

#include "core/logging/logging.h"
#include "core/status.h"
#include "eventlib/event.h"
#include "winemu/base/clock.h"

namespace MemoryProtection {
namespace {

constexpr int32_t kProcessEventType = 4;

}  // namespace

ProcessQueue::ProcessQueue(uint64_t capacity, bool several_per_pid, uint32_t throttle_ms)
    : capacity_(capacity), severalPerPid_(several_per_pid), throttleMs_(throttle_ms) {}

bool ProcessQueue::Enqueue(const std::shared_ptr<Event>& event, uint64_t due) {
  if (event == nullptr || !event->HasPid()) {
    refused_.fetch_add(1);
    return false;
  }
  const uint32_t pid = event->GetPid();
  const Key key{due, pid};
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  bool refused = stopped_ || (!severalPerPid_ && pidIndex_.contains(pid)) || entries_.contains(key);
  if (!refused && entries_.size() >= capacity_) {
    refusedFull_.fetch_add(1);
    refused = true;
  }
  if (refused) {
    refused_.fetch_add(1);
    return false;
  }
  pidIndex_[pid].insert(key);
  entries_.emplace(key, event);
  ready_.WakeOne();
  return true;
}

void ProcessQueue::EraseEntry(Entries::iterator entry) {
  const Key key = entry->first;
  auto indexed = pidIndex_.find(key.second);
  if (indexed != pidIndex_.end()) {
    indexed->second.erase(key);
    if (indexed->second.empty()) pidIndex_.erase(indexed);
  }
  entries_.erase(entry);
}

bool ProcessQueue::PopDue(std::shared_ptr<Event>& out) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  const uint64_t now = winemu::GetTickCount64();
  std::erase_if(lastScan_, [&](const auto& record) { return record.second + throttleMs_ < now; });
  while (!entries_.empty() && entries_.begin()->first.first <= now) {
    auto first = entries_.begin();
    std::shared_ptr<Event> event = first->second;
    const uint32_t pid = first->first.second;
    EraseEntry(first);
    if (lastScan_.contains(pid)) {
      TK_LOG(kLogTrace, "Scan throttled pid:%u type:%u", pid,
             static_cast<unsigned>(event->EventType));
      continue;
    }
    if (throttleMs_ != 0) {
      lastScan_[pid] = now;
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
  while (!stopped_) {
    if (entries_.empty()) {
      Mutex::ConditionWaitInfinite(ready_);
      continue;
    }
    const uint64_t now = winemu::GetTickCount64();
    auto first = entries_.begin();
    if (first->first.first <= now) {
      out = first->second;
      EraseEntry(first);
      return true;
    }
    const uint64_t wait = first->first.first - now;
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
  for (const Key& key : indexed->second) {
    auto entry = entries_.find(key);
    if (entry != entries_.end() && entry->second->HasUniquePid() &&
        entry->second->GetUniquePid() == unique_pid) {
      return true;
    }
  }
  return false;
}

bool ProcessQueue::RemovePid(uint32_t pid) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  lastScan_.erase(pid);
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
  std::vector<Key> matching;
  for (const Key& key : indexed->second) {
    auto entry = entries_.find(key);
    if (entry != entries_.end() && entry->second->HasUniquePid() &&
        entry->second->GetUniquePid() == unique_pid) {
      matching.push_back(key);
    }
  }
  for (const Key& key : matching) {
    entries_.erase(key);
    indexed->second.erase(key);
  }
  if (indexed->second.empty()) pidIndex_.erase(indexed);
  if (matching.empty()) return false;
  lastScan_.erase(pid);
  return true;
}

void ProcessQueue::ForgetLastScan(uint32_t pid) {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
  lastScan_.erase(pid);
}

void ProcessQueue::Stop() {
  Mutex::SrwExclusiveGuard guard(ready_.lock);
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
