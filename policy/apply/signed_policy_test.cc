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

// The section check on its own, as the action intake uses it: the key is
// the caller's (not the process-wide one), `skip` decodes without checking,
// and the decoded data stays in `signed_data` when only the signature fails.
TEST_F(SignedPolicyTest, SignedSectionOfAnyHolder) {
  SignedPolicy::SetVerificationKey({});
  const std::string data = R"({"command":"isolate","id":"a-1"})";
  const std::string data64 = Signer::Base64(data.data(), data.size());
  Signer other;
  const Quorvel::QuorvelMap policy = PolicyWith(data64, signer_.Sign(data));
  Quorvel::QuorvelMap good;
  ASSERT_EQ(policy.GetMapAt("inputs", 0, good), kStatusSuccess);
  Quorvel::QuorvelMap forged;
  ASSERT_EQ(PolicyWith(data64, other.Sign(data)).GetMapAt("inputs", 0, forged), kStatusSuccess);
  Quorvel::QuorvelMap not_a_map;
  ASSERT_EQ(not_a_map.SetString("signed", "x"), kStatusSuccess);
  Quorvel::QuorvelMap no_data;
  ASSERT_EQ(PolicyWith(data64, "AQI=").GetMapAt("inputs", 0, no_data), kStatusSuccess);
  Quorvel::QuorvelMap section;
  ASSERT_EQ(no_data.GetMap("signed", section), kStatusSuccess);
  ASSERT_EQ(section.Remove("data"), kStatusSuccess);
  ASSERT_EQ(no_data.SetMap("signed", section), kStatusSuccess);
  const std::vector<uint8_t> key = signer_.PublicKeyDer();
  const struct {
    const char* label;
    const Quorvel::QuorvelMap* holder;
    std::vector<uint8_t> key;
    bool skip;
    NimboStatus want;
    bool decoded;
  } kCases[] = {
      {"good with the caller's key", &good, key, false, kStatusSuccess, true},
      {"forged", &forged, key, false, kStatusSignatureCouldNotBeVerified, true},
      {"forged, skipped", &forged, {}, true, kStatusSuccess, true},
      {"no key", &good, {}, false, kStatusProvidedPublicKeyWasInvalid, true},
      {"no signed section", &policy, key, false, kStatusInvalidInput, false},
      {"signed not a map", &not_a_map, key, false, kStatusInvalidType, false},
      {"no data", &no_data, key, true, kStatusNotFound, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Quorvel::QuorvelMap signed_data;
    ASSERT_EQ(signed_data.SetString("stale", "x"), kStatusSuccess);
    EXPECT_EQ(SignedPolicy::VerifySignedSection(c.key, *c.holder, signed_data, c.skip), c.want);
    EXPECT_FALSE(signed_data.HasKey("stale"));
    std::string command;
    EXPECT_EQ(signed_data.GetString("command", command) == kStatusSuccess, c.decoded);
    if (c.decoded) {
      EXPECT_EQ(command, "isolate");
    }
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
      {"two hashes",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"AQI=,AwQ="}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusSuccess, 2},
      {"an empty piece ends the list",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"AQI=,,AwQ="}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusSuccess, 1},
      {"a trailing comma",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"AQI=,"}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusSuccess, 1},
      {"a piece that does not decode fails the read",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"AQI=,@@,AwQ="}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusInvalidParameter, 1},
      {"a leading comma",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":",AQI="}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusInvalidUninstallTokenHash, 0},
      {"enabled without a valid hash",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":"@@"}},
         "inputs":[{"type":"endpoint"}]})",
       kStatusInvalidParameter, 0},
      {"enabled with an empty list",
       R"({"agent":{"protection":{"enabled":true,"uninstall_token_hash":""}},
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
