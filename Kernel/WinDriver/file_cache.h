// The file-cache attribute: per-file analysis records that the service
// keeps in a purge kernel extended attribute of the file itself (dropped
// by the file system when the file's data changes), set and read for the
// service by port commands with a handle to the file. The driver copies
// the sections and entries as opaque bytes.
// Callable from any thread; every call works on its own buffers.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_status.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr char kFileCacheAttribute[] = "$KERNEL.PURGE.TARNVIK.FILECACHE";
inline constexpr uint32_t kFileCacheVersion = 3;
inline constexpr uint32_t kFileCacheMaxEntries = 32;
inline constexpr uint32_t kFileCacheEntryBytes = 292;
inline constexpr uint32_t kFileCacheRequestHeader = 140;
inline constexpr uint32_t kFileCacheValueHeader = 132;
inline constexpr uint32_t kFileCacheRequestMax = 9488;
inline constexpr uint32_t kFileCacheTrustedBit = 0x1;
inline constexpr uint32_t kFileCacheSectionBits = 0x7e;

// Command 0x30: adds the request's sections that the stored value lacks.
NTSTATUS SetFileCacheAttribute(const uint8_t* payload, uint32_t length);
// Command 0x31: copies the stored value to payload offset 8; `length` is
// the payload's (9488 bytes).
NTSTATUS QueryFileCacheAttribute(uint8_t* payload, uint32_t length);

}  // namespace windriver
