// Stands in for the C++ standard library's filesystem operations on the
// Windows paths of the system (std::filesystem works on wide drive paths
// there; here the paths go through the volume table first): the status of
// a path with or without following links, the size of a file, the test
// that two paths name one file, reading a symbolic link, and removing a
// path or a whole tree, each taking the alternate streams of the files
// along (winemu/files/file_api.h). Failures are Win32 codes.
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace winemu::wide_fs {

enum class FileType { kNotFound, kRegular, kDirectory, kSymlink, kOther };

struct PathStatus {
  FileType type = FileType::kNotFound;
  uint64_t size = 0;  // regular files only
  DWORD attributes = 0;
};

// The status of a path, as std::filesystem::status (follow_links) or
// symlink_status. A missing path (or one below a missing directory) is
// kNotFound with ERROR_SUCCESS; other failures (a malformed name, a path on
// no volume, no permission) give false with the code in *error.
bool GetStatus(WStringView path, bool follow_links, PathStatus* status, DWORD* error);
// True when the path, links followed, names an object of any type.
bool Exists(WStringView path);
// As std::filesystem::equivalent: *same when both paths name one file
// (same device and inode); false with ERROR_FILE_NOT_FOUND when either
// does not exist.
bool Equivalent(WStringView a, WStringView b, bool* same, DWORD* error);
// The target of a symbolic link as a Windows path (a relative target is
// taken relative to the link's directory); false with ERROR_NOT_A_REPARSE_POINT
// for anything else, ERROR_PATH_NOT_FOUND for a target on no volume.
bool ReadSymlink(WStringView path, WString* target, DWORD* error);
// As std::filesystem::remove: removes a file, a link (the link itself) or
// an empty directory. true with *removed false when nothing was there;
// ERROR_DIR_NOT_EMPTY for a directory with entries.
bool Remove(WStringView path, bool* removed, DWORD* error);
// As std::filesystem::remove_all: the path and everything below it (links
// are removed, not followed); the number of objects removed in *count.
bool RemoveAll(WStringView path, uint64_t* count, DWORD* error);

}  // namespace winemu::wide_fs
