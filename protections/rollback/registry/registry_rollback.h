// The registry rollback coordinator of one rollback mode (production or
// diagnostic), CRegistryRollback, and the time-change broadcast both modes
// share, CTimeChangeBroadcast.
//
// The coordinator owns the mode's key and value patterns and its key
// metadata store. At construction it records every included key as
// unchanged (the baseline walk over "\Registry"). It owns no thread: a
// wait of the process's event waiter (core/sync/event_waiter.h) measures
// each clock jump against the performance counter and re-bases the store
// (jumps of 1 ms or less are ignored), and while a mount point is left
// under HKEY_USERS ("TarnvikMountPoint_" followed by a GUID: one an earlier
// run left, or one a rollback failed to unload) a task of the process's
// shared timer (core/time/shared_timer.h) unloads every one once a second,
// the first pass a second after the mount point was left; with none left
// no task is scheduled. The destruction ends the wait and the task
// (waiting for a run in progress) and makes a last pass. Rollback, on the caller's thread,
// reads the hive list, keeps the hives the patterns select, mounts each
// hive's snapshot copy under HKEY_USERS and restores the live hive from it
// (key_restore.h).
//
// Failures are logged under the unit "RollbackRegistry".
// Thread-safety: construction and destruction on the configuration
// thread; Rollback and UnloadMountedHives from any thread (they serialise
// on rollbackLock). Lock order: rollbackLock, then the patterns lock, then
// the store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/status.h"
#include "core/sync/event_waiter.h"
#include "core/time/shared_timer.h"
#include "protections/rollback/registry/event_broadcast.h"
#include "protections/rollback/registry/key_restore.h"
#include "protections/rollback/registry/keys_metadata_store.h"

namespace RollbackRegistry {

// Where the system's time-change notification comes from: the driver holds
// the event (command 0x3a) and sets it at every change of the system time
// until it is released (command 0x3b).
class ITimeChangeSource {
 public:
  virtual ~ITimeChangeSource() = default;
  [[nodiscard]] virtual NimboStatus SetTimeChangeEvent(winemu::HANDLE event) = 0;
  [[nodiscard]] virtual NimboStatus ReleaseTimeChangeEvent() = 0;
};

// The host's notification (winemu/system/info/time_change.h), which the driver
// host raises from the wall clock's set events.
class HostTimeChangeSource : public ITimeChangeSource {
 public:
  NimboStatus SetTimeChangeEvent(winemu::HANDLE event) override;
  NimboStatus ReleaseTimeChangeEvent() override;

 private:
  winemu::HANDLE event_ = nullptr;
};

class CTimeChangeBroadcast : public CEventBroadcast {
 public:
  // Creates the source event, registers it with `source` and starts the
  // broadcaster; the outcome is GetStatus. On a failure the release is sent
  // all the same and the event closed.
  explicit CTimeChangeBroadcast(
      std::shared_ptr<ITimeChangeSource> source = std::make_shared<HostTimeChangeSource>());
  ~CTimeChangeBroadcast() override;
  // The base stop, then the release; nothing for a broadcaster not running.
  NimboStatus Stop() override;

 private:
  std::shared_ptr<ITimeChangeSource> source_;
  bool registered_ = false;
};

inline constexpr char16_t kMountPointPrefix[] = u"TarnvikMountPoint_";

// The agent's own keys, which no rollback touches: appended to every
// mode's exclude patterns.
void AppendOwnServiceExclusions(KeyPatterns& exclude_keys);

class CRegistryRollback {
 public:
  // volume: the protected volume with its drive letter ("\\?\C:"). The
  // counts of include_keys, exclude_values and include_values must agree.
  CRegistryRollback(WStringView volume, KeyPatterns exclude_keys, KeyPatterns include_keys,
                    ValuePatternLists exclude_values, ValuePatternLists include_values,
                    std::unique_ptr<IKeysMetatadataStore> store,
                    std::shared_ptr<CEventBroadcast> broadcast);
  ~CRegistryRollback();
  CRegistryRollback(const CRegistryRollback&) = delete;
  CRegistryRollback& operator=(const CRegistryRollback&) = delete;

  NimboStatus GetStatus() const { return status_; }
  // Whether the unload task is scheduled now (tests).
  bool UnloadsScheduledForTesting();

  // Restores the live hives the patterns select from the snapshot whose
  // device is `snapshot_device` ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"):
  // keys written in the `window` nanoseconds before `reference_time` are put
  // back, one descriptor per changed key appended to `changes` (at most
  // `limit` in all). The result is the last failure (0 when none);
  // kStatusFailedToInitialize for a coordinator that is not running.
  [[nodiscard]] NimboStatus Rollback(WStringView snapshot_device, uint64_t reference_time,
                                     int64_t window, bool dry_run, uint64_t limit,
                                     std::vector<SKeyChangeDescriptor>& changes);

  // One pass over HKEY_USERS that unloads every mount point of this
  // program; the last failure, else 0.
  NimboStatus UnloadMountedHives();

  // The patterns as configured (read-only views for the hive filter).
  const KeyPatterns& excludeKeys() const { return excludeKeys_; }
  const KeyPatterns& includeKeys() const { return includeKeys_; }
  const std::vector<WString>& volumeDevices() const { return volumeDevices_; }

 private:
  NimboStatus RollbackHive(const WString& hive_key, const WString& hive_file,
                           WStringView snapshot_device, uint64_t reference_time, int64_t window,
                           bool dry_run, uint64_t limit,
                           std::vector<SKeyChangeDescriptor>& changes);
  void OnTimeChange(int64_t delta, uint64_t now);
  // The time-change event's callback: measures the jump since the last one.
  void MeasureClockChange();
  // Schedules the unload task unless it is scheduled (or the stop began).
  void ScheduleUnloads();
  // The unload task's run: one pass; it unschedules itself once none is left.
  void UnloadPass();
  static constexpr uint32_t kUnloadPeriodMilliseconds = 1000;
  // The exclude patterns of a walk over "\Registry": a copy of the list
  // (taken under the patterns lock) with the mount points kept out.
  KeyPatterns WalkExclusions();

  KeyPatterns excludeKeys_;  // guarded by patternsLock_ while threads run
  const KeyPatterns includeKeys_;
  const ValuePatternLists excludeValues_;
  const ValuePatternLists includeValues_;
  std::vector<WString> volumeDevices_;
  std::unique_ptr<IKeysMetatadataStore> keysStore_;
  std::shared_ptr<CEventBroadcast> timeChangeBroadcast_;
  NimboStatus status_ = kStatusUndefinedError;
  winemu::HANDLE timeChangeEvent_ = nullptr;
  winemu::HANDLE unloadEvent_ = nullptr;  // set when a rollback left a mount point
  // A mount point may be left (the last pass or a rollback's unload failed);
  // written under rollbackLock_.
  std::atomic<bool> unloadPending_{false};
  std::mutex rollbackLock_;
  std::mutex patternsLock_;
  EventWaiter::WaitId timeChangeWait_ = 0;
  EventWaiter::WaitId unloadWait_ = 0;
  std::mutex unloadTaskLock_;
  SharedTimer::TaskId unloadTask_ = 0;  // guarded by unloadTaskLock_; 0 while none is scheduled
  std::atomic<bool> stopping_{false};
  // The last clock change's instant; only the time-change callback uses them.
  uint64_t prevTime_ = 0;
  int64_t prevCounter_ = 0;
  int64_t counterFrequency_ = 0;
  uint64_t startTime_ = 0;
  int64_t startCounter_ = 0;
};

// The exclude pattern that keeps walks out of a mounted copy: the mount's
// kernel path with "*" appended, split like every configured pattern (its
// first component "\REGISTRY" keeps the backslash), so that it covers the
// mount point and everything below it.
KeyPath MountExclusionPattern(WStringView mounted_path);

// The real time between two performance-counter readings in 100-ns units
// (0 when the counter did not advance), computed so that no intermediate
// product overflows however far apart the readings are.
int64_t CounterElapsed(int64_t previous, int64_t counter, int64_t frequency);
// The clock jump a time change made: the real time passed plus the earlier
// clock reading minus the new one (positive when the clock was set back).
int64_t ClockJump(uint64_t previous_time, int64_t previous_counter, uint64_t now, int64_t counter,
                  int64_t frequency);

// Whether the coordinator's patterns select the hive at `key_path`: not
// excluded by a pattern ending in "*" that matches its first components,
// and equal to, an ancestor of, or below (through a final "*") an include
// pattern.
bool MatchKeyFilters(const CRegistryRollback& rollback, WStringView key_path);

// Calls `callback` for every hive of
// "\Registry\Machine\SYSTEM\CurrentControlSet\Control\hivelist" (hive key,
// hive file); kStatusCanceled from the callback ends the enumeration.
[[nodiscard]] NimboStatus EnumerateHiveList(const HiveCollector& callback);

}  // namespace RollbackRegistry
