// FileSystem::GetFileAttributes: the Windows attributes, size and times of
// one path, for the features that describe files (the file-information
// events, response actions and diagnostics).
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace FileSystem {

struct FileAttributes {
  WString path;                     // as passed; a directory's with '\' appended
  uint64_t size = 0;                // 0 for a directory
  winemu::FILETIME lastWriteTime;   // written only when times are asked for
  winemu::FILETIME lastAccessTime;  // written only when times are asked for
  winemu::FILETIME creationTime;    // written only when times are asked for
  uint32_t attributes = 0;          // the Windows file attributes
};

// kStatusInvalidParameter for an empty path; kStatusFailedToResolveFilePath "Failed to resolve file
// path" when the file does not exist; kStatusExternalFailure for any other failure (a missing
// directory on the way included). A final symbolic link is not followed.
[[nodiscard]] NimboStatus GetFileAttributes(const WString& path, FileAttributes& out,
                                            const bool& with_times);

}  // namespace FileSystem
