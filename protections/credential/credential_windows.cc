// The credential-access windows.
#include "protections/credential/credential_windows.h"

#include <algorithm>

#include "core/logging/logging.h"

namespace CredentialAccess {

WindowRing::WindowRing(std::vector<uint32_t> protected_pids)
    : protected_(std::move(protected_pids)) {}

bool WindowRing::IsProtected(uint32_t target_pid) const {
  return std::find(protected_.begin(), protected_.end(), target_pid) != protected_.end();
}

NimboStatus WindowRing::Add(const RequestHandle& request) {
  Shard& shard = shards_[ShardOf(request->sourcePid)];
  std::lock_guard guard(shard.lock);
  // Read under the shard's lock: a pass that closes this slot judges the
  // shard only once this open is in (or it goes to the next slot).
  const size_t slot = current_.load(std::memory_order_acquire);
  Window& window = shard.slots[slot];
  const uint32_t rights = MonitoredRights(request->handleType, request->desiredAccess);
  const uint64_t key = PairKey(rights, request->handleType);
  const size_t key_slot = KeySlot(rights, request->handleType);
  MonitoredAccess* found = window.Find(key);
  if (found == nullptr) found = &window.Insert(key, MonitoredAccess{});
  const NimboStatus status = AddToKey(slot, key_slot, *found, request);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  return status;
}

NimboStatus WindowRing::AddToKey(size_t slot, size_t key_slot, MonitoredAccess& key,
                                 const RequestHandle& request) {
  const uint64_t pair_key = PairKey(request->sourcePid, request->targetPid);
  if (ProcessAccess* pair = key.pairs.Find(pair_key)) return AddToPair(*pair, request);
  const bool is_protected = IsProtected(request->targetPid);
  std::atomic<uint32_t>& pairs = pairsOfKey_[slot][key_slot];
  if (pairs.fetch_add(1, std::memory_order_relaxed) >= kMaxPairsPerKey) {
    // A source that already touched a protected process keeps being
    // counted, so that its other targets can still clear it.
    auto has = key.protectedOfSource.find(request->sourcePid);
    if (has == key.protectedOfSource.end() || has->second == 0) {
      pairs.fetch_sub(1, std::memory_order_relaxed);
      return TK_FAIL(kStatusQueueIsFullEventWasDropped);
    }
  }
  ProcessAccess& pair = key.pairs.Insert(pair_key, ProcessAccess{});
  pair.sourcePid = request->sourcePid;
  pair.targetPid = request->targetPid;
  ++key.pairsOfSource[request->sourcePid];
  if (is_protected) ++key.protectedOfSource[request->sourcePid];
  return AddToPair(pair, request);
}

NimboStatus WindowRing::AddToPair(ProcessAccess& pair, const RequestHandle& request) {
  if (ThreadAccess* thread = pair.threads.Find(request->sourceTid)) {
    thread->count.fetch_add(1, std::memory_order_relaxed);
    return kStatusSuccess;
  }
  if (pair.threads.size() >= kMaxThreadsPerPair) {
    // A protected pair keeps its evidence; another drops its oldest threads.
    if (IsProtected(pair.targetPid)) return TK_FAIL(kStatusQueueIsFullEventWasDropped);
    while (pair.threads.size() >= kMaxThreadsPerPair) pair.threads.PopOldest();
  }
  pair.threads.Insert(request->sourceTid, ThreadAccess(request));
  return kStatusSuccess;
}

uint32_t WindowRing::PairsOfSource(const Window& window, uint64_t key, uint32_t source) {
  const MonitoredAccess* access = window.Find(key);
  if (access == nullptr) return 0;
  auto it = access->pairsOfSource.find(source);
  return it == access->pairsOfSource.end() ? 0 : it->second;
}

void WindowRing::Classify(const std::function<void(const RequestHandle&)>& report) {
  // New opens go to the next slot from here on; an Add that read this one
  // holds its shard's lock, so the shard is judged after it.
  const size_t i = current_.load(std::memory_order_relaxed);
  current_.store((i + 1) % kWindowCount, std::memory_order_release);
  const size_t before_slot = (i + kWindowCount - 2) % kWindowCount;
  for (Shard& shard : shards_) {
    // The reports are made outside the lock: opens go on meanwhile.
    std::vector<RequestHandle> passed;
    {
      std::lock_guard guard(shard.lock);
      const Window& judged = shard.slots[(i + kWindowCount - 1) % kWindowCount];
      const Window& before = shard.slots[before_slot];
      const Window& after = shard.slots[i];
      for (const auto& [key, access] : judged.entries) {
        if (access.protectedOfSource.empty()) continue;
        for (const auto& [pair_key, pair] : access.pairs.entries) {
          if (!IsProtected(pair.targetPid)) continue;
          // Another process opened with the same rights in this window, or
          // two or more in a neighbouring one: a program that opens every
          // process.
          if (access.pairsOfSource.at(pair.sourcePid) > 1) continue;
          if (PairsOfSource(before, key, pair.sourcePid) >= 2) continue;
          if (PairsOfSource(after, key, pair.sourcePid) >= 2) continue;
          for (const auto& [tid, thread] : pair.threads.entries) passed.push_back(thread.request);
        }
      }
      shard.slots[before_slot] = Window{};
    }
    for (const RequestHandle& request : passed) report(request);
  }
  // No Add fills the cleared slot before the pass after next.
  for (std::atomic<uint32_t>& pairs : pairsOfKey_[before_slot]) {
    pairs.store(0, std::memory_order_relaxed);
  }
}

void WindowRing::Clear() {
  for (Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    for (Window& window : shard.slots) window = Window{};
  }
  for (auto& slot : pairsOfKey_) {
    for (std::atomic<uint32_t>& pairs : slot) pairs.store(0, std::memory_order_relaxed);
  }
}

size_t WindowRing::PairCount(size_t slot) const {
  size_t count = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    for (const auto& [key, access] : shard.slots[slot % kWindowCount].entries) {
      count += access.pairs.size();
    }
  }
  return count;
}

size_t WindowRing::ThreadCount(size_t slot) const {
  size_t count = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    for (const auto& [key, access] : shard.slots[slot % kWindowCount].entries) {
      for (const auto& [pair_key, pair] : access.pairs.entries) count += pair.threads.size();
    }
  }
  return count;
}

uint64_t WindowRing::RepeatCount(uint32_t rights, uint32_t handle_type, uint32_t source_pid,
                                 uint32_t target_pid, uint32_t source_tid) const {
  const Shard& shard = shards_[ShardOf(source_pid)];
  std::lock_guard guard(shard.lock);
  const MonitoredAccess* access =
      shard.slots[current_.load(std::memory_order_acquire)].Find(PairKey(rights, handle_type));
  if (access == nullptr) return 0;
  const ProcessAccess* pair = access->pairs.Find(PairKey(source_pid, target_pid));
  if (pair == nullptr) return 0;
  const ThreadAccess* thread = pair->threads.Find(source_tid);
  return thread == nullptr ? 0 : thread->count.load();
}

}  // namespace CredentialAccess
