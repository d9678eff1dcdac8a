#include "policy/interfaces/artifacts.h"

#include <gtest/gtest.h>

namespace {

TEST(ArtifactsManagerTest, WithoutADownloadServiceNothingIsDownloadedOrInstalled) {
  std::shared_ptr<Artifacts::Manager> manager = Artifacts::CreateManager();
  Artifacts::ManifestConfig config(Artifacts::kManifestUser);
  EXPECT_EQ(manager->DownloadUserArtifacts(config, Buffer()), kStatusDownloadFailed);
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
