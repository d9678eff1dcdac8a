// ResponseActions: the "responseActions" feature as its action kinds see it.
// One process-wide record holds the settings the policy gives the actions,
// the one wake object every thread of the feature sleeps on, a work group
// per action kind (its lock and the kind's own operations), the management
// agent's process id and the canceled-actions registry. The feature starts
// nine named worker threads at its first configuration; each serves one
// role (process or upload) of one kind. A kind joins by installing its
// operations (InstallKind) in its slot; until it does, its threads only
// wait out their one-second passes. A kind's threads end once it has held
// nothing (and no response waits for the agent id) for five passes in a
// row, and the next action the kind takes in starts them again (WakeKind):
// a host without actions keeps none of them. The feature lists every
// action that any kind holds and cancels one by id wherever it is.
//
// Callers: the plugin core (Start, Stop), the policy manager (the
// "responseActions" section callback), the agent link (the agent's process
// id, the action intake through the kinds' handlers), the local command
// channel (ListActions, CancelAction) and the action kinds.
//
// Thread-safety: stopping is an atomic written once; the settings and the
// agent's pid are under settingsLock; each work group has its own
// re-entrant lock, and CancelAction and ListActions take one at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "policy/settings/management_server_settings.h"

namespace ResponseActions {

// The work groups, in the order the feature holds them.
enum class Kind : uint32_t {
  kGetFile = 0,
  kExecute = 1,
  kUpload = 2,
  kScan = 3,
  kMemoryDump = 4,
  kRunscript = 5,
};
inline constexpr size_t kKindCount = 6;

// What a worker thread does for its kind.
enum class ThreadRole : uint32_t { kProcess = 0, kUpload = 1 };

// One known action as the listing returns it.
struct ActionSummary {
  std::string id;
  std::string state;  // the transaction state's display name
  std::string comment;
  std::string type;  // the command name
};

// The settings the "responseActions" section gives the actions; every
// configuration copies them all again under settingsLock.
struct Settings {
  PolicyMaristoConfig::MaristoConfig maristo;  // TLS, base URLs, API key
  uint64_t actionTimeoutSeconds = 0;
  uint32_t getFileParallelUploads = 0;
  uint32_t uploadParallelDownloads = 0;
  uint32_t runscriptParallelDownloads = 0;
  uint32_t getFileUploadStreams = 0;
  uint32_t uploadDownloadStreams = 0;
  uint32_t runscriptDownloadStreams = 0;
  bool uploadNoHttpRanges = false;
  bool runscriptNoHttpRanges = false;
  uint64_t getFileCountLimit = 0;
  uint64_t getFileTotalBytesLimit = 0;
  uint32_t getFileDepthLimit = 0;
  uint32_t maxPendingGetFile = 0;
  uint32_t maxPendingExecute = 0;
  uint32_t maxPendingMemorydump = 0;
  uint32_t maxPendingUpload = 0;
  uint32_t maxPendingRunscript = 0;
  uint32_t maxPendingScan = 0;
};

// The operations an action kind gives the feature. Every call but
// RunThread is made with the kind's work-group lock held.
class KindOps {
 public:
  virtual ~KindOps() = default;
  // The command name ("scan"), also the name of the kind's state directory.
  virtual const std::string& Command() const = 0;
  // The body of one worker thread of the kind: resumes (process role),
  // then loops until the feature stops, waiting with WaitPass between
  // passes; joins the job threads it started before it returns.
  virtual void RunThread(ThreadRole role) = 0;
  // Appends one summary per transaction the kind holds.
  virtual NimboStatus List(std::vector<ActionSummary>& out) = 0;
  // Cancels the action when the kind holds it: kStatusCanceled,
  // kStatusForceCanceled or kStatusCanceling when it did, kStatusNotFound when
  // the kind does not hold it.
  virtual NimboStatus Cancel(const std::string& action_id, bool force,
                             const std::string& canceled_by) = 0;
  // Whether the kind holds any transaction (waiting, running or to send):
  // while it does, its threads keep working. The default never lets them
  // end.
  virtual bool HasWork() const { return true; }
};

// One work group: its lock and the operations of the kind installed there.
struct KindQueue {
  Mutex::CriticalSectionLock lock;
  std::shared_ptr<KindOps> ops;  // under lock; empty until the kind installs itself
  bool resumed = false;          // under lock: the stored transactions were loaded
};

// The canceled-actions registry: target action id -> the cancel that named
// it and the second its entry expires. Lookups leave the recency order
// as it is; the expiry is read only by the cancel action's purge.
struct CanceledAction {
  std::string cancelId;
  int64_t expiresAt = 0;  // seconds since 1970
};
class CanceledActions : public LruCache<std::string, CanceledAction> {
  using Base = LruCache<std::string, CanceledAction>;

 public:
  static constexpr uint64_t kCapacity = 100;
  explicit CanceledActions(const char* owner_file = __builtin_FILE(),
                           unsigned owner_line = __builtin_LINE())
      : Base(kCapacity, owner_file, owner_line) {}

  using Base::Put;
  // Counts a hit or a miss; the recency order does not change.
  NimboStatus Get(const std::string& key, CanceledAction& out) {
    Mutex::LockGuard hold(this->lock_);
    return this->GetLocked(key, out, false);
  }
  void Erase(const std::string& key);
  // The keys whose expiry is at or before `now`, most recent first.
  std::vector<std::string> ExpiredKeys(int64_t now);
};

// The process-wide record of the feature.
struct FeatureState {
  FeatureState();
  std::atomic<bool> stopping{false};
  Mutex::CriticalSectionLock settingsLock;
  Settings settings;  // under settingsLock
  // The only sleep object of the feature's threads: its stop is final, and
  // nothing sets its wake flag, so a wait on it ends after its time-out or
  // at the stop.
  std::unique_ptr<Mutex::WakeableWait> wake;
  std::array<KindQueue, kKindCount> kinds;
  int32_t agentPid = -1;  // under settingsLock
  CanceledActions actionRetry;
};

FeatureState& State();
KindQueue& Queue(Kind kind);
bool IsStopping();

// ---- The plugin ---------------------------------------------------------

const char* PluginName();  // "responseActions"
// Prepares the response-actions directory, registers for the agent's
// process id and the "responseActions" section, the "cancel" action and
// the already-canceled check. The threads start at the first
// configuration. 0, or the section registration's status (after Stop).
NimboStatus Start();
// Stops and joins every worker thread, leaves the agent link's registry and
// empties the canceled-actions registry. Transactions stay in memory and
// on disk for the next start.
void Stop();
// The "responseActions" section callback; always 0.
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
void OnAgentPid(int32_t pid);
int32_t AgentPid();
// Starts the worker threads still in the created state: 0, or the status of
// the last one that failed.
NimboStatus StartWorkerThreads();
// The settings as one consistent copy.
Settings CopySettings();

// ---- Cross-kind services ---------------------------------------------------

// Appends the actions of every kind in the order get-file, upload,
// execute, scan, memory-dump, runscript.
NimboStatus ListActions(std::vector<ActionSummary>& out);
// Cancels the action wherever a kind holds it (get-file, upload, execute,
// runscript, scan, memory-dump): kStatusCanceled, kStatusForceCanceled,
// kStatusCanceling; kStatusNotFound when no kind holds it;
// kStatusInvalidParameter for an empty id.
NimboStatus CancelAction(const std::string& action_id, bool force, const std::string& canceled_by);

// ---- For the kinds ---------------------------------------------------------

// Installs (null removes) the operations of the kind in `slot`. Its threads
// pick them up at their next pass (started again when they had ended).
void InstallKind(Kind slot, std::shared_ptr<KindOps> ops);
// The loop condition of a worker thread of `kind`, asked once a pass:
// false once the feature stops, and false (the thread then ends) once the
// kind has held nothing and no response has waited for the agent id for
// five passes in a row. Takes the kind's lock. Asked on any other thread it
// is only the stop.
bool KeepWorking(Kind kind);
// Starts again the threads of `kind` that ended idle (one that is ending
// goes on), for work the kind has just taken in; the threads of the first
// configuration are not started early. Any thread, the kind's lock held or
// not; nothing after the stop.
void WakeKind(Kind kind);
// True once for the kind's process thread after each start of the
// feature: it loads the stored transactions then. REQUIRES: the kind's lock.
bool TakeResume(KindQueue& queue);
// One pause between two passes of a worker thread: up to 1000 ms on the
// wake object (at once after the stop), then the wake flag is cleared. Held
// action responses are sent first when their agent id has become known.
void WaitPass();

// The free-disk-space check of the agent's volume, implemented once by the
// program over the host metadata's thresholds. Called on the feature's
// threads and the configuration's without any lock of the feature.
class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // True when `needed_bytes` more would take the volume below the
  // configured thresholds (0: whether it is below them now).
  virtual bool IsLow(uint64_t needed_bytes) = 0;
};
// Installs (or, with null, removes) the check; returns the previous one.
// Without one the volume counts as having room.
std::shared_ptr<DiskSpace> SetDiskSpace(std::shared_ptr<DiskSpace> disk_space);
// The check itself (false without one installed).
bool IsDiskSpaceLow(uint64_t needed_bytes);

// The thread objects, for tests: name and state of each of the nine.
std::vector<std::pair<std::string, ThreadState>> WorkerThreadStatesForTesting();
// Makes the next start of the thread named `name` fail (tests only; empty
// name: none).
void FailThreadStartForTesting(const std::string& name);
// How many idle passes end a kind's threads (0: they never end, as after
// ResetForTesting). Tests only.
void SetIdlePassesForTesting(uint32_t passes);
// Back to the record of a new process: no kinds, new threads, empty
// registry, stopping cleared, settings empty. REQUIRES: Stop ran (or the
// feature never started). Tests only.
void ResetForTesting();

}  // namespace ResponseActions
