/*
 * Exercises the path from a Kafka output policy to what the client uses and shows: topic choice
 * per document, the settings listing, the names of enumeration values and the parsing of
 * templates. Small helpers build documents, templates and topic rules, and report a broken input
 * as a test failure of its own. The resolver tests set rules and a default template directly on
 * the resolver and then resolve JSON documents against them. The display tests convert a policy
 * with FromPolicy and compare the description line by line, so order and spacing count as well.
 */
#include "comms/kafka/kafka_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/kafka/kafka_topic_resolver.h"
#include "core/logging/log_capture_test_util.h"

namespace {

using Comms::Kafka::KafkaTopicResolver;
using Comms::Kafka::TopicRule;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// failure the test goes on with whatever the map holds, and the JSON text is printed to identify
// the input.
Quorvel::QuorvelMap Doc(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

std::shared_ptr<Comms::FormatString> Template(const std::string& text) {
  auto format = std::make_shared<Comms::FormatString>();
  EXPECT_EQ(format->Parse(text), kStatusSuccess);
  return format;
}

// Both the topic and, for a regexp rule, the pattern must be parsed here, since the rule holds
// them in compiled form. Other conditions leave the regex untouched and compare with the plain
// value.
std::shared_ptr<TopicRule> Rule(Comms::Kafka::TopicCondition condition, const std::string& field,
                                const std::string& value, const std::string& topic) {
  auto rule = std::make_shared<TopicRule>();
  EXPECT_EQ(rule->topic.Parse(topic), kStatusSuccess);
  rule->condition = condition;
  rule->field = field;
  rule->value = value;
  if (condition == Comms::Kafka::kConditionRegexp) {
    EXPECT_EQ(rule->regex.Compile(value), kStatusSuccess);
  }
  return rule;
}

TEST(KafkaTopicResolver, FirstMatchingRuleThenDefault) {
  KafkaTopicResolver resolver;
  resolver.defaultTopic = Template("logs-%{[data_stream.dataset]}");
  // The order is part of the test: the name "ab" fails the equality with "a", then matches the
  // second rule by containing "b" and gives "t2-ab".
  resolver.topics = {Rule(Comms::Kafka::kConditionEquals, "host.name", "a", "t1"),
                     Rule(Comms::Kafka::kConditionContains, "host.name", "b", "t2-%{[host.name]}"),
                     Rule(Comms::Kafka::kConditionRegexp, "process.name", "^svc[0-9]+$", "t3"),
                     // Skipped whenever its field is absent, whatever the condition.
                     Rule(Comms::Kafka::kConditionNone, "absent.field", "", "never")};
  struct Case {
    const char* document;
    NimboStatus status;
    const char* topic;
  };
  // In the row with "svc12x" the trailing x breaks the anchored pattern, so the default template
  // applies. The last two rows keep two failures apart: a document lacking the template's field,
  // and a document with no fields at all.
  const Case cases[] = {
      {R"({"host":{"name":"ab"},"data_stream":{"dataset":"d"}})", kStatusSuccess, "t2-ab"},
      {R"({"host":{"name":"a"}})", kStatusSuccess, "t1"},
      {R"({"host":{"name":"c"},"data_stream":{"dataset":"d"}})", kStatusSuccess, "logs-d"},
      {R"({"process":{"name":"svc12"}})", kStatusSuccess, "t3"},
      {R"({"process":{"name":"svc12x"},"data_stream":{"dataset":"e"}})", kStatusSuccess, "logs-e"},
      // The default template's field is missing: the formatter's status.
      {R"({"host":{"name":"c"}})", kStatusNotFound, ""},
      {R"({})", kStatusAnInvalidOrCorruptedDocumentWasFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    std::string topic;
    EXPECT_EQ(resolver.Resolve(Doc(c.document), topic), c.status);
    // The topic is compared for successful rows only; the empty topic in the failing rows is just
    // a filler.
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(topic, c.topic);
    }
  }

  // A rule without a condition whose field is present cannot be decided.
  resolver.topics = {Rule(Comms::Kafka::kConditionNone, "host.name", "", "x")};
  std::string topic;
  EXPECT_EQ(resolver.Resolve(Doc(R"({"host":{"name":"a"}})"), topic), kStatusUnexpectedFailure);
  // With neither rules nor a default template, a document that has fields gets a status of its
  // own, not the one for a missing template field.
  resolver.topics.clear();
  resolver.defaultTopic.reset();
  EXPECT_EQ(resolver.Resolve(Doc(R"({"a":1})"), topic), kStatusInvalidKafkaTopic);
}

TEST(KafkaTopicResolver, DefaultTopicNeedsAPlainTemplate) {
  // The capture has to exist before the first DefaultTopic call, because the fallback lines are
  // counted at the end.
  tktest::LogCapture capture(kLogDebug);
  KafkaTopicResolver resolver;
  EXPECT_EQ(resolver.DefaultTopic(), Comms::Kafka::kFallbackTopic);
  resolver.defaultTopic = Template("events");
  EXPECT_EQ(resolver.DefaultTopic(), "events");
  resolver.defaultTopic = Template("logs-%{[a]}");
  EXPECT_EQ(resolver.DefaultTopic(), "tarnvik-kovagard-default-topic");
  // Two of the three calls fall back: the one without a template and the one whose template needs
  // a document field. The plain "events" adds no line.
  EXPECT_EQ(capture.Count(kLogDebug,
                          "Failed to resolve default topic, using fallback: "
                          "tarnvik-kovagard-default-topic"),
            2u);
}

TEST(KafkaConfigDisplay, ShowsSettingsButNoSecrets) {
  PolicyComms::KafkaConfig policy;
  policy.hosts = {"k1:9092", "k2:9092"};
  policy.topic = std::make_shared<PolicyComms::KafkaFormatString>();
  policy.topic->text = "logs-%{[data_stream.dataset]}";
  policy.security.protocol = PolicyComms::kKafkaSaslSsl;
  policy.security.saslMechanism = PolicyComms::kKafkaSaslScramSha512;
  policy.security.username = "svc-user";
  // The password, the key passphrase and the header value all contain "Secr3t", so one search
  // further down covers the three of them.
  policy.security.password = "pw-Secr3t";
  policy.security.tls.keyPassphrase = "pass-Secr3t";
  policy.compression = PolicyComms::kKafkaCompressionLz4;
  policy.compressionLevel = 7;
  policy.partition.hashFields = {"host.name", "agent.id"};
  policy.headers = {
      std::make_shared<PolicyComms::KafkaHeader>(PolicyComms::KafkaHeader{"tenant", "hdr-Secr3t"})};

  Comms::Kafka::KafkaConfig config;
  // ASSERT stops the test here, since the rest would describe a configuration that was not filled.
  ASSERT_EQ(Comms::Kafka::FromPolicy(policy, config), kStatusSuccess);
  // The rules are put into the converted configuration directly. The second has no condition,
  // field or value, so its entry in the listing is the topic line alone.
  config.topics.topics = {Rule(Comms::Kafka::kConditionContains, "host.name", "db", "db-events"),
                          Rule(Comms::Kafka::kConditionNone, "", "", "plain")};
  // The header's key is shown but its value is masked, and the user name does not appear; only the
  // kind of authentication does.
  const std::vector<std::string> expected = {
      "hosts:",
      "  - k1:9092",
      "  - k2:9092",
      "auth_type:         user_pass",
      "compression:       lz4",
      "compression level: 7",
      "partitioner:",
      "    type: hash",
      "    fields:",
      "      - host.name",
      "      - agent.id",
      "default topic:     logs-%{[data_stream.dataset]}",
      "topics:",
      "  - topic: db-events",
      "    condition: contains",
      "    field:     host.name",
      "    value:     db",
      "  - topic: plain",
      "headers:",
      "  - key:   tenant",
      "    value: ********",
  };
  EXPECT_EQ(Comms::Kafka::DescribeKafkaConfig(config), expected);

  // The policy reader's display shows the same and never a secret.
  std::string all;
  // The line breaks keep the end of one line and the start of the next from forming a match
  // together.
  for (const std::string& line : Comms::Kafka::DescribeKafkaSettings(policy)) all += line + "\n";
  EXPECT_EQ(all.find("Secr3t"), std::string::npos) << all;
  // Guards the search above, which an empty listing would pass as well.
  EXPECT_NE(all.find("auth_type:         user_pass"), std::string::npos);
}

TEST(KafkaConfigDisplay, NamesOfEnumerations) {
  using namespace Comms::Kafka;
  EXPECT_EQ(CompressionName(kCompressionSnappy), "snappy");
  // Values outside the enumeration are cast in on purpose: the name functions must answer
  // "unknown" for them. For the partitioner even 0 is such a value.
  EXPECT_EQ(CompressionName(static_cast<CompressionType>(9)), "unknown");
  EXPECT_EQ(PartitionerName(kPartitionerRoundRobin), "round_robin");
  EXPECT_EQ(PartitionerName(static_cast<PartitionerType>(0)), "unknown");
  EXPECT_EQ(AuthTypeName(kAuthUserPass), "user_pass");
  EXPECT_EQ(AuthTypeName(kAuthSsl), "ssl");
  EXPECT_EQ(AuthTypeName(kAuthKerberos), "kerberos");
  EXPECT_EQ(AuthTypeName(static_cast<AuthType>(6)), "unknown");
}

TEST(KafkaConfigDisplay, PolicyTemplatesParseAsTheOutputParsesThem) {
  using Comms::Kafka::ParsePolicyTemplate;
  // One object serves all the calls, so the empty field list after the second parse also shows
  // that the fields of the first are dropped.
  PolicyComms::KafkaFormatString parsed;
  EXPECT_EQ(ParsePolicyTemplate("a-%{[x.y]}-%{[z]}", parsed), kStatusSuccess);
  EXPECT_EQ(parsed.fields, (std::vector<std::string>{"x.y", "z"}));
  // "%{[]}" is no placeholder: it stays literal instead of failing.
  EXPECT_EQ(ParsePolicyTemplate("a-%{[]}", parsed), kStatusSuccess);
  EXPECT_TRUE(parsed.fields.empty());
  // A placeholder that is opened but not closed is an error, unlike the empty one above.
  EXPECT_EQ(ParsePolicyTemplate("a-%{[x", parsed), kStatusInvalidPlimsetsFormatString);
}

}  // namespace
