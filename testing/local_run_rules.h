// The behaviour rules `make run` gives the endpoint: a production ruleset
// artifact of our own that the agent peer lays down among the installed
// global artifacts, as an installer would. Five rules on this host's own
// activity (paths as the endpoint names them, the root volume being Z:):
// a program started from /tmp or /dev/shm; a shell started by a
// network-facing program; a download, a chmod and an exec in /tmp by the
// children of one parent within 30 seconds; a program started from
// /dev/shm, which prevent mode ends; and the rollback demonstration's
// marker. The rule-engine tests load the same artifact.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tktest {

// The rule ids, in the artifact's order.
inline constexpr const char* kRuleTmpProgram = "5e0b7c1e-41f0-4d7a-9c55-0a1f3b6d2e01";
inline constexpr const char* kRuleNetworkShell = "5e0b7c1e-41f0-4d7a-9c55-0a1f3b6d2e02";
inline constexpr const char* kRuleDownloadChmodExec = "5e0b7c1e-41f0-4d7a-9c55-0a1f3b6d2e03";
inline constexpr const char* kRuleShmProgramKilled = "5e0b7c1e-41f0-4d7a-9c55-0a1f3b6d2e04";
// The file rollback demonstration (scripts/rollback_demo.sh): the process
// that creates "rollback-demo.done" is ended and what it changed rolled back.
inline constexpr const char* kRuleRollbackDemo = "5e0b7c1e-41f0-4d7a-9c55-0a1f3b6d2e06";

// A rule that requires reputation: a program started as /tmp/cloud-*
// alerts only when the cloud reputation service answers "block" for it.
// `make run` adds it beside the five when it serves the cloud peer.
inline constexpr const char* kRuleCloudReputation = "5e0b7c1e-41f0-4d7a-9c55-0a1f3b6d2e05";
std::string LocalRunReputationRule();

// The ruleset artifact's JSON text.
std::string LocalRunRulesArtifact();
// How many rules `make run` serves of its own: the five and the reputation
// rule.
size_t LocalRunRuleCount();
// The artifact with `own` rules (each an entry's JSON text) beside the run's own,
// or in their place without `built_in`.
std::string LocalRunRulesArtifact(const std::vector<std::string>& own, bool built_in);

}  // namespace tktest
