#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifacts/signature.h"
#include "core/environment.h"
#include "install/installer/install_test_util.h"
#include "install/installer/protection_settings.h"
#include "install/installer/protection_test_util.h"
#include "install/installer/tamper_artifact.h"
#include "platform/install_layout.h"
#include "policy/apply/signed_policy.h"
#include "testing/artifact_server.h"
#include "testing/policy_signer.h"
#include "winemu/system/info/system_info.h"

namespace {

using tktest::BufferOf;
using tktest::PolicySigner;
using tktest::StoredPolicyOptions;
using tktest::TamperArtifact;

class ProtectionTest : public tktest::InstallSandbox {
 public:
  void SetUp() override {
    InstallSandbox::SetUp();
    Artifacts::SetBuiltInPublicKey(maker_.PublicPem());
  }
  void TearDown() override {
    Artifacts::SetBuiltInPublicKey("");
    SignedPolicy::SetVerificationKey({});
    winemu::SetEmulatedBootMode(0, 0);
    InstallSandbox::TearDown();
  }
  static PolicySigner& Signer() {
    static auto* signer = new PolicySigner();
    return *signer;
  }
  static tktest::ManifestSigningKey& OtherKey() {
    static auto* key = new tktest::ManifestSigningKey();
    return *key;
  }
  tktest::ManifestSigningKey maker_;
};

TEST(UninstallTokenCandidates, CutAtCommasUpToTheFirstEmptyPart) {
  const struct {
    const char* text;
    std::vector<std::string> candidates;
  } cases[] = {
      {"", {}},
      {"plain-token", {"plain-token"}},
      {"c2VjcmV0", {"c2VjcmV0", "secret"}},  // base64 of "secret"
      {"one!,two!", {"one!", "two!"}},
      {"one!,,two!", {"one!"}},
      {",one!", {}},
      {"one!,", {"one!"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallLib::UninstallTokenCandidates(c.text), c.candidates) << c.text;
  }
}

TEST_F(ProtectionTest, TokenIsCheckedAgainstTheSignedDigests) {
  tktest::StorePolicy(Signer(), {.tokens = {"first!token", "second!token"}});
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  ASSERT_TRUE(InstallLib::LoadProtectionSettings(key, hashes));
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_FALSE(key.empty());
  const struct {
    std::string token;
    bool permitted;
  } cases[] = {
      {"", false},
      {"wrong!token", false},
      {"first!token", true},
      {PolicySigner::Base64("second!token"), true},
      {"wrong!token,second!token", true},
      {"wrong!token,,second!token", false},
      {"first!token ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallLib::ValidateUninstallToken(c.token, ""), c.permitted) << c.token;
  }
  winemu::SetEmulatedBootMode(1, 1);
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("", ""));
}

// Protection binds only through a stored policy whose signed section
// verifies: a forged section, one without digests, or no policy at all
// leave nothing to check.
TEST_F(ProtectionTest, OnlyAVerifiedSectionEnablesProtection) {
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("", ""));
  tktest::StorePolicy(Signer(), {.tokens = {"t!"}, .signatureValid = false});
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("", ""));
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  EXPECT_FALSE(InstallLib::LoadProtectionSettings(key, hashes));
  tktest::StorePolicy(Signer(), {.tokens = {"t!"}, .protection = false});
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("", ""));
  EXPECT_TRUE(InstallLib::LoadProtectionSettings(key, hashes));
  EXPECT_TRUE(hashes.empty());
}

// The local management agent's protected policy (its --uninstall-token)
// is one the installed program's check binds to: without the token, or
// with another, an uninstall is refused.
TEST_F(ProtectionTest, TheLocalRunsProtectedPolicyBindsItsToken) {
  const std::string data = Signer().ProtectedPolicySignedData("run!token");
  SignedPolicy::SetVerificationKey(Signer().PublicKeyDer());
  const std::string text =
      R"({"id":"local-run","revision":1,"inputs":[{"id":"endpoint-local-run","name":"Local Run )"
      R"(Policy","revision":1,"policy":{},"signed":{"data":")" +
      PolicySigner::Base64(data) + R"(","signature":")" + Signer().SignBase64(data) + R"("}}]})";
  ASSERT_EQ(VaultConfig::StoreConfig(text.data(), text.size()), kStatusSuccess);
  EXPECT_FALSE(InstallLib::ValidateUninstallToken("", ""));
  EXPECT_FALSE(InstallLib::ValidateUninstallToken("other!token", ""));
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("run!token", ""));
}

TEST_F(ProtectionTest, TamperArtifactCases) {
  const std::string version = Environment::GetVersion();
  ASSERT_EQ(version, "9.5.8");
  const std::string cluster = "cluster-0c5e";
  const std::string salted = InstallLib::SaltedClusterDigest(cluster);
  struct Case {
    const char* what;
    TamperArtifact artifact;
    bool signWithOther;  // signed with the key the policy names as its own
    bool customKeyInPolicy;
    bool clusterInPolicy;
    bool allow;
  };
  const std::vector<Case> cases = {
      {"built-in key, version listed",
       {.yaml = "windows:\n  disabled_versions: ['9\\.5\\..*']\n"},
       false,
       false,
       false,
       true},
      {"custom key",
       {.yaml = "windows:\n  disabled_versions: ['9.5.8']\n"},
       true,
       true,
       false,
       true},
      {"built-in key while a custom key is set",
       {.yaml = "windows:\n  disabled_versions: ['9.5.8']\n"},
       false,
       true,
       false,
       true},
      {"unknown signer",
       {.yaml = "windows:\n  disabled_versions: ['9.5.8']\n"},
       true,
       false,
       false,
       false},
      {"RC4 and zlib",
       {.yaml = "windows:\n  disabled_versions: ['9.5.8']\n", .rc4 = true, .zlib = true},
       false,
       false,
       false,
       true},
      {"upper-case digest",
       {.yaml = "windows:\n  disabled_versions: ['9.5.8']\n", .upperCaseDigest = true},
       false,
       false,
       false,
       false},
      {"wrong decoded size",
       {.yaml = "windows:\n  disabled_versions: ['9.5.8']\n", .sizeOffset = 1},
       false,
       false,
       false,
       false},
      {"version matched only at its start",
       {.yaml = "windows:\n  disabled_versions: ['9\\.5']\n"},
       false,
       false,
       false,
       false},
      {"another version",
       {.yaml = "windows:\n  disabled_versions: ['9\\.4\\..*', 7]\n"},
       false,
       false,
       false,
       false},
      {"salted cluster, no os section",
       {.yaml = "disabled_clusters: ['" + salted + "']\n"},
       false,
       false,
       true,
       true},
      {"salted cluster, no cluster id stored",
       {.yaml = "disabled_clusters: ['" + salted + "']\n"},
       false,
       false,
       false,
       false},
      {"unsalted cluster digest",
       {.yaml = "disabled_clusters: ['" + tktest::Sha256Hex(cluster) + "']\n"},
       false,
       false,
       true,
       false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    tktest::StorePolicy(Signer(),
                        {.tokens = {"t!"},
                         .clusterId = c.clusterInPolicy ? cluster : "",
                         .customKeyPem = c.customKeyInPolicy ? OtherKey().PublicPem() : ""});
    c.artifact.Publish(c.signWithOther ? OtherKey() : maker_);
    EXPECT_EQ(InstallLib::CheckTamperProtectionConfig(BufferOf(c.artifact.manifest),
                                                      BufferOf(c.artifact.signature),
                                                      BufferOf(c.artifact.encoded)),
              c.allow);
  }
}

TEST_F(ProtectionTest, ArtifactInstalledOrInACommandLineZip) {
  tktest::StorePolicy(Signer(), {.tokens = {"t!"}});
  TamperArtifact artifact{.yaml = "windows:\n  disabled_versions: ['9.5.8']\n"};
  artifact.Publish(maker_);
  EXPECT_FALSE(InstallLib::CheckInstalledUninstallProtection());
  EXPECT_FALSE(InstallLib::ValidateUninstallToken("", ""));

  WriteLinuxFile("in-folders.zip",
                 tktest::StoredZip({{"a/manifest.json", artifact.manifest},
                                    {"b/c/manifest.sig", artifact.signature},
                                    {"tamper-protection-config-v1", artifact.encoded}}));
  WriteLinuxFile("two-signatures.zip",
                 tktest::StoredZip({{"manifest.json", artifact.manifest},
                                    {"a/manifest.sig", artifact.signature},
                                    {"b/manifest.sig", artifact.signature},
                                    {"tamper-protection-config-v1", artifact.encoded}}));
  EXPECT_FALSE(InstallLib::CheckCommandLineUninstallResource(""));
  EXPECT_FALSE(InstallLib::CheckCommandLineUninstallResource("C:\\missing.zip"));
  EXPECT_FALSE(InstallLib::CheckCommandLineUninstallResource("C:\\two-signatures.zip"));
  EXPECT_TRUE(InstallLib::CheckCommandLineUninstallResource("C:\\in-folders.zip"));
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("wrong", "C:\\in-folders.zip"));

  const WString global = InstallLib::StateArtifactsDirectory + u"global-artifacts\\";
  WriteDos(global + u"manifest.json", artifact.manifest);
  WriteDos(global + u"manifest.sig", artifact.signature);
  WriteDos(global + u"tamper-protection-config-v1", artifact.encoded);
  EXPECT_TRUE(InstallLib::CheckInstalledUninstallProtection());
  EXPECT_TRUE(InstallLib::ValidateUninstallToken("", ""));
}

}  // namespace
