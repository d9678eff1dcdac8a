// The services a policy apply hands its results to, as the policy manager
// reaches them: the output intake (the policy-change document is queued for
// the configured output), the management-agent link's connection flag, the
// process-wide applied-policy identity read by the document builders, the
// metadata feature's off-schedule send, the check of the installed
// uninstall-protection artifacts and the process memory trim after a
// successful apply.
//
// The agent link writes its connection flag; the output intake, the
// off-schedule send, the uninstall-protection check and the trim ask the
// program's Policy::PolicyHost (policy/interfaces/policy_host.h), and tests
// install capturing hosts. Until a service is installed its call
// does nothing and reports that nothing was done: SendDocument answers
// kStatusInvalidOrUnpermittedStateEncountered (the document is not sent), the
// uninstall protection check answers false. Nothing here pretends a service ran.
//
// Thread-safety: every call may come from any thread. AppliedPolicyInfo is guarded by its
// own reader/writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Comms {

// Queues a document for the configured output (the policy host's intake);
// 0 when it was accepted; kStatusInvalidOrUnpermittedStateEncountered
// (traced) when no host is installed.
NimboStatus SendDocument(const Quorvel::QuorvelMap& document, uint32_t flags);

}  // namespace Comms

namespace AgentComms {

// True while the connection to the management agent stands; written by the
// agent link, polled by the apply's connectivity check.
inline std::atomic<bool> agentConnected{false};

}  // namespace AgentComms

// The identity of the last applied policy, published at the end of every
// apply workflow for the document builders.
struct AppliedPolicySnapshot {
  std::string policyId;
  std::string policyName;
  std::string status;  // overall response status text
  std::string policyVersion;
  std::string configurationVersion;
  std::string clusterName;
  std::string clusterUuid;
  std::string licenseUuid;
  bool cloud = false;
  bool billable = false;
};

namespace AppliedPolicyInfo {
// A copy of the published snapshot (all empty before the first apply).
AppliedPolicySnapshot Get();
void Set(const AppliedPolicySnapshot& snapshot);
// True when the last applied policy's response holds warnings and no
// failure: that policy was applied, and an apply that returned an error
// status for it (a warning counts as not success) is no error of the log.
bool OnlyWarned();
}  // namespace AppliedPolicyInfo

namespace Metadata {
// Asks the metadata pass for the metadata and metrics documents at once
// (through the policy host); `policy_changed` is true only for the policy
// manager after an apply (the reason "policy changed"). Nothing is sent
// while the metadata feature does not run or no host is installed.
void SendOffSchedule(bool policy_changed);
}  // namespace Metadata

namespace InstallLib {
// True when the installed uninstall-protection artifacts verify (the
// policy host's answer); false (not verified) when no host is installed.
bool CheckUninstallProtection();
}  // namespace InstallLib

namespace ProcessMemory {
// Gives free heap memory back and empties the working set after a
// successful apply (the policy host's trim); nothing when no host is
// installed.
void Trim();
}  // namespace ProcessMemory
