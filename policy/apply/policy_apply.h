// PolicyApply: the apply workflow of the policy manager, which makes a
// parsed policy effective (ApplyPolicy, RunApplyWorkflow: artifacts, lists,
// section readers, the features' callbacks), and the policy-change document
// it builds and keeps (BuildPolicyChangeDocument, StoreLastPolicyDocument,
// GetLastPolicyDocument). One per PolicyConfig (PolicyConfig::apply()).
//
// Thread-safety: every apply runs on the thread of the entry point that holds
// the manager's apply lock exclusively (StoredPolicy). The last document is
// kept under the object's own lock and read by any thread as a copy.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"

class PolicyConfig;

class PolicyApply {
 public:
  explicit PolicyApply(PolicyConfig& config) : config_(config) {}
  PolicyApply(const PolicyApply&) = delete;
  PolicyApply& operator=(const PolicyApply&) = delete;

  // flags bit 0: initial apply. 0, kStatusPolicyWasAppliedButWithErrors,
  // kStatusInitialPolicyApplicationFailed or kStatusUnexpectedFailure.
  // REQUIRES: the manager's apply lock, held by the caller.
  NimboStatus ApplyPolicy(const uint64_t* sequence, const std::string& previous_global_snapshot,
                          uint32_t previous_check_interval, uint32_t flags);
  NimboStatus RunApplyWorkflow(Quorvel::QuorvelMap& response_out, bool initial);
  static NimboStatus BuildPolicyChangeDocument(Quorvel::QuorvelMap& out,
                                               const Quorvel::QuorvelMap& response_body);
  void StoreLastPolicyDocument(const Quorvel::QuorvelMap& document, double duration_ms);
  void GetLastPolicyDocument(Quorvel::QuorvelMap& out);
  void GetLastPolicyDocumentInfo(Quorvel::QuorvelMap& out, double& duration_ms,
                                 uint64_t& same_version_count);

 private:
  PolicyConfig& config_;

  Mutex::SrwLock lock_;
  Quorvel::QuorvelMap last_policy_document_;  // guarded by lock_
  double last_apply_duration_ms_ = 0;         // guarded by lock_
  uint64_t same_version_count_ = 0;           // guarded by lock_
  std::string last_applied_version_;          // guarded by lock_

  // Set once an apply had both user and global artifacts; never cleared.
  bool artifacts_seen_ = false;
  // Cleared by the first apply that reaches the agent-connectivity check.
  bool first_connectivity_check_ = true;
};
