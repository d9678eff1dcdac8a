// The entry points that take the apply lock: the stored policy of the vault
// (at start-up and after the management agent stored a new one), re-apply on
// request, the reload check and its worker that serve the re-apply triggers, the
// agent configuration revision update, the read-outs of the local status
// commands, and the "policy" plugin's start and stop.
#include "policy/apply/stored_policy.h"

#include <memory>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/shared_timer.h"
#include "core/time/time_lib.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/policy_apply.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/artifacts.h"
#include "policy/interfaces/document_builders.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/internal/event_stamp.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_config.h"
#include "policy/policy_getters.h"
#include "policy/status/status_page.h"
#include "winemu/base/clock.h"

namespace {

Mutex::SrwLock g_tamper_lock;
bool g_tamper_pending = false;
std::atomic<uint32_t> g_interval_override{0};

constexpr char kUnenrolledAgentId[] = "00000000-0000-0000-0000-000000000000";
// From this many seconds on the reload check waits as long as the timer can.
constexpr uint32_t kUnlimitedIntervalSeconds = 4294967;

// Reads and parses the stored endpoint configuration (the vault key
// "config"), logging the failure.
NimboStatus LoadStoredPolicy(Quorvel::QuorvelMap& document) {
  std::string text;
  NimboStatus status = VaultConfig::ReadConfig(text);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read Vodazere config from vault");
    return status;
  }
  status = document.FromJson(text, 1);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load Vodazere config");
    return status;
  }
  return kStatusSuccess;
}

}  // namespace

namespace Features {
void SetFqdnEnabled(bool enabled) {
  fqdnEnabled.store(enabled, std::memory_order_release);
  Orx::NoteSkeletonInputPublished();
}
}  // namespace Features

namespace TamperProtection {
bool IsPending() {
  Mutex::SrwLockGuard hold(g_tamper_lock, Mutex::SrwMode::kShared);
  return g_tamper_pending;
}
void SetPending(bool pending) {
  Mutex::SrwLockGuard hold(g_tamper_lock, Mutex::SrwMode::kExclusive);
  g_tamper_pending = pending;
}
}  // namespace TamperProtection

namespace PolicyReload {
void SetIntervalOverrideSeconds(uint32_t seconds) {
  g_interval_override.store(seconds, std::memory_order_release);
}
uint32_t IntervalOverrideSeconds() { return g_interval_override.load(std::memory_order_acquire); }
}  // namespace PolicyReload

namespace {

// What an entry point remembers of the settings in force before it resets
// the state: the next apply compares against them.
struct PreviousSettings {
  std::string globalSnapshot;
  uint32_t checkInterval = 0;
};

PreviousSettings RememberSettings(PolicyConfig::PolicyState& state) {
  PreviousSettings previous;
  previous.globalSnapshot = state.GetGlobalManifestVersion();
  Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
  previous.checkInterval = state.globalManifest.checkInterval;
  return previous;
}

}  // namespace

// ---- Holding the apply lock ---------------------------------------------------
// Every entry point first interrupts the download pauses of an apply that is
// running, so that it gives the lock up sooner. The interruption is one wake
// of the interrupt wait; an entry point that finds no apply running consumes
// its own wake once it holds the lock, so the pauses of its apply last their
// full second again. A stop of the plugin stays in force until its start.

NimboStatus StoredPolicy::ApplyPolicyFromVault(const uint64_t* sequence) {
  Quorvel::QuorvelMap document;
  const NimboStatus status = LoadStoredPolicy(document);
  if (status != kStatusSuccess) return status;
  return ApplyStoredPolicy(document, sequence);
}

NimboStatus StoredPolicy::ApplyStoredPolicy(const Quorvel::QuorvelMap& policy,
                                            const uint64_t* sequence) {
  Quorvel::QuorvelMap verified;
  std::vector<std::string> token_hashes;
  const bool is_signed =
      InstallLib::VerifySignedPolicy(policy, verified, token_hashes) && !verified.IsEmpty();
  NimboStatus status = kStatusSuccess;

  if (is_signed) {
    TK_LOG(kLogInfo, "Tamper protection %s", token_hashes.empty() ? "disabled" : "enabled");
    TamperProtection::SetPending(!token_hashes.empty());
  }
  config_.interrupt_wait_->Wake();
  config_.apply_lock_.LockExclusive();
  if (config_.interrupt_wait_->IsWakeRequested())
    (void)config_.interrupt_wait_->WaitMilliseconds(1);
  config_.apply_lock_held_ = true;

  PolicyConfig::PolicyState& state = *config_.state_;
  if (is_signed) {
    const bool initial = !state.IsParsed();
    const PreviousSettings previous = RememberSettings(state);
    state.Reset();
    // The keys the parse, the readers and the callbacks read: the apply
    // names the others.
    PolicyMetadata::KeyReads reads;
    // The parse answers its own outcome in the response.
    (void)config_.ParsePolicy(state, policy);
    bool fqdn = false;
    if (policy.GetBoolByPath("features.fqdn.enabled", fqdn) != kStatusSuccess) fqdn = false;
    Features::SetFqdnEnabled(fqdn);
    TK_LOG(kLogDebug, "Requested Features:");
    TK_LOG(kLogDebug, "    FQDN: %s", fqdn ? "true" : "false");
    status = config_.apply().ApplyPolicy(sequence, previous.globalSnapshot, previous.checkInterval,
                                         initial ? 1u : 0u);
  } else {
    (void)UX::WriteStatusPage(state);
    std::string enrolment;
    std::string agent_id;
    (void)policy.GetString("state", enrolment);
    (void)policy.GetStringByPath("maristo.agent.id", agent_id);
    if (enrolment == "unenrolled") {
      TK_LOG(kLogInfo, "Not applying policy from disk because Vodazere is unenrolled");
    } else if (enrolment == "upgrading") {
      TK_LOG(kLogInfo, "Not applying policy from disk because Vodazere was prepared for upgrade");
    } else if (agent_id == kUnenrolledAgentId) {
      TK_LOG(kLogInfo, "Not applying initial policy from disk");
    } else if (Logging::IsLevelEnabled(kLogInfo)) {
      // Every credential of the document (keys, passwords, tokens, pass
      // phrases, certificates, authorizations, the QA credential) is
      // replaced before the text reaches the log.
      const std::string redacted = PolicySecrets::RedactedJson(policy);
      TK_LOG(kLogInfo, "Not applying unsigned policy from disk, policy: %s", redacted.c_str());
    }
    status = kStatusInitialPolicyApplicationFailed;
  }

  config_.apply_lock_held_ = false;
  config_.apply_lock_.Unlock();
  return status;
}

NimboStatus StoredPolicy::ReapplyPolicy(Quorvel::QuorvelMap* document_out, int flags) {
  config_.interrupt_wait_->Wake();
  if ((flags & 1) != 0) {
    if (!config_.apply_lock_.TryLockExclusive()) return kStatusTheMessageIsIgnored;
  } else {
    config_.apply_lock_.LockExclusive();
  }
  if (config_.interrupt_wait_->IsWakeRequested())
    (void)config_.interrupt_wait_->WaitMilliseconds(1);
  config_.apply_lock_held_ = true;

  PolicyConfig::PolicyState& state = *config_.state_;
  NimboStatus status = kStatusSuccess;
  if (!state.IsParsed()) {
    status = kStatusInvalidOrUnpermittedStateEncountered;
    TK_TRACE_CLEANUP(status);
  } else {
    auto policy = std::make_shared<Quorvel::QuorvelMap>();
    {
      Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
      const NimboStatus copied = policy->CopyFrom(state.policy);
      if (copied != kStatusSuccess) TK_TRACE_SET(copied);
    }
    const PreviousSettings previous = RememberSettings(state);
    state.Reset();
    PolicyMetadata::KeyReads reads;
    (void)config_.ParsePolicy(state, *policy);
    status =
        config_.apply().ApplyPolicy(nullptr, previous.globalSnapshot, previous.checkInterval, 0);
    if (status == kStatusSuccess && document_out != nullptr) {
      (void)document_out->Clear();
      config_.apply().GetLastPolicyDocument(*document_out);
    }
  }

  config_.apply_lock_held_ = false;
  config_.apply_lock_.Unlock();
  return status;
}

NimboStatus StoredPolicy::ReapplyPolicyNow() {
  Quorvel::QuorvelMap scratch;
  return ReapplyPolicy(&scratch, 0);
}

void StoredPolicy::RequestReapply() {
  reapply_requested_.store(true, std::memory_order_release);
  WakeReloadThread();
}

void StoredPolicy::WakeReloadThread() {
  Mutex::SrwExclusiveGuard hold(reload_lock_);
  if (reload_task_ != 0) SharedTimer::Process().RunSoon(reload_task_);
}

void StoredPolicy::SetReapplyPending(bool pending) {
  reapply_pending_.store(pending, std::memory_order_release);
}

StoredPolicy::~StoredPolicy() {
  if (reload_thread_.IsStarted()) (void)reload_thread_.Join();
}

bool StoredPolicy::ReloadRunningForTesting() {
  Mutex::SrwExclusiveGuard hold(reload_lock_);
  return reload_running_;
}

void StoredPolicy::ReloadCheck() {
  last_reload_wake_.store(winemu::GetSystemTimeAsFileTime(), std::memory_order_release);
  // Read before the lock: it takes the apply's document lock.
  const bool failed_user_artifacts = LastApplyFailedUserArtifacts();
  Mutex::SrwExclusiveGuard hold(reload_lock_);
  if (reload_task_ == 0) return;  // stopped
  const bool triggered = reapply_requested_.load(std::memory_order_acquire) ||
                         reapply_pending_.load(std::memory_order_acquire) || failed_user_artifacts;
  if (triggered && !reload_running_) {
    // The worker of the last apply has marked itself done and only returns.
    if (reload_thread_.IsStarted()) (void)reload_thread_.Join();
    NimboStatus status = reload_thread_.Rearm();
    reload_running_ = true;
    reload_retry_ = failed_user_artifacts;
    if (status == kStatusSuccess)
      status = reload_thread_.Start(&StoredPolicy::ReloadWorkerMain, this);
    if (status != kStatusSuccess) {
      reload_running_ = false;  // the triggers stay for the next turn
      TK_TRACE_SET(status);
    }
  }
  // The interval read now holds from this turn on.
  const uint32_t qa_interval = PolicyReload::IntervalOverrideSeconds();
  const uint32_t interval = qa_interval != 0 ? qa_interval : PolicyReload::kDefaultIntervalSeconds;
  if (interval == reload_period_s_) return;
  const uint32_t milliseconds =
      interval > kUnlimitedIntervalSeconds ? 0xFFFFFFFFu : interval * 1000u;
  SharedTimer::Process().Remove(reload_task_);  // from its own turn: only unschedules
  SharedTimer::TaskId task = 0;
  const NimboStatus added = SharedTimer::Process().Add(
      "PolicyReload", milliseconds, [this] { ReloadCheck(); }, &task);
  if (added != kStatusSuccess) TK_TRACE_SET(added);
  reload_task_ = task;
  reload_period_s_ = interval;
}

uint32_t StoredPolicy::ReloadWorkerMain(void* context) {
  StoredPolicy& self = *static_cast<StoredPolicy*>(context);
  bool retry = false;
  {
    Mutex::SrwExclusiveGuard hold(self.reload_lock_);
    retry = self.reload_retry_;
  }
  for (;;) {
    const bool requested = self.reapply_requested_.exchange(false, std::memory_order_acq_rel);
    const bool pending = self.reapply_pending_.exchange(false, std::memory_order_acq_rel);
    if (requested || pending || retry) {
      // Periodic retries never queue behind a running apply; an explicit
      // request waits for it.
      Quorvel::QuorvelMap scratch;
      const NimboStatus status = self.ReapplyPolicy(&scratch, requested ? 0 : 1);
      if (status != kStatusSuccess) TK_TRACE_SET(status);
    }
    retry = false;
    // A request that came during the apply is served now; the end is
    // marked under the lock a request's check looks at it with.
    Mutex::SrwExclusiveGuard hold(self.reload_lock_);
    if (self.reload_task_ == 0 || !self.reapply_requested_.load(std::memory_order_acquire)) {
      self.reload_running_ = false;
      return 0;
    }
  }
}

bool StoredPolicy::LastApplyFailedUserArtifacts() {
  Quorvel::QuorvelMap document;
  config_.apply().GetLastPolicyDocument(document);
  Quorvel::QuorvelMap vodazere;
  Quorvel::QuorvelMap policy;
  Quorvel::QuorvelMap applied;
  if (document.GetMap("Vodazere", vodazere) != kStatusSuccess ||
      vodazere.GetMap("policy", policy) != kStatusSuccess ||
      policy.GetMap("applied", applied) != kStatusSuccess) {
    return false;
  }
  uint64_t count = 0;
  if (applied.GetVectorSize("actions", count) != kStatusSuccess) return false;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap action;
    std::string name;
    std::string status;
    if (applied.GetMapAt("actions", i, action) != kStatusSuccess) continue;
    (void)action.GetString("name", name);
    (void)action.GetString("status", status);
    if (name == "download_user_artifacts" && status == "failure") {
      if (Logging::IsLevelEnabled(kLogInfo)) {
        Logging::LogMessage(kLogInfo, "Policy", __LINE__,
                            "%s:%u Last policy application failed to download user artifacts, "
                            "trying again",
                            "Policy", static_cast<unsigned>(__LINE__));
      }
      return true;
    }
  }
  return false;
}

timespec StoredPolicy::RequestManifestCheck() {
  {
    Mutex::SrwLockGuard hold(config_.apply_lock_, Mutex::SrwMode::kShared);
    if (config_.artifacts_manager_) config_.artifacts_manager_->WakeDownloadThread();
  }
  (void)GlobalStop.WaitMilliseconds(200);
  uint64_t nanoseconds = 0;
  {
    Mutex::SrwLockGuard hold(config_.apply_lock_, Mutex::SrwMode::kShared);
    if (config_.artifacts_manager_) {
      nanoseconds =
          config_.artifacts_manager_->lastManifestCheckTime.load(std::memory_order_acquire);
    }
  }
  timespec out{};
  out.tv_sec = static_cast<time_t>(nanoseconds / 1000000000ull);
  out.tv_nsec = static_cast<long>(nanoseconds % 1000000000ull);
  return out;
}

void StoredPolicy::OnAgentConfigRevision(const std::string& revision) {
  TimeLib::Stopwatch stopwatch;
  stopwatch.Start();
  config_.apply_lock_.LockExclusive();

  Quorvel::QuorvelMap stored;
  NimboStatus status = LoadStoredPolicy(stored);
  if (status == kStatusSuccess) status = stored.SetString("revision", revision);
  if (status == kStatusSuccess) {
    const std::string text = stored.ToJsonString();
    status = text.empty() ? kStatusUnexpectedFailure
                          : VaultConfig::StoreConfig(text.data(), text.size());
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    config_.apply_lock_.Unlock();
    return;
  }

  (void)GlobalStop.WaitMilliseconds(1);

  Quorvel::QuorvelMap document;
  config_.apply().GetLastPolicyDocument(document);
  if (document.IsEmpty()) {
    config_.apply_lock_.Unlock();
    return;
  }
  (void)PolicyDocument::StampEvent(document);
  (void)document.SetStringByPath("Vodazere.policy.applied.version", true, revision);
  config_.apply().StoreLastPolicyDocument(
      document, static_cast<double>(stopwatch.ElapsedMicroseconds()) / 1000.0);
  AppliedPolicySnapshot applied = AppliedPolicyInfo::Get();
  applied.configurationVersion = revision;
  AppliedPolicyInfo::Set(applied);
  config_.apply_lock_.Unlock();
  TK_LOG(kLogInfo, "Sending endpoint policy response, reason: agent config revision changed");
  const NimboStatus sent = Comms::SendDocument(document, 0);
  if (sent != kStatusSuccess) TK_TRACE_SET(sent);
}

// ---- The "policy" plugin -------------------------------------------------------

namespace Policy {

const char* PluginName() { return "policy"; }

NimboStatus Start() {
  PolicyConfig& config = PolicyConfig::GetInstance();
  StoredPolicy& stored = config.stored();
  config.interrupt_wait_->Reset();
  config.pause_wait_.Reset();
  config.shutting_down_ = false;

  if (config.artifacts_manager_) {
    const NimboStatus status = config.artifacts_manager_->Start();
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      Stop();
      return status;
    }
  }

  stored.reapply_requested_.store(false, std::memory_order_release);
  stored.reapply_pending_.store(false, std::memory_order_release);
  NimboStatus status = kStatusSuccess;
  {
    Mutex::SrwExclusiveGuard hold(stored.reload_lock_);
    if (stored.reload_task_ == 0) {
      // The first turn comes after the default interval, whatever the override.
      stored.reload_period_s_ = PolicyReload::kDefaultIntervalSeconds;
      status = SharedTimer::Process().Add(
          "PolicyReload", PolicyReload::kDefaultIntervalSeconds * 1000u,
          [&stored] { stored.ReloadCheck(); }, &stored.reload_task_);
    }
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  return kStatusSuccess;
}

void Stop() {
  PolicyConfig& config = PolicyConfig::GetInstance();
  StoredPolicy& stored = config.stored();
  stored.reapply_requested_.store(false, std::memory_order_release);
  stored.reapply_pending_.store(false, std::memory_order_release);

  // After the task's removal (which waits for a turn in progress) no turn
  // starts a worker; a worker applying now ends with its apply.
  SharedTimer::TaskId task = 0;
  {
    Mutex::SrwExclusiveGuard hold(stored.reload_lock_);
    task = stored.reload_task_;
    stored.reload_task_ = 0;
  }
  if (task != 0) SharedTimer::Process().Remove(task);
  if (stored.reload_thread_.IsStarted()) (void)stored.reload_thread_.Join();

  // A running apply stops pausing at once.
  config.interrupt_wait_->RequestStop();
  config.pause_wait_.RequestStop();

  if (config.artifacts_manager_) config.artifacts_manager_->Stop();

  config.apply_lock_.LockExclusive();
  config.shutting_down_ = true;
  config.state_->Reset();
  config.ClearConfigCallbacks();
  config.apply_lock_.Unlock();

  if (config.artifacts_manager_) config.artifacts_manager_->RemoveStagedArtifacts();
}

}  // namespace Policy
