// FileEnum glob enumeration: turns the path patterns of a collecting request
// (get-file and the like) into the list of files it may read, with an
// account of everything the patterns reached that is not to be read: links,
// junctions and mount points (never followed below a pattern's root), cloud
// placeholders, directories, objects on other volumes, objects that failed
// to open. Only names, attributes and identities are looked at; no file
// content is read. Each readable entry is then opened for reading through
// the entry opener (platform/paths/entry_opener.h), which proves it is still the
// object listed here.
//
// Patterns are the drive paths of platform/paths/path_pattern.h: the components
// before the first wildcard form a fixed root that is opened, never listed;
// the others are matched level by level without regard to case; a last
// "**" takes every file below; a trailing separator asks for directories
// only. Every path is UTF-8 ("C:\dir\name") and goes to the file system as
// "\\?\" and its UTF-16 form. Directories are read through their handles in
// 64 KiB batches, depth first, in the order the file system lists names.
//
// Runs on the caller's thread and keeps no state between calls; the cancel
// check is the only contact with other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/paths/stat_info.h"

namespace FileEnum {

struct Limits {
  // Most entries the result may hold, entries of every status counted.
  uint64_t maxFiles = 0;
  // Most bytes the readable entries may add up to.
  uint64_t maxTotalBytes = 0;
  // Deepest directory level below a pattern's root that may be listed (the
  // root is level 0); anything above 256 acts as 256.
  uint32_t maxDepth = 0;
};

inline constexpr uint32_t kMaxDepthCap = 256;

enum class RequestKind : int32_t {
  NotFound = 0,   // a wildcard-free path at which nothing exists
  File = 1,       // a wildcard-free path naming a file, or failing to open
  Directory = 2,  // a wildcard-free path naming a directory
  Pattern = 3,    // a pattern that was walked
};

// One processed pattern.
struct Request {
  std::string pattern;  // exactly as the caller passed it
  RequestKind kind = RequestKind::NotFound;
  uint64_t entryCount = 0;  // its entries in Result::entries
  // Pattern: the fixed root directory; other kinds: the normalised path.
  std::string root;
  // File: the final path of the named file; Pattern: that of the root
  // directory; empty otherwise and whenever the system gives no drive path.
  std::string resolvedPath;
};

enum class EntryStatus : int32_t {
  Readable = 0,
  Symlink = 1,
  Mount = 2,
  UnsupportedType = 3,
  PermissionDenied = 4,
  Error = 5,
};

// One object found.
struct Entry {
  // The root as the pattern has it (drive letter upper-cased), then the
  // names as they stand on disk.
  std::string path;
  EntryStatus status = EntryStatus::Readable;
  // Why the entry is not read; empty for readable entries and for links
  // whose target was read.
  std::string reason;
  // The target of a symbolic link, junction or mount point.
  std::string target;
  uint64_t size = 0;          // end of file, readable entries only
  uint64_t volumeSerial = 0;  // 0 when the file system gives none
  uint64_t fileId = 0;        // low 64 bits of the file id, 0 when none
  // The Windows code behind a PermissionDenied or Error entry or behind a
  // link whose target failed to read; 0 otherwise.
  uint32_t win32Error = 0;
  StatInfo stat;  // `valid` false on failures without file information
};

enum class LimitReason : int32_t {
  None = 0,
  MaxFiles = 1,
  MaxTotalBytes = 2,
  MaxDepth = 3,
};

struct Result {
  std::vector<Request> requests;  // one per processed pattern, in order
  // The entries of request 0, then of request 1, ...; each request's run
  // sorted by path in byte order.
  std::vector<Entry> entries;
  uint64_t fileCount = 0;   // readable entries
  uint64_t totalBytes = 0;  // the sum of their sizes
  LimitReason limitReason = LimitReason::None;
};

// Polled before each pattern, at the start of each directory listing and
// before each name of a listing; a non-zero status ends the enumeration.
using CancelCheck = std::function<NimboStatus()>;

// Enumerates `patterns` into `result`, which is emptied first. Returns:
//   0;
//   kStatusInvalidInput when any pattern is invalid: nothing is touched
//      and the result stays empty;
//   kStatusNotFound when the enumeration finished without one entry;
//   kStatusTooBig when a limit was reached (`limitReason` says which);
//   kStatusIncompleteResult when the system ran out of open files;
//   the cancel check's status;
//   kStatusOutOfMemory or kStatusUnknownExceptionOccurred for an
//      exception caught inside the call.
// After a status met while a pattern was processed (or from the cancel
// check), the result keeps everything found so far, the interrupted
// request included; after kStatusInvalidInput (and an exception outside that) it is empty.
// Objects that vanish between listing and opening give no entry; other
// failures on single objects become entries and the walk goes on. The
// same file reached by two patterns (or two spellings) is reported once:
// in the first request, unless only a later one could read it.
[[nodiscard]] NimboStatus EnumeratePaths(const std::vector<std::string>& patterns,
                                         const Limits& limits, const CancelCheck& cancel,
                                         Result& result);

// Where a reader finds an entry through its request's resolved path (the
// final path of a file request, or the resolved root of a walk with the
// entry's path below the root appended); the entry path itself when the
// request has no resolved path or the entry does not lie below `root`.
std::string ResolveEntryPath(const Request& request, const std::string& entry_path);

// "reparse point 0x" and the tag as eight upper-case hexadecimal digits.
std::string ReparseTagText(uint32_t tag);

}  // namespace FileEnum
