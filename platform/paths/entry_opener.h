// EntryOpener::Open: opens one readable entry of a glob enumeration
// (platform/paths/enumerate.h) for reading and proves that what it opened is the
// object that was enumerated. Time passes between the walk and the read: a
// file may be deleted, replaced by another of the same name, turned into a
// link, or a directory on its path swapped for a junction that leads
// elsewhere. The opened object must be no directory, link or cloud
// placeholder, carry the enumerated volume serial and file id, and (for
// walked requests) have its final path below the request's resolved root.
// The get-file action calls it for every readable entry before it reads
// the file and turns every other outcome into a skipped record.
//
// Runs on the caller's thread and takes no lock of its own (the file
// object's opportunistic lock is PlatformFile::Open's).
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "platform/files/file.h"
#include "platform/paths/enumerate.h"
#include "platform/paths/handle_info.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace EntryOpener {

enum class OpenOutcome : int32_t {
  Opened = 0,            // the file object holds the enumerated file
  Removed = 1,           // nothing exists at the path any more
  Replaced = 2,          // another object stands there, or the path leads elsewhere
  PermissionDenied = 4,  // access is denied
  Locked = 5,            // a sharing or lock violation
  Error = 6,             // any other failure; also the one file never opened
};

// Opens `entry` of `request` into `file`. Status 0: `outcome` tells what
// happened, and only with Opened is `file` open (the caller reads and
// closes it); with any other outcome `file` is closed. `error` carries the
// Windows code behind the outcome where there is one (2 with Removed and 5
// with PermissionDenied when the file object's open reports them, the code
// of a failed information query or direct open), 0 otherwise.
// Failures (outcome Error, error 0, `file` untouched, traced):
//   kStatusInvalidParameter: the entry is not Readable, or its path does
//      not belong to the request (a file request's path exactly; a walked
//      request's strictly below its root, without empty, "." or ".."
//      pieces);
//   kStatusInvalidInput: the entry's path is not UTF-8.
// "X:\System Volume Information\tracking.log" of any volume is never
// opened: outcome Error, status 0.
// Deduplicated, WOF-compressed and cloud-synchronised files, which the file
// object refuses as reparse points, are opened directly (without an
// opportunistic lock) and verified the same way.
[[nodiscard]] NimboStatus Open(const FileEnum::Request& request, const FileEnum::Entry& entry,
                               Vantrell::File& file, OpenOutcome& outcome, uint32_t& error);

// The steps of Open, for the get-file action and the tests.

// True when `path` is longer than `root`, begins with its bytes, has a '\'
// right after them (unless `root` ends in one), and the rest cut at '\' has
// no empty, "." or ".." piece. Only '\' separates here.
bool IsStrictlyUnder(const std::string& root, const std::string& path);

// The entry's path moved from the request's root onto its resolved path;
// empty when the request has none.
std::string RebaseToResolvedRoot(const FileEnum::Request& request, const FileEnum::Entry& entry);

// Checks the object open at `handle` against the entry (see Open); sets
// `outcome`, and `error` when the information query fails.
void VerifyOpenedEntry(winemu::HANDLE handle, const FileEnum::Request& request,
                       const FileEnum::Entry& entry, OpenOutcome& outcome, uint32_t& error);

// The direct open of a file the file object refused (see Open); the long
// path is "\\?\" and the entry's path. Always 0; the outcome says the rest.
[[nodiscard]] NimboStatus OpenWithoutLock(const FileEnum::Request& request,
                                          const FileEnum::Entry& entry, const WString& long_path,
                                          Vantrell::File& file, OpenOutcome& outcome,
                                          uint32_t& error);

// 2 and 3: Removed; 5: PermissionDenied; 32 and 33: Locked; else Error.
OpenOutcome MapOpenError(uint32_t code);

}  // namespace EntryOpener
