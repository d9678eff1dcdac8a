#include "artifacts/artifact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "artifacts/artifact_test_util.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace Artifacts {
namespace {

using tktest::BufferOf;
using tktest::StringOf;

TEST(BackoffTest, DelayDoublesUpToTheHour) {
  const uint64_t expected[] = {1757,   3515,   7031,   14062,   28125,   56250,  112500,
                               225000, 450000, 900000, 1800000, 3600000, 3600000};
  for (uint64_t n = 1; n <= 13; ++n) {
    EXPECT_EQ(BackoffDelayMilliseconds(n), expected[n - 1]) << n;
  }
}

// A host whose downloads a test scripts; the back-off lives here.
class FakeHost : public ArtifactHost {
 public:
  NimboStatus GetArtifactForEntry(const std::shared_ptr<const ArtifactManifestEntry>&,
                                  std::shared_ptr<Artifact>& out) override {
    if (!equal) return kStatusNotFound;
    out = equal;
    return kStatusSuccess;
  }
  NimboStatus DownloadArtifact(const std::string&, const std::string&, uint64_t, Buffer& out,
                               bool& try_next_host, bool& client_error) override {
    ++downloads;
    try_next_host = false;
    client_error = answer_client_error;
    if (answer_status != kStatusSuccess) return answer_status;
    out = BufferOf(body);
    return kStatusSuccess;
  }
  UserArtifactBackoff LoadBackoff() override { return backoff; }
  void StoreBackoff(const UserArtifactBackoff& value) override { backoff = value; }
  bool WaitBeforeRetry() override { return true; }

  std::shared_ptr<Artifact> equal;
  NimboStatus answer_status = kStatusSuccess;
  bool answer_client_error = false;
  std::string body;
  int downloads = 0;
  UserArtifactBackoff backoff;
};

class ArtifactTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    // The installed location of global artifacts: a file there that checks
    // needs neither a copy nor a download.
    directory_ = JoinPath(InstallLib::StateArtifactsDirectory, u"global-artifacts");
    ASSERT_EQ(InstallLib::CreateProtectedDirectory(directory_), kStatusSuccess);
  }
  void WriteArtifact(const std::string& identifier, const std::string& bytes) {
    ASSERT_EQ(Vantrell::File::WriteWholeFile(InstalledArtifactPath(identifier) + u".new",
                                             bytes.data(), bytes.size()),
              kStatusSuccess);
    ASSERT_EQ(Vantrell::File::MoveFile(InstalledArtifactPath(identifier) + u".new",
                                       InstalledArtifactPath(identifier), 1),
              kStatusSuccess);
  }
  std::string ReadArtifact(const std::string& identifier) {
    Buffer bytes;
    EXPECT_EQ(
        Vantrell::File::ReadWholeFile(InstalledArtifactPath(identifier), bytes, false, 1 << 20),
        kStatusSuccess);
    return StringOf(bytes);
  }
  // The entry of an artifact of `identifier` encoded as `artifact` says.
  std::shared_ptr<const ArtifactManifestEntry> EntryFor(const std::string& identifier,
                                                        tktest::FixtureArtifact& artifact) {
    std::map<std::string, tktest::FixtureArtifact> one{{identifier, artifact}};
    Quorvel::QuorvelMap document;
    EXPECT_EQ(document.FromJson(tktest::ManifestText(one), 0), kStatusSuccess);
    artifact = one[identifier];
    Quorvel::QuorvelMap artifacts;
    EXPECT_EQ(document.GetMap("artifacts", artifacts), kStatusSuccess);
    return ParseManifestEntry(identifier, artifacts);
  }
  WString directory_;
};

TEST_F(ArtifactTest, DecodesEachEncodingAndRefusesChangedBytes) {
  struct Case {
    const char* name;
    bool zlib;
    bool rc4;
    std::function<void(std::string&)> change;  // applied to the stored file
    bool upper_hex;
    NimboStatus status;
  };
  const Case cases[] = {
      {"plain", false, false, nullptr, false, kStatusSuccess},
      {"zlib", true, false, nullptr, false, kStatusSuccess},
      {"rc4", false, true, nullptr, false, kStatusSuccess},
      {"rc4 and zlib, upper-case digests", true, true, nullptr, true, kStatusSuccess},
      {"rc4 with one byte flipped", false, true, [](std::string& s) { s[3] ^= 0x20; }, false,
       kStatusHashMismatch},
      {"plain one byte longer", false, false, [](std::string& s) { s.push_back('x'); }, false,
       kStatusFailureDecompressingPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::FixtureArtifact fixture{"{\"entries\": [\"some content\"]}", c.zlib, c.rc4, ""};
    auto entry = EntryFor("global-configuration-v1", fixture);
    ASSERT_NE(entry, nullptr);
    std::string stored = fixture.encoded;
    if (c.change) {
      c.change(stored);
      // The entry describes the stored file; only the decoded checks see the change.
      auto changed = std::make_shared<ArtifactManifestEntry>(*entry);
      changed->encodedSize = stored.size();
      changed->encodedSha256 = tktest::Sha256Hex(stored);
      entry = changed;
    }
    if (c.upper_hex) {
      auto upper = std::make_shared<ArtifactManifestEntry>(*entry);
      for (char& ch : upper->decodedSha256) ch = static_cast<char>(std::toupper(ch));
      for (char& ch : upper->encodedSha256) ch = static_cast<char>(std::toupper(ch));
      entry = upper;
    }
    WriteArtifact("global-configuration-v1", stored);
    Artifact artifact;
    ASSERT_EQ(artifact.Initialize(directory_, entry, nullptr), kStatusSuccess);
    Buffer out = BufferOf("untouched");
    EXPECT_EQ(artifact.ReadDecoded(out), c.status);
    EXPECT_EQ(StringOf(out), c.status == kStatusSuccess ? fixture.content : "untouched");
  }
}

TEST_F(ArtifactTest, AFileAlreadyThereNeedsNoDownloadAndAWrongOneIsDownloaded) {
  tktest::FixtureArtifact fixture{"{\"entries\": []}", true, false, ""};
  auto entry = EntryFor("global-configuration-v1", fixture);
  FakeHost host;
  host.body = fixture.encoded;
  WriteArtifact("global-configuration-v1", fixture.encoded);
  Artifact present;
  EXPECT_EQ(present.Initialize(directory_, entry, &host), kStatusSuccess);
  EXPECT_EQ(host.downloads, 0);

  WriteArtifact("global-configuration-v1", "stale");
  Artifact stale;
  EXPECT_EQ(stale.Initialize(directory_, entry, &host), kStatusSuccess);
  EXPECT_EQ(host.downloads, 1);
  EXPECT_EQ(ReadArtifact("global-configuration-v1"), fixture.encoded);

  // A download whose bytes do not match the entry is refused.
  host.body = "something else";
  WriteArtifact("global-configuration-v1", "stale");
  Artifact wrong;
  EXPECT_EQ(wrong.Initialize(directory_, entry, &host), kStatusHashMismatch);
  EXPECT_FALSE(wrong.initialized());
  EXPECT_EQ(wrong.GetEntry(), nullptr);
}

TEST_F(ArtifactTest, ClientErrorsBackOffUserDownloadsAndSuccessResetsIt) {
  winemu::ScopedManualClock scoped;
  winemu::ManualClock& clock = scoped.clock();
  tktest::FixtureArtifact fixture{"{\"entries\": []}", false, false, ""};
  auto entry = EntryFor("endpoint-exceptionlist-windows-v1", fixture);
  FakeHost host;
  host.answer_status = kStatusHTTPNon200CodeReceived;
  host.answer_client_error = true;
  const uint64_t expected_ms[] = {1757, 3515, 7031};
  for (uint64_t delay : expected_ms) {
    Artifact artifact;
    EXPECT_EQ(artifact.Initialize(directory_, entry, &host), kStatusHTTPNon200CodeReceived);
    EXPECT_EQ(host.backoff.retryDeadline, clock.TickCount64() + delay);
    // Within the delay nothing reaches the server.
    const int downloads = host.downloads;
    Artifact refused;
    EXPECT_EQ(refused.Initialize(directory_, entry, &host), kStatusCanceled);
    EXPECT_EQ(host.downloads, downloads);
    // The delay is time passed: a clock set back an hour does not lengthen it.
    clock.SetSystemTime(clock.SystemTimeAsFileTime() - 3600ull * 10000000ull);
    clock.Advance(delay + 1);
  }
  EXPECT_EQ(host.backoff.failureCount, 3u);
  host.answer_status = kStatusSuccess;
  host.answer_client_error = false;
  host.body = fixture.encoded;
  Artifact ok;
  EXPECT_EQ(ok.Initialize(directory_, entry, &host), kStatusSuccess);
  EXPECT_EQ(host.backoff.failureCount, 0u);
  EXPECT_EQ(host.backoff.retryDeadline, 0u);

  // A global artifact's client error leaves the back-off alone.
  auto global = EntryFor("global-configuration-v1", fixture);
  host.answer_status = kStatusHTTPNon200CodeReceived;
  host.answer_client_error = true;
  Artifact other;
  EXPECT_EQ(other.Initialize(directory_, global, &host), kStatusHTTPNon200CodeReceived);
  EXPECT_EQ(host.backoff.failureCount, 0u);
}

TEST_F(ArtifactTest, MemoryArtifactHoldsAnEmptyEntriesList) {
  std::shared_ptr<Artifact> artifact;
  ASSERT_EQ(CreateMemoryArtifact("diagnostic-configuration-v1", artifact), kStatusSuccess);
  Buffer out;
  ASSERT_EQ(artifact->ReadDecoded(out), kStatusSuccess);
  Quorvel::QuorvelMap document;
  ASSERT_EQ(document.FromJsonBuffer(out, 0), kStatusSuccess);
  uint64_t size = 1;
  EXPECT_EQ(document.GetVectorSize("entries", size), kStatusSuccess);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace Artifacts
