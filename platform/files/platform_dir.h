// PlatformDir: a directory walker that hands out one entry per call with
// its type (the Lua host of ransomware protection lists directories with
// it), the plain files of one directory, and the total size of those
// files. Unlike the glob-pattern enumeration these do not descend into
// subdirectories nor guard against a changing file system: they use the
// Windows find functions directly. Entries come in the order the file
// system lists them (NTFS: by name, without regard to case).
// Thread-safety: a walker is used by one thread at a time; the other
// functions keep no state.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace PlatformDir {

enum class EntryType : int32_t {
  Directory = 1,
  File = 2,  // anything that is neither a directory nor a reparse point
  Link = 3,  // any reparse point, directories included (tested first)
};

// The state of one listing.
struct Walker {
  Walker() = default;
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  // Ends the listing (PlatformDir::Close).
  ~Walker();

  WString path;  // the directory being listed; empty when not open
  WString root;  // the directory given to Open (the same text as path)
  winemu::HANDLE findHandle = winemu::INVALID_HANDLE_VALUE;
  bool start = false;  // the next call begins the listing
};

struct Entry {
  WString path;  // the directory joined with the entry's name
  WString name;  // the file-name part of path
  EntryType type = EntryType::File;
};

// Starts a listing of `path`: kStatusNotFound when it does not exist (links followed).
// Runs of separators collapse and one trailing separator is dropped (not
// the one of a drive root such as "C:\").
[[nodiscard]] NimboStatus Open(Walker& walker, const WString& path);
// The next entry ("." and ".." never appear; subdirectories are entries,
// not entered): 0, kStatusCompleted "Completed" at the end, kStatusInvalidState for a walker that
// is not open, kStatusUnexpectedFailure for a call after the listing failed, kStatusExternalFailure
// when the system fails in the middle of a listing (the next call then gives
// kStatusUnexpectedFailure). An entry whose attributes cannot be read keeps the type `entry` had,
// kStatusInvalidFile traced.
[[nodiscard]] NimboStatus Next(Walker& walker, Entry& entry);
// Ends the listing; closing twice is harmless.
void Close(Walker& walker);

// Appends the paths of the plain files of `directory` (no directories, no
// reparse points) to `paths`. kStatusInvalidFile when the directory cannot be listed.
[[nodiscard]] NimboStatus ListDirectory(const WString& directory, std::vector<WString>& paths);
// The sum of the sizes of the plain files of `directory`. 0 (total 0) for a
// missing directory; a file that cannot be measured is skipped, and the
// status of the last such file is the result (with `total` holding what
// could be added up).
[[nodiscard]] NimboStatus GetDirectorySize(const WString& directory, uint64_t& total);

// The path-joining rule of wide paths: a '\' goes between the two parts
// unless the first is empty, ends in '\' or '/', or is a bare drive name.
WString JoinPath(const WString& first, const WString& second);

}  // namespace PlatformDir
