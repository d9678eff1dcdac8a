#include <gtest/gtest.h>

#include <filesystem>

#include "artifacts/artifact_manager.h"
#include "artifacts/artifact_test_util.h"
#include "artifacts/cloud/cloud_test_util.h"
#include "artifacts/policy_host_test_util.h"
#include "artifacts/staged_rollout.h"
#include "core/logging/log_capture_test_util.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace Artifacts {
namespace {

using tktest::FixtureArtifact;
using tktest::ScriptedResponse;
using tktest::TestSigningKey;

constexpr char kStablePath[] = "/downloads/endpoint/manifest/artifacts-9.9.9.zip";
constexpr char kCandidatePath[] = "/staged/candidate.zip";

TEST(MonitorSleepTest, FloorJitterAndCandidateMode) {
  struct Case {
    uint32_t interval;
    bool candidate;
    bool reverted;
    bool test_mode;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {3600, false, false, false, 3600}, {60, false, false, false, 300},
      {60, false, false, true, 60},      {3600, true, false, false, 300},
      {3600, false, true, false, 3617},  {0, false, false, false, 4294967295ull},
      {10, true, false, true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(MonitorSleepSeconds(c.interval, c.candidate, c.reverted, 17, c.test_mode),
              c.expected);
  }
}

// The test's host, whose applied manifest type is the type of the global
// manifest the manager under test installed ("stable" without one).
class MonitorHost : public tktest::TestPolicyHost {
 public:
  std::string AppliedManifestType() override {
    std::shared_ptr<ArtifactManifest> installed;
    if (manager == nullptr || !*manager ||
        (*manager)->GetManifest(installed, kArtifactGlobal) != kStatusSuccess || !installed) {
      return "stable";
    }
    return installed->GetManifestType();
  }
  const std::shared_ptr<ArtifactManager>* manager = nullptr;
};

// A manager whose monitor cycles the test drives, over an artifact server
// with the stable manifest and the cloud peer that assigns manifests and
// serves the candidate.
class ArtifactMonitorTest : public tktest::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    StagedArtifactsRollout::ResetState();
    ASSERT_TRUE(artifact_server_.ok());
    host_.global.baseUrls = {artifact_server_.BaseUrl()};
    host_.global.relativeUrl = kStablePath;
    host_.global.tls = PeerTls();
    host_.view.configured = true;
    host_.view.interval = 3600;
    host_.view.globalTelemetry = true;
    host_.view.policyVersion = "7";
    host_.view.policyId = "policy-1";
    host_.view.publicKey = TestSigningKey::First().PublicPem();
    host_.manager = &manager_;
    NewManager();
    Publish(artifact_server_, kStablePath, "1.0.0", "stable-etag");
  }
  void TearDown() override {
    manager_.reset();
    StagedArtifactsRollout::ResetState();
    CloudFixture::TearDown();
  }

  void NewManager() { manager_ = std::make_shared<ArtifactManager>(host_); }

  // Serves a signed manifest of every global artifact at `path`.
  void Publish(tktest::HttpsTestServer& server, const std::string& path, const std::string& version,
               const std::string& etag) {
    auto artifacts = tktest::EveryArtifact(kArtifactGlobal);
    const std::string text = tktest::ManifestText(artifacts, version);
    for (const auto& [identifier, artifact] : artifacts) {
      ScriptedResponse answer;
      answer.body = artifact.encoded;
      answer.content_type = "application/octet-stream";
      artifact_server_.SetResponse("/artifacts/" + identifier, answer);
      peer_.server().SetResponse("/artifacts/" + identifier, answer);
    }
    ScriptedResponse archive;
    archive.body = tktest::StoredZip(
        {{"manifest.json", text}, {"manifest.sig", TestSigningKey::First().Sign(text)}});
    archive.content_type = "application/zip";
    archive.headers = {{"ETag", "\"" + etag + "\""}};
    server.SetResponse(path, archive);
  }

  // One cycle, without its sleep.
  void Cycle() { ASSERT_TRUE(manager_->MonitorCycle()); }

  std::string InstalledType() { return host_.AppliedManifestType(); }
  std::string InstalledVersion() {
    std::shared_ptr<ArtifactManifest> installed;
    if (manager_->GetManifest(installed, kArtifactGlobal) != kStatusSuccess || !installed) {
      return "";
    }
    return installed->GetManifestVersion();
  }

  // "code" (and "/reason" of an abort, "@candidate" when set) of every report.
  std::vector<std::string> ReportCodes() {
    std::vector<std::string> out;
    for (const std::string& body : peer_.TelemetryReports()) {
      Quorvel::QuorvelMap document;
      EXPECT_EQ(document.FromJson(body, 0), kStatusSuccess);
      std::string code, reason, candidate;
      (void)document.GetString("code", code);
      if (document.GetString("abort_reason", reason) == kStatusSuccess) code += "/" + reason;
      (void)document.GetString("candidate_manifest_version", candidate);
      if (!candidate.empty()) code += "@" + candidate;
      out.push_back(code);
    }
    return out;
  }

  tktest::HttpsTestServer artifact_server_;
  MonitorHost host_;
  std::shared_ptr<ArtifactManager> manager_;
};

TEST_F(ArtifactMonitorTest, FollowsACandidateWithReportsAndRevertsWhenTheCloudSaysStable) {
  peer_.SetManifestAnswer("stable", artifact_server_.Url(kStablePath));
  Cycle();
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  EXPECT_EQ(host_.reapplies.load(), 1);
  EXPECT_TRUE(host_.up_to_date);

  Publish(peer_.server(), kCandidatePath, "2.0.0", "candidate-etag");
  peer_.SetManifestAnswer("staged", peer_.BaseUrl() + kCandidatePath);
  Cycle();
  EXPECT_EQ(InstalledVersion(), "2.0.0");
  EXPECT_EQ(InstalledType(), "staged");
  EXPECT_EQ(StagedArtifactsRollout::GetState().candidateUnderTest, "2.0.0");
  EXPECT_EQ(host_.reapplies.load(), 2);

  Cycle();  // the test goes on: a health report, nothing new to download
  EXPECT_EQ(host_.reapplies.load(), 2);

  peer_.SetManifestAnswer("stable", artifact_server_.Url(kStablePath));
  Cycle();
  EXPECT_EQ(InstalledType(), "stable");
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  EXPECT_EQ(StagedArtifactsRollout::GetState().candidateUnderTest, "");
  EXPECT_EQ(host_.reapplies.load(), 3);
  EXPECT_EQ(ReportCodes(),
            (std::vector<std::string>{"health", "health", "begin@2.0.0", "health@2.0.0",
                                      "health@2.0.0", "abort/cloud@2.0.0"}));
}

TEST_F(ArtifactMonitorTest, AnInterruptedCandidateIsReportedAndNeverTestedAgain) {
  winemu::ScopedManualClock clock;  // a tick count below 30 minutes: a reboot
  peer_.SetManifestAnswer("stable", artifact_server_.Url(kStablePath));
  Cycle();
  Publish(peer_.server(), kCandidatePath, "2.0.0", "candidate-etag");
  peer_.SetManifestAnswer("staged", peer_.BaseUrl() + kCandidatePath);
  Cycle();
  ASSERT_EQ(InstalledType(), "staged");

  // The service goes down during the test and starts again.
  manager_.reset();
  StagedArtifactsRollout::ResetState();
  NewManager();
  ASSERT_EQ(StagedArtifactsRollout::Initialize(), kStatusSuccess);
  ASSERT_EQ(manager_->LoadDefaultArtifacts(host_.view.publicKey), kStatusSuccess);
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  peer_.server().ClearRecords();
  const size_t reports_before = peer_.TelemetryReports().size();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Cycle();
    EXPECT_EQ(InstalledType(), "stable");
    EXPECT_EQ(InstalledVersion(), "1.0.0");
  }
  const std::vector<std::string> codes = ReportCodes();
  const std::vector<std::string> after(codes.begin() + reports_before, codes.end());
  EXPECT_EQ(after, (std::vector<std::string>{"abort/reboot@2.0.0", "health", "health"}));
  // The candidate was fetched again but never installed nor begun.
  EXPECT_EQ(std::count(after.begin(), after.end(), "begin@2.0.0"), 0);
  std::string marker = winemu::Utf16ToUtf8(InstallLib::GetStateDirectory().substr(3));
  for (char& c : marker) c = c == '\\' ? '/' : c;
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + marker + "/unstable_candidate_manifest.json"));
}

TEST_F(ArtifactMonitorTest, NoUpdateWhileArtifactUpdatesAreRestricted) {
  peer_.SetManifestAnswer("stable", artifact_server_.Url(kStablePath));
  host_.view.artifactsUpdate = false;
  Cycle();
  EXPECT_EQ(InstalledVersion(), "");
  EXPECT_EQ(peer_.ManifestRequestCount(), 0u);
  host_.view.artifactsUpdate = true;
  Cycle();
  EXPECT_EQ(InstalledVersion(), "1.0.0");
}

}  // namespace
}  // namespace Artifacts

namespace Artifacts {
namespace {

// The scheduled monitor: the check sleeps its interval of the clock and not
// a tick less, the worker downloads, the next sleep begins when the work
// ended, and a wake brings the check forward.
TEST_F(ArtifactMonitorTest, TheCheckSleepsItsIntervalThenTheWorkerDownloads) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture log(kLogDebug);
  peer_.SetManifestAnswer("stable", artifact_server_.Url(kStablePath));
  const uint64_t started = clock->TickCount64();
  ASSERT_EQ(manager_->StartMonitorThread(), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogDebug, "Starting manifest monitor thread"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Artifacts manifest monitor thread sleeping for 3600 seconds"),
            1u);
  ASSERT_TRUE(tktest::WaitForClockWaiter(started + 3600 * 1000));
  clock->Advance(3600 * 1000 - 1);
  EXPECT_EQ(peer_.ManifestRequestCount(), 0u) << "checked before its interval";
  clock->Advance(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return host_.reapplies.load() == 1; }));
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  EXPECT_EQ(log.Count(kLogDebug, "Artifacts manifest monitor thread waking up"), 1u);
  const uint64_t ended = clock->TickCount64();
  EXPECT_TRUE(tktest::WaitForClockWaiter(ended + 3600 * 1000)) << "no sleep after the work";
  // Each cycle reports the artifacts' health.
  const size_t reports = ReportCodes().size();
  manager_->WakeDownloadThread();
  EXPECT_TRUE(tktest::WaitFor([&] { return ReportCodes().size() > reports; }))
      << "a wake did not bring the check forward";
  EXPECT_EQ(manager_->StopMonitorThread(), kStatusSuccess);
}

TEST_F(ArtifactMonitorTest, TheThreadStartsOnceStopsAndStartsAgain) {
  host_.view.configured = false;  // the thread idles in one-second waits
  ASSERT_EQ(manager_->StartMonitorThread(), kStatusSuccess);
  EXPECT_EQ(manager_->StartMonitorThread(), kStatusUnexpectedFailure);
  EXPECT_EQ(manager_->StopMonitorThread(), kStatusSuccess);
  EXPECT_EQ(manager_->StopMonitorThread(), kStatusSuccess);
  ASSERT_EQ(manager_->StartMonitorThread(), kStatusSuccess);
  EXPECT_EQ(manager_->StopMonitorThread(), kStatusSuccess);
  EXPECT_EQ(peer_.ManifestRequestCount(), 0u);
}

}  // namespace
}  // namespace Artifacts
