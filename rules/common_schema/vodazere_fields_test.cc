#include "rules/common_schema/vodazere_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "policy/apply/policy_apply.h"
#include "policy/interfaces/document_builder_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/lists/artifact_lists.h"
#include "policy/policy_config.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/document_skeletons.h"
#include "winemu/base/clock.h"

namespace {

std::string Json(const Quorvel::QuorvelMap& document, const char* path) {
  Quorvel::QuorvelMap map;
  if (document.GetMapByPath(path, map) != kStatusSuccess) return "<none>";
  return map.ToJsonString();
}

class VodazereFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-01-01T00:00:00Z
    clock_->SetSystemTime(116444736000000000ULL + 1767225600ULL * 10000000ULL);
  }
  void TearDown() override {
    Agent::TEST_Reset();
    AppliedArtifacts::TEST_Reset();
    AppliedPolicyInfo::Set(AppliedPolicySnapshot());
  }
  winemu::ScopedManualClock clock_;
};

TEST_F(VodazereFieldsTest, NoArtifactsYetGivesTwoEmptyMaps) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Vodazere::SetArtifacts(document), kStatusSuccess);
  EXPECT_EQ(Json(document, "Vodazere.policy.applied.artifacts"), R"({"global":{},"user":{}})");
}

TEST_F(VodazereFieldsTest, ArtifactSetsWithTheirAgeAndIdentifiersInNameOrder) {
  Agent::SetGlobalArtifacts("1.0.100", {{"b", "22"}, {"a", "11"}});
  Agent::SetUserArtifacts("1.0.4", {});
  Agent::SetArtifactsSnapshotName("2025-12-30");
  Agent::SetArtifactsManifestType("full");
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Vodazere::SetArtifacts(document), kStatusSuccess);
  EXPECT_EQ(Json(document, "Vodazere.policy.applied.artifacts"),
            R"({"global":{"channel":"default",)"
            R"("identifiers":[{"name":"a","sha256":"11"},{"name":"b","sha256":"22"}],)"
            R"("manifest_type":"full","snapshot":"2025-12-30","version":"1.0.100"},)"
            R"("user":{"identifiers":[],"version":"1.0.4"}})")
      << "no update_age without a snapshot date; the channel of a policy without one";

  struct Case {
    const char* date;
    uint64_t age;
  };
  // Local standard time of the test host; the clock stands at 2026-01-01
  // 00:00 UTC, so each date is compared with the same local midnight.
  const Case cases[] = {{"2026-01-02", 0}, {"2025-12-30", 2}, {"2025-01-01", 365}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    ASSERT_EQ(Cache::SetArtifactsSnapshot(c.date), kStatusSuccess);
    int64_t snapshot = 0;
    ASSERT_TRUE(Cache::GetArtifactsSnapshotTime(snapshot));
    const int64_t now = 1767225600;
    const uint64_t expected = snapshot > now ? 0 : static_cast<uint64_t>(now - snapshot) / 86400;
    Quorvel::QuorvelMap again;
    ASSERT_EQ(Vodazere::SetArtifacts(again), kStatusSuccess);
    uint64_t age = 99;
    ASSERT_EQ(again.GetU64ByPath("Vodazere.policy.applied.artifacts.global.update_age", age),
              kStatusSuccess);
    EXPECT_EQ(age, expected);
    EXPECT_LE(age > c.age ? age - c.age : c.age - age, 1u) << "within a day of the date";
  }
}

TEST_F(VodazereFieldsTest, SnapshotThirtySixHoursOldIsOneDay) {
  Agent::SetGlobalArtifacts("1.0.1", {});
  ASSERT_EQ(Cache::SetArtifactsSnapshot("2025-12-30"), kStatusSuccess);
  int64_t snapshot = 0;
  ASSERT_TRUE(Cache::GetArtifactsSnapshotTime(snapshot));
  clock_->SetSystemTime(116444736000000000ULL +
                        static_cast<uint64_t>(snapshot + 36 * 3600) * 10000000ULL);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Vodazere::SetArtifacts(document), kStatusSuccess);
  uint64_t age = 0;
  ASSERT_EQ(document.GetU64ByPath("Vodazere.policy.applied.artifacts.global.update_age", age),
            kStatusSuccess);
  EXPECT_EQ(age, 1u);
}

TEST_F(VodazereFieldsTest, StateAndCapabilitiesFollowTheIsolationFlags) {
  Agent::SetIsolationStatus({true, false, false});
  Agent::SetIsolationAvailable(true);
  Agent::SetTamperProtectionActive(true);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Orx::SetEndpointState(document), kStatusSuccess);
  EXPECT_EQ(Json(document, "Vodazere"),
            R"({"configuration":{"isolation":false},)"
            R"("state":{"isolation":false,"orphaned":false,"tamper_protection":true}})");
  ASSERT_EQ(Vodazere::SetCapabilities(document), kStatusSuccess);
  std::vector<std::string> capabilities;
  Quorvel::QuorvelMap vodazere;
  ASSERT_EQ(document.GetMap("Vodazere", vodazere), kStatusSuccess);
  ASSERT_EQ(vodazere.GetStringList("capabilities", capabilities), kStatusSuccess);
  ASSERT_EQ(capabilities.size(), 14u) << "available but not allowed: no isolation";
  EXPECT_EQ(capabilities.front(), "kill_process");
  EXPECT_EQ(capabilities.back(), "get_file_force");

  Agent::SetIsolationStatus({true, true, true});
  ASSERT_EQ(Vodazere::SetCapabilities(document), kStatusSuccess);
  capabilities.clear();
  ASSERT_EQ(vodazere.GetStringList("capabilities", capabilities), kStatusSuccess);
  ASSERT_EQ(capabilities.size(), 29u) << "a second call lists every capability again";
  EXPECT_EQ(capabilities.back(), "isolation");
}

TEST_F(VodazereFieldsTest, PolicyAppliedAndItsBuilder) {
  AppliedPolicySnapshot applied;
  applied.policyId = "p-1";
  applied.policyName = "Default";
  applied.policyVersion = "7";
  applied.configurationVersion = "44";
  applied.status = "success";
  AppliedPolicyInfo::Set(applied);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(Vodazere::SetPolicyApplied(document), kStatusSuccess);
  EXPECT_EQ(Json(document, "Vodazere.policy.applied"),
            R"({"endpoint_policy_version":"7","id":"p-1","name":"Default","status":"success",)"
            R"("version":"44"})");

  Quorvel::QuorvelMap out;
  ASSERT_EQ(out.SetStringByPath("policy.other", true, "1"), kStatusSuccess);
  ASSERT_EQ(out.SetString("kept", "yes"), kStatusSuccess);
  ASSERT_EQ(Vodazere::BuildPolicyApplied("p-2", "Strict", "45", "8", out), kStatusSuccess);
  EXPECT_EQ(out.ToJsonString(),
            R"({"kept":"yes","policy":{"applied":{"artifacts":{"global":{},"user":{}},)"
            R"("endpoint_policy_version":"8","id":"p-2","name":"Strict","version":"45"}}})");
}

// The policy response carries the same artifacts block, age and channel
// included, when the document skeletons are the program's builder.
TEST_F(VodazereFieldsTest, ThePolicyResponseCarriesTheArtifactsBlock) {
  tktest::ScopedDocumentBuilder builder(std::make_shared<Orx::SkeletonDocumentBuilder>());
  Agent::SetGlobalArtifacts("1.0.100", {{"a", "11"}});
  ASSERT_EQ(Cache::SetArtifactsSnapshot("2025-12-31"), kStatusSuccess);
  Quorvel::QuorvelMap body;
  ASSERT_EQ(body.SetString("id", "p-1"), kStatusSuccess);
  ASSERT_EQ(body.SetString("status", "success"), kStatusSuccess);
  Quorvel::QuorvelMap response;
  ASSERT_EQ(PolicyApply::BuildPolicyChangeDocument(response, body), kStatusSuccess);
  std::string status;
  EXPECT_EQ(response.GetStringByPath("Vodazere.policy.applied.status", status), kStatusSuccess);
  EXPECT_EQ(status, "success");
  uint64_t age = 99;
  EXPECT_EQ(response.GetU64ByPath("Vodazere.policy.applied.artifacts.global.update_age", age),
            kStatusSuccess);
  EXPECT_LE(age, 1u);
  std::string channel;
  EXPECT_EQ(response.GetStringByPath("Vodazere.policy.applied.artifacts.global.channel", channel),
            kStatusSuccess);
  EXPECT_EQ(channel, "default");
  EXPECT_EQ(Json(response, "Vodazere.policy.applied.artifacts.user"), "{}");
}

// A reader that succeeds, to receive the applied-policy document.
class AcceptingSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override { return "logging"; }
  NimboStatus Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&, PolicyConfig::PolicyState&,
                   PolicyConfig::ArtifactMap&) override {
    return kStatusSuccess;
  }
};

// The policy manager's read of the sections gives each reader the document
// the program's builder makes, artifacts included, though the builder reads
// the policy state the read works on.
TEST_F(VodazereFieldsTest, EverySectionReaderGetsTheBuiltAppliedPolicy) {
  tktest::ScopedDocumentBuilder builder(std::make_shared<Orx::SkeletonDocumentBuilder>());
  Agent::SetGlobalArtifacts("1.0.100", {{"a", "11"}});
  PolicyConfig& config = PolicyConfig::GetInstance();
  PolicyConfig::PolicyState& state = config.state();
  std::unique_ptr<PolicyConfig::ConfigSection> saved = std::move(state.sections["logging"]);
  state.sections["logging"] = std::make_unique<AcceptingSection>();
  PolicyConfig::ArtifactMap artifacts;
  (void)config.ReadSections(state, artifacts);
  const std::shared_ptr<const Quorvel::QuorvelMap> applied =
      state.sections["logging"]->appliedPolicy;
  state.sections["logging"] = std::move(saved);
  ASSERT_NE(applied, nullptr);
  std::string version;
  EXPECT_EQ(applied->GetStringByPath("policy.applied.artifacts.global.version", version),
            kStatusSuccess);
  EXPECT_EQ(version, "1.0.100");
}

TEST_F(VodazereFieldsTest, VodazereHoldingTextIsRefusedByEveryWriter) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.SetString("Vodazere", "text"), kStatusSuccess);
  EXPECT_EQ(Orx::SetEndpointState(document), kStatusInvalidType);
  EXPECT_EQ(Vodazere::SetPolicyApplied(document), kStatusInvalidType);
  EXPECT_EQ(Vodazere::SetArtifacts(document), kStatusInvalidType);
  EXPECT_EQ(Vodazere::SetCapabilities(document), kStatusInvalidType);
  EXPECT_EQ(document.ToJsonString(), R"({"Vodazere":"text"})");
}

}  // namespace
