// PlatformFile: the one routine through which the service opens its files,
// PlatformFile::Open, with the access kinds that decide per open which
// rights, sharing and create options are asked for, the read-handle
// opportunistic lock that reads of ordinary files take, the read of a whole
// open file, the path helpers the open uses (DOS to NT paths, pipe and
// global-namespace detection) and a few path operations (a file that
// vanishes with its handle, removing a path or a tree, directory
// compression). Every open refuses a final component that is a link or
// another reparse point and asks for backup intent.
// Thread-safety: no shared state; any thread may open files, each into its
// own Vantrell::File.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "document/buffer.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

// The kind of an open. Default share modes and rights:
//   Attributes        attributes only, share read|write|delete, opens directories
//   Read              read, share read|delete (both required)
//   Write             write, exclusive by default
//   ReadWrite         read and write, exclusive by default
//   ReadWriteDelete   as ReadWrite, and delete
//   WriteTemporary    write, temporary file attribute
//   ReadWriteSecurity read, write and security, opens directories
//   ReadNoOplock      read without an opportunistic lock, share all
//   ReadDiskFile(2)   as ReadNoOplock for disk files only: never create,
//                     refuse pipes, global paths, directories and devices
enum class FileAccessKind : uint32_t {
  Attributes = 0,
  Read = 1,
  Write = 2,
  ReadWrite = 3,
  ReadWriteDelete = 4,
  WriteTemporary = 5,
  ReadWriteSecurity = 6,
  ReadNoOplock = 7,
  ReadDiskFile = 8,
  ReadDiskFile2 = 9,
};

namespace PlatformFile {

// Passed as the share mode, stands for the default share mode of the kind.
// Any other value is a combination of FILE_SHARE_READ (1), FILE_SHARE_WRITE
// (2) and FILE_SHARE_DELETE (4).
inline constexpr uint32_t DefaultShareMode = 0x70000000;

// The sharing of an open that reads a file the service does not own, as a
// scanner does: read, write and delete, so that the file's owner may go on
// writing, renaming and deleting it while the service reads it. (A reader
// that denies write sharing makes the owner's next open for writing fail
// with a sharing violation, even once the read's oplock has given way.)
inline constexpr uint32_t ScanShareMode = 7;

// Opens the file at `path` into `file`, creating it when `create_if_missing`
// is set and it does not exist; with `seek_to_end` the position is the end
// of the file. On success `file` holds the new handle and its previous
// contents were released. Failures:
//   kStatusInvalidParameter: empty path, kind above 9, create with kinds
//       8 and 9, a share mode without read and delete sharing for kinds 1,
//       7, 8 and 9, a parameter the system refuses;
//   kStatusNotFound: not found (also a missing directory on the way);
//   kStatusDenied: access denied;
//   kStatusSharingViolationEncountered: sharing violation (another open
//       does not share with this one);
//   kStatusInvalidType: a directory for kinds that refuse them; for kinds
//       8 and 9 a pipe or global path, a reparse point or a non-disk object;
//   kStatusInvalidFile: the NTFS tracking log of any volume, unreadable
//       basic information, a reparse point as the last component;
//   kStatusIOError: the seek to the end failed;
//   kStatusExternalFailure: any other system failure.
// Kinds Attributes and Read (of a local path) take a read-handle
// opportunistic lock: the open's first handle carries the request (kept in
// file.oplock) and a second, synchronous handle to the same file serves
// for I/O; Vantrell::File::IsOplockBroken tells later whether another open
// for writing broke it. A file that is open for writing elsewhere cannot
// be locked: kStatusSharingViolationEncountered. On a read-only volume that refuses the lock the
// open is made once more without it. A failure before the file's basic information was read leaves
// `file` as it was; a later failure leaves it released. Writes only the trace line of its failure
// path.
[[nodiscard]] NimboStatus Open(Vantrell::File& file, bool create_if_missing, const WString& path,
                               FileAccessKind kind, bool seek_to_end, uint32_t share_mode,
                               bool sequential_hint);

// Opens an existing file the service reads but does not own (a scanned
// file, an image, a file an event names): kind Read with ScanShareMode, no
// seek. Open's failures.
[[nodiscard]] NimboStatus OpenForScan(Vantrell::File& file, const WString& path,
                                      bool sequential_hint);

// As OpenForScan, for a drive path ("C:\\dir\\f.exe") that named the file
// at some moment (a file event's): every folder is opened by its name
// inside the one before it from the drive's root, and the file inside the
// last, with no link followed, so a folder a user swapped for a link since
// cannot make the read reach another file. kStatusFailedToResolveFilePath
// when a link (or no folder) is on the way; kStatusNotFound,
// kStatusSharingViolationEncountered, kStatusFailureToOpenFile otherwise.
// A path of another form is opened as OpenForScan opens it.
[[nodiscard]] NimboStatus OpenForScanWithoutLinks(Vantrell::File& file, const WString& path,
                                                  bool sequential_hint);

// As Open with create_if_missing, except that it only creates: whatever
// already exists at the path (a file, a directory, a link), also something
// planted after the caller's own checks, gives kStatusAlreadyExists and is left untouched.
[[nodiscard]] NimboStatus CreateNew(Vantrell::File& file, const WString& path, FileAccessKind kind,
                                    uint32_t share_mode);

// The NT form of a DOS path ("C:\a" -> "\??\C:\a", "\\srv\share" ->
// "\??\UNC\srv\share", "\\?\X" -> "\??\X"), with '/' read as '\', "." and
// ".." components resolved and repeated separators folded. NT paths
// ("\Device\...", "\SystemRoot\...") come back unchanged. A relative path is
// taken from the current directory. `is_network` tells whether the path
// names a network location; it is not written when the result is empty
// (the path cannot be formed; kStatusInvalidFile is traced).
WString DosPathToNtPath(WString path, bool& is_network);

// True when the plain drive path ("C:\dir\file": no '/', no empty, "." or
// ".." component, no stream, no prefix) names nothing at all, so that an
// open of it could only fail with kStatusNotFound: neither the file nor
// (then) its folder is there. False for anything there (a dangling link
// too), for any other form of path and when the look fails otherwise: the
// open finds out. One look at the name, none of the open's volume probes.
bool NamesNothing(const WString& path);

// True for NT paths of pipes, mailslots, IPC shares and the global object
// namespace, which the disk-file kinds refuse.
bool IsPipeOrGlobalPath(const WString& nt_path);

// The step of the open that takes the read-handle oplock on `handle` (the
// open's first, asynchronous handle): on success the oplock owns the
// handle (`handle` is left null), the request is pending in `oplock` and
// `io_handle` is a second, synchronous handle to the same file opened with
// the access, share mode and create options given. kStatusInvalidParameter for no handle,
// kStatusFailedToCreateAnEvent when the request's event cannot be made,
// kStatusSharingViolationEncountered when the lock is not granted or already broken,
// kStatusExternalFailure when the second handle cannot be opened, kStatusUnexpectedFailure for an
// unexpected wait result. On failure the handle stays with the caller and no oplock is held.
[[nodiscard]] NimboStatus RequestOplock(Vantrell::FileOplock& oplock, winemu::HANDLE& handle,
                                        uint32_t desired_access, uint32_t share_mode,
                                        uint32_t create_options, winemu::HANDLE& io_handle);

// The whole of an open file into `out`: kStatusInvalidParameter when the file is not open or the
// limit is 0, kStatusExternalFailure when its metadata cannot be read, kStatusInvalidType for a
// directory, kStatusTooBig "Too big" for a size above `limit` (a size equal to it is accepted) or
// above 4 GiB, kStatusFailedToReadFile when the read fails. With `append_zero_byte` the
// contents are followed by one zero byte that counts in the buffer's size.
// One read, into a buffer sized once from the metadata.
[[nodiscard]] NimboStatus ReadAll(Vantrell::File& file, Buffer& out, bool append_zero_byte,
                                  uint64_t limit);

// Creates (or overwrites) a file that is deleted when the returned handle
// is closed; the caller owns the handle. The path's separators are folded
// and a leading "\\?\" dropped. kStatusInvalidParameter empty path,
// kStatusSharingViolationEncountered when another open does not share, kStatusExternalFailure for
// any other failure.
[[nodiscard]] NimboStatus CreateDeleteOnCloseFile(const WString& path, winemu::HANDLE& handle);

// Removes a file, a link (the link itself) or a directory with everything
// below it. kStatusInvalidParameter when nothing exists at the path (links followed),
// kStatusExternalFailure when the removal fails.
[[nodiscard]] NimboStatus RemovePath(const WString& path);

// Turns on compression for a directory, so that files created in it
// afterwards are compressed. kStatusInvalidParameter empty path, kStatusNotFound missing,
// kStatusFailureToOpenFile cannot be opened, kStatusFailureGettingFileMetadata no metadata,
// kStatusNotADirectory not a directory, kStatusAnIoctlCallFailed the control failed.
[[nodiscard]] NimboStatus SetDirectoryCompression(const WString& path);

}  // namespace PlatformFile
