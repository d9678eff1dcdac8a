// Stands in for K32QueryWorkingSetEx: the working-set attributes of pages of
// another process, answered from /proc/<pid>/pagemap. A page that is present
// and still the file's own page (or shared memory), a file's page the kernel
// is moving, or a page not present and not swapped out keeps its shared bits
// (Shared, bit 15, and SharedOriginal, bit 30); a page that is present but
// anonymous (a private copy made by a write into a file mapping, such as
// patched code) or swapped out has neither. Valid (bit 0) says whether the
// page is present. Reading another process's pagemap needs the rights of
// ptrace-read over it (root, or the same user).
//
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

inline constexpr uint64_t kWorkingSetValid = uint64_t{1} << 0;
inline constexpr uint64_t kWorkingSetShared = uint64_t{1} << 15;
inline constexpr uint64_t kWorkingSetSharedOriginal = uint64_t{1} << 30;

struct PSAPI_WORKING_SET_EX_INFORMATION {
  uint64_t VirtualAddress = 0;
  uint64_t VirtualAttributes = 0;
};
static_assert(sizeof(PSAPI_WORKING_SET_EX_INFORMATION) == 16);

// The attributes of one page from its word of /proc/<pid>/pagemap. A page
// being moved by the kernel (compaction) reads as not present and swapped,
// with the file bit when it is a file's page: that keeps it original.
uint64_t WorkingSetAttributesOfPagemapEntry(uint64_t entry);

// Fills VirtualAttributes of each entry of `entries` (its size in bytes is
// `size`, a whole number of entries) for the page of its VirtualAddress.
// Needs PROCESS_QUERY_INFORMATION or limited query. False with
// ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED as for VirtualQueryEx,
// ERROR_BAD_LENGTH for a size that is not whole entries, ERROR_ACCESS_DENIED
// when the pagemap cannot be read.
bool K32QueryWorkingSetEx(HANDLE process, PSAPI_WORKING_SET_EX_INFORMATION* entries, DWORD size);

}  // namespace winemu
