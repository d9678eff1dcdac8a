// The execute record on real state files, its request reading, the
// response tails of captured output and the result codes.
#include "responseactions/command/execute_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "responseactions/response_actions_test_util.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;
using ResponseActions::Execute::Transaction;

Quorvel::QuorvelMap Parse(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

TEST(ExecuteRequestTest, ReadsTheCommandAndTimeoutOrRefusesTheAction) {
  struct Case {
    const char* name;
    const char* json;
    NimboStatus status;
    const char* command;
    uint64_t timeout;
  };
  const Case cases[] = {
      {"execute", R"({"parameters":{"command":"echo hi","timeout":5}})", kStatusSuccess, "echo hi",
       5},
      {"execute", R"({"parameters":{"command":"","timeout":0}})", kStatusSuccess, "", 0},
      {"get-file", R"({"parameters":{"command":"x","timeout":5}})", kStatusExternalFailure, "", 0},
      {"execute", R"({"parameters":"x"})", kStatusExternalFailure, "", 0},
      {"execute", R"({})", kStatusExternalFailure, "", 0},
      {"execute", R"({"parameters":{"command":7,"timeout":5}})", kStatusExternalFailure, "", 0},
      {"execute", R"({"parameters":{"command":"x"}})", kStatusExternalFailure, "x", 0},
      {"execute", R"({"parameters":{"command":"x","timeout":"5"}})", kStatusExternalFailure, "x",
       0},
  };
  for (const Case& c : cases) {
    ResponseActions::Execute::Request request;
    EXPECT_EQ(ResponseActions::Execute::ParseRequest(Parse(c.json), c.name, request), c.status)
        << c.json;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(request.command, c.command);
      EXPECT_EQ(request.timeout, c.timeout);
    }
  }
}

TEST(ExecuteRequestTest, AnEmptyOrBrokenCommandTextIsRefusedBeforeAnythingRuns) {
  EXPECT_EQ(ResponseActions::Execute::CheckCommandText("echo \"a b\""), kStatusSuccess);
  EXPECT_EQ(ResponseActions::Execute::CheckCommandText(""), kStatusInvalidInput);
  EXPECT_EQ(ResponseActions::Execute::CheckCommandText("echo \xC3"), kStatusInvalidInput);
  EXPECT_EQ(ResponseActions::Execute::CheckCommandText("echo \xED\xA0\x80"), kStatusInvalidInput);
}

TEST(ExecuteTailTest, KeepsTheLast2048BytesAndMarksCutCharacters) {
  bool truncated = true;
  const std::string exact(2048, 'a');
  EXPECT_EQ(ResponseActions::Execute::ResponseTail(exact, truncated), exact);
  EXPECT_FALSE(truncated);

  const std::string longer = "b" + exact;
  EXPECT_EQ(ResponseActions::Execute::ResponseTail(longer, truncated), exact);
  EXPECT_TRUE(truncated);

  // "é" is two bytes: a cut after its lead byte leaves one continuation byte.
  std::string cut = "\xC3\xA9" + std::string(2047, 'c');
  EXPECT_EQ(ResponseActions::Execute::ResponseTail(cut, truncated), "?" + std::string(2047, 'c'));
  EXPECT_TRUE(truncated);

  EXPECT_EQ(ResponseActions::Execute::ResponseTail("ok\xFFgo", truncated), "ok?go");
  EXPECT_FALSE(truncated);
}

TEST(ExecuteResultCodeTest, MapsTheStatusesExecuteKnowsAndElseFailure) {
  Transaction record(u"C:\\unused");
  const std::pair<NimboStatus, const char*> rows[] = {
      {kStatusSuccess, "ra_execute_success_done"},
      {kStatusTimeoutOccurred, "ra_execute_error_queue-timeout"},
      {kStatusUnreachable, "ra_execute_error_upload-api-unreachable"},
      {kStatusCanceled, "ra_execute_error_canceled"},
      {kStatusQueueIsFullEventWasDropped, "ra_execute_error_disk-quota"},
      {kStatusTooManyRequests, "ra_execute_error_to-many-requests"},
      {kStatusProcessingFailed, "ra_execute_error_processing"},
      {kStatusTransactionExpired, "ra_execute_error_upload-timeout"},
      {kStatusProcessingTimedOut, "ra_execute_error_processing-timeout"},
      {kStatusProcessingWasInterrupted, "ra_execute_error_processing-interrupted"},
      {kStatusInvalidInput, "ra_execute_error_failure"},
      {kStatusNotFound, "ra_execute_error_failure"},
  };
  for (const auto& [status, code] : rows) EXPECT_EQ(record.ResultCode(status), code) << status;
}

class ExecuteRecordTest : public tkprobe::FeatureFixture {
 protected:
  std::unique_ptr<Transaction> MakeRecord(const std::string& id) {
    auto record = std::make_unique<Transaction>(
        ResponseActions::TransactionDirectory(ResponseActions::Execute::kCommandName, id));
    std::string path;
    EXPECT_TRUE(winemu::DosPathToLinux(record->directory, &path));
    fs::create_directories(path);
    record->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    record->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    record->actionId = id;
    record->startedAt = "2026-01-01T00:00:00.000Z";
    record->receivedAt = "2026-01-01T00:00:01.000Z";
    record->comment = "c";
    record->command = "echo hi";
    record->timeout = 30;
    return record;
  }
  std::unique_ptr<Transaction> Load(const Transaction& saved, NimboStatus expected) {
    auto loaded = std::make_unique<Transaction>(saved.directory);
    loaded->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    EXPECT_EQ(loaded->LoadState(), expected);
    return loaded;
  }
};

TEST_F(ExecuteRecordTest, AProcessedRecordComesBackWholeAndTheCommandIsNeverStored) {
  auto record = MakeRecord("exec-rec-1");
  record->state = 4;
  record->shell = "cmd.exe";
  record->shellCode = -3;
  record->cwd = u"C:\\ProgramData\\ra";
  record->stdoutText = "out";
  record->stderrText = "err";
  record->stdoutTruncated = true;
  record->zipStdoutSize = 70000;
  record->zipStderrSize = 3;
  record->zipStderrTruncated = true;
  record->zipSize = 4242;
  record->uploadExpiredCount = 2;
  record->zipTimestamp = "2026-01-01 00:00:02Z";
  ASSERT_EQ(record->SaveState(), kStatusSuccess);

  auto loaded = Load(*record, kStatusSuccess);
  EXPECT_EQ(loaded->state, 4);
  EXPECT_EQ(loaded->timeout, 30u);
  EXPECT_EQ(loaded->receivedAt, record->receivedAt);
  EXPECT_EQ(loaded->shellCode, -3);
  EXPECT_EQ(loaded->cwd, record->cwd);
  EXPECT_EQ(loaded->stdoutText, "out");
  EXPECT_TRUE(loaded->stdoutTruncated);
  EXPECT_FALSE(loaded->stderrTruncated);
  EXPECT_EQ(loaded->zipStdoutSize, 70000u);
  EXPECT_TRUE(loaded->zipStderrTruncated);
  EXPECT_EQ(loaded->zipSize, 4242u);
  EXPECT_EQ(loaded->uploadExpiredCount, 2u);
  EXPECT_EQ(loaded->zipTimestamp, record->zipTimestamp);
  // Not yet uploaded: the empty file id still loads, so the upload resumes.
  EXPECT_EQ(loaded->outputFileId, "");
  EXPECT_EQ(loaded->command, "");
}

TEST_F(ExecuteRecordTest, AnAcceptedRecordLoadsWithoutResultsAndABrokenOneIsRefused) {
  auto record = MakeRecord("exec-rec-2");
  record->state = 2;
  ASSERT_EQ(record->SaveState(), kStatusSuccess);
  auto loaded = Load(*record, kStatusSuccess);
  EXPECT_EQ(loaded->state, 2);
  EXPECT_EQ(loaded->zipSize, 0u);

  // A processed state without an archive size or time is not loadable.
  record->state = 4;
  ASSERT_EQ(record->SaveState(), kStatusSuccess);
  Load(*record, kStatusExternalFailure);
  record->zipSize = 10;
  ASSERT_EQ(record->SaveState(), kStatusSuccess);
  Load(*record, kStatusExternalFailure);
  record->zipTimestamp = "2026-01-01 00:00:02Z";
  ASSERT_EQ(record->SaveState(), kStatusSuccess);
  Load(*record, kStatusSuccess);
}

TEST_F(ExecuteRecordTest, TheResponseCarriesEveryKeyAlsoForAFailure) {
  auto record = MakeRecord("exec-rec-3");
  Quorvel::QuorvelMap content;
  record->AddResultFields(kStatusProcessingTimedOut, content);
  for (const char* key : {"stdout", "stdout_truncated", "stderr", "stderr_truncated", "shell",
                          "shell_code", "cwd", "output_file_id", "zip_size",
                          "output_file_stdout_truncated", "output_file_stderr_truncated"}) {
    EXPECT_TRUE(content.HasKey(key)) << key;
  }
  EXPECT_EQ(record->StateName(3), "processing");
  EXPECT_EQ(record->StateName(4), "queued");
  EXPECT_EQ(record->StateName(5), "uploading data");
  EXPECT_EQ(record->StateName(7), "");
}

}  // namespace
