// Vantrell::File: one open file of the service, owning its handle and the
// opportunistic lock that its open may have taken, with the operations all
// users share (read, write, seek, size, final path, owner, file type,
// attach, close), and the operations on whole files named by path (read
// all, write all, map, delete, copy, move, create a directory, create a
// file under a fresh name). Files are opened into it by PlatformFile::Open
// (platform/files/platform_file.h), which is how nearly every file the service
// touches is opened: the log writer, the inter-process file lock, the
// vault and the features' readers.
// Thread-safety: a file object has no lock; one thread uses it at a time.
// It owns its handles, is never copied and must not move while an
// opportunistic-lock request is pending on it (the request block lives
// inside it). The whole-file operations keep no state and may run on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "document/buffer.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

enum class FileAccessKind : uint32_t;

namespace Vantrell {

// The opportunistic-lock part of a file object.
struct FileOplock {
  // An oplock request is outstanding on oplockHandle.
  bool held = false;
  // The first handle of the open, on which the oplock was requested; owned
  // while held.
  winemu::HANDLE oplockHandle = nullptr;
  // The pending request; its hEvent is a manual-reset event owned with it.
  winemu::OVERLAPPED request{};
  winemu::REQUEST_OPLOCK_INPUT_BUFFER input{};
  winemu::REQUEST_OPLOCK_OUTPUT_BUFFER output{};
};

class File {
 public:
  // An empty object: no handle, no oplock.
  File() = default;
  // The release step (see Close).
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Releases the object: closes the handle when one is open and sets it to
  // INVALID_HANDLE_VALUE; when an oplock is held, closes its handle and the
  // request's event (each when valid), sets both to null and clears held.
  void Close();

  // Takes ownership of a handle opened elsewhere, after releasing the
  // current contents. kStatusInvalidParameter for a null or INVALID_HANDLE_VALUE handle (nothing
  // changes).
  [[nodiscard]] NimboStatus Attach(winemu::HANDLE new_handle);

  // PlatformFile::Open on this object without creating a missing file.
  [[nodiscard]] NimboStatus Open(const WString& path, FileAccessKind kind, bool seek_to_end,
                                 uint32_t share_mode, bool sequential_hint);

  // Opens (or creates) `path` for write-through writing, sharing reading
  // only, and attaches the handle. kStatusErrorCreatingFile "Error creating file" when the
  // system refuses; the object is left as it was then.
  [[nodiscard]] NimboStatus OpenWriteThrough(const WString& path);

  // Reads up to `length` bytes; with `read_fully` it goes on until the
  // length is read, the end of the file is met or a read fails. Returns the
  // byte count, or -1: null data or a length of 2^31 or more (traced kStatusInvalidParameter), a
  // closed file (traced kStatusInvalidState), a failure before any byte was read (traced
  // kStatusIOError, the system status recorded).
  int64_t Read(void* data, size_t length, bool read_fully);

  // Writes until every byte is written, a write writes nothing or a write
  // fails. Returns the number of bytes written, which callers compare with
  // `length`, or -1: for null data or a length of 2^31 or more (traced as
  // kStatusInvalidParameter with the system status), for a closed file (traced kStatusInvalidState)
  // and for a failure before any byte was written (traced kStatusIOError).
  int64_t Write(const void* data, size_t length);

  // Moves the position by `distance` from the start (0), the current
  // position (1) or the end (2); the new position goes to *new_position
  // when given. kStatusInvalidState when no handle is open, kStatusInvalidParameter for another
  // method, kStatusIOError when the system refuses (before the start, for example).
  [[nodiscard]] NimboStatus Seek(int64_t distance, uint32_t method, int64_t* new_position);

  // The file's size from the open handle. kStatusInvalidState when no handle is open,
  // kStatusExternalFailure (with the system status recorded) when the system call fails.
  [[nodiscard]] NimboStatus GetSize(uint64_t& size);

  // The normalised final path with its DOS volume name, "\\?\C:\dir\file"
  // (the prefix stays). kStatusInvalidFile when the system cannot give it; `path` is then
  // unspecified.
  [[nodiscard]] NimboStatus GetFinalPath(WString& path);

  // The account name of the file's owner (through the account cache,
  // WinApi::GetSidAccountNames). kStatusInvalidState when no handle is open, kStatusNotSupported
  // when the object has no owner the system can tell, kStatusExternalFailure for other failures,
  // and the statuses of the account lookup (kStatusNoNameMapping for an owner without a name).
  [[nodiscard]] NimboStatus GetOwnerName(WString& account);

  // Whether the open object is a disk file that is neither a directory nor a
  // device. kStatusInvalidFile without a handle; kStatusExternalFailure when the system cannot
  // tell.
  [[nodiscard]] NimboStatus IsDiskFile(bool& is_disk_file);

  // True when an oplock is held and its request has completed: another
  // process opened the file for writing while this object held it. Safe to
  // call at any time while the object lives.
  bool IsOplockBroken() const;

  bool IsOpen() const { return winemu::IsValidHandleValue(handle); }

  // ---- Whole files by path ------------------------------------------------

  // The whole file into `out`: opened for reading (read and delete sharing,
  // sequential), refused above `limit` bytes (a size equal to the limit is
  // accepted) and above 4 GiB with kStatusTooBig; with `append_zero_byte` one zero
  // byte follows the contents and counts in the size. The statuses of
  // PlatformFile::Open and PlatformFile::ReadAll.
  [[nodiscard]] static NimboStatus ReadWholeFile(const WString& path, Buffer& out,
                                                 bool append_zero_byte, uint64_t limit);
  // A new file holding the buffer's contents. kStatusAlreadyExists when anything exists at
  // the path, also when it appears between the check and the create (the
  // create is exclusive, so a file or link planted there is never written);
  // the statuses of PlatformFile::Open; kStatusIOError for a short write. An empty
  // buffer makes an empty file.
  [[nodiscard]] static NimboStatus WriteWholeFile(const WString& path, const Buffer& data);
  // The same from bytes the caller holds (no copy into a buffer first).
  [[nodiscard]] static NimboStatus WriteWholeFile(const WString& path, const void* data,
                                                  size_t size);
  // Maps a file read-only: *view (null on entry) receives the view and
  // *size its size. Symbolic links are followed to their targets (not
  // junctions). kStatusInvalidParameter for bad arguments and an empty file; kStatusInvalidFile for
  // a missing path and the NTFS tracking log; kStatusInvalidType when the target is not a regular
  // file; kStatusTooBig above 1 GiB; kStatusExternalFailure when the system refuses. The caller
  // checks what it read with MappedViewStatus before it uses it, and unmaps the view with
  // winemu::UnmapViewOfFile.
  [[nodiscard]] static NimboStatus MapReadOnly(const WString& path, const void** view,
                                               uint64_t* size);
  // Of a read-only view, once read: kStatusIOError (the in-page error) when another program cut
  // the file under the view, so what was read there since the map may be zeros and not the
  // file's; kStatusSuccess otherwise.
  [[nodiscard]] static NimboStatus MappedViewStatus(const void* view);
  // Deletes a file, clearing its read-only attribute when the first attempt
  // fails. kStatusInvalidParameter empty path, kStatusNotFound nothing there, kStatusIOError when
  // it cannot be deleted (the attributes are put back then).
  [[nodiscard]] static NimboStatus DeleteFile(const WString& path);
  // kStatusInvalidParameter for an empty name, kStatusAlreadyExists for an existing target without
  // `overwrite`, kStatusFailedToCopyAFile for any other failure.
  [[nodiscard]] static NimboStatus CopyFile(const WString& from, const WString& to, bool overwrite);
  // Renames (a copy and delete across volumes is allowed); `move_flags` are
  // MoveFileExW flags (MOVEFILE_REPLACE_EXISTING replaces a target). Two
  // names of one file give 0 and move nothing. kStatusInvalidParameter, kStatusAlreadyExists,
  // kStatusFailureRenamingFile.
  [[nodiscard]] static NimboStatus MoveFile(const WString& from, const WString& to,
                                            uint8_t move_flags);
  // One directory (no parents). kStatusInvalidParameter for an empty path, kStatusExternalFailure
  // for any failure, an existing directory included.
  [[nodiscard]] static NimboStatus CreateDirectory(const WString& path,
                                                   const void* security_attributes);
  // Creates a new file for writing (sharing reading) under the UTF-8 path
  // template, whose first "XXXXXX" is replaced by six random digits; up to
  // 1000 names are tried. On success the template holds the name created
  // (zero-terminated) and the handle is returned; the caller owns it.
  // INVALID_HANDLE_VALUE for a template without "XXXXXX" and after 1000
  // failures.
  static winemu::HANDLE CreateTempFile(Buffer& name_template);

  // The handle used for all I/O; INVALID_HANDLE_VALUE when nothing is open
  // (a null handle counts as not open as well).
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  FileOplock oplock;
};

}  // namespace Vantrell
