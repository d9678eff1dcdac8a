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

// The request and the value are wire::FileCacheRequest and
// wire::FileCacheValue, the signers wire::FileCacheSigner.
// Command 0x30: adds the request's members that the stored value lacks.
NTSTATUS SetFileCacheAttribute(const uint8_t* payload, uint32_t length);
// Command 0x31: copies the stored value over the request's value, after
// the handle; `length` is the payload's (wire::kFileCacheRequestMax).
NTSTATUS QueryFileCacheAttribute(uint8_t* payload, uint32_t length);

}  // namespace windriver
