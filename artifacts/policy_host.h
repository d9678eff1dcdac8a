// What the artifact library asks of the policy manager it serves: the
// manifest settings and download limits of the manager's requests, the
// user-artifact back-off record, the policy update lock and the applied
// policy's identity that the monitor's worker checks before an installation,
// the re-application after one, and the policy values the staged rollout
// decides its eligibility from. The program's host (SystemPolicyHost)
// answers each from the process's policy manager; a test gives its own
// (tktest::TestPolicyHost, policy_host_test_util.h).
// Thread-safety: an implementation may be called from any thread at once
// (the monitor's check and worker, a policy application, a download).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "policy/interfaces/artifacts.h"

namespace StagedArtifactsRollout {

// What the rollout reads of the policy manager, copied at one moment.
struct PolicyView {
  bool configured = false;
  uint32_t interval = 0;
  std::string policyVersion;
  std::string policyId;
  std::string expectedSnapshot = "latest";
  std::string publicKey;
  std::string channel = "default";
  bool baseUrlOverridden = false;
  // The global manifest settings differ from the built-in defaults.
  bool nonDefaultManifestConfig = false;
  bool diagnosticsEnabled = true;
  bool globalTelemetry = false;
  bool lastApplyFailed = false;
  // The five cloud-feature switches.
  bool artifactsUpdate = true;
  bool malwareLookup = true;
  bool reputationLookup = true;
  bool sampleCollection = true;
  bool stagedRollout = true;
  // The QA permission to test with non-default manifest settings.
  bool qaManifestConfigOverride = false;
};

}  // namespace StagedArtifactsRollout

namespace Artifacts {

class PolicyHost {
 public:
  virtual ~PolicyHost() = default;

  // ---- The manager's requests ----
  // A copy of the global manifest settings.
  virtual ManifestConfig GlobalConfig() = 0;
  // The largest artifact download in bytes.
  virtual uint64_t MaxDownloadSize() = 0;
  // Once a policy was parsed, the wait a policy application wakes: an
  // artifact download that waits after HTTP 429 ends on it. Null before.
  virtual std::shared_ptr<Mutex::WakeableWait> ApplicationWait() = 0;
  // Extra headers of every artifact request ("X-Tarnvik-QA" while the QA
  // section is active).
  virtual std::map<std::string, std::string> ExtraHeaders() = 0;
  // The shared user-artifact back-off record.
  virtual UserArtifactBackoff LoadBackoff() = 0;
  virtual void StoreBackoff(const UserArtifactBackoff& backoff) = 0;
  // The wait between two attempts of a directory operation; false ends the
  // attempts (a stop was requested).
  virtual bool WaitBeforeRetry() = 0;

  // ---- The manifest monitor ----
  // Whether the manager's Start runs the monitor (a test drives its
  // cycles itself).
  virtual bool RunsMonitor() = 0;
  // The policy update lock, held exclusively around an installation. It
  // outlives the host.
  virtual Mutex::SrwLock& UpdateLock() = 0;
  // The applied policy's version and id (read under UpdateLock).
  virtual std::string PolicyVersion() = 0;
  virtual std::string PolicyId() = 0;
  // The QA test mode lifts the 300-second floor of the check interval.
  virtual bool TestMode() = 0;
  // Re-applies the stored policy (takes the update lock itself).
  virtual void ReapplyPolicy() = 0;
  // The policy manager's global-artifacts-up-to-date flag.
  virtual bool GlobalArtifactsUpToDate() = 0;
  virtual void SetGlobalArtifactsUpToDate(bool up_to_date) = 0;

  // ---- The staged rollout ----
  virtual StagedArtifactsRollout::PolicyView RolloutView() = 0;
  // The last policy response and a fresh metrics document, for the health
  // reports.
  virtual void PolicyResponse(Quorvel::QuorvelMap& out) = 0;
  virtual void Metrics(Quorvel::QuorvelMap& out) = 0;
  // The manifest type of the applied global artifacts ("stable" or empty
  // when no candidate is tested).
  virtual std::string AppliedManifestType() = 0;
};

// The program's host: the process's policy manager. Lives as long as the
// process.
PolicyHost& SystemPolicyHost();

}  // namespace Artifacts
