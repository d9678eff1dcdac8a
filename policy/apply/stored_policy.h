// StoredPolicy: the entry points of the policy manager that take its apply
// lock (the stored policy of the vault, re-apply on request, the agent
// configuration revision update) and the "PolicyReloadThread" that serves the
// re-apply triggers; one per PolicyConfig (PolicyConfig::stored()). The
// "policy" plugin's Start and Stop run its thread. Also kept here, the
// process-wide values of the stored policy:
//
// - Features::fqdnEnabled: "features.fqdn.enabled" of the last verified
//   stored policy; read by the network features and the document
//   skeletons, set with Features::SetFqdnEnabled (which tells the skeletons).
// - TamperProtection pending mark: true when the last verified stored policy
//   listed uninstall token hashes; the apply clears it once the installed
//   uninstall-protection artifacts verify.
// - The reload interval override: the QA section's re-apply interval, which
//   replaces the reload thread's 300 seconds when it is non-zero (read after
//   every wake of the thread).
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

// The reload thread's period when no override is set.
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
  // Re-apply at once (wakes the reload thread) / at the next interval.
  void RequestReapply();
  // Wakes the reload thread without asking for a re-apply, so that it takes
  // up a changed interval now rather than after the old one ran out.
  void WakeReloadThread();
  void SetReapplyPending(bool pending);
  bool LastApplyFailedUserArtifacts();
  timespec RequestManifestCheck();
  void OnAgentConfigRevision(const std::string& revision);
  static uint32_t ReloadThreadMain(void* context);

 private:
  friend NimboStatus Policy::Start();
  friend void Policy::Stop();

  PolicyConfig& config_;
  std::atomic<bool> reapply_requested_{false};
  std::atomic<bool> reapply_pending_{false};
  Mutex::WakeableWait reload_wait_;
  Thread reload_thread_{"PolicyReloadThread", kThreadPriorityNormal};
};
