// RollbackManager: the snapshot keeper of one volume. It takes a persistent
// snapshot of the volume as soon as it starts and then once a
// period (7200 s as configured, never below 1800 s; 60 s after a snapshot
// set that another requester had in progress), each with a 60-byte record
// under the service key's "Rollback\{GUID" (the volume's GUID without its
// closing brace): a REG_BINARY value "Snapshot" + 20 digits holding
// {reserved 0, snapshot id, journal id, next USN before and after, system
// time before and after}. At most three records stay; records of another
// journal or whose snapshot is gone are removed at the next snapshot.
//
// Rollback picks the newest snapshot taken wholly before a rollback's USN
// range (snapshots that overlap the range are deleted) and restores the
// volume's files and, through the caller's RegistryRestore, the registry
// from it. A rollback that deleted a snapshot has the thread take a new one
// at once (a snapshot after the remediation, for the windows that start
// after it) instead of leaving the volume without its newest snapshot for a
// whole period: an alert in the first minutes after start would otherwise
// take the only snapshot with it.
//
// The snapshots of every manager of the process are taken by one thread
// ("RollbackManager"), which waits for the earliest one due: it starts with
// the first manager and ends with the last, and a manager's destruction
// waits for a snapshot of its volume in progress. Snapshots of two volumes
// due at once are taken one after the other.
//
// Time comes from the installed clock (winemu/base/clock.h): the period is
// a clock-aware wait, so tests move it by hand. Log lines carry the unit
// "RollbackManager".
// Thread-safety: the snapshot thread, the configuration thread and the
// rollback requests meet here; a record's write and pruning and a whole
// rollback serialise on recordsLock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/status.h"
#include "protections/rollback/usn_reader.h"
#include "protections/rollback/volume_restore.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/registry/registry.h"

namespace Rollback {

inline constexpr int64_t kSnapshotPeriodSeconds = 7200;
inline constexpr int64_t kMinSnapshotPeriodSeconds = 1800;
inline constexpr int64_t kSnapshotRetrySeconds = 60;
inline constexpr uint32_t kMaxSnapshots = 3;
inline constexpr uint32_t kSnapshotRecordBytes = 60;

#pragma pack(push, 1)
struct SnapshotRecordData {
  uint32_t reserved = 0;
  winemu::VSS_ID snapshotId = winemu::GUID_NULL;
  uint64_t journalId = 0;
  int64_t usnBefore = 0;
  int64_t usnAfter = 0;
  uint64_t timeBefore = 0;  // FILETIME
  uint64_t timeAfter = 0;
};
#pragma pack(pop)
static_assert(sizeof(SnapshotRecordData) == kSnapshotRecordBytes);

struct SnapshotRecord {
  WString name;
  SnapshotRecordData data;
};
using SnapshotRecords = std::map<WString, SnapshotRecord>;

// The journal range of a mode's previous rollback.
struct LastRollbackRange {
  int64_t startUsn = INT64_MAX;
  uint64_t startJournalId = 0;
  int64_t endUsn = INT64_MAX;
  uint64_t endJournalId = 0;
};

// The registry half of a rollback, which the registry rollback above this
// library does: called once per Rollback, on its thread, after the volume's
// files, while the manager's records lock is held.
class RegistryRestore {
 public:
  virtual ~RegistryRestore() = default;
  // Puts back the keys from the chosen snapshot's device as they were at
  // `reference_time`: 0, or the failure the rollback answers.
  [[nodiscard]] virtual NimboStatus Restore(const WString& snapshot_device,
                                            uint64_t reference_time) = 0;
};

class RollbackManager {
 public:
  // volume_path "\\?\C:"; service_key_path relative to HKEY_LOCAL_MACHINE.
  // The snapshots start when every step succeeds (Running()).
  RollbackManager(const WString& volume_path, const WString& service_key_path,
                  int64_t period_seconds);
  ~RollbackManager();
  RollbackManager(const RollbackManager&) = delete;
  RollbackManager& operator=(const RollbackManager&) = delete;

  bool Running() const { return running_; }
  // The construction's outcome.
  NimboStatus Status() const { return status_; }
  int64_t PeriodSeconds() const { return periodSeconds_; }
  const WString& RecordsKeyPath() const { return recordsKeyPath_; }

  // One snapshot with its record; `retry_early` is set when another set was
  // in progress.
  [[nodiscard]] NimboStatus TakeSnapshot(bool& retry_early);
  // The records (limit: all ones for no limit); without data only names.
  void ReadRecords(SnapshotRecords& out, bool with_data, uint64_t limit = UINT64_MAX);
  [[nodiscard]] NimboStatus WriteRecord(const winemu::VSS_ID& snapshot_id,
                                        const winemu::USN_JOURNAL_DATA_V1& before,
                                        const winemu::USN_JOURNAL_DATA_V1& after,
                                        uint64_t time_before, uint64_t time_after);
  [[nodiscard]] NimboStatus PruneRecords(uint64_t journal_id);
  [[nodiscard]] NimboStatus DeleteRecord(const WString& name, const winemu::VSS_ID* snapshot_id);
  // 0 with the device path ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN")
  // when the snapshot exists, kStatusNotFound when it does not.
  [[nodiscard]] NimboStatus GetSnapshotDevice(const winemu::VSS_ID& snapshot_id, WString* device);
  [[nodiscard]] NimboStatus DeleteSnapshot(const winemu::VSS_ID& snapshot_id);

  // The volume and registry restore of one request from the newest usable
  // snapshot (production: mode 1, diagnostic: 0). Without an action no file
  // is touched; without a registry restore no key.
  [[nodiscard]] NimboStatus Rollback(uint64_t journal_id, int64_t start_usn,
                                     FileRevertAction* action, SRollbackResultSummary& summary,
                                     RegistryRestore* registry, int mode);

  // The mode's previous rollback range. Seam only tests read: Rollback keeps
  // it to itself.
  LastRollbackRange LastRollback(int mode);

 private:
  // Has the snapshot thread take this volume's snapshot now; the period
  // starts again after it.
  void RequestSnapshot();
  // Every value name with the record prefix, listed or not: new records
  // never take one of them.
  std::vector<WString> PrefixedNames();

  const WString volumePath_;
  int64_t periodSeconds_;
  WString recordsKeyPath_;
  WString volumeRoot_;
  WString volumeGuidPath_;
  uint64_t lastIndex_ = 0;
  winemu::HKEY recordsKey_ = nullptr;
  NimboStatus status_ = kStatusUndefinedError;

  bool running_ = false;  // known to the snapshot thread

  std::mutex recordsLock_;
  LastRollbackRange lastRollback_[2];
};

}  // namespace Rollback
