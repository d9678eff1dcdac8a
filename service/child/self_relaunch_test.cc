// Child copies of the program: command lines, the copy of their output into
// the log, time-outs and the same-image check, with real children (/bin/sh
// and this test program, which acts as the child when started with
// "--tk-relaunch-child=<mode>" or with the single argument "version").
#include "service/child/self_relaunch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "platform/security/service_protection.h"
#include "service/child/handle_handover.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/processes/launch/process_launch.h"

namespace {

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

const bool kChildHook = [] {
  const std::vector<std::string> args = OwnArguments();
  if (args.size() == 2 && args[1] == "version") {
    (void)Exec::AcceptStdHandleRequest();
    ::_exit(0);
  }
  if (args.size() >= 2 && args[1] == "unprotect") {
    (void)Exec::AcceptStdHandleRequest();
    std::string text = "token=" + RelaunchHelpers::ReadHandedOverToken() + "\ncmdline=";
    for (const std::string& arg : args) text += arg + " ";
    text += "\n";
    (void)!::write(1, text.data(), text.size());
    ::_exit(0);
  }
  if (args.size() == 2 && args[1] == "--tk-relaunch-child=sameparent") {
    uint32_t parent = 0;
    const NimboStatus status = RelaunchHelpers::GetSameImageParentPid(&parent);
    const std::string text = std::to_string(parent) + "\n";
    (void)!::write(1, text.data(), text.size());
    ::_exit(static_cast<uint8_t>(-status));
  }
  return true;
}();

WString SelfPath() {
  WString path;
  EXPECT_EQ(RelaunchHelpers::GetProcessImagePath(0, path), kStatusSuccess);
  return path;
}

class SelfRelaunchTest : public tktest::SandboxFixture {};

TEST(SelfRelaunchLogTest, ChildOutputIsLoggedLineByLine) {
  tktest::LogCapture capture(kLogWarning);
  RelaunchHelpers::LogChildOutput("first\r\nsecond\n\nthird", "worker", 42, "stderr", kLogWarning);
  RelaunchHelpers::LogChildOutput("not at a listened level\n", "worker", 42, "stdout", kLogInfo);
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, kLogWarning);
    texts.push_back(line.text.substr(line.text.find("Child(")));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Child(worker, 42, stderr): first\r",
                                             "Child(worker, 42, stderr): second",
                                             "Child(worker, 42, stderr): third"}));
}

TEST(SelfRelaunchLogTest, WorkerCommandLineCarriesTheMostVerboseLevel) {
  uint8_t saved[kLogLevelCount];
  for (unsigned i = 0; i < kLogLevelCount; ++i) saved[i] = Logging::LevelEnabled[i].load();
  const struct {
    int upTo;  // levels 0..upTo enabled, -1 none
    const char* name;
  } levels[] = {{-1, "debug"}, {0, "emergency"}, {4, "warning"}, {8, "trace"}};
  for (const auto& level : levels) {
    for (int i = 0; i < static_cast<int>(kLogLevelCount); ++i) {
      Logging::LevelEnabled[i].store(i <= level.upTo ? 1 : 0);
    }
    EXPECT_EQ(RelaunchHelpers::MostVerboseEnabledLevel(), level.name);
  }
  for (unsigned i = 0; i < kLogLevelCount; ++i) {
    Logging::LevelEnabled[i].store(i == kLogError || i == kLogWarning ? 1 : 0);
  }
  const RelaunchHelpers::WorkerExceptionInfo info{0x1a2b, 0x7ff612340000ull, false};
  EXPECT_EQ(RelaunchHelpers::MemoryDumpWorkerArguments(&info),
            "memorydumpworker --threadid 1a2b --pointers 7ff612340000 --log stdout --log-level "
            "warning");
  EXPECT_EQ(RelaunchHelpers::MemoryDumpWorkerArguments(nullptr),
            "memorydumpworker --log stdout --log-level warning");
  for (unsigned i = 0; i < kLogLevelCount; ++i) Logging::LevelEnabled[i].store(saved[i]);
}

TEST_F(SelfRelaunchTest, WorkerTimeOutBelowOneSecondIsRefused) {
  tktest::LogCapture capture(kLogError);
  EXPECT_EQ(RelaunchHelpers::RunMemoryDumpWorker(999, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(capture.Count(kLogError, "Failed to launch memorydumpworker child process"), 1u);
}

TEST_F(SelfRelaunchTest, ChildThatOutlivesItsTimeOutIsEndedAndReported) {
  winemu::ScopedManualClock clock;
  // The child's second passes only once it has written its output (it then
  // makes the marker file): a loaded machine may take longer than the time
  // out to start a shell, and an earlier end would find nothing to report.
  const std::string marker = root_ + "/written";
  tktest::ClockPump pump(clock.clock(), 20, [&] { return std::filesystem::exists(marker); });
  tktest::LogCapture capture(kLogInfo);
  uint32_t pid = 0;
  uint32_t code = 7;
  const std::string script = "echo partial; echo bad >&2; : > '" + marker + "'; exec sleep 300";
  EXPECT_EQ(
      RelaunchHelpers::RunChild(u"Z:\\bin\\sh", u"-c \"" + winemu::Utf8ToUtf16(script) + u"\"", 1,
                                {}, "sh", RelaunchHelpers::kLogStdout, &pid, &code),
      kStatusTimeoutOccurred);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(code, 0u);
  const std::string id = std::to_string(pid);
  EXPECT_EQ(capture.Count(kLogError, "sh child process (pid " + id + ") timed out"), 1u);
  EXPECT_EQ(capture.Count(kLogWarning, "Child(sh, " + id + ", stderr): bad"), 1u);
  EXPECT_EQ(capture.Count(kLogInfo, "Child(sh, " + id + ", stdout): partial"), 1u);
}

// A secret reaches the child on its standard input, never on its command
// line.
TEST_F(SelfRelaunchTest, StandardInputTextReachesTheChild) {
  tktest::LogCapture capture(kLogInfo);
  const std::string secret = "s3cr3t-token";
  uint32_t pid = 0;
  uint32_t code = 1;
  ASSERT_EQ(RelaunchHelpers::RunChild(u"Z:\\bin\\sh", u"-c \"read t; echo got=$t; exit 5\"", 30, {},
                                      "sh", RelaunchHelpers::kLogStdout, &pid, &code, &secret),
            kStatusSuccess);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(capture.Count(kLogInfo, "stdout): got=" + secret), 1u);
}

TEST_F(SelfRelaunchTest, SameImageParentCheck) {
  // This test program's parent is a runner, not another copy of it.
  EXPECT_EQ(RelaunchHelpers::GetSameImageParentPid(nullptr), kStatusInvalidValue);
  Exec::RunRequest request;
  request.path = SelfPath();
  request.arguments = u"--tk-relaunch-child=sameparent";
  request.timeoutSeconds = 30;
  Exec::RunResult result;
  ASSERT_EQ(Exec::Run(request, result, nullptr), kStatusSuccess);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.stdoutText, std::to_string(::getpid()) + "\n");
}

TEST_F(SelfRelaunchTest, VerifyStartableAsPpl) {
  const struct {
    bool pplSupported;
    NimboStatus status;
    const char* logged;
  } cases[] = {
      {true, kStatusSuccess, "Verified startable as PPL: "},
      {false, kStatusInvalidType, "Failed to launch version child process"},
  };
  for (const auto& c : cases) {
    winemu::SetProtectedProcessLightSupportedForTesting(c.pplSupported);
    Service::TEST_ResetProcessProtected();
    tktest::LogCapture capture(kLogInfo);
    EXPECT_EQ(RelaunchHelpers::VerifyStartableAsPpl(SelfPath()), c.status);
    EXPECT_EQ(capture.Count(c.status == kStatusSuccess ? kLogInfo : kLogError, c.logged), 1u);
  }
  winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
  Service::TEST_ResetProcessProtected();
}

// Unprotect steps that count their calls: the early-launch file is an event
// handle (dropped with `drop`), the certificate installs from any valid
// handle.
class ScriptedSteps : public RelaunchHelpers::UnprotectSteps {
 public:
  NimboStatus DropTemporaryElamFile(winemu::HANDLE& file) override {
    ++drops;
    if (drop == kStatusSuccess) file = winemu::CreateEventW(nullptr, true, false, nullptr);
    return drop;
  }
  NimboStatus InstallElamCertificate(winemu::HANDLE file) override {
    return winemu::IsValidHandleValue(file) ? kStatusSuccess : kStatusInvalidParameter;
  }
  NimboStatus CheckServiceTrustAce() override {
    ++checks;
    return kStatusSuccess;
  }
  NimboStatus UnprotectResources() override {
    ++unprotects;
    return kStatusSuccess;
  }
  NimboStatus drop = kStatusSuccess;
  int drops = 0;
  int checks = 0;
  int unprotects = 0;
};

// The unprotect child gets the token on its standard input; the command
// line never carries it.
TEST_F(SelfRelaunchTest, UnprotectChildGetsItsTokenOnStandardInput) {
  ScriptedSteps steps;
  const struct {
    NimboStatus drop;
    const char* prepared;
    const char* typed;
    NimboStatus status;
    const char* token;  // what the child read; null: no child started
  } cases[] = {
      {kStatusSuccess, "list-a;list-b", "typed-1", kStatusSuccess, "typed-1"},
      {kStatusSuccess, "list-a;list-b", "", kStatusSuccess, "list-a;list-b"},
      {kStatusSuccess, "", "", kStatusSuccess, ""},
      {kStatusFailureInAnExternalSoftwareComponent, "", "typed-1",
       kStatusFailureInAnExternalSoftwareComponent, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    steps.drop = c.drop;
    tktest::LogCapture capture(kLogInfo);
    EXPECT_EQ(RelaunchHelpers::RunUnprotectChild(c.prepared, c.typed, "info", steps), c.status);
    size_t token_lines = 0;
    for (const auto& line : capture.lines()) {
      if (line.text.find("stdout): token=") != std::string::npos) {
        ++token_lines;
        EXPECT_EQ(line.text.substr(line.text.find("token=") + 6), c.token);
      }
      if (line.text.find("stdout): cmdline=") != std::string::npos) {
        EXPECT_NE(line.text.find(" unprotect --log stdout --log-level info "), std::string::npos);
        if (*c.typed != '\0') {
          EXPECT_EQ(line.text.find(c.typed), std::string::npos);
        }
        if (*c.prepared != '\0') {
          EXPECT_EQ(line.text.find(c.prepared), std::string::npos);
        }
      }
    }
    EXPECT_EQ(token_lines, c.token != nullptr ? 1u : 0u);
    EXPECT_EQ(capture.Count(kLogInfo, "Unprotect succeeded."),
              c.status == kStatusSuccess ? 1u : 0u);
    if (c.token == nullptr) {
      EXPECT_EQ(capture.Count(kLogError, "Failed to drop temporary ELAM file with"), 1u);
    }
  }
  EXPECT_EQ(steps.drops, 4);
}

TEST_F(SelfRelaunchTest, UnprotectFromChildRefusesAParentOfAnotherImage) {
  ScriptedSteps steps;
  EXPECT_EQ(RelaunchHelpers::UnprotectFromChild(steps), kStatusInvalidValue);
  EXPECT_EQ(steps.checks, 0);
  EXPECT_EQ(steps.unprotects, 0);
}

}  // namespace
