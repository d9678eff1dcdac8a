// The driver's table of live processes: one entry per process id with its
// identity, image path, token facts, protection and the flags word that the
// service and the callbacks set and test. Built at start from the running
// processes, grown by the creation callback, shrunk at exit; the process
// objects that entries held are released a minute late by the
// deferred-release thread. Also the two per-process de-duplication caches.
// Thread-safe: 32768 buckets under their own push locks (shared for lookups
// and flag changes, exclusive for insert and removal); flags change
// atomically; the deferred list and each de-duplication list have a lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_sync.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Process flags.
inline constexpr uint32_t kProcessProtected = 0x1;
inline constexpr uint32_t kProcessSelfThreadReported = 0x4;
inline constexpr uint32_t kProcessRegistrySetMuted = 0x8;
inline constexpr uint32_t kProcessCredentialTarget = 0x10;
inline constexpr uint32_t kProcessNoFileReports = 0x100;
inline constexpr uint32_t kProcessNoRegistryReports = 0x200;
inline constexpr uint32_t kProcessNoNetworkReports = 0x400;
inline constexpr uint32_t kProcessNoImageReports = 0x800;
inline constexpr uint32_t kProcessNoThreadReports = 0x1000;
inline constexpr uint32_t kProcessHandleExempt = 0x2000;
inline constexpr uint32_t kProcessTrustMask = 0x3f00;

inline constexpr uint32_t kEntryTag = kernelemu::PoolTag("QZD6");
inline constexpr uint64_t kDeferredReleaseMs = 60000;
inline constexpr uint32_t kMaxDedupNodes = 1024;

struct DedupNode {
  uint64_t last_seen_ms;
  uint32_t key;
  uint8_t value[16];
};

struct ProcessEntry {
  uint64_t process_id = 0;
  kernelemu::ProcessObject process;
  uint64_t parent_process_id = 0;
  uint32_t session_id = 0;
  std::atomic<uint32_t> flags{0};
  std::u16string image_path;  // at most 4096 bytes
  uint64_t create_time = 0;
  uint64_t authentication_id = 0;
  uint8_t protection = 0;
  uint32_t integrity_level = 0;
  uint32_t token_elevated = 0;
  uint32_t elevation_type = 0;
  std::mutex dedup_lock[2];
  std::list<DedupNode> dedup[2];  // most recent first
  bool dedup_ready = false;
  // The next entry of the same bucket (the bucket's lock guards it).
  ProcessEntry* bucket_next = nullptr;
};

class ProcessTable {
 public:
  static constexpr size_t kBuckets = 32768;

  NTSTATUS Initialize(bool enumerate_running);
  void Teardown();
  bool ready() const { return ready_; }

  // A new entry (not inserted) for a process found at start; null on failure.
  ProcessEntry* CreateFromProcessId(uint64_t process_id);
  // A new entry for a process named by the creation callback.
  ProcessEntry* CreateFromNotification(const kernelemu::ProcessObject& process, uint64_t process_id,
                                       const kernelemu::CreateNotice& notice);
  NTSTATUS Insert(ProcessEntry* entry);
  // Unlinks and gives the entry of the id (null when absent).
  ProcessEntry* Remove(uint64_t process_id);
  void Release(ProcessEntry* entry);

  uint32_t TestFlags(uint64_t process_id, uint32_t mask);
  // Sets `bits`; `previous` (when given) gets the flags before.
  NTSTATUS SetFlags(uint64_t process_id, uint32_t bits, uint32_t* previous = nullptr);
  NTSTATUS ClearFlags(uint64_t process_id, uint32_t bits);
  // Replaces `clear` bits with `set` on the entry of the id when its create
  // time matches; STATUS_NOT_FOUND otherwise.
  NTSTATUS UpdateFlagsChecked(uint64_t process_id, uint64_t create_time, uint32_t clear,
                              uint32_t set);
  // The same for the process behind a process handle of the calling
  // process (referenced for limited query access): the handle's reference
  // status when it cannot be referenced.
  NTSTATUS UpdateFlagsByHandle(uint64_t handle, uint32_t clear, uint32_t set);
  void ClearProtectionAll();
  NTSTATUS GetCreateTime(uint64_t process_id, uint64_t* out);
  NTSTATUS GetParentProcessId(uint64_t process_id, uint64_t* out);
  // A copy of the facts of an entry (false when absent).
  struct Snapshot {
    uint64_t parent_process_id;
    uint32_t session_id;
    std::u16string image_path;
    uint64_t create_time;
    uint32_t flags;
    uint8_t protection;
  };
  bool Lookup(uint64_t process_id, Snapshot* out);
  bool CheckDuplicate(uint64_t process_id, int kind, uint32_t key, const uint8_t value[16]);

  size_t EntryCount();
  // Runs one pass of the deferred-release thread now (tests).
  void DrainExpiredForTesting() { DrainExpired(); }

 private:
  // A push lock and the bucket's list of entries, linked through the
  // entries themselves (bucket_next): 16 bytes a bucket, 512 KiB for the
  // table, which its start touches whole.
  struct Bucket {
    kernelemu::PushLock lock;
    ProcessEntry* head = nullptr;
  };
  static_assert(sizeof(Bucket) == 16);
  struct Deferred {
    kernelemu::ProcessObject process;
    uint64_t expiry_ms;
  };

  static bool ValidId(uint64_t id) { return id - 1 < 0xFFFFFFFFFFFFFFFEull; }
  Bucket& BucketOf(uint64_t id) { return buckets_[(id >> 2) & 0x7FFF]; }
  ProcessEntry* FindLocked(Bucket& bucket, uint64_t id);
  ProcessEntry* NewEntry();
  void DeferRelease(kernelemu::ProcessObject process);
  void DrainExpired();
  // Moves the expired entries at the front into `expired` (lock held).
  void TakeExpiredLocked(uint64_t now, std::vector<Deferred>* expired);

  std::atomic<bool> ready_{false};
  bool initialized_ = false;
  bool notification_registered_ = false;
  Bucket buckets_[kBuckets];
  std::mutex deferred_lock_;
  // In the order released, so in expiry order while the clock runs forward
  // (after a step back, an entry is released with the one before it: late,
  // never early); each release drops the expired ones from the front.
  std::deque<Deferred> deferred_;
  // Releases the expired entries every 5 s on the delayed work queue.
  kernelemu::PeriodicWork release_timer_;
};

extern ProcessTable g_process_table;

}  // namespace windriver
