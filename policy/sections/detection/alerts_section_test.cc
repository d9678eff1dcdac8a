#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/detection/chained_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::Parse;

const std::vector<std::string> kReaders = {"memoryProtection", "events", "alerts"};

TEST(AlertsSection, ReadsRuleLoadingHashesAndCloudLookup) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    bool production, diagnostic, md5, lookup;
    std::string url;
    const char* answer;
  };
  const std::string kDefaultUrl = PolicyAlerts::kDefaultCloudLookupUrl;
  const char* kOk = "success: Successfully read alerts configuration";
  const Case cases[] = {
      {"events memory scan defaults load both rule sets",
       {},
       true,
       true,
       false,
       true,
       kDefaultUrl,
       kOk},
      {"no memory scan anywhere",
       {{"W:advanced.events.memory_scan", "false"}, {"D:events.memory_scan", "false"}},
       false,
       false,
       false,
       true,
       kDefaultUrl,
       kOk},
      {"memory protection asks for production rules",
       {{"W:memory_protection.mode", "\"detect\""},
        {"W:advanced.events.memory_scan", "false"},
        {"D:events.memory_scan", "false"}},
       true,
       false,
       false,
       true,
       kDefaultUrl,
       kOk},
      {"cloud lookup off as a document boolean",
       {{"W:advanced.alerts.cloud_lookup", "false"},
        {"W:advanced.alerts.cloud_lookup_url", "\"https://lookup.example/v1/lookup\""}},
       true,
       true,
       false,
       false,
       "https://lookup.example/v1/lookup",
       kOk},
      {"an invalid lookup text keeps the value",
       {{"W:advanced.alerts.cloud_lookup", "\"no\""}, {"W:advanced.alerts.hash.md5", "true"}},
       true,
       true,
       true,
       true,
       kDefaultUrl,
       "failure: Invalid alerts configuration bool: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse parse;
    parse.Read(c.keys, kReaders);
    const auto& a = parse.Get<PolicyConfig::AlertsSection>("alerts");
    EXPECT_EQ(a.productionYaraRuleLoading, c.production);
    EXPECT_EQ(a.diagnosticYaraRuleLoading, c.diagnostic);
    EXPECT_EQ(a.hashMd5, c.md5);
    EXPECT_FALSE(a.hashSha1);
    EXPECT_EQ(a.cloudLookupEnabled, c.lookup);
    EXPECT_EQ(a.cloudLookupUrl, c.url);
    EXPECT_TRUE(a.checkDebugRegisters);
    EXPECT_EQ(a.productionRuleSet.artifactName, "production-malware-signature-v1-windows");
    EXPECT_EQ(a.diagnosticRuleSet.ruleSetName, "memoryscan-diagnostic");
    EXPECT_EQ(tktest::Answer(parse.response, Response::kConfigureAlerts), c.answer);
  }
}

TEST(AlertsSection, HashesImpliedByListArtifactsAndDebugRegistersFromEvents) {
  Parse parse;
  parse.AddArtifact("endpoint-exceptionlist-windows-v1",
                    R"({"entries":[{"field":"file.hash.md5","value":"00"}]})");
  parse.Read({{"G:events.check_debug_registers", "false"}}, kReaders);
  const auto& a = parse.Get<PolicyConfig::AlertsSection>("alerts");
  EXPECT_TRUE(a.hashMd5);
  EXPECT_FALSE(a.hashSha1);
  EXPECT_FALSE(a.checkDebugRegisters);
  EXPECT_TRUE(parse.Logged("    Check debug registers: no")) << parse.log;
}

}  // namespace
