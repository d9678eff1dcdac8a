// Stands in for the calls that describe another process's address space:
// VirtualQueryEx and K32GetMappedFileNameW, both answered from
// /proc/<pid>/maps: the kernel is asked for the one mapping at the address
// (the maps file's PROCMAP_QUERY control), and only a kernel without it has
// the whole file read. A mapping of a file whose neighbouring mappings of the
// same file include an executable one is image memory (MEM_IMAGE: every part
// of a loaded program or library), another file mapping MEM_MAPPED, anonymous memory
// MEM_PRIVATE (MEM_MAPPED when shared). A mapping without any access
// (Linux guard and reserved areas) is reserved memory (MEM_RESERVE with
// PAGE_NOACCESS), the gaps between mappings are free memory. Mapped file
// names are in native form (\Device\HarddiskVolume26\usr\lib\libc.so.6),
// through the volume table.
//
// Faults (winemu/base/api_faults.h): "GetMappedFileName" (subject: the pid in
// decimal).
// The maps file stays open with the process object of the handle, so a
// handle kept open is queried without opening it again.
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/system/info/system_info.h"

namespace winemu {

inline constexpr DWORD ERROR_TRANSACTION_NOT_ACTIVE = 6701;

inline constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;
inline constexpr DWORD PAGE_GUARD = 0x100;
inline constexpr DWORD PAGE_NOCACHE = 0x200;
inline constexpr DWORD PAGE_WRITECOMBINE = 0x400;

// The region of `process` around `address` (PROCESS_QUERY_INFORMATION or
// limited query): the bytes written (48), or 0 with ERROR_BAD_LENGTH for a
// short buffer, ERROR_INVALID_PARAMETER for an address at or beyond the end
// of the last mapping, ERROR_ACCESS_DENIED when the process's maps cannot be
// read (it has ended, or is not ours to read), ERROR_INVALID_HANDLE for a
// handle that names no process. BaseAddress is the page of `address`,
// RegionSize runs to the end of its mapping. Each page of the synthetic
// environment block's ranges (winemu/processes/launch/process_environment_block.h)
// is a region of its own: committed read-only private memory.
size_t VirtualQueryEx(HANDLE process, uint64_t address, MEMORY_BASIC_INFORMATION* info,
                      size_t length);

// One read of [address, address + size) that stands for VirtualQueryEx of
// each region it covers followed by ReadProcessMemory: true with the bytes
// in `buffer` when the handle has both calls' rights and every byte lies in
// committed memory that is neither no-access nor guarded, and all were
// read. False otherwise, with nothing said of why (the caller then asks
// region by region). Memory the layer emulates or synthesises is never read
// here.
bool ReadCommittedMemory(HANDLE process, uint64_t address, void* buffer, size_t size);

// The native name of the file mapped at `address` in `process`
// (PROCESS_QUERY_INFORMATION or limited query), NUL-terminated and cut to
// `capacity` characters: the characters stored without the NUL, or 0 with
// ERROR_INVALID_ADDRESS when no file is mapped there, ERROR_INVALID_HANDLE
// or ERROR_ACCESS_DENIED as for VirtualQueryEx.
DWORD K32GetMappedFileNameW(HANDLE process, uint64_t address, char16_t* buffer, DWORD capacity);

}  // namespace winemu
