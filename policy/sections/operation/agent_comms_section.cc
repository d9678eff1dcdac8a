// The "agentComms" section reader: when an orphaned endpoint (one that has
// lost its management agent) counts as orphaned and whether it tries to
// start the agent again.

#include "core/logging/logging.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

constexpr uint32_t kDefaultFailureCountThreshold = 40;
constexpr uint32_t kDefaultFailureCountAfterAgentStartThreshold = 20;

const char* EnabledText(bool value) { return value ? "enabled" : "disabled"; }

}  // namespace

NimboStatus PolicyConfig::AgentCommsSection::Read(const Quorvel::QuorvelMap& policy,
                                                  Quorvel::QuorvelMap& response, PolicyState&,
                                                  ArtifactMap&) {
  failureCountThreshold = kDefaultFailureCountThreshold;
  failureCountAfterAgentStartThreshold = kDefaultFailureCountAfterAgentStartThreshold;
  orphanedRemediation = false;

  (void)PolicyMetadata::GetGlobalBool(
      policy, response, "agent_comms.orphaned.attempt_to_start_agent", orphanedRemediation);
  TK_LOG(kLogDebug, "Global orphaned Agent remediation: %s", EnabledText(orphanedRemediation));
  // The endpoint's own policy overrides the global configuration.
  (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.agent.orphaned_remediation",
                                       orphanedRemediation);
  TK_LOG(kLogInfo, "Orphaned Agent remediation: %s", EnabledText(orphanedRemediation));

  (void)PolicyMetadata::GetGlobalU32(
      policy, response, "agent_comms.orphaned.failure_count_threshold", failureCountThreshold);
  (void)PolicyMetadata::GetGlobalU32(
      policy, response, "agent_comms.orphaned.failure_count_after_agent_start_threshold",
      failureCountAfterAgentStartThreshold);
  if (failureCountAfterAgentStartThreshold > failureCountThreshold) {
    failureCountAfterAgentStartThreshold = failureCountThreshold;
  }
  TK_LOG(kLogInfo, "Orphaned Agent failure count threshold: %u (after Agent start: %u)",
         failureCountThreshold, failureCountAfterAgentStartThreshold);
  return kStatusSuccess;
}
