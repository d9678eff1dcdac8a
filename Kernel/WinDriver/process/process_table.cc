/*
 * Keeps one entry per process id in buckets of singly linked entries, and answers flag and fact
 * queries from them. The caller owns an entry from its creation until Insert links it, and again
 * once Remove has unlinked it; Release then ends it. Queries use an entry only while they hold its
 * bucket's lock, since the exclusive lock that Remove needs is what keeps the entry from being
 * unlinked and freed under them. ready_ gates the work: Initialize raises it before the callback
 * can run, and Teardown drops it before anything else. The process object of a released entry
 * waits in deferred_ until the timer or a later release drains it.
 */
#include "Kernel/WinDriver/process/process_table.h"

#include <algorithm>
#include <cstring>

#include "Kernel/KernelEmu/kernel_dumps.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_notify.h"

namespace windriver {

using namespace kernelemu;

ProcessTable g_process_table;

// Pool memory is raw, so the entry is constructed in place; Release undoes both steps with an
// explicit destructor call and a free under the same tag. CheckDuplicate ignores an entry until
// dedup_ready is set.
ProcessEntry* ProcessTable::NewEntry() {
  void* block = ExAllocatePoolZero(sizeof(ProcessEntry), kEntryTag);
  if (block == nullptr) return nullptr;
  auto* entry = new (block) ProcessEntry;
  entry->dedup_ready = true;
  return entry;
}

// Only a complete start sets initialized_, so a failed one can be tried again, as can a start
// after Teardown.
NTSTATUS ProcessTable::Initialize(bool enumerate_running) {
  if (initialized_) return STATUS_ALREADY_REGISTERED;
  for (Bucket& bucket : buckets_) bucket.head = nullptr;
  {
    std::lock_guard guard(deferred_lock_);
    deferred_.clear();
  }
  // This must come before the callback is registered: Insert refuses entries while ready_ is
  // false, so a creation reported in between would be lost.
  ready_ = true;
  // With a pass every 5 s, an object is dropped at most about 5 s after its 60 s have run out.
  if (!release_timer_.Start(5000, [this] { DrainExpired(); })) {
    ready_ = false;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, false);
  if (!NT_SUCCESS(status)) {
    // notification_registered_ is still false here, so Teardown stops the timer without trying to
    // unregister a callback that never got in.
    Teardown();
    return status;
  }
  notification_registered_ = true;
  // The running processes are read after the callback is in place, so one created meanwhile is not
  // missed. If both roads bring the same id, Insert refuses the second entry and it is released
  // here.
  if (enumerate_running) {
    for (uint64_t pid : RunningProcessIds()) {
      ProcessEntry* entry = CreateFromProcessId(pid);
      if (entry == nullptr) continue;
      if (!NT_SUCCESS(Insert(entry))) Release(entry);
    }
  }
  initialized_ = true;
  return STATUS_SUCCESS;
}

void ProcessTable::Teardown() {
  // Clearing this first makes Insert refuse new entries and makes Release drop process objects at
  // once. Otherwise the releases below would refill deferred_ after it was cleared.
  ready_ = false;
  if (notification_registered_) {
    (void)PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, true);  // ours; cannot fail
    notification_registered_ = false;
  }
  release_timer_.Stop();
  {
    std::lock_guard guard(deferred_lock_);
    deferred_.clear();
  }
  for (Bucket& bucket : buckets_) {
    ProcessEntry* entries = nullptr;
    {
      // The whole list is detached under the lock and released outside it, so no destructor runs
      // while the bucket is held.
      ExclusivePushLockGuard guard(bucket.lock);
      std::swap(entries, bucket.head);
    }
    while (entries != nullptr) {
      ProcessEntry* next = entries->bucket_next;
      entries->bucket_next = nullptr;
      Release(entries);
      entries = next;
    }
  }
  initialized_ = false;
}

// Does not look whether the table has the id already; Insert decides that. The result is null for
// id 0, for the all-ones id, for an id the system does not know and when the pool is exhausted.
ProcessEntry* ProcessTable::CreateFromProcessId(uint64_t process_id) {
  if (!ValidId(process_id)) return nullptr;
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) return nullptr;
  ProcessEntry* entry = NewEntry();
  if (entry == nullptr) return nullptr;
  entry->process_id = process_id;
  entry->process = process;
  entry->parent_process_id = process->parent_process_id;
  entry->session_id = process->session_id;
  entry->create_time = process->create_time;
  // Process 4 gets a fixed name in place of its image path.
  entry->image_path = process_id == 4 ? std::u16string(u"System") : process->image_path;
  // The cap counts UTF-16 units: 2048 of them are the 4096 bytes the entry allows.
  if (entry->image_path.size() > 2048) entry->image_path.resize(2048);
  entry->authentication_id = process->authentication_id;
  entry->protection = process->protection;
  return entry;
}

namespace {

// The stream part (":name" of the last component, empty when none) of an
// image name; false for a name that cannot be parsed.
bool StreamOfName(std::u16string_view name, std::u16string_view* stream) {
  if (name.empty()) return false;
  const size_t slash = name.rfind(u'\\');
  const size_t colon = name.find(u':', slash == std::u16string_view::npos ? 0 : slash + 1);
  // "C:" of a drive path is no stream.
  if (colon == std::u16string_view::npos || (slash == std::u16string_view::npos && colon == 1)) {
    *stream = {};
    return true;
  }
  // A name ending in its colon has no stream: Linux file names may, and a
  // refusal here would leave such an exec unjudged.
  *stream = colon + 1 == name.size() ? std::u16string_view() : name.substr(colon);
  return true;
}

// "\;X:<anything>\<anything>": a redirected drive letter's path.
bool IsRedirectedDrivePath(std::u16string_view name) {
  // In "\;Z:1\srv\a.exe" the semicolon is at 1, the colon at 3 and the next backslash at 5, so it
  // matches. "\srv\share\a.exe" fails at index 1.
  return name.size() > 5 && name[0] == u'\\' && name[1] == u';' && name[3] == u':' &&
         name.find(u'\\', 4) != std::u16string_view::npos;
}

}  // namespace

// The parent id comes from the notice, while session, create time and token facts come from the
// process object. The entry is not linked yet, so the caller can still set its flags before
// Insert.
ProcessEntry* ProcessTable::CreateFromNotification(const ProcessObject& process,
                                                   uint64_t process_id,
                                                   const CreateNotice& notice) {
  if (!ValidId(process_id)) return nullptr;
  std::u16string_view stream;
  // The name is parsed before the allocation, so a refusal has nothing to free.
  if (!StreamOfName(notice.image_file_name, &stream)) return nullptr;
  ProcessEntry* entry = NewEntry();
  if (entry == nullptr) return nullptr;
  entry->process_id = process_id;
  entry->process = process;
  entry->parent_process_id = notice.parent_process_id;
  entry->session_id = process->session_id;
  entry->create_time = process->create_time;
  if (notice.file_object_present && !notice.file_device_name.empty()) {
    if (EqualCaseInsensitive(notice.file_device_name, u"\\Device\\Mup") &&
        IsRedirectedDrivePath(notice.file_name)) {
      // A drive letter mapped to a network share: the process's own image
      // name says which.
      entry->image_path =
          process->image_path.empty() ? notice.image_file_name : process->image_path;
    } else {
      // The file's own name carries no stream, so it is put back from the image name:
      // "\Device\HarddiskVolume3" + "\tools\a.exe" + ":alt".
      entry->image_path = notice.file_device_name + notice.file_name + std::u16string(stream);
    }
  } else {
    entry->image_path = notice.image_file_name;
  }
  if (entry->image_path.size() > 2048) entry->image_path.resize(2048);  // 4096 bytes
  entry->authentication_id = process->authentication_id;
  entry->integrity_level = process->integrity_level;
  entry->token_elevated = process->token_elevated;
  entry->elevation_type = process->elevation_type;
  entry->protection = process->protection;
  return entry;
}

ProcessEntry* ProcessTable::FindLocked(Bucket& bucket, uint64_t id) {
  for (ProcessEntry* entry = bucket.head; entry != nullptr; entry = entry->bucket_next) {
    if (entry->process_id == id) return entry;
  }
  return nullptr;
}

// On any failure the entry stays with the caller, who must release it. On success the table owns
// it.
NTSTATUS ProcessTable::Insert(ProcessEntry* entry) {
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  if (!ready_) return STATUS_UNSUCCESSFUL;
  Bucket& bucket = BucketOf(entry->process_id);
  {
    ExclusivePushLockGuard guard(bucket.lock);
    // The check and the linking share one exclusive lock, so two threads entering the same id
    // cannot both succeed.
    if (FindLocked(bucket, entry->process_id) != nullptr) return STATUS_DUPLICATE_OBJECTID;
    entry->bucket_next = bucket.head;
    bucket.head = entry;
  }
  // Every known process can be named in network reports. A process id
  // beyond 32 bits is never reported.
  if (entry->process_id <= 0xFFFFFFFFull) {
    (void)g_network_processes.Insert(static_cast<uint32_t>(entry->process_id), entry->create_time,
                                     (entry->flags.load() & kProcessNoNetworkReports) != 0,
                                     entry->image_path);  // no entry: reports lack the process
  }
  return STATUS_SUCCESS;
}

// The exclusive lock waits for queries in progress, so once this returns no other thread still
// reaches the entry through the table. The network entry that Insert made is not touched.
ProcessEntry* ProcessTable::Remove(uint64_t process_id) {
  if (!ready_ || !ValidId(process_id)) return nullptr;
  Bucket& bucket = BucketOf(process_id);
  ExclusivePushLockGuard guard(bucket.lock);
  // `link` points at whichever pointer leads to the entry, the bucket's head or a neighbour's
  // bucket_next, so the first entry needs no case of its own.
  for (ProcessEntry** link = &bucket.head; *link != nullptr; link = &(*link)->bucket_next) {
    ProcessEntry* entry = *link;
    if (entry->process_id != process_id) continue;
    *link = entry->bucket_next;
    entry->bucket_next = nullptr;
    return entry;
  }
  return nullptr;
}

void ProcessTable::TakeExpiredLocked(uint64_t now, std::vector<Deferred>* expired) {
  // Stops at the first entry that has not expired, which relies on the list's order. An object
  // parked at 1000 expires at 61000 and is taken from that tick on.
  while (!deferred_.empty() && deferred_.front().expiry_ms <= now) {
    expired->push_back(std::move(deferred_.front()));
    deferred_.pop_front();
  }
}

void ProcessTable::DeferRelease(ProcessObject process) {
  const uint64_t now = KeTickCountMs();
  std::vector<Deferred> expired;
  {
    std::lock_guard guard(deferred_lock_);
    TakeExpiredLocked(now, &expired);
    deferred_.push_back({std::move(process), now + kDeferredReleaseMs});
  }
  // `expired` drops its references here, outside the lock.
}

void ProcessTable::Release(ProcessEntry* entry) {
  if (entry == nullptr) return;
  // During teardown ready_ is false and the destructor below drops the reference at once.
  if (ready_ && entry->process) DeferRelease(std::move(entry->process));
  entry->~ProcessEntry();
  ExFreePoolWithTag(entry, kEntryTag);
}

void ProcessTable::DrainExpired() {
  const uint64_t now = KeTickCountMs();
  // Declared outside the locked block so that the last references go after the lock is released.
  std::vector<Deferred> expired;
  {
    std::lock_guard guard(deferred_lock_);
    TakeExpiredLocked(now, &expired);
  }
}

uint32_t ProcessTable::TestFlags(uint64_t process_id, uint32_t mask) {
  if (!ready_ || !ValidId(process_id)) return 0;
  Bucket& bucket = BucketOf(process_id);
  SharedPushLockGuard guard(bucket.lock);
  ProcessEntry* entry = FindLocked(bucket, process_id);
  return entry == nullptr ? 0 : (entry->flags.load() & mask);
}

NTSTATUS ProcessTable::SetFlags(uint64_t process_id, uint32_t bits, uint32_t* previous) {
  if (!ready_ || !ValidId(process_id)) return STATUS_UNSUCCESSFUL;
  Bucket& bucket = BucketOf(process_id);
  SharedPushLockGuard guard(bucket.lock);
  ProcessEntry* entry = FindLocked(bucket, process_id);
  if (entry == nullptr) return STATUS_UNSUCCESSFUL;
  // A shared lock is enough, because it keeps the entry alive and the change itself is atomic. Of
  // several callers setting the same bit, only one sees it clear in `previous`.
  const uint32_t before = entry->flags.fetch_or(bits);
  if (previous != nullptr) *previous = before;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessTable::ClearFlags(uint64_t process_id, uint32_t bits) {
  if (!ready_ || !ValidId(process_id)) return STATUS_UNSUCCESSFUL;
  Bucket& bucket = BucketOf(process_id);
  SharedPushLockGuard guard(bucket.lock);
  ProcessEntry* entry = FindLocked(bucket, process_id);
  if (entry == nullptr) return STATUS_UNSUCCESSFUL;
  entry->flags.fetch_and(~bits);
  return STATUS_SUCCESS;
}

NTSTATUS ProcessTable::UpdateFlagsChecked(uint64_t process_id, uint64_t create_time, uint32_t clear,
                                          uint32_t set) {
  if (!ready_ || !ValidId(process_id)) return STATUS_NOT_FOUND;
  Bucket& bucket = BucketOf(process_id);
  SharedPushLockGuard guard(bucket.lock);
  ProcessEntry* entry = FindLocked(bucket, process_id);
  // Process ids are reused, so the create time tells whether this is still the process the caller
  // meant.
  if (entry == nullptr || entry->create_time != create_time) return STATUS_NOT_FOUND;
  uint32_t old = entry->flags.load();
  // Clearing and setting land in one step, so no reader sees the state between them. A failed
  // exchange reloads `old` and the new value is computed again; 0x300 with clear 0x100 and set
  // 0x800 gives 0xA00.
  while (!entry->flags.compare_exchange_weak(old, (old & ~clear) | set)) {
  }
  return STATUS_SUCCESS;
}

NTSTATUS ProcessTable::UpdateFlagsByHandle(uint64_t handle, uint32_t clear, uint32_t set) {
  ProcessObject process;
  if (const NTSTATUS status = ObReferenceProcessByHandle(handle, PROCESS_QUERY_LIMITED_INFORMATION,
                                                         AccessMode::kUser, &process);
      !NT_SUCCESS(status)) {
    return status;
  }
  // Id and create time come from the same referenced object, so the update cannot hit a later
  // process that got the id.
  return UpdateFlagsChecked(process->process_id, process->create_time, clear, set);
}

// Buckets are visited one at a time, so an entry that enters an already visited bucket with the
// flag keeps it.
void ProcessTable::ClearProtectionAll() {
  if (!ready_) return;
  for (Bucket& bucket : buckets_) {
    SharedPushLockGuard guard(bucket.lock);
    for (ProcessEntry* entry = bucket.head; entry != nullptr; entry = entry->bucket_next) {
      entry->flags.fetch_and(~kProcessProtected);
    }
  }
}

NTSTATUS ProcessTable::GetCreateTime(uint64_t process_id, uint64_t* out) {
  if (out == nullptr || !ValidId(process_id)) return STATUS_INVALID_PARAMETER;
  Snapshot snapshot;
  if (!Lookup(process_id, &snapshot)) return STATUS_NOT_FOUND;
  *out = snapshot.create_time;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessTable::GetParentProcessId(uint64_t process_id, uint64_t* out) {
  if (out == nullptr || !ValidId(process_id)) return STATUS_INVALID_PARAMETER;
  Snapshot snapshot;
  if (!Lookup(process_id, &snapshot)) return STATUS_NOT_FOUND;
  *out = snapshot.parent_process_id;
  return STATUS_SUCCESS;
}

// The facts are copied under the lock, so the caller can use them after the entry has left the
// table. `out` is untouched when the result is false.
bool ProcessTable::Lookup(uint64_t process_id, Snapshot* out) {
  if (!ready_ || !ValidId(process_id)) return false;
  Bucket& bucket = BucketOf(process_id);
  SharedPushLockGuard guard(bucket.lock);
  ProcessEntry* entry = FindLocked(bucket, process_id);
  if (entry == nullptr) return false;
  *out = {entry->parent_process_id, entry->session_id,   entry->image_path,
          entry->create_time,       entry->flags.load(), entry->protection};
  return true;
}

// True means that the same key and value were seen within the window. The two kinds have separate
// lists and locks, so they neither match nor block each other.
bool ProcessTable::CheckDuplicate(uint64_t process_id, int kind, uint32_t key,
                                  const uint8_t value[16]) {
  const uint64_t window = g_settings.AccessEventDedupeTtl.load();
  if (!ready_ || !ValidId(process_id) || window == 0 || (kind != 0 && kind != 1)) return false;
  Bucket& bucket = BucketOf(process_id);
  SharedPushLockGuard guard(bucket.lock);
  ProcessEntry* entry = FindLocked(bucket, process_id);
  if (entry == nullptr || !entry->dedup_ready) return false;
  const uint64_t now = KeTickCountMs();
  std::lock_guard dedup_guard(entry->dedup_lock[kind]);
  auto& list = entry->dedup[kind];
  for (auto it = list.begin(); it != list.end();) {
    const bool same = it->key == key && std::memcmp(it->value, value, 16) == 0;
    if (same) {
      // A repeat inside the window does not renew the time, so a steady stream still gets through
      // once a window. With a window of 1000 and a first sighting at 0, repeats at 400 and 999
      // give true; the one at 1000 gives false and restarts the window.
      const bool young = it->last_seen_ms + window > now;
      if (!young) it->last_seen_ms = now;
      list.splice(list.begin(), list, it);
      return young;
    }
    // Matches move to the front with their old time, so the list is not sorted by time and the
    // scan cannot stop at the first expired node.
    if (it->last_seen_ms + window < now) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  DedupNode node{now, key, {}};
  std::memcpy(node.value, value, 16);
  list.push_front(node);
  // The node dropped is the one that has gone longest without a match.
  if (list.size() > kMaxDedupNodes) list.pop_back();
  return false;
}

// A seam only tests drive: they count the entries a run of creations leaves.
size_t ProcessTable::EntryCount() {
  // The count is exact only while no other thread inserts or removes, since the buckets are locked
  // one after another.
  size_t count = 0;
  for (Bucket& bucket : buckets_) {
    SharedPushLockGuard guard(bucket.lock);
    for (ProcessEntry* entry = bucket.head; entry != nullptr; entry = entry->bucket_next) ++count;
  }
  return count;
}

}  // namespace windriver
