// Stands in for SetFileInformationByHandle for the classes the quarantine
// store moves and marks files with: FileRenameInfo (rename the open file by
// its handle, within its file system, optionally into a directory given by
// handle), FileDispositionInfo (delete the open file when its handle
// closes) and FileBasicInfo (its attribute bits; times are not written).
// The rename is renameat2 relative to descriptors of the two folders (the
// file's own, reached from its description's current name, and the
// target's, or the RootDirectory handle's), each opened with no link
// followed below its volume's root, without replacing unless asked, checked
// before and after against the handle's device and inode, so the file that
// moves is always the one the handle holds and a folder swapped for a link
// meanwhile redirects nothing; its alternate streams move with it. The
// attribute bits and the read-only mode are written through the handle's
// descriptor, never through its name looked up again. Another holder's share
// mode does not stop a rename by handle, as on Windows, where the handle's
// own DELETE right is what counts.
// Thread-safety: any thread; two renames of one handle race as on Windows.
#pragma once

#include <cstdint>

#include "winemu/files/file_api.h"

namespace winemu {

inline constexpr FILE_INFO_BY_HANDLE_CLASS FileRenameInfo =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(3);
inline constexpr FILE_INFO_BY_HANDLE_CLASS FileDispositionInfo =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(4);
inline constexpr FILE_INFO_BY_HANDLE_CLASS FileDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// FileName holds FileNameLength bytes (UTF-16, no terminator needed); with
// a RootDirectory it is a name relative to that directory, else a full
// drive path.
struct FILE_RENAME_INFO {
  bool ReplaceIfExists = false;
  HANDLE RootDirectory = nullptr;
  DWORD FileNameLength = 0;
  char16_t FileName[1] = {};
};

struct FILE_DISPOSITION_INFO {
  bool DeleteFile = false;
};

// FileDispositionInfoEx: FILE_DISPOSITION_FLAG_DELETE marks the file,
// FILE_DISPOSITION_FLAG_POSIX_SEMANTICS has its name go when the marking
// handle closes (here as the older class does: the name goes on close).
inline constexpr DWORD FILE_DISPOSITION_FLAG_DELETE = 0x1;
inline constexpr DWORD FILE_DISPOSITION_FLAG_POSIX_SEMANTICS = 0x2;
struct FILE_DISPOSITION_INFO_EX {
  DWORD Flags = 0;
};

// FileRenameInfo: the handle needs DELETE; ERROR_ACCESS_DENIED without it,
// ERROR_ALREADY_EXISTS for an existing target without ReplaceIfExists,
// ERROR_NOT_SAME_DEVICE for a target on another file system (a rename never
// copies), ERROR_FILE_NOT_FOUND when the handle's file no longer has the
// name its description shows, ERROR_NOT_SUPPORTED for a handle of an
// alternate stream, ERROR_PATH_NOT_FOUND for a target on no volume or one
// whose folder is reached through a link.
// FileDispositionInfo and FileDispositionInfoEx: the handle needs DELETE; a
// read-only file gives ERROR_ACCESS_DENIED. FileBasicInfo: FileAttributes (0 leaves them) is
// written; the handle needs FILE_WRITE_ATTRIBUTES. Other classes:
// ERROR_INVALID_PARAMETER. The fault "SetFileInformationByHandle" with the
// class's name as subject ("FileRenameInfo") makes a call fail with
// ERROR_GEN_FAILURE (winemu/base/api_faults.h).
bool SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, const void* info,
                                DWORD info_size);

}  // namespace winemu
