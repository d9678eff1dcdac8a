// The execute work group end to end: real commands through the interpreter
// stand-in, archives uploaded to the test file-API server and read back,
// the refusals at start, cancel in each list, and the resume of every
// stored state after a restart.
#include "responseactions/command/execute_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "platform/install_layout.h"
#include "responseactions/command/execute_run.h"
#include "responseactions/command/execute_test_util.h"
#include "responseactions/fileapi/file_api_settings_test_util.h"
#include "responseactions/response_actions_test_util.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/test_certificates.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using ResponseActions::Execute::ExecuteKind;
using ResponseActions::Execute::Transaction;
using tkprobe::CodeOf;

constexpr char kApiKey[] = "execute-test-key";

std::string Field(const Quorvel::QuorvelMap& document, const std::string& key) {
  std::string value;
  (void)document.GetStringByPath("EndpointActions.data.output.content." + key, value);
  return value;
}

class ExecuteKindTest : public tkprobe::FeatureFixture {
 protected:
  void SetUp() override {
    FeatureFixture::SetUp();
    tkexec::InstallLauncher();
    tkexec::PlaceInterpreter();
    tktest::FileApiPeer::Options options;
    options.api_key = kApiKey;
    options.chunk_size = 65536;
    options.store_dir = root_ + "/server";
    fs::create_directories(options.store_dir);
    peer_.emplace(options);
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    StopFeature();
    peer_.reset();
    (void)ResponseActions::Execute::SetChildLauncher(nullptr);
    FeatureFixture::TearDown();
  }

  void Begin() {
    StartFeature();
    PointAtPeer();
  }
  void PointAtPeer() {
    ASSERT_EQ(tkfileapi::PointSettingsAt({peer_->BaseUrl()}, kApiKey), kStatusSuccess);
  }
  std::shared_ptr<ExecuteKind> Kind() {
    ResponseActions::KindQueue& queue = ResponseActions::Queue(ResponseActions::Kind::kExecute);
    Mutex::LockGuard hold(queue.lock);
    return std::static_pointer_cast<ExecuteKind>(queue.ops);
  }
  // The default time-out is a day of the pumped manual clock, so that a
  // command meant to finish is never cut short on a loaded machine; the
  // time-out tests give their own.
  void Execute(const std::string& id, const std::string& command, uint64_t timeout = 86400) {
    ResponseActions::ActionRequest action;
    action.command = "execute";
    action.actionId = id;
    action.comment = "comment of " + id;
    action.receivedAt = NowSeconds();
    ResponseActions::Execute::Request request;
    request.command = command;
    request.timeout = timeout;
    Kind()->StartTransaction(action, request);
  }
  Quorvel::QuorvelMap Response(const std::string& id) {
    EXPECT_TRUE(WaitForResponses(id));
    auto sent = sent_->For(id);
    return sent.empty() ? Quorvel::QuorvelMap() : std::move(sent.front());
  }
  std::string ExecuteDirectory(const std::string& id) {
    std::string path;
    EXPECT_TRUE(
        winemu::DosPathToLinux(ResponseActions::TransactionDirectory("execute", id), &path));
    return path;
  }

  std::optional<tktest::FileApiPeer> peer_;
};

TEST_F(ExecuteKindTest, ACommandIsAnsweredWithItsOutputAndTheArchiveReachesTheServer) {
  Begin();
  Execute("exec-flow-1", "echo hello; echo oops >&2; exit 4");
  const Quorvel::QuorvelMap response = Response("exec-flow-1");
  EXPECT_EQ(CodeOf(response), "ra_execute_success_done");
  EXPECT_EQ(Field(response, "stdout"), "hello\n");
  EXPECT_EQ(Field(response, "stderr"), "oops\n");
  EXPECT_EQ(Field(response, "shell"), "cmd.exe");
  int64_t code = 0;
  EXPECT_EQ(response.GetS64ByPath("EndpointActions.data.output.content.shell_code", code),
            kStatusSuccess);
  EXPECT_EQ(code, 4);

  const auto uploads = peer_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Field(response, "output_file_id"), uploads[0].id);
  ASSERT_TRUE(uploads[0].finished);
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error;
  ASSERT_TRUE(peer_->ReadArchive(uploads[0].archive_path, entries, error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"stdout", "hello\n"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"stderr", "oops\n"}));
  EXPECT_EQ(entries[2].first, "upload.info");
  std::string unzipped;
  ASSERT_TRUE(peer_->UnzipEntry(uploads[0].archive_path, "stdout", unzipped));
  EXPECT_EQ(unzipped, "hello\n");
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(ExecuteDirectory("exec-flow-1")); }));
}

TEST_F(ExecuteKindTest, ATimedOutCommandIsAnsweredWithoutAnUpload) {
  Begin();
  Execute("exec-flow-2", "sleep 600", 2);
  const Quorvel::QuorvelMap response = Response("exec-flow-2");
  EXPECT_EQ(CodeOf(response), "ra_execute_error_processing-timeout");
  EXPECT_EQ(Field(response, "stdout"), "");
  EXPECT_TRUE(peer_->Uploads().empty());
}

TEST_F(ExecuteKindTest, RefusalsAtStartAreAnsweredAtOnce) {
  Begin();
  const std::pair<const char*, const char*> refused[] = {
      {"exec-refuse-1", ""},
      {"exec-refuse-2", "echo \xC3"},
  };
  for (const auto& [id, command] : refused) {
    Execute(id, command);
    EXPECT_EQ(CodeOf(Response(id)), "ra_execute_error_failure") << id;
    EXPECT_FALSE(fs::exists(ExecuteDirectory(id)));
  }
  // A time-out of 0 is taken, and the run fails.
  Execute("exec-refuse-3", "echo never", 0);
  EXPECT_EQ(CodeOf(Response("exec-refuse-3")), "ra_execute_error_processing");
}

TEST_F(ExecuteKindTest, APlainCancelOfARunningCommandWaitsAndAForcedOneEndsIt) {
  Begin();
  const std::string marker = "cancel-" + std::to_string(::getpid());
  std::string marker_path;
  ASSERT_TRUE(winemu::DosPathToLinux(InstallLib::GetResponseActionsDirectory(true), &marker_path));
  marker_path += "/" + marker;
  Execute("exec-cancel-1", "touch " + marker + "; exec sleep 600", 3600);
  ASSERT_TRUE(tktest::WaitFor([&] { return fs::exists(marker_path); }));
  EXPECT_EQ(ResponseActions::CancelAction("exec-cancel-1", false, "cancel-a"), kStatusCanceling);
  EXPECT_EQ(ResponseActions::CancelAction("exec-cancel-1", true, "cancel-a"), kStatusForceCanceled);
  const Quorvel::QuorvelMap response = Response("exec-cancel-1");
  EXPECT_EQ(CodeOf(response), "ra_execute_error_canceled");
  EXPECT_EQ(Field(response, "canceled_id"), "cancel-a");
  EXPECT_EQ(Field(response, "canceled_by"), "action");
  EXPECT_EQ(ResponseActions::CancelAction("exec-cancel-1", true, ""), kStatusNotFound);
}

// Stored transactions of every state, found at the next start.
TEST_F(ExecuteKindTest, AResumedTransactionIsUploadedAnsweredOrDroppedByItsState) {
  Begin();
  StopFeature();
  auto make = [&](const std::string& id, int32_t state) {
    auto record =
        std::make_unique<Transaction>(ResponseActions::TransactionDirectory("execute", id));
    fs::create_directories(ExecuteDirectory(id));
    record->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    record->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    record->actionId = id;
    record->startedAt = ResponseActions::StartTimeText(NowSeconds());
    record->receivedAt = record->startedAt;
    record->comment = "";
    record->command = "echo resumed";
    record->timeout = 30;
    record->state = 2;
    EXPECT_EQ(record->SaveState(), kStatusSuccess);
    if (state != 2) {
      // Processed before the restart: the archive and the results stored.
      EXPECT_EQ(ResponseActions::Execute::RunCommand(*record), kStatusSuccess);
      record->state = state;
      if (state == 5 || state == 6) record->outputFileId = "file-before-restart";
      EXPECT_EQ(record->SaveState(), kStatusSuccess);
    }
  };
  make("exec-resume-2", 2);
  make("exec-resume-4", 4);
  make("exec-resume-5", 5);
  make("exec-resume-6", 6);
  fs::create_directories(ExecuteDirectory("exec-resume-1"));
  std::ofstream(ExecuteDirectory("exec-resume-1") + "/state.json")
      << R"({"version":1,"state":1,"action_id":"exec-resume-1"})";

  Restart();
  PointAtPeer();
  EXPECT_EQ(CodeOf(Response("exec-resume-2")), "ra_execute_error_processing-interrupted");
  const Quorvel::QuorvelMap uploaded = Response("exec-resume-4");
  EXPECT_EQ(CodeOf(uploaded), "ra_execute_success_done");
  EXPECT_EQ(Field(uploaded, "stdout"), "resumed\n");
  for (const char* id : {"exec-resume-5", "exec-resume-6"}) {
    const Quorvel::QuorvelMap done = Response(id);
    EXPECT_EQ(CodeOf(done), "ra_execute_success_done") << id;
    EXPECT_EQ(Field(done, "output_file_id"), "file-before-restart") << id;
  }
  // Only the transaction stored before its upload went to the server.
  ASSERT_EQ(peer_->Uploads().size(), 1u);
  EXPECT_EQ(Field(uploaded, "output_file_id"), peer_->Uploads()[0].id);
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(ExecuteDirectory("exec-resume-1")); }));
  EXPECT_TRUE(sent_->For("exec-resume-1").empty());
}

}  // namespace
