// Storage functions for tests of the file cache: they do what the driver
// link's storage functions do (convert the entry to and from the
// attribute's value, set the protected-writer mark when asked and this
// process runs protected, map the driver's refusals to statuses), but call
// the Windows layer's driver functions in this process instead of sending a
// command to the driver. They count their calls, so that a test can see
// that an unchanged entry is not written. ScopedLocalStorage installs them
// for one test and removes them again. Header-only; for the test programs.
#pragma once

#include <atomic>
#include <vector>

#include "platform/hashing/file_cache_ea.h"
#include "winemu/base/errors.h"
#include "winemu/files/extended_attributes/extended_attributes.h"
#include "winemu/files/extended_attributes/file_cache_ea_value.h"
#include "winemu/security/process_trust.h"

namespace tktest {

inline std::atomic<int> local_cache_reads{0};
inline std::atomic<int> local_cache_writes{0};

// The statuses the driver link gives for the driver's answers.
inline NimboStatus StatusOfDriverAnswer(winemu::NTSTATUS status) {
  if (winemu::NT_SUCCESS(status)) return kStatusSuccess;
  switch (winemu::Win32ErrorFromNtStatus(status)) {
    case 5:
      return kStatusDenied;
    case 6:
      return kStatusInvalidHandle;
    case 50:
      return kStatusNotSupported;
    case 122:
      return kStatusAProvidedBufferIsTooSmall;
    case 1168:
      return kStatusNotFound;
    case 1450:
      return kStatusOutOfMemory;
    default:
      return kStatusSendFailure;
  }
}

inline NimboStatus LocalReadFileCacheEa(winemu::HANDLE file, FileCacheEa::Entry& entry) {
  ++local_cache_reads;
  std::vector<uint8_t> reply(FileCacheEaValue::kMaxValueLength);
  winemu::DWORD returned = 0;
  const winemu::NTSTATUS status =
      winemu::FileCacheEaDriverRead(file, winemu::CurrentProcessProtection(), reply.data(),
                                    static_cast<winemu::DWORD>(reply.size()), &returned);
  if (!winemu::NT_SUCCESS(status)) return StatusOfDriverAnswer(status);
  return FileCacheEa::DecodeValue(reply.data(), returned, entry.data);
}

inline NimboStatus LocalWriteFileCacheEa(winemu::HANDLE file, const FileCacheEa::Entry& entry,
                                         uint32_t flags) {
  ++local_cache_writes;
  const uint32_t mark = ((flags & 0xFF) == 0 && FileCacheEa::IsProcessProtected())
                            ? FileCacheEaValue::kProtectedWriter
                            : 0;
  std::vector<uint8_t> value;
  const NimboStatus encoded = FileCacheEa::EncodeValue(entry.data, mark, value);
  if (encoded != kStatusSuccess) return encoded;
  return StatusOfDriverAnswer(
      winemu::FileCacheEaDriverWrite(file, winemu::CurrentProcessProtection(), value.data(),
                                     static_cast<winemu::DWORD>(value.size())));
}

class ScopedLocalStorage {
 public:
  ScopedLocalStorage() {
    local_cache_reads = 0;
    local_cache_writes = 0;
    FileCacheEa::SetStorageFunctions(&LocalReadFileCacheEa, &LocalWriteFileCacheEa);
  }
  ~ScopedLocalStorage() { FileCacheEa::SetStorageFunctions(nullptr, nullptr); }
  ScopedLocalStorage(const ScopedLocalStorage&) = delete;
  ScopedLocalStorage& operator=(const ScopedLocalStorage&) = delete;
};

}  // namespace tktest
