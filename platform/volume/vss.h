// Vss: shadow-copy snapshots for reading files that another process holds
// locked. A caller that has to read such files creates a snapshot set for
// its piece of work, asks Vss::GetSnapshotPath for the same file's path
// inside a snapshot of its volume when an open fails with a sharing
// violation (the first request for a volume takes the snapshot, with step
// time-outs, writer checks and retries), opens that path for reading and
// finally releases the set. Snapshots are non-persistent backup-context
// snapshots with writer participation; the set deletes them.
//
// Failures trace "Return status (...)" under the unit name "Vss".
// Thread-safety: a set has no lock and is used by one thread at a time;
// COM stays initialised on the thread that first asked for a snapshot until
// the set is deleted; a set deleted on another thread leaves that thread's
// COM alone (undoing it there would tear down the deleting thread's own COM).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/status.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volume_snapshots.h"

namespace Vss {

// One snapshot taken, owned by its set.
struct Snapshot {
  winemu::IVssBackupComponents* components = nullptr;  // owned reference
  winemu::VSS_ID id = winemu::GUID_NULL;
  WString deviceObject;  // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN
  bool applicationConsistent = true;
};

struct SnapshotSet;
void DeleteSnapshotSet(SnapshotSet* set);

struct SnapshotSetDeleter {
  void operator()(SnapshotSet* set) const { DeleteSnapshotSet(set); }
};
using SnapshotSetPtr = std::unique_ptr<SnapshotSet, SnapshotSetDeleter>;

// Returns true when the work the set serves is cancelled; empty: never.
using CancelPredicate = std::function<bool()>;

struct SnapshotSet {
  CancelPredicate cancel;
  bool comInitialised = false;  // owes a CoUninitialize, on comThread
  std::thread::id comThread;
  bool comAttempted = false;
  // Keyed by the lower-case volume GUID name (\\?\volume{...}\).
  std::map<WString, Snapshot> snapshots;
  std::map<WString, NimboStatus> failedVolumes;
};

// The time limits of the steps (milliseconds).
inline constexpr uint64_t kStepTimeoutMs = 120000;
inline constexpr uint64_t kStepCancelWaitMs = 30000;
inline constexpr uint64_t kBackupCompleteTimeoutMs = 10000;
inline constexpr uint64_t kBackupCompleteCancelWaitMs = 2000;
inline constexpr uint32_t kPollMs = 200;
inline constexpr uint64_t kInProgressBudgetMs = 30000;
inline constexpr uint64_t kInProgressWaitMs = 3000;
inline constexpr uint64_t kWriterRetryWaitMs = 3000;

// Builds an empty set holding `cancel` into `out` (the set `out` held
// before is deleted).
void CreateSnapshotSet(SnapshotSetPtr& out, CancelPredicate cancel);

// The path of the file `path` (a local drive path, "\\?\" allowed, '/'
// read as '\') inside the snapshot of its volume, taking the snapshot on
// the first request for the volume. On success *snapshot_path names the
// file in the snapshot and *consistent (when given) tells whether the
// snapshot is application-consistent. On failure both are cleared:
//   kStatusObjectIsNotInitialized: no set;
//   kStatusNotSupported: not a local NTFS/ReFS drive path, a volume VSS
//       does not support, or a path through a reparse point;
//   kStatusInvalidInput: a path that is not a plain path under its volume
//       root;
//   kStatusNotFound: a missing component;
//   kStatusCanceled: cancelled;
//   kStatusTimeoutOccurred: a step that did not finish;
//   kStatusThreadingErrorEncountered: another snapshot set stayed in
//       progress;
//   kStatusExternalFailure, kStatusFailedToInitialize: a refusal of the
//       snapshot service.
// A volume whose snapshot failed answers its stored status for every
// further file until the set is released.
[[nodiscard]] NimboStatus GetSnapshotPath(const SnapshotSetPtr& set, const WString& path,
                                          WString* snapshot_path, bool* consistent = nullptr);

// Finishes and deletes every snapshot of the set and forgets the failed
// volumes. Null is ignored.
void ReleaseSnapshots(SnapshotSet* set);

// The inner steps, for the tests.
WString NormalizePath(const WString& path);
[[nodiscard]] NimboStatus ResolveVolume(const WString& path, WString* root, WString* volume_name);
[[nodiscard]] NimboStatus GetVolumeRelativePath(const WString& path, const WString& root,
                                                WString* relative);
[[nodiscard]] NimboStatus CheckNoReparsePoints(const WString& path, size_t start,
                                               const WString& prefix, const WString& reported);

}  // namespace Vss
