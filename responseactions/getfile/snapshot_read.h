// Reading what get-file cannot read in place, and telling what changed
// while it read: the facts of an open file taken before and after a read
// (ReadOpenFacts) and the text naming what differs (CompareOpenFacts); the
// statuses of entries that could not be opened (SetEntryCheckResult); and
// the open of a locked entry from a volume snapshot (OpenFromSnapshot),
// which tells a file deleted or replaced since the walk from one that stays
// locked.
//
// Callers: the multi-path store (multi_file.cc).
// Thread-safety: one acquisition on one thread; the snapshot set belongs to
// it and its cancel test reads the transaction's atomic cancel flag.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "platform/files/file.h"
#include "platform/paths/enumerate.h"
#include "platform/volume/vss.h"
#include "responseactions/fileapi/result_archive.h"
#include "responseactions/getfile/manifest.h"

namespace ResponseActions::GetFile {

class Transaction;

// The outcome kinds of an entry's open check.
enum class CheckKind : int32_t {
  Opened = 0,
  Removed = 1,
  Replaced = 2,
  PseudoFilesystem = 3,
  PermissionDenied = 4,
  Locked = 5,
  Error = 6,
};

// Sets the record's system error and, by kind, its status and reason.
void SetEntryCheckResult(CheckKind kind, uint32_t win32_error, FileRecord& record);

// The facts of the open file. kStatusInvalidFile for a closed file or
// information that cannot be read (`facts` cleared).
NimboStatus ReadOpenFacts(const Vantrell::File& file, OpenFacts& facts);

// What changed between two facts of one read, first match: "metadata
// unavailable after read", "size changed during read", "modified during
// read", "metadata changed during read", "network or FUSE filesystem" (a
// remote volume, where equal facts prove nothing), else empty.
std::string CompareOpenFacts(const OpenFacts& before, const OpenFacts& after, uint64_t bytes_read,
                             bool remote);

// Where OpenFromSnapshot keeps its snapshot set between entries.
struct SnapshotContext {
  Vss::SnapshotSetPtr set;
  const Transaction* transaction = nullptr;
};

// Opens a locked entry from the snapshot of its volume. Always fills the
// record when it does not open: "removed after enumeration", "replaced
// after enumeration" (another file id), or skipped_locked with "locked by
// another process[: <error text>]; not readable from a snapshot: <status>".
// 0 (then `opened` says whether `file` holds the snapshot's copy and
// `snapshot_path` names it); kStatusCanceled or kStatusShuttingDown.
NimboStatus OpenFromSnapshot(SnapshotContext& context, const FileEnum::Request& request,
                             const FileEnum::Entry& entry, uint32_t open_error,
                             Vantrell::File& file, WString& snapshot_path, FileRecord& record,
                             bool& opened);

}  // namespace ResponseActions::GetFile
