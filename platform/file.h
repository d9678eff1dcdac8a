// Vantrell::File: one open file of the service, owning its handle and the
// opportunistic lock that its open may have taken, with the operations all
// users share (write, size, attach, close). Files are opened into it by
// PlatformFile::Open (platform/platform_file.h), which is how nearly every
// file the service touches is opened: the log writer, the inter-process
// file lock, the vault and the features' readers.
// Thread-safety: none. One thread uses a file object at a time; the object
// owns its handles, is never copied and must not move while an
// opportunistic-lock request is pending on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "winemu/file_api.h"
#include "winemu/handles.h"
#include "winemu/wstring.h"

enum class FileAccessKind : uint32_t;

namespace Vantrell {

// The opportunistic-lock part of a file object.
struct FileOplock {
  // An oplock request is outstanding on oplockHandle.
  bool held = false;
  // The first handle of the open, on which the oplock was requested; owned
  // while held.
  winemu::HANDLE oplockHandle = nullptr;
  // The pending request; its hEvent is owned with it.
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
  // current contents. -2 for a null or INVALID_HANDLE_VALUE handle (nothing
  // changes).
  [[nodiscard]] NimboStatus Attach(winemu::HANDLE new_handle);

  // PlatformFile::Open on this object without creating a missing file.
  [[nodiscard]] NimboStatus Open(const WString& path, FileAccessKind kind, bool seek_to_end,
                                 uint32_t share_mode, bool sequential_hint);

  // Writes until every byte is written, a write writes nothing or a write
  // fails. Returns the number of bytes written, which callers compare with
  // `length`, or -1: for null data or a length of 2^31 or more (traced as
  // -2 with the system status), for a closed file (traced -4) and for a
  // failure before any byte was written (traced -12).
  int64_t Write(const void* data, size_t length);

  // The file's size from the open handle. -4 when no handle is open, -5
  // (with the system status recorded) when the system call fails.
  [[nodiscard]] NimboStatus GetSize(uint64_t& size);

  // Whether the open object is a disk file that is neither a directory nor a
  // device. -14 without a handle; -5 when the system cannot tell.
  [[nodiscard]] NimboStatus IsDiskFile(bool& is_disk_file);

  bool IsOpen() const { return winemu::IsValidHandleValue(handle); }

  // The handle used for all I/O; INVALID_HANDLE_VALUE when nothing is open
  // (a null handle counts as not open as well).
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  FileOplock oplock;
};

}  // namespace Vantrell
