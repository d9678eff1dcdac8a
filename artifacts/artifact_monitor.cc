// The manifest monitor of the artifact manager (a check on the shared timer
// and its worker "ArtifactManifestDownload"): between
// policy applications it keeps the global artifacts current, follows the
// manifest type the cloud assigns (staged-rollout candidates included),
// reverts to stable artifacts when a candidate ends or may no longer be
// tested, and has the policy re-applied when the installed artifacts or
// their up-to-date state changed.
#include <algorithm>
#include <ctime>

#include "artifacts/artifact_manager.h"
#include "artifacts/staged_rollout.h"
#include "core/logging/logging.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/install_layout.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/clock.h"

namespace Artifacts {
namespace {

constexpr uint64_t kFloorSeconds = 300;
constexpr uint64_t kForeverSeconds = 4294967295ull;

// Seconds past the full hour (UTC) now: spreads the checks of many
// endpoints after a revert.
uint32_t JitterNow() {
  const uint64_t seconds = winemu::GetSystemTimeAsFileTime() / 10000000ull;
  return static_cast<uint32_t>(seconds % 3600);
}

uint64_t UnixNanoseconds() {
  const uint64_t file_time = winemu::GetSystemTimeAsFileTime();
  constexpr uint64_t kEpoch = 116444736000000000ull;
  return file_time > kEpoch ? (file_time - kEpoch) * 100 : 0;
}

const char* YesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

uint64_t MonitorSleepSeconds(uint32_t interval, bool candidate, bool reverted, uint32_t jitter,
                             bool test_mode) {
  uint64_t seconds = kFloorSeconds;
  if (!candidate) {
    seconds = static_cast<uint64_t>(interval) + (reverted ? jitter : 0);
    if (seconds == 0) {
      TK_LOG(kLogInfo, "Manifest download interval set to 0, disabling new manifest checks");
      seconds = kForeverSeconds;
    }
  }
  // The quick read never carries the base-URL override, so the floor holds
  // whenever the QA test mode is off.
  if (!test_mode && seconds < kFloorSeconds) {
    TK_LOG(kLogInfo, "Manifest Config download interval was too low %d sec, applying %d sec",
           static_cast<int>(seconds), static_cast<int>(kFloorSeconds));
    seconds = kFloorSeconds;
  }
  return seconds;
}

NimboStatus ArtifactManager::Start() {
  if (!host_.RunsMonitor()) return kStatusSuccess;
  (void)StagedArtifactsRollout::Initialize();
  return StartMonitorThread();
}

void ArtifactManager::Stop() { (void)StopMonitorThread(); }

void ArtifactManager::RemoveStagedArtifacts() {
  StagedArtifactsRollout::RemoveStagedInstallDirectory();
}

NimboStatus ArtifactManager::StartMonitorThread() {
  {
    Mutex::SrwExclusiveGuard hold(monitor_lock_);
    if (monitor_task_.load() != 0 || monitor_working_) return kStatusUnexpectedFailure;
  }
  if (monitor_thread_.IsStarted()) (void)monitor_thread_.Join();
  TK_RETURN_IF_ERROR(monitor_thread_.Rearm());
  monitor_wait_.Reset();
  wake_requested_.store(false);
  jitter_ = JitterNow();
  candidate_mode_ = false;
  reverted_ = false;
  TK_LOG(kLogDebug, "Starting manifest monitor thread");
  const uint64_t sleep_ms = PlanNextSleep();
  Mutex::SrwExclusiveGuard hold(monitor_lock_);
  monitor_period_ms_ = 0;
  (void)ScheduleCheckLocked(sleep_ms);  // none was scheduled
  return monitor_task_.load() != 0 ? kStatusSuccess : TK_FAIL(kStatusFailedToCreateAThread);
}

NimboStatus ArtifactManager::StopMonitorThread() {
  monitor_wait_.RequestStop();  // a download in progress gives up at its next step
  SharedTimer::TaskId task = 0;
  {
    Mutex::SrwExclusiveGuard hold(monitor_lock_);
    task = monitor_task_.exchange(0);
  }
  if (task != 0) SharedTimer::Process().Remove(task);
  if (monitor_thread_.IsStarted()) TK_RETURN_IF_ERROR(monitor_thread_.Join());
  return monitor_thread_.Rearm();
}

SharedTimer::TaskId ArtifactManager::ScheduleCheckLocked(uint64_t milliseconds) {
  const uint32_t period =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(milliseconds, 1), 0xFFFFFFFFull));
  const uint64_t generation = ++monitor_generation_;
  SharedTimer::TaskId task = 0;
  const NimboStatus added = SharedTimer::Process().Add(
      "ArtifactManifestCheck", period, [this, generation] { MonitorTurn(generation); }, &task);
  if (added != kStatusSuccess) TK_TRACE_SET(added);
  monitor_period_ms_ = milliseconds;
  return monitor_task_.exchange(task);
}

uint64_t ArtifactManager::PlanNextSleep() {
  const GlobalUpdateSettings quick = StagedArtifactsRollout::GetGlobalUpdateSettings(host_, true);
  poll_only_ = !quick.configured;
  if (poll_only_) return 1000;
  const uint64_t sleep_seconds =
      MonitorSleepSeconds(quick.interval, candidate_mode_, reverted_, jitter_, host_.TestMode());
  reverted_ = false;
  planned_interval_ = quick.interval;
  TK_LOG(kLogDebug, "Artifacts manifest monitor thread sleeping for %llu seconds",
         static_cast<unsigned long long>(sleep_seconds));
  return sleep_seconds * 1000;
}

void ArtifactManager::MonitorTurn(uint64_t generation) {
  if (monitor_wait_.IsStopRequested()) return;
  bool poll = false;
  {
    Mutex::SrwExclusiveGuard hold(monitor_lock_);
    // Stopped, replaced, or the worker plans the next check.
    if (monitor_task_.load() == 0 || generation != monitor_generation_ || monitor_working_) return;
    poll = poll_only_;
    if (!poll) {
      // The last worker marked itself done and only returns.
      if (monitor_thread_.IsStarted()) (void)monitor_thread_.Join();
      NimboStatus status = monitor_thread_.Rearm();
      monitor_working_ = true;
      if (status == kStatusSuccess) {
        status = monitor_thread_.Start(&ArtifactManager::MonitorWorkerMain, this);
      }
      if (status == kStatusSuccess) return;
      monitor_working_ = false;  // the next turn tries again
      TK_TRACE_SET(status);
      return;
    }
  }
  // Nothing configured: a poll each second that notes the check's time.
  lastManifestCheckTime.store(UnixNanoseconds());
  const uint64_t sleep_ms = PlanNextSleep();
  SharedTimer::TaskId replaced = 0;
  {
    Mutex::SrwExclusiveGuard hold(monitor_lock_);
    if (monitor_task_.load() != 0 && generation == monitor_generation_ &&
        sleep_ms != monitor_period_ms_) {
      replaced = ScheduleCheckLocked(sleep_ms);
    }
  }
  if (replaced != 0) SharedTimer::Process().Remove(replaced);  // its own turn: only unschedules
}

uint32_t ArtifactManager::MonitorWorkerMain(void* context) {
  auto* manager = static_cast<ArtifactManager*>(context);
  const bool go_on = manager->MonitorWork();
  const uint64_t sleep_ms = go_on ? manager->PlanNextSleep() : 0;
  SharedTimer::TaskId replaced = 0;
  {
    Mutex::SrwExclusiveGuard hold(manager->monitor_lock_);
    manager->monitor_working_ = false;
    // The next sleep starts when the work ends.
    if (!go_on || manager->monitor_task_.load() == 0) return 0;
    replaced = manager->ScheduleCheckLocked(sleep_ms);
  }
  // Waits for a turn of the replaced check in progress, which does nothing.
  if (replaced != 0) SharedTimer::Process().Remove(replaced);
  // A wake during the work: the next cycle comes at once.
  if (manager->wake_requested_.load()) {
    const SharedTimer::TaskId task = manager->monitor_task_.load();
    if (task != 0) SharedTimer::Process().RunSoon(task);
  }
  return 0;
}

bool ArtifactManager::MonitorCycle() {
  (void)PlanNextSleep();
  if (poll_only_) {
    lastManifestCheckTime.store(UnixNanoseconds());
    return !monitor_wait_.IsStopRequested();
  }
  return MonitorWork();
}

bool ArtifactManager::MonitorWork() {
  lastManifestCheckTime.store(UnixNanoseconds());
  if (monitor_wait_.IsStopRequested()) return false;
  wake_requested_.store(false);
  TK_LOG(kLogDebug, "Artifacts manifest monitor thread waking up");

  const uint32_t previous_interval = planned_interval_;
  Mutex::SrwLock& update_lock = host_.UpdateLock();
  const GlobalUpdateSettings settings =
      StagedArtifactsRollout::GetGlobalUpdateSettings(host_, false);
  GlobalArtifactsStatus status;
  GetGlobalArtifactsStatus(status, settings.expectedSnapshot);
  if (settings.interval == 0) return true;
  if (status.valid && settings.interval != previous_interval) return true;
  if (!settings.updatesAllowed) {
    if (!status.valid) {
      TK_LOG(kLogWarning,
             "Installed global artifacts are invalid but artifact updates are policy-restricted; "
             "skipping update");
    } else {
      TK_LOG(kLogDebug, "Not checking for artifacts update, advanced policy restriction");
    }
    return true;
  }
  if (monitor_wait_.IsStopRequested()) return false;

  bool reverted = false;
  {
    update_lock.LockExclusive();
    {
      Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
      staged_rollout_allowed_ = settings.stagedRolloutAllowed;
    }
    if (!settings.stagedRolloutAllowed) reverted = RevertToStableManifest(settings.publicKey);
    update_lock.Unlock();
  }

  TK_LOG(kLogDebug, "Checking if new global artifacts manifest is available and valid");
  const bool was_candidate = candidate_mode_;
  const CloudCheckResult check = CheckCloudManifest();
  const bool stable = GetManifestType() == "stable";
  candidate_mode_ = !stable;
  if (!reverted && was_candidate && stable) {
    reverted = true;
    (void)RevertToStableManifest(settings.publicKey);
    const StagedArtifactsRollout::State state = StagedArtifactsRollout::GetState();
    (void)StagedArtifactsRollout::AbortCandidateByCloud(state.candidateUnderTest, settings.channel);
    StagedArtifactsRollout::SetCandidateUnderTest("");
  }
  reverted_ = reverted;

  TK_LOG(kLogDebug, "Checking if installed global artifacts are valid");
  GetGlobalArtifactsStatus(status, settings.expectedSnapshot);
  if (Logging::IsLevelEnabled(kLogInfo)) {
    TK_LOG(kLogInfo, "Global artifacts status:");
    TK_LOG(kLogInfo, "  Successfully checked for manifest: %s", YesNo(check.etagRetrieved));
    TK_LOG(kLogInfo, "  New manifest available:            %s, type: %s",
           YesNo(check.newManifestAvailable), GetManifestType().c_str());
    TK_LOG(kLogInfo, "  Installed artifacts are valid:     %s, version: %s, snapshot: %s, type: %s",
           YesNo(status.valid), status.manifestVersion.c_str(), status.snapshot.c_str(),
           status.manifestType.c_str());
  }

  bool processed = false;
  if (check.etagRetrieved && (check.newManifestAvailable || !status.valid)) {
    update_lock.LockExclusive();
    const std::string version_now = host_.PolicyVersion();
    const std::string id_now = host_.PolicyId();
    if (version_now != settings.policyVersion || id_now != settings.policyId) {
      TK_LOG(kLogDebug, "Policy has just changed, skipping global artifacts update");
      update_lock.Unlock();
      return true;
    }
    TK_LOG(kLogInfo, "Downloading new global artifacts manifest");
    Buffer manifest;
    Buffer signature;
    std::string etag;
    std::string new_version;
    if (DownloadManifest(manifest, signature, etag) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to download new manifest, type %s", GetManifestType().c_str());
    } else {
      TK_LOG(kLogInfo, "Processing newly downloaded global artifacts manifest");
      Quorvel::QuorvelMap document;
      if (document.FromJsonBuffer(manifest, 0) != kStatusSuccess) {
        TK_LOG(kLogError, "Unable to deserialize manifest");
      } else if (document.GetString("manifest_version", new_version) != kStatusSuccess) {
        TK_LOG(kLogError, "Unable to get manifest version");
      }
      bool take_in = true;
      const StagedArtifactsRollout::State state = StagedArtifactsRollout::GetState();
      if (GetManifestType() != "stable" && !state.unstableCandidateVersion.empty()) {
        TK_LOG(kLogDebug, "Previously tested unstable manifest version: %s",
               state.unstableCandidateVersion.c_str());
        if (new_version.empty()) {
          TK_LOG(kLogError, "Empty manifest version");
          take_in = false;
        } else if (new_version == state.unstableCandidateVersion) {
          candidate_mode_ = false;
          TK_LOG(kLogInfo, "Skipping previously tested candidate global artifacts manifest %s",
                 new_version.c_str());
          take_in = false;
        } else {
          StagedArtifactsRollout::ClearUnstableCandidate();
          (void)Vantrell::File::DeleteFile(PlatformDir::JoinPath(
              InstallLib::GetStateDirectory(), StagedArtifactsRollout::kUnstableMarker));
        }
      }
      if (take_in) {
        if (ProcessDownloadedManifest(manifest, signature, etag, settings.publicKey,
                                      settings.expectedSnapshot,
                                      kArtifactGlobal) == kStatusSuccess) {
          processed = true;
        } else {
          TK_LOG(kLogError, "Failed to process new manifest with etag: %s", etag.c_str());
          (void)SetGlobalEtag(etag);
        }
      }
    }
    if (check.leftStable) {
      if (!processed) {
        TK_LOG(kLogInfo, "Failed to switch to candidate artifacts");
        (void)SetStagedRolloutAllowed(false, settings.publicKey);
        update_lock.Unlock();
        return true;
      }
      (void)StagedArtifactsRollout::BeginCandidate(new_version, settings.channel);
      StagedArtifactsRollout::SetCandidateUnderTest(new_version);
    }
    update_lock.Unlock();
  }

  bool up_to_date = processed || (!check.newManifestAvailable && status.valid);
  if (settings.expectedSnapshot == "latest") up_to_date = up_to_date && check.etagRetrieved;
  const bool stored = host_.GlobalArtifactsUpToDate();
  bool reapply = processed || reverted;
  if (settings.diagnosticsEnabled && up_to_date != stored) reapply = true;
  TK_LOG(kLogInfo, "Global artifacts %s up to date with the latest published artifacts",
         up_to_date ? "are" : "are not");
  host_.SetGlobalArtifactsUpToDate(GetManifestType() != "stable" ? true : up_to_date);
  if (up_to_date) {
    const WString directory =
        PlatformDir::JoinPath(InstallLib::StateArtifactsDirectory, u"global-artifacts");
    const std::string age = SaveUpdateAge(directory, settings.expectedSnapshot);
    if (!age.empty()) (void)Cache::SetArtifactsSnapshot(age);
  }
  if (reapply) {
    if (processed) {
      TK_LOG(kLogInfo, "Reapplying current policy after global artifact update");
    } else {
      TK_LOG(kLogInfo, "Reapplying current policy because global update status changed");
    }
    host_.ReapplyPolicy();
  }
  return true;
}

}  // namespace Artifacts
