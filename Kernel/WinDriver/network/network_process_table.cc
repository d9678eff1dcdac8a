#include "Kernel/WinDriver/network/network_process_table.h"

#include <cstddef>
#include <cstring>

#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/process/long_path_cache.h"

namespace windriver {

using namespace kernelemu;

NetworkProcessTable g_network_processes;

namespace {

constexpr size_t kMaxHashedPathBytes = 32768;

NetworkProcessEntry* EntryOf(ListEntry* link) {
  return ContainingRecord<NetworkProcessEntry>(link, offsetof(NetworkProcessEntry, link));
}

}  // namespace

void NetworkProcessTable::Initialize() {
  std::lock_guard guard(lock_);
  InitializeListHead(&head_);
  per_id_.clear();
  count_ = 0;
  ready_ = true;
}

void NetworkProcessTable::Release() {
  ListEntry private_list;
  InitializeListHead(&private_list);
  {
    std::lock_guard guard(lock_);
    if (!ready_) return;
    ready_ = false;
    while (!IsListEmpty(&head_)) {
      ListEntry* link = head_.flink;
      RemoveEntryList(link);
      InsertTailList(&private_list, link);
    }
    per_id_.clear();
    count_ = 0;
  }
  while (!IsListEmpty(&private_list)) {
    ListEntry* link = private_list.flink;
    RemoveEntryList(link);
    Free(EntryOf(link));
  }
}

NTSTATUS NetworkProcessTable::Insert(uint32_t process_id, uint64_t create_time, bool excluded,
                                     std::u16string_view image_path) {
  auto* entry = static_cast<NetworkProcessEntry*>(g_network.process_entries.Allocate());
  if (entry == nullptr) return STATUS_NO_MEMORY;
  entry->process_id = process_id;
  entry->create_time = create_time;
  entry->excluded = excluded;
  const size_t bytes = image_path.size() * 2;
  const size_t kept = bytes > kNetworkPathBytes ? kNetworkPathBytes : bytes;
  std::memcpy(entry->path, image_path.data(), kept);
  entry->path_length = static_cast<uint16_t>(kept);
  entry->full_path_length = static_cast<uint32_t>(bytes);
  if (bytes > kNetworkPathBytes) {
    entry->path_truncated = true;
    const size_t hashed = bytes > kMaxHashedPathBytes ? kMaxHashedPathBytes : bytes;
    uint64_t key = 0;
    if (g_long_paths.ready() &&
        NT_SUCCESS(g_long_paths.Insert(image_path.data(), static_cast<uint16_t>(hashed), &key))) {
      entry->path_hash = key;
    } else {
      entry->path_hash = MurmurHash3Low64(image_path.data(), hashed);
    }
  }
  {
    std::lock_guard guard(lock_);
    if (!ready_) {
      g_network.process_entries.Free(entry);
      return STATUS_UNSUCCESSFUL;
    }
    for (ListEntry* link = MayHoldLocked(process_id) ? head_.flink : &head_; link != &head_;
         link = link->flink) {
      const NetworkProcessEntry* other = EntryOf(link);
      if (other->process_id == process_id && other->create_time == create_time) {
        g_network.process_entries.Free(entry);
        return STATUS_UNSUCCESSFUL;
      }
    }
    InsertHeadList(&head_, &entry->link);
    ++per_id_[process_id];
    ++count_;
  }
  return STATUS_SUCCESS;
}

bool NetworkProcessTable::Lookup(uint32_t process_id, bool* excluded, PathCopy* path) {
  std::lock_guard guard(lock_);
  if (!ready_ || !MayHoldLocked(process_id)) return false;
  for (ListEntry* link = head_.flink; link != &head_; link = link->flink) {
    NetworkProcessEntry* entry = EntryOf(link);
    if (entry->process_id != process_id) continue;
    if (link != head_.flink) {
      RemoveEntryList(link);
      InsertHeadList(&head_, link);
    }
    *excluded = entry->excluded;
    if (path != nullptr && !entry->excluded) {
      path->maximum_length = 520;
      path->length = entry->path_length;
      std::memcpy(path->buffer, entry->path, entry->path_length);
      path->full_length = entry->full_path_length;
      path->truncated = entry->path_truncated ? 1 : 0;
      path->hash = entry->path_hash;
    }
    return true;
  }
  return false;
}

NetworkProcessEntry* NetworkProcessTable::Unlink(uint32_t process_id) {
  std::lock_guard guard(lock_);
  if (!ready_ || !MayHoldLocked(process_id)) return nullptr;
  for (ListEntry* link = head_.flink; link != &head_; link = link->flink) {
    NetworkProcessEntry* entry = EntryOf(link);
    if (entry->process_id == process_id) {
      RemoveEntryList(link);
      DropIdLocked(process_id);
      --count_;
      return entry;
    }
  }
  return nullptr;
}

void NetworkProcessTable::DropIdLocked(uint32_t process_id) {
  auto it = per_id_.find(process_id);
  if (it != per_id_.end() && --it->second == 0) per_id_.erase(it);
}

void NetworkProcessTable::Free(NetworkProcessEntry* entry) {
  g_network.process_entries.Free(entry);
}

bool NetworkProcessTable::SetExcluded(uint32_t process_id, uint64_t create_time, bool excluded) {
  std::lock_guard guard(lock_);
  if (!MayHoldLocked(process_id)) return false;
  for (ListEntry* link = head_.flink; link != &head_; link = link->flink) {
    NetworkProcessEntry* entry = EntryOf(link);
    if (entry->process_id == process_id && entry->create_time == create_time) {
      entry->excluded = excluded;
      return true;
    }
  }
  return false;
}

size_t NetworkProcessTable::count() {
  std::lock_guard guard(lock_);
  return count_;
}

}  // namespace windriver
