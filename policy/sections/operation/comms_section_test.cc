#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/comms_settings.h"

namespace {

Quorvel::QuorvelMap PolicyFromJson(const std::string& json) {
  Quorvel::QuorvelMap policy;
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  return policy;
}

struct Outcome {
  PolicyComms::CommsSettings settings;
  std::string status;   // configure_output's response status
  std::string message;  // configure_output's response message
  std::string log;      // every captured line, joined
};

Outcome ReadSection(const std::string& json) {
  const Quorvel::QuorvelMap policy = PolicyFromJson(json);
  Quorvel::QuorvelMap response;
  tktest::LogCapture capture;
  PolicyConfig::CommsSection section;
  PolicyConfig::PolicyState state;
  PolicyConfig::ArtifactMap artifacts;
  EXPECT_EQ(section.Read(policy, response, state, artifacts), kStatusSuccess);
  Outcome out;
  out.settings = section;
  out.status = Response::GetActionStatus(response, Response::kConfigureOutput);
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) == kStatusSuccess) {
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap entry;
      std::string name;
      if (response.GetMapAt("actions", i, entry) == kStatusSuccess &&
          entry.GetString("name", name) == kStatusSuccess && name == "configure_output") {
        (void)entry.GetString("message", out.message);
      }
    }
  }
  for (const tktest::LogCapture::Line& line : capture.lines()) out.log += line.text + "\n";
  return out;
}

TEST(CommsSection, ReadsOutputAndQueueSettings) {
  struct Case {
    const char* name;
    const char* json;
    uint32_t type;
    const char* status;
    const char* message;
    uint32_t lodestack_bulk;
    uint32_t pipewell_bulk;
    uint32_t events;
    uint32_t min_events;
    int64_t flush_ms;
  };
  const std::vector<Case> cases = {
      {"no output", R"({})", 0, "failure", "Failed to read output configuration", 400, 2048, 3200,
       1600, 10000},
      {"store defaults, no preset, no bulk key", R"({"output":{"lodestack":{"hosts":["a"]}}})", 1,
       "success", "Successfully read output configuration", 1600, 2048, 3200, 1600, 10000},
      {"latency preset scaled and rounded up",
       R"({"output":{"lodestack":{"hosts":["a"],"preset":"latency"}}})", 1, "success",
       "Successfully read output configuration", 100, 2048, 4100, 2050, 1000},
      {"explicit bulk beside a preset",
       R"({"output":{"lodestack":{"hosts":["a"],"preset":"balanced","bulk_max_size":3200}}})", 1,
       "success", "Successfully read output configuration", 800, 2048, 3200, 1600, 10000},
      {"preset names are case-sensitive",
       R"({"output":{"lodestack":{"hosts":["a"],"preset":"Latency"}}})", 1, "success",
       "Successfully read output configuration", 1600, 2048, 3200, 1600, 10000},
      {"preset keeps its queue over the global keys",
       R"({"queue":{"mem":{"events":9000}},
           "output":{"lodestack":{"hosts":["a"],"preset":"throughput"}}})",
       1, "success", "Successfully read output configuration", 400, 2048, 12800, 1600, 5000},
      {"scale factor 0 keeps the bulk, small queue raised",
       R"({"inputs":[{"policy":{"windows":{"advanced":{"lodestack":
             {"bulk_max_size_scale_factor":0}}}}}],
           "output":{"lodestack":{"hosts":["a"],"bulk_max_size":50,
             "queue":{"mem":{"events":80}}}}})",
       1, "success", "Successfully read output configuration", 50, 100, 100, 1600, 10000},
      {"bulk 0 becomes 1 before scaling",
       R"({"output":{"lodestack":{"hosts":["a"],"bulk_max_size":0}}})", 1, "success",
       "Successfully read output configuration", 1, 2048, 3200, 1600, 10000},
      {"store falls back to global queue keys",
       R"({"queue":{"mem":{"events":5000,"flush":{"min_events":10,"timeout":"2s"}}},
           "output":{"lodestack":{"hosts":["a"]}}})",
       1, "success", "Successfully read output configuration", 1600, 2048, 5000, 100, 2000},
      {"bad flush time-out keeps the default",
       R"({"queue":{"mem":{"flush":{"timeout":"abc"}}},"output":{"lodestack":{"hosts":["a"]}}})", 1,
       "success", "Successfully read output configuration", 1600, 2048, 3200, 1600, 10000},
      {"negative flush time-out keeps the default",
       R"({"queue":{"mem":{"flush":{"timeout":"-5s"}}},"output":{"pipewell":{"hosts":["a"]}}})", 2,
       "success", "Successfully read output configuration", 400, 2048, 3200, 1600, 10000},
      {"pipewell small queue",
       R"({"queue":{"mem":{"events":50,"flush":{"min_events":10}}},
           "output":{"pipewell":{"hosts":["a"]}}})",
       2, "success", "Successfully read output configuration", 50, 50, 50, 100, 10000},
      {"pipewell bulk 0 becomes 1", R"({"output":{"pipewell":{"hosts":["a"],"bulk_max_size":0}}})",
       2, "success", "Successfully read output configuration", 400, 1, 3200, 1600, 10000},
      {"pipewell without hosts", R"({"output":{"pipewell":{}}})", 2, "failure",
       "Failed to read pipewell output configuration: No valid hosts provided", 400, 2048, 3200,
       1600, 10000},
      {"store conflicting scheme",
       R"({"output":{"lodestack":{"protocol":"https","hosts":["http://a.lan"]}}})", 1, "failure",
       "Failed to read lodestak output configuration: No valid hosts provided", 1600, 2048, 3200,
       1600, 10000},
      {"store unknown protocol", R"({"output":{"lodestack":{"protocol":"ftp","hosts":["a.lan"]}}})",
       1, "failure", "Failed to read lodestak output configuration: Invalid protocol", 1600, 2048,
       3200, 1600, 10000},
      {"file without path", R"({"output":{"file":{}}})", 3, "failure",
       "Failed to read file output configuration: Invalid configuration", 400, 2048, 3200, 1600,
       10000},
      {"store wins over kafka",
       R"({"output":{"kafka":{"hosts":["k:9092"],"topic":"t"},"lodestack":{"hosts":["a"]}}})", 1,
       "success", "Successfully read output configuration", 1600, 2048, 3200, 1600, 10000},
      {"kafka", R"({"output":{"kafka":{"hosts":["k:9092"],"topic":"t"}}})", 4, "success",
       "Successfully read output configuration", 400, 2048, 3200, 1600, 10000},
      {"kafka without topic", R"({"output":{"kafka":{"hosts":["k:9092"]}}})", 4, "failure",
       "Failed to read kafka output configuration: Invalid configuration", 400, 2048, 3200, 1600,
       10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = ReadSection(c.json);
    EXPECT_EQ(out.settings.outputType, c.type);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.settings.lodestack.bulkMaxSize, c.lodestack_bulk);
    EXPECT_EQ(out.settings.pipewell.bulkMaxSize, c.pipewell_bulk);
    EXPECT_EQ(out.settings.queue.events, c.events);
    EXPECT_EQ(out.settings.queue.minEvents, c.min_events);
    EXPECT_EQ(out.settings.queue.flushTimeoutMs, c.flush_ms);
  }
}

// A local run's file output stands in only for a policy that names no
// output; a named output, even a broken one, keeps its own outcome.
TEST(CommsSection, LocalRunOutputReplacesOnlyAMissingOutput) {
  PolicyComms::SetLocalRunOutput(u"C:\\state\\local-output.ndjson");
  const Outcome none = ReadSection("{}");
  const Outcome broken = ReadSection(R"({"output":{"file":{}}})");
  const Outcome named = ReadSection(R"({"output":{"file":{"path":"C:\\out.ndjson"}}})");
  PolicyComms::SetLocalRunOutput(WString());
  EXPECT_EQ(none.settings.outputType, PolicyComms::kOutputFile);
  EXPECT_EQ(none.settings.filePath, u"C:\\state\\local-output.ndjson");
  EXPECT_EQ(none.status, "success");
  EXPECT_EQ(broken.status, "failure");
  EXPECT_EQ(named.settings.filePath, u"C:\\out.ndjson");
  EXPECT_EQ(ReadSection("{}").status, "failure") << "a service has no local output";
}

TEST(CommsSection, ReadsStoreFieldsAndNeverLogsCredentials) {
  const Outcome out = ReadSection(R"({
    "inputs":[{"policy":{"meta":{"serverless":true},
      "windows":{"advanced":{"lodestack":{"delay":5,"tls":{"verify_peer":false}}}}}}],
    "global":{"windows":{"limits":{"max_lodestack_response_size":1000}}},
    "output":{"lodestack":{"hosts":["a.lan//","http://b.lan",""],"username":"shipper",
      "password":"pw-s3cret","api_key":"key-s3cret","timeout":7},
      "file":{"path":"ignored"}}})");
  const PolicyComms::LodestackConfig& store = out.settings.lodestack;
  EXPECT_EQ(store.hosts, (std::vector<std::string>{"https://a.lan", "http://b.lan"}));
  EXPECT_EQ(store.username, "shipper");
  EXPECT_EQ(store.password, "pw-s3cret");
  EXPECT_EQ(store.apiKey, "key-s3cret");
  EXPECT_TRUE(store.serverless);
  EXPECT_EQ(store.maxResponseSize, 1000u);
  EXPECT_EQ(store.sendDelay, 5u);
  EXPECT_EQ(store.timeout, 7u);
  EXPECT_FALSE(store.tls.verifyPeer);
  EXPECT_TRUE(store.tls.verifyHost);
  EXPECT_NE(out.log.find("Username                 : shipper"), std::string::npos);
  EXPECT_NE(out.log.find("Preset                   : (none)"), std::string::npos);
  EXPECT_EQ(out.log.find("s3cret"), std::string::npos) << out.log;
}

TEST(CommsSection, ReadsDataStreamsAndAlertRates) {
  const Outcome defaults = ReadSection(R"({})");
  EXPECT_EQ(defaults.settings.dataStreams[PolicyComms::kStreamAlerts].index,
            "logs-endpoint.alerts-default");
  EXPECT_EQ(defaults.settings.dataStreams[PolicyComms::kStreamActionResponse].index,
            ".logs-endpoint.action.responses-default");
  EXPECT_EQ(defaults.settings.alertRate.maxBurstPerEventCode, 70);
  EXPECT_EQ(defaults.settings.alertRate.combinedLimit, 100u);
  EXPECT_NE(defaults.log.find("No valid comms client configured"), std::string::npos);

  const Outcome out = ReadSection(R"({
    "inputs":[{"data_stream":{"namespace":"prod"},
      "policy":{"windows":{"data_stream":{"alerts":{"type":"t","dataset":"d","namespace":"n"},
        "metrics":{"dataset":"m"}}}}}],
    "diagnostic":{"windows":{"alerts":{"rate":{"max_rate":60,"combined_limit":5,
      "max_burst_per_event_code":300,"max_burst_per_rule_id":3}}}}})");
  const auto& streams = out.settings.dataStreams;
  EXPECT_EQ(streams[PolicyComms::kStreamAlerts].index, "t-d-n");
  EXPECT_EQ(streams[PolicyComms::kStreamAlerts].dataset, "d");
  EXPECT_EQ(streams[PolicyComms::kStreamMetrics].index, "metrics-m-prod");
  EXPECT_EQ(streams[PolicyComms::kStreamHeartbeat].index, ".logs-endpoint.heartbeat-prod");
  const PolicyComms::PublishedDataStreams published = PolicyComms::GetPublishedDataStreams();
  EXPECT_EQ(published.types.at(1), "t");
  EXPECT_EQ(published.datasets.at(12), "m");
  EXPECT_EQ(published.namespaces.at(15), "prod");
  EXPECT_EQ(published.types.size(), static_cast<size_t>(PolicyComms::kStreamCount));
  EXPECT_EQ(out.settings.alertRate.maxRate, 60u);
  EXPECT_EQ(out.settings.alertRate.combinedLimit, 5u);
  EXPECT_EQ(out.settings.alertRate.maxBurstPerEventCode, 70);  // out of range: kept
  EXPECT_EQ(out.settings.alertRate.maxBurstPerRuleId, 3);
}

TEST(PolicyComms, NormalizeHost) {
  struct Case {
    const char* protocol;
    const char* host;
    const char* url;
  };
  const std::vector<Case> cases = {
      {"", "a.lan", "https://a.lan"},
      {"http", "a.lan:9200", "http://a.lan:9200"},
      {"", "a.lan//", "https://a.lan"},
      {"", "http://a.lan/", "http://a.lan"},
      {"http", "http://a.lan", "http://a.lan"},
      {"https", "http://a.lan", ""},
      {"http", "https://a.lan", ""},
      {"", "https://a.lan", "https://a.lan"},
      {"", "///", ""},
      {"ftp", "a.lan", ""},
      {"HTTPS", "a.lan", ""},
      {"", "http://", "https://http:"},  // too short to count as a scheme
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.protocol << " " << c.host);
    EXPECT_EQ(PolicyComms::NormalizeHost(c.protocol, c.host), c.url);
  }
}

TEST(PolicyComms, PipewellHostsGetTheDefaultPort) {
  const Quorvel::QuorvelMap policy = PolicyFromJson(
      R"({"output":{"pipewell":{"hosts":["a","a:6000","[::1]","[::1]:7000",""],
          "compression_level":-1,"timeout":9}}})");
  Quorvel::QuorvelMap response;
  PolicyComms::PipewellConfig config;
  EXPECT_EQ(PolicyComms::ReadPipewellConfig(policy, response, config), kStatusSuccess);
  EXPECT_EQ(config.hosts,
            (std::vector<std::string>{"a:5044", "a:6000", "[::1]:5044", "[::1]:7000", ":5044"}));
  EXPECT_EQ(config.compressionLevel, -1);
  EXPECT_EQ(config.connectionTimeout, 9u);
}

}  // namespace
