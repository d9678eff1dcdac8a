// Stands in for EnumDeviceDrivers and GetDeviceDriverFileNameW: the load
// addresses and file names of the kernel drivers. Linux has no Windows
// drivers to list, so the list is one that tests (and a local run) set, each
// entry an image base and a native or drive-letter path of a PE file; the
// first entry plays the kernel image. Empty until set.
//
// Callers: the memory map's start-up snapshot. Thread-safety: any thread;
// the list is guarded by its own lock.
#pragma once

#include <cstdint>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

struct DeviceDriverEntry {
  uint64_t base = 0;
  WString path;
};

// Replaces the driver list.
void SetDeviceDriversForTesting(std::vector<DeviceDriverEntry> drivers);

// The image bases into `bases` (cb bytes), *needed = the bytes the whole
// list takes. false with ERROR_INVALID_PARAMETER for a null `needed`.
bool EnumDeviceDrivers(uint64_t* bases, DWORD cb, DWORD* needed);

// The path of the driver at `base`, NUL-terminated and cut to `size`
// characters: the characters stored, or 0 with ERROR_INVALID_PARAMETER for
// a base no driver has (or no buffer).
DWORD GetDeviceDriverFileNameW(uint64_t base, char16_t* name, DWORD size);

}  // namespace winemu
