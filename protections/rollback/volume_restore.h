// The restore of a volume's files from a snapshot of it: the files with a
// change-journal record between two stamps, one per file id, newest first
// change first, each opened by id on both sides (the snapshot and the live
// volume) and handed to a per-file action. The production action makes the
// live file equal to the snapshot's file of the same id: a file born after
// the snapshot is deleted, a deleted one is made again under a locked
// parent, names lost or added since are linked back or deleted (a name only
// while it still names that file), extra streams go, and contents, streams,
// security and basic information come back through the backup form. The
// diagnostic action walks the same files through the same filters and only
// records what it would revert.
//
// Every path shown to the filters is volume-relative ("\Users\x.txt").
// Log lines carry the unit "RollbackVolume".
// Thread-safety: one restore runs on the calling thread, which impersonates
// itself with the backup, restore and security privileges until it ends;
// the action, the result list and the summary belong to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/status.h"
#include "protections/rollback/usn_reader.h"
#include "tyq/filters/filter_list.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace Rollback {

// One side of a file's revert: the volume's path (a snapshot's device path
// or "\\?\C:") and handle, and the file's handle there
// (INVALID_HANDLE_VALUE when it does not exist there). The action may put
// another handle in the slot; the loop closes what the slot holds.
struct SVolumeSide {
  WString volumePath;
  winemu::HANDLE volume = winemu::INVALID_HANDLE_VALUE;
  winemu::HANDLE file = winemu::INVALID_HANDLE_VALUE;
};

enum class FileRevertResult : int { kReverted = 0, kFailed = 1, kAbort = 2, kSkipped = 3 };

// What one file was before the revert, on each side.
struct SRevertedFile {
  WString path;             // full live path; empty when it did not exist there
  int32_t attributes = -1;  // its attributes; -1 when it did not exist there
  WString sourcePath;       // full snapshot path; empty when it did not exist there
  int32_t sourceAttributes = -1;
  uint32_t reason = 0;  // the OR of the file's journal reasons
};

class FileRevertAction {
 public:
  FileRevertAction(const FilterLib::FilterList& block_list, const FilterLib::FilterList& allow_list,
                   std::vector<SRevertedFile>* results)
      : blockList_(block_list), allowList_(allow_list), results_(results) {}
  virtual ~FileRevertAction() = default;
  virtual FileRevertResult Revert(const SUsnFileEntry& entry, SVolumeSide& snapshot,
                                  SVolumeSide& live) = 0;

 protected:
  bool Allowed(const WString& relative) const;
  const FilterLib::FilterList& blockList_;
  const FilterLib::FilterList& allowList_;
  std::vector<SRevertedFile>* results_;
};

// Records what would be reverted; changes nothing.
class DiagnosticFileRevert : public FileRevertAction {
 public:
  using FileRevertAction::FileRevertAction;
  FileRevertResult Revert(const SUsnFileEntry& entry, SVolumeSide& snapshot,
                          SVolumeSide& live) override;
};

// Makes the live file equal to its snapshot.
class ProductionFileRevert : public FileRevertAction {
 public:
  using FileRevertAction::FileRevertAction;
  FileRevertResult Revert(const SUsnFileEntry& entry, SVolumeSide& snapshot,
                          SVolumeSide& live) override;
};

}  // namespace Rollback

namespace RollbackVolume {

// The whole restore of one volume: privileges, both volumes opened, the
// journal read between the stamps, the merge and the revert loop.
void RollbackVolumeFiles(const WString& snapshot_device, const WString& live_volume,
                         uint64_t journal_id, int64_t start_usn, int64_t end_usn,
                         Rollback::FileRevertAction& action,
                         Rollback::SRollbackResultSummary& summary);

// The calling thread impersonates its process with "SeBackupPrivilege",
// "SeRestorePrivilege" and "SeSecurityPrivilege" enabled: 0, or
// kStatusExternalFailure (nothing left impersonating).
[[nodiscard]] NimboStatus EnableBackupPrivileges();

// The merge and the revert loop over open volumes.
void RevertFiles(winemu::HANDLE snapshot_volume, const WString& snapshot_path,
                 winemu::HANDLE live_volume, const WString& live_path,
                 const std::vector<Rollback::SUsnFileEntry>& entries,
                 Rollback::FileRevertAction& action, Rollback::SRollbackResultSummary& summary);

// Contents, streams and security of the snapshot file onto the live one
// (the backup form), the compression bit first: 0, kStatusOutOfMemory,
// kStatusFileWriteFailed or kStatusFailedToReadFile.
[[nodiscard]] NimboStatus CopyFileContents(winemu::HANDLE snapshot_file,
                                           const winemu::FILE_BASIC_INFO& snapshot_info,
                                           const WString& snapshot_path, winemu::HANDLE live_file,
                                           const winemu::FILE_BASIC_INFO& live_info,
                                           const WString& live_path);

// Deletes the live file's streams that the snapshot file lacks.
[[nodiscard]] NimboStatus RemoveExtraStreams(winemu::HANDLE snapshot_file,
                                             const WString& snapshot_path, winemu::HANDLE live_file,
                                             const WString& live_path);

// Links every snapshot name the live file lacks, each under its locked
// parent: 0, or the last failure (every name is tried).
[[nodiscard]] NimboStatus RestoreHardLinks(const std::set<WString>& snapshot_names,
                                           const std::set<WString>& live_names,
                                           const WString& live_volume, const WString& live_path);

}  // namespace RollbackVolume
