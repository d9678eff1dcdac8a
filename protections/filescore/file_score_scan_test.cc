// The "scan" action with malware protection as its classifier, as the
// service installs it: a directory holding a convicted PE and a clean one
// is answered "ra_scan_success_done", the convicted file gives one alert
// with its SHA-256 and its signature section, the clean one a cache.db row
// and no alert.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/time/cron.h"
#include "document/text/text_conversion.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "fileinfo/file/file_cache.h"
#include "policy/lists/policy_lists.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_host_test_util.h"
#include "protections/filescore/model/model_builder.h"
#include "responseactions/response_actions_test_util.h"
#include "responseactions/scan/scan_action.h"
#include "rules/alerts/alerts_test_util.h"

namespace {

namespace Scan = ResponseActions::Scan;

// A failed encode marks the test as failed but still returns whatever the encoder left in out, so
// callers need no check of their own. EXPECT is used because a fatal ASSERT can only return from a
// void function.
std::string Base64(const std::string& bytes) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(bytes.data(), bytes.size(), out), kStatusSuccess);
  return out;
}

// Builds the full set that OnConfigure takes in SetUp. The model's constant 0.1 stays under the
// 0.5 threshold and the seven lists hold no entries, so only the signature rule below can convict
// a file.
PolicyConfig::ArtifactMap Artifacts() {
  std::string ngram;
  // The newline goes before each entry except the first, which gives 256 lines, from the encoded
  // pattern-0 to the encoded pattern-255, with no empty line at the end.
  for (int i = 0; i < 256; ++i) ngram += (i ? "\n" : "") + Base64("pattern-" + std::to_string(i));
  const std::string model =
      Classifier::ModelBuilder::OneLeaf(Classifier::LeafSumFor(0.1f));  // every file is clean
  PolicyConfig::ArtifactMap set;
  // The n-gram list is encoded twice: each pattern by itself, then the joined text as a whole.
  // Base64 holds neither quotes nor backslashes, so both payloads can be spliced into the JSON
  // without escaping.
  set[FileScore::kProductionModelArtifact] = Buffer(
      R"({"identifier":"scan-test","version":"1","model_data":")" + Base64(model) +
      R"(","ngram_model":{"model_data":")" + Base64(ngram) + R"("},"thresholds":{"normal":0.5}})");
  for (const char* name :
       {FileScore::kProductionExceptionListArtifact, FileScore::kProductionBlocklistArtifact,
        FileScore::kGlobalExceptionListArtifact, FileScore::kGlobalTrustListArtifact,
        FileScore::kUserExceptionListArtifact, FileScore::kUserTrustListArtifact,
        FileScore::kUserBlocklistArtifact}) {
    set[name] = Buffer(std::string(R"({"entries":[]})"));
  }
  Quorvel::QuorvelMap signatures;
  (void)signatures.SetString("version", "3");
  // The one rule matches a literal text that the test appends to a file, and its name,
  // Scan_Marker, comes back as the tail of the alert's message.
  Quorvel::QuorvelMap rule;
  (void)rule.SetStringList("scan_context", {"file"});
  (void)rule.SetStringList("arch_context", {"x86_64", "ARM64"});
  (void)rule.SetString("yara_rule_data",
                       R"(rule Scan_Marker { strings: $m = "scan-test-marker" condition: $m })");
  (void)signatures.AppendMap("yara_rules", rule);
  set[FileScore::kProductionSignatureArtifact] = Buffer(signatures.ToJsonString());
  return set;
}

// Malware protection as the program installs it for the scan action.
class FileScoreClassifier final : public Scan::Classifier {
 public:
  bool ExecutableDetectionEnabled() override { return FileScore::DetectionEnabled(); }
  // The interface returns nothing, so the status of a single file is dropped here and cannot reach
  // the action's answer.
  void ScanFileOnDemand(const WString& path) override { (void)FileScore::ScanFileOnDemand(path); }
};

class FileScoreScanTest : public tkprobe::FeatureFixture {
 protected:
  // The signature engine is the process's, made once (with its handles)
  // before any test counts the handles it leaves open.
  static void SetUpTestSuite() { ASSERT_EQ(YaraLib::CreateEngine(), kStatusSuccess); }
  // Each ASSERT leaves SetUp at the first failure, so the steps after it do not run. TearDown
  // still does, and must cope with a fixture that is only partly built.
  void SetUp() override {
    FeatureFixture::SetUp();
    SimpleSqlConfig config;
    config.path = winemu::DrivePathOfLinuxPath(root_ + "/cache.db");
    config.key = "test database key";
    config.keepFiles = true;
    ASSERT_EQ(FileCache::OpenDatabase(config), kStatusSuccess);
    cache_ = std::make_unique<Events::Cache::ProcessCache>();
    auto record = Events::Cache::ProcessCacheType::Create();
    // The test program itself runs the scan, so its own pid gets the record, and the same pid is
    // the key under which the cache files it.
    record->SetPid(static_cast<uint32_t>(::getpid()));
    record->SetUniquePid("filescore-scan-" + std::to_string(::getpid()));
    ASSERT_EQ(cache_->AddProcess(static_cast<uint32_t>(::getpid()), record), kStatusSuccess);
    // The alert builders' host: this cache, no image facts, no services.
    scope_ = std::make_unique<tktest::AlertHostScope>(
        std::make_shared<tktest::TestAlertHost>(cache_.get()));
    // The policy lists outlive a single test, so they are emptied here and again in TearDown to
    // keep one test's lists out of the next.
    PolicyLists::TEST_ResetAll();
    host_ = std::make_shared<tktest::RecordingFileScoreHost>();
    hostScope_ = std::make_unique<tktest::FileScoreHostScope>(host_);
    // The service's cron, not started: the feature's jobs never run here.
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(FileScore::Start(), kStatusSuccess);
    auto section = std::make_shared<PolicyConfig::FileScoreSection>();
    section->production.detection = true;
    PolicyConfig::ArtifactMap artifacts = Artifacts();
    Quorvel::QuorvelMap response;
    ASSERT_EQ(FileScore::OnConfigure(section, artifacts, response), kStatusSuccess);
    // OnConfigure can return success while an entry in its response reports failure, so the
    // malware entry is checked as well.
    ASSERT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "success");
    (void)Scan::SetClassifier(std::make_shared<FileScoreClassifier>());
    ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
    // Set only once the response actions have started, so that TearDown does not stop what never
    // ran.
    running_ = true;
    Configure();
  }
  void TearDown() override {
    if (running_) {
      ResponseActions::Stop();
      Scan::Uninstall();
    }
    (void)Scan::SetClassifier(nullptr);
    // The feature stops only after the response actions have ended and the classifier is dropped,
    // so no scan can still call into it. It also stops before the cron goes, because its jobs
    // there point at the feature's state.
    FileScore::Stop();
    Cron::Teardown();
    hostScope_.reset();
    PolicyLists::TEST_ResetAll();
    FileCache::CloseDatabase();
    // The alert host was built on the raw pointer of cache_, so it has to go before the cache
    // does.
    scope_.reset();
    cache_.reset();
    FeatureFixture::TearDown();
  }

  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> Alerts() { return host_->Sent(); }

  // Made and dropped inside the fixture's handle count.
  std::unique_ptr<Events::Cache::ProcessCache> cache_;
  std::unique_ptr<tktest::AlertHostScope> scope_;
  std::shared_ptr<tktest::RecordingFileScoreHost> host_;
  std::unique_ptr<tktest::FileScoreHostScope> hostScope_;
  bool running_ = false;
};

TEST_F(FileScoreScanTest, AScanOfADirectoryAlertsOnceForTheConvictedImage) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  std::filesystem::create_directories(root_ + "/scan/sub");
  // The marker is appended after the image's last byte, so the PE headers stay as they were and
  // the file is still taken for an executable.
  WriteLinuxFile("scan/sub/convicted.exe", image + "scan-test-marker");
  WriteLinuxFile("scan/clean.exe", image);
  // Carries the marker but is no PE image. The single alert expected below therefore also shows
  // that the scan did not convict this file.
  WriteLinuxFile("scan/readme.txt", "scan-test-marker");
  const std::string id = "scan-" + std::to_string(::getpid());
  Scan::HandleAction("scan", "c", id, NowSeconds(), u"C:\\scan");
  // The answer comes through the recorded responses and not from the call, so the test waits for
  // it before it looks at the alerts.
  ASSERT_TRUE(WaitForResponses(id));
  std::vector<Quorvel::QuorvelMap> responses = sent_->For(id);
  ASSERT_EQ(responses.size(), 1u);
  std::string code;
  (void)responses[0].GetStringByPath("EndpointActions.data.output.content.code", code);
  EXPECT_EQ(code, "ra_scan_success_done");
  const auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  std::string text;
  EXPECT_EQ(alerts[0]->GetStringByPath("file.path", text), kStatusSuccess);
  EXPECT_EQ(text, "C:\\scan\\sub\\convicted.exe");
  EXPECT_EQ(alerts[0]->GetStringByPath("file.hash.sha256", text), kStatusSuccess);
  // A SHA-256 is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(text.size(), 64u);
  Quorvel::QuorvelMap signature;
  EXPECT_EQ(alerts[0]->GetMapByPath("file.Ext.malware_signature", signature), kStatusSuccess);
  EXPECT_EQ(alerts[0]->GetStringByPath("message", text), kStatusSuccess);
  EXPECT_EQ(text, "Malware Detection Alert: Scan_Marker");
  FileCache::FileVerdictRow row;
  EXPECT_EQ(FileCache::GetFileVerdict(u"C:\\scan\\clean.exe", row), kStatusSuccess);
  EXPECT_TRUE(row.productionKnownBenign);
  // The convicted file must leave no clean row, or a later scan could take it for known good.
  EXPECT_EQ(FileCache::GetFileVerdict(u"C:\\scan\\sub\\convicted.exe", row), kStatusNotFound);
}

}  // namespace
