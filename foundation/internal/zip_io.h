// The zip library's view of the service's storage: file hooks that open
// archives named by Windows paths through the Windows file layer, read-only
// hooks over a caller's memory block (read in place, never copied), and the
// small path and time helpers that the archive writer and reader share.
// Used by foundation/zip_*.cc only. Thread-safety: no shared state; each
// opened stream belongs to the archive object that opened it.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace CompressLib::internal {

// Hooks whose "file name" (the path argument of zipOpen2_64/unzOpen2_64)
// is a NUL-terminated const char16_t* Windows path. Reading shares reading
// and deletion; writing shares reading only. A create replaces any file.
void FillFileHooks(zlib_filefunc64_def& hooks);

// The block behind the memory hooks; its address is the "file name".
struct MemorySource {
  const uint8_t* data = nullptr;
  size_t length = 0;
};
// Read-only hooks over a MemorySource; opens for writing fail.
void FillMemoryHooks(zlib_filefunc64_def& hooks);

// True when something exists at the path.
bool PathExists(const WString& path);
// Creates `directory` and every missing directory above it. kStatusInvalidParameter for an
// empty path; kStatusExternalFailure when a directory cannot be created.
NimboStatus CreateDirectories(const WString& directory);
// Creates the missing directories above the last component of `path`.
NimboStatus CreateParentDirectories(const WString& path);

// Windows file time (100 ns since 1601) to seconds since 1970.
int64_t FileTimeToUnixSeconds(uint64_t file_time);
// Windows file time to an MS-DOS date and time in local time (1980-01-01
// 00:00 for anything earlier).
uint32_t FileTimeToDosDateTime(uint64_t file_time);

}  // namespace CompressLib::internal
