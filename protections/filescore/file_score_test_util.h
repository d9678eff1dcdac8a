// The fixture of the "fileScore" feature tests: a started feature over a
// temporary directory with its own cache.db, this process in the process
// cache, alerts collected instead of sent, and the policy and artifacts of
// one configuration (models of our generator, filter lists, a signature
// whose marker convicts).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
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
#include "policy/apply/policy_response.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/protection/file_score_settings.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_host_test_util.h"
#include "protections/filescore/model/model_builder.h"
#include "rules/alerts/alerts_test_util.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"

namespace FileScore {
namespace {

namespace fs = std::filesystem;

// The marker the test rules match, put together at run time so that no test
// program holds it in one piece: the live tests' scan of running processes'
// images would convict every test program that did, and end it.
inline const std::string kMarker = std::string("tk-signature-") + "marker-7f3a";

std::string Base64(const std::string& bytes) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(bytes.data(), bytes.size(), out), kStatusSuccess);
  return out;
}

std::string NgramText() {
  std::string text;
  for (int i = 0; i < 256; ++i) text += (i ? "\n" : "") + Base64("pattern-" + std::to_string(i));
  return text;
}

// A model artifact whose every file scores `score`, with threshold "normal".
std::string ModelArtifact(float score, double threshold) {
  const std::string bytes = Classifier::ModelBuilder::OneLeaf(Classifier::LeafSumFor(score));
  return R"({"identifier":"endpointpe-test","version":"4.2.0","model_data":")" + Base64(bytes) +
         R"(","ngram_model":{"model_data":")" + Base64(NgramText()) +
         R"("},"thresholds":{"normal":)" + std::to_string(threshold) + "}}";
}

// A list whose one entry matches file.name `name` (none for an empty name).
std::string List(const std::string& name) {
  if (name.empty()) return R"({"entries":[]})";
  return R"({"entries":[{"type":"simple","id":"e-)" + name +
         R"(","entries":[{"type":"exact","field":"file.name","operator":"included","value":")" +
         name + R"("}]}]})";
}

std::string SignatureArtifact(const std::string& version) {
  Quorvel::QuorvelMap document;
  (void)document.SetString("version", version);
  Quorvel::QuorvelMap rule;
  (void)rule.SetStringList("scan_context", {"file"});
  (void)rule.SetStringList("arch_context", {"x86_64", "ARM64"});
  (void)rule.SetString("yara_rule_data", std::string("rule Marker_Found { meta: id = \"sig-1\" "
                                                     "strings: $m = \"") +
                                             kMarker + "\" condition: $m }");
  (void)document.AppendMap("yara_rules", rule);
  return document.ToJsonString();
}

PolicyLists::ListDocument ListDocument(const std::string& name) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(document->FromJson(List(name), 0), kStatusSuccess);
  return document;
}

// What one configuration asks for.
struct Policy {
  std::string mode = "detect";  // "detect", "prevent" or "off"
  bool quarantine = true;
  bool userBlocklist = false;
  bool diagnostic = false;
  float score = 0.2f;
  double threshold = 0.5;
  std::string modelAllow;
  std::string modelBlock;
  std::string diagnosticBlock;
  std::string userBlock;
  std::string signatureVersion = "1";
  std::string modelBytes;  // replaces the model artifact when set
  bool onWriteScan = false;
  bool networkShares = false;
};

PolicyConfig::ArtifactMap Artifacts(const Policy& setup) {
  PolicyConfig::ArtifactMap set;
  set[kProductionModelArtifact] = Buffer(
      setup.modelBytes.empty() ? ModelArtifact(setup.score, setup.threshold) : setup.modelBytes);
  set[kProductionExceptionListArtifact] = Buffer(List(setup.modelAllow));
  set[kProductionBlocklistArtifact] = Buffer(List(setup.modelBlock));
  set[kProductionSignatureArtifact] = Buffer(SignatureArtifact(setup.signatureVersion));
  set[kDiagnosticModelArtifact] = Buffer(ModelArtifact(setup.score, setup.threshold));
  set[kDiagnosticExceptionListArtifact] = Buffer(List(""));
  set[kDiagnosticBlocklistArtifact] = Buffer(List(setup.diagnosticBlock));
  set[kDiagnosticSignatureArtifact] = Buffer(SignatureArtifact(setup.signatureVersion));
  for (const char* name : {kGlobalExceptionListArtifact, kGlobalTrustListArtifact,
                           kUserExceptionListArtifact, kUserTrustListArtifact}) {
    set[name] = Buffer(List(""));
  }
  set[kUserBlocklistArtifact] = Buffer(List(setup.userBlock));
  return set;
}

std::shared_ptr<PolicyConfig::FileScoreSection> Section(const Policy& setup) {
  auto section = std::make_shared<PolicyConfig::FileScoreSection>();
  section->production.detection = setup.mode != "off";
  section->production.prevention = setup.mode == "prevent";
  section->production.quarantineOnPrevention = setup.quarantine;
  section->production.userBlocklist = setup.userBlocklist;
  section->diagnostic.detection = setup.diagnostic;
  section->diagnostic.capture = true;
  section->scanRunningProcesses = true;
  section->onWriteScan = setup.onWriteScan;
  section->production.networkShares = setup.networkShares;
  return section;
}

std::string EntryMessage(const Quorvel::QuorvelMap& response, const std::string& action) {
  uint64_t count = 0;
  (void)response.GetVectorSize("actions", count);
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string name;
    std::string message;
    if (response.GetMapAt("actions", i, entry) == kStatusSuccess &&
        entry.GetString("name", name) == kStatusSuccess && name == action &&
        entry.GetString("message", message) == kStatusSuccess) {
      return message;
    }
  }
  return "";
}

std::string Text(const Quorvel::QuorvelMap& document, const std::string& path) {
  std::string out;
  (void)document.GetStringByPath(path, out);
  return out;
}

// The feature's set-up and tear-down, for fixtures of either kind.
class FileScoreHarness {
 protected:
  void StartFeature() {
    std::string tmpl = (fs::temp_directory_path() / "tk-filescore-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SimpleSqlConfig config;
    config.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
    config.key = "test database key";
    config.keepFiles = true;
    ASSERT_EQ(FileCache::OpenDatabase(config), kStatusSuccess);
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                     std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(image_.empty());
    // This process is in the test's own process cache, so the process
    // section never waits for a record.
    auto record = Events::Cache::ProcessCacheType::Create();
    record->SetPid(static_cast<uint32_t>(::getpid()));
    record->SetUniquePid("filescore-" + std::to_string(::getpid()));
    cache_ = std::make_unique<Events::Cache::ProcessCache>();
    ASSERT_EQ(cache_->AddProcess(static_cast<uint32_t>(::getpid()), record), kStatusSuccess);
    // The alert builders' host: this cache, no image facts, no services.
    scope_ = std::make_unique<tktest::AlertHostScope>(
        std::make_shared<tktest::TestAlertHost>(cache_.get()));
    PolicyLists::TEST_ResetAll();
    // Malware protection's host: the alerts sent are kept, no driver.
    UseHost(std::make_shared<tktest::RecordingFileScoreHost>());
    // The service's cron, not started: the feature's jobs are on it but
    // never run behind a test's back.
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Start(), kStatusSuccess);
  }
  void StopFeature() {
    Stop();
    Cron::Teardown();
    hostScope_.reset();
    scoreHost_.reset();
    PolicyLists::TEST_ResetAll();
    FileCache::CloseDatabase();
    scope_.reset();
    cache_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Quorvel::QuorvelMap Configure(const Policy& setup) {
    PolicyConfig::ArtifactMap artifacts = Artifacts(setup);
    Quorvel::QuorvelMap response;
    EXPECT_EQ(OnConfigure(Section(setup), artifacts, response), kStatusSuccess);
    return response;
  }

  // The PE fixture as `name`, with `tail` appended, written at `seconds`
  // and `nanoseconds`.
  WString WriteImage(const std::string& name, const std::string& tail = "",
                     time_t seconds = 1700000000, long nanoseconds = 0) {
    const std::string file = dir_ + "/" + name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << image_ << tail;
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    return winemu::DrivePathOfLinuxPath(file);
  }

  // Puts `host` in place of the feature's host for the rest of the test.
  void UseHost(std::shared_ptr<tktest::RecordingFileScoreHost> host) {
    hostScope_.reset();
    scoreHost_ = std::move(host);
    hostScope_ = std::make_unique<tktest::FileScoreHostScope>(scoreHost_);
  }
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> Sent() { return scoreHost_->Sent(); }

  std::string dir_;
  std::string image_;
  std::unique_ptr<Events::Cache::ProcessCache> cache_;
  std::unique_ptr<tktest::AlertHostScope> scope_;
  std::shared_ptr<tktest::RecordingFileScoreHost> scoreHost_;
  std::unique_ptr<tktest::FileScoreHostScope> hostScope_;
};

class FileScoreFeatureTest : public ::testing::Test, protected FileScoreHarness {
 protected:
  void SetUp() override { StartFeature(); }
  void TearDown() override { StopFeature(); }
};

}  // namespace
}  // namespace FileScore
