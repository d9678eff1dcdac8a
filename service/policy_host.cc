#include "service/policy_host.h"

#include "comms/comms_plugin.h"
#include "comms/intake/output_facts.h"
#include "comms/kafka/kafka_config.h"
#include "host/metadata/metadata_feature.h"
#include "install/installer/tamper_artifact.h"
#include "install/services/service_settings.h"
#include "rules/common_schema/agent_state.h"
#include "service/core_run.h"

namespace EndpointCore {

bool ServicePolicyHost::CheckUninstallProtection() {
  return InstallLib::CheckInstalledUninstallProtection();
}

void ServicePolicyHost::TrimMemory() { MemoryTrimCronJob::TrimWorkingSet(nullptr); }

NimboStatus ServicePolicyHost::IsServiceAntimalwareProtected(bool& is_protected) {
  return Util::IsEndpointServiceLaunchProtected(is_protected);
}

NimboStatus ServicePolicyHost::SendDocument(const Quorvel::QuorvelMap& document, uint32_t flags) {
  return Comms::SendPolicyDocument(document, flags);
}

void ServicePolicyHost::SendOffSchedule(bool policy_changed) {
  Metadata::RequestOffScheduleWhileRunning(policy_changed);
}

NimboStatus ServicePolicyHost::ParseKafkaTemplate(const std::string& text,
                                                  PolicyComms::KafkaFormatString& out) {
  return Comms::Kafka::ParsePolicyTemplate(text, out);
}

std::vector<std::string> ServicePolicyHost::DescribeKafkaSettings(
    const PolicyComms::KafkaConfig& config) {
  return Comms::Kafka::DescribeKafkaSettings(config);
}

std::string ServicePolicyHost::OutputFigures() {
  return Comms::DescribeOutputFigures(Comms::Context());
}

bool ServicePolicyHost::LastArtifactsRefresh(std::string& date) {
  int64_t seconds = 0;
  if (!Cache::GetArtifactsSnapshotTime(seconds)) return false;
  date = Cache::GetArtifactsSnapshotDate();
  return true;
}

}  // namespace EndpointCore
