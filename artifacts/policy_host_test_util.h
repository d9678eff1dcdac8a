// The policy host of the artifact tests and benchmarks: every answer is a
// field the test sets (the global manifest settings, the download limit,
// the rollout's policy view, the policy response and metrics texts), the
// back-off record and the up-to-date flag are kept here, re-applications
// are counted, and retries go on without a pause. The monitor never
// starts from Start: a test drives its cycles. A test overrides a method
// where an answer must follow another part (the installed manifest type).
// Thread-safety: set the fields before the code under test runs; the
// counters and the back-off may be read once it ended.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "artifacts/policy_host.h"
#include "foundation/http/http_client.h"
#include "policy/lists/artifact_lists.h"

namespace tktest {

class TestPolicyHost : public Artifacts::PolicyHost {
 public:
  Artifacts::ManifestConfig GlobalConfig() override { return global; }
  uint64_t MaxDownloadSize() override { return max_download; }
  std::shared_ptr<Mutex::WakeableWait> ApplicationWait() override {
    return applied ? wake : nullptr;
  }
  std::map<std::string, std::string> ExtraHeaders() override { return headers; }
  Artifacts::UserArtifactBackoff LoadBackoff() override { return backoff; }
  void StoreBackoff(const Artifacts::UserArtifactBackoff& value) override { backoff = value; }
  bool WaitBeforeRetry() override { return true; }

  bool RunsMonitor() override { return false; }
  Mutex::SrwLock& UpdateLock() override { return update_lock; }
  std::string PolicyVersion() override { return view.policyVersion; }
  std::string PolicyId() override { return view.policyId; }
  bool TestMode() override { return test_mode; }
  void ReapplyPolicy() override { reapplies.fetch_add(1); }
  bool GlobalArtifactsUpToDate() override { return up_to_date; }
  void SetGlobalArtifactsUpToDate(bool value) override { up_to_date = value; }

  StagedArtifactsRollout::PolicyView RolloutView() override { return view; }
  void PolicyResponse(Quorvel::QuorvelMap& out) override {
    if (!policy_response.empty()) (void)out.FromJson(policy_response, 0);
  }
  void Metrics(Quorvel::QuorvelMap& out) override {
    if (!metrics.empty()) (void)out.FromJson(metrics, 0);
  }
  // The process's applied manifest type, as the program's host reads it.
  std::string AppliedManifestType() override { return AppliedArtifacts::GetGlobalManifestType(); }

  Artifacts::ManifestConfig global{Artifacts::kManifestGlobal};
  uint64_t max_download = HttpClient::kFileResponseLimit;
  // A policy was parsed: downloads waiting after HTTP 429 end on `wake`.
  bool applied = false;
  std::shared_ptr<Mutex::WakeableWait> wake = std::make_shared<Mutex::WakeableWait>();
  std::map<std::string, std::string> headers;
  Artifacts::UserArtifactBackoff backoff;
  Mutex::SrwLock update_lock;
  // The rollout's view; its policy version and id are the applied policy's.
  StagedArtifactsRollout::PolicyView view;
  bool test_mode = false;
  std::atomic<int> reapplies{0};
  bool up_to_date = false;
  // JSON texts of the documents the health reports carry (empty: none).
  std::string policy_response;
  std::string metrics;
};

}  // namespace tktest
