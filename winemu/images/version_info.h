// Stand-in for the version-information API (GetFileVersionInfoSizeExW,
// GetFileVersionInfoExW, VerQueryValueW): the VS_VERSIONINFO block of a
// file's first RT_VERSION resource, found by our own walk of the file's
// resource directory, and queries into that block by sub-block path
// ("\", "\VarFileInfo\Translation", "\StringFileInfo\040904b0\CompanyName").
// Path keys compare without regard to ASCII letter case, as the system
// does. The PE analysis reads version strings through these calls.
// Errors set the thread's last error: ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND for a file that cannot be read,
// ERROR_RESOURCE_DATA_NOT_FOUND for a file that is not a PE image,
// ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for an image without version
// information, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, and
// ERROR_SWAPERROR (the in-page error) when another program shrank the file
// below a page the walk read while it was mapped.
// Thread-safety: reentrant; a block is read-only after it was filled.
#pragma once

#include <cstdint>
#include <functional>

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The byte count a block for the file's version information needs; 0 on
// failure (last error set). `handle`, when given, is set to 0.
DWORD GetFileVersionInfoSizeExW(DWORD flags, const char16_t* path, DWORD* handle);

// Copies the file's version information into data[0, length): at most
// `length` bytes; a block cut short is marked so that queries stay inside
// it. False on failure (last error set).
bool GetFileVersionInfoExW(DWORD flags, const char16_t* path, DWORD handle, DWORD length,
                           void* data);

// Finds `sub_block` in a block filled by GetFileVersionInfoExW: `*buffer`
// points at its value inside the block and `*length` is the value's length
// (UTF-16 units for text values, bytes for binary ones). False when the
// path names no value.
bool VerQueryValueW(const void* block, const char16_t* sub_block, void** buffer, uint32_t* length);

// Runs `hook` (empty: none) each time a file has been mapped for its
// version information, before its headers are read: a test changes the
// file there. Set only while no other thread reads version information.
void SetVersionInfoMappedHookForTesting(std::function<void()> hook);

}  // namespace winemu
