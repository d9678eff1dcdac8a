#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/sections/operation/comms_settings.h"

namespace {

using PolicyComms::KafkaConfig;

struct KafkaCase {
  const char* name;
  const char* kafka;  // JSON members of "output.kafka"
  NimboStatus status;
  uint32_t protocol;
  uint32_t mechanism;
  uint32_t compression;
  uint32_t level;
  uint32_t partition;
  size_t headers;
};

KafkaConfig ReadKafka(const std::string& members, NimboStatus& status, std::string& log) {
  Quorvel::QuorvelMap policy;
  const std::string json = R"({"output":{"kafka":{)" + members + "}}}";
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  Quorvel::QuorvelMap response;
  tktest::LogCapture capture;
  KafkaConfig config;
  status = PolicyComms::ReadKafkaConfig(policy, response, config);
  for (const std::string& line : PolicyComms::DescribeKafkaConfig(config)) log += line + "\n";
  for (const auto& line : capture.lines()) log += line.text + "\n";
  return config;
}

TEST(PolicyCommsKafka, ReadsSettingsFromTheTable) {
  constexpr const char* kBase = R"("hosts":["k1:9092"],"topic":"events",)";
  const std::string ssl = R"("ssl":{"verification_mode":"full"},)";
  const std::string sasl = ssl + R"("username":"u","password":"p-s3cret",)";
  const std::vector<std::pair<std::string, KafkaCase>> cases = {
      {"", {"defaults", "\"x\":0", kStatusSuccess, 1, 1, 2, 4, 3, 0}},
      {ssl, {"ssl without sasl", "\"x\":0", kStatusSuccess, 3, 1, 2, 4, 3, 0}},
      {sasl,
       {"scram 512", R"("sasl":{"mechanism":"SCRAM-SHA-512"})", kStatusSuccess, 4, 4, 2, 4, 3, 0}},
      {sasl,
       {"scram 256", R"("sasl":{"mechanism":"scram-sha-256"})", kStatusSuccess, 4, 3, 2, 4, 3, 0}},
      {"",
       {"sasl ignored without ssl", R"("sasl":{"mechanism":"plain"})", kStatusSuccess, 1, 1, 2, 4,
        3, 0}},
      {ssl + R"("username":"u",)",
       {"plain without password", R"("sasl":{"mechanism":"plain"})", kStatusInvalidConfiguration, 4,
        1, 2, 4, 3, 0}},
      {sasl,
       {"unknown mechanism", R"("sasl":{"mechanism":"gssapi"})", kStatusUnknownKafkaSaslType, 4, 1,
        2, 4, 3, 0}},
      {"",
       {"lz4 upper case", R"("compression":"LZ4","compression_level":9)", kStatusSuccess, 1, 1, 3,
        9, 3, 0}},
      {"",
       {"zstd invalid, level skipped", R"("compression":"zstd","compression_level":9)",
        kStatusSuccess, 1, 1, 2, 4, 3, 0}},
      {"",
       {"hash wins over random", R"("partition":{"random":{},"hash":{}})", kStatusSuccess, 1, 1, 2,
        4, 3, 0}},
      {"",
       {"round robin", R"("partition":{"round_robin":{"group_events":4}})", kStatusSuccess, 1, 1, 2,
        4, 2, 0}},
      {"", {"random", R"("partition":{"random":{}})", kStatusSuccess, 1, 1, 2, 4, 1, 0}},
      {"",
       {"unknown partition logged only", R"("partition":{"sticky":{}})", kStatusSuccess, 1, 1, 2, 4,
        3, 0}},
      {"",
       {"header without value at index 2",
        R"("headers":[{"key":"a","value":"1"},{"key":"b","value":2},{"key":"c"},
                          {"key":"d","value":"4"}])",
        kStatusSuccess, 1, 1, 2, 4, 3, 2}},
      {"",
       {"malformed key template", R"("key":"%{[host.name")", kStatusInvalidPlimsetsFormatString, 1,
        1, 2, 4, 3, 0}},
  };
  for (const auto& [prefix, c] : cases) {
    SCOPED_TRACE(c.name);
    NimboStatus status = kStatusSuccess;
    std::string log;
    const KafkaConfig config = ReadKafka(std::string(kBase) + prefix + c.kafka, status, log);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(config.security.protocol, c.protocol);
    EXPECT_EQ(config.security.saslMechanism, c.mechanism);
    EXPECT_EQ(config.compression, c.compression);
    EXPECT_EQ(config.compressionLevel, c.level);
    EXPECT_EQ(config.partition.kind, c.partition);
    EXPECT_EQ(config.headers.size(), c.headers);
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  }
}

TEST(PolicyCommsKafka, BrokersTopicAndEarlyReturns) {
  struct Case {
    const char* name;
    const char* kafka;
    NimboStatus status;
    size_t hosts;
    uint32_t timeout;  // stays 30 after an early return
  };
  const std::vector<Case> cases = {
      {"no broker", R"("topic":"t","timeout":5)", kStatusNoValidHostsProvided, 0, 30},
      {"empty broker kept", R"("hosts":["",""],"topic":"t","timeout":5)", kStatusSuccess, 2, 5},
      {"no topic", R"("hosts":["k"],"timeout":5)", kStatusInvalidConfiguration, 1, 30},
      {"empty topic", R"("hosts":["k"],"topic":"","timeout":5)", kStatusInvalidKafkaTopic, 1, 30},
      {"malformed topic", R"("hosts":["k"],"topic":"a-%{[]}","timeout":5)",
       kStatusInvalidPlimsetsFormatString, 1, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NimboStatus status = kStatusSuccess;
    std::string log;
    const KafkaConfig config = ReadKafka(c.kafka, status, log);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(config.hosts.size(), c.hosts);
    EXPECT_EQ(config.timeout, c.timeout);
  }

  NimboStatus status = kStatusSuccess;
  std::string log;
  const KafkaConfig config = ReadKafka(
      R"("hosts":["k1","k2"],"topic":"logs-%{[data_stream.type]}-%{[agent.id]}",
         "key":"%{[host.id]}","client_id":"c","broker_timeout":3,"required_acks":0,
         "partition":{"hash":{"random":false,"hash":"host.id,,agent.id"}},
         "headers":[{"key":"h","value":"v"}])",
      status, log);
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(config.hosts, (std::vector<std::string>{"k1", "k2"}));
  ASSERT_NE(config.topic, nullptr);
  EXPECT_EQ(config.topic->fields, (std::vector<std::string>{"data_stream.type", "agent.id"}));
  EXPECT_EQ(config.key.fields, (std::vector<std::string>{"host.id"}));
  EXPECT_EQ(config.clientId, "c");
  EXPECT_EQ(config.brokerTimeout, 3u);
  EXPECT_EQ(config.requiredAcks, 0u);
  EXPECT_EQ(config.version, "1.0.0");
  EXPECT_FALSE(config.partition.hashRandom);
  EXPECT_EQ(config.partition.hashFields, (std::vector<std::string>{"host.id", "agent.id"}));
  ASSERT_EQ(config.headers.size(), 1u);
  EXPECT_EQ(config.headers[0]->key, "h");
  EXPECT_EQ(config.headers[0]->value, "v");
}

TEST(PolicyCommsKafka, HashFieldsSplitAtCommas) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"host.id", {"host.id"}},
      {",a,,b,", {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NimboStatus status = kStatusSuccess;
    std::string log;
    const KafkaConfig config = ReadKafka(
        std::string(R"("hosts":["k"],"topic":"t","partition":{"hash":{"hash":")") + c.text + "\"}}",
        status, log);
    EXPECT_EQ(config.partition.hashFields, c.fields);
  }
}

}  // namespace
