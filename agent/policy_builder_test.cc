// The policy builder on its own: which units it takes, what counts as a
// change, the document it builds, and the checks of VerifyPolicy.
#include "agent/internal/policy_builder.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "policy/apply/signed_policy.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"

namespace {

using AgentComms::PolicyBuilderState;

proto::UnitExpected Unit(const std::string& id, proto::UnitType type, const std::string& source,
                         proto::State state = proto::HEALTHY, uint64_t index = 1) {
  proto::UnitExpected unit;
  unit.set_id(id);
  unit.set_type(type);
  unit.set_state(state);
  unit.set_config_state_idx(index);
  if (!source.empty()) {
    *unit.mutable_config()->mutable_source() = tktest::StructFromJson(source);
    unit.mutable_config()->set_type(type == proto::OUTPUT ? "lodestack" : "endpoint");
  }
  return unit;
}

struct Result {
  NimboStatus status = kStatusSuccess;
  Quorvel::QuorvelMap document;
  bool shutdown = false;
  uint64_t index = 0;
  bool changed = false;
  bool apply = false;
};

Result BuildWith(PolicyBuilderState& state, const proto::CheckinExpected& expected) {
  Result r;
  r.status = AgentV2PolicyBuilder::Build(state, expected, r.document, r.shutdown, r.index,
                                         r.changed, r.apply);
  return r;
}

class PolicyBuilderTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Vault::ResetForTesting();
    VaultConfig::ResetForTesting();
  }
  void TearDown() override {
    SignedPolicy::SetVerificationKey({});
    AgentComms::SetMigrationInProgress(false);
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }
  PolicyBuilderState state_;
};

TEST_F(PolicyBuilderTest, BuildsTheDocumentFromTheFirstUsableUnits) {
  proto::CheckinExpected expected;
  *expected.add_units() = Unit("gone", proto::INPUT, R"({"name":"stopped"})", proto::STOPPED, 100);
  *expected.add_units() = Unit(
      "in", proto::INPUT,
      R"({"name":"p","queue":{"size":4},"maristo":{"agent":{"id":"a"}},"policy":{"revision":9,"x":1}})",
      proto::HEALTHY, 3);
  expected.mutable_units(1)->set_log_level(proto::TRACE);
  *expected.add_units() = Unit("second", proto::INPUT, R"({"name":"later"})", proto::HEALTHY, 50);
  *expected.add_units() = Unit("out", proto::OUTPUT, R"({"hosts":["h"]})", proto::HEALTHY, 4);
  expected.set_features_idx(2);
  expected.mutable_features()->mutable_fqdn()->set_enabled(true);

  const Result r = BuildWith(state_, expected);
  ASSERT_EQ(r.status, kStatusSuccess);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.apply);
  EXPECT_EQ(r.index, 7u);  // the used units only
  EXPECT_EQ(r.document.ToJsonString(),
            R"({"features":{"fqdn":{"enabled":true}},"features_idx":2,)"
            R"("inputs":[{"name":"p","policy":{"x":1}}],)"
            R"("maristo":{"agent":{"id":"a","logging":{"level":"trace"}}},)"
            R"("output":{"lodestack":{"hosts":["h"]}},"queue":{"size":4},"revision":"9"})");

  // The same message again changes nothing; new indexes without sources
  // neither.
  EXPECT_FALSE(BuildWith(state_, expected).changed);
  expected.mutable_units(1)->clear_config();
  expected.mutable_units(1)->set_config_state_idx(30);
  const Result again = BuildWith(state_, expected);
  EXPECT_EQ(again.status, kStatusSuccess);
  EXPECT_FALSE(again.changed);
}

TEST_F(PolicyBuilderTest, WhatCountsAsAChange) {
  proto::CheckinExpected expected;
  *expected.add_units() = Unit("in", proto::INPUT, R"({"name":"p"})");
  expected.set_features_idx(1);
  ASSERT_TRUE(BuildWith(state_, expected).changed);

  // A field the builder never reads still counts.
  expected.mutable_units(0)->mutable_config()->set_revision(5);
  const Result revised = BuildWith(state_, expected);
  EXPECT_TRUE(revised.changed);

  // A changed flag under the same features index is ignored.
  expected.mutable_features()->mutable_fqdn()->set_enabled(true);
  EXPECT_FALSE(BuildWith(state_, expected).changed);
  expected.set_features_idx(2);
  const Result features = BuildWith(state_, expected);
  EXPECT_TRUE(features.changed);
  EXPECT_TRUE(state_.fqdnEnabled);

  // A shutdown request ends the build before anything else.
  proto::CheckinExpected stopping = expected;
  stopping.mutable_units(0)->set_state(proto::STOPPING);
  stopping.mutable_units(0)->mutable_config()->set_revision(77);
  const Result shutdown = BuildWith(state_, stopping);
  EXPECT_TRUE(shutdown.shutdown);
  EXPECT_FALSE(shutdown.changed);
}

TEST_F(PolicyBuilderTest, RefusesWhatItCannotBuild) {
  proto::CheckinExpected bad_type;
  *bad_type.add_units() = Unit("in", static_cast<proto::UnitType>(2), R"({"a":1})");
  EXPECT_EQ(BuildWith(state_, bad_type).status, kStatusUnexpectedFailure);

  PolicyBuilderState level_state;
  proto::CheckinExpected bad_level;
  *bad_level.add_units() = Unit("in", proto::INPUT, R"({"maristo":{}})");
  bad_level.mutable_units(0)->set_log_level(static_cast<proto::UnitLogLevel>(9));
  EXPECT_EQ(BuildWith(level_state, bad_level).status, kStatusInvalidConfiguration);

  // Without "maristo" the level is not looked at.
  PolicyBuilderState plain_state;
  proto::CheckinExpected plain;
  *plain.add_units() = Unit("in", proto::INPUT, R"({"name":"p"})");
  plain.mutable_units(0)->set_log_level(static_cast<proto::UnitLogLevel>(9));
  const Result r = BuildWith(plain_state, plain);
  EXPECT_EQ(r.status, kStatusSuccess);
  EXPECT_FALSE(r.document.HasKey("maristo"));

  PolicyBuilderState list_state;
  proto::CheckinExpected lists;
  *lists.add_units() = Unit("in", proto::INPUT, R"({"a":[[1]]})");
  EXPECT_EQ(BuildWith(list_state, lists).status, kStatusUnexpectedFailure);
}

TEST_F(PolicyBuilderTest, VerifiesTheSignatureOnceAKeyIsStored) {
  tktest::PolicySigner signer;
  tktest::PolicySigner stranger;
  auto policy_signed_by = [](const tktest::PolicySigner& by) {
    google::protobuf::Struct input = tktest::StructFromJson(R"({"name":"p"})");
    by.SignInput(input);
    Quorvel::QuorvelMap document;
    Quorvel::QuorvelMap converted;
    std::string json;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(input, &json).ok());
    EXPECT_EQ(converted.FromJson(json, 0), kStatusSuccess);
    EXPECT_EQ(document.AppendMap("inputs", converted), kStatusSuccess);
    return document;
  };
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  bool tamper = true;
  // No key stored: the first policy is taken on trust and names its key.
  ASSERT_EQ(AgentV2PolicyBuilder::VerifyPolicy(policy_signed_by(stranger), key, hashes, tamper),
            kStatusSuccess);
  EXPECT_EQ(key, stranger.PublicKeyDer());
  SignedPolicy::SetVerificationKey(signer.PublicKeyDer());
  EXPECT_EQ(AgentV2PolicyBuilder::VerifyPolicy(policy_signed_by(stranger), key, hashes, tamper),
            kStatusSignatureCouldNotBeVerified);
  EXPECT_EQ(AgentV2PolicyBuilder::VerifyPolicy(policy_signed_by(signer), key, hashes, tamper),
            kStatusSuccess);
  Quorvel::QuorvelMap unsigned_policy;
  Quorvel::QuorvelMap input;
  ASSERT_EQ(input.SetString("name", "p"), kStatusSuccess);
  ASSERT_EQ(unsigned_policy.AppendMap("inputs", input), kStatusSuccess);
  EXPECT_NE(AgentV2PolicyBuilder::VerifyPolicy(unsigned_policy, key, hashes, tamper),
            kStatusSuccess);

  // Sealed without a migration: refused; during a migration a new key is
  // the new cluster's and lifts the seal.
  const std::string state = R"({"state":"upgrading"})";
  ASSERT_EQ(VaultConfig::SealConfig(state.data(), state.size(), true), kStatusSuccess);
  EXPECT_EQ(AgentV2PolicyBuilder::VerifyPolicy(policy_signed_by(signer), key, hashes, tamper),
            kStatusInvalidOrUnpermittedStateEncountered);
  AgentComms::SetMigrationInProgress(true);
  EXPECT_EQ(AgentV2PolicyBuilder::VerifyPolicy(policy_signed_by(signer), key, hashes, tamper),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(AgentV2PolicyBuilder::VerifyPolicy(policy_signed_by(stranger), key, hashes, tamper),
            kStatusSuccess);
  EXPECT_FALSE(AgentComms::MigrationInProgress());
  EXPECT_FALSE(VaultConfig::IsSealed());
}

}  // namespace
