// Stands in for the virtual-memory calls of Windows that code patching
// needs: VirtualAlloc (reserve and commit at a chosen address, over mmap
// with MAP_FIXED_NOREPLACE so an existing mapping is never replaced),
// VirtualFree with MEM_RELEASE (of blocks VirtualAlloc gave), VirtualProtect
// (mprotect of the pages, the old protection taken from VirtualQuery),
// FlushInstructionCache and GetMappedFileNameW (the file behind a mapping,
// from /proc/self/maps, as a Z: path). VirtualQuery itself lives in
// winemu/system_info.h. Thread-safety: every call may be made from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/system/info/system_info.h"

namespace winemu {

inline constexpr DWORD MEM_RELEASE = 0x8000;

// MEM_RESERVE | MEM_COMMIT only (both together); a null address lets the
// system choose. Null with ERROR_INVALID_ADDRESS when the range is taken,
// ERROR_INVALID_PARAMETER for other types or protections,
// ERROR_NOT_ENOUGH_MEMORY otherwise.
void* VirtualAlloc(void* address, size_t size, DWORD allocation_type, DWORD protect);
// MEM_RELEASE with size 0 of an address VirtualAlloc returned; false with
// ERROR_INVALID_ADDRESS for any other address.
bool VirtualFree(void* address, size_t size, DWORD free_type);
// The pages that hold [address, address + size) get `new_protect`;
// *old_protect receives the protection of the first page before.
bool VirtualProtect(void* address, size_t size, DWORD new_protect, DWORD* old_protect);
bool FlushInstructionCache(HANDLE process, const void* address, size_t size);
// Of the current process only: the file mapped at `address` as a Z: path
// ("Z:\usr\lib\libc.so.6"), NUL-terminated in at most `capacity`
// characters. The characters written (without the NUL), or 0 with
// ERROR_INVALID_ADDRESS when no file is mapped there.
DWORD GetMappedFileNameW(HANDLE process, const void* address, char16_t* buffer, DWORD capacity);

}  // namespace winemu
