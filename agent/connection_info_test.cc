// The bootstrap pipe against the local management agent: the decoded
// answer, an agent that never writes, no agent at all, an answer of the
// full 1 MiB, and who counts as a privileged server.
#include "agent/internal/connection_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "agent/agent_comms.h"
#include "platform/process/process_control.h"
#include "platform/process/process_test_util.h"
#include "policy/policy_config.h"
#include "testing/agent_peer.h"
#include "testing/clock_pump.h"
#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

class ConnectionInfoTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    AgentComms::SetAgentProcessId(-1);
  }
  void TearDown() override {
    AgentComms::SetValidatePipeServerForTesting(true);
    AgentComms::SetAgentProcessId(-1);
    SandboxFixture::TearDown();
  }
};

TEST_F(ConnectionInfoTest, DecodesWhatTheAgentWritesAndValidatesIt) {
  tktest::AgentPeer peer;
  ASSERT_TRUE(peer.Start());
  proto::StartUpInfo info;
  ASSERT_EQ(AgentConnectionInfo::Fetch(info), kStatusSuccess);
  EXPECT_EQ(info.addr(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(info.token(), peer.StartUpInfo().token());
  EXPECT_EQ(info.peer_cert(), peer.StartUpInfo().peer_cert());
  EXPECT_EQ(AgentComms::GetAgentProcessId(), static_cast<int32_t>(getpid()));

  // Without the server check no process id is taken.
  AgentComms::SetAgentProcessId(-1);
  AgentComms::SetValidatePipeServerForTesting(false);
  ASSERT_EQ(AgentConnectionInfo::Fetch(info), kStatusSuccess);
  EXPECT_EQ(AgentComms::GetAgentProcessId(), -1);
}

TEST_F(ConnectionInfoTest, AnAnswerOfTheFullMebibyteIsReadWhole) {
  tktest::AgentPeer peer;
  ASSERT_TRUE(peer.Start());
  // Pad the CA field so that the whole message is exactly 1 MiB.
  peer.EditStartUpInfo([](proto::StartUpInfo& info) {
    info.set_ca_cert(std::string(1000, 'x'));
    const size_t base = info.ByteSizeLong();
    // The field's length prefix grows from 2 to 3 bytes with the padding.
    info.set_ca_cert(std::string(1000 + AgentConnectionInfo::kMaxMessageBytes - base - 1, 'x'));
  });
  ASSERT_EQ(peer.StartUpInfo().ByteSizeLong(), AgentConnectionInfo::kMaxMessageBytes);
  proto::StartUpInfo info;
  ASSERT_EQ(AgentConnectionInfo::Fetch(info), kStatusSuccess);
  EXPECT_EQ(info.ca_cert().size(), peer.StartUpInfo().ca_cert().size());
  EXPECT_EQ(info.token(), peer.StartUpInfo().token());
}

TEST_F(ConnectionInfoTest, SilentAgentAndMissingAgentFail) {
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 50);
  {
    tktest::AgentPeerOptions options;
    options.silent_bootstrap = true;
    tktest::AgentPeer silent(options);
    ASSERT_TRUE(silent.Start());
    proto::StartUpInfo info;
    EXPECT_EQ(AgentConnectionInfo::Fetch(info), kStatusInvalidFormat);
  }
  // No pipe: five attempts a second apart on the clock.
  const uint64_t before = winemu::GetTickCount64();
  proto::StartUpInfo info;
  EXPECT_EQ(AgentConnectionInfo::Fetch(info), kStatusNotConnected);
  EXPECT_GE(winemu::GetTickCount64() - before, 4000u);
}

TEST_F(ConnectionInfoTest, OnlyPrivilegedProcessesCountAsTheAgent) {
  EXPECT_TRUE(AgentConnectionInfo::IsRootOrAdmin(static_cast<uint32_t>(getpid())));
  // A process of an ordinary account (nobody) does not.
  tktest::ForkedChild owner = tktest::ForkedChild::Fork([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    pause();
  });
  const pid_t child = owner.pid();
  ASSERT_GT(child, 0);
  // Wait until the child has dropped its rights.
  EXPECT_TRUE(tktest::WaitFor(
      [&] { return !AgentConnectionInfo::IsRootOrAdmin(static_cast<uint32_t>(child)); }));
  owner.Kill();
  EXPECT_FALSE(AgentConnectionInfo::IsRootOrAdmin(0x7ffffff0u));
}

// The agent the link validated is the one process control never ends; once
// the link lets it go, it may be ended like any other.
TEST_F(ConnectionInfoTest, TheValidatedAgentIsNotTerminatedWhileItIsTheAgent) {
  tktest::SleepingChild agent;
  const StringLib::Unicode any_image;
  AgentComms::SetAgentProcessId(static_cast<int32_t>(agent.pid()));
  EXPECT_EQ(PlatformProcesses::TerminateProcessByPid(agent.pid(), 0, 1, any_image),
            kStatusCannotTerminateProcess);
  AgentComms::SetAgentProcessId(-1);
  EXPECT_EQ(PlatformProcesses::TerminateProcessByPid(agent.pid(), 0, 1, any_image), kStatusSuccess);
}

// An agent found after the last apply failed is connected for the
// re-apply that finding it asks for: that apply checks the connection.
TEST_F(ConnectionInfoTest, AnAgentFoundAfterAFailedApplyIsConnectedForTheReapply) {
  PolicyConfig& policy = PolicyConfig::GetInstance();
  const int32_t kept = policy.apply_state();
  policy.set_apply_state(PolicyConfig::kApplyFailed);
  AgentComms::agentConnected.store(false);
  AgentComms::SetAgentProcessId(static_cast<int32_t>(getpid()));
  AgentComms::NotifyAgentProcessId();
  EXPECT_TRUE(AgentComms::agentConnected.load());
  AgentComms::agentConnected.store(false);
  policy.set_apply_state(kept);
}

}  // namespace
