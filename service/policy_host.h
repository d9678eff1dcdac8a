// The program's policy host: the policy manager's questions answered by
// what the service owns. A document goes to the output pipeline's intake
// (comms/comms_plugin.h); the uninstall-protection check verifies the
// installed tamper-protection artifacts against the stored policy
// (install/installer/tamper_artifact.h), the memory trim after an apply is
// the cron's working-set trim (heap resources, then the working set), and
// the protection query reads the launch protection of the agent's service
// (install/services/service_settings.h), and the off-schedule send
// reaches the metadata pass while the metadata feature runs; the policy's
// Kafka templates and settings are parsed and shown as the output pipeline
// parses and shows them (comms/kafka/kafka_config.h). The core run installs it before
// the plugins load and removes it at the end of its clean-up.
// Thread-safety: stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy/interfaces/policy_host.h"

namespace EndpointCore {

class ServicePolicyHost final : public Policy::PolicyHost {
 public:
  bool CheckUninstallProtection() override;
  void TrimMemory() override;
  NimboStatus IsServiceAntimalwareProtected(bool& is_protected) override;
  NimboStatus SendDocument(const Quorvel::QuorvelMap& document, uint32_t flags) override;
  void SendOffSchedule(bool policy_changed) override;
  NimboStatus ParseKafkaTemplate(const std::string& text,
                                 PolicyComms::KafkaFormatString& out) override;
  std::vector<std::string> DescribeKafkaSettings(const PolicyComms::KafkaConfig& config) override;
  std::string OutputFigures() override;
  // What the document builders' shared state holds of the snapshot.
  bool LastArtifactsRefresh(std::string& date) override;
};

}  // namespace EndpointCore
