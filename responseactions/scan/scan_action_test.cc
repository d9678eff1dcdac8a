// The "scan" action over real trees in the sandbox, with a recording
// classifier: the start checks, the walk that never follows links, cancel,
// and a stop answered as interrupted at the next start.
#include "responseactions/scan/scan_action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "responseactions/feature_state.h"
#include "responseactions/response_actions_test_util.h"
#include "responseactions/transaction.h"
#include "testing/wait_for.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace Scan = ResponseActions::Scan;

// Records every path handed to classification; a test may hold the
// classifier inside its first call until it lets go.
class RecordingClassifier final : public Scan::Classifier {
 public:
  bool ExecutableDetectionEnabled() override { return true; }
  void ScanFileOnDemand(const WString& path) override {
    {
      // The lock covers only the append and is released before the hold below, so a test can call
      // Paths() while the worker is parked in this call.
      std::lock_guard<std::mutex> hold(lock_);
      paths_.push_back(winemu::Utf16ToUtf8(path));
    }
    // The wait also ends when the feature is stopping; without that, a stop during a held scan
    // would have to sit out the timeout of 60 seconds.
    if (hold_.load()) {
      entered_.store(true);
      (void)tktest::WaitFor([this] { return release_.load() || ResponseActions::IsStopping(); },
                            std::chrono::seconds(60));
    }
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> hold(lock_);
    return paths_;
  }
  std::atomic<bool> hold_{false};
  std::atomic<bool> entered_{false};
  std::atomic<bool> release_{false};

 private:
  std::mutex lock_;
  std::vector<std::string> paths_;
};

class ScanActionTest : public tkprobe::FeatureFixture {
 protected:
  // The tree holds three regular files at three depths, plus a link to a directory, a link to a
  // file and a link to nothing. A correct walk therefore reports exactly three paths.
  void SetUp() override {
    FeatureFixture::SetUp();
    std::filesystem::create_directories(root_ + "/tree/a/b");
    std::filesystem::create_directories(root_ + "/outside");
    WriteLinuxFile("tree/one.txt", "1");
    WriteLinuxFile("tree/a/two.bin", "2");
    WriteLinuxFile("tree/a/b/three.exe", "3");
    // Reachable from the tree only through dirlink, so its name in the recorded paths would show
    // that a directory link was descended into.
    WriteLinuxFile("outside/hidden.exe", "x");
    std::filesystem::create_symlink(root_ + "/outside", root_ + "/tree/a/dirlink");
    std::filesystem::create_symlink(root_ + "/tree/one.txt", root_ + "/tree/filelink");
    std::filesystem::create_symlink(root_ + "/missing", root_ + "/tree/dangling");
  }
  void TearDown() override {
    // The feature stops first, so the worker is done with the classifier before it is removed.
    // FeatureFixture::TearDown comes last because it takes away the clock and the sandbox.
    StopScanFeature();
    (void)Scan::SetClassifier(nullptr);
    FeatureFixture::TearDown();
  }

  // The feature with the real scan kind (no test kind in its slot).
  void StartScanFeature() {
    // The base StartFeature is not used, so started_ stays false and the base StopFeature does
    // nothing at teardown. StopScanFeature with its own flag does that work here.
    ASSERT_EQ(ResponseActions::Start(), kStatusSuccess);
    running_ = true;
    Configure();
  }
  void StopScanFeature() {
    // Makes a second call harmless: the interruption test stops the feature itself, and
    // RestartScanFeature and TearDown then stop it again.
    if (!running_) return;
    ResponseActions::Stop();
    Scan::Uninstall();
    running_ = false;
  }
  void RestartScanFeature() {
    StopScanFeature();
    ResponseActions::ResetForTesting();
    StartScanFeature();
  }

  std::string NewId() { return "scan-" + std::to_string(::getpid()) + "-" + std::to_string(++n_); }

  void Send(const std::string& id, const std::string& path) {
    WString wide;
    // Widens byte by byte, which is right for ASCII paths only.
    for (char c : path) wide.push_back(static_cast<char16_t>(c));
    const int64_t received = NowSeconds();
    Scan::HandleAction("scan", "c", id, received, wide);
  }

  // Gives the code only when exactly one response was sent. With none or several it returns text
  // such as "responses: 2", so a double answer fails the comparison and shows the count.
  std::string CodeOf(const std::string& id) {
    std::vector<Quorvel::QuorvelMap> sent = sent_->For(id);
    if (sent.size() != 1) return "responses: " + std::to_string(sent.size());
    std::string code;
    (void)sent[0].GetStringByPath("EndpointActions.data.output.content.code", code);
    return code;
  }

  std::string TransactionPathOf(const std::string& id) {
    std::string path;
    EXPECT_TRUE(winemu::DosPathToLinux(ResponseActions::TransactionDirectory("scan", id), &path));
    return path;
  }

  // Not installed by SetUp: a test that wants detection on calls SetClassifier itself, and the
  // others run with detection off.
  const std::shared_ptr<RecordingClassifier> classifier_ = std::make_shared<RecordingClassifier>();
  bool running_ = false;
  int n_ = 0;
};

TEST_F(ScanActionTest, OnlyRootedWindowsPathsAreAbsolute) {
  struct Case {
    const char16_t* path;
    bool absolute;
  };
  const Case cases[] = {
      {u"C:\\", true},         {u"c:/x", true},        {u"\\\\server\\share\\f", true},
      {u"\\\\?\\C:\\x", true}, {u"\\\\.\\pipe", true}, {u"\\??\\C:\\x", true},
      {u"C:", false},          {u"C:name", false},     {u"\\one", false},
      {u"relative\\x", false}, {u"", false},           {u"\\\\", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan::IsAbsolutePath(c.path), c.absolute) << winemu::Utf16ToUtf8(c.path);
  }
}

TEST_F(ScanActionTest, ParsingNeedsAPath) {
  Quorvel::QuorvelMap document;
  WString path;
  EXPECT_EQ(Scan::ParseAction(document, "scan", path), kStatusExternalFailure);
  Quorvel::QuorvelMap parameters;
  (void)document.SetMap("parameters", parameters);
  // The "parameters" map is present now but has no "path", which fails with the same status as the
  // missing map above.
  EXPECT_EQ(Scan::ParseAction(document, "scan", path), kStatusExternalFailure);
  Quorvel::QuorvelMap with_path;
  (void)with_path.SetString("path", "C:\\tree");
  Quorvel::QuorvelMap full;
  (void)full.SetMap("parameters", with_path);
  EXPECT_EQ(Scan::ParseAction(full, "scan", path), kStatusSuccess);
  EXPECT_EQ(path, WString(u"C:\\tree"));
  EXPECT_EQ(Scan::ParseAction(full, "other", path), kStatusInvalidInput);
}

// The three codes also fix the order of the checks: the form of the path, then its existence, and
// only then whether detection is on.
TEST_F(ScanActionTest, WithoutMalwareDetectionAnExistingPathIsRefusedAsDisabled) {
  StartScanFeature();
  const std::string disabled = NewId(), missing = NewId(), relative = NewId();
  Send(disabled, "C:\\tree");
  Send(missing, "C:\\nothing-here");
  Send(relative, "tree");
  ASSERT_TRUE(WaitForResponses(disabled));
  ASSERT_TRUE(WaitForResponses(missing));
  ASSERT_TRUE(WaitForResponses(relative));
  EXPECT_EQ(CodeOf(disabled), "ra_scan_error_disabled");
  EXPECT_EQ(CodeOf(missing), "ra_scan_error_not-found");
  EXPECT_EQ(CodeOf(relative), "ra_scan_error_invalid-input");
  EXPECT_TRUE(classifier_->Paths().empty());
}

TEST_F(ScanActionTest, TheWalkClassifiesEveryFileAndFollowsNoLink) {
  (void)Scan::SetClassifier(classifier_);
  StartScanFeature();
  const std::string id = NewId();
  Send(id, "C:\\tree");
  ASSERT_TRUE(WaitForResponses(id));
  EXPECT_EQ(CodeOf(id), "ra_scan_success_done");
  const std::vector<std::string> paths = classifier_->Paths();
  const std::set<std::string> got(paths.begin(), paths.end());
  // Comparing the sizes catches a file classified twice, which the set alone would hide.
  EXPECT_EQ(paths.size(), got.size());
  EXPECT_EQ(got, (std::set<std::string>{"C:\\tree\\one.txt", "C:\\tree\\a\\two.bin",
                                        "C:\\tree\\a\\b\\three.exe"}));
  // The directory goes right after the response.
  EXPECT_TRUE(tktest::WaitFor([&] { return !std::filesystem::exists(TransactionPathOf(id)); }));
}

// A transaction directory that cannot be made: refused as a failure, and
// the log names the scan and its id.
TEST_F(ScanActionTest, AScanWhoseDirectoryCannotBeMadeIsRefused) {
  (void)Scan::SetClassifier(classifier_);
  StartScanFeature();
  const std::string id = NewId();
  // Only the parent is made as a directory; a plain file then takes the transaction's own name.
  // CreateDirectoryW fails because the name exists, which Accept logs as code 0, hence the
  // "00000000" expected below.
  std::filesystem::create_directories(std::filesystem::path(TransactionPathOf(id)).parent_path());
  { std::ofstream(TransactionPathOf(id)) << "in the way"; }
  tktest::LogCapture capture(kLogError);
  Send(id, "C:\\tree");
  ASSERT_TRUE(WaitForResponses(id));
  EXPECT_EQ(CodeOf(id), "ra_scan_error_failure");
  EXPECT_EQ(
      capture.Count(kLogError, "Cannot create 'scan' transaction " + id + " directory 00000000"),
      1u);
  EXPECT_TRUE(classifier_->Paths().empty());
}

TEST_F(ScanActionTest, ASingleFileIsClassifiedOnce) {
  (void)Scan::SetClassifier(classifier_);
  StartScanFeature();
  const std::string id = NewId();
  Send(id, "C:\\tree\\a\\two.bin");
  ASSERT_TRUE(WaitForResponses(id));
  EXPECT_EQ(CodeOf(id), "ra_scan_success_done");
  EXPECT_EQ(classifier_->Paths(), std::vector<std::string>{"C:\\tree\\a\\two.bin"});
}

TEST_F(ScanActionTest, CancelEndsTheWalkAndAnswersTheQueuedScanAtOnce) {
  classifier_->hold_.store(true);
  (void)Scan::SetClassifier(classifier_);
  StartScanFeature();
  const std::string walking = NewId(), queued = NewId();
  Send(walking, "C:\\tree");
  // Waiting until the first scan is inside the classifier makes sure it is the head of the list
  // and the second one is queued behind it.
  ASSERT_TRUE(tktest::WaitFor([&] { return classifier_->entered_.load(); }));
  Send(queued, "C:\\tree");
  // The queued scan is not the head, so Cancel answers and removes it on this thread while the
  // worker is still held.
  EXPECT_EQ(ResponseActions::CancelAction(queued, false, "cancel-1"), kStatusCanceled);
  ASSERT_TRUE(WaitForResponses(queued));
  EXPECT_EQ(CodeOf(queued), "ra_scan_error_canceled");
  // For the head only the flag is set. Once released, the walk sees it at the next entry and
  // stops, so one path is recorded; two more files always follow the first, so the walk cannot run
  // out before the check.
  EXPECT_EQ(ResponseActions::CancelAction(walking, false, "cancel-2"), kStatusCanceled);
  classifier_->release_.store(true);
  ASSERT_TRUE(WaitForResponses(walking));
  EXPECT_EQ(CodeOf(walking), "ra_scan_error_canceled");
  std::string canceled_id;
  (void)sent_->For(walking)[0].GetStringByPath("EndpointActions.data.output.content.canceled_id",
                                               canceled_id);
  EXPECT_EQ(canceled_id, "cancel-2");
  EXPECT_EQ(classifier_->Paths().size(), 1u);
}

TEST_F(ScanActionTest, AFullListAnswersQueueQuota) {
  classifier_->hold_.store(true);
  (void)Scan::SetClassifier(classifier_);
  section_change_ = [](PolicyConfig::ResponseActionsSection& section) {
    // One place, taken by the running scan, because a transaction leaves the list only after it
    // has been finished.
    section.scanMaxPendingActions = 1;
  };
  StartScanFeature();
  const std::string walking = NewId(), refused = NewId();
  Send(walking, "C:\\tree");
  ASSERT_TRUE(tktest::WaitFor([&] { return classifier_->entered_.load(); }));
  // The scan being walked is still held: the list is full.
  Send(refused, "C:\\tree");
  ASSERT_TRUE(WaitForResponses(refused));
  EXPECT_EQ(CodeOf(refused), "ra_scan_error_queue-quota");
  classifier_->release_.store(true);
  ASSERT_TRUE(WaitForResponses(walking));
  EXPECT_EQ(CodeOf(walking), "ra_scan_success_done");
}

TEST_F(ScanActionTest, ARoomlessListIsTheAnswerBeforeDisabledDetection) {
  // No classifier: detection is off, and no scan is let in at all.
  section_change_ = [](PolicyConfig::ResponseActionsSection& section) {
    // With a limit of 0 the test "0 >= 0" already refuses the first scan, before detection is
    // asked about.
    section.scanMaxPendingActions = 0;
  };
  StartScanFeature();
  const std::string id = NewId();
  Send(id, "C:\\tree");
  ASSERT_TRUE(WaitForResponses(id));
  EXPECT_EQ(CodeOf(id), "ra_scan_error_queue-quota");
}

TEST_F(ScanActionTest, AStopDuringTheWalkIsAnsweredAsInterruptedAtTheNextStart) {
  classifier_->hold_.store(true);
  (void)Scan::SetClassifier(classifier_);
  StartScanFeature();
  const std::string id = NewId();
  Send(id, "C:\\tree");
  ASSERT_TRUE(tktest::WaitFor([&] { return classifier_->entered_.load(); }));
  // The stop frees the held classifier and the walk returns kStatusShuttingDown. The worker then
  // leaves without finishing the transaction, so no response is sent and the state file stays.
  StopScanFeature();
  EXPECT_TRUE(sent_->For(id).empty());
  EXPECT_TRUE(std::filesystem::exists(TransactionPathOf(id) + "/state.json"));
  // Lets a scan run through after the restart, so that a wrongly resumed one would show as
  // "success_done" instead of hanging.
  classifier_->hold_.store(false);
  RestartScanFeature();
  ASSERT_TRUE(WaitForResponses(id));
  EXPECT_EQ(CodeOf(id), "ra_scan_error_processing-interrupted");
  EXPECT_TRUE(tktest::WaitFor([&] { return !std::filesystem::exists(TransactionPathOf(id)); }));
}

}  // namespace
