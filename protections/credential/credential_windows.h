// CredentialAccess::WindowRing: the handle opens of interest of the last
// four 5-second windows, from which the credential-access classifier tells a
// credential dump (a process that opens the credential store and nothing
// else) from the many programs that open every process (task managers,
// debuggers, security products).
//
// Each window groups its requests by key (monitored rights, handle type),
// under a key by (source process, target process) pair, and under a pair by
// source thread; a thread's repeated opens of one target only raise a count.
// Every level keeps its insertion order. A window is bounded: 128 keys, 1024
// pairs per key (more only for a source that already has a protected pair
// under the key, so its other targets still clear it), 1024 threads per
// pair (an unprotected pair drops its oldest thread to make room; a
// protected pair keeps its evidence and refuses the new thread).
//
// Everything the decision reads of one source lies under that source, so
// the windows are sharded by source process: each shard holds its sources'
// share of all four windows under a lock of its own, and the reports of
// different sources are recorded side by side. Only the pair limit spans
// the shards; it is an atomic count per window and key.
//
// Callers: the credential-access monitor (credential_access.cc) and the
// benchmarks. Thread-safety: Add from any thread, also while Classify runs;
// Classify, Clear and SetProtectedPids from one thread at a time, with no
// Add running for the last two (the monitor's locks see to it); the counts
// and RepeatCount from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

namespace CredentialAccess {

// The rights watched per handle type: thread handles THREAD_SET_CONTEXT
// (0x10), process handles PROCESS_VM_OPERATION, PROCESS_VM_READ and
// PROCESS_VM_WRITE (0x38).
inline constexpr uint32_t kMonitoredThreadRights = 0x10;
inline constexpr uint32_t kMonitoredProcessRights = 0x38;

// The monitored rights of a request: its access AND the table value of its
// handle type (0 thread, 1 process); 0 for any other handle type.
constexpr uint32_t MonitoredRights(uint32_t handle_type, uint32_t desired_access) {
  return handle_type == 0   ? desired_access & kMonitoredThreadRights
         : handle_type == 1 ? desired_access & kMonitoredProcessRights
                            : 0;
}

// One handle a process asked for, as the driver reported it. Built once,
// shared by every holder, never changed afterwards.
struct CredentialAccessRequest {
  uint64_t time = 0;  // 100 ns since 1601
  uint32_t desiredAccess = 0;
  uint32_t sourcePid = 0;
  uint32_t sourceTid = 0;
  uint32_t sourceParentPid = 0;  // carried along, not used
  uint32_t targetPid = 0;
  WString sourceImage;      // device form
  WString targetImage;      // device form
  uint32_t handleType = 0;  // 0 thread, 1 process
  struct Frame {
    WString modulePath;  // device form, or "Unbacked"
    uint64_t address = 0;
  };
  std::vector<Frame> frames;  // at most 9
};
using RequestHandle = std::shared_ptr<CredentialAccessRequest>;

inline constexpr size_t kWindowCount = 4;
inline constexpr size_t kMaxKeysPerWindow = 128;
inline constexpr size_t kMaxPairsPerKey = 1024;
inline constexpr size_t kMaxThreadsPerPair = 1024;
// The shards the windows are split into, by source process.
inline constexpr size_t kWindowShards = 16;

class WindowRing {
 public:
  // The protected target ids (the credential store's process, or none).
  explicit WindowRing(std::vector<uint32_t> protected_pids = {});
  void SetProtectedPids(std::vector<uint32_t> pids) { protected_ = std::move(pids); }
  bool IsProtected(uint32_t target_pid) const;

  // Records a request in the window being filled: 0, or
  // kStatusQueueIsFullEventWasDropped when a limit refuses it (nothing
  // changes then). A request without a monitored right is the caller's to
  // drop.
  [[nodiscard]] NimboStatus Add(const RequestHandle& request);

  // One pass of the classifier: the window being filled is closed (new
  // requests go to the next slot), the window closed before it is judged
  // against its neighbours, and every thread's first request of each
  // protected pair that passes goes to `report`, in insertion order
  // among the sources of one shard, shard after shard. The
  // window before the judged one is cleared. A protected pair passes when,
  // under the same key, its source has no other pair in the judged window
  // and fewer than two pairs in the window before and in the one after.
  void Classify(const std::function<void(const RequestHandle&)>& report);

  // Empties all four windows (the index keeps its value).
  void Clear();

  size_t current() const { return current_.load(std::memory_order_acquire); }
  // The number of (source, target) pairs and of thread entries in a slot.
  // PairCount is a seam only tests read.
  size_t PairCount(size_t slot) const;
  size_t ThreadCount(size_t slot) const;
  // The repeat count of a thread's entry in the current window, 0 when none.
  // Seam only tests read.
  uint64_t RepeatCount(uint32_t rights, uint32_t handle_type, uint32_t source_pid,
                       uint32_t target_pid, uint32_t source_tid) const;

 private:
  // A map that walks in insertion order and drops its oldest entries first.
  template <typename Key, typename Value>
  struct OrderedMap {
    std::list<std::pair<Key, Value>> entries;
    std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator> index;

    Value* Find(const Key& key) {
      auto it = index.find(key);
      return it == index.end() ? nullptr : &it->second->second;
    }
    const Value* Find(const Key& key) const {
      auto it = index.find(key);
      return it == index.end() ? nullptr : &it->second->second;
    }
    Value& Insert(const Key& key, Value value) {
      entries.emplace_back(key, std::move(value));
      index.emplace(key, std::prev(entries.end()));
      return entries.back().second;
    }
    void PopOldest() {
      index.erase(entries.front().first);
      entries.pop_front();
    }
    size_t size() const { return entries.size(); }
  };

  struct ThreadAccess {
    std::atomic<uint64_t> count{1};
    RequestHandle request;  // the thread's first open in the window
    explicit ThreadAccess(RequestHandle first) : request(std::move(first)) {}
    ThreadAccess(ThreadAccess&& other) noexcept
        : count(other.count.load()), request(std::move(other.request)) {}
  };
  struct ProcessAccess {
    uint32_t sourcePid = 0;
    uint32_t targetPid = 0;
    OrderedMap<uint32_t, ThreadAccess> threads;  // by source thread (the target is the pair's)
  };
  struct MonitoredAccess {
    OrderedMap<uint64_t, ProcessAccess> pairs;             // by (source, target)
    std::unordered_map<uint32_t, uint32_t> pairsOfSource;  // source -> its pairs here
    std::unordered_map<uint32_t, uint32_t> protectedOfSource;
  };
  using Window = OrderedMap<uint64_t, MonitoredAccess>;  // by (rights, handle type)
  // One shard's sources in all four windows.
  struct alignas(64) Shard {
    mutable Mutex::SrwLock lock;
    Window slots[kWindowCount];  // under lock
  };
  // A key's place in the pair counts: the monitored rights are a subset
  // of 0x38 (process) or 0x10 (thread), so a window holds at most
  // kKeySlots keys, well under kMaxKeysPerWindow.
  static constexpr size_t kKeySlots = 10;
  static size_t KeySlot(uint32_t rights, uint32_t handle_type) {
    return handle_type == 1 ? (rights >> 3) & 7 : 8 + ((rights >> 4) & 1);
  }

  static uint64_t PairKey(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
  static size_t ShardOf(uint32_t source_pid) { return source_pid % kWindowShards; }
  NimboStatus AddToKey(size_t slot, size_t key_slot, MonitoredAccess& key,
                       const RequestHandle& request);
  NimboStatus AddToPair(ProcessAccess& pair, const RequestHandle& request);
  static uint32_t PairsOfSource(const Window& window, uint64_t key, uint32_t source);

  std::vector<uint32_t> protected_;
  Shard shards_[kWindowShards];
  // The slot being filled: changed by Classify only, read by Add under its
  // shard's lock.
  std::atomic<size_t> current_{0};
  // The pairs of each key in each window, over all shards.
  std::atomic<uint32_t> pairsOfKey_[kWindowCount][kKeySlots] = {};
};

}  // namespace CredentialAccess
