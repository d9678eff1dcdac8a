// The registry rollback coordinator and the time-change broadcast.
#include "protections/rollback/registry/registry_rollback.h"

#include <algorithm>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "platform/system/os_utils.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/ipc/named_pipe.h"
#include "winemu/registry/registry_native.h"
#include "winemu/system/info/time_change.h"

namespace RollbackRegistry {
namespace {

using winemu::DWORD;
using winemu::ERROR_SUCCESS;

constexpr char kUnit[] = "RollbackRegistry";
// Each value under this key pairs a loaded hive's registry path (the value name) with the path of
// its file (the data). EnumerateHiveList hands these pairs to its callback.
constexpr char16_t kHiveList[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\hivelist";

// A final "*" makes a pattern cover the keys below its last component as well as that component.
// The two emptiness tests keep back() off an empty pattern or an empty last component.
bool EndsWithStar(const KeyPath& pattern) {
  return !pattern.empty() && !pattern.back().empty() && pattern.back().back() == u'*';
}

// Folds only a to z, so the result does not depend on the locale, and other letters must match
// exactly.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? c - 0x20 : c; }

// Ignores ASCII case. An empty prefix matches any text.
bool StartsWithAscii(WStringView text, WStringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(prefix[i])) return false;
  }
  return true;
}

// Privileges enabled once per process; a failure is tried again by the
// next coordinator.
NimboStatus EnableRollbackPrivileges() {
  // The first failure ends the loop, so the privileges after it are not attempted. Loading and
  // unloading hives (RegLoadKeyW, RegUnLoadKeyW) needs both the backup and the restore privilege.
  for (NimboStatus (*enable)() :
       {&OsUtils::EnableSecurityPrivilege, &OsUtils::EnableTakeOwnershipPrivilege,
        &OsUtils::EnableBackupPrivilege, &OsUtils::EnableRestorePrivilege}) {
    const NimboStatus rc = enable();
    if (rc != kStatusSuccess) return rc;
  }
  return kStatusSuccess;
}

}  // namespace

// ---- CTimeChangeBroadcast ----------------------------------------------------

NimboStatus HostTimeChangeSource::SetTimeChangeEvent(winemu::HANDLE event) {
  const DWORD rc = winemu::RegisterTimeChangeEvent(event);
  if (rc == winemu::ERROR_INVALID_HANDLE) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailedToSetUpEventSignaling, rc);
    return kStatusFailedToSetUpEventSignaling;
  }
  event_ = event;
  return kStatusSuccess;
}

NimboStatus HostTimeChangeSource::ReleaseTimeChangeEvent() {
  // Does nothing without an earlier successful registration, so the broadcast's constructor may
  // send a release on its failure path even when the registration was never made.
  if (event_ != nullptr) (void)winemu::UnregisterTimeChangeEvent(event_);
  event_ = nullptr;
  return kStatusSuccess;
}

CTimeChangeBroadcast::CTimeChangeBroadcast(std::shared_ptr<ITimeChangeSource> source)
    : source_(std::move(source)) {
  NimboStatus status = kStatusSuccess;
  // An auto-reset event, initially unsignalled: a signal is consumed by the wait it releases, so
  // nobody has to reset it.
  sourceEvent_ = winemu::CreateEventW(nullptr, false, false, nullptr);
  if (sourceEvent_ == nullptr) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent,
                               winemu::GetLastError());
    status = kStatusFailureInAnExternalSoftwareComponent;
  }
  if (status == kStatusSuccess) {
    status = source_ ? source_->SetTimeChangeEvent(sourceEvent_) : kStatusUnexpectedFailure;
  }
  if (status == kStatusSuccess) {
    registered_ = true;
    status = Start();
  }
  if (status == kStatusSuccess) return;
  // Undoes the steps in reverse: the source lets go of the event before its handle is closed, as
  // otherwise it would hold a closed handle. With registered_ false and a failure in status_, the
  // destructor's Stop then returns at once.
  if (source_) {
    const NimboStatus released = source_->ReleaseTimeChangeEvent();
    if (released != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, released);
  }
  registered_ = false;
  if (sourceEvent_ != nullptr) (void)winemu::CloseHandle(sourceEvent_);
  sourceEvent_ = nullptr;
  status_.store(status);
}

CTimeChangeBroadcast::~CTimeChangeBroadcast() {
  // The stop has to happen here and not in the base destructor: by then source_ would be destroyed
  // and this class's Stop could no longer be reached by a virtual call.
  const NimboStatus rc = CTimeChangeBroadcast::Stop();
  if (rc != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rc);
}

// The order matters: the base broadcaster stops first, then the source releases the event, and the
// handle is closed last. If the base stop fails, the event stays registered and open. A failed
// release is traced and returned, but the handle is closed all the same.
NimboStatus CTimeChangeBroadcast::Stop() {
  if (GetStatus() != kStatusSuccess) return kStatusSuccess;
  NimboStatus rc = CEventBroadcast::Stop();
  if (rc != kStatusSuccess) return rc;
  if (registered_) {
    rc = source_->ReleaseTimeChangeEvent();
    if (rc != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rc);
    registered_ = false;
  }
  (void)winemu::CloseHandle(sourceEvent_);
  sourceEvent_ = nullptr;
  return rc;
}

// ---- Patterns ------------------------------------------------------------------

void AppendOwnServiceExclusions(KeyPatterns& exclude_keys) {
  // Kernel key paths name the numbered control sets (ControlSet001 and so on), which "ControlSet*"
  // matches; CurrentControlSet is only a link to one of them. The final "*" of each pattern
  // extends it to the subkeys.
  for (const char16_t* pattern :
       {u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File "
        u"Execution Options\\tarnvik-endpoint.exe*",
        u"\\Registry\\Machine\\System\\ControlSet*\\Services\\TarnvikEndpointDriver*",
        u"\\Registry\\Machine\\System\\ControlSet*\\Services\\TarnvikELAMDriver*",
        u"\\Registry\\Machine\\System\\ControlSet*\\Services\\TarnvikEndpoint*"}) {
    exclude_keys.push_back(SplitKeyPath(pattern));
  }
}

KeyPath MountExclusionPattern(WStringView mounted_path) {
  return SplitKeyPath(WString(mounted_path) + u"*");
}

// Whole seconds and the remainder are scaled separately, so the full tick count is never
// multiplied by 10000000. At 3000000 ticks a second, 7500000 ticks give 2 * 10000000 plus 1500000
// * 10000000 / 3000000 = 5000000, in all 25000000 units or 2.5 seconds. A fraction of a unit is
// dropped.
int64_t CounterElapsed(int64_t previous, int64_t counter, int64_t frequency) {
  if (counter <= previous || frequency <= 0) return 0;
  const int64_t ticks = counter - previous;
  return (ticks / frequency) * 10000000 + (ticks % frequency) * 10000000 / frequency;
}

// Compares where the clock should be with where it is. If 5 seconds pass (50000000 units) and the
// clock also moved by 50000000, the jump is 0. If it was set back an hour in that time, the jump
// is +36000000000; set forward an hour, -36000000000.
int64_t ClockJump(uint64_t previous_time, int64_t previous_counter, uint64_t now, int64_t counter,
                  int64_t frequency) {
  return CounterElapsed(previous_counter, counter, frequency) +
         static_cast<int64_t>(previous_time) - static_cast<int64_t>(now);
}

// Keeps the indices of the patterns that still match and narrows them one path component at a
// time. An include pattern longer than the path survives, so a hive is selected when only a key
// deep inside it is included; a shorter one survives only through its final "*". With no include
// patterns, no hive is selected.
bool MatchKeyFilters(const CRegistryRollback& rollback, WStringView key_path) {
  const KeyPath path = SplitKeyPath(key_path);
  const auto narrow = [&path](const KeyPatterns& patterns, std::vector<size_t>& candidates,
                              size_t i) {
    std::vector<size_t> kept;
    for (const size_t c : candidates) {
      const KeyPath& p = patterns[c];
      if (i < p.size() ? PathMatchSpec(path[i], p[i]) : EndsWithStar(p)) kept.push_back(c);
    }
    candidates.swap(kept);
  };
  const KeyPatterns& excludes = rollback.excludeKeys();
  std::vector<size_t> candidates(excludes.size());
  for (size_t c = 0; c < candidates.size(); ++c) candidates[c] = c;
  for (size_t i = 0; i < path.size(); ++i) {
    narrow(excludes, candidates, i);
    for (const size_t c : candidates) {
      // Excludes the hive only when the whole pattern has been matched and ends in "*". A longer
      // exclude pattern names something inside the hive, so the hive itself must still be visited.
      if (excludes[c].size() == i + 1 && EndsWithStar(excludes[c])) return false;
    }
  }
  const KeyPatterns& includes = rollback.includeKeys();
  candidates.resize(includes.size());
  for (size_t c = 0; c < candidates.size(); ++c) candidates[c] = c;
  for (size_t i = 0; i < path.size(); ++i) narrow(includes, candidates, i);
  return !candidates.empty();
}

NimboStatus EnumerateHiveList(const HiveCollector& callback) {
  winemu::HKEY list = nullptr;
  const uint32_t opened = OpenKeyIterative(
      nullptr, kHiveList, winemu::KEY_QUERY_VALUE | winemu::KEY_ENUMERATE_SUB_KEYS, &list);
  if (opened != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "OpenKeyIterative for hivelist failed: %d",
                static_cast<int>(opened));
    return TK_UNIT_FAIL(kUnit, kStatusFailedToOpenRegistryKey);
  }
  // The longest name is counted in characters without its terminator, the longest data in bytes.
  // That is why the buffers below add one to the first and halve the second before adding one: 50
  // bytes of data get 26 characters, or 52 bytes.
  DWORD count = 0;
  DWORD longest_name = 0;
  DWORD longest_data = 0;
  DWORD rc = winemu::RegQueryInfoKeyW(list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &count, &longest_name, &longest_data, nullptr, nullptr);
  NimboStatus result = kStatusSuccess;
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW for hivelist failed: %d", static_cast<int>(rc));
    result = TK_UNIT_FAIL(kUnit, kStatusRegistryKeyQueryFailed);
    // A count of 0 skips the loop but still reaches CloseKey, so the key is closed on this path
    // too.
    count = 0;
  }
  for (DWORD i = 0; i < count; ++i) {
    std::vector<char16_t> name(longest_name + 1);
    std::vector<char16_t> data(longest_data / 2 + 1);
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size() * 2);
    rc = winemu::RegEnumValueW(list, i, name.data(), &name_length, nullptr, &type, data.data(),
                               &size);
    // The count was taken before the loop, so values may have gone since; running out early is a
    // normal end and no failure.
    if (rc == winemu::ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegEnumValueW failed: %d for hivelist", static_cast<int>(rc));
      // A bad entry is remembered and skipped, so the remaining hives are still reported. The
      // latest failure is what the caller gets.
      result = kStatusRegistryKeyQueryFailed;
      continue;
    }
    if (type != winemu::REG_SZ) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected value type: %u for hive list", type);
      result = kStatusFailedToGetRegistryKeyType;
      continue;
    }
    // RegEnumValueW returns the size in bytes, and registry strings may be stored with or without
    // a terminator. One trailing null is removed so that the path can be compared and extended.
    WString file(data.data(), size / 2);
    if (!file.empty() && file.back() == 0) file.pop_back();
    // A failure from the callback becomes the result but does not end the enumeration; only
    // kStatusCanceled does, and it is returned as the result.
    const NimboStatus called = callback(WString(name.data(), name_length), file);
    if (called != kStatusSuccess) result = called;
    if (called == kStatusCanceled) break;
  }
  CloseKey(list);
  return result;
}

// ---- CRegistryRollback -----------------------------------------------------------

CRegistryRollback::CRegistryRollback(WStringView volume, KeyPatterns exclude_keys,
                                     KeyPatterns include_keys, ValuePatternLists exclude_values,
                                     ValuePatternLists include_values,
                                     std::unique_ptr<IKeysMetatadataStore> store,
                                     std::shared_ptr<CEventBroadcast> broadcast)
    : excludeKeys_(std::move(exclude_keys)),
      includeKeys_(std::move(include_keys)),
      excludeValues_(std::move(exclude_values)),
      includeValues_(std::move(include_values)),
      keysStore_(std::move(store)),
      timeChangeBroadcast_(std::move(broadcast)) {
  // Each step below runs only while status is still success, so the first failure is the one
  // reported and the later steps are skipped.
  NimboStatus status = EnableRollbackPrivileges();
  if (status == kStatusSuccess && (includeKeys_.size() != includeValues_.size() ||
                                   includeKeys_.size() != excludeValues_.size())) {
    status = kStatusUnexpectedFailure;
  }
  if (status == kStatusSuccess) {
    status = keysStore_ ? keysStore_->GetStatus() : kStatusUnexpectedFailure;
  }
  if (status == kStatusSuccess) {
    status = timeChangeBroadcast_ ? timeChangeBroadcast_->GetStatus() : kStatusUnexpectedFailure;
  }
  if (status == kStatusSuccess) {
    // With a frequency of 0 or less, CounterElapsed would answer 0 and the ordinary passing of
    // time would look like a clock jump.
    counterFrequency_ = winemu::GetClock().PerformanceFrequency();
    if (counterFrequency_ <= 0) status = kStatusFailedToInitialize;
  }
  if (status == kStatusSuccess) {
    volumeDevices_ = RollbackUtils::QueryDosDeviceNames(volume);
    if (volumeDevices_.empty()) status = kStatusFailedToInitialize;
  }
  if (status == kStatusSuccess) {
    timeChangeEvent_ = winemu::CreateEventW(nullptr, false, false, nullptr);
    unloadEvent_ = winemu::CreateEventW(nullptr, false, false, nullptr);
    if (timeChangeEvent_ == nullptr || unloadEvent_ == nullptr) {
      TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailedToInitialize, winemu::GetLastError());
      status = kStatusFailedToInitialize;
    }
  }
  if (status == kStatusSuccess) status = timeChangeBroadcast_->Subscribe(timeChangeEvent_);
  if (status == kStatusSuccess) {
    // Read after the subscription: a clock change between the two leaves the event set and
    // measures as about 0. In the opposite order, a change in between would go unnoticed until the
    // next one.
    startTime_ = winemu::GetClock().SystemTimeAsFileTime();
    startCounter_ = winemu::GetClock().PerformanceCounter();
  }
  // Everything acquired so far is released here, because the destructor returns at once for a
  // coordinator whose status is not success.
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    status_ = status;
    if (timeChangeBroadcast_) (void)timeChangeBroadcast_->Unsubscribe(timeChangeEvent_);
    timeChangeBroadcast_.reset();
    if (timeChangeEvent_) (void)winemu::CloseHandle(timeChangeEvent_);
    if (unloadEvent_) (void)winemu::CloseHandle(unloadEvent_);
    timeChangeEvent_ = unloadEvent_ = nullptr;
    if (keysStore_) {
      const NimboStatus cleared = keysStore_->Clear();
      if (cleared != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, cleared);
    }
    return;
  }
  // The baseline: every included key that exists now is unchanged until
  // its last-write time moves. No other thread of this coordinator exists
  // yet.
  (void)TraverseKey(nullptr, u"\\Registry", winemu::KEY_QUERY_VALUE, WalkExclusions(), includeKeys_,
                    false, MakeBaselineUpdate(*keysStore_));
  // Mount points an earlier run left behind; the unload task retries what
  // stays.
  unloadPending_.store(UnloadMountedHives() != kStatusSuccess);
  // Must be set before the waits are registered, as MeasureClockChange may run on another thread
  // as soon as its wait exists. An event set during the baseline walk stays signalled and is
  // measured then, from the start readings.
  prevTime_ = startTime_;
  prevCounter_ = startCounter_;
  EventWaiter& waiter = EventWaiter::Process();
  if (waiter.Register(
          "RegRollbackTimeChange", timeChangeEvent_, [this] { MeasureClockChange(); },
          &timeChangeWait_) != kStatusSuccess ||
      waiter.Register(
          "RegRollbackUnload", unloadEvent_, [this] { ScheduleUnloads(); }, &unloadWait_) !=
          kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  // The pass above ran before the unload wait existed and does not set the event, so the task is
  // scheduled directly.
  if (unloadPending_.load()) ScheduleUnloads();
  status_ = kStatusSuccess;
}

CRegistryRollback::~CRegistryRollback() {
  // The constructor's failure path has already closed the events and cleared the store.
  if (status_ != kStatusSuccess) {
    status_ = kStatusCompleted;
    return;
  }
  // A clock-change walk in progress hurries; after the waits and the task
  // end, nothing of this coordinator runs on their threads.
  stopping_.store(true, std::memory_order_release);
  NimboStatus unsubscribed = timeChangeBroadcast_->Unsubscribe(timeChangeEvent_);
  timeChangeBroadcast_.reset();
  // The waits end before the task does, since ScheduleUnloads runs from one of them and could
  // otherwise add a task after the removal below.
  EventWaiter::Process().Unregister(timeChangeWait_);
  EventWaiter::Process().Unregister(unloadWait_);
  SharedTimer::TaskId task = 0;
  {
    // The id is taken under the lock, but Remove is called without it: Remove waits for a run in
    // progress, and that run takes this same lock in UnloadPass, so holding it here would
    // deadlock. With unloadTask_ at 0, such a run leaves the removal to this thread.
    std::lock_guard<std::mutex> hold(unloadTaskLock_);
    task = unloadTask_;
    unloadTask_ = 0;
  }
  if (task != 0) SharedTimer::Process().Remove(task);
  // The stop's own pass, as a mount point left now would stay until the next start.
  {
    std::lock_guard<std::mutex> hold(rollbackLock_);
    unloadPending_.store(UnloadMountedHives() != kStatusSuccess);
  }
  const NimboStatus cleared = keysStore_->Clear();
  if (cleared != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, cleared);
  (void)winemu::CloseHandle(timeChangeEvent_);
  (void)winemu::CloseHandle(unloadEvent_);
  status_ = kStatusCompleted;
  if (unsubscribed != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, unsubscribed);
}

KeyPatterns CRegistryRollback::WalkExclusions() {
  std::lock_guard<std::mutex> hold(patternsLock_);
  // The prefix pattern added to the copy covers every mount point by name, including one that
  // RollbackHive has loaded but not yet added to excludeKeys_.
  KeyPatterns patterns = excludeKeys_;
  patterns.push_back(
      SplitKeyPath(WString(u"\\REGISTRY\\USER\\") + kMountPointPrefix + WString(u"*")));
  return patterns;
}

void CRegistryRollback::MeasureClockChange() {
  // The clock and the counter are read back to back, as one instant.
  const uint64_t now = winemu::GetClock().SystemTimeAsFileTime();
  const int64_t counter = winemu::GetClock().PerformanceCounter();
  const int64_t delta = ClockJump(prevTime_, prevCounter_, now, counter, counterFrequency_);
  TK_UNIT_LOG(kUnit, kLogDebug, "Delta: %lld", static_cast<long long>(delta));
  // The delta is in 100-ns units, so 10000 is 1 ms: 4000 (0.4 ms) is ignored, while 25000 (2.5 ms)
  // shifts the store.
  if (delta > 10000 || delta < -10000) OnTimeChange(delta, now);
  // The reference moves on even when the jump was ignored, so each measurement covers only the
  // time since the last event.
  prevTime_ = now;
  prevCounter_ = counter;
}

void CRegistryRollback::ScheduleUnloads() {
  std::lock_guard<std::mutex> hold(unloadTaskLock_);
  // A task already scheduled makes its next pass within the second.
  if (unloadTask_ != 0 || stopping_.load(std::memory_order_acquire)) return;
  SharedTimer::TaskId task = 0;
  if (SharedTimer::Process().Add(
          "RegRollbackUnload", kUnloadPeriodMilliseconds, [this] { UnloadPass(); }, &task) !=
      kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    return;
  }
  // Stored under the lock that UnloadPass also takes, so a first pass cannot look at the id before
  // it is set.
  unloadTask_ = task;
}

void CRegistryRollback::UnloadPass() {
  {
    // rollbackLock_ keeps the pass from unloading a hive that a rollback is restoring from. It is
    // released before unloadTaskLock_ is taken, so the two are never held together.
    std::lock_guard<std::mutex> hold(rollbackLock_);
    unloadPending_.store(UnloadMountedHives() != kStatusSuccess);
  }
  std::lock_guard<std::mutex> hold(unloadTaskLock_);
  // A rollback that left a mount point since the pass set the flag before
  // its event: the task stays for it.
  if (unloadPending_.load() || unloadTask_ == 0) return;
  SharedTimer::Process().Remove(unloadTask_);  // from the task: only unschedules it
  // A mount point left just after the test above is not forgotten: the rollback sets unloadEvent_
  // after the flag, and ScheduleUnloads then finds 0 here and adds a new task.
  unloadTask_ = 0;
}

bool CRegistryRollback::UnloadsScheduledForTesting() {
  std::lock_guard<std::mutex> hold(unloadTaskLock_);
  return unloadTask_ != 0;
}

void CRegistryRollback::OnTimeChange(int64_t delta, uint64_t now) {
  // The walk reads a copy of the exclusions, so a rollback that adds and
  // removes its mount pattern meanwhile never races it.
  const KeyPatterns excludes = WalkExclusions();
  // Held for the whole walk, so another holder of the store's mutex never sees the records half
  // shifted. The patterns lock is already released by now.
  std::lock_guard<std::mutex> hold(keysStore_->mutex());
  (void)TraverseKey(nullptr, u"\\Registry", winemu::KEY_QUERY_VALUE, excludes, includeKeys_, false,
                    MakeClockChangeUpdate(*keysStore_, delta, now, stopping_));
}

// Takes no lock itself. UnloadPass and the destructor call it with rollbackLock_ held, and the
// constructor calls it before its waits and task exist.
NimboStatus CRegistryRollback::UnloadMountedHives() {
  DWORD count = 0;
  DWORD rc =
      winemu::RegQueryInfoKeyW(winemu::HKEY_USERS, nullptr, nullptr, nullptr, &count, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: HKU", static_cast<int>(rc));
    return TK_UNIT_FAIL(kUnit, kStatusRegistryKeyQueryFailed);
  }
  NimboStatus result = kStatusSuccess;
  for (DWORD i = 0; i < count; ++i) {
    char16_t name[256];
    // Key names have at most 255 characters, so 256 leaves room for the terminator. The call
    // overwrites length, hence the reset on each round.
    DWORD length = 256;
    rc = winemu::RegEnumKeyExW(winemu::HKEY_USERS, i, name, &length, nullptr, nullptr, nullptr,
                               nullptr);
    if (rc == winemu::ERROR_NO_MORE_ITEMS) continue;
    if (rc != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegEnumKeyExW failed: %d for key: HKU", static_cast<int>(rc));
      result = kStatusRegistryKeyQueryFailed;
      continue;
    }
    if (!StartsWithAscii(WStringView(name, length), kMountPointPrefix)) continue;
    rc = winemu::RegUnLoadKeyW(winemu::HKEY_USERS, name);
    if (rc != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegUnLoadKeyW failed: %d for key: %S", static_cast<int>(rc),
                  name);
      // The pass goes on, so one hive that is still in use does not keep the others mounted.
      result = kStatusFailedToDeleteRegistryKey;
    }
  }
  return result;
}

NimboStatus CRegistryRollback::Rollback(WStringView snapshot_device, uint64_t reference_time,
                                        int64_t window, bool dry_run, uint64_t limit,
                                        std::vector<SKeyChangeDescriptor>& changes) {
  if (status_ != kStatusSuccess) return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize);
  TK_UNIT_LOG(kUnit, kLogDebug, "Starting registry rollback");
  // Held until all hives are done, so rollbacks run one at a time and the unload task waits.
  std::lock_guard<std::mutex> hold(rollbackLock_);
  HiveMap hives;
  NimboStatus result = EnumerateHiveList(
      MakeHiveCollector(hives, [this](const WString& key) { return MatchKeyFilters(*this, key); }));
  // Hives collected before an enumeration failure are still rolled back, and one hive's failure
  // does not stop the next. All of them append to the same changes list, so limit applies to the
  // total.
  for (const auto& [hiveKey, hiveFile] : hives) {
    const NimboStatus rc = RollbackHive(hiveKey, hiveFile, snapshot_device, reference_time, window,
                                        dry_run, limit, changes);
    if (rc != kStatusSuccess) {
      TK_UNIT_TRACE_SET(kUnit, rc);
      result = rc;
    }
  }
  return result;
}

NimboStatus CRegistryRollback::RollbackHive(const WString& hive_key, const WString& hive_file,
                                            WStringView snapshot_device, uint64_t reference_time,
                                            int64_t window, bool dry_run, uint64_t limit,
                                            std::vector<SKeyChangeDescriptor>& changes) {
  WString snapshot_hive;
  for (const WString& device : volumeDevices_) {
    if (StartsWithAscii(hive_file, device)) {
      // Swaps the device prefix and keeps the rest. With device \Device\HarddiskVolume2, the file
      // \Device\HarddiskVolume2\Windows\System32\config\SOFTWARE becomes the snapshot device
      // followed by \Windows\System32\config\SOFTWARE. A hive file on none of the volume's devices
      // leaves the string empty and fails this hive.
      snapshot_hive = WString(snapshot_device) + hive_file.substr(device.size());
      break;
    }
  }
  if (snapshot_hive.empty() || snapshot_device.empty()) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Hive %S points to unknown device: %S", hive_key.c_str(),
                hive_file.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  winemu::UUID uuid{};
  const int32_t made = winemu::UuidCreate(&uuid);
  // A local-only UUID is unique on this machine, which is enough for a key name under its own
  // HKEY_USERS.
  if (made != winemu::RPC_S_OK && made != 1824 /* RPC_S_UUID_LOCAL_ONLY */) {
    TK_UNIT_LOG(kUnit, kLogDebug, "UuidCreate failed: %d", made);
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  uint8_t bytes[16];
  static_assert(sizeof(uuid) == 16);
  std::memcpy(bytes, &uuid, 16);
  const WString mount_name = WString(kMountPointPrefix) + GuidToString(bytes);
  TK_UNIT_LOG(kUnit, kLogDebug, "Mounting hive: %S under HKU\\%S", snapshot_hive.c_str(),
              mount_name.c_str());
  DWORD rc = winemu::RegLoadKeyW(winemu::HKEY_USERS, mount_name.c_str(), snapshot_hive.c_str());
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegLoadKeyW failed: %d for hive: %S and key: %S",
                static_cast<int>(rc), snapshot_hive.c_str(), mount_name.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToOpenOrCreateRegistryKey);
  }
  // The hive is loaded from here on, so failures are kept in result instead of returned: every
  // path must reach RegUnLoadKeyW below.
  NimboStatus result = kStatusSuccess;
  winemu::HKEY mounted = nullptr;
  rc = winemu::RegOpenKeyExW(winemu::HKEY_USERS, mount_name.c_str(),
                             winemu::REG_OPTION_BACKUP_RESTORE, winemu::KEY_QUERY_VALUE, &mounted);
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegOpenKeyExW failed: %d for key: HKU\\%S", static_cast<int>(rc),
                mount_name.c_str());
    result = kStatusFailedToOpenRegistryKey;
  }
  const WString mounted_path = mounted ? GetKeyName(mounted) : WString();
  if (result == kStatusSuccess && mounted_path.empty()) {
    result = kStatusFailureInAnExternalSoftwareComponent;
  }
  if (result == kStatusSuccess) {
    {
      // The mount point is kept out of every walk while it exists. Split as
      // the configured patterns are, so that its first component is the
      // root with its backslash and the pattern really covers the mount.
      std::lock_guard<std::mutex> patterns(patternsLock_);
      excludeKeys_.push_back(MountExclusionPattern(mounted_path));
    }
    KeyRestoreRequest request;
    request.livePath = hive_key;
    request.snapshotPath = mounted_path;
    request.store = keysStore_.get();
    request.windowEnd = reference_time;
    request.window = window;
    // The request points at the live list, mount pattern included. Reading it without
    // patternsLock_ is sound because the list changes only in this method, under the rollbackLock_
    // that Rollback holds; the patterns lock is for WalkExclusions on other threads.
    request.excludeKeys = &excludeKeys_;
    request.includeKeys = &includeKeys_;
    request.excludeValues = &excludeValues_;
    request.includeValues = &includeValues_;
    request.dryRun = dry_run;
    request.maxChanges = limit;
    result = RollbackKeys(request, changes);
    std::lock_guard<std::mutex> patterns(patternsLock_);
    // Removes the mount pattern added above. It is still the last entry, since no other rollback
    // can have added one meanwhile.
    excludeKeys_.pop_back();
  }
  // Closed before the unload, because a hive cannot be unloaded while a key in it is open.
  if (mounted) winemu::RegCloseKey(mounted);
  rc = winemu::RegUnLoadKeyW(winemu::HKEY_USERS, mount_name.c_str());
  if (rc != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegUnLoadKeyW failed: %d for key: %S", static_cast<int>(rc),
                mount_name.c_str());
    // Replaces even a successful restore's result; the descriptors already in changes stay there.
    result = kStatusFailedToDeleteRegistryKey;
    // The unload task retries it once a second until it is gone.
    unloadPending_.store(true);
    (void)winemu::SetEvent(unloadEvent_);
  }
  return result;
}

}  // namespace RollbackRegistry
