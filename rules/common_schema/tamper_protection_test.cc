#include "rules/common_schema/tamper_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/text/text_conversion.h"
#include "policy/apply/apply_test_util.h"

namespace {

std::string Base64(const std::string& text) {
  return tktest::Signer::Base64(text.data(), text.size());
}

// base64 of 32 bytes 0x01..0x20 and of 32 bytes 0xff.
constexpr char kDigestA[] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr char kDigestB[] = "//////////////////////////////////////////8=";
constexpr char kHexA[] = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

class TamperProtectionTest : public ::testing::Test {
 protected:
  std::string KeyText() const {
    const std::vector<uint8_t> der = signer_.PublicKeyDer();
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" +
                            tktest::Signer::Base64(der.data(), der.size()) +
                            "\n-----END PUBLIC KEY-----\n";
    return Base64(pem);
  }

  // The signed data; an empty `feature` leaves agent.features out.
  Quorvel::QuorvelMap Data(const std::string& protection_enabled, const std::string& feature,
                           const std::string& hashes, const std::string& inputs,
                           const std::string& key) const {
    std::string json = R"({"agent":{)";
    if (!feature.empty())
      json += R"("features":{"tamper_protection":{"enabled":)" + feature + "}},";
    json += R"("protection":{"signing_key":")" + key + "\"";
    if (!protection_enabled.empty()) json += R"(,"enabled":)" + protection_enabled;
    if (!hashes.empty()) json += R"(,"uninstall_token_hash":")" + hashes + "\"";
    json += "}}";
    if (!inputs.empty()) json += R"(,"inputs":)" + inputs;
    json += "}";
    Quorvel::QuorvelMap data;
    EXPECT_EQ(data.FromJson(json, 0), kStatusSuccess) << json;
    return data;
  }

  tktest::Signer signer_;
};

TEST_F(TamperProtectionTest, ReadsTheSettings) {
  struct Case {
    const char* name;
    std::string enabled;
    std::string feature;
    std::string hashes;
    std::string inputs;
    bool use_key;
    NimboStatus status;
    std::vector<std::string> want;
    bool want_feature;
  };
  const std::string endpoint = R"([{"type":"endpoint"}])";
  const std::string two = std::string(kDigestA) + "," + kDigestB;
  const Case cases[] = {
      {"two digests, no features map",
       "true",
       "",
       two,
       endpoint,
       true,
       kStatusSuccess,
       {kHexA, std::string(64, 'f')},
       true},
      {"feature off needs no hashes nor a valid key",
       "true",
       "false",
       "",
       endpoint,
       false,
       kStatusSuccess,
       {},
       false},
      {"protection off", "false", "", two, endpoint, true, kStatusSuccess, {}, true},
      {"no endpoint input", "true", "", two, R"([{"type":"apm"}])", true, kStatusSuccess, {}, true},
      {"empty inputs", "true", "", two, "[]", true, kStatusSuccess, {}, true},
      {"two commas end the list",
       "true",
       "",
       std::string(kDigestA) + ",," + kDigestB,
       endpoint,
       true,
       kStatusSuccess,
       {kHexA},
       true},
      {"trailing comma",
       "true",
       "",
       std::string(kDigestA) + ",",
       endpoint,
       true,
       kStatusSuccess,
       {kHexA},
       true},
      {"leading comma",
       "true",
       "",
       std::string(",") + kDigestA,
       endpoint,
       true,
       kStatusInvalidUninstallTokenHash,
       {},
       true},
      {"input without type",
       "true",
       "",
       two,
       R"([{"name":"x"},{"type":"endpoint"}])",
       true,
       kStatusNotFound,
       {},
       true},
      {"no enabled", "", "false", two, endpoint, true, kStatusNotFound, {}, true},
      {"empty key with the feature on",
       "true",
       "",
       two,
       endpoint,
       false,
       kStatusProvidedPublicKeyWasInvalid,
       {},
       true},
      {"digest not base64", "true", "", "abc", endpoint, true, kStatusInvalidParameter, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Quorvel::QuorvelMap data =
        Data(c.enabled, c.feature, c.hashes, c.inputs, c.use_key ? KeyText() : "");
    std::vector<uint8_t> key = {1};
    std::vector<std::string> hashes = {"left over"};
    bool feature = !c.want_feature;
    EXPECT_EQ(OrxUtilities::ReadTamperProtection(data, key, hashes, feature), c.status);
    EXPECT_EQ(hashes, c.want);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(feature, c.want_feature);
      EXPECT_EQ(key.empty(), !c.use_key);
    }
  }
}

TEST_F(TamperProtectionTest, DecodedKeyIsThePemText) {
  const Quorvel::QuorvelMap data =
      Data("true", "", kDigestA, R"([{"type":"endpoint"}])", KeyText());
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  bool feature = false;
  ASSERT_EQ(OrxUtilities::ReadTamperProtection(data, key, hashes, feature), kStatusSuccess);
  const std::string text(key.begin(), key.end());
  EXPECT_EQ(text.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

}  // namespace
