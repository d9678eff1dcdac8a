// The Kafka output's settings record, its construction from the policy
// record and its display.
#include "comms/kafka/kafka_config.h"

#include <memory>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "winemu/base/format.h"

namespace Comms::Kafka {
namespace {

void WipeText(std::string& text) noexcept {
  text.resize(text.capacity());
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

std::string ConditionName(TopicCondition condition) {
  switch (condition) {
    case kConditionEquals:
      return "equals";
    case kConditionContains:
      return "contains";
    case kConditionRegexp:
      return "regexp";
    default:
      return "unknown";
  }
}

std::string Line(const char* format, const std::string& value) {
  return winemu::Format(format, value.c_str());
}

}  // namespace

KafkaConfig& KafkaConfig::operator=(const KafkaConfig& other) {
  if (this == &other) return *this;
  hosts = other.hosts;
  topics = other.topics;
  key = other.key;
  clientId = other.clientId;
  timeout = other.timeout;
  brokerTimeout = other.brokerTimeout;
  requiredAcks = other.requiredAcks;
  compression = other.compression;
  compressionLevel = other.compressionLevel;
  authType = other.authType;
  saslMechanism = other.saslMechanism;
  username = other.username;
  WipeText(password);
  password = other.password;
  tls = other.tls;
  partition = other.partition;
  headers = other.headers;
  return *this;
}

KafkaConfig::~KafkaConfig() { WipeText(password); }

NimboStatus FromPolicy(const PolicyComms::KafkaConfig& policy, KafkaConfig& out) {
  KafkaConfig config;
  config.hosts = policy.hosts;
  if (!policy.topic) {
    TK_TRACE_CLEANUP(kStatusInvalidKafkaTopic);
    return kStatusInvalidKafkaTopic;
  }
  auto topic = std::make_shared<FormatString>();
  NimboStatus status = topic->Parse(policy.topic->text);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  config.topics.defaultTopic = std::move(topic);
  if (!policy.key.text.empty()) {
    status = config.key.Parse(policy.key.text);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  config.clientId = policy.clientId;
  config.timeout = policy.timeout;
  config.brokerTimeout = policy.brokerTimeout;
  config.requiredAcks = policy.requiredAcks;
  config.compression = static_cast<CompressionType>(policy.compression);
  config.compressionLevel = policy.compressionLevel;
  config.authType = static_cast<AuthType>(policy.security.protocol);
  config.saslMechanism = static_cast<SaslMechanism>(policy.security.saslMechanism);
  config.username = policy.security.username;
  config.password = policy.security.password;
  config.tls = policy.security.tls;
  config.partition.type = static_cast<PartitionerType>(policy.partition.kind);
  config.partition.fields = policy.partition.hashFields;
  config.partition.randomFallback = policy.partition.hashRandom;
  config.partition.groupEvents = policy.partition.groupEvents;
  for (const auto& header : policy.headers) {
    if (header) config.headers.push_back({header->key, header->value});
  }
  out = config;
  return kStatusSuccess;
}

const std::string& CompressionName(const CompressionType& type) {
  static const std::string kNames[] = {"unknown", "none", "gzip", "lz4", "snappy"};
  const int32_t index = static_cast<int32_t>(type);
  return index >= 1 && index <= 4 ? kNames[index] : kNames[0];
}

std::string PartitionerName(const PartitionerType& type) {
  switch (type) {
    case kPartitionerRandom:
      return "random";
    case kPartitionerRoundRobin:
      return "round_robin";
    case kPartitionerHash:
      return "hash";
    default:
      return "unknown";
  }
}

std::string AuthTypeName(const AuthType& type) {
  switch (type) {
    case kAuthNone:
      return "none";
    case kAuthUserPass:
    case kAuthSslUserPass:
      return "user_pass";
    case kAuthSsl:
      return "ssl";
    case kAuthKerberos:
      return "kerberos";
    default:
      return "unknown";
  }
}

std::vector<std::string> DescribeKafkaConfig(const KafkaConfig& config) {
  std::vector<std::string> lines;
  lines.push_back("hosts:");
  for (const std::string& host : config.hosts) lines.push_back(Line("  - %s", host));
  lines.push_back(Line("auth_type:         %s", AuthTypeName(config.authType)));
  lines.push_back(Line("compression:       %s", CompressionName(config.compression)));
  lines.push_back(winemu::Format("compression level: %u", config.compressionLevel));
  lines.push_back("partitioner:");
  lines.push_back(Line("    type: %s", PartitionerName(config.partition.type)));
  if (config.partition.type == kPartitionerHash && !config.partition.fields.empty()) {
    lines.push_back("    fields:");
    for (const std::string& field : config.partition.fields) {
      lines.push_back(Line("      - %s", field));
    }
  }
  if (config.topics.defaultTopic) {
    lines.push_back(Line("default topic:     %s", config.topics.defaultTopic->text()));
  }
  if (!config.topics.topics.empty()) {
    lines.push_back("topics:");
    for (const auto& rule : config.topics.topics) {
      if (!rule) continue;
      lines.push_back(Line("  - topic: %s", rule->topic.text()));
      if (rule->condition == kConditionNone) continue;
      lines.push_back(Line("    condition: %s", ConditionName(rule->condition)));
      lines.push_back(Line("    field:     %s", rule->field));
      lines.push_back(Line("    value:     %s", rule->value));
    }
  }
  if (!config.headers.empty()) {
    lines.push_back("headers:");
    for (const KafkaHeader& header : config.headers) {
      lines.push_back(Line("  - key:   %s", header.key));
      lines.push_back("    value: ********");
    }
  }
  return lines;
}

std::vector<std::string> DescribeKafkaSettings(const PolicyComms::KafkaConfig& config) {
  KafkaConfig display;
  if (FromPolicy(config, display) != kStatusSuccess) {
    // A record the reader refused still shows what it holds.
    display.hosts = config.hosts;
    display.authType = static_cast<AuthType>(config.security.protocol);
    display.compression = static_cast<CompressionType>(config.compression);
    display.compressionLevel = config.compressionLevel;
    display.partition.type = static_cast<PartitionerType>(config.partition.kind);
    display.partition.fields = config.partition.hashFields;
  }
  return DescribeKafkaConfig(display);
}

NimboStatus ParsePolicyTemplate(const std::string& text, PolicyComms::KafkaFormatString& out) {
  PolicyComms::KafkaFormatString parsed;
  parsed.text = text;
  if (!text.empty()) {
    FormatString format;
    const NimboStatus status = format.Parse(text);
    if (status != kStatusSuccess) return status;
    for (const FormatString::Part& part : format.parts()) parsed.fields.push_back(part.fieldPath);
  }
  out = std::move(parsed);
  return kStatusSuccess;
}

}  // namespace Comms::Kafka
