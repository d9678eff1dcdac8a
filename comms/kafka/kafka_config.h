// Comms::Kafka::KafkaConfig: the Kafka output's settings as the Kafka client
// and its partitioners use them (brokers, topic resolver and key template,
// time-outs, acknowledgements, compression, security, partitioning,
// headers), built from the policy reader's record (FromPolicy), and the
// display of those settings (DescribeKafkaConfig) with the names of their
// enumerations. The display never shows a credential or a header value.
//
// Thread-safety: a KafkaConfig is filled by one thread and then only read;
// the free functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comms/intake/format_string.h"
#include "comms/kafka/kafka_topic_resolver.h"
#include "core/status.h"
#include "foundation/http/tls_config.h"
#include "policy/sections/operation/comms_settings.h"

namespace Comms::Kafka {

enum CompressionType : int32_t {
  kCompressionNone = 1,
  kCompressionGzip = 2,
  kCompressionLz4 = 3,
  kCompressionSnappy = 4,
};

enum PartitionerType : int32_t {
  kPartitionerRandom = 1,
  kPartitionerRoundRobin = 2,
  kPartitionerHash = 3,
};

// 1 plain text, 2 user name and password without TLS, 3 TLS, 4 user name
// and password over TLS, 5 Kerberos (not offered by the producer set-up).
enum AuthType : int32_t {
  kAuthNone = 1,
  kAuthUserPass = 2,
  kAuthSsl = 3,
  kAuthSslUserPass = 4,
  kAuthKerberos = 5,
};

enum SaslMechanism : int32_t {
  kSaslUnset = 1,
  kSaslPlain = 2,
  kSaslScramSha256 = 3,
  kSaslScramSha512 = 4,
};

struct PartitionSettings {
  PartitionerType type = kPartitionerHash;
  // Dotted field paths hashed by the hash partitioner.
  std::vector<std::string> fields;
  // Kept with the hash partitioner; the choice does not consult it.
  bool randomFallback = true;
  // Documents per group for round robin and random.
  uint32_t groupEvents = 0;
};

struct KafkaHeader {
  std::string key;
  std::string value;
};

struct KafkaConfig {
  KafkaConfig() = default;
  KafkaConfig(const KafkaConfig&) = default;
  KafkaConfig& operator=(const KafkaConfig& other);
  // Overwrites the SASL password before its storage goes.
  ~KafkaConfig();

  // "host:port" texts.
  std::vector<std::string> hosts;
  KafkaTopicResolver topics;
  // Not valid when no key was configured.
  FormatString key;
  std::string clientId;
  uint32_t timeout = 30;        // seconds
  uint32_t brokerTimeout = 10;  // seconds
  uint32_t requiredAcks = 1;
  CompressionType compression = kCompressionGzip;
  uint32_t compressionLevel = 4;
  AuthType authType = kAuthNone;
  SaslMechanism saslMechanism = kSaslUnset;
  std::string username;
  // A credential: never displayed or logged.
  std::string password;
  TlsConfig tls;
  PartitionSettings partition;
  std::vector<KafkaHeader> headers;
};

// The record the Kafka client and its set-up take.
using KafkaOutputConfig = KafkaConfig;

// Fills `out` from the policy reader's record, parsing the topic and key
// texts into templates. 0; kStatusInvalidKafkaTopic without a topic; the parser's status for a
// topic or key that does not parse.
NimboStatus FromPolicy(const PolicyComms::KafkaConfig& policy, KafkaConfig& out);

// Display names; any other value gives "unknown".
const std::string& CompressionName(const CompressionType& type);
std::string PartitionerName(const PartitionerType& type);
std::string AuthTypeName(const AuthType& type);

// The settings as display lines (hosts, auth type, compression, partitioner,
// default topic, topic rules, header keys); header values show as
// "********", credentials not at all.
std::vector<std::string> DescribeKafkaConfig(const KafkaConfig& config);

// The same display for the policy reader's record (its topic and key texts
// parsed as FromPolicy does); what the "comms" section logs.
std::vector<std::string> DescribeKafkaSettings(const PolicyComms::KafkaConfig& config);

// The policy reader's template parse done by FormatString::Parse: out gets
// the text and the field paths of its placeholders. An empty text is no
// template (0, no fields). The program's policy host parses the policy's
// Kafka templates and displays their settings with these two functions.
NimboStatus ParsePolicyTemplate(const std::string& text, PolicyComms::KafkaFormatString& out);

}  // namespace Comms::Kafka
