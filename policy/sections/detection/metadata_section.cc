// The "metadata" section reader: serverless mode and heartbeat interval of
// the host-metadata feature, and its free-disk-space limits.

#include "core/logging/logging.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

constexpr uint32_t kDefaultHeartbeatIntervalSeconds = 1200;
constexpr uint32_t kMinHeartbeatIntervalSeconds = 60;

}  // namespace

NimboStatus PolicyConfig::MetadataSection::Read(const Quorvel::QuorvelMap& policy,
                                                Quorvel::QuorvelMap& response, PolicyState&,
                                                ArtifactMap&) {
  serverless = false;
  (void)PolicyMetadata::GetBool(policy, response, "inputs[0].policy.meta.serverless", serverless);

  heartbeatIntervalSeconds = kDefaultHeartbeatIntervalSeconds;
  (void)PolicyMetadata::GetU32(policy, response, "inputs[0].policy.meta.heartbeatinterval",
                               heartbeatIntervalSeconds);
  if (heartbeatIntervalSeconds < kMinHeartbeatIntervalSeconds) {
    heartbeatIntervalSeconds = kMinHeartbeatIntervalSeconds;
  }

  (void)PolicyMetadata::GetWindowsU32(
      policy, response, "advanced.utilization_limits.free_disk_space_gb", freeDiskSpaceGb);
  (void)PolicyMetadata::GetWindowsU32(policy, response,
                                      "advanced.utilization_limits.free_disk_space_percent",
                                      freeDiskSpacePercent);

  TK_LOG(kLogInfo, "Metadata config:");
  TK_LOG(kLogInfo, "    Serverless: %s", serverless ? "true" : "false");
  TK_LOG(kLogInfo, "    Heartbeat interval seconds: %u", heartbeatIntervalSeconds);
  TK_LOG(kLogInfo, "    Free disk space GB: %u", freeDiskSpaceGb);
  TK_LOG(kLogInfo, "    Free disk space percent: %u", freeDiskSpacePercent);
  return kStatusSuccess;
}
