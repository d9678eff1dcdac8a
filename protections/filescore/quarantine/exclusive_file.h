// ExclusiveFile: a file the quarantine store holds open without sharing, so
// that nobody can change, map or delete it while it is hashed, protected and
// moved into or out of the store. It owns the handle and offers what the
// store needs: take over a reopened handle, its current path, a move through
// the same handle (a rename within the file system that never replaces; a
// copy when either path names an alternate stream) and closing it.
// Thread-safety: one owner thread at a time (the store's operation lock).
#pragma once

#include <memory>

#include "core/status.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

// True when the file-name part of the path (after the last separator)
// holds ':'; false for an empty path.
bool IsAlternateStreamPath(const WString& path);

class ExclusiveFile {
 public:
  ExclusiveFile() = default;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Takes over `handle` after closing the current one. kStatusInvalidFile
  // for an invalid handle (the object is left as it was).
  [[nodiscard]] NimboStatus Adopt(winemu::HANDLE handle);
  // The handle's final path without "\\?\". kStatusInvalidState without a
  // handle; kStatusInvalidFile when the system cannot give it.
  [[nodiscard]] NimboStatus GetPath(WString& path);
  // Moves the file to `new_path`. A rename by handle never replaces an
  // existing file and never crosses file systems (kStatusFailureRenamingFile).
  // With `pinned_directory` (an open directory handle) the file is renamed
  // into that directory under the file name of `new_path`, so a directory
  // renamed meanwhile cannot redirect it. A stream on either side is
  // copied: kStatusFailureRenamingFile for a failed read or short write,
  // kStatusErrorCreatingFile when the target cannot be created (an existing
  // target included). After success the object holds the file at its new
  // path. kStatusInvalidState without a handle.
  [[nodiscard]] NimboStatus MoveTo(const WString& new_path,
                                   winemu::HANDLE pinned_directory = nullptr);
  // Closes the handle; the object can adopt another later.
  void CloseFile();

  Vantrell::File& file() { return file_; }
  bool IsOpen() const { return file_.IsOpen(); }

 private:
  Vantrell::File file_;
  WString path_;
};
