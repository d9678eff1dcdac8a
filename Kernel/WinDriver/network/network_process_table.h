// The network process table: the image path of every known process, kept
// apart from the process table so that every network message can name its
// process at dispatch level. Newest or most recently used entry first,
// no size limit; an excluded process is never reported.
// Thread-safe: one lock guards the list and the count of entries per id
// (an id without entries is answered without walking the list); a lookup
// copies what it needs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "Kernel/KernelEmu/kernel_list.h"
#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint32_t kNetworkPathBytes = 518;

struct NetworkProcessEntry {
  kernelemu::ListEntry link;
  uint32_t process_id;
  uint64_t create_time;
  bool excluded;
  bool path_truncated;
  uint32_t full_path_length;  // bytes
  uint64_t path_hash;         // only when truncated
  uint16_t path_length;       // bytes kept in `path`
  char16_t path[kNetworkPathBytes / 2];
};

// The counted path copy a message is built from (pool "QZF1").
struct PathCopy {
  uint16_t length;
  uint16_t maximum_length;  // 520
  uint32_t pad;
  char16_t buffer[260];
  uint32_t full_length;
  uint32_t truncated;
  uint64_t hash;
};

class NetworkProcessTable {
 public:
  void Initialize();
  // Frees every entry.
  void Release();
  bool ready() const { return ready_; }

  // A new entry first in the list; STATUS_UNSUCCESSFUL for a duplicate
  // (same id and creation time), STATUS_NO_MEMORY without a pool entry.
  NTSTATUS Insert(uint32_t process_id, uint64_t create_time, bool excluded,
                  std::u16string_view image_path);
  // Found: the entry moves first; its excluded flag and, when `path` is
  // given and it is not excluded, its path are copied out.
  bool Lookup(uint32_t process_id, bool* excluded, PathCopy* path);
  // Unlinks the entry of the id; the caller frees it with Free.
  NetworkProcessEntry* Unlink(uint32_t process_id);
  void Free(NetworkProcessEntry* entry);
  // Sets the excluded flag of the entry of that id and creation time.
  bool SetExcluded(uint32_t process_id, uint64_t create_time, bool excluded);
  size_t count();

 private:
  std::mutex lock_;
  kernelemu::ListEntry head_{&head_, &head_};
  // Whether the list may hold an entry of the id (lock held).
  bool MayHoldLocked(uint32_t process_id) const { return per_id_.count(process_id) != 0; }
  void DropIdLocked(uint32_t process_id);

  std::unordered_map<uint32_t, uint32_t> per_id_;  // entries per id
  size_t count_ = 0;
  bool ready_ = false;
};

extern NetworkProcessTable g_network_processes;

}  // namespace windriver
