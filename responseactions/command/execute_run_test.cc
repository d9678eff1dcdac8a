// The execute job with real children through the interpreter stand-in: the
// output archive checked with `unzip`, the response tails, the time-out of a
// `sleep`, a forced cancel, and an interpreter that is not there.
#include "responseactions/command/execute_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/compression/compress_lib.h"
#include "platform/install_layout.h"
#include "responseactions/command/execute_test_util.h"
#include "responseactions/response_actions_test_util.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using ResponseActions::Execute::Transaction;

// The output of a shell command line (its exit status in `status`).
std::string Capture(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char block[4096];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof(block), pipe)) > 0) out.append(block, got);
  status = ::pclose(pipe);
  return out;
}

class ExecuteRunTest : public tkprobe::FeatureFixture {
 protected:
  void SetUp() override {
    FeatureFixture::SetUp();
    tkexec::InstallLauncher();
    tkexec::PlaceInterpreter();
  }
  void TearDown() override {
    (void)ResponseActions::Execute::SetChildLauncher(nullptr);
    FeatureFixture::TearDown();
  }

  // The default time-out is a day of the pumped manual clock (over a minute
  // of real time), so that a command meant to finish is never cut short on
  // a loaded machine; the time-out tests give their own.
  std::unique_ptr<Transaction> MakeRecord(const std::string& id, const std::string& command,
                                          uint64_t timeout = 86400) {
    auto record = std::make_unique<Transaction>(
        ResponseActions::TransactionDirectory(ResponseActions::Execute::kCommandName, id));
    fs::create_directories(Linux(record->directory));
    record->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
    record->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    record->actionId = id;
    record->startedAt = "2026-01-01T00:00:00.000Z";
    record->receivedAt = "2026-01-01T00:00:01.000Z";
    record->comment = "say \"hi\"";
    record->command = command;
    record->timeout = timeout;
    record->state = 2;
    EXPECT_EQ(record->SaveState(), kStatusSuccess);
    return record;
  }
  static std::string Linux(const WString& path) {
    std::string out;
    EXPECT_TRUE(winemu::DosPathToLinux(path, &out));
    return out;
  }
  static std::string Entry(const std::string& archive, const std::string& name) {
    int status = -1;
    const std::string text = Capture("unzip -P '" + CompressLib::GetArchiveSettings().password +
                                         "' -p '" + archive + "' '" + name + "'",
                                     status);
    EXPECT_EQ(status, 0) << name;
    return text;
  }
};

TEST_F(ExecuteRunTest, TheOutputArchiveHoldsBothStreamsAndTheResponseTheirTails) {
  // 3000 bytes of output: the response keeps the last 2048, the archive all.
  auto record =
      MakeRecord("exec-run-1", "printf 'x%.0s' $(seq 1 2999); echo; echo \"err line\" >&2; exit 3");
  ASSERT_EQ(ResponseActions::Execute::RunCommand(*record), kStatusSuccess);
  EXPECT_EQ(record->state, 4);
  EXPECT_EQ(record->shell, "cmd.exe");
  EXPECT_EQ(record->shellCode, 3);
  EXPECT_EQ(record->cwd, InstallLib::GetResponseActionsDirectory(false));
  EXPECT_EQ(record->stdoutText, std::string(2047, 'x') + "\n");
  EXPECT_TRUE(record->stdoutTruncated);
  EXPECT_EQ(record->stderrText, "err line\n");
  EXPECT_FALSE(record->stderrTruncated);
  EXPECT_EQ(record->zipStdoutSize, 3000u);
  EXPECT_EQ(record->zipStderrSize, 9u);
  EXPECT_FALSE(record->zipStdoutTruncated);
  EXPECT_FALSE(record->zipTimestamp.empty());

  const std::string directory = Linux(record->directory);
  const std::string archive = directory + "/upload.zip";
  int status = -1;
  const std::string listing = Capture(
      "unzip -t -P '" + CompressLib::GetArchiveSettings().password + "' '" + archive + "'", status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(Entry(archive, "stdout"), std::string(2999, 'x') + "\n");
  EXPECT_EQ(Entry(archive, "stderr"), "err line\n");
  EXPECT_EQ(Entry(archive, "upload.info"), "action.id: exec-run-1\nexecute --command \"" +
                                               record->command +
                                               "\" --timeout 86400 --comment \"say \"hi\"\"");
  EXPECT_EQ(record->zipSize, fs::file_size(archive));
  // Only the archive and the state stay; the saved state is the processed one.
  EXPECT_FALSE(fs::exists(directory + "/stdout"));
  EXPECT_FALSE(fs::exists(directory + "/stderr"));
  Transaction loaded(record->directory);
  loaded.stateLock = std::make_shared<Mutex::CriticalSectionLock>();
  ASSERT_EQ(loaded.LoadState(), kStatusSuccess);
  EXPECT_EQ(loaded.state, 4);
  EXPECT_EQ(loaded.zipSize, record->zipSize);
}

TEST_F(ExecuteRunTest, TheCommandTextReachesTheShellUnchanged) {
  auto record = MakeRecord("exec-run-2", "echo \"a  b\" 'c'; echo $((6*7))");
  ASSERT_EQ(ResponseActions::Execute::RunCommand(*record), kStatusSuccess);
  EXPECT_EQ(record->stdoutText, "a  b c\n42\n");
  EXPECT_EQ(record->shellCode, 0);
}

TEST_F(ExecuteRunTest, TheTimeOutEndsASleepAndNothingIsArchived) {
  auto record = MakeRecord("exec-run-3", "echo started; sleep 600", 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ResponseActions::Execute::RunCommand(*record), kStatusProcessingTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(300));
  EXPECT_EQ(record->stdoutText, "");
  EXPECT_EQ(record->shellCode, 0);
  EXPECT_FALSE(fs::exists(Linux(record->directory) + "/upload.zip"));
  EXPECT_FALSE(fs::exists(Linux(record->directory) + "/stdout"));
}

TEST_F(ExecuteRunTest, AForcedCancelEndsTheRunningCommand) {
  // The command runs in the response-actions directory: its marker there
  // says the child is running.
  const std::string marker = "started-" + std::to_string(::getpid());
  auto record = MakeRecord("exec-run-4", "touch " + marker + "; exec sleep 600", 3600);
  NimboStatus status = kStatusSuccess;
  std::thread job([&] { status = ResponseActions::Execute::RunCommand(*record); });
  const std::string marker_path =
      Linux(InstallLib::GetResponseActionsDirectory(true)) + "/" + marker;
  EXPECT_TRUE(tktest::WaitFor([&] { return fs::exists(marker_path); }));
  record->cancelFlag->store(true);
  record->interruptFlag->store(true);
  job.join();
  EXPECT_EQ(status, kStatusCanceled);
  EXPECT_FALSE(fs::exists(Linux(record->directory) + "/upload.zip"));
}

TEST_F(ExecuteRunTest, RefusalsBeforeTheRun) {
  auto zero = MakeRecord("exec-run-5", "echo never", 0);
  EXPECT_EQ(ResponseActions::Execute::RunCommand(*zero), kStatusInvalidParameter);

  auto broken = MakeRecord("exec-run-6", "echo \xC3");
  EXPECT_EQ(ResponseActions::Execute::RunCommand(*broken), kStatusInvalidInput);

  fs::remove(Linux(winemu::ExpandEnvironmentStringsW(ResponseActions::Execute::kInterpreterPath)));
  auto missing = MakeRecord("exec-run-7", "echo never");
  EXPECT_EQ(ResponseActions::Execute::RunCommand(*missing), kStatusNotFound);
  EXPECT_EQ(missing->shell, "cmd.exe");
}

}  // namespace
