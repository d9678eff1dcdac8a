// The Kafka output's settings reader of the "comms" section and the
// templates of its topic and message key.

#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "policy/interfaces/policy_host.h"
#include "policy/internal/secret_text.h"
#include "policy/policy_getters.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/tls_proxy_settings.h"

namespace PolicyComms {
namespace {

// List readers stop here whatever the policy holds.
constexpr uint32_t kMaxListEntries = 5000;

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string IndexedKey(const char* prefix, uint32_t index, const char* suffix = "") {
  return std::string(prefix) + "[" + std::to_string(index) + "]" + suffix;
}

}  // namespace

KafkaSecurity& KafkaSecurity::operator=(const KafkaSecurity& other) {
  if (this == &other) return *this;
  protocol = other.protocol;
  username = other.username;
  PolicySecrets::Wipe(password);
  password = other.password;
  saslMechanism = other.saslMechanism;
  tls = other.tls;
  return *this;
}

KafkaSecurity::~KafkaSecurity() { PolicySecrets::Wipe(password); }

NimboStatus ParseFormatString(const std::string& text, KafkaFormatString& out) {
  return Policy::Host()->ParseKafkaTemplate(text, out);
}

NimboStatus ParseOwnFormatString(const std::string& text, KafkaFormatString& out) {
  KafkaFormatString parsed;
  parsed.text = text;
  size_t pos = 0;
  while ((pos = text.find("%{[", pos)) != std::string::npos) {
    const size_t start = pos + 3;
    const size_t end = text.find("]}", start);
    if (end == std::string::npos || end == start) {
      TK_LOG(kLogError, "Invalid format string reference at offset %zu", pos);
      TK_TRACE_CLEANUP(kStatusInvalidPlimsetsFormatString);
      return kStatusInvalidPlimsetsFormatString;
    }
    parsed.fields.push_back(text.substr(start, end - start));
    pos = end + 2;
  }
  out = std::move(parsed);
  return kStatusSuccess;
}

NimboStatus ReadKafkaTopic(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                           std::shared_ptr<KafkaFormatString>& topic) {
  std::string text;
  if (PolicyMetadata::GetString(policy, response, "output.kafka.topic", text) != kStatusSuccess) {
    return kStatusInvalidConfiguration;
  }
  if (text.empty()) return kStatusInvalidKafkaTopic;
  auto parsed = std::make_shared<KafkaFormatString>();
  const NimboStatus status = ParseFormatString(text, *parsed);
  if (status != kStatusSuccess) return status;
  topic = std::move(parsed);
  return kStatusSuccess;
}

NimboStatus ReadKafkaSecurity(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                              KafkaSecurity& security) {
  NimboStatus result =
      PolicyTlsConfig::ReadTlsConfig(security.tls, policy, "output.kafka.ssl", response);
  if (result != kStatusSuccess) return result;
  // SASL is only offered over TLS: without an "ssl" map the connection
  // stays plaintext and no credential is read.
  if (!security.tls.enabled) return kStatusSuccess;

  std::string mechanism;
  if (PolicyMetadata::GetString(policy, response, "output.kafka.sasl.mechanism", mechanism) !=
      kStatusSuccess) {
    security.protocol = kKafkaSsl;
    return kStatusSuccess;
  }
  security.protocol = kKafkaSaslSsl;
  const NimboStatus user_status =
      PolicyMetadata::GetString(policy, response, "output.kafka.username", security.username);
  const NimboStatus password_status =
      PolicyMetadata::GetString(policy, response, "output.kafka.password", security.password);
  if (user_status != kStatusSuccess || password_status != kStatusSuccess) {
    TK_LOG(kLogError, "Kafka SASL needs both output.kafka.username and output.kafka.password");
    return kStatusInvalidConfiguration;
  }
  const std::string lower = AsciiLower(mechanism);
  if (lower == "scram-sha-256") {
    security.saslMechanism = kKafkaSaslScramSha256;
  } else if (lower == "scram-sha-512") {
    security.saslMechanism = kKafkaSaslScramSha512;
  } else if (lower == "plain") {
    security.saslMechanism = kKafkaSaslPlain;
  } else {
    TK_LOG(kLogError, "%s: %s", NimboStatusToString(kStatusUnknownKafkaSaslType), lower.c_str());
    return kStatusUnknownKafkaSaslType;
  }
  return result;
}

NimboStatus ReadKafkaHeaders(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             std::vector<std::shared_ptr<KafkaHeader>>& headers) {
  for (uint32_t index = 0; index < kMaxListEntries; ++index) {
    Quorvel::QuorvelMap entry;
    if (PolicyMetadata::GetMap(policy, response, IndexedKey("output.kafka.headers", index),
                               entry) != kStatusSuccess) {
      break;
    }
    auto header = std::make_shared<KafkaHeader>();
    if (PolicyMetadata::GetString(entry, response, "key", header->key, false) != kStatusSuccess) {
      TK_LOG(kLogError, "%s at array index: %u", NimboStatusToString(kStatusInvalidKafkaHeaderKey),
             index);
      return kStatusInvalidKafkaHeaderKey;
    }
    if (PolicyMetadata::GetString(entry, response, "value", header->value, false) !=
        kStatusSuccess) {
      TK_LOG(kLogError, "%s at array index: %u",
             NimboStatusToString(kStatusInvalidKafkaHeaderValue), index);
      return kStatusInvalidKafkaHeaderValue;
    }
    headers.push_back(std::move(header));
  }
  return kStatusSuccess;
}

NimboStatus ReadKafkaCompression(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                 KafkaConfig& config) {
  std::string text;
  if (PolicyMetadata::GetString(policy, response, "output.kafka.compression", text) ==
      kStatusSuccess) {
    const std::string lower = AsciiLower(text);
    if (lower == "none") {
      config.compression = kKafkaCompressionNone;
    } else if (lower == "gzip") {
      config.compression = kKafkaCompressionGzip;
    } else if (lower == "lz4") {
      config.compression = kKafkaCompressionLz4;
    } else if (lower == "snappy") {
      config.compression = kKafkaCompressionSnappy;
    } else {
      TK_LOG(kLogError, "%s: %s", NimboStatusToString(kStatusInvalidKafkaCompressionValue),
             lower.c_str());
      return kStatusInvalidKafkaCompressionValue;
    }
  }
  (void)PolicyMetadata::GetU32(policy, response, "output.kafka.compression_level",
                               config.compressionLevel);
  return kStatusSuccess;
}

NimboStatus ReadKafkaPartition(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                               KafkaPartition& partition) {
  Quorvel::QuorvelMap map;
  if (PolicyMetadata::GetMap(policy, response, "output.kafka.partition", map) != kStatusSuccess) {
    return kStatusSuccess;
  }
  if (map.HasKey("hash")) {
    partition.kind = kKafkaPartitionHash;
    (void)PolicyMetadata::GetBool(policy, response, "output.kafka.partition.hash.random",
                                  partition.hashRandom);
    std::string fields;
    if (PolicyMetadata::GetString(policy, response, "output.kafka.partition.hash.hash", fields) ==
        kStatusSuccess) {
      // A single name without a comma is a list of one.
      partition.hashFields.clear();
      size_t start = 0;
      while (start <= fields.size()) {
        size_t end = fields.find(',', start);
        if (end == std::string::npos) end = fields.size();
        if (end > start) partition.hashFields.push_back(fields.substr(start, end - start));
        start = end + 1;
      }
    }
  } else if (map.HasKey("round_robin")) {
    partition.kind = kKafkaPartitionRoundRobin;
    (void)PolicyMetadata::GetU32(
        policy, response, "output.kafka.partition.round_robin.group_events", partition.groupEvents);
  } else if (map.HasKey("random")) {
    partition.kind = kKafkaPartitionRandom;
    (void)PolicyMetadata::GetU32(policy, response, "output.kafka.partition.random.group_events",
                                 partition.groupEvents);
  } else {
    TK_LOG(kLogError, "%s", NimboStatusToString(kStatusInvalidKafkaPartitionValue));
    return kStatusInvalidKafkaPartitionValue;
  }
  return kStatusSuccess;
}

NimboStatus ReadKafkaConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                            KafkaConfig& config) {
  for (uint32_t index = 0; index < kMaxListEntries; ++index) {
    std::string host;
    if (PolicyMetadata::GetString(policy, response, IndexedKey("output.kafka.hosts", index), host,
                                  index == 0) != kStatusSuccess) {
      break;
    }
    config.hosts.push_back(std::move(host));
  }
  if (config.hosts.empty()) {
    TK_LOG(kLogError, "No valid hosts for Kafka output");
    return kStatusNoValidHostsProvided;
  }

  NimboStatus status = ReadKafkaTopic(policy, response, config.topic);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to initialize kafka configuration: %s", NimboStatusToString(status));
    return status;
  }
  status = ReadKafkaSecurity(policy, response, config.security);
  if (status != kStatusSuccess) return status;

  std::string key;
  if (PolicyMetadata::GetString(policy, response, "output.kafka.key", key) == kStatusSuccess) {
    status = ParseFormatString(key, config.key);
    if (status != kStatusSuccess) return status;
  }

  (void)PolicyMetadata::GetString(policy, response, "output.kafka.client_id", config.clientId);
  (void)PolicyMetadata::GetU32(policy, response, "output.kafka.timeout", config.timeout);
  (void)PolicyMetadata::GetU32(policy, response, "output.kafka.broker_timeout",
                               config.brokerTimeout);
  (void)PolicyMetadata::GetU32(policy, response, "output.kafka.required_acks", config.requiredAcks);

  // These failures are logged where they happen; the output stays usable.
  (void)ReadKafkaHeaders(policy, response, config.headers);
  (void)ReadKafkaCompression(policy, response, config);
  (void)ReadKafkaPartition(policy, response, config.partition);
  return kStatusSuccess;
}

std::vector<std::string> DescribeKafkaConfig(const KafkaConfig& config) {
  return Policy::Host()->DescribeKafkaSettings(config);
}

std::vector<std::string> DescribeOwnKafkaConfig(const KafkaConfig& config) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < config.hosts.size(); ++i) {
    lines.push_back("Host[" + std::to_string(i) + "] : " + config.hosts[i]);
  }
  lines.push_back("Topic              : " + (config.topic ? config.topic->text : std::string()));
  lines.push_back("Key                : " + config.key.text);
  lines.push_back("Client Id          : " + config.clientId);
  lines.push_back("Version            : " + config.version);
  lines.push_back("Timeout            : " + std::to_string(config.timeout));
  lines.push_back("Broker Timeout     : " + std::to_string(config.brokerTimeout));
  lines.push_back("Required Acks      : " + std::to_string(config.requiredAcks));
  lines.push_back("Compression        : " + std::to_string(config.compression));
  lines.push_back("Compression Level  : " + std::to_string(config.compressionLevel));
  lines.push_back("Security Protocol  : " + std::to_string(config.security.protocol));
  lines.push_back("SASL Mechanism     : " + std::to_string(config.security.saslMechanism));
  if (!config.security.username.empty()) {
    lines.push_back("Username           : " + config.security.username);
  }
  lines.push_back(std::string("Password           : ") +
                  PolicySecrets::Mask(config.security.password));
  lines.push_back("Partition          : " + std::to_string(config.partition.kind));
  lines.push_back("Headers            : " + std::to_string(config.headers.size()));
  for (std::string& line : TlsConfig::Describe(config.security.tls)) {
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace PolicyComms
