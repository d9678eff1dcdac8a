// The "responseActions" plugin: its process-wide record, start and stop,
// the section callback, the nine worker threads (ended while their kind is
// idle, started again by its next action) and the listing and cancelling
// across kinds.
#include "responseactions/feature_state.h"

#include <mutex>
#include <utility>

#include "agent/agent_comms.h"
#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "responseactions/action_response.h"
#include "responseactions/cancel_action.h"
#include "responseactions/command/execute_kind.h"
#include "responseactions/command/runscript_action.h"
#include "responseactions/files/upload_action.h"
#include "responseactions/getfile/getfile_kind.h"
#include "responseactions/memorydump/memory_dump_action.h"
#include "responseactions/process/process_operation.h"
#include "responseactions/scan/scan_action.h"

namespace ResponseActions {
namespace {

constexpr char kPluginName[] = "responseActions";
constexpr char kSectionName[] = "responseActions";
constexpr uint32_t kPassMilliseconds = 1000;
// Idle passes in a row that end a kind's threads.
constexpr uint32_t kIdlePasses = 5;

// One of the nine worker threads: its kind and its role.
struct Worker {
  const char* name;
  Kind kind;
  ThreadRole role;
  const char* command;  // as the failure line names the kind
};

// In the order the threads are started.
constexpr Worker kWorkers[] = {
    {"responseActionsGetFileUploadThread", Kind::kGetFile, ThreadRole::kUpload, "get-file"},
    {"responseActionsGetFileProcessThread", Kind::kGetFile, ThreadRole::kProcess, "get-file"},
    {"responseActionsExecuteUploadThread", Kind::kExecute, ThreadRole::kUpload, "execute"},
    {"responseActionsExecuteProcessThread", Kind::kExecute, ThreadRole::kProcess, "execute"},
    {"responseActionsPutFileProcessThread", Kind::kUpload, ThreadRole::kProcess, "upload"},
    {"responseActionsMemorydumpProcessThread", Kind::kMemoryDump, ThreadRole::kProcess,
     "memory-dump"},
    {"responseActionsScanThread", Kind::kScan, ThreadRole::kProcess, "scan"},
    {"responseActionsRunscriptUploadThread", Kind::kRunscript, ThreadRole::kUpload, "runscript"},
    {"responseActionsRunscriptProcessThread", Kind::kRunscript, ThreadRole::kProcess, "runscript"},
};
constexpr size_t kWorkerCount = sizeof(kWorkers) / sizeof(kWorkers[0]);
// The join order differs from the start order in scan and memory-dump.
constexpr size_t kJoinOrder[kWorkerCount] = {0, 1, 2, 3, 4, 6, 5, 7, 8};

// The life of one worker beside its Thread object, under g_workers_lock.
struct WorkerLife {
  bool running = false;  // started, and its routine has not decided to return
  bool ending = false;   // it found its kind idle and is leaving RunThread
  bool again = false;    // work came while it was ending: it runs once more
};

struct Threads {
  std::array<std::unique_ptr<Thread>, kWorkerCount> threads;
  std::array<WorkerLife, kWorkerCount> lives;
  Threads() { Rebuild(); }
  void Rebuild() {
    for (size_t i = 0; i < kWorkerCount; ++i) {
      threads[i] = std::make_unique<Thread>(kWorkers[i].name, kThreadPriorityNormal);
      lives[i] = WorkerLife();
    }
  }
};

Threads& WorkerThreads() {
  static auto* threads = new Threads();
  return *threads;
}

// Serialises the starts and ends of the worker threads (after a kind's lock
// when both are held; a worker's Join is never waited for under a kind's lock
// that the worker still needs: it has left RunThread by then).
std::mutex g_workers_lock;
std::atomic<uint32_t> g_idle_passes{kIdlePasses};
// The worker the calling thread is (null on any other thread), and its idle
// passes in a row.
thread_local const Worker* t_worker = nullptr;
thread_local uint32_t t_idle_passes = 0;

size_t IndexOf(const Worker& worker) { return static_cast<size_t>(&worker - kWorkers); }

Mutex::Installed<DiskSpace>& InstalledDiskSpace() {
  static auto* const installed = new Mutex::Installed<DiskSpace>();
  return *installed;
}
Mutex::SrwLock g_fail_lock;
std::string g_fail_thread;  // under g_fail_lock

uint32_t WorkerRoutine(void* context) {
  const Worker& worker = *static_cast<const Worker*>(context);
  t_worker = &worker;
  KindQueue& queue = Queue(worker.kind);
  for (;;) {
    t_idle_passes = 0;
    while (KeepWorking(worker.kind)) {
      std::shared_ptr<KindOps> ops;
      {
        Mutex::LockGuard hold(queue.lock);
        ops = queue.ops;
      }
      if (ops) {
        ops->RunThread(worker.role);
        break;
      }
      WaitPass();
    }
    std::lock_guard workers(g_workers_lock);
    WorkerLife& life = WorkerThreads().lives[IndexOf(worker)];
    if (life.again && !IsStopping()) {
      life = WorkerLife{true, false, false};
      continue;
    }
    life = WorkerLife();
    return 0;
  }
}

// Starts the worker's thread (Created). REQUIRES: g_workers_lock.
NimboStatus StartWorkerLocked(size_t index) {
  Thread& thread = *WorkerThreads().threads[index];
  WorkerLife& life = WorkerThreads().lives[index];
  life = WorkerLife{true, false, false};
  const NimboStatus status = thread.Start(&WorkerRoutine, const_cast<Worker*>(&kWorkers[index]));
  if (status != kStatusSuccess) life = WorkerLife();
  return status;
}

void LogStartFailure(size_t index, NimboStatus status) {
  TK_LOG(kLogError, "Failed to start '%s' Response Actions %sthread (%s)", kWorkers[index].command,
         kWorkers[index].role == ThreadRole::kUpload ? "upload " : "", NimboStatusToString(status));
}

// The policy response status of a failed thread start.
Response::ActionStatus ThreadFailureStatus(NimboStatus status) {
  if (status <= -10000) return Response::kActionWarning;
  if (status == kStatusNotSupported) return Response::kActionUnsupported;
  return Response::kActionFailure;
}

}  // namespace

// ---- The registry of canceled actions ------------------------------------

void CanceledActions::Erase(const std::string& key) {
  Mutex::LockGuard hold(this->lock_);
  auto indexed = this->index_.find(key);
  if (indexed == this->index_.end()) return;
  if (indexed->second == this->list_.end()) {
    (void)this->Inconsistent();
    return;
  }
  this->list_.erase(indexed->second);
  this->index_.erase(indexed);
}

std::vector<std::string> CanceledActions::ExpiredKeys(int64_t now) {
  Mutex::LockGuard hold(this->lock_);
  std::vector<std::string> keys;
  for (const auto& entry : this->list_) {
    if (now >= entry.second.expiresAt) keys.push_back(entry.first);
  }
  return keys;
}

// ---- The record ----------------------------------------------------------

FeatureState::FeatureState()
    : wake(std::make_unique<Mutex::WakeableWait>(Mutex::WakeableWait::FinalStop{})) {}

FeatureState& State() {
  static auto* state = new FeatureState();
  return *state;
}

KindQueue& Queue(Kind kind) { return State().kinds[static_cast<size_t>(kind)]; }

bool IsStopping() { return State().stopping.load(std::memory_order_seq_cst); }

void WaitPass() {
  if (ResponseActionsCommon::HeldResponseCount() != 0) {
    (void)ResponseActionsCommon::SendHeldResponses();
  }
  Mutex::WakeableWait& wake = *State().wake;
  (void)wake.WaitMilliseconds(kPassMilliseconds);
  wake.Reset();  // the wake flag only: the stop is final
}

void InstallKind(Kind slot, std::shared_ptr<KindOps> ops) {
  KindQueue& queue = Queue(slot);
  bool installed = false;
  {
    Mutex::LockGuard hold(queue.lock);
    installed = ops != nullptr;
    queue.ops = std::move(ops);
  }
  if (installed) WakeKind(slot);
}

bool KeepWorking(Kind kind) {
  if (IsStopping()) return false;
  const uint32_t limit = g_idle_passes.load();
  if (t_worker == nullptr || t_worker->kind != kind || limit == 0) return true;
  KindQueue& queue = Queue(kind);
  Mutex::LockGuard hold(queue.lock);
  if ((queue.ops && queue.ops->HasWork()) || ResponseActionsCommon::HeldResponseCount() != 0) {
    t_idle_passes = 0;
    return true;
  }
  if (++t_idle_passes < limit) return true;
  // Decided under the kind's lock: an action taken in after this finds the
  // worker ending and has it run again.
  std::lock_guard workers(g_workers_lock);
  WorkerThreads().lives[IndexOf(*t_worker)].ending = true;
  return false;
}

void WakeKind(Kind kind) {
  std::lock_guard workers(g_workers_lock);
  if (IsStopping()) return;
  Threads& all = WorkerThreads();
  for (size_t i = 0; i < kWorkerCount; ++i) {
    if (kWorkers[i].kind != kind) continue;
    WorkerLife& life = all.lives[i];
    if (life.running) {
      if (life.ending) life.again = true;
      continue;
    }
    Thread& thread = *all.threads[i];
    const ThreadState state = thread.GetState();
    if (state == ThreadState::kCreated) continue;  // the configuration starts it
    // It has left RunThread: its end needs no lock of a kind.
    if (state == ThreadState::kRunning || state == ThreadState::kFinished) (void)thread.Join();
    if (thread.Rearm() != kStatusSuccess) continue;
    const NimboStatus status = StartWorkerLocked(i);
    if (status != kStatusSuccess) LogStartFailure(i, status);
  }
}

bool TakeResume(KindQueue& queue) {
  if (queue.resumed) return false;
  queue.resumed = true;
  return true;
}

std::shared_ptr<DiskSpace> SetDiskSpace(std::shared_ptr<DiskSpace> disk_space) {
  return InstalledDiskSpace().Use(std::move(disk_space));
}

bool IsDiskSpaceLow(uint64_t needed_bytes) {
  const std::shared_ptr<DiskSpace> disk_space = InstalledDiskSpace().Get();
  return disk_space != nullptr && disk_space->IsLow(needed_bytes);
}

// ---- The plugin ------------------------------------------------------------

const char* PluginName() { return kPluginName; }

NimboStatus Start() {
  (void)InstallLib::GetResponseActionsDirectory(true);
  for (KindQueue& queue : State().kinds) {
    Mutex::LockGuard hold(queue.lock);
    queue.resumed = false;
  }
  AgentComms::RegisterPluginCallback(kPluginName, &OnAgentPid);
  const NimboStatus status =
      PolicyConfig::GetInstance().KeepConfigCallback(kSectionName, &OnConfiguration);
  if (status != kStatusSuccess) {
    Stop();
    return TK_FAIL(status);
  }
  Cancel::InstallCancelAction();
  ProcessOperation::Install();
  Scan::Install();
  Memorydump::Install();
  Execute::InstallExecuteAction();
  GetFile::InstallGetFileAction();
  PutFile::InstallUploadAction();
  Runscript::InstallRunscriptAction();
  return kStatusSuccess;
}

void Stop() {
  FeatureState& state = State();
  state.stopping.store(true, std::memory_order_seq_cst);
  state.wake->RequestStop();
  // A raw or kernel dump being waited for ends as interrupted.
  Memorydump::SignalStopping();
  {
    // A start under way has ended; later ones see the stop.
    std::lock_guard workers(g_workers_lock);
  }
  for (const size_t index : kJoinOrder) {
    Thread& thread = *WorkerThreads().threads[index];
    const ThreadState thread_state = thread.GetState();
    if (thread_state == ThreadState::kRunning || thread_state == ThreadState::kFinished) {
      const NimboStatus joined = thread.Join();
      if (joined != kStatusSuccess) TK_TRACE_CLEANUP(joined);
    }
  }
  AgentComms::UnregisterPlugin(kPluginName);
  state.actionRetry.Clear();
}

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& response) {
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  std::string message = "Failed to configure maristo API for response actions";
  Response::ActionStatus status = Response::kActionFailure;
  const auto* section = dynamic_cast<const PolicyConfig::ResponseActionsSection*>(settings.get());
  if (section != nullptr) {
    Settings& out = state.settings;
    out.maristo = section->maristo;
    out.actionTimeoutSeconds = section->actionTimeoutSeconds;
    out.getFileParallelUploads = section->getFileMaxParallelUploads;
    out.uploadParallelDownloads = section->uploadMaxParallelDownloads;
    out.runscriptParallelDownloads = section->runscriptMaxParallelDownloads;
    out.getFileUploadStreams = section->getFileUploadStreamsCount;
    out.uploadDownloadStreams = section->uploadDownloadStreamsCount;
    out.runscriptDownloadStreams = section->runscriptDownloadStreamsCount;
    out.uploadNoHttpRanges = section->uploadDoNotUseHttpRangesV1;
    out.runscriptNoHttpRanges = section->runscriptDoNotUseHttpRangesV1;
    out.getFileCountLimit = section->getFileFileCountLimit;
    out.getFileTotalBytesLimit = section->getFileTotalBytesLimit;
    out.getFileDepthLimit = section->getFileDepthLimit;
    out.maxPendingGetFile = section->getFileMaxPendingActions;
    out.maxPendingExecute = section->executeMaxPendingActions;
    out.maxPendingMemorydump = section->memorydumpMaxPendingActions;
    out.maxPendingUpload = section->uploadMaxPendingActions;
    out.maxPendingRunscript = section->runscriptMaxPendingActions;
    out.maxPendingScan = section->scanMaxPendingActions;

    const NimboStatus started = StartWorkerThreads();
    if (started != kStatusSuccess) {
      message = "Failed to start one or more resources needed to respond to actions";
      status = ThreadFailureStatus(started);
    } else {
      if (IsDiskSpaceLow(0)) {
        TK_LOG(kLogWarning,
               "Disk free space is below configured threshold for response actions. Response "
               "actions that require disk space may fail.");
        message = "Disk free space is below configured threshold for response actions.";
        status = Response::kActionWarning;
      } else {
        message = "Successfully configured response actions";
        status = Response::kActionSuccess;
      }
    }
  }
  Response::SetActionResult(response, Response::kConfigureResponseActions, message, status);
  return kStatusSuccess;
}

void OnAgentPid(int32_t pid) {
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  state.agentPid = pid;
}

int32_t AgentPid() {
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  return state.agentPid;
}

Settings CopySettings() {
  FeatureState& state = State();
  Mutex::LockGuard hold(state.settingsLock);
  return state.settings;
}

NimboStatus StartWorkerThreads() {
  NimboStatus result = kStatusSuccess;
  std::string fail_name;
  {
    Mutex::SrwLockGuard hold(g_fail_lock, Mutex::SrwMode::kShared);
    fail_name = g_fail_thread;
  }
  std::lock_guard workers(g_workers_lock);
  for (size_t i = 0; i < kWorkerCount; ++i) {
    Thread& thread = *WorkerThreads().threads[i];
    if (thread.GetState() != ThreadState::kCreated) continue;
    const NimboStatus status = fail_name == kWorkers[i].name
                                   ? kStatusFailureInAnExternalSoftwareComponent
                                   : StartWorkerLocked(i);
    if (status != kStatusSuccess) {
      LogStartFailure(i, status);
      result = status;
    }
  }
  return result;
}

// ---- Across kinds -------------------------------------------------------------

NimboStatus ListActions(std::vector<ActionSummary>& out) {
  static constexpr Kind kOrder[] = {Kind::kGetFile, Kind::kUpload,     Kind::kExecute,
                                    Kind::kScan,    Kind::kMemoryDump, Kind::kRunscript};
  for (const Kind kind : kOrder) {
    KindQueue& queue = Queue(kind);
    std::vector<ActionSummary> found;
    {
      Mutex::LockGuard hold(queue.lock);
      if (!queue.ops) continue;
      const NimboStatus status = queue.ops->List(found);
      if (status != kStatusSuccess) return TK_FAIL(status);
    }
    for (ActionSummary& summary : found) out.push_back(std::move(summary));
  }
  return kStatusSuccess;
}

NimboStatus CancelAction(const std::string& action_id, bool force, const std::string& canceled_by) {
  if (action_id.empty()) return TK_FAIL(kStatusInvalidParameter);
  static constexpr Kind kOrder[] = {Kind::kGetFile,   Kind::kUpload, Kind::kExecute,
                                    Kind::kRunscript, Kind::kScan,   Kind::kMemoryDump};
  for (const Kind kind : kOrder) {
    KindQueue& queue = Queue(kind);
    Mutex::LockGuard hold(queue.lock);
    if (!queue.ops) continue;
    const NimboStatus status = queue.ops->Cancel(action_id, force, canceled_by);
    if (status == kStatusCanceled || status == kStatusForceCanceled || status == kStatusCanceling) {
      return status;
    }
  }
  return kStatusNotFound;
}

// ---- Tests ---------------------------------------------------------------------

std::vector<std::pair<std::string, ThreadState>> WorkerThreadStatesForTesting() {
  std::vector<std::pair<std::string, ThreadState>> states;
  for (const auto& thread : WorkerThreads().threads) {
    states.emplace_back(thread->name(), thread->GetState());
  }
  return states;
}

void FailThreadStartForTesting(const std::string& name) {
  Mutex::SrwLockGuard hold(g_fail_lock, Mutex::SrwMode::kExclusive);
  g_fail_thread = name;
}

void SetIdlePassesForTesting(uint32_t passes) { g_idle_passes.store(passes); }

void ResetForTesting() {
  FeatureState& state = State();
  for (auto& queue : state.kinds) {
    Mutex::LockGuard hold(queue.lock);
    queue.ops.reset();
    queue.resumed = false;
  }
  {
    std::lock_guard workers(g_workers_lock);
    WorkerThreads().Rebuild();
  }
  g_idle_passes.store(0);
  state.wake = std::make_unique<Mutex::WakeableWait>(Mutex::WakeableWait::FinalStop{});
  {
    Mutex::LockGuard hold(state.settingsLock);
    state.settings = Settings();
    state.agentPid = -1;
  }
  state.actionRetry.Clear();
  ResponseActionsCommon::ClearHeldResponsesForTesting();
  FailThreadStartForTesting("");
  state.stopping.store(false);
}

}  // namespace ResponseActions
