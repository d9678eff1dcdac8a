// Registry reads of the driver over the shared registry store: kernel key
// paths ("\Registry\Machine\...") opened for read, one value read as
// partial information. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;

// Reads the value `name` of `key_path`, which must have `type` and exactly
// `size` bytes, into `buffer`. A missing key or value gives
// STATUS_OBJECT_NAME_NOT_FOUND; another type or size
// STATUS_REGISTRY_IO_FAILED; a path outside "\Registry\Machine\"
// STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS ZwReadRegistryValue(std::u16string_view key_path, std::u16string_view name, uint32_t type,
                             void* buffer, uint32_t size);

}  // namespace kernelemu
