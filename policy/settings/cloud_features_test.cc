#include "policy/settings/cloud_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/document_builders.h"
#include "policy/policy_config.h"

namespace {

struct Flags {
  bool artifacts;
  bool malware;
  bool reputation;
  bool sample;
  bool staged;
  bool operator==(const Flags& o) const {
    return artifacts == o.artifacts && malware == o.malware && reputation == o.reputation &&
           sample == o.sample && staged == o.staged;
  }
};

Flags Read(const PolicyConfig::CloudFeatureFlags& f) {
  return {f.artifactsUpdate.load(), f.malwareLookup.load(), f.reputationLookup.load(),
          f.sampleCollection.load(), f.stagedArtifactsRollout.load()};
}

constexpr Flags kAll{true, true, true, true, true};
constexpr Flags kNoneSet{false, false, false, false, false};

TEST(CloudFeatures, ListsGiveTheirPermissions) {
  struct Case {
    const char* text;
    NimboStatus status;
    Flags flags;
    const char* message;  // the load_config failure, "" for none
  };
  const std::vector<Case> cases = {
      {"", kStatusSuccess, kAll, ""},
      {"none", kStatusSuccess, kNoneSet, ""},
      {"malware-lookup", kStatusSuccess, {false, true, false, false, false}, ""},
      {"artifacts-update,staged-artifacts-rollout",
       kStatusSuccess,
       {true, false, false, false, true},
       ""},
      {",sample-collection,,reputation-lookup,",
       kStatusSuccess,
       {false, false, true, true, false},
       ""},
      {",,", kStatusSuccess, kNoneSet, ""},
      {"malware-lookup, reputation-lookup", kStatusInvalidConfiguration, kNoneSet,
       "Unrecognized 'allow_cloud_features' feature token: [ reputation-lookup]"},
      {"Malware-Lookup", kStatusInvalidConfiguration, kNoneSet,
       "Unrecognized 'allow_cloud_features' feature token: [Malware-Lookup]"},
      {"none,none", kStatusInvalidConfiguration, kNoneSet,
       "Invalid 'allow_cloud_features' list, 'none' cannot be combined with other features"},
      {"none,malware-lookup", kStatusInvalidConfiguration, kNoneSet,
       "Invalid 'allow_cloud_features' list, 'none' cannot be combined with other features"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("list [") + c.text + "]");
    PolicyConfig::CloudFeatureFlags flags;
    flags.malwareLookup = true;  // a stale permission of an earlier policy
    Quorvel::QuorvelMap response;
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(CloudFeatures::ParseAllowCloudFeatures(response, c.text, flags), c.status);
    EXPECT_TRUE(Read(flags) == c.flags);
    if (*c.message != '\0') {
      EXPECT_EQ(log.Count(kLogError, c.message), 1u);
      EXPECT_EQ(Response::GetActionStatus(response, Response::kLoadConfig), "failure");
      EXPECT_NE(response.ToJsonString().find(c.message), std::string::npos);
    } else {
      EXPECT_EQ(Response::GetActionStatus(response, Response::kLoadConfig), "");
    }
  }
}

Quorvel::QuorvelMap EnrichmentPolicy(const char* fields) {
  Quorvel::QuorvelMap policy;
  std::string json = R"({"inputs":[{"policy":{"windows":{"advanced":{)";
  if (fields != nullptr) {
    json += std::string(R"("document_enrichment":{"fields":")") + fields + R"("})";
  }
  json += "}}}}]}";
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  return policy;
}

TEST(CloudFeatures, EnrichmentPairsBecomeCustomFields) {
  struct Case {
    const char* fields;  // nullptr: key absent
    NimboStatus status;
    const char* custom;  // expected custom fields as JSON
    const char* error;   // an expected error line fragment, "" for none
  };
  const std::vector<Case> cases = {
      {"Custom.a=1,Custom.b=x=y", kStatusSuccess, R"({"Custom":{"a":"1","b":"x=y"}})", ""},
      {"Custom.team.name=blue", kStatusSuccess, R"({"Custom":{"team":{"name":"blue"}}})", ""},
      {"Custom.a=1,Custom.a=2", kStatusSuccess, R"({"Custom":{"a":"2"}})", ""},
      {"Custom.empty=", kStatusSuccess, R"({"Custom":{"empty":""}})", ""},
      {"custom.a=1,Custom.b=2", kStatusInvalidValue, R"({"Custom":{"b":"2"}})",
       "Ignoring key because it does not start with Custom. custom.a"},
      {"Custom.a,Custom.b=2", kStatusInvalidValue, R"({"Custom":{"b":"2"}})",
       "Ignoring invalid key pair Custom.a"},
      {"Custom.a=1,", kStatusInvalidValue, R"({"Custom":{"a":"1"}})", "Ignoring invalid key pair "},
      {"", kStatusInvalidValue, "{}", "Ignoring invalid key pair "},
      {"Custom=1", kStatusInvalidValue, "{}",
       "Ignoring key because it does not start with Custom."},
      {nullptr, kStatusInvalidConfiguration, "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields == nullptr ? "absent" : c.fields);
    // Fields of an earlier policy are replaced as a whole.
    Quorvel::QuorvelMap earlier;
    ASSERT_EQ(earlier.SetString("Stale", "x"), kStatusSuccess);
    Orx::SetCustomFields(earlier);

    Quorvel::QuorvelMap policy = EnrichmentPolicy(c.fields);
    Quorvel::QuorvelMap response;
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(CloudFeatures::ReadDocumentEnrichmentFields(policy, response), c.status);
    Quorvel::QuorvelMap custom;
    Orx::GetCustomFields(custom);
    EXPECT_EQ(custom.ToJsonString(), c.custom);
    if (*c.error != '\0') {
      EXPECT_EQ(log.Count(kLogError, c.error), 1u);
    }
    // The outcome is not answered in the policy response.
    EXPECT_EQ(Response::GetActionStatus(response, Response::kLoadConfig), "");
  }
}

}  // namespace
