#include <gtest/gtest.h>

#include "artifacts/artifact_manager.h"
#include "artifacts/cloud/cloud_endpoints.h"
#include "artifacts/cloud/cloud_test_util.h"
#include "artifacts/policy_host_test_util.h"
#include "core/environment.h"
#include "document/values/quorvel_map.h"

namespace Artifacts {
namespace {

using tktest::CloudPeer;
using tktest::ScriptedResponse;

constexpr char kArchive[] = "/downloads/endpoint/manifest/artifacts-9.9.9.zip";
constexpr char kCandidate[] = "/staged/candidate.zip";

class CloudManifestApiTest : public tktest::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    ASSERT_TRUE(artifact_server_.ok());
    host_.global.baseUrls = {artifact_server_.BaseUrl()};
    host_.global.relativeUrl = kArchive;
    host_.global.channel = "fast";
    host_.global.tls = PeerTls();
    manager_ = std::make_shared<ArtifactManager>(host_);
    ScriptedResponse tagged = ScriptedResponse::Status(200, "archive");
    tagged.headers = {{"ETag", "\"stable-1\""}};
    artifact_server_.SetResponse(kArchive, tagged);
    ScriptedResponse candidate = ScriptedResponse::Status(200, "candidate");
    candidate.headers = {{"ETag", "\"candidate-1\""}};
    peer_.server().SetResponse(kCandidate, candidate);
  }
  void TearDown() override {
    manager_.reset();
    CloudFixture::TearDown();
  }

  std::string Base() const { return peer_.BaseUrl(); }

  tktest::HttpsTestServer artifact_server_;
  tktest::TestPolicyHost host_;
  std::shared_ptr<ArtifactManager> manager_;
};

TEST_F(CloudManifestApiTest, PostsTheIdentityAndFollowsTheAssignedLocation) {
  peer_.SetManifestAnswer("stable", Base() + kCandidate);
  const CloudCheckResult result = manager_->CheckCloudManifest();
  EXPECT_FALSE(result.leftStable);
  EXPECT_TRUE(result.etagRetrieved);
  EXPECT_TRUE(result.newManifestAvailable);
  EXPECT_EQ(manager_->GetManifestType(), "stable");
  std::string base, path;
  manager_->GetCloudManifestLocation(base, path);
  EXPECT_EQ(base, Base());
  EXPECT_EQ(path, kCandidate);

  ASSERT_EQ(peer_.ManifestRequestCount(), 1u);
  const tktest::RecordedRequest request = peer_.server().Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("X-Tarnvik-Cluster-ID").value_or(""), "cluster-1");
  EXPECT_EQ(request.Header("X-Tarnvik-Vodazere-ID").value_or(""), "agent-1");
  Quorvel::QuorvelMap body;
  ASSERT_EQ(body.FromJson(request.body, 0), kStatusSuccess) << request.body;
  std::string text;
  ASSERT_EQ(body.GetString("endpoint_version", text), kStatusSuccess);
  EXPECT_EQ(text, Environment::GetVersion());
  ASSERT_EQ(body.GetString("os_type", text), kStatusSuccess);
  EXPECT_EQ(text, "windows");
  ASSERT_EQ(body.GetString("release_channel", text), kStatusSuccess);
  EXPECT_EQ(text, "fast");
  // The stable type checks the configured artifact server.
  EXPECT_EQ(artifact_server_.RequestCount(), 1u);
}

TEST_F(CloudManifestApiTest, LeavingStableIsReportedOnceAndTheCandidateComesFromTheCloudHost) {
  peer_.SetManifestAnswer("staged", Base() + kCandidate);
  CloudCheckResult result = manager_->CheckCloudManifest();
  EXPECT_TRUE(result.leftStable);
  EXPECT_TRUE(result.etagRetrieved);
  EXPECT_EQ(manager_->GetManifestType(), "staged");
  result = manager_->CheckCloudManifest();
  EXPECT_FALSE(result.leftStable);
  // Both the entity-tag check and the download of the candidate went to the
  // host the cloud named, none to the configured artifact server.
  Buffer manifest, signature;
  std::string etag;
  (void)manager_->DownloadManifest(manifest, signature, etag);
  EXPECT_EQ(artifact_server_.RequestCount(), 0u);
  size_t candidate_requests = 0;
  for (const auto& request : peer_.server().Requests()) {
    if (request.path == kCandidate) ++candidate_requests;
  }
  EXPECT_EQ(candidate_requests, 3u);
}

TEST_F(CloudManifestApiTest, UnusableAnswersKeepTheCurrentType) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
  };
  const std::vector<Case> cases = {
      {"no path behind the host", CloudPeer::Json("{\"manifest_type\": \"other\", "
                                                  "\"manifest_path\": \"https://host\"}")},
      {"no scheme", CloudPeer::Json("{\"manifest_type\": \"other\", "
                                    "\"manifest_path\": \"host/x.zip\"}")},
      {"empty type",
       CloudPeer::Json("{\"manifest_type\": \"\", \"manifest_path\": \"https://h/x.zip\"}")},
      {"not JSON", CloudPeer::Json("not json \xC3\xA9")},
      {"server error", ScriptedResponse::Status(500, "down")},
  };
  peer_.SetManifestAnswer("staged", Base() + kCandidate);
  ASSERT_TRUE(manager_->CheckCloudManifest().leftStable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetManifestResponse(c.answer);
    const CloudCheckResult result = manager_->CheckCloudManifest();
    EXPECT_FALSE(result.leftStable);
    EXPECT_EQ(manager_->GetManifestType(), "staged");
    // The entity-tag check still runs, against the candidate kept.
    EXPECT_TRUE(result.etagRetrieved);
  }
}

TEST_F(CloudManifestApiTest, NoRequestWithoutIdentityOrWhenRolloutsAreNotAllowed) {
  peer_.SetManifestAnswer("staged", Base() + kCandidate);
  std::string type, path;
  SetIdentity("", "agent-1");
  EXPECT_EQ(manager_->QueryCloudManifestApi(type, path), kStatusRequestedFeatureIsNotConfigured);
  SetIdentity("cluster-1", "");
  EXPECT_EQ(manager_->QueryCloudManifestApi(type, path), kStatusRequestedFeatureIsNotConfigured);
  EXPECT_EQ(peer_.ManifestRequestCount(), 0u);

  SetIdentity("cluster-1", "agent-1");
  ASSERT_TRUE(manager_->CheckCloudManifest().leftStable);
  ASSERT_EQ(manager_->SetStagedRolloutAllowed(false, ""), kStatusSuccess);
  const size_t before = peer_.ManifestRequestCount();
  const CloudCheckResult result = manager_->CheckCloudManifest();
  EXPECT_EQ(peer_.ManifestRequestCount(), before);
  EXPECT_EQ(manager_->GetManifestType(), "stable");
  EXPECT_FALSE(result.leftStable);
  EXPECT_TRUE(result.etagRetrieved);  // the configured server's check
}

}  // namespace
}  // namespace Artifacts
