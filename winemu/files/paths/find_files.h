// Stands in for the Windows directory listing: FindFirstFileW,
// FindNextFileW and FindClose over Linux directories. The pattern is a
// directory followed by a last component that may hold the wildcards '*'
// and '?' (matched without regard to case, as NTFS does; "*.*" matches
// every name). A listing is taken whole at FindFirstFileW and handed out
// in NTFS order: "." and ".." first (not at the root of a volume), then
// the names by their upper-case UTF-16 code units. The directory of
// alternate streams (winemu/files/file_api.h) is never listed. Each entry's
// attributes and reparse tag (dwReserved0) are those of the entry itself,
// a symbolic link not followed.
// Thread-safety: any thread may list; one find handle is used by one
// thread at a time.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace winemu {

inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD dwReserved0 = 0;  // the reparse tag of a reparse point
  DWORD dwReserved1 = 0;
  char16_t cFileName[MAX_PATH] = {};
  char16_t cAlternateFileName[14] = {};
};

// The first entry that matches; INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when none does (or the pattern ends in a
// separator), ERROR_PATH_NOT_FOUND when the directory does not exist or is
// not one, ERROR_INVALID_NAME for a malformed pattern.
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
// The next entry; false with ERROR_NO_MORE_FILES after the last one,
// ERROR_INVALID_HANDLE for a handle that is not a listing.
bool FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
// Ends a listing (CloseHandle works as well).
bool FindClose(HANDLE find);

}  // namespace winemu
