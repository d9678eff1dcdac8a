// The "actions" command of the built program against the running service:
// the core run in this process holds response actions of a test-only kind,
// and `tarnvik-endpoint actions` (a child process, over the local command
// pipe) lists them and cancels them by id.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/process_identity.h"
#include "responseactions/probe_kind_test_util.h"
#include "service/core_run.h"
#include "service/endpoint_core.h"
#include "service/plugin_table.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"

namespace {

// Runs the program with `args` in the sandbox; its standard output and
// exit code.
struct Outcome {
  std::string output;
  // Stays -1 when the pipe could not be made or the child was ended by a signal, which keeps those
  // cases apart from 127, the code of a failed execv.
  int exitCode = -1;
};
// Drains the pipe to its end before waiting for the child; the other way round, a child that
// filled the pipe would block on its write while the parent waited for its exit. Standard error is
// not redirected, so it never appears in the output.
Outcome RunProgram(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> strings = {TK_ENDPOINT_PROGRAM};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `strings`, so that vector must not change after this loop. execv needs
  // the closing null pointer.
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  // putenv keeps the pointer it is given and makes no copy, so this text has to stay alive in the
  // child until execv.
  const std::string variable = "TARNVIK_SANDBOX_ROOT=" + root;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a killed test
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::putenv(const_cast<char*>(variable.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Outcome outcome;
  char buffer[4096];
  // Ends at end of file, which comes only once no process holds the write end. That is why the
  // parent closed its own copy above.
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

class ActionsCommandTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    ResponseActions::ResetForTesting();
    ProcessIdentity::SetAgentId("actions-command-agent");
    // Must happen before the core run starts, so that a stop requested on this object ends
    // RunEndpoint on the other thread.
    EndpointCore::SetStopObjectForTesting(&stop_);
  }
  void TearDown() override {
    // The core run is joined before anything is reset, because it still uses that state. The
    // thread is joinable here only when an assertion left the test early; destroying it unjoined
    // would terminate the whole test process.
    if (run_.joinable()) {
      stop_.RequestStop();
      run_.join();
    }
    // Null when the test failed before it made the probe.
    if (probe_) probe_->Uninstall();
    EndpointCore::SetStopObjectForTesting(nullptr);
    ResponseActions::ResetForTesting();
    ProcessIdentity::SetAgentId("");
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }

  Mutex::WakeableWait stop_;
  std::thread run_;
  std::unique_ptr<tkprobe::ProbeKind> probe_;
};

TEST_F(ActionsCommandTest, ListsAndCancelsTheActionsOfTheRunningService) {
  // Written by the core run's thread through the captured reference, and so read only after the
  // join.
  NimboStatus status = kStatusUndefinedError;
  run_ = std::thread([&] { status = RunEndpoint(DefaultCoreRunSettings()); });
  // The service answers once its command channel runs and the response
  // actions are loaded.
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        NimboStatus command_status = kStatusUndefinedError;
        std::string reply;
        return ServiceCommsLib::SendCommand(
                   ServiceCommsLib::GetPipeNameFilePath(), 5000, ServiceComms::kCommandActions,
                   R"({"action_id_to_cancel":""})", command_status, reply) == kStatusSuccess &&
               command_status == kStatusSuccess;
      },
      tktest::WaitBound(std::chrono::seconds(120), std::chrono::milliseconds(20))));

  std::atomic<int> running{0};
  probe_ = std::make_unique<tkprobe::ProbeKind>();
  // Parks the action: it counts itself as running, then loops until an interruption is reported
  // and returns that status as its result. The action therefore stays in progress for as long as
  // the test needs it.
  probe_->SetProcess([&](ResponseActions::Transaction& t) {
    t.state = 3;
    ++running;
    for (;;) {
      const NimboStatus interrupted = ResponseActions::CheckInterruption(t);
      if (interrupted != kStatusSuccess) return interrupted;
      ResponseActions::WaitPass();
    }
  });
  probe_->Install();
  auto section = std::make_shared<PolicyConfig::ResponseActionsSection>();
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  ASSERT_EQ(ResponseActions::OnConfiguration(section, artifacts, response), kStatusSuccess);
  for (const char* id : {"cmd-1", "cmd-2"}) {
    ResponseActions::ActionRequest request;
    request.command = tkprobe::kProbeCommand;
    request.actionId = id;
    request.comment = std::string("note ") + id;
    request.receivedAt = 1767225600;
    probe_->Start(request, "p");
  }
  // One action running and blocked means that the other is still queued, which makes the states in
  // the listings below predictable.
  ASSERT_TRUE(tktest::WaitFor([&] { return running.load() == 1; },
                              tktest::WaitBound(std::chrono::seconds(60))));

  Outcome listed = RunProgram(root_, {"actions"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  // The whole text is compared, so the short form must show neither the comments nor any extra
  // line.
  EXPECT_EQ(listed.output,
            "Current actions:\n"
            "0  ID: cmd-1, Type: test-probe, State: processing\n"
            "1  ID: cmd-2, Type: test-probe, State: queued\n");
  listed = RunProgram(root_, {"actions", "--output", "full"});
  EXPECT_NE(listed.output.find("action 1:\n   ID: cmd-2\n   Type: test-probe\n   State: queued\n"
                               "   Comment: note cmd-2\n"),
            std::string::npos)
      << listed.output;

  // The queued action is cancelled first. If cmd-1 went first, cmd-2 could leave the queue and
  // start before its own cancel arrived.
  Outcome canceled = RunProgram(root_, {"actions", "cancel", "cmd-2"});
  EXPECT_EQ(canceled.exitCode, 0);
  EXPECT_EQ(canceled.output, "Action id cmd-2 cancelled successfully\n");
  canceled = RunProgram(root_, {"actions", "cancel", "cmd-1"});
  EXPECT_EQ(canceled.output, "Action id cmd-1 cancelled successfully\n");
  // A cancel may be answered while the action is still winding down, so the test waits for the
  // kind to be empty before it expects "not found" for the same id.
  ASSERT_TRUE(tktest::WaitFor([&] { return probe_->kind().Size() == 0; },
                              tktest::WaitBound(std::chrono::seconds(60))));
  const Outcome missing = RunProgram(root_, {"actions", "cancel", "cmd-1"});
  EXPECT_EQ(missing.output, "Action id cmd-1 not found\n");
  EXPECT_EQ(RunProgram(root_, {"actions"}).output, "Current actions: None\n");

  // Joining here makes the status readable and leaves the thread unjoinable, so TearDown skips its
  // own stop.
  stop_.RequestStop();
  run_.join();
  EXPECT_EQ(status, kStatusSuccess);
}

}  // namespace
