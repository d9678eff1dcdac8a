// Stands in for the Windows file mappings: CreateFileMappingW (unnamed,
// PAGE_READONLY or PAGE_READWRITE, of an open file; or a section backed by
// the paging file, PAGE_READWRITE, named or not, over POSIX shared memory
// that the creator's handle keeps), OpenFileMappingW of a named section,
// MapViewOfFile and UnmapViewOfFile, over mmap of the file's description. A view keeps its
// pages after the mapping and file handles are closed, as on Windows. A read-only view
// survives the file being shrunk under it (ViewHadInPageError).
// Thread-safe: the table of views is guarded by a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/system/info/system_info.h"  // PAGE_READONLY, PAGE_READWRITE

namespace winemu {

inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;

// A mapping of `file` with the size given (0 and 0: the file's size).
// null with ERROR_FILE_INVALID for an empty file mapped whole,
// ERROR_ACCESS_DENIED when the protection asks for more than the handle
// allows, ERROR_INVALID_PARAMETER for other protections or a name (with a file),
// ERROR_ALREADY_EXISTS (with a handle) for a section name in use,
// ERROR_INVALID_HANDLE for a handle that is not a file.
HANDLE CreateFileMappingW(HANDLE file, const void* security_attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, const char16_t* name);
// A named section another handle (of any process) created; null with
// ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenFileMappingW(DWORD desired_access, bool inherit, const char16_t* name);
// A view of `bytes` bytes (0: to the end of the mapping) from the offset
// (a multiple of the page size); null with the last error.
void* MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                    size_t bytes);
// false with ERROR_INVALID_ADDRESS for an address that starts no view.
bool UnmapViewOfFile(const void* base);

// Another program may shrink a mapped file here (Windows forbids it). A
// read of a read-only view's page past the file's new end, where Windows
// raises an in-page error, reads zeros from that page to the view's end
// instead of ending the process (file_view_guard.h). True when a read of
// the read-only view at `base` did so: what was read from the view since
// it was mapped may not be the file's. False for a view whose reads all
// met the file, and for a writable view (a read or write past the end
// there still faults).
bool ViewHadInPageError(const void* base);

// The steps of a read-only map of a file that a test may act between.
enum class ReadOnlyMapStep {
  kMappingAsked,  // CreateFileMappingW was asked for PAGE_READONLY, before it looks at the file
  kViewMapped,    // MapViewOfFile mapped a read-only view, before it returns it
};
// Runs `hook` (empty: none) at each step of each read-only map of a file:
// a test changes the file there, as another program would. A map already
// under way when the hook is replaced may still run the hook it replaced.
void SetReadOnlyMapHookForTesting(std::function<void(ReadOnlyMapStep)> hook);

}  // namespace winemu
