/*
 * Drives an ArtifactManager through download, verification, installation, removal and reload of
 * global and user artifact sets, with a scripted local HTTPS server at the other end and a sandbox
 * directory as the disk. Tests set the server's answers, call the manager, then compare results
 * that can differ from one another: the returned status, the manifest registered in memory, the
 * files on disk and the requests the server recorded. The manager reads host_ while it runs, so a
 * test can steer it by changing host_ after construction. Some tests also touch process-wide
 * state, such as the policy singleton, the QA flag and the agent state, which has to be put back
 * for the next test.
 */
#include "artifacts/artifact_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "artifacts/artifact_test_util.h"
#include "artifacts/policy_host_test_util.h"
#include "artifacts/signature.h"
#include "core/logging/log_capture_test_util.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/qa_section.h"
#include "rules/common_schema/agent_state.h"
#include "testing/clock_pump.h"
#include "testing/https_test_server.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace Artifacts {
namespace {

using tktest::BufferOf;
using tktest::FixtureArtifact;
using tktest::ScriptedResponse;
using tktest::TestSigningKey;

// Both the host's relativeUrl and the scripted answers in Publish use this path, so a manifest
// request reaches the published archive only while the two agree.
constexpr char kManifestPath[] = "/downloads/endpoint/manifest/artifacts-9.9.9.zip";

// A manager over a local artifact server and management server (one HTTPS
// server for both), signing with a test key.
class ArtifactManagerTest : public tktest::SandboxFixture {
 protected:
  // The base fixture runs first because the later steps need its sandbox. Only the global
  // configuration gets its base URL here; a test that downloads user artifacts sets user_.baseUrls
  // itself.
  void SetUp() override {
    SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    ASSERT_TRUE(server_.ok()) << server_.error();
    host_.global.baseUrls = {server_.BaseUrl()};
    host_.global.relativeUrl = kManifestPath;
    // The server's certificate comes from the test CA, so that CA has to be in the TLS
    // configuration before any request. user_.tls is assigned afterwards so that it includes the
    // CA too.
    ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(host_.global.tls,
                                                       tktest::TestCertificates::Get().ca.cert_pem),
              kStatusSuccess);
    user_.tls = host_.global.tls;
    user_.apiKey = "user-api-key";
    manager_ = std::make_shared<ArtifactManager>(host_);
  }
  void TearDown() override {
    // The manager goes first, while the key, the host and the sandbox it may still use exist. The
    // built-in key and the API faults are process-wide and would otherwise reach the next test.
    manager_.reset();
    SetBuiltInPublicKey("");
    winemu::ClearApiFaults();
    SandboxFixture::TearDown();
  }

  // Serves every artifact of the map and the signed archive of their
  // manifest with the etag; returns the manifest text.
  std::string Publish(std::map<std::string, FixtureArtifact> artifacts, const std::string& version,
                      const std::string& etag) {
    // The signature in the archive is made over this exact string, so the text must not be rebuilt
    // or reformatted between signing and packing. The map is taken by value, which leaves the
    // caller's copy alone.
    const std::string text = tktest::ManifestText(artifacts, version);
    for (const auto& [identifier, artifact] : artifacts) {
      ScriptedResponse answer;
      answer.body = artifact.encoded;
      answer.content_type = "application/octet-stream";
      server_.SetResponse("/artifacts/" + identifier, answer);
    }
    ScriptedResponse archive;
    archive.body = tktest::StoredZip(
        {{"manifest.json", text}, {"manifest.sig", TestSigningKey::First().Sign(text)}});
    archive.content_type = "application/zip";
    // The header carries the etag in double quotes, as HTTP requires, while the manager reports it
    // without them: Publish with e1 sends "e1", and the tests then compare with plain e1.
    archive.headers = {{"ETag", "\"" + etag + "\""}};
    // A later answer for the same path replaces the earlier one, which is how a second Publish
    // puts version 2.0.0 in place of 1.0.0 on the same server.
    server_.SetResponse(kManifestPath, archive);
    return text;
  }

  // Downloads, processes and installs the published manifest.
  NimboStatus Update() {
    // A failed download returns at once, so the status a test sees belongs to the first step that
    // failed. The key passed on is the public half of the one Publish signs with, and "latest"
    // becomes the snapshot name of the installed manifest.
    Buffer manifest, signature;
    std::string etag;
    NimboStatus status = manager_->DownloadManifest(manifest, signature, etag);
    if (status != kStatusSuccess) return status;
    return manager_->ProcessDownloadedManifest(
        manifest, signature, etag, TestSigningKey::First().PublicPem(), "latest", kArtifactGlobal);
  }

  // Counts recorded requests since the last ClearRecords whose path starts with the prefix. rfind
  // with position 0 can match only at the start, so "/" counts every path and "/artifacts/" leaves
  // the manifest out.
  size_t CountRequests(const std::string& method, const std::string& prefix) {
    size_t count = 0;
    for (const auto& request : server_.Requests()) {
      if (request.method == method && request.path.rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  // Maps a Windows path to the real file behind it, so that tests can look at the disk without the
  // emulated API. "C:\a\b" loses its first three characters and becomes root_ + "/a/b"; the input
  // must therefore be an absolute path with a drive letter.
  std::string Linux(const WString& windows_path) {
    // "C:\..." below the sandbox root.
    std::string path = winemu::Utf16ToUtf8(windows_path.substr(3));
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return root_ + "/" + path;
  }

  // Asks the manager for its registered manifest and never looks at the disk, so it can still give
  // a version after the install directory is gone. An empty string means that no global manifest
  // is registered.
  std::string InstalledVersion() {
    std::shared_ptr<ArtifactManifest> installed;
    if (manager_->GetManifest(installed, kArtifactGlobal) != kStatusSuccess) return "";
    return installed->GetManifestVersion();
  }

  // Members are destroyed in reverse order, so the server and the host outlive the manager
  // declared last.
  tktest::HttpsTestServer server_;
  tktest::TestPolicyHost host_;
  ManifestConfig user_{kManifestUser};
  Quorvel::QuorvelMap response_;  // the policy response of the application
  std::shared_ptr<ArtifactManager> manager_;
};

// Follows one successful take-in from the requests to the files on disk, then starts further
// managers on the same directory to test loading. The later steps build on the files the first one
// installed.
TEST_F(ArtifactManagerTest, DownloadsVerifiesDecodesAndInstallsEveryArtifact) {
  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  manager_->SetUserAgent("tarnvik-test-agent");
  ASSERT_EQ(Update(), kStatusSuccess);
  // Global requests carry the manager's user agent and no API version.
  size_t artifact_requests = 0;
  for (const auto& request : server_.Requests()) {
    if (request.path.rfind("/artifacts/", 0) != 0) continue;
    ++artifact_requests;
    EXPECT_EQ(request.Header("User-Agent").value_or(""), "tarnvik-test-agent");
    EXPECT_FALSE(request.Header("Tarnvik-Api-Version").has_value());
  }
  // One request for each of the 18 artifacts in the global set; a retry or a second fetch of the
  // same artifact would raise the count.
  EXPECT_EQ(artifact_requests, 18u);
  EXPECT_EQ(InstalledVersion(), "1.0.0");
  std::shared_ptr<const Manifest> summary;
  ASSERT_EQ(manager_->GetCurrentManifest(kArtifactGlobal, summary), kStatusSuccess);
  EXPECT_EQ(summary->snapshot, "latest");
  EXPECT_EQ(summary->etag, "e1");
  std::string version, type;
  ArtifactContents contents;
  EXPECT_EQ(manager_->GetArtifacts(kArtifactGlobal, version, contents, type), kStatusSuccess);
  EXPECT_EQ(contents.size(), 18u);
  EXPECT_EQ(type, "stable");
  Buffer rules;
  ASSERT_EQ(manager_->ReadGlobalArtifact("production-rules-windows-v1", rules), kStatusSuccess);
  // The server sent the encoded body, while this looks for the identifier in plain text, so the
  // read has to return decoded content.
  EXPECT_NE(tktest::StringOf(rules).find("production-rules-windows-v1"), std::string::npos);

  std::shared_ptr<ArtifactManifest> installed;
  ASSERT_EQ(manager_->GetManifest(installed, kArtifactGlobal), kStatusSuccess);
  const std::string install = Linux(installed->GetInstallDirectory());
  for (const char* name : {"manifest.json", "manifest.sig", "manifest.etag", "manifest.snapshot",
                           "manifest.age", "production-rules-windows-v1"}) {
    EXPECT_TRUE(std::filesystem::exists(install + "/" + name)) << name;
  }
  // A finished install leaves only the install directory; the temporary and backup directories
  // exist just while the swap is under way.
  EXPECT_FALSE(std::filesystem::exists(Linux(installed->GetTempDirectory())));
  EXPECT_FALSE(std::filesystem::exists(Linux(installed->GetBackupDirectory())));

  // A fresh manager loads the installed artifacts from disk without a download.
  server_.ClearRecords();
  ArtifactManager fresh(host_);
  ASSERT_EQ(fresh.LoadDefaultArtifacts(TestSigningKey::First().PublicPem()), kStatusSuccess);
  EXPECT_TRUE(fresh.last_process_succeeded());
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Without the signing key the installed manifest is refused.
  ArtifactManager untrusted(host_);
  EXPECT_EQ(untrusted.LoadDefaultArtifacts(""), kStatusSignatureCouldNotBeVerified);
  // Without "manifest.snapshot" the installed manifest is of the default
  // snapshot, which is also its age.
  std::filesystem::remove(install + "/manifest.snapshot");
  ArtifactManager old(host_);
  ASSERT_EQ(old.LoadDefaultArtifacts(TestSigningKey::First().PublicPem()), kStatusSuccess);
  std::shared_ptr<ArtifactManifest> loaded;
  ASSERT_EQ(old.GetManifest(loaded, kArtifactGlobal), kStatusSuccess);
  // Only "manifest.snapshot" was deleted. The age follows the snapshot to the default although the
  // install wrote a "manifest.age" as well, while the etag still comes from its own file.
  EXPECT_EQ(loaded->GetSnapshot(), "2026-11-25");
  EXPECT_EQ(loaded->GetAge(), "2026-11-25");
  EXPECT_EQ(loaded->GetEtag(), "e1");
}

// Two artifacts are left out, but only the required one can cause the refusal. As nothing was
// installed before, no manifest may be registered afterwards, and the manager must remember the
// failure.
TEST_F(ArtifactManagerTest, AManifestMissingARequiredArtifactIsRejected) {
  auto artifacts = tktest::EveryArtifact(kArtifactGlobal);
  artifacts.erase("production-rules-windows-v1");
  artifacts.erase("diagnostic-configuration-v1");  // optional: fine alone
  Publish(artifacts, "1.0.0", "e1");
  EXPECT_EQ(Update(), kStatusNotFound);
  std::shared_ptr<ArtifactManifest> installed;
  EXPECT_EQ(manager_->GetManifest(installed, kArtifactGlobal), kStatusNotFound);
  EXPECT_FALSE(manager_->last_process_succeeded());
}

// The steps form a chain: 1.0.0 is installed, 2.0.0 replaces it, and two attempts at 3.0.0 fail in
// different ways. Each step relies on the state the previous one left, so their order matters.
TEST_F(ArtifactManagerTest, InstallBacksUpRestoresAndReportsEachOutcome) {
  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  ASSERT_EQ(Update(), kStatusSuccess);
  std::shared_ptr<ArtifactManifest> first;
  ASSERT_EQ(manager_->GetManifest(first, kArtifactGlobal), kStatusSuccess);
  const WString install = first->GetInstallDirectory();
  const std::string backup = Linux(first->GetBackupDirectory());
  const std::string temp = Linux(first->GetTempDirectory());
  // API faults are matched against the Windows path, unlike the existence checks, which need the
  // path from Linux().
  const std::string subject = winemu::Utf16ToUtf8(install);

  // Success: the new manifest replaces the old, whose backup is removed.
  Publish(tktest::EveryArtifact(kArtifactGlobal), "2.0.0", "e2");
  ASSERT_EQ(Update(), kStatusSuccess);
  EXPECT_EQ(InstalledVersion(), "2.0.0");
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The move into place fails every attempt and the old manifest is moved
  // back: a failure, with the old manifest still registered and installed.
  Publish(tktest::EveryArtifact(kArtifactGlobal), "3.0.0", "e3");
  {
    // The last argument limits the fault to five calls. All five attempts to move the new
    // directory into place fail, and the next move, which puts the old directory back, goes
    // through.
    winemu::ScopedApiFault fault("MoveFileEx", subject, 5 /* access denied */, 5);
    EXPECT_EQ(Update(), kStatusFailedToCopyAFile);
  }
  EXPECT_FALSE(manager_->last_process_succeeded());
  // Memory and disk are checked separately: this line covers the registered manifest, the read
  // below covers the file that was moved back.
  EXPECT_EQ(InstalledVersion(), "2.0.0");
  EXPECT_NE(tktest::StringOf([&] {
              // The read status can be dropped, because a failed read leaves nothing in which
              // "2.0.0" could be found and the expectation fails anyway. The last argument, 1 <<
              // 20, caps the read at 1,048,576 bytes.
              Buffer b;
              (void)Vantrell::File::ReadWholeFile(install + u"\\manifest.json", b, false, 1 << 20);
              return b;
            }())
                .find("2.0.0"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(temp));
  std::shared_ptr<ArtifactManifest> kept;
  ASSERT_EQ(manager_->GetManifest(kept, kArtifactGlobal), kStatusSuccess);
  EXPECT_TRUE(kept->IsValid());

  // The restore fails too: -229, the old manifest left in the backup.
  {
    // Without a count the fault lasts for the whole scope, so the move back fails as well. The
    // archive of 3.0.0 is still published, so Update needs no new Publish.
    winemu::ScopedApiFault fault("MoveFileEx", subject, 5);
    EXPECT_EQ(Update(), kStatusFailedToInstallEndpointArtifacts);
  }
  // Memory and disk now disagree: 2.0.0 stays registered, its install directory is gone, and its
  // files survive only in the backup, which must not be deleted in this state.
  EXPECT_EQ(InstalledVersion(), "2.0.0");
  EXPECT_TRUE(std::filesystem::exists(backup + "/manifest.json"));
  EXPECT_FALSE(std::filesystem::exists(Linux(install)));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Outgoing documents report the installed global manifest's update age: from the take-in of a
// downloaded manifest (the policy apply's and the monitor's), and after a restart (a new manager,
// no server reachable) from the one loaded from disk.
TEST_F(ArtifactManagerTest, TheInstalledManifestsAgeIsKnownAfterATakeInAndAfterARestart) {
  // The date that Cache returns is shared by the whole process. It is cleared here and again
  // before the restart, so each later date must come from the manager under test and not from an
  // earlier step.
  Agent::TEST_Reset();
  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  // As the policy apply takes in a pinned manifest.
  std::string body, signature, etag;
  ASSERT_EQ(manager_->DownloadGlobalManifest(body, signature, etag), kStatusSuccess);
  // The snapshot name given here is a date, and the same date is expected back as the update age.
  // It lies in the past, so it cannot be confused with the day of the test run.
  ASSERT_EQ(manager_->ProcessGlobalManifest(
                body, signature, etag, TestSigningKey::First().PublicPem(), "2025-03-14", true),
            kStatusSuccess);
  int64_t seconds = 0;
  EXPECT_TRUE(Cache::GetArtifactsSnapshotTime(seconds));
  EXPECT_EQ(Cache::GetArtifactsSnapshotDate(), "2025-03-14");

  manager_.reset();
  Agent::TEST_Reset();
  // Any request for the manifest would now get a 503, so the successful load below has to come
  // from the installed files.
  server_.SetResponse(kManifestPath, ScriptedResponse::Status(503));
  manager_ = std::make_shared<ArtifactManager>(host_);
  ASSERT_EQ(manager_->LoadDefaultArtifacts(TestSigningKey::First().PublicPem()), kStatusSuccess);
  EXPECT_TRUE(Cache::GetArtifactsSnapshotTime(seconds));
  EXPECT_EQ(Cache::GetArtifactsSnapshotDate(), "2025-03-14");

  // A "latest" manifest is as old as the day it was found current.
  Publish(tktest::EveryArtifact(kArtifactGlobal), "2.0.0", "e2");
  ASSERT_EQ(Update(), kStatusSuccess);
  std::shared_ptr<ArtifactManifest> installed;
  ASSERT_EQ(manager_->GetManifest(installed, kArtifactGlobal), kStatusSuccess);
  // The exact date depends on the day of the run, so only its length is fixed: ten characters, as
  // in "2025-03-14". The cache must then agree with the manifest.
  ASSERT_EQ(installed->GetAge().size(), 10u);
  EXPECT_EQ(Cache::GetArtifactsSnapshotDate(), installed->GetAge());
  Agent::TEST_Reset();
}

// The check compares the etag from a HEAD request with the installed one. The two result flags are
// separate: etagRetrieved says whether the server gave an etag at all, newManifestAvailable
// whether it differs.
TEST_F(ArtifactManagerTest, EtagDecidesWhetherTheManifestIsDownloaded) {
  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  ASSERT_EQ(Update(), kStatusSuccess);
  server_.ClearRecords();
  EtagCheckResult same = manager_->CheckManifestEtag();
  EXPECT_TRUE(same.etagRetrieved);
  EXPECT_FALSE(same.newManifestAvailable);
  // One HEAD and no GET: an unchanged etag costs neither the archive nor any artifact.
  EXPECT_EQ(CountRequests("HEAD", kManifestPath), 1u);
  EXPECT_EQ(CountRequests("GET", "/"), 0u);

  // Etags are opaque and compared byte for byte, so e1 and E1 are different manifests. A
  // comparison that ignored case would miss this update.
  Publish(tktest::EveryArtifact(kArtifactGlobal), "2.0.0", "E1");  // differs in case only
  EtagCheckResult changed = manager_->CheckManifestEtag();
  EXPECT_TRUE(changed.etagRetrieved);
  EXPECT_TRUE(changed.newManifestAvailable);
  ASSERT_EQ(Update(), kStatusSuccess);
  EXPECT_EQ(InstalledVersion(), "2.0.0");

  // A 404 answer to the check is a failure, not "unchanged".
  server_.SetResponse(kManifestPath, ScriptedResponse::Status(404));
  EtagCheckResult missing = manager_->CheckManifestEtag();
  EXPECT_FALSE(missing.etagRetrieved);
  // Both flags are false here, so a caller that reads only newManifestAvailable cannot tell this
  // failure from an unchanged manifest.
  EXPECT_FALSE(missing.newManifestAvailable);
  // No base URL: nothing is asked.
  host_.global.baseUrls.clear();
  server_.ClearRecords();
  Buffer m, s;
  std::string e;
  EXPECT_EQ(manager_->DownloadManifest(m, s, e), kStatusInvalidUrl);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ArtifactManagerTest, ArchiveOverTenMebibytesOrWithoutOneManifestIsRefused) {
  Buffer manifest, signature;
  std::string etag;
  // One byte over the limit is enough for the refusal, which is reported as too big rather than as
  // a broken archive.
  server_.SetResponse(kManifestPath, ScriptedResponse::Generated(kManifestResponseLimit + 1));
  EXPECT_EQ(manager_->DownloadManifest(manifest, signature, etag), kStatusTooBig);
  ScriptedResponse twice;
  // One entry lies at the top and one in a directory, yet both count as the manifest. With two
  // candidates neither is chosen, and the result is the same status as for a missing one.
  twice.body = tktest::StoredZip(
      {{"manifest.json", "{}"}, {"a/manifest.json", "{}"}, {"manifest.sig", "x"}});
  twice.content_type = "application/zip";
  twice.headers = {{"ETag", "\"t\""}};
  server_.SetResponse(kManifestPath, twice);
  EXPECT_EQ(manager_->DownloadManifest(manifest, signature, etag), kStatusNotFound);
  // The output buffer stays empty after a refusal, so a caller never holds a manifest from a
  // rejected archive.
  EXPECT_EQ(manifest.Size(), 0u);
}

TEST_F(ArtifactManagerTest, UserArtifactsRotateHostsOnClientErrorsAndCarryTheirHeaders) {
  // The three hosts are path prefixes on one server, so the start of a recorded path tells which
  // host was tried.
  user_.baseUrls = {server_.Url("/h1"), server_.Url("/h2"), server_.Url("/h3")};
  auto artifacts = tktest::EveryArtifact(kArtifactUser);
  const std::string text = tktest::ManifestText(artifacts, "u1");
  // The byte 0xff never occurs in valid UTF-8, so handling the refusal must also cope with a body
  // that is not text.
  server_.SetFallbackResponse(ScriptedResponse::Status(403, "denied \xff"));
  EXPECT_EQ(manager_->ApplyUserArtifacts(user_, BufferOf(text), response_),
            kStatusHTTPNon200CodeReceived);
  // One artifact, tried at each host in turn, then the back-off stops the rest.
  ASSERT_EQ(server_.RequestCount(), 3u);
  const auto requests = server_.Requests();
  EXPECT_EQ(requests[0].path.rfind("/h1/", 0), 0u);
  EXPECT_EQ(requests[1].path.rfind("/h2/", 0), 0u);
  EXPECT_EQ(requests[2].path.rfind("/h3/", 0), 0u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.Header("Tarnvik-Api-Version").value_or(""), "2023-06-01");
    // The key comes from user_.apiKey in SetUp. These two headers belong to user artifact
    // requests; the API version is checked to be absent from global artifact requests elsewhere.
    EXPECT_EQ(request.Header("Authorization").value_or(""), "ApiKey user-api-key");
  }
  // Three refusals count as one failure, because the back-off counts the failed application and
  // not each host. The back-off is kept on the host object, so it lasts beyond this call.
  EXPECT_EQ(host_.backoff.failureCount, 1u);
  EXPECT_NE(host_.backoff.retryDeadline, 0u);

  // Served, the user artifacts install (the back-off cleared first).
  host_.backoff = UserArtifactBackoff{};
  server_.ClearRecords();
  for (const auto& [identifier, artifact] : artifacts) {
    ScriptedResponse answer;
    answer.body = artifact.encoded;
    answer.content_type = "application/octet-stream";
    // Only the first host gets real answers; the other two still answer 403 through the fallback
    // response.
    server_.SetResponse("/h1/artifacts/" + identifier, answer);
  }
  ASSERT_EQ(manager_->ApplyUserArtifacts(user_, BufferOf(text), response_), kStatusSuccess);
  std::string version, type;
  ArtifactContents contents;
  EXPECT_EQ(manager_->GetArtifacts(kArtifactUser, version, contents, type), kStatusSuccess);
  EXPECT_EQ(contents.size(), 6u);
  EXPECT_EQ(version, "u1");
  // Nothing listed: the installed user artifacts are removed.
  std::shared_ptr<ArtifactManifest> user;
  ASSERT_EQ(manager_->GetManifest(user, kArtifactUser), kStatusSuccess);
  const std::string dir = Linux(user->GetInstallDirectory());
  EXPECT_TRUE(std::filesystem::exists(dir));
  // An empty buffer stands for a policy without a user manifest. It succeeds and deletes the
  // installed directory instead of leaving it alone.
  EXPECT_EQ(manager_->ApplyUserArtifacts(user_, Buffer(), response_), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The answer of download_user_artifacts in a response: "status: message".
std::string UserDownloadAnswer(const Quorvel::QuorvelMap& response) {
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) return "";
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string name, status, message;
    // An entry that cannot be read as a map is skipped, so it does not hide a later match.
    if (response.GetMapAt("actions", i, entry) != kStatusSuccess) continue;
    (void)entry.GetString("name", name);
    if (name != Response::ActionToString(Response::kDownloadUserArtifacts)) continue;
    (void)entry.GetString("status", status);
    (void)entry.GetString("message", message);
    return status + ": " + message;
  }
  return "";
}

// A policy that lists no user artifacts needs none: the manager says so in
// the response and removes the installed ones; a removal that fails is a
// warning there, not a failure of the application.
TEST_F(ArtifactManagerTest, APolicyWithoutUserArtifactsAnswersTheirDownloadItself) {
  const struct {
    const char* what;
    bool installed;
    bool removalFails;
    const char* answer;
    bool left;
  } kCases[] = {
      {"none installed", false, false, "success: No user artifacts are required", false},
      {"installed", true, false, "success: No user artifacts are required", false},
      {"removal fails", true, true, "warning: Failed to delete existing user artifacts directory",
       true},
  };
  // This manifest object is created only to learn the directory path; nothing is registered with
  // the manager.
  const WString directory = ArtifactManifest(kArtifactUser, "user").GetInstallDirectory();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory, and the failing removal leaves it behind, so each case first
    // clears it on the real file system.
    std::filesystem::remove_all(Linux(directory));
    if (c.installed) {
      std::filesystem::create_directories(Linux(directory));
      std::ofstream(Linux(directory) + "/endpoint-blocklist-windows-v1") << "listed";
    }
    Quorvel::QuorvelMap response;
    {
      // The subject "none" matches no directory, which makes the fault harmless in the first two
      // cases. In the third it has no count, so every attempt at the removal fails.
      winemu::ScopedApiFault fault("RemoveDirectory",
                                   c.removalFails ? winemu::Utf16ToUtf8(directory) : "none", 5);
      tktest::LogCapture log;
      EXPECT_EQ(manager_->ApplyUserArtifacts(user_, Buffer(), response), kStatusSuccess);
      // The log line must appear exactly once when a directory was there and could be removed.
      // With nothing installed, or with the removal failing, claiming a deletion would be wrong.
      EXPECT_EQ(log.Count(kLogInfo, "Successfully deleted existing user artifacts directory") == 1,
                c.installed && !c.removalFails);
    }
    EXPECT_EQ(UserDownloadAnswer(response), c.answer);
    EXPECT_EQ(std::filesystem::exists(Linux(directory)), c.left);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The program's manager waits between two attempts at a directory on the
// policy manager's wake object: the "policy" plugin's stop ends the
// attempts at once, and an apply that starts shortens the wait.
TEST_F(ArtifactManagerTest, TheProgramsDirectoryRetriesEndWithThePolicyStopAndAWakeShortensThem) {
  // Uses the program's own policy host instead of the test host, because the wait object under
  // test belongs to the PolicyConfig singleton.
  auto manager = std::make_shared<ArtifactManager>(SystemPolicyHost());
  const WString temp = manager->NewManifest(kArtifactUser, "user")->GetTempDirectory();
  const std::shared_ptr<Mutex::WakeableWait> wait = PolicyConfig::GetInstance().interrupt_wait();
  ASSERT_TRUE(wait);
  auto artifacts = tktest::EveryArtifact(kArtifactUser);
  const std::string text = tktest::ManifestText(artifacts, "u1");
  {
    // The first removal of the leftover directory fails; a second would work.
    std::filesystem::create_directories(Linux(temp) + "/leftover");
    // The count of 1 makes only the first removal fail. A second attempt would succeed and the
    // apply would go on, so an I/O error shows that no second attempt was made.
    winemu::ScopedApiFault fault("RemoveDirectory", winemu::Utf16ToUtf8(temp), 5, 1);
    // The stop is requested before the apply starts, so the first wait ends at once and the test
    // needs neither a second thread nor real waiting time.
    wait->RequestStop();
    tktest::LogCapture log;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(manager->ApplyUserArtifacts(user_, BufferOf(text), response), kStatusIOError);
    EXPECT_EQ(log.Count(kLogInfo, "Failed to remove existing temp directory"), 1u);
    // The wait object is shared by the process, so the stop has to be cleared before the wake
    // below, and for later tests.
    wait->Reset();
  }
  // A wake ends the wait at once and is consumed.
  wait->Wake();
  // True means that the caller may try again: a wake only cuts the wait short, whereas a stop ends
  // the attempts. The flag must be cleared by the wait, or the next wait would end at once too.
  EXPECT_TRUE(SystemPolicyHost().WaitBeforeRetry());
  EXPECT_FALSE(wait->IsWakeRequested());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ArtifactManagerTest, EveryArtifactRequestCarriesTheQaHeaderWhileQaIsActive) {
  // The program's host names the header only while the QA section is active.
  QA::QaState& qa = QA::Published();
  const bool was_active = qa.activated.load();
  qa.activated = false;
  EXPECT_TRUE(SystemPolicyHost().ExtraHeaders().empty());
  qa.activated = true;
  // The headers are copied to the test host while the flag is on. The requests below use that
  // copy, so switching the flag back does not affect them.
  host_.headers = SystemPolicyHost().ExtraHeaders();
  qa.activated = was_active;
  ASSERT_EQ(host_.headers.size(), 1u);

  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  ASSERT_EQ(Update(), kStatusSuccess);
  (void)manager_->CheckManifestEtag();
  user_.baseUrls = {server_.BaseUrl()};
  auto artifacts = tktest::EveryArtifact(kArtifactUser);
  const std::string text = tktest::ManifestText(artifacts, "u1");
  for (const auto& [identifier, artifact] : artifacts) {
    ScriptedResponse answer;
    answer.body = artifact.encoded;
    server_.SetResponse("/artifacts/" + identifier, answer);
  }
  ASSERT_EQ(manager_->ApplyUserArtifacts(user_, BufferOf(text), response_), kStatusSuccess);
  ASSERT_GT(CountRequests("HEAD", kManifestPath), 0u);
  // The global set alone accounts for 18 of these requests, so more than 18 shows that user
  // artifacts were fetched as well and that the loop below covers both kinds.
  ASSERT_GT(CountRequests("GET", "/artifacts/"), 18u);
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(request.Header("X-Tarnvik-QA").value_or(""), "true") << request.path;
  }
}

// A check may run while another thread is filling the shared temporary directory. If the check
// removed that directory, the other thread would lose its half-written manifest, so the file has
// to survive.
TEST_F(ArtifactManagerTest, AnEtagCheckWithNothingInstalledLeavesATakeInsTemporaryDirectory) {
  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  const std::string temp =
      Linux(manager_->NewManifest(kArtifactGlobal, "stable")->GetTempDirectory());
  // What a take-in on another thread has written so far.
  std::filesystem::create_directories(temp);
  std::ofstream(temp + "/manifest.json") << "{}";
  // With no manifest installed there is no etag to compare with, so any etag the server gives
  // counts as new.
  const EtagCheckResult check = manager_->CheckManifestEtag();
  EXPECT_TRUE(check.etagRetrieved);
  EXPECT_TRUE(check.newManifestAvailable);
  EXPECT_TRUE(std::filesystem::exists(temp + "/manifest.json"));
}

// A feature's validator of user sets: the exception list must not be
// "refused".
NimboStatus RefuseMarkedExceptionList(const PolicyConfig::ArtifactMap& candidate,
                                      std::string& reason) {
  // A set without the exception list passes, since completeness is judged elsewhere. On a refusal
  // both outputs matter: the status becomes the result of the apply, and the reason ends up in the
  // logged message.
  const auto found = candidate.find("endpoint-exceptionlist-windows-v1");
  if (found != candidate.end() &&
      std::string(found->second.Text()).find("refused") != std::string::npos) {
    reason = "exception list refused";
    return kStatusInvalidInput;
  }
  return kStatusSuccess;
}

TEST_F(ArtifactManagerTest, AUserSetAFeatureRefusesIsNotTakenAndTheGoodOneStays) {
  user_.baseUrls = {server_.BaseUrl()};
  PolicyConfig& policy = PolicyConfig::GetInstance();
  policy.RegisterUserArtifactValidator({"test-feature", {}, &RefuseMarkedExceptionList});
  const auto serve = [this](std::map<std::string, FixtureArtifact>& artifacts) {
    // The manifest text is built before the loop reads any encoded body, and both use the same
    // map; the order matters for the case that edits content below.
    const std::string text = tktest::ManifestText(artifacts, "u1");
    for (const auto& [identifier, artifact] : artifacts) {
      ScriptedResponse answer;
      answer.body = artifact.encoded;
      answer.content_type = "application/octet-stream";
      server_.SetResponse("/artifacts/" + identifier, answer);
    }
    return text;
  };
  auto good = tktest::EveryArtifact(kArtifactUser);
  // The call to serve runs while the arguments are evaluated, so the answers are in place before
  // the manager sends its first request.
  ASSERT_EQ(manager_->ApplyUserArtifacts(user_, BufferOf(serve(good)), response_), kStatusSuccess);

  const struct {
    const char* name;
    const char* remove;
    bool mark;
    NimboStatus status;
    const char* logged;
  } kCases[] = {
      // The manifest itself refuses a set without one of its artifacts.
      {"no trusted device list", "endpoint-trusteddevicelist-windows-v1", false, kStatusNotFound,
       "Failed to process artifact manifest version"},
      {"a refused exception list", nullptr, true, kStatusInvalidInput,
       "User artifact validation failed: exception list refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto broken = tktest::EveryArtifact(kArtifactUser);
    if (c.remove != nullptr) broken.erase(c.remove);
    if (c.mark) {
      // Only content is changed, while the server sends encoded. The case therefore relies on
      // ManifestText, the one call in between, to bring encoded into line with the new content.
      broken["endpoint-exceptionlist-windows-v1"].content = R"({"entries": [], "name": "refused"})";
    }
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(manager_->ApplyUserArtifacts(user_, BufferOf(serve(broken)), response_), c.status);
    EXPECT_GE(log.Count(kLogError, c.logged), 1u);
    // The set in use is still the good one, whole.
    std::string version, type;
    ArtifactContents contents;
    ASSERT_EQ(manager_->GetArtifacts(kArtifactUser, version, contents, type), kStatusSuccess);
    // The good set holds six artifacts and the one without the device list five, so taking over
    // the incomplete set would show here and in the count below.
    EXPECT_EQ(contents.size(), good.size());
    EXPECT_EQ(contents.count("endpoint-trusteddevicelist-windows-v1"), 1u);
  }
  // The validator sits in the PolicyConfig singleton and would judge the user sets of later tests;
  // the name has to be the one it was registered with.
  policy.UnregisterArtifactValidators("test-feature");
}

TEST_F(ArtifactManagerTest, APolicyApplicationEndsADownloadWaitingAfter429) {
  host_.applied = true;
  user_.baseUrls = {server_.BaseUrl()};
  auto artifacts = tktest::EveryArtifact(kArtifactUser);
  const std::string text = tktest::ManifestText(artifacts, "u1");
  ScriptedResponse busy = ScriptedResponse::Status(429);
  busy.headers = {{"Retry-After", "1"}};
  server_.SetFallbackResponse(busy);
  NimboStatus status = kStatusSuccess;
  // The apply blocks while it waits after the 429, so it runs on its own thread and leaves this
  // one free to wake it.
  std::thread apply(
      [&] { status = manager_->ApplyUserArtifacts(user_, BufferOf(text), response_); });
  // A wake sent before the request would be lost, because the request resets the wait. Waiting
  // until the server has seen the request rules that out.
  ASSERT_TRUE(server_.WaitForRequests(1));
  // The request reset the wait before it was sent; the wake stays pending
  // until the wait after the 429 takes it.
  host_.wake->Wake();
  // The thread writes status, so it may be read only after the join. The result is a cancellation,
  // not an HTTP error, because the wake ends the download instead of starting a retry.
  apply.join();
  EXPECT_EQ(status, kStatusCanceled);
}

// A download answered 429 waits 3 s before its first retry and 1.2 times the
// last wait, rounded up, before each further one; the fifth 429 ends it.
TEST_F(ArtifactManagerTest, ADownloadAnswered429WaitsThreeSecondsThenOneAndAFifthMore) {
  // The waits run on a manual clock, so the test does not take real seconds. The clock must be in
  // place before the apply begins its first wait.
  winemu::ScopedManualClock clock;
  host_.applied = true;
  user_.baseUrls = {server_.BaseUrl()};
  auto artifacts = tktest::EveryArtifact(kArtifactUser);
  const std::string text = tktest::ManifestText(artifacts, "u1");
  server_.SetFallbackResponse(ScriptedResponse::Status(429));
  tktest::LogCapture capture(kLogInfo);
  {
    // Nothing else moves the manual clock, so the pump has to run for as long as the apply does;
    // without it the first wait would never end.
    tktest::ClockPump pump(clock.clock(), 250);
    EXPECT_NE(manager_->ApplyUserArtifacts(user_, BufferOf(text), response_), kStatusSuccess);
  }
  std::vector<std::string> waits;
  for (const auto& line : capture.lines()) {
    const size_t at = line.text.find("Received 429 HTTP code; sleeping for ");
    // The searched text is 37 characters long, so the substring starts right at the number, as in
    // "3 seconds before retry".
    if (at != std::string::npos) waits.push_back(line.text.substr(at + 37));
    // Only the first four waits are compared, so log lines from any later download do not matter.
    if (waits.size() == 4) break;
  }
  // Traced: 3, then 3 x 1.2 = 3.6 rounded up to 4, then 4.8 to 5, then 6.0 exactly 6. Five answers
  // of 429 have four waits between them, as none follows the last.
  EXPECT_EQ(waits, (std::vector<std::string>{"3 seconds before retry", "4 seconds before retry",
                                             "5 seconds before retry", "6 seconds before retry"}));
}

}  // namespace
}  // namespace Artifacts

namespace Artifacts {
namespace {

// Makes the server test succeed, then fail on an HTTP status, then fail before any request. The
// same output variables are used throughout, so each call has to overwrite what the previous one
// left.
TEST_F(ArtifactManagerTest, ServerTestTellsWhetherTheServerAnswers) {
  Publish(tktest::EveryArtifact(kArtifactGlobal), "1.0.0", "e1");
  int http_status = 0, transport = 0;
  bool failed = false;
  std::string headers, body, error;
  Quorvel::QuorvelMap policy;
  EXPECT_EQ(manager_->TestArtifactServer(policy, host_.global, http_status, transport, failed,
                                         headers, body, kArtifactGlobal, error),
            kStatusSuccess);
  EXPECT_EQ(http_status, 200);
  EXPECT_FALSE(failed);
  EXPECT_NE(headers.find("ETag"), std::string::npos);

  // The user kind asks for the first listed user artifact; a 401 with its body.
  ASSERT_EQ(policy.FromJson(R"({"inputs": [{"artifact_manifest": {"artifacts": {
      "endpoint-exceptionlist-windows-v1": {"relative_url": "/api/x"}}}}]})",
                            0),
            kStatusSuccess);
  // The path equals the relative_url in the policy, which the manager joins to the user's base
  // URL. The body ends in one accented letter, two bytes in UTF-8.
  server_.SetResponse("/api/x", ScriptedResponse::Status(401, "no \xc3\xa9"));
  user_.baseUrls = {server_.BaseUrl()};
  headers.clear();
  EXPECT_EQ(manager_->TestArtifactServer(policy, user_, http_status, transport, failed, headers,
                                         body, kArtifactUser, error),
            kStatusHTTPNon200CodeReceived);
  EXPECT_EQ(http_status, 401);
  // The 401 sets failed, yet the status code and body are still handed back, so a caller can show
  // why the server refused.
  EXPECT_TRUE(failed);
  // Each of the two bytes outside ASCII becomes a question mark of its own, so one letter turns
  // into two marks.
  EXPECT_EQ(body, "no ??");
  // An index past the hosts: no request.
  user_.baseUrlIndex = 1;
  server_.ClearRecords();
  EXPECT_EQ(manager_->TestArtifactServer(policy, user_, http_status, transport, failed, headers,
                                         body, kArtifactUser, error),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace Artifacts
