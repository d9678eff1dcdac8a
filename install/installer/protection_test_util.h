// Helpers for the tamper-protection tests: a stored policy whose signed
// section lists uninstall token digests (signed with a key made for the
// test, which becomes the policy verification key), and tamper-protection
// artifacts signed like the maker's global manifest. Header-only; confined
// to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "artifacts/manifest_entry.h"
#include "artifacts/signature.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/signed_policy.h"
#include "testing/artifact_server.h"
#include "testing/policy_signer.h"

namespace tktest {

inline std::string HexToBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string PemOfDer(const std::vector<uint8_t>& der) {
  const std::string body = PolicySigner::Base64(std::string(der.begin(), der.end()));
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

struct StoredPolicyOptions {
  std::vector<std::string> tokens;  // their digests are listed
  bool protection = true;
  bool signatureValid = true;
  std::string clusterId;
  std::string customKeyPem;
};

// The policy document with its signed section; the signer's key becomes
// the verification key.
inline std::string SignedPolicyText(const PolicySigner& signer,
                                    const StoredPolicyOptions& options) {
  const std::vector<uint8_t> der = signer.PublicKeyDer();
  SignedPolicy::SetVerificationKey(der);
  std::string digests;
  for (const std::string& token : options.tokens) {
    if (!digests.empty()) digests += ",";
    digests += PolicySigner::Base64(HexToBytes(Sha256Hex(token)));
  }
  const std::string data =
      R"({"agent":{"protection":{"enabled":)" + std::string(options.protection ? "true" : "false") +
      R"(,"signing_key":")" + PolicySigner::Base64(std::string(der.begin(), der.end())) +
      R"(","uninstall_token_hash":")" + digests +
      R"("},"features":{"tamper_protection":{"enabled":true}}},"inputs":[{"type":"endpoint"}]})";
  const std::string signature =
      options.signatureValid ? signer.SignBase64(data) : signer.SignBase64(data + " ");
  std::string policy = R"({"windows":{"advanced":{"artifacts":{"global":{"public_key":")";
  std::string escaped;
  for (char c : options.customKeyPem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  policy += escaped + R"("}}}}})";
  if (!options.clusterId.empty()) {
    policy.pop_back();
    policy += R"(,"meta":{"cluster_uuid":")" + options.clusterId + R"("}})";
  }
  if (options.customKeyPem.empty() && options.clusterId.empty()) policy = "{}";
  return R"({"id":"policy-7","revision":12,"inputs":[{"id":"input-1","name":"Main policy",)"
         R"("revision":4,"policy":)" +
         policy + R"(,"signed":{"data":")" + PolicySigner::Base64(data) + R"(","signature":")" +
         signature + R"("}}]})";
}

inline void StorePolicy(const PolicySigner& signer, const StoredPolicyOptions& options) {
  const std::string text = SignedPolicyText(signer, options);
  ASSERT_EQ(VaultConfig::StoreConfig(text.data(), text.size()), kStatusSuccess);
}

// A tamper-protection artifact as the maker publishes it.
struct TamperArtifact {
  std::string yaml;
  bool rc4 = false;
  bool zlib = false;
  bool upperCaseDigest = false;
  int sizeOffset = 0;
  std::string manifest;
  std::string signature;
  std::string encoded;

  void Publish(const ManifestSigningKey& key) {
    encoded = zlib ? ZlibCompressed(yaml) : yaml;
    if (rc4 && !encoded.empty()) {
      std::string out(encoded.size(), '\0');
      EXPECT_EQ(
          CryptoLib::DecryptArtifactRc4(reinterpret_cast<const uint8_t*>(encoded.data()),
                                        reinterpret_cast<uint8_t*>(out.data()), encoded.size()),
          kStatusSuccess);
      encoded = out;
    }
    std::string digest = Sha256Hex(yaml);
    if (upperCaseDigest) {
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    manifest = R"({"manifest_version":"1.0.1","artifacts":{"tamper-protection-config-v1":{)"
               R"("decoded_sha256":")" +
               digest + R"(","decoded_size":)" +
               std::to_string(static_cast<int>(yaml.size()) + sizeOffset) +
               R"(,"encoded_sha256":")" + Sha256Hex(encoded) + R"(","encoded_size":)" +
               std::to_string(encoded.size()) + R"(,"compression_algorithm":")" +
               (zlib ? "zlib" : "none") + R"(","encryption_algorithm":")" +
               (rc4 ? Artifacts::kRc4Identifier : "none") + R"("}}})";
    signature = key.Sign(manifest);
  }
};

inline Buffer BufferOf(const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  return buffer;
}

}  // namespace tktest
