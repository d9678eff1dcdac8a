#include "artifacts/policy_host.h"

#include "artifacts/artifact_manifest.h"
#include "host/metrics/metrics_document.h"
#include "policy/apply/policy_apply.h"
#include "policy/apply/stored_policy.h"
#include "policy/lists/artifact_lists.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/qa_section.h"

namespace Artifacts {
namespace {

// Every answer read from the process's policy manager and QA section.
class SystemHost final : public PolicyHost {
 public:
  ManifestConfig GlobalConfig() override {
    PolicyConfig::PolicyState& state = PolicyConfig::GetInstance().state();
    Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
    return state.globalManifest;
  }
  uint64_t MaxDownloadSize() override {
    return PolicyConfig::GetInstance().downloads().max_artifact_download_size();
  }
  std::shared_ptr<Mutex::WakeableWait> ApplicationWait() override {
    PolicyConfig& config = PolicyConfig::GetInstance();
    return config.state().IsParsed() ? config.interrupt_wait() : nullptr;
  }
  std::map<std::string, std::string> ExtraHeaders() override {
    std::map<std::string, std::string> headers;
    if (QA::Published().activated.load()) headers["X-Tarnvik-QA"] = "true";
    return headers;
  }
  UserArtifactBackoff LoadBackoff() override {
    return PolicyConfig::GetInstance().downloads().GetUserArtifactBackoff();
  }
  void StoreBackoff(const UserArtifactBackoff& backoff) override {
    PolicyConfig::GetInstance().downloads().SetUserArtifactBackoff(backoff);
  }
  // Up to a second on the policy manager's wake object: an apply that
  // starts ends the wait early (the wake is consumed), the "policy"
  // plugin's stop or the service's ends the attempts.
  bool WaitBeforeRetry() override {
    const std::shared_ptr<Mutex::WakeableWait> wait = PolicyConfig::GetInstance().interrupt_wait();
    if (!wait) return DefaultRetryWait();
    // In tenths, so that the service's stop, which reaches the "policy"
    // plugin only after the plugins behind it, still ends the attempts.
    for (int tenth = 0; tenth < 10; ++tenth) {
      if (GlobalStop.IsStopRequested()) return false;
      const Mutex::WaitResult result = wait->WaitMilliseconds(100);
      if (wait->StopConfirmed(result)) return false;
      if (result == Mutex::kWaitWoken) break;
    }
    return !GlobalStop.IsStopRequested();
  }

  bool RunsMonitor() override { return true; }
  Mutex::SrwLock& UpdateLock() override { return PolicyConfig::GetInstance().update_lock(); }
  std::string PolicyVersion() override {
    return PolicyConfig::GetInstance().state().GetPolicyVersion();
  }
  std::string PolicyId() override { return PolicyConfig::GetInstance().state().GetPolicyId(); }
  bool TestMode() override { return QA::Published().activated.load(); }
  void ReapplyPolicy() override {
    (void)PolicyConfig::GetInstance().stored().ReapplyPolicy(nullptr, 0);
  }
  bool GlobalArtifactsUpToDate() override {
    return PolicyConfig::GetInstance().global_artifacts_updated();
  }
  void SetGlobalArtifactsUpToDate(bool up_to_date) override {
    PolicyConfig::GetInstance().set_global_artifacts_updated(up_to_date);
  }

  StagedArtifactsRollout::PolicyView RolloutView() override {
    PolicyConfig& config = PolicyConfig::GetInstance();
    PolicyConfig::PolicyState& state = config.state();
    StagedArtifactsRollout::PolicyView view;
    ManifestConfig global;
    {
      Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
      view.configured = state.parsed;
      global = state.globalManifest;
      view.policyVersion = state.policyVersion;
      view.policyId = state.policyId;
      view.diagnosticsEnabled = state.diagnosticEnabled;
      view.globalTelemetry = state.globalTelemetryEnabled;
    }
    view.interval = global.checkInterval;
    view.expectedSnapshot = global.manifestVersion;
    view.publicKey = global.publicKey;
    view.channel = global.channel.empty() ? "default" : global.channel;
    view.baseUrlOverridden = global.baseUrlOverridden;
    view.nonDefaultManifestConfig = global.nonDefault;
    view.lastApplyFailed = config.last_apply_failed();
    const PolicyConfig::CloudFeatureFlags& flags = state.cloudFeatures;
    view.artifactsUpdate = flags.artifactsUpdate.load();
    view.malwareLookup = flags.malwareLookup.load();
    view.reputationLookup = flags.reputationLookup.load();
    view.sampleCollection = flags.sampleCollection.load();
    view.stagedRollout = flags.stagedArtifactsRollout.load();
    view.qaManifestConfigOverride =
        QA::Published().stagedArtifactsRolloutAllowManifestConfigOverride.load();
    return view;
  }
  void PolicyResponse(Quorvel::QuorvelMap& out) override {
    PolicyConfig::GetInstance().apply().GetLastPolicyDocument(out);
  }
  void Metrics(Quorvel::QuorvelMap& out) override { MetadataThread::BuildMetricsDocument(out); }
  std::string AppliedManifestType() override { return AppliedArtifacts::GetGlobalManifestType(); }
};

}  // namespace

PolicyHost& SystemPolicyHost() {
  static SystemHost host;
  return host;
}

}  // namespace Artifacts
