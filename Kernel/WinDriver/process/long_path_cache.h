// The long-path cache: every path too long for its message field is kept
// here under a 64-bit key (the first half of MurmurHash3 x64-128, seed 0,
// over the path's bytes), so that messages carry the key and the service
// asks for the whole text later. At most 1024 entries, most recent first.
// Thread-safe: one push lock (shared for lookups).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/KernelEmu/kernel_sync.h"

namespace windriver {

using kernelemu::NTSTATUS;

// The first 64-bit half of MurmurHash3 x64-128 with seed 0.
uint64_t MurmurHash3Low64(const void* data, size_t length);

class LongPathCache {
 public:
  static constexpr size_t kMaxEntries = 1024;
  void Initialize();
  void Release();
  bool ready() const { return ready_; }
  NTSTATUS Insert(const void* bytes, uint16_t length, uint64_t* key);
  // Copies at most `capacity` bytes; STATUS_BUFFER_TOO_SMALL when the name
  // is longer (nothing copied), STATUS_NOT_FOUND when absent.
  NTSTATUS Lookup(uint64_t key, void* out, uint32_t capacity, uint16_t* length,
                  uint16_t* use_count);
  size_t size();

 private:
  struct Entry {
    uint64_t key;
    uint16_t use_count;
    std::string bytes;
  };
  kernelemu::PushLock lock_;
  std::list<Entry> entries_;
  std::atomic<bool> ready_{false};
};

extern LongPathCache g_long_paths;

}  // namespace windriver
