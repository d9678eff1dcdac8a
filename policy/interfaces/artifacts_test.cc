#include "policy/interfaces/artifacts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hashing/hash.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

TEST(ArtifactsManagerTest, WithoutADownloadServiceNothingIsDownloadedOrInstalled) {
  std::shared_ptr<Artifacts::Manager> manager = Artifacts::CreateManager();
  Artifacts::ManifestConfig config(Artifacts::kManifestUser);
  Quorvel::QuorvelMap response;
  EXPECT_EQ(manager->DownloadUserArtifacts(config, Buffer(), response), kStatusDownloadFailed);
  std::string body, signature, etag;
  EXPECT_EQ(manager->DownloadGlobalManifest(body, signature, etag), kStatusDownloadFailed);
  std::shared_ptr<const Artifacts::Manifest> manifest;
  EXPECT_EQ(manager->GetCurrentManifest(Artifacts::kManifestGlobal, manifest), kStatusNotFound);
  EXPECT_EQ(manifest, nullptr);
  std::string version, type;
  Artifacts::ArtifactContents contents;
  EXPECT_EQ(manager->GetArtifacts(Artifacts::kManifestUser, version, contents, type),
            kStatusNotFound);
  EXPECT_EQ(manager->GetArtifacts(3, version, contents, type), kStatusInvalidParameter);
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(manager->GetManifestType(), "stable");
  manager->SetUserAgent("agent text");
  EXPECT_EQ(manager->GetUserAgent(), "agent text");
}

TEST(ArtifactsManagerTest, ReadGlobalArtifactNeedsTheProcessManager) {
  std::shared_ptr<Artifacts::Manager> previous = Artifacts::GetProcessManager();
  Buffer out;
  Artifacts::SetProcessManager(nullptr);
  EXPECT_EQ(Artifacts::ReadGlobalArtifact("global-configuration-v1", out),
            kStatusInvalidOrUnpermittedStateEncountered);
  {
    std::shared_ptr<Artifacts::Manager> manager = Artifacts::CreateManager();
    Artifacts::SetProcessManager(manager);
    EXPECT_EQ(Artifacts::ReadGlobalArtifact("global-configuration-v1", out), kStatusNotFound);
  }
  // The registration does not keep a released manager alive.
  EXPECT_EQ(Artifacts::ReadGlobalArtifact("global-configuration-v1", out),
            kStatusInvalidOrUnpermittedStateEncountered);
  Artifacts::SetProcessManager(previous);
}

}  // namespace

namespace {

// A signed global manifest installed on disk, with the faults that must
// keep it out: a foreign key, a changed artifact, a name outside the
// directory, no key at all.
class InstalledManifestTest : public tktest::SandboxFixture {
 protected:
  std::string KeyPem(const tktest::PolicySigner& signer) const {
    const std::vector<uint8_t> der = signer.PublicKeyDer();
    const std::string body = tktest::PolicySigner::Base64(std::string(der.begin(), der.end()));
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
  }
  static std::string Sha256(const std::string& data) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(data.data(), static_cast<int32_t>(data.size()), &hashes, false,
                               false, true),
              kStatusSuccess);
    return hashes.sha256;
  }
  void Write(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(root_ + "/installed");
    std::ofstream(root_ + "/installed/" + name, std::ios::binary | std::ios::trunc) << data;
  }
  // Installs `artifact` under `identifier` with a manifest signed by `signer`.
  void Install(const tktest::PolicySigner& signer, const std::string& identifier,
               const std::string& artifact, const std::string& listed_digest = "") {
    if (identifier.find('/') == std::string::npos) Write(identifier, artifact);
    const std::string manifest =
        R"({"manifest_version":"1.2.3","snapshot":"2026-12-01","artifacts":{")" + identifier +
        R"(":{"sha256":")" + (listed_digest.empty() ? Sha256(artifact) : listed_digest) + R"("}}})";
    Write("manifest.json", manifest);
    Write("manifest.json.sig", signer.SignBase64(manifest) + "\n");
  }
  NimboStatus Load(const std::string& key, Artifacts::ArtifactContents& contents) {
    Artifacts::Manifest manifest;
    std::string version;
    const NimboStatus status = Artifacts::LoadInstalledGlobalManifest(u"C:\\installed\\", key,
                                                                      manifest, version, contents);
    if (status == kStatusSuccess) {
      EXPECT_EQ(version, "1.2.3");
      EXPECT_EQ(manifest.snapshot, "2026-12-01");
    }
    return status;
  }
  tktest::PolicySigner signer_;
  tktest::PolicySigner stranger_;
};

TEST_F(InstalledManifestTest, OnlyAWhollyCheckedManifestIsLoaded) {
  const std::string list = R"({"entries":[]})";
  struct Case {
    const char* name;
    const tktest::PolicySigner* signer;
    bool own_key;
    std::string identifier;
    std::string listed_digest;
    NimboStatus expected;
  } cases[] = {
      {"signed with the policy's key", &signer_, true, "global-trustlist-windows-v1", "",
       kStatusSuccess},
      {"signed with another key", &stranger_, true, "global-trustlist-windows-v1", "",
       kStatusSignatureCouldNotBeVerified},
      {"an artifact that changed", &signer_, true, "global-trustlist-windows-v1",
       std::string(64, '0'), kStatusSignatureCouldNotBeVerified},
      {"a name outside the directory", &signer_, true, "../outside", "",
       kStatusInvalidConfiguration},
      {"no key in the policy", &signer_, false, "global-trustlist-windows-v1", "",
       kStatusProvidedPublicKeyWasInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/installed");
    Install(*c.signer, c.identifier, list, c.listed_digest);
    Artifacts::ArtifactContents contents;
    EXPECT_EQ(Load(c.own_key ? KeyPem(signer_) : "", contents), c.expected);
    if (c.expected == kStatusSuccess) {
      ASSERT_EQ(contents.count(c.identifier), 1u);
      EXPECT_EQ(std::string(contents[c.identifier].Text(), contents[c.identifier].Size()), list);
    } else {
      EXPECT_TRUE(contents.empty());
    }
  }
}

}  // namespace

namespace {

// User artifacts an earlier download left in the user install directory:
// the built-in manager takes them for a user manifest that lists only such
// artifacts with their digests, and refuses any manifest that names one it
// would have to download.
class InstalledUserArtifactsTest : public tktest::SandboxFixture {
 protected:
  static std::string Sha256(const std::string& data) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(data.data(), static_cast<int32_t>(data.size()), &hashes, false,
                               false, true),
              kStatusSuccess);
    return hashes.sha256;
  }
  void Install(const std::string& identifier, const std::string& data) {
    std::string directory;
    ASSERT_TRUE(winemu::DosPathToLinux(Artifacts::InstalledUserDirectory(), &directory));
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/" + identifier, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string Entry(const std::string& identifier, const std::string& digest,
                           const std::string& compression = "none") {
    return "\"" + identifier + "\": {\"relative_url\": \"/api/" + identifier +
           "\", \"decoded_sha256\": \"" + digest + "\", \"decoded_size\": 14, " +
           "\"encoded_sha256\": \"" + digest + "\", \"encoded_size\": 14, " +
           "\"compression_algorithm\": \"" + compression +
           "\", \"encryption_algorithm\": \"none\"}";
  }
  static Buffer Manifest(const std::vector<std::string>& entries) {
    std::string text = R"({"manifest_version": "7.1", "schema_version": "v1", "artifacts": {)";
    for (size_t i = 0; i < entries.size(); ++i) text += (i == 0 ? "" : ", ") + entries[i];
    return Buffer(std::string_view(text + "}}"));
  }
};

TEST_F(InstalledUserArtifactsTest, OnlyAManifestOfInstalledArtifactsNeedsNoDownload) {
  const std::string list = R"({"entries":[]})";
  Install("endpoint-trustlist-windows-v1", list);
  Install("endpoint-eventfilterlist-windows-v1", list);
  const std::string digest = Sha256(list);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // `exact` false: any failure (a missing file fails with the file
  // layer's status).
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    NimboStatus loaded;
    bool exact = true;
  } cases[] = {
      {"every listed artifact installed",
       {Entry("endpoint-trustlist-windows-v1", digest),
        Entry("endpoint-eventfilterlist-windows-v1", upper)},
       kStatusSuccess},
      {"one listed artifact not installed",
       {Entry("endpoint-trustlist-windows-v1", digest),
        Entry("endpoint-exceptionlist-windows-v1", digest)},
       kStatusUnexpectedFailure,
       false},
      {"an installed artifact that differs from the listed one",
       {Entry("endpoint-trustlist-windows-v1", std::string(64, 'a'))},
       kStatusSignatureCouldNotBeVerified},
      {"a compressed artifact",
       {Entry("endpoint-trustlist-windows-v1", digest, "zlib")},
       kStatusNotSupported},
      {"a name outside the directory",
       {Entry("../endpoint-trustlist-windows-v1", digest)},
       kStatusInvalidConfiguration},
      {"no artifacts", {}, kStatusNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer manifest = Manifest(c.entries);
    std::string version;
    Artifacts::ArtifactContents contents;
    const NimboStatus loaded = Artifacts::LoadInstalledUserArtifacts(
        Artifacts::InstalledUserDirectory(), manifest, version, contents);
    if (!c.exact) {
      EXPECT_NE(loaded, kStatusSuccess);
    } else {
      EXPECT_EQ(loaded, c.loaded);
    }
    std::shared_ptr<Artifacts::Manager> manager = Artifacts::CreateManager();
    Artifacts::ManifestConfig config(Artifacts::kManifestUser);
    Quorvel::QuorvelMap response;
    EXPECT_EQ(manager->DownloadUserArtifacts(config, manifest, response),
              c.loaded == kStatusSuccess ? kStatusSuccess : kStatusDownloadFailed);
    std::string type;
    Artifacts::ArtifactContents held;
    const NimboStatus got = manager->GetArtifacts(Artifacts::kManifestUser, version, held, type);
    if (c.loaded != kStatusSuccess) {
      EXPECT_EQ(got, kStatusNotFound);
      EXPECT_TRUE(contents.empty());
      continue;
    }
    ASSERT_EQ(got, kStatusSuccess);
    EXPECT_EQ(version, "7.1");
    EXPECT_EQ(type, "user");
    ASSERT_EQ(held.size(), 2u);
    for (const auto& [identifier, data] : held) {
      EXPECT_EQ(std::string(data.Text(), data.Size()), list) << identifier;
    }
  }
}

}  // namespace
