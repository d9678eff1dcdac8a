// StoredPolicy: the entry points of the policy manager that take its apply
// lock (the stored policy of the vault, re-apply on request, the agent
// configuration revision update) and the reload check that serves the
// re-apply triggers; one per PolicyConfig (PolicyConfig::stored()). The
// "policy" plugin's Start and Stop schedule and end the check. Also kept here, the
// process-wide values of the stored policy:
//
// - Features::fqdnEnabled: "features.fqdn.enabled" of the last verified
//   stored policy; read by the network features and the document
//   skeletons, set with Features::SetFqdnEnabled (which tells the skeletons).
// - TamperProtection pending mark: true when the last verified stored policy
//   listed uninstall token hashes; the apply clears it once the installed
//   uninstall-protection artifacts verify.
// - The reload interval override: the QA section's re-apply interval, which
//   replaces the reload check's 300 seconds when it is non-zero (read at
//   every turn of the check).
//
// The reload check is a task of the shared timer ("PolicyReload"), every
// interval and at once when woken. It only looks at the triggers: a
// re-apply runs on "PolicyReloadThread", a worker that exists only while it
// applies, so that an apply (seconds, or a wait for the apply lock) holds no
// other task of the timer. A re-apply requested while the worker applies is
// served by the same worker once more when its apply ends.
//
// Thread-safety: the FQDN flag and the interval are atomics; the pending
// mark has its own lock. Any thread may read or write them.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "core/time/shared_timer.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"

namespace Features {
inline std::atomic<bool> fqdnEnabled{false};
// Stores the switch and moves the skeleton inputs' generation on.
void SetFqdnEnabled(bool enabled);
}  // namespace Features

namespace TamperProtection {
bool IsPending();
void SetPending(bool pending);
}  // namespace TamperProtection

namespace PolicyReload {

// The reload check's period when no override is set.
inline constexpr uint32_t kDefaultIntervalSeconds = 300;

// 0 removes the override.
void SetIntervalOverrideSeconds(uint32_t seconds);
uint32_t IntervalOverrideSeconds();

}  // namespace PolicyReload

class StoredPolicy {
 public:
  explicit StoredPolicy(PolicyConfig& config) : config_(config) {}
  StoredPolicy(const StoredPolicy&) = delete;
  StoredPolicy& operator=(const StoredPolicy&) = delete;

  // Verifies and applies the stored endpoint configuration (the vault key
  // "config"); an unsigned one is not applied (kStatusInitialPolicyApplicationFailed).
  NimboStatus ApplyPolicyFromVault(const uint64_t* sequence);
  NimboStatus ApplyStoredPolicy(const Quorvel::QuorvelMap& policy, const uint64_t* sequence);
  // flags bit 0: try (do not wait for the apply lock; kStatusTheMessageIsIgnored when held).
  NimboStatus ReapplyPolicy(Quorvel::QuorvelMap* document_out, int flags);
  NimboStatus ReapplyPolicyNow();
  // Re-apply at once (brings the reload check forward) / at the next interval.
  void RequestReapply();
  // Brings the reload check forward without asking for a re-apply, so that
  // it takes up a changed interval now rather than after the old one ran out.
  void WakeReloadThread();
  // The system time (FILETIME value) of the reload check's last turn; 0
  // before its first.
  uint64_t LastReloadWake() const { return last_reload_wake_.load(std::memory_order_acquire); }
  void SetReapplyPending(bool pending);
  bool LastApplyFailedUserArtifacts();
  timespec RequestManifestCheck();
  void OnAgentConfigRevision(const std::string& revision);
  // Whether "PolicyReloadThread" applies now (tests wait for it to end).
  bool ReloadRunningForTesting();
  // Joins a worker still running.
  ~StoredPolicy();

 private:
  friend NimboStatus Policy::Start();
  friend void Policy::Stop();

  PolicyConfig& config_;
  std::atomic<bool> reapply_requested_{false};
  std::atomic<bool> reapply_pending_{false};
  std::atomic<uint64_t> last_reload_wake_{0};
  // The reload check's turn on the shared timer thread.
  void ReloadCheck() TK_EXCLUDES(reload_lock_);
  static uint32_t ReloadWorkerMain(void* context);

  // Guards the check's task, its period and the worker's life; taken before
  // the shared timer's lock, never while applying.
  Mutex::SrwLock reload_lock_;
  SharedTimer::TaskId reload_task_ TK_GUARDED_BY(reload_lock_) = 0;  // 0 while stopped
  uint32_t reload_period_s_ TK_GUARDED_BY(reload_lock_) = 0;
  bool reload_running_ TK_GUARDED_BY(reload_lock_) = false;  // the worker applies
  // The worker's first apply is a retry of failed user artifacts.
  bool reload_retry_ TK_GUARDED_BY(reload_lock_) = false;
  Thread reload_thread_{"PolicyReloadThread", kThreadPriorityNormal};
};
