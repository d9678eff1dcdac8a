// Stands in for the Windows file mappings: CreateFileMappingW (unnamed,
// PAGE_READONLY or PAGE_READWRITE, of an open file), MapViewOfFile and
// UnmapViewOfFile, over mmap of the file's description. A view keeps its
// pages after the mapping and file handles are closed, as on Windows.
// Thread-safe: the table of views is guarded by a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/errors.h"
#include "winemu/handles.h"
#include "winemu/system_info.h"  // PAGE_READONLY, PAGE_READWRITE

namespace winemu {

inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;

// A mapping of `file` with the size given (0 and 0: the file's size).
// null with ERROR_FILE_INVALID for an empty file mapped whole,
// ERROR_ACCESS_DENIED when the protection asks for more than the handle
// allows, ERROR_INVALID_PARAMETER for other protections or a name,
// ERROR_INVALID_HANDLE for a handle that is not a file.
HANDLE CreateFileMappingW(HANDLE file, const void* security_attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, const char16_t* name);
// A view of `bytes` bytes (0: to the end of the mapping) from the offset
// (a multiple of the page size); null with the last error.
void* MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                    size_t bytes);
// false with ERROR_INVALID_ADDRESS for an address that starts no view.
bool UnmapViewOfFile(const void* base);

}  // namespace winemu
