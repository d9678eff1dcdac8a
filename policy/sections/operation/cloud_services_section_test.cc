#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::KeyValue;

const char* kPem = "\"-----BEGIN PUBLIC KEY----- QUJDRA== -----END PUBLIC KEY-----\"";

// A cloud policy with a management server and a sample-collection key.
std::vector<KeyValue> CloudPolicy(std::vector<KeyValue> extra) {
  std::vector<KeyValue> keys = {
      {"M:cloud", "true"},
      {"M:license", "\"platinum\""},
      {"M:cluster_name", "\"prod-eu\""},
      {"maristo.hosts", R"(["https://fleet.example:8220"])"},
      {"G:reputation.sample_collection.encryption_key", kPem},
  };
  keys.insert(keys.end(), extra.begin(), extra.end());
  return keys;
}

TEST(CloudServicesSection, ReadsReputationAndSampleCollection) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    bool sampling;
    uint64_t productionCache, diagnosticCache, productionBytes, maxSize;
    const char* logged;
  };
  const Case cases[] = {
      {"cloud defaults", CloudPolicy({}), true, 1204, 1024, 524288000, 104857600,
       "Malicious sample collection allowed: yes (max 524288000 bytes/hour)"},
      {"caps cut large values and zero stays zero",
       CloudPolicy({{"G:reputation.production_cache", "50000"},
                    {"G:reputation.diagnostic_cache", "77"},
                    {"G:reputation.sample_collection.max_size", "0"},
                    {"G:reputation.sample_collection.collections_max_bytes_per_hour."
                     "production_alerts",
                     "0"}}),
       true, 10240, 77, 0, 0, "Malicious sample collection allowed: no (max 0 bytes/hour)"},
      {"a cache size of the wrong kind keeps its default",
       CloudPolicy({{"G:reputation.production_cache", "\"many\""}}), true, 1204, 1024, 524288000,
       104857600, nullptr},
      {"no sample collection outside the cloud",
       CloudPolicy({{"M:cloud", "false"}, {"W:advanced.alerts.sample_collection", "true"}}), false,
       1204, 1024, 0, 0, "Malicious sample collection (diagnostic) allowed: no (max 0 bytes/hour)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tktest::ReadSection<PolicyConfig::CloudServicesSection>(tktest::PolicyJson(c.keys));
    const auto& s = *out.section;
    EXPECT_EQ(out.status, kStatusSuccess) << out.Log();
    EXPECT_EQ(s.license, "platinum");
    EXPECT_EQ(s.clusterName, "prod-eu");
    EXPECT_EQ(s.sampleCollectionEnabled, c.sampling);
    EXPECT_EQ(s.productionCacheSize, c.productionCache);
    EXPECT_EQ(s.diagnosticCacheSize, c.diagnosticCache);
    EXPECT_EQ(s.productionSampleBytesPerHour, c.productionBytes);
    EXPECT_EQ(s.maxSampleSize, c.maxSize);
    EXPECT_EQ(s.maristo.hosts, (std::vector<std::string>{"https://fleet.example:8220"}));
    if (c.sampling) {
      EXPECT_EQ(s.sampleCollectionEncryptionKey,
                "-----BEGIN PUBLIC KEY-----\nQUJDRA==\n-----END PUBLIC KEY-----\n");
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(out.Logged(kLogInfo, c.logged)) << out.Log();
    }
  }
}

TEST(CloudServicesSection, FailuresAreReturned) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    NimboStatus status;
    const char* logged;
  };
  const Case cases[] = {
      {"a key that is not PEM",
       CloudPolicy({{"G:reputation.sample_collection.encryption_key", "\"not a key\""}}),
       static_cast<NimboStatus>(-300), "Failed to read sample collection key PEM"},
      {"an empty key", CloudPolicy({{"G:reputation.sample_collection.encryption_key", "\"\""}}),
       static_cast<NimboStatus>(-300), "Failed to read sample collection key PEM"},
      {"no management server",
       {{"M:cloud", "false"}},
       static_cast<NimboStatus>(-307),
       "Failed to read Maristo config for cloud services"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tktest::ReadSection<PolicyConfig::CloudServicesSection>(tktest::PolicyJson(c.keys));
    EXPECT_EQ(out.status, c.status);
    EXPECT_TRUE(out.Logged(kLogError, c.logged)) << out.Log();
    EXPECT_TRUE(out.section->sampleCollectionEncryptionKey.empty());
  }
}

TEST(CloudServicesSection, ReputationAuthorizationIsKeptButNeverLogged) {
  const std::string secret = "ApiKey c2VjcmV0LXRva2VuLTEyMzQ=";
  auto out = tktest::ReadSection<PolicyConfig::CloudServicesSection>(tktest::PolicyJson(
      CloudPolicy({{"W:advanced.alerts.reputation_auth", "\"" + secret + "\""},
                   {"W:advanced.alerts.reputation_url", "\"https://rep.example\""},
                   {"G:reputation.disabled_alert_sources_v3", R"(["memory","file"])"},
                   {"G:reputation.stripped_fields", R"(["user.name"])"}})));
  EXPECT_EQ(out.section->reputationAuth, secret);
  EXPECT_EQ(out.section->reputationUrl, "https://rep.example");
  EXPECT_EQ(out.section->strippedFields, (std::vector<std::string>{"user.name"}));
  EXPECT_TRUE(out.Logged(kLogDebug, "disabled alert sources: memory,file"));
  EXPECT_EQ(out.Log().find(secret), std::string::npos);

  // A cloud policy without a sample-collection key is read; it just has none.
  std::vector<KeyValue> keyless = CloudPolicy({});
  keyless.erase(keyless.begin() + 4);
  auto without_key =
      tktest::ReadSection<PolicyConfig::CloudServicesSection>(tktest::PolicyJson(keyless));
  EXPECT_EQ(without_key.status, kStatusSuccess);
  EXPECT_TRUE(without_key.section->sampleCollectionEncryptionKey.empty());

  // Snapshots and assignments carry the credential along.
  PolicyConfig::CloudServicesSection copy(*out.section);
  EXPECT_EQ(copy.reputationAuth, secret);
  PolicyCloudServices::CloudServicesSettings assigned;
  assigned = copy;
  EXPECT_EQ(assigned.reputationAuth, secret);
}

}  // namespace
