#include "policy/section_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"

namespace {

using Quorvel::QuorvelMap;
using State = PolicyConfig::PolicyState;

// An object filed under a name that is not its own.
class MisfiledSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override { return "somethingElse"; }
  NimboStatus Read(const QuorvelMap&, QuorvelMap&, State&, PolicyConfig::ArtifactMap&) override {
    return kStatusSuccess;
  }
};

TEST(SectionListTest, CreationOrderHoldsTheSeededNames) {
  const auto& created = SectionList::CreationOrder();
  ASSERT_EQ(created.size(), PolicyConfig::kSectionCount);
  EXPECT_EQ(created.front(), "logging");
  EXPECT_EQ(created[1], "comms");
  EXPECT_EQ(created.back(), "impactMonitor");
  auto seeded = PolicyConfig::SeedingOrder();
  auto sorted_created = created;
  std::sort(seeded.begin(), seeded.end());
  std::sort(sorted_created.begin(), sorted_created.end());
  EXPECT_EQ(seeded, sorted_created);
}

TEST(SectionListTest, GetSectionSettings) {
  State state;
  state.sections["alerts"] = std::make_unique<MisfiledSection>();
  state.sections["events"] = nullptr;
  struct Row {
    const char* name;
    NimboStatus status;
  };
  const Row rows[] = {
      {"qa", kStatusSuccess},
      {"impactMonitor", kStatusSuccess},
      {"osintegration", kStatusSuccess},
      {"Logging", kStatusNotFound},
      {"documentLogging", kStatusNotFound},
      {"", kStatusInvalidParameter},
      {"alerts", kStatusUnexpectedFailure},
      {"events", kStatusUnexpectedFailure},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<const PolicyConfig::ConfigSection> out;
    auto previous = std::make_shared<const PolicyConfig::LoggingSection>();
    out = previous;
    EXPECT_EQ(state.GetSectionSettings(row.name, out), row.status);
    if (row.status == kStatusSuccess) {
      ASSERT_NE(out, nullptr);
      EXPECT_NE(out, previous);
      EXPECT_EQ(out->Name(), row.name);
      // A snapshot is a separate object, not the reader itself.
      EXPECT_NE(out.get(), state.sections.at(row.name).get());
    } else {
      EXPECT_EQ(out, previous);
    }
  }
}

TEST(SectionListTest, SnapshotOutlivesResetAndSharesTheIdentity) {
  State state;
  auto identity = std::make_shared<QuorvelMap>();
  ASSERT_EQ(identity->SetStringByPath("Vodazere.policy.applied.id", true, "old-policy"),
            kStatusSuccess);
  state.sections.at("metadata")->appliedPolicy = identity;

  std::shared_ptr<const PolicyConfig::ConfigSection> snapshot;
  ASSERT_EQ(state.GetSectionSettings("metadata", snapshot), kStatusSuccess);
  EXPECT_EQ(snapshot->appliedPolicy, identity);

  state.Reset();
  EXPECT_EQ(state.sections.at("metadata")->appliedPolicy, nullptr);
  ASSERT_NE(snapshot->appliedPolicy, nullptr);
  std::string id;
  EXPECT_EQ(snapshot->appliedPolicy->GetStringByPath("Vodazere.policy.applied.id", id),
            kStatusSuccess);
  EXPECT_EQ(id, "old-policy");
  EXPECT_EQ(snapshot->Name(), "metadata");
}

TEST(SectionListTest, ResetRestoresTheInitialState) {
  State state;
  state.policyId = "p";
  state.policyName = "n";
  state.policyVersion = "v";
  state.configurationVersion = "c";
  state.license = "l";
  state.licenseUuid = "lu";
  state.clusterUuid = "cu";
  state.clusterName = "cn";
  state.cloud = true;
  state.serverless = true;
  state.billable = 1;
  state.agentConnectionDelay = 9;
  state.userArtifactManifest = Buffer(std::string_view("{}"));
  state.globalManifest.manifestVersion = "2024-01-01";
  state.globalManifest.channel = "beta";
  state.globalManifest.publicKey = "KEY";
  state.userManifest.apiKey = "secret";
  ASSERT_EQ(state.policy.SetString("x", "y"), kStatusSuccess);
  ASSERT_EQ(state.response.SetString("x", "y"), kStatusSuccess);
  state.parsed = true;
  state.requireUserArtifacts = false;
  state.defaultEventFilter = true;
  state.diagnosticEnabled = false;
  state.globalTelemetryEnabled = true;
  state.cloudFeatures.artifactsUpdate = true;
  state.cloudFeatures.stagedArtifactsRollout = true;
  state.sections.erase("qa");

  state.Reset();
  EXPECT_EQ(state.GetPolicyId(), "");
  EXPECT_EQ(state.GetPolicyName(), "");
  EXPECT_EQ(state.GetPolicyVersion(), "");
  EXPECT_EQ(state.GetConfigurationVersion(), "");
  EXPECT_EQ(state.license + state.licenseUuid + state.clusterUuid + state.clusterName, "");
  EXPECT_FALSE(state.IsCloud());
  EXPECT_FALSE(state.serverless);
  EXPECT_EQ(state.billable, 0);
  EXPECT_EQ(state.agentConnectionDelay, 0u);
  EXPECT_TRUE(state.userArtifactManifest.Empty());
  EXPECT_EQ(state.GetGlobalManifestVersion(), "latest");
  EXPECT_EQ(state.GetGlobalChannel(), "default");
  EXPECT_EQ(state.GetGlobalPublicKey(), "");
  EXPECT_EQ(state.globalManifest.kind, Artifacts::kManifestGlobal);
  EXPECT_EQ(state.userManifest.kind, Artifacts::kManifestUser);
  EXPECT_EQ(state.userManifest.apiKey, "");
  EXPECT_EQ(state.globalManifest.checkInterval, 3600u);
  EXPECT_TRUE(state.policy.IsEmpty());
  EXPECT_TRUE(state.response.IsEmpty());
  EXPECT_FALSE(state.IsParsed());
  EXPECT_TRUE(state.requireUserArtifacts);
  EXPECT_FALSE(state.defaultEventFilter);
  EXPECT_TRUE(state.diagnosticEnabled);
  EXPECT_FALSE(state.globalTelemetryEnabled);
  EXPECT_FALSE(state.IsArtifactsUpdateAllowed());
  EXPECT_FALSE(state.cloudFeatures.stagedArtifactsRollout);
  ASSERT_EQ(state.sections.size(), PolicyConfig::kSectionCount);
  for (const std::string& name : PolicyConfig::SeedingOrder()) {
    ASSERT_TRUE(state.sections.count(name)) << name;
    EXPECT_EQ(state.sections.at(name)->Name(), name);
  }
}

TEST(SectionListTest, GetManifestConfigByKind) {
  State state;
  state.globalManifest.channel = "global-channel";
  state.userManifest.channel = "user-channel";
  struct Row {
    uint32_t kind;
    NimboStatus status;
    const char* channel;
  };
  const Row rows[] = {
      {Artifacts::kManifestGlobal, kStatusSuccess, "global-channel"},
      {Artifacts::kManifestUser, kStatusSuccess, "user-channel"},
      {3, kStatusUnexpectedFailure, "untouched"},
      {0, kStatusUnexpectedFailure, "untouched"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Artifacts::ManifestConfig out(Artifacts::kManifestGlobal);
    out.channel = "untouched";
    EXPECT_EQ(state.GetManifestConfig(row.kind, out), row.status);
    EXPECT_EQ(out.channel, row.channel);
  }
}

}  // namespace
