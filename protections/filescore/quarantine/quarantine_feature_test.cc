// Malware protection with the quarantine store, as the service runs them:
// a file the on-demand scan convicts in prevention is quarantined and its
// alert comes back with "quarantine_result" true; its sample is its
// original bytes; once the user exception list covers its SHA-256, the
// configuration pass brings it back and reports "endpoint_unquarantine".
#include "protections/filescore/quarantine/quarantine_feature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/logging/log_capture_test_util.h"
#include "core/time/cron.h"
#include "document/text/text_conversion.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "fileinfo/file/file_cache.h"
#include "platform/install_layout.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/protection/file_score_settings.h"
#include "protections/filescore/driver_message_test_util.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_host_test_util.h"
#include "protections/filescore/kernel_handlers.h"
#include "protections/filescore/model/model_builder.h"
#include "protections/filescore/process_verdict.h"
#include "protections/filescore/quarantine/quarantine_test_util.h"
#include "rules/alerts/alerts_test_util.h"
#include "testing/folder_swapper.h"

namespace tkquarantine {
namespace {

std::string Base64(const std::string& bytes) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(bytes.data(), bytes.size(), out), kStatusSuccess);
  return out;
}

std::string List(const std::string& sha256) {
  if (sha256.empty()) return R"({"entries":[]})";
  return R"({"entries":[{"type":"simple","id":"allow","entries":[{"type":"exact",)"
         R"("field":"file.hash.sha256","operator":"included","value":")" +
         sha256 + R"("}]}]})";
}

PolicyConfig::ArtifactMap Artifacts() {
  std::string ngram;
  for (int i = 0; i < 256; ++i) ngram += (i ? "\n" : "") + Base64("pattern-" + std::to_string(i));
  const std::string model = Classifier::ModelBuilder::OneLeaf(Classifier::LeafSumFor(0.1f));
  PolicyConfig::ArtifactMap set;
  set[FileScore::kProductionModelArtifact] = Buffer(
      R"({"identifier":"quarantine-test","version":"1","model_data":")" + Base64(model) +
      R"(","ngram_model":{"model_data":")" + Base64(ngram) + R"("},"thresholds":{"normal":0.5}})");
  for (const char* name :
       {FileScore::kProductionExceptionListArtifact, FileScore::kProductionBlocklistArtifact,
        FileScore::kGlobalExceptionListArtifact, FileScore::kGlobalTrustListArtifact,
        FileScore::kUserExceptionListArtifact, FileScore::kUserTrustListArtifact,
        FileScore::kUserBlocklistArtifact}) {
    set[name] = Buffer(std::string(List("")));
  }
  Quorvel::QuorvelMap signatures;
  (void)signatures.SetString("version", "3");
  Quorvel::QuorvelMap rule;
  (void)rule.SetStringList("scan_context", {"file"});
  (void)rule.SetStringList("arch_context", {"x86_64", "ARM64"});
  (void)rule.SetString(
      "yara_rule_data",
      R"(rule Test_Marker { strings: $m = "quarantine-test-marker" condition: $m })");
  (void)signatures.AppendMap("yara_rules", rule);
  set[FileScore::kProductionSignatureArtifact] = Buffer(signatures.ToJsonString());
  return set;
}

// Malware protection's host as the program's answers for the quarantine:
// the store's answers from the published manager. The alerts malware
// protection sends itself are kept; a rollback, asked for only while
// `rollbackEnabled`, is recorded with the number of alerts sent before it.
class QuarantiningHost : public tktest::RecordingFileScoreHost {
 public:
  struct Rollback {
    uint64_t pid;
    bool production;
    bool quarantined;  // the alert carried its quarantine result
    size_t sentBefore;
  };
  NimboStatus Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>& alert, uint64_t, uint64_t,
                         bool prevented_already) override {
    const NimboStatus queued_status = ::Quarantine::QueueConviction(alert, prevented_already);
    if (queued_status == kStatusSuccess) queued.fetch_add(1);
    return queued_status;
  }
  NimboStatus ExtractQuarantineSample(const WString& path, const WString& destination,
                                      WString& entry_path,
                                      std::vector<std::string>& hashes) override {
    return ::Quarantine::ExtractSample(path, destination, entry_path, hashes);
  }
  void AfterConfigure() override { ::Quarantine::RestoreExcepted(); }
  bool MalwareRollbackEnabled() override { return rollbackEnabled.load(); }
  NimboStatus RollbackForAlert(uint64_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                               bool production) override {
    bool result = false;
    const bool quarantined =
        alert->GetBoolByPath("file.Ext.quarantine_result", result) == kStatusSuccess && result;
    const size_t sent = SentCount();
    std::lock_guard<std::mutex> hold(rollbackLock);
    rollbacks.push_back({pid, production, quarantined, sent});
    return kStatusSuccess;
  }

  std::atomic<bool> rollbackEnabled{false};
  std::atomic<int> queued{0};  // convictions handed to the quarantine
  std::mutex rollbackLock;
  std::vector<Rollback> rollbacks;
};

class QuarantineFeatureTest : public QuarantineFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(YaraLib::CreateEngine(), kStatusSuccess); }
  void SetUp() override {
    QuarantineFixture::SetUp();
    if (IsSkipped()) return;
    SimpleSqlConfig config;
    config.path = winemu::DrivePathOfLinuxPath(root_ + "/cache.db");
    config.key = "test database key";
    config.keepFiles = true;
    ASSERT_EQ(FileCache::OpenDatabase(config), kStatusSuccess);
    cache_ = std::make_unique<Events::Cache::ProcessCache>();
    auto record = Events::Cache::ProcessCacheType::Create();
    record->SetPid(static_cast<uint32_t>(::getpid()));
    record->SetUniquePid("quarantine-feature-" + std::to_string(::getpid()));
    ASSERT_EQ(cache_->AddProcess(static_cast<uint32_t>(::getpid()), record), kStatusSuccess);
    // The alert builders' host: this cache, no image facts, no services.
    scope_ = std::make_unique<tktest::AlertHostScope>(
        std::make_shared<tktest::TestAlertHost>(cache_.get()));
    PolicyLists::TEST_ResetAll();
    host_ = std::make_shared<QuarantiningHost>();
    hostScope_ = std::make_unique<tktest::FileScoreHostScope>(host_);
    // The service's cron, not started: the feature's jobs never run here.
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(FileScore::Start(), kStatusSuccess);
    started_ = true;
    auto section = std::make_shared<PolicyConfig::FileScoreSection>();
    section->production.detection = true;
    section->production.prevention = true;
    section->production.quarantineOnPrevention = true;
    PolicyConfig::ArtifactMap artifacts = Artifacts();
    Quorvel::QuorvelMap response;
    ASSERT_EQ(FileScore::OnConfigure(section, artifacts, response), kStatusSuccess);
  }
  void TearDown() override {
    if (started_) FileScore::Stop();
    Cron::Teardown();
    hostScope_.reset();
    PolicyLists::TEST_ResetAll();
    FileCache::CloseDatabase();
    scope_.reset();
    cache_.reset();
    QuarantineFixture::TearDown();
  }

  // Prevention with quarantine, and written files scanned as well.
  void ScanWrittenFiles() {
    auto section = std::make_shared<PolicyConfig::FileScoreSection>();
    section->production.detection = true;
    section->production.prevention = true;
    section->production.quarantineOnPrevention = true;
    section->onWriteScan = true;
    PolicyConfig::ArtifactMap artifacts = Artifacts();
    Quorvel::QuorvelMap response;
    ASSERT_EQ(FileScore::OnConfigure(section, artifacts, response), kStatusSuccess);
  }

  // The driver's report of a marked executable this process created.
  static void ReportWritten(const WString& path) {
    WString native;
    ASSERT_TRUE(winemu::DosPathToDevicePath(path, &native));
    const std::vector<uint8_t> body =
        tktest::FileChangeBody(native, {.type = wire::ASYNC_LOCAL_FILE,
                                        .operation = wire::kFileCreated,
                                        .pid = static_cast<uint32_t>(::getpid()),
                                        .executableMark = true});
    FileScore::OnFileEventMessage(body.data(), reinterpret_cast<uint64_t>(&FileScore::GetState()));
  }

  std::unique_ptr<Events::Cache::ProcessCache> cache_;
  std::unique_ptr<tktest::AlertHostScope> scope_;
  // The alerts malware protection sent itself (not through the quarantine).
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> Direct() { return host_->Sent(); }
  std::shared_ptr<QuarantiningHost> host_;
  std::unique_ptr<tktest::FileScoreHostScope> hostScope_;
  bool started_ = false;
};

TEST_F(QuarantineFeatureTest, AConvictedFileIsQuarantinedAndComesBackOnceItsDigestIsAllowed) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  const std::string bytes = image + "quarantine-test-marker";
  const WString path = u"C:\\dir\\name.exe";
  WriteFile(path, bytes);
  EXPECT_EQ(FileScore::ScanFileOnDemand(path), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == 1; }));
  EXPECT_TRUE(Direct().empty()) << "the quarantine sends the alert";
  const auto alert = captured_.Alert(0);
  bool result = false;
  ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", result), kStatusSuccess);
  EXPECT_TRUE(result);
  std::string stored;
  ASSERT_EQ(alert->GetStringByPath("file.Ext.quarantine_path", stored), kStatusSuccess);
  EXPECT_EQ(stored.rfind("C:\\.viraruvurur\\", 0), 0u) << stored;
  std::string message;
  ASSERT_EQ(alert->GetStringByPath("message", message), kStatusSuccess);
  EXPECT_EQ(message, "Malware Prevention Alert: Test_Marker");
  EXPECT_FALSE(Exists(path));

  // Get-file's road: the stored file's sample is the original bytes.
  WString entry;
  std::vector<std::string> hashes;
  ASSERT_EQ(FileScore::ExtractQuarantineSample(W(stored), u"C:\\sample.bin", entry, hashes),
            kStatusSuccess);
  EXPECT_EQ(ReadFile(u"C:\\sample.bin"), bytes);
  EXPECT_EQ(entry, path);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[2], Sha256(bytes));

  // A configuration pass without an exception keeps it, as does one whose
  // global exception list covers it; with the user's, it returns.
  host_->AfterConfigure();
  EXPECT_FALSE(Exists(path));
  auto global = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(global->FromJson(List(Sha256(bytes)), 0), kStatusSuccess);
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(nullptr, global), kStatusSuccess);
  host_->AfterConfigure();
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(captured_.events.empty());
  auto user = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(user->FromJson(List(Sha256(bytes)), 0), kStatusSuccess);
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(user, nullptr), kStatusSuccess);
  host_->AfterConfigure();
  EXPECT_EQ(ReadFile(path), bytes);
  ASSERT_EQ(captured_.events.size(), 1u);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(event.FromJson(captured_.events[0], 0), kStatusSuccess);
  std::string text;
  ASSERT_EQ(event.GetStringByPath("event.action", text), kStatusSuccess);
  EXPECT_EQ(text, "endpoint_unquarantine");
  ASSERT_EQ(event.GetStringByPath("event.outcome", text), kStatusSuccess);
  EXPECT_EQ(text, "success");
  EXPECT_TRUE(Items().empty());
}

// The file road's conviction of a file on the host's own file systems (Z:):
// on a volume that can hold a store it is quarantined there; on one that
// cannot (read-only) the quarantine fails, and its alert says why at once,
// even while another open of the file (which would make the quarantine try
// again for 20 s) is still there.
TEST_F(QuarantineFeatureTest, AWrittenHostFileConvictedIsQuarantinedOnItsVolumeOrSaysWhyNot) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  ASSERT_NO_FATAL_FAILURE(ScanWrittenFiles());
  struct Case {
    std::string name;
    bool readOnly;
    std::string message;  // a part of "quarantine_message"
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a writable volume", false, "Success", "success"},
      {"a read-only volume", true, "file system (tmpfs) is mounted read-only", "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume volume;
    ASSERT_TRUE(volume.mounted());
    const std::string linux = volume.point() + "/name.exe";
    std::ofstream(linux, std::ios::binary) << image << "quarantine-test-marker";
    if (c.readOnly) {
      ASSERT_TRUE(volume.MakeReadOnly());
    }
    const WString path = volume.DrivePath("name.exe");
    winemu::HANDLE other = winemu::INVALID_HANDLE_VALUE;
    if (c.readOnly) {
      other = winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ, 7, nullptr,
                                  winemu::OPEN_EXISTING, 0, nullptr);
      ASSERT_TRUE(winemu::IsValidHandleValue(other));
    }
    const size_t before = captured_.AlertCount();
    ReportWritten(path);
    const bool alerted = tktest::WaitFor([&] { return captured_.AlertCount() == before + 1; },
                                         std::chrono::seconds(10));
    if (c.readOnly) (void)winemu::CloseHandle(other);
    ASSERT_TRUE(alerted);
    EXPECT_TRUE(Direct().empty());
    const auto alert = captured_.Alert(before);
    std::string text;
    ASSERT_EQ(alert->GetStringByPath("file.Ext.quarantine_message", text), kStatusSuccess);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    ASSERT_EQ(alert->GetStringByPath("event.outcome", text), kStatusSuccess);
    EXPECT_EQ(text, c.outcome);
    ASSERT_EQ(alert->GetStringByPath("event.action", text), kStatusSuccess);
    EXPECT_EQ(text, "creation");
    EXPECT_EQ(std::filesystem::exists(linux), c.readOnly) << "moved only where a store can be";
    if (!c.readOnly) {
      ASSERT_EQ(alert->GetStringByPath("file.Ext.quarantine_path", text), kStatusSuccess);
      EXPECT_EQ(text.rfind(N(volume.DrivePath(".viraruvurur")), 0), 0u) << text;
    }
  }
}

// A convicted file comes back with the times its writer left, on either
// road to its conviction: none of the agent's reads of it (the scan's
// open, its digests, the image's parse, the quarantine's copy, the restore
// pass) moves its access time, on a volume where every read would.
TEST_F(QuarantineFeatureTest, ARestoredFileKeepsTheAccessTimeItsWriterLeft) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  ASSERT_NO_FATAL_FAILURE(ScanWrittenFiles());
  TestVolume volume(MS_STRICTATIME);
  ASSERT_TRUE(volume.mounted());
  const timespec accessed = {1500000000, 123456789};
  const timespec written = {1600000000, 987654321};
  for (const bool on_demand : {true, false}) {
    SCOPED_TRACE(on_demand ? "an on-demand scan" : "the file road");
    const std::string name = on_demand ? "demand.exe" : "written.exe";
    const std::string linux = volume.point() + "/" + name;
    const std::string bytes = image + "quarantine-test-marker" + name;
    std::ofstream(linux, std::ios::binary) << bytes;
    const timespec times[2] = {accessed, written};
    ASSERT_EQ(utimensat(AT_FDCWD, linux.c_str(), times, 0), 0);
    const WString path = volume.DrivePath(name);
    const size_t before = captured_.AlertCount();
    if (on_demand) {
      EXPECT_EQ(FileScore::ScanFileOnDemand(path), kStatusSuccess);
    } else {
      ASSERT_NO_FATAL_FAILURE(ReportWritten(path));
    }
    ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == before + 1; },
                                std::chrono::seconds(10)));
    bool result = false;
    ASSERT_EQ(captured_.Alert(before)->GetBoolByPath("file.Ext.quarantine_result", result),
              kStatusSuccess);
    ASSERT_TRUE(result);
    ASSERT_FALSE(std::filesystem::exists(linux));
    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->savedAccessTimeNs,
              static_cast<int64_t>(accessed.tv_sec) * 1000000000 + accessed.tv_nsec)
        << "the times kept are the writer's";

    auto user = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(user->FromJson(List(Sha256(bytes)), 0), kStatusSuccess);
    ASSERT_EQ(Exceptionlist::LoadExceptionLists(user, nullptr), kStatusSuccess);
    host_->AfterConfigure();
    struct stat st {};
    ASSERT_EQ(stat(linux.c_str(), &st), 0) << "restored";
    EXPECT_EQ(st.st_atim.tv_sec, accessed.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, accessed.tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, written.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, written.tv_nsec);
    EXPECT_TRUE(Items().empty());
  }
}

// The manager Quarantine::Start makes: its result alert asks for the
// production rollback of the convicted file's process before it is sent,
// and only while the rollback feature's production file rollback is on.
TEST_F(QuarantineFeatureTest, StartsAManagerWhoseResultIsRolledBackFirstWhileRollbackIsOn) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  manager_->Stop();
  QuarantineManager::Publish(nullptr);
  manager_.reset();
  std::string state;
  ASSERT_TRUE(winemu::DosPathToLinux(InstallLib::GetStateDirectoryPath(), &state));
  std::filesystem::create_directories(state);
  ASSERT_EQ(Quarantine::Start(), kStatusSuccess);
  std::vector<QuarantiningHost::Rollback>& rollbacks = host_->rollbacks;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "rollback on" : "rollback off");
    host_->rollbackEnabled = on;
    const size_t sent = Direct().size();
    const WString path = on ? u"C:\\dir\\on.exe" : u"C:\\dir\\off.exe";
    WriteFile(path, image + "quarantine-test-marker" + (on ? "1" : "0"));
    EXPECT_EQ(FileScore::ScanFileOnDemand(path), kStatusSuccess);
    ASSERT_TRUE(tktest::WaitFor([&] { return Direct().size() == sent + 1; }));
    {
      std::string message;
      (void)Direct().back()->GetStringByPath("file.Ext.quarantine_message", message);
      EXPECT_EQ(message, "Success");
    }
    EXPECT_FALSE(Exists(path));
    std::lock_guard<std::mutex> hold(host_->rollbackLock);
    ASSERT_EQ(rollbacks.size(), on ? 1u : 0u);
    if (!on) continue;
    EXPECT_EQ(rollbacks[0].pid, static_cast<uint64_t>(::getpid()));
    EXPECT_TRUE(rollbacks[0].production);
    EXPECT_TRUE(rollbacks[0].quarantined);
    EXPECT_EQ(rollbacks[0].sentBefore, sent) << "the rollback runs before the alert is sent";
  }
  Quarantine::Stop();
}

// A convicted creation that prevention refuses is prevented whatever the
// quarantine does next: when the quarantine of the image fails (a file of a
// read-only volume, where no store is made), the alert tells that failure
// in its quarantine fields but keeps the outcome "success" and risk score
// 73 of the refusal.
TEST_F(QuarantineFeatureTest, ARefusedCreationWhoseQuarantineFailsStaysPrevented) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  std::ofstream(volume.point() + "/started.exe", std::ios::binary)
      << image << "quarantine-test-marker";
  ASSERT_TRUE(volume.MakeReadOnly());
  const WString path = volume.DrivePath("started.exe");
  tktest::ProcessImageFields fields;
  fields.pid = static_cast<uint32_t>(::getpid());
  std::vector<uint8_t> body = tktest::ProcessImageBody(path, fields);
  KernelComms::SyncMessageArgs args;
  args.message = body.data();
  args.verdict = -77;
  void* out = nullptr;
  ASSERT_EQ(FileScore::OnProcessMessage(&FileScore::GetState(), &args, &out), kStatusSuccess);
  EXPECT_EQ(args.verdict, 0) << "the creation is refused";
  const bool alerted =
      tktest::WaitFor([&] { return captured_.AlertCount() == 1; }, std::chrono::seconds(10));
  ASSERT_TRUE(alerted);
  EXPECT_TRUE(Direct().empty()) << "the quarantine sends the alert";
  const auto alert = captured_.Alert(0);
  std::string text;
  ASSERT_EQ(alert->GetStringByPath("event.action", text), kStatusSuccess);
  EXPECT_EQ(text, "execution");
  bool quarantined = true;
  ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", quarantined), kStatusSuccess);
  EXPECT_FALSE(quarantined);
  ASSERT_EQ(alert->GetStringByPath("file.Ext.quarantine_message", text), kStatusSuccess);
  EXPECT_NE(text.find("is mounted read-only"), std::string::npos) << text;
  ASSERT_EQ(alert->GetStringByPath("event.outcome", text), kStatusSuccess);
  EXPECT_EQ(text, "success");
  uint64_t risk = 0;
  uint64_t severity = 0;
  ASSERT_EQ(alert->GetU64ByPath("event.risk_score", risk), kStatusSuccess);
  ASSERT_EQ(alert->GetU64ByPath("event.severity", severity), kStatusSuccess);
  EXPECT_EQ(risk, 73u);
  EXPECT_EQ(severity, 73u);
}

// What an unprivileged user tries once its programs are convicted: it
// exchanges their folder, over and over, with a link to a folder of
// root's holding root files of the same names. Every convicted file is
// still quarantined (a try that meets the link is made again, and the
// move goes from the folder the file was found in), and no root file is
// read into the store, moved or changed. The convictions are queued while
// the store is busy, so that every quarantine tries its file while the
// user swaps.
TEST_F(QuarantineFeatureTest, EveryConvictedFileIsQuarantinedWhileAUserSwapsItsFolderForALink) {
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                   std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(image.empty());
  ASSERT_NO_FATAL_FAILURE(ScanWrittenFiles());
  // Root's folder on the user's own volume, or on another, read-only one
  // (where no store can be made).
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "root's folder on another, read-only volume" : "on the same volume");
    TestVolume volume;
    TestVolume other;
    ASSERT_TRUE(volume.mounted() && other.mounted());
    const std::string top = volume.point();
    const std::string root_dir = elsewhere ? other.point() + "/rootdir" : top + "/rootdir";
    const size_t alerts_before = captured_.AlertCount();
    const int queued_before = host_->queued.load();
    const uid_t user = tktest::kUnprivilegedUid;
    ASSERT_EQ(chmod(std::filesystem::path(top).parent_path().c_str(), 0755), 0);
    for (const char* folder : {"/u", "/u/d"}) {
      ASSERT_EQ(mkdir((top + folder).c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir(root_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown((top + "/u").c_str(), user, user), 0);
    ASSERT_EQ(chown((top + "/u/d").c_str(), user, user), 0);
    constexpr int kFiles = 16;
    auto name_of = [](int i) { return "ev" + std::to_string(i) + ".exe"; };
    std::vector<std::string> bytes;
    const int folder = open((top + "/u/d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (int i = 0; i < kFiles; ++i) {
      const std::string root_file = root_dir + "/" + name_of(i);
      std::ofstream(root_file, std::ios::binary) << "root's own file";
      ASSERT_EQ(chmod(root_file.c_str(), 0444), 0);
      // The user's program writes through its descriptor of its folder.
      bytes.push_back(image + "quarantine-test-marker" + std::to_string(i));
      const int made = openat(folder, name_of(i).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(made, 0);
      ASSERT_EQ(write(made, bytes[i].data(), bytes[i].size()),
                static_cast<ssize_t>(bytes[i].size()));
      ASSERT_EQ(fchown(made, user, user), 0);
      close(made);
    }
    close(folder);
    if (elsewhere) {
      ASSERT_TRUE(other.MakeReadOnly());
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, root_dir.c_str(),
                                IN_CREATE | IN_MOVE | IN_ATTRIB | IN_MODIFY | IN_DELETE | IN_OPEN),
              0);
    tktest::LogCapture log(kLogDebug);
    auto tried = [&] {
      return log.Count(kLogDebug, "Quarantine Successful for") +
             log.Count(kLogDebug, "Quarantine failed for") +
             log.Count(kLogDebug, "A link is on the way to") +
             log.Count(kLogDebug, "Sharing violation occurred for");
    };
    {
      std::optional<Mutex::LockGuard> busy;
      busy.emplace(manager_->OperationLock());
      for (int i = 0; i < kFiles; ++i) {
        ASSERT_NO_FATAL_FAILURE(ReportWritten(volume.DrivePath("u/d/" + name_of(i))));
      }
      ASSERT_TRUE(tktest::WaitFor([&] { return host_->queued.load() == queued_before + kFiles; },
                                  std::chrono::seconds(30)));
      tktest::FolderSwapper swapper(top + "/u/d", top + "/u/s", root_dir);
      ASSERT_TRUE(swapper.WaitUntilSwapping());
      busy.reset();
      // Every file tried once while the names change under it.
      ASSERT_TRUE(tktest::WaitFor([&] { return tried() >= kFiles; }, std::chrono::seconds(30)));
      EXPECT_TRUE(swapper.Stop());
    }
    ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == alerts_before + kFiles; },
                                std::chrono::seconds(60)));
    for (size_t i = 0; i < kFiles; ++i) {
      const auto alert = captured_.Alert(alerts_before + i);
      bool result = false;
      std::string message;
      (void)alert->GetStringByPath("file.Ext.quarantine_message", message);
      ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", result), kStatusSuccess);
      EXPECT_TRUE(result) << message;
    }
    char events[4096];
    EXPECT_LE(read(watch, events, sizeof(events)), 0) << "root's folder was opened or changed";
    close(watch);
    for (int i = 0; i < kFiles; ++i) {
      const std::string root_file = root_dir + "/" + name_of(i);
      struct stat st {};
      ASSERT_EQ(lstat(root_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0444u) << root_file;
      EXPECT_EQ(st.st_uid, 0u) << root_file;
      EXPECT_EQ(ReadFile(winemu::DrivePathOfLinuxPath(root_file)), "root's own file");
      EXPECT_FALSE(std::filesystem::exists(top + "/u/d/" + name_of(i))) << "left to the user";
    }
    std::vector<std::string> stored;
    for (const auto& item : Items()) {
      if (item->quarantinePath.rfind(volume.DrivePath(""), 0) != 0) continue;
      stored.push_back(item->recordedHashes.sha256.empty() ? item->GetRecordedHashes().sha256
                                                           : item->recordedHashes.sha256);
    }
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> convicted;
    for (const std::string& b : bytes) convicted.push_back(Sha256(b));
    std::sort(convicted.begin(), convicted.end());
    EXPECT_EQ(stored, convicted) << "the store holds the user's files, each once";
  }
}

}  // namespace
}  // namespace tkquarantine
