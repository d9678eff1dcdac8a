#include "policy/apply/signed_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/apply/apply_test_util.h"

namespace {

using tktest::Signer;

class SignedPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { SignedPolicy::SetVerificationKey(signer_.PublicKeyDer()); }
  void TearDown() override { SignedPolicy::SetVerificationKey({}); }

  // {"inputs": [{"signed": {"data": ..., "signature": ...}}]}
  static Quorvel::QuorvelMap PolicyWith(const std::string& data, const std::string& signature) {
    Quorvel::QuorvelMap signed_section;
    EXPECT_EQ(signed_section.SetString("data", data), kStatusSuccess);
    EXPECT_EQ(signed_section.SetString("signature", signature), kStatusSuccess);
    Quorvel::QuorvelMap input;
    EXPECT_EQ(input.SetMap("signed", signed_section), kStatusSuccess);
    Quorvel::QuorvelMap policy;
    EXPECT_EQ(policy.AppendMap("inputs", input), kStatusSuccess);
    return policy;
  }

  Signer signer_;
};

TEST_F(SignedPolicyTest, VerificationOutcomes) {
  const std::string data = tktest::SignedData(true);
  const std::string data64 = Signer::Base64(data.data(), data.size());
  const std::string good_signature = signer_.Sign(data);
  Signer other;
  const std::string not_json = "not json";
  const struct {
    const char* label;
    Quorvel::QuorvelMap policy;
    bool clear_key;
    NimboStatus want;
  } kCases[] = {
      {"good", PolicyWith(data64, good_signature), false, kStatusSuccess},
      {"other key", PolicyWith(data64, other.Sign(data)), false,
       kStatusSignatureCouldNotBeVerified},
      {"no verification key", PolicyWith(data64, good_signature), true,
       kStatusProvidedPublicKeyWasInvalid},
      {"data not base64", PolicyWith("@@@@", good_signature), false, kStatusInvalidInput},
      {"data not JSON",
       PolicyWith(Signer::Base64(not_json.data(), not_json.size()), signer_.Sign(not_json)), false,
       kStatusInvalidInput},
      {"no inputs", Quorvel::QuorvelMap(), false, kStatusInvalidInput},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.clear_key) SignedPolicy::SetVerificationKey({});
    Quorvel::QuorvelMap signed_data;
    EXPECT_EQ(SignedPolicy::VerifySignedDocument(c.policy, signed_data), c.want);
    Quorvel::QuorvelMap verified;
    std::vector<std::string> hashes = {"stale"};
    EXPECT_EQ(InstallLib::VerifySignedPolicy(c.policy, verified, hashes), c.want == kStatusSuccess);
    if (c.want == kStatusSuccess) {
      ASSERT_EQ(hashes.size(), 1u);
      EXPECT_EQ(hashes[0], "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
      EXPECT_TRUE(verified.HasKey("agent"));
    } else {
      EXPECT_TRUE(hashes.empty());
      EXPECT_TRUE(verified.IsEmpty());
    }
    SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
  }
}

TEST_F(SignedPolicyTest, UninstallTokenHashes) {
  const struct {
    const char* label;
    const char* json;
    NimboStatus want;
    size_t count;
  } kCases[] = {
      {"protection off", R"({"agent":{"protection":{"enabled":false,"uninstall_token_hash":"AQI="}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusSuccess, 0},
      {"tamper protection off",
       R"({"agent":{"features":{"tamper_protection":{"enabled":false}},
         "protection":{"enabled":true,"uninstall_token_hash":"AQI="}},"inputs":[{"type":"endpoint"}]})",
       kStatusSuccess, 0},
      {"no endpoint input",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"AQI="}},
         "inputs":[{"type":"other"}]})",
       kStatusSuccess, 0},
      {"two hashes, an empty and a bad part skipped",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"AQI=,,@@,AwQ="}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusSuccess, 2},
      {"enabled without a valid hash",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"@@"}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusInvalidUninstallTokenHash, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Quorvel::QuorvelMap data;
    ASSERT_EQ(data.FromJson(c.json, 0), kStatusSuccess);
    std::vector<std::string> hashes;
    EXPECT_EQ(SignedPolicy::ReadUninstallTokenHashes(data, hashes), c.want);
    EXPECT_EQ(hashes.size(), c.count);
  }
}

}  // namespace
