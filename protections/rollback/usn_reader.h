// The change-journal side of file rollback: the identity and position of a
// volume's journal (RollbackUsnUtils::QueryUsnJournal), the records between
// two USN stamps reduced to file-id entries (RollbackVolume::ReadUsnRecords,
// whose walk over one read's bytes is RollbackVolume::WalkUsnRecords), and
// the merge of those entries into one per file, first change first
// (RollbackVolume::MergeFileEntries). The snapshot keeper and the alert
// rollback take their stamps from the query; the volume restore reads and
// merges.
//
// A read returns the USN to continue from and whole records, each proven
// against the bytes returned before a field is read: a record that runs past
// them, or a name that runs past its record, ends the enumeration with the
// entries gathered so far. A read that brings no progress (its next USN not
// above the one asked for) also ends it, so a journal that has nothing at or
// beyond the end stamp yet is never polled in a loop.
//
// Log lines carry the units "RollbackUsnUtils" (query, conversion) and
// "RollbackVolume" (the reading loop).
// Thread-safety: stateless; the summary and the entry lists belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/change_journal.h"

namespace Rollback {

// One journal record reduced to its file and reason. Two entries of one
// file carry byte-identical descriptors.
struct SUsnFileEntry {
  winemu::FILE_ID_DESCRIPTOR descriptor;
  uint32_t reason = 0;
};
static_assert(sizeof(SUsnFileEntry) == 28);

// The counters of one volume rollback: the journal fields are written by the
// reader, the revert fields by the restore.
struct SRollbackResultSummary {
  uint64_t RevertSuccessCount = 0;
  uint64_t RevertFailureCount = 0;
  uint64_t RevertSkippedCount = 0;
  uint64_t FilesToRevertCount = 0;
  uint64_t UsnProcessedCount = 0;   // records at or after the start stamp, each an entry
  uint64_t UsnEnumeratedCount = 0;  // records read, not the one that reaches the end stamp
  uint64_t UsnUnknownVerCount = 0;  // records neither version 2 nor 3
  int64_t LastEnumeratedUsn = 0;    // of the last version 2 or 3 record read
  bool UsnEndReached = false;       // a record at or beyond the end stamp was met
  bool RevertEndReached = false;    // the revert loop ran to its end
};

}  // namespace Rollback

namespace RollbackUsnUtils {

// The smallest valid record lengths of the two versions.
inline constexpr uint32_t kMinRecordLengthV2 = 62;
inline constexpr uint32_t kMinRecordLengthV3 = 78;

// Opens `volume_path` ("\\?\C:"), asks its journal and closes it:
// kStatusFailureToOpenFile when it cannot be opened, kStatusAnIoctlCallFailed
// when the query fails; `out` is filled on success.
[[nodiscard]] NimboStatus QueryUsnJournal(WStringView volume_path,
                                          winemu::USN_JOURNAL_DATA_V1& out);

// The entry of a version 2 or 3 record that the caller proved whole (at
// least the smallest valid length of its version).
Rollback::SUsnFileEntry MakeFileEntry(const uint8_t* record);

}  // namespace RollbackUsnUtils

namespace RollbackVolume {

enum class WalkEnd {
  kGoOn,        // every record was taken; read on
  kEndReached,  // a record at or beyond the end stamp
  kMalformed,   // a record that does not fit the bytes or its own length
};

// Walks the records of one read's output (`data`, `bytes` returned; the
// first 8 bytes are the next USN), counting into `summary` and appending
// the entries of records at or after `start_usn`.
WalkEnd WalkUsnRecords(const uint8_t* data, size_t bytes, int64_t start_usn, int64_t end_usn,
                       Rollback::SRollbackResultSummary& summary,
                       std::vector<Rollback::SUsnFileEntry>& entries);

// The entries of the records from `start_usn` until the first at or beyond
// `end_usn`, in journal order, read from the open `volume` (a handle of any
// object of the live volume). A failed read, a malformed record or a read
// without progress ends the reading; the entries gathered stay.
std::vector<Rollback::SUsnFileEntry> ReadUsnRecords(winemu::HANDLE volume, uint64_t journal_id,
                                                    int64_t start_usn, int64_t end_usn,
                                                    Rollback::SRollbackResultSummary& summary);

// One entry per file (by its whole descriptor), in the order of each file's
// first entry, each carrying the OR of its file's reasons. Sets
// FilesToRevertCount and RevertEndReached of `summary`.
std::vector<Rollback::SUsnFileEntry> MergeFileEntries(
    const std::vector<Rollback::SUsnFileEntry>& entries, Rollback::SRollbackResultSummary& summary);

}  // namespace RollbackVolume
