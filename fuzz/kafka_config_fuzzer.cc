// Fuzz target of the Kafka output's configuration: the input is the JSON
// text of a policy (its "output.kafka" settings), optionally followed by a
// zero byte and the JSON of a document to send. The policy reader reads the
// settings, the output turns them into its own record (topic and key
// templates parsed), displays them, and builds the producer's properties
// from them; the document is given its topic and its partition. Neither the
// display nor the properties' text ever shows the password.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "comms/kafka/kafka_client.h"
#include "comms/kafka/kafka_config.h"
#include "comms/kafka/kafka_partitioner.h"
#include "comms/kafka/kafka_properties.h"
#include "document/values/quorvel_map.h"
#include "fuzz/fuzz_support.h"
#include "policy/interfaces/policy_host.h"
#include "policy/sections/operation/comms_settings.h"

namespace {

using tkfuzz::Check;

// The policy reader parses the templates and shows the settings as the
// output does, as in the program; nothing else is asked.
class OutputPolicyHost final : public Policy::PolicyHost {
 public:
  NimboStatus SendDocument(const Quorvel::QuorvelMap& /*document*/, uint32_t /*flags*/) override {
    return kStatusNotImplemented;
  }
  bool CheckUninstallProtection() override { return false; }
  void TrimMemory() override {}
  NimboStatus IsServiceAntimalwareProtected(bool& /*is_protected*/) override {
    return kStatusNotImplemented;
  }
  void SendOffSchedule(bool /*policy_changed*/) override {}
  NimboStatus ParseKafkaTemplate(const std::string& text,
                                 PolicyComms::KafkaFormatString& out) override {
    return Comms::Kafka::ParsePolicyTemplate(text, out);
  }
  std::vector<std::string> DescribeKafkaSettings(const PolicyComms::KafkaConfig& config) override {
    return Comms::Kafka::DescribeKafkaSettings(config);
  }
  std::string OutputFigures() override { return std::string(); }
};

// The password is never displayed (a password of a few characters may be
// part of any text by chance; one of eight or more is looked for).
void CheckHidden(const std::string& text, const std::string& password) {
  if (password.size() >= 8) Check(text.find(password) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooks = [] {
    (void)Policy::UseHost(std::make_shared<OutputPolicyHost>());
    return true;
  }();
  (void)hooks;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  Quorvel::QuorvelMap policy;
  if (policy.FromJson(std::string(input.substr(0, zero)), 0) != kStatusSuccess) return 0;
  Quorvel::QuorvelMap document;
  if (zero != std::string_view::npos &&
      document.FromJson(std::string(input.substr(zero + 1)), 0) != kStatusSuccess) {
    document = Quorvel::QuorvelMap();
  }

  Quorvel::QuorvelMap response;
  PolicyComms::KafkaConfig read;
  (void)PolicyComms::ReadKafkaConfig(policy, response, read);
  const std::string& password = read.security.password;
  for (const std::string& line : PolicyComms::DescribeKafkaConfig(read)) {
    CheckHidden(line, password);
  }
  Comms::Kafka::KafkaConfig config;
  if (Comms::Kafka::FromPolicy(read, config) != kStatusSuccess) return 0;
  for (const std::string& line : Comms::Kafka::DescribeKafkaConfig(config)) {
    CheckHidden(line, password);
  }
  Comms::Kafka::KafkaClient::KafkaClientSession session;
  try {
    const kafka::Properties properties = session.BuildProperties(config);
    const std::string text = properties.toString();
    for (const auto& [name, value] : properties.map()) {
      if (kafka::Properties::IsSensitive(name)) {
        Check(text.find(name + "=*") != std::string::npos);
      }
    }
    if (auto set = properties.getProperty("sasl.password")) Check(*set == config.password);
  } catch (const std::invalid_argument&) {
    // A security type the producer set-up does not offer.
  }
  std::string topic;
  if (config.topics.Resolve(document, topic) != kStatusSuccess) {
    topic = config.topics.DefaultTopic();
  }
  Check(!topic.empty());
  const std::shared_ptr<Comms::Kafka::Partitioner> partitioner =
      Comms::Kafka::CreatePartitioner(config);
  if (partitioner != nullptr) (void)partitioner->Partition(document, topic);
  return 0;
}
