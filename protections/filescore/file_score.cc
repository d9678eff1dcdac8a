/*
 * Runs malware scoring of files between Start and Stop and turns its verdicts into alerts,
 * quarantine, ended processes and user notices. Start brings up the cron jobs, signature engine,
 * driver handlers and policy callback; each policy then reaches OnConfigure, which loads the
 * production and diagnostic models and swaps them into the one shared State. Enqueue hands files
 * to a worker, while the two scan functions go straight to ClassifyAndAct on the caller's thread.
 * Diagnostic alerts pass through their own queue and short-lived thread. Where locks nest,
 * modelLock is taken first, then processScanLock or scoreCacheLock.
 */
#include "protections/filescore/file_score.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/time/cron.h"
#include "policy/interfaces/artifacts.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/protection/file_score_settings.h"
#include "protections/filescore/file_score_host.h"
#include "protections/filescore/file_score_thread.h"
#include "protections/filescore/kernel_handlers.h"
#include "protections/filescore/model/malware_model.h"
#include "protections/filescore/process_scan.h"
#include "rules/alerts/feature/delayed_enrichment.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/common_schema/event_fields.h"
#include "winemu/base/clock.h"

namespace FileScore {
namespace {

// Stands in for a missing process id in demand scans. ClassifyAndAct treats a demand event with
// this id as having no process behind it, so it ends no process and notifies no user.
uint64_t OwnPid() { return static_cast<uint64_t>(::getpid()); }

// The measurement source of malware scoring.
constexpr EventPerformanceMonitor::EventPerformanceType kMalwarePerformanceSource = 0;

// Keeps a second Start from adding the two jobs twice, and tells Stop whether there are jobs to
// remove. It has no lock, so Start and Stop must not overlap.
bool g_cronJobsAdded = false;

// Cron job that writes out held-back writes and also picks up a driver link that came up after the
// policy did: SwitchKernelHandlers reports success without a link and relies on this job to enable
// the handlers later.
void FlushWriteSuppressionJob(void* context) {
  State* state = static_cast<State*>(context);
  if (state == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  // A tick that comes after Stop has begun must not enable the handlers Stop is disabling.
  if (state->stopping.load()) return;
  (void)FlushSuppressedWrites(*state, winemu::GetTickCount64());
  (void)EnsureKernelHandlers();
}

// The function the policy actually calls. The host's hook runs after OnConfigure has returned, so
// modelLock is free and the new models are in place, and the hook cannot change the returned
// status.
NimboStatus ConfigureThenAfterHook(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                                   PolicyConfig::ArtifactMap& artifacts,
                                   Quorvel::QuorvelMap& response) {
  const NimboStatus status = OnConfigure(std::move(settings), artifacts, response);
  Host()->AfterConfigure();
  return status;
}

// Registers the driver message handlers and, when detection turns on or
// off, enables or disables them. A driver link that is not up yet is no
// failure: the flush job enables the handlers once it is.
NimboStatus SwitchKernelHandlers(bool was_on, bool is_on) {
  // Registration is repeated on each policy, even when detection stays as it was; only enabling
  // and disabling depend on a change.
  NimboStatus status = RegisterKernelHandlers();
  if (status == kStatusSuccess) {
    if (was_on == is_on) {
      TK_LOG(kLogInfo, "New and former malware statuses are the same; not modifying callbacks");
    } else {
      // The two flags differ here, so was_on alone gives the direction: true means detection has
      // just been turned off, false that it has just been turned on.
      status = was_on ? DisableKernelHandlers() : EnableKernelHandlers();
      // Without the driver link there is nothing to switch yet.
      if (status != kStatusSuccess && !KernelComms::SyncKernelMessageManager::Exists()) {
        return kStatusSuccess;
      }
      if (status != kStatusSuccess && was_on) {
        TK_LOG(kLogError, "Failed to disable malware callbacks");
      } else if (status != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to enable malware callbacks");
      }
    }
  }
  // Covers a registration that failed for want of the driver link; the same status with the link
  // present is still reported as a failure.
  if (status == kStatusInvalidOrUnpermittedStateEncountered &&
      !KernelComms::SyncKernelMessageManager::Exists()) {
    return kStatusSuccess;
  }
  return status;
}

// A scan's measurement: malware work, named after the scanned file.
EventPerformanceMonitor::MeasurementRef StartScanMeasurement(const WString& path) {
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(kMalwarePerformanceSource, std::string());
  // StartMeasurement can give null, in which case the scan simply goes unmeasured. Callers must
  // therefore accept a null measurement.
  if (measurement != nullptr && !path.empty()) (void)measurement->SetProcessName(path);
  return measurement;
}

// OnConfigure only raises a flag while it holds its locks; this job acts on the flag later, so a
// policy change never waits for a scan to start.
void StartProcessScanJob(void* context) {
  State& state = *static_cast<State*>(context);
  if (state.stopping.load()) return;
  ProcessScan::StartScanIfRequested(&state);
}

}  // namespace

// Takes the process id from the alert's "process" map, where it is kept as a signed number. An
// absent alert, map or id, or an id of 0, means there is no process to roll back, and the call
// does nothing.
void RollbackAlertProcess(const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production) {
  if (!alert) return;
  uint64_t pid = 0;
  Quorvel::QuorvelMap process;
  if (alert->GetMap("process", process) == kStatusSuccess) {
    int64_t signed_pid = 0;
    if (process.GetS64("pid", signed_pid) == kStatusSuccess)
      pid = static_cast<uint64_t>(signed_pid);
  }
  if (pid != 0) (void)Host()->RollbackForAlert(pid, alert, production);
}

bool MalwareRollbackEnabled() { return Host()->MalwareRollbackEnabled(); }

namespace {

// "DiagnosticMalwareThread": exists while diagnostic alerts wait; sends them
// in order and ends once the queue is empty (or the feature stops).
uint32_t DiagnosticAlertThreadMain(void* context) {
  State& state = *static_cast<State*>(context);
  while (true) {
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    {
      // The check for an empty queue and the clearing of the running flag share one hold of the
      // lock. An alert is therefore either seen by this worker or finds the flag clear and starts
      // another; none is left without a worker.
      std::lock_guard<std::mutex> hold(state.diagnosticLock);
      if (state.diagnosticStopped || state.diagnosticQueue.empty()) {
        // An alert queued from now on starts the next worker.
        state.diagnosticRunning = false;
        // Stop waits on this condition until the running flag falls.
        state.diagnosticWake.notify_all();
        return 0;
      }
      alert = std::move(state.diagnosticQueue.front());
      state.diagnosticQueue.pop_front();
    }
    // Both calls run without the lock, so a slow host does not hold up the threads that queue
    // alerts.
    RollbackAlertProcess(alert, false);
    Host()->SendAlert(alert);
  }
}

// Starts the worker for the alerts just queued; called by the one caller that
// marked it running, without the queue's lock.
void StartDiagnosticWorker(State& state) {
  // The last worker marked itself done and only returns.
  if (state.diagnosticThread.IsStarted()) (void)state.diagnosticThread.Join();
  // One thread object serves all workers in turn, so it has to be joined and rearmed before it can
  // start again.
  NimboStatus status = state.diagnosticThread.Rearm();
  if (status == kStatusSuccess) {
    status = state.diagnosticThread.Start(&DiagnosticAlertThreadMain, &state);
  }
  if (status == kStatusSuccess) return;
  TK_TRACE_SET(status);
  // The alerts stay queued for the worker the next alert starts.
  std::lock_guard<std::mutex> hold(state.diagnosticLock);
  // No thread exists to clear the flag, so it is cleared here. Left set, it would keep later
  // alerts from starting a worker and make Stop wait for ever.
  state.diagnosticRunning = false;
  state.diagnosticWake.notify_all();
}

// The policy-response entry of one variant.
void ReportConfigureResult(NimboStatus status, Response::Action action, const bool* detect,
                           const bool* prevent, Quorvel::QuorvelMap& response) {
  // A null `detect` means the settings could not be read, so the text cannot say whether detection
  // was being turned on or off. A null `prevent`, as the diagnostic variant passes, reads as
  // detection: `detect` true then gives "Successfully enabled malware detection".
  std::string message;
  Response::ActionStatus entry = Response::kActionSuccess;
  if (status == kStatusSuccess) {
    message = detect == nullptr       ? "Successfully enabled malware protection"
              : !*detect              ? "Successfully disabled malware protection"
              : (prevent && *prevent) ? "Successfully enabled malware prevention"
                                      : "Successfully enabled malware detection";
  } else {
    message = detect == nullptr ? "Failed to configure malware protection"
              : *detect         ? "Failed to enable malware protection"
                                : "Failed to disable malware protection";
    // Unsupported is tested first, whatever its number. Of the rest, -10000 and below become
    // warnings, while -9999 and anything above it count as failures.
    entry = status == kStatusNotSupported ? Response::kActionUnsupported
            : status < -9999              ? Response::kActionWarning
                                          : Response::kActionFailure;
  }
  Response::SetActionResult(response, action, message, entry);
}

NimboStatus LoadSignatureSets(State& state, Quorvel::QuorvelMap& response, YaraLib::RuleSetId& out,
                              bool production_detect, bool diagnostic_detect,
                              const PolicyConfig::ArtifactMap& artifacts) {
  // Builds one rule set for both variants, with a label on each source to tell them apart. They
  // share one status: if production is found but the diagnostic artifact is missing, nothing is
  // loaded and both enabled variants are reported as failed.
  std::vector<YaraLib::ArtifactSource> sources;
  std::string reason;
  NimboStatus status = kStatusSuccess;
  out = {};
  if (production_detect) {
    auto found = artifacts.find(kProductionSignatureArtifact);
    if (found == artifacts.end()) {
      reason = "Production malware signatures not found";
      status = TK_FAIL(kStatusNotFound);
    } else {
      // Only the address of the artifact is kept, so the artifact map must not change until
      // LoadSignatures returns.
      sources.push_back({&found->second, kProductionLabel});
    }
  }
  if (status == kStatusSuccess && diagnostic_detect) {
    auto found = artifacts.find(kDiagnosticSignatureArtifact);
    if (found == artifacts.end()) {
      reason = "Diagnostic malware signatures not found";
      status = TK_FAIL(kStatusNotFound);
    } else {
      sources.push_back({&found->second, kDiagnosticLabel});
    }
  }
  if (status == kStatusSuccess && !sources.empty()) {
    if (YaraLib::GetEngine() == nullptr) {
      reason = "No signature engine";
      status = TK_FAIL(kStatusUnexpectedFailure);
    } else {
      status = YaraLib::LoadSignatures(sources, "file", out, reason);
    }
    // The caller stores this id whatever the status, so a failed load must leave it empty and not
    // half set.
    if (status != kStatusSuccess) out = {};
  }
  (void)state;
  // Both variants get a response entry, including one that is switched off, which counts as a
  // success.
  const std::pair<bool, Response::Action> variants[] = {
      {production_detect, Response::kConfigureMalware},
      {diagnostic_detect, Response::kConfigureDiagnosticMalware}};
  for (const auto& [detect, action] : variants) {
    if (!detect) {
      Response::SetActionResult(response, action, "Malware detection/prevention is disabled",
                                Response::kActionSuccess);
    } else if (status != kStatusSuccess) {
      Response::SetActionResult(response, action, reason + "; missing or invalid malware artifacts",
                                Response::kActionFailure);
    } else {
      Response::SetActionResult(response, action, "Successfully loaded malware model",
                                Response::kActionSuccess);
    }
  }
  return status;
}

}  // namespace

State::State()
    : worker("FileScoreThread", 3),
      diagnosticThread("DiagnosticMalwareThread", 3),
      sampledFiles(20) {}

// The state is made on first use and never destroyed, so worker threads and cron jobs that hold
// its address cannot outlive it, even while the process exits.
State& GetState() {
  static State* state = new State();
  return *state;
}

const char* Name() { return kSectionName; }

// Forgets remembered verdicts and held-back writes here and in the driver. The local caches are
// emptied whatever the driver answers; the returned status speaks for the driver only.
NimboStatus ClearCaches() {
  State& state = GetState();
  {
    Mutex::SrwExclusiveGuard hold(state.scoreCacheLock);
    state.scoreCache.Clear();
  }
  state.writeSuppression.Clear();
  TK_LOG(kLogInfo, "Clearing the write suppression cache");
  const NimboStatus status = Host()->ClearDriverWriteCache();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// Brings the parts up in the order they depend on each other. A step that fails makes the later
// ones fall through, and Stop then undoes what was done, so Stop has to cope with a half-started
// state.
NimboStatus Start() {
  State& state = GetState();
  // The write-suppression flush and the running-process scan run on the
  // service's cron; a start that finds none makes and starts it.
  NimboStatus status = kStatusSuccess;
  if (Cron::GetInstance() == nullptr) {
    status = Cron::Initialize();
    if (status == kStatusSuccess && Cron::GetInstance() != nullptr) {
      status = Cron::GetInstance()->Start();
    }
  }
  Cron* cron = Cron::GetInstance();
  // The cron can be missing even though the status says success, so both are tested and a fixed
  // failure is returned instead of the status.
  if (status != kStatusSuccess || cron == nullptr) {
    TK_TRACE_CLEANUP(status);
    Stop();
    return kStatusUnexpectedFailure;
  }
  if (!g_cronJobsAdded) {
    status = cron->AddJob(&FlushWriteSuppressionJob, &state, 1);
    if (status == kStatusSuccess) status = cron->AddJob(&StartProcessScanJob, &state, 1);
    // Set even when the second job could not be added, because Stop removes jobs only when it sees
    // this flag and the first job may already be in place.
    g_cronJobsAdded = true;
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      Stop();
      return status;
    }
  }
  // Stop leaves the queue stopped, so a restart has to reset it before any file can be queued.
  state.eventQueue.Reset();
  {
    Mutex::SrwExclusiveGuard hold(state.modelLock);
    // Cleared under modelLock, which DetectionEnabled holds while it reads the flag. Detection
    // still reads as off until a policy sets the switches.
    state.stopping.store(false);
    {
      Mutex::LockGuard scan(state.processScanLock);
      state.processScanRequested = false;
    }
    status = YaraLib::CreateEngine();
    state.yaraEngine = YaraLib::GetEngine();
    if (status != kStatusSuccess || state.yaraEngine == nullptr) {
      status = kStatusUnexpectedFailure;
    }
  }
  if (status == kStatusSuccess) {
    (void)ClearCaches();
    status = RegisterKernelHandlers();
  }
  if (status == kStatusSuccess) {
    // No classify thread runs yet: the one worker ("FileScoreThread") starts
    // with the first file queued and ends once nothing waits.
    TK_LOG(kLogInfo, "Malware classification ready: its worker starts with the first file queued");
    std::lock_guard<std::mutex> hold(state.workerLock);
    // Opened only once the engine, the caches and the handlers are ready, so no worker is allowed
    // before the things it scores with exist.
    state.workerStopped = false;
  }
  if (status == kStatusSuccess) {
    {
      std::lock_guard<std::mutex> hold(state.diagnosticLock);
      // Alerts left from an earlier run are dropped, and the capacity goes back to its normal
      // value if a test had changed it.
      state.diagnosticQueue.clear();
      state.diagnosticStopped = false;
      state.diagnosticCapacity = kDiagnosticQueueCapacity;
    }
    // Follows the engine and the queues because a policy may reach OnConfigure from here on, and
    // it needs both.
    status = PolicyConfig::GetInstance().KeepConfigCallback(kSectionName, &ConfigureThenAfterHook);
  }
  if (status == kStatusSuccess) {
    // A new artifact set whose production model does not load, or a user
    // set without its exception list, is refused before it is taken.
    PolicyConfig& policy = PolicyConfig::GetInstance();
    policy.RegisterGlobalArtifactValidator({kSectionName, {}, &ValidateGlobalArtifacts});
    policy.RegisterUserArtifactValidator({kSectionName, {}, &ValidateUserArtifacts});
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Stop();
  }
  return status;
}

// Shuts down in a fixed order: first the flag that refuses new work, then the sources of work
// (validators, driver callbacks, cron jobs, event queue), and last the threads. Freeing or
// clearing earlier would pull state from under a worker that is still scoring.
void Stop() {
  State& state = GetState();
  state.stopping.store(true);
  PolicyConfig::GetInstance().UnregisterArtifactValidators(kSectionName);
  (void)DisableKernelHandlers();
  {
    Mutex::SrwExclusiveGuard hold(state.modelLock);
    // With the detect switches off, the next policy sees detection as having been off and enables
    // the driver handlers again. An enabled variant also no longer matches its stored switches, so
    // its model is loaded anew after a restart.
    state.callbacksOn = false;
    state.productionSwitches.detect = false;
    state.diagnosticSwitches.detect = false;
  }
  if (Cron* cron = Cron::GetInstance(); cron != nullptr && g_cronJobsAdded) {
    cron->RemoveJob(&FlushWriteSuppressionJob);
    cron->RemoveJob(&StartProcessScanJob);
    g_cronJobsAdded = false;
  }
  state.eventQueue.Stop();
  {
    std::unique_lock<std::mutex> hold(state.workerLock);
    // Set under the lock and before the wait, so no new worker can be allowed between the last one
    // ending and the join below. The wait releases the lock, which lets the running worker finish.
    state.workerStopped = true;
    // A worker scoring a batch now, or being started, ends first.
    state.workerEnded.wait(hold, [&state] { return !state.workerRunning; });
  }
  // The running flag falls before the thread has fully returned, so it still has to be joined.
  if (state.worker.IsStarted()) (void)state.worker.Join();
  ProcessScan::JoinScanThread();
  {
    std::unique_lock<std::mutex> hold(state.diagnosticLock);
    // The worker checks this flag before it takes another alert, so at most the one being sent is
    // finished; those still waiting are discarded.
    state.diagnosticStopped = true;
    state.diagnosticQueue.clear();
    // A worker sending an alert now, or being started, ends first.
    state.diagnosticWake.wait(hold, [&state] { return !state.diagnosticRunning; });
  }
  if (state.diagnosticThread.IsStarted()) (void)state.diagnosticThread.Join();
  // The service frees the engine once every feature has stopped.
  state.yaraEngine = nullptr;
}

// Applies one policy in three steps: load models under the shared lock, swap them in under the
// exclusive lock, then switch the driver callbacks with no lock held. It returns success on every
// path; what went wrong is found only in `response`.
NimboStatus OnConfigure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                        PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  State& state = GetState();
  // The cast gives null both for absent settings and for a section of another type.
  const auto* section = dynamic_cast<const PolicyConfig::FileScoreSection*>(settings.get());
  if (section == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    ReportConfigureResult(kStatusInvalidParameter, Response::kConfigureMalware, nullptr, nullptr,
                          response);
    ReportConfigureResult(kStatusInvalidParameter, Response::kConfigureDiagnosticMalware, nullptr,
                          nullptr, response);
    return kStatusSuccess;
  }
  // Each model holds what it loaded of the global and user lists too (the
  // user blocklist among them), so a change to any of them builds it anew.
  const std::string production_hash =
      Artifacts::ComputeFullArtifactHash(artifacts, &Artifacts::MalwareArtifactIdentifiers());
  const std::string diagnostic_hash = Artifacts::ComputeFullArtifactHash(
      artifacts, &Artifacts::DiagnosticMalwareArtifactIdentifiers());
  const PolicyConfig::MalwareSettings& p = section->production;
  const PolicyConfig::MalwareSettings& d = section->diagnostic;
  ProductionSwitches production;
  // Prevention brings detection with it: a policy with detection off and prevention on gives
  // detect = true and prevent = true. The switches below that include production.detect follow
  // this combined value, not the policy's own detection setting.
  production.detect = p.detection || p.prevention;
  production.prevent = p.prevention;
  production.quarantine = p.prevention && p.quarantineOnPrevention;
  production.userBlocklist = production.detect && p.userBlocklist;
  production.networkshare = production.detect && p.networkShares;
  DiagnosticSwitches diagnostic;
  // The diagnostic variant never runs alone: with production detection and prevention both off it
  // stays off, whatever its own setting says.
  diagnostic.detect = production.detect && d.detection;
  diagnostic.sampleCapture = d.capture;

  std::shared_ptr<MalwareModel> production_model;
  std::shared_ptr<MalwareModel> diagnostic_model;
  bool production_changed = false;
  bool diagnostic_changed = false;
  {
    // Loading can take a while, so it holds the lock shared and classifications go on reading the
    // old models meanwhile.
    Mutex::SrwSharedGuard hold(state.modelLock);
    // The cached model is kept only if the switches, threshold and artifact hash are all
    // unchanged. A new threshold alone causes a reload, and so does a null model, so an earlier
    // failed load is tried again with the next policy.
    if (production == state.productionSwitches && p.threshold == state.productionThreshold &&
        state.productionModel != nullptr &&
        state.productionModel->artifactsHash == production_hash) {
      TK_LOG(kLogDebug,
             "Production file score configuration and artifacts have not changed, using cached "
             "model");
      production_model = state.productionModel;
    } else {
      ModelConfig config = ProductionConfig();
      config.thresholdSetting = p.threshold;
      config.detect = production.detect;
      config.userBlocklist = production.userBlocklist;
      config.requireUserLists = true;
      config.artifactsHash = production_hash;
      config.action = Response::kConfigureMalware;
      production_model = LoadModel(response, config, artifacts);
      production_changed = true;
    }
    if (diagnostic == state.diagnosticSwitches && d.threshold == state.diagnosticThreshold &&
        state.diagnosticModel != nullptr &&
        state.diagnosticModel->artifactsHash == diagnostic_hash) {
      TK_LOG(kLogDebug,
             "Diagnostic file score configuration and artifacts have not changed, using cached "
             "model");
      diagnostic_model = state.diagnosticModel;
    } else {
      ModelConfig config;
      config.modelArtifact = kDiagnosticModelArtifact;
      config.exceptionListArtifact = kDiagnosticExceptionListArtifact;
      config.blocklistArtifact = kDiagnosticBlocklistArtifact;
      config.signatureArtifact = kDiagnosticSignatureArtifact;
      config.label = kDiagnosticLabel;
      config.thresholdSetting = d.threshold;
      config.detect = diagnostic.detect;
      config.userBlocklist = false;
      config.requireUserLists = true;
      config.artifactsHash = diagnostic_hash;
      config.action = Response::kConfigureDiagnosticMalware;
      diagnostic_model = LoadModel(response, config, artifacts);
      diagnostic_changed = true;
    }
  }
  // A null model is an error only for a variant that is switched on; for one that is off, having
  // no model is a normal result.
  NimboStatus production_status = production.detect && production_model == nullptr
                                      ? kStatusAnInvalidFileClassificationModelWasEncountered
                                      : kStatusSuccess;
  NimboStatus diagnostic_status = diagnostic.detect && diagnostic_model == nullptr
                                      ? kStatusAnInvalidFileClassificationModelWasEncountered
                                      : kStatusSuccess;

  bool was_on = false;
  const bool is_on = production.detect || diagnostic.detect;
  {
    Mutex::SrwExclusiveGuard hold(state.modelLock);
    // Read before the switches are overwritten below, since SwitchKernelHandlers needs the old
    // state to see a change.
    was_on = state.productionSwitches.detect || state.diagnosticSwitches.detect;
    const bool had_model = (state.productionSwitches.detect && state.productionModel != nullptr) ||
                           (state.diagnosticSwitches.detect && state.diagnosticModel != nullptr);
    const bool has_model = (production.detect && production_model != nullptr) ||
                           (diagnostic.detect && diagnostic_model != nullptr);
    {
      Mutex::LockGuard scan(state.processScanLock);
      state.scanRunningProcesses = section->scanRunningProcesses;
      // Running processes are scanned when a usable model first comes into force, not on each
      // policy. The first policy with a model raises the request; a second one that only changes
      // the threshold finds had_model true and leaves the flag as it is. Losing the model or the
      // setting withdraws a request that is still waiting.
      if (!state.scanRunningProcesses || !has_model) {
        state.processScanRequested = false;
      } else if (!had_model) {
        state.processScanRequested = true;
      }
    }
    state.onWriteScan = section->onWriteScan;
    state.productionModel = production_model;
    state.productionThreshold = p.threshold;
    state.productionSwitches = production;
    state.diagnosticModel = diagnostic_model;
    state.diagnosticThreshold = d.threshold;
    state.diagnosticSwitches = diagnostic;
    std::shared_ptr<Quorvel::QuorvelMap> policy;
    if (section->appliedPolicy != nullptr) {
      // A copy of its own, since the models keep the policy after the section given to this call
      // may be gone. Both models share the one copy.
      policy = std::make_shared<Quorvel::QuorvelMap>();
      (void)policy->Merge(*section->appliedPolicy);
    }
    // Done for a reused model as well, so its alerts carry the new policy and not the one it was
    // loaded under. Without an applied policy the document is set to null.
    if (production_model != nullptr) production_model->SetPolicyDocument(policy);
    if (diagnostic_model != nullptr) diagnostic_model->SetPolicyDocument(policy);
    // Remembered verdicts came from the old models. A file cached as clean would otherwise stay
    // clean under a model or threshold that convicts it.
    if (production_changed || diagnostic_changed) {
      {
        Mutex::SrwExclusiveGuard cache(state.scoreCacheLock);
        state.scoreCache.Clear();
      }
      TK_LOG(kLogInfo, "Clearing the write suppression cache");
      const NimboStatus cleared = Host()->ClearDriverWriteCache();
      if (cleared != kStatusSuccess) TK_TRACE_CLEANUP(cleared);
      // The rule set is replaced as a whole, so both enabled variants go into it even if only one
      // changed. If just the diagnostic model is new, the production signatures must still be
      // loaded, or they would drop out of signatureSetId.
      if ((production_changed && production_status == kStatusSuccess) ||
          (diagnostic_changed && diagnostic_status == kStatusSuccess)) {
        YaraLib::RuleSetId loaded;
        const NimboStatus signatures =
            LoadSignatureSets(state, response, loaded, production.detect && production_model,
                              diagnostic.detect && diagnostic_model, artifacts);
        state.signatureSetId = loaded;
        // A signature failure replaces only a success, so an earlier model failure stays the
        // reported cause.
        if (production.detect && production_status == kStatusSuccess)
          production_status = signatures;
        if (diagnostic.detect && diagnostic_status == kStatusSuccess)
          diagnostic_status = signatures;
      }
    }
    state.callbacksOn = is_on;
    state.alertMd5.store(section->alertHashMd5);
    state.alertSha1.store(section->alertHashSha1);
    // A size outside the allowed range is not clamped: the limit already in force stays.
    if (section->maxFileSizeBytes >= PolicyMalware::kMinMaxFileSizeBytes &&
        section->maxFileSizeBytes <= PolicyMalware::kMaxMaxFileSizeBytes) {
      state.largestScoredSize.store(section->maxFileSizeBytes);
    }
  }
  // The driver callbacks are switched once the model lock is released
  // (their calls take it); a variant in force that they fail fails.
  const NimboStatus callbacks = SwitchKernelHandlers(was_on, is_on);
  if (production.detect && production_status == kStatusSuccess) production_status = callbacks;
  if (diagnostic.detect && diagnostic_status == kStatusSuccess) diagnostic_status = callbacks;
  TK_LOG(kLogDebug, "File on write scan enabled: %s", section->onWriteScan ? "true" : "false");
  ReportConfigureResult(production_status, Response::kConfigureMalware, &production.detect,
                        &production.prevent, response);
  ReportConfigureResult(diagnostic_status, Response::kConfigureDiagnosticMalware,
                        &diagnostic.detect, nullptr, response);
  return kStatusSuccess;
}

// Tells whether the exception lists let this document pass. It takes modelLock shared, so a caller
// must not hold that lock exclusively.
bool IsExceptionListed(const Quorvel::QuorvelMap& document) {
  int which = 0;
  if (!Exceptionlist::IsException(document, &which)) return false;
  // A hit numbered 1 is final. A hit with any other number can still be overruled by the user
  // blocklist below.
  if (which == 1) return true;
  State& state = GetState();
  Mutex::SrwSharedGuard hold(state.modelLock);
  // The user blocklist counts only while its switch is on and a production model is loaded,
  // because the list lives in that model.
  if (state.productionSwitches.userBlocklist && state.productionModel != nullptr &&
      state.productionModel->userBlocklist.Match(document)) {
    return false;
  }
  return true;
}

// Decides on one file and carries out the result on the calling thread. Exceptions and trust come
// before scoring; each convicting variant is then checked again with its own alert document before
// anything is sent. Success means that a decision was reached, not that the file is clean: the
// verdict is in the event's results and its trust state.
NimboStatus ClassifyAndAct(std::shared_ptr<FileScoreEvent> event,
                           std::shared_ptr<Quorvel::QuorvelMap> document) {
  if (event == nullptr) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  State& state = GetState();
  const std::string description = event->Describe();
  TK_LOG(kLogDebug, "Classifying %s", description.c_str());
  bool prevent = false;
  bool quarantine_switch = false;
  {
    Mutex::SrwSharedGuard hold(state.modelLock);
    // Both switches are copied under one hold of the lock, so a policy that arrives midway cannot
    // mix old and new settings in one decision.
    prevent = state.productionSwitches.prevent;
    quarantine_switch = state.productionSwitches.quarantine;
  }
  const WString reported = event->GetReportedPath();
  // Callers without a document, such as the two scan functions, pass null and get one built here.
  if (document == nullptr) {
    TK_RETURN_IF_ERROR(event->PopulateAlert(document, kSectionsAll, prevent, kKindBase));
  }
  if (IsExceptionListed(*document)) {
    TK_LOG(kLogDebug, "Exceptionlisting %s", description.c_str());
    event->productionResult.valid = true;
    event->productionResult.userBlocklisted = false;
    event->diagnosticResult.valid = true;
    event->diagnosticResult.userBlocklisted = false;
    // Remembered for both variants at once, because no model was consulted. Further down, each
    // variant is stored on its own.
    Mutex::SrwExclusiveGuard cache(state.scoreCacheLock);
    (void)state.scoreCache.Put(reported, true, true);
    return kStatusSuccess;
  }
  if (Trust::HasTrustLists() && Trust::IsTrusted(*document)) {
    TK_LOG(kLogDebug, "Trusting %s on account of trust status.", description.c_str());
    // Unlike an exception, trust is not put into the score cache, so it is judged again the next
    // time the file comes by.
    event->trustState = 2;
    return kStatusSuccess;
  }
  TK_RETURN_IF_ERROR(event->Classify(document));
  VerdictPair production_pair;
  VerdictPair diagnostic_pair;
  TK_RETURN_IF_ERROR(event->GetVerdicts(production_pair, diagnostic_pair));
  // A verdict that is absent counts as neither convicted nor clean: it raises no alert, and
  // nothing is cached for that variant.
  const bool production_convicted = production_pair.present && !production_pair.benign;
  const bool diagnostic_convicted = diagnostic_pair.present && !diagnostic_pair.benign;
  // Clean verdicts are remembered only when nothing convicted the file.
  const bool cache_clean = !production_convicted && !diagnostic_convicted;
  const std::shared_ptr<FileScoreHost> host = Host();
  // Diagnostic goes first because the production pass can return out of the loop for a demand
  // scan, and a diagnostic alert placed after it would be lost.
  const uint32_t kinds[2] = {kKindDiagnostic, kKindProduction};
  for (const uint32_t kind : kinds) {
    const bool production = kind == kKindProduction;
    const VerdictPair& pair = production ? production_pair : diagnostic_pair;
    ClassificationResult& result = production ? event->productionResult : event->diagnosticResult;
    if (!pair.present || pair.benign) {
      if (pair.present && cache_clean) {
        Mutex::SrwExclusiveGuard cache(state.scoreCacheLock);
        (void)state.scoreCache.Put(reported, production, !production);
      }
      continue;
    }
    TK_RETURN_IF_ERROR(event->PopulateDocument(document, kind, kSectionsFile));
    (void)event->SetAlertMessage(*document, prevent, kind);
    // The document now carries this variant's file fields and alert message, which exception and
    // trust entries may match on, so the checks made before scoring are repeated.
    if (IsExceptionListed(*document)) {
      result.valid = true;
      result.userBlocklisted = false;
      if (cache_clean) {
        Mutex::SrwExclusiveGuard cache(state.scoreCacheLock);
        (void)state.scoreCache.Put(reported, production, !production);
      }
      continue;
    }
    if (Trust::HasTrustLists() && Trust::IsTrusted(*document)) {
      event->trustState = 2;
      continue;
    }
    // A file on the user's own blocklist skips this block, so a cloud answer cannot clear what the
    // user has blocked.
    if (!(event->productionResult.valid && event->productionResult.userBlocklisted)) {
      // The reputation lookup hears of every conviction (when the policy
      // allows lookups: the lookup asks it) and may collect the file's bytes
      // as a sample; its answer does not change this decision, so it is not
      // waited on.
      std::vector<Alerts::SampleCandidate> candidates;
      // A sample is offered only when the file's bytes are already in memory; the file is not read
      // again for it.
      if (event->contents != nullptr && !event->contents->Empty()) {
        candidates.push_back({"", reported, event->contents});
      }
      (void)Alerts::LookupAlertReputation(Alerts::kReputationMaliciousFile, "", *document,
                                          !production, candidates, false);
      if (host->CloudAllows(*document)) {
        TK_LOG(kLogDebug, "Trusting %s on account of cloud service lookup.", description.c_str());
        event->trustState = 3;
        // Remembers the cloud's answer for this variant, even though its model convicted the file.
        Mutex::SrwExclusiveGuard cache(state.scoreCacheLock);
        (void)state.scoreCache.Put(reported, production, !production);
        continue;
      }
    }
    if (!production) {
      std::shared_ptr<Quorvel::QuorvelMap> alert = document;
      // The production pass goes on to change `document` while the diagnostic worker may be
      // reading its alert. So if both variants convict, the diagnostic alert gets a copy and an id
      // of its own; if only diagnostic does, the document itself is queued.
      if (production_convicted) {
        alert = std::make_shared<Quorvel::QuorvelMap>();
        (void)alert->Merge(*document);
        (void)OrxEvent::SetId(*alert);
      }
      TK_LOG(kLogInfo, "Sending diagnostic alert for [%ws]", reported.c_str());
      bool queued = false;
      bool start_worker = false;
      {
        std::lock_guard<std::mutex> hold(state.diagnosticLock);
        if (!state.diagnosticStopped && state.diagnosticQueue.size() < state.diagnosticCapacity) {
          state.diagnosticQueue.push_back(std::move(alert));
          queued = true;
          // Whether to start a worker is decided and marked under the same lock, so of two threads
          // that queue at the same moment only one starts it.
          start_worker = !state.diagnosticRunning;
          state.diagnosticRunning = true;
        }
      }
      if (queued) {
        // Called with the lock released: it joins the previous worker and may take diagnosticLock
        // itself, which a std::mutex does not allow twice on one thread.
        if (start_worker) StartDiagnosticWorker(state);
        state.diagnosticAlerts.fetch_add(1);
      } else {
        // Counted, so that status shows what the full queue turned away.
        state.diagnosticRefused.fetch_add(1);
        TK_LOG(kLogWarning, "Diagnostic alert for [%ws] refused: the queue is full",
               reported.c_str());
      }
      continue;
    }
    TK_LOG(kLogInfo, "Sending alert for [%ws]", reported.c_str());
    const bool from_demand = event->action == "demand";
    // A demand scan of a plain file carries our own process id. Without this test, prevention
    // would go looking for processes to end on behalf of a scan that has none.
    const bool other_process = event->pid != OwnPid();
    const bool notify_all = from_demand && other_process;
    const bool terminate = notify_all && prevent;
    // "Not found" is the starting value because having no process to end is not a failure: neither
    // preventionFailed nor the outcome below treats it as one.
    NimboStatus terminated = kStatusRequestedProcessWasNotFound;
    bool ended = false;
    if (terminate) {
      // The volume serial and file index go along with the path, so that the file can be told by
      // its identity and not by its name alone.
      terminated = ProcessScan::TerminateProcessesRunningImage(reported, event->volumeSerial,
                                                               event->fileIndex);
      ended = terminated == kStatusSuccess;
      if (terminated != kStatusSuccess && terminated != kStatusRequestedProcessWasNotFound) {
        TK_LOG(kLogInfo, "Unable to terminate process(es) running convicted image %ws: %s",
               reported.c_str(), NimboStatusToString(terminated));
        event->preventionFailed = true;
      }
    }
    const uint64_t t0 = winemu::GetTickCount64();
    // In prevention a production alert claims success only when something
    // was prevented: the execution the pre-callback blocks after this
    // decision, a process ended or a quarantine queued. The quarantine is
    // told of the first two, so that its own failure leaves such an alert's
    // outcome alone.
    const bool execution_blocked =
        event->action == "execution" || (event->synchronous && event->action == "load");
    // Any value but success means further down that no quarantine took the document, so this
    // function sends the alert itself.
    NimboStatus quarantined = kStatusRequestedFeatureIsNotConfigured;
    if (prevent && quarantine_switch) {
      quarantined = host->Quarantine(document, event->volumeSerial, event->fileIndex,
                                     execution_blocked || ended);
    }
    TK_LOG(kLogDebug, "Alert path [%ws]: quarantine returned %d after %llu ms", reported.c_str(),
           static_cast<int>(quarantined),
           static_cast<unsigned long long>(winemu::GetTickCount64() - t0));
    // Example: a demand scan in prevention finds no running process and the quarantine fails.
    // Nothing was prevented, so the alert must say "failure". Had a process been ended, the same
    // quarantine error would leave the outcome alone.
    if (prevent && !execution_blocked && !ended && quarantined != kStatusSuccess) {
      event->preventionFailed = true;
    }
    if (event->preventionFailed) {
      (void)OrxEvent::SetOutcome(*document, "failure");
      (void)OrxEvent::SetRiskScore(*document, 99);
      (void)OrxEvent::SetSeverity(*document, 99);
    }
    state.productionAlerts.fetch_add(1);
    // A queued quarantine has already been handed the document, so sending it here too would
    // repeat the alert.
    if (quarantined != kStatusSuccess) {
      host->SendAlert(document);
      TK_LOG(kLogDebug, "Alert path [%ws]: handed to the host's alert sending after %llu ms",
             reported.c_str(), static_cast<unsigned long long>(winemu::GetTickCount64() - t0));
    }
    // The notice carries 1 in detection only, or when ending a process failed for a real reason,
    // and 2 otherwise. Prevention with no process found therefore gives 2. A failed quarantine
    // does not change this number.
    const uint32_t outcome = (!prevent || (terminated != kStatusSuccess &&
                                           terminated != kStatusRequestedProcessWasNotFound))
                                 ? 1
                                 : 2;
    // A demand scan notifies only when another process stands behind it, and a notice that fails
    // is ignored. Other events always try to notify, and a failure is just logged.
    if (from_demand) {
      if (notify_all) {
        (void)host->NotifyUser(2, outcome, event->pid, event->sessionId, reported, true);
      }
      return kStatusSuccess;
    }
    if (host->NotifyUser(2, outcome, event->pid, event->sessionId, reported, false) !=
        kStatusSuccess) {
      TK_LOG(kLogDebug, "Failed to spawn end user pop");
    }
  }
  return kStatusSuccess;
}

// Takes over the event and makes sure a worker will come for it. The caller does not learn the
// verdict from the returned status.
NimboStatus Enqueue(std::shared_ptr<FileScoreEvent> event) {
  if (event == nullptr) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  State& state = GetState();
  const NimboStatus status = state.eventQueue.Push(std::move(event));
  // The one refusal after which the queue holds nothing new, so no worker is needed.
  if (status == kStatusInvalidInput) return status;
  // Queued, or parked until the full queue has room: either way a worker
  // takes it (the one that runs sees it before it ends).
  StartWorkerIfIdle(state);
  if (status == kStatusSuccess) return kStatusSuccess;
  return kStatusQueueIsFullEventWasDropped;
}

// Scans the image of a process that is already running and acts on it before returning. The start
// time, volume serial and file index are kept on the event, and the last two let a conviction find
// the processes that run this very file.
NimboStatus ScanRunningImage(const WString& path, uint64_t pid, uint64_t process_start_time,
                             uint64_t volume_serial, uint64_t file_index, Vantrell::File* image) {
  State& state = GetState();
  if (state.stopping.load()) return kStatusShuttingDown;
  auto event = std::make_shared<FileScoreExeEvent>(path, "demand");
  event->AttachMeasurement(StartScanMeasurement(path));
  // An unknown process falls back to our own id, which also means that nothing is ended or
  // notified for it.
  event->pid = pid == 0 ? OwnPid() : pid;
  event->processStartTime = process_start_time;
  event->volumeSerial = volume_serial;
  event->fileIndex = file_index;
  event->acceptAnyImage = true;
  event->skipProcessWait = false;
  // An image that is already open is read through its handle, so the bytes scored are those of
  // that file even if the path now leads elsewhere. Otherwise the event loads them itself.
  TK_RETURN_IF_ERROR(image != nullptr && image->IsOpen() ? event->LoadContentsFromFile(*image)
                                                         : event->LoadContents(nullptr, nullptr));
  return ClassifyAndAct(std::move(event), nullptr);
}

// Scans a file by its path on the calling thread, with our own process id on the event. A
// conviction can therefore be alerted and quarantined, but no process is ended and no user notice
// is shown.
NimboStatus ScanFileOnDemand(const WString& path) {
  State& state = GetState();
  if (state.stopping.load()) return kStatusShuttingDown;
  // The scan's time, its read included, counts as malware work of the file.
  EventPerformanceMonitor::MeasurementRef measurement = StartScanMeasurement(path);
  std::shared_ptr<FileScoreEvent> event;
  const NimboStatus created =
      FileScoreExeEvent::Create(path, OwnPid(), "demand", event, nullptr, nullptr);
  if (created != kStatusSuccess) {
    // No event exists yet to own the measurement, so it is finished by hand. On success it moves
    // into the event.
    if (measurement != nullptr) measurement->Finish();
    return TK_FAIL(created);
  }
  event->AttachMeasurement(std::move(measurement));
  event->skipProcessWait = false;
  return ClassifyAndAct(std::move(event), nullptr);
}

// False once Stop has begun, even before it has cleared the switches. True says only that a
// variant is switched on, not that its model loaded.
bool DetectionEnabled() {
  State& state = GetState();
  Mutex::SrwSharedGuard hold(state.modelLock);
  return !state.stopping.load() &&
         (state.productionSwitches.detect || state.diagnosticSwitches.detect);
}

NimboStatus ExtractQuarantineSample(const WString& path, const WString& destination,
                                    WString& entry_path, std::vector<std::string>& hashes) {
  // Without a quarantine store there is nothing to extract from.
  const NimboStatus status = Host()->ExtractQuarantineSample(path, destination, entry_path, hashes);
  // Having no quarantine store is an ordinary state and passes without a log line. The other
  // failures are logged, and every status goes back to the caller unchanged.
  if (status == kStatusObjectIsNotInitialized) return status;
  if (status == kStatusExistingEndpointFileIsFromUnknownPublisher) {
    TK_LOG(kLogDebug, "%ws is not a quarantined file.", path.c_str());
  } else if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "Extract sample %ws from quarantine %ws failed: %s", destination.c_str(),
           path.c_str(), NimboStatusToString(status));
  }
  return status;
}

// Reads each counter on its own and takes the locks one after another, never nested. The figures
// are therefore not one snapshot: an alert can be counted as sent to the queue and already be gone
// from diagnosticQueued.
Figures GetFigures() {
  State& state = GetState();
  Figures figures;
  figures.classified = state.classified.load();
  figures.productionAlerts = state.productionAlerts.load();
  figures.diagnosticAlerts = state.diagnosticAlerts.load();
  figures.diagnosticRefused = state.diagnosticRefused.load();
  {
    std::lock_guard<std::mutex> hold(state.diagnosticLock);
    figures.diagnosticQueued = state.diagnosticQueue.size();
  }
  {
    Mutex::SrwSharedGuard hold(state.scoreCacheLock);
    figures.scoreCacheEntries = state.scoreCache.size();
  }
  const EventQueue::Counts queue = state.eventQueue.GetCounts();
  figures.queued = queue.queued;
  figures.queueRefusedFull = queue.refusedFull;
  figures.queueParked = state.eventQueue.Parked();
  figures.queueParkedDropped = queue.parkedDropped;
  figures.queueDuplicates = queue.duplicates;
  figures.scored = state.scored.load();
  return figures;
}

// Applies from the next alert on; those already waiting stay queued even if they exceed the new
// limit. With 0 every new diagnostic alert is refused and counted, and the next Start restores the
// normal capacity.
void TEST_SetDiagnosticCapacity(uint64_t capacity) {
  State& state = GetState();
  std::lock_guard<std::mutex> hold(state.diagnosticLock);
  state.diagnosticCapacity = capacity;
}

}  // namespace FileScore
