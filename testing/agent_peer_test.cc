// The local management agent against a plain gRPC client: the bootstrap
// pipe's answer, mutual TLS (and its refusal of a stranger's certificate),
// the scripted check-in and actions and the records of both.
#include "testing/agent_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/base/errors.h"
#include "winemu/ipc/named_pipe.h"

namespace tktest {
namespace {

class AgentPeerTest : public SandboxFixture {};

// Acts as the endpoint's side of the bootstrap: opens the pipe, reads until the peer closes it and
// parses the bytes as one StartUpInfo. The checks are EXPECTs because an ASSERT cannot return from
// a function with a value; if the pipe does not open, the caller gets an empty message and a
// recorded failure.
proto::StartUpInfo ReadBootstrap() {
  proto::StartUpInfo info;
  winemu::HANDLE pipe = winemu::OpenNamedPipeClient(u"\\\\.\\pipe\\.qorp.sock");
  EXPECT_NE(pipe, winemu::INVALID_HANDLE_VALUE) << winemu::GetLastError();
  if (pipe == winemu::INVALID_HANDLE_VALUE) return info;
  winemu::DWORD server = 0;
  EXPECT_TRUE(winemu::GetNamedPipeServerProcessId(pipe, &server));
  // The peer runs inside the test process, so the pipe's server must be this very process.
  EXPECT_EQ(server, static_cast<winemu::DWORD>(getpid()));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    winemu::DWORD got = 0;
    winemu::PipeWait wait;
    wait.timeout_ms = 5000;
    const bool read = winemu::ReadPipe(pipe, buffer, sizeof(buffer), &got, wait);
    // Appended before the result is looked at, since a read that fails with ERROR_MORE_DATA has
    // still filled the buffer. A 5000-byte message, for instance, comes as 4096 bytes with that
    // error and then 904. Any other error ends the loop, and only ERROR_BROKEN_PIPE, the peer's
    // close, is expected.
    bytes.append(buffer, got);
    if (!read && winemu::GetLastError() != winemu::ERROR_MORE_DATA) {
      EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_BROKEN_PIPE);
      break;
    }
  }
  (void)winemu::CloseHandle(pipe);
  EXPECT_TRUE(info.ParseFromString(bytes));
  return info;
}

std::shared_ptr<grpc::Channel> ChannelFor(const proto::StartUpInfo& info) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = info.ca_cert();
  tls.pem_private_key = info.peer_key();
  tls.pem_cert_chain = info.peer_cert();
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride(info.server_name());
  return grpc::CreateCustomChannel(info.addr(), grpc::SslCredentials(tls), arguments);
}

TEST_F(AgentPeerTest, HandsOutConnectionInfoAndScriptsTheCheckIn) {
  AgentPeer peer;
  ASSERT_TRUE(peer.Start());
  const proto::StartUpInfo info = ReadBootstrap();
  EXPECT_EQ(info.addr(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(info.token(), "agent-peer-token");
  EXPECT_FALSE(info.peer_key().empty());
  EXPECT_EQ(peer.BootstrapClients(), 1);

  proto::CheckinExpected expected;
  expected.set_features_idx(7);
  expected.add_units()->set_id("endpoint-input");
  peer.SetExpected(expected);

  auto stub = proto::TarnvikAgent::NewStub(ChannelFor(info));
  grpc::ClientContext context;
  auto stream = stub->CheckinV2(&context);
  proto::CheckinExpected received;
  // The expected state arrives before the client has written anything on the stream.
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.features_idx(), 7u);
  ASSERT_EQ(received.units_size(), 1);

  proto::CheckinObserved observed;
  observed.set_token(info.token());
  observed.set_pid(42);
  ASSERT_TRUE(stream->Write(observed));
  // Write returns before the peer has necessarily recorded the message, so the test waits for the
  // record before indexing it.
  ASSERT_TRUE(peer.WaitFor([](const auto& seen, const auto&) { return seen.size() == 1; }));
  EXPECT_EQ(peer.Observed()[0].pid(), 42u);

  // Stopping the peer ends the open stream.
  peer.Stop();
  EXPECT_FALSE(stream->Read(&received));
  (void)stream->Finish();
}

TEST_F(AgentPeerTest, ActionsWaitForTheStreamToAnnounceItself) {
  AgentPeer peer;
  ASSERT_TRUE(peer.Start());
  proto::ActionRequest request;
  request.set_id("request-1");
  request.set_params(R"({"id":"a"})");
  // Sent while no action stream exists: the peer has to hold the request until a client opens one
  // and writes its first message.
  peer.SendAction(request);

  auto stub = proto::TarnvikAgent::NewStub(ChannelFor(ReadBootstrap()));
  grpc::ClientContext context;
  auto stream = stub->Actions(&context);
  proto::ActionResponse init;
  init.set_id("init");
  ASSERT_TRUE(stream->Write(init));
  proto::ActionRequest received;
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.id(), "request-1");
  proto::ActionResponse ack;
  ack.set_id("request-1");
  ack.set_result(R"({"ack": true})");
  ASSERT_TRUE(stream->Write(ack));
  ASSERT_TRUE(
      peer.WaitFor([](const auto&, const auto& responses) { return responses.size() == 2; }));
  // The "init" message is recorded as a response too, so the acknowledgement is the second entry,
  // at index 1.
  EXPECT_EQ(peer.ActionResponses()[1].result(), R"({"ack": true})");
  context.TryCancel();
}

TEST_F(AgentPeerTest, RefusesAClientCertificateOfAnotherCa) {
  AgentPeer peer;
  ASSERT_TRUE(peer.Start());
  proto::StartUpInfo info = ReadBootstrap();
  const TestCertificates& certificates = TestCertificates::Get();
  // Certificate and key are replaced together so that they still match each other. The CA stays
  // the peer's, so the client goes on accepting the server and only the client's own certificate
  // can be refused.
  info.set_peer_cert(certificates.other_client.cert_pem);
  info.set_peer_key(certificates.other_client.key_pem);
  auto channel = ChannelFor(info);
  // The handshake fails: the channel goes to TRANSIENT_FAILURE, never READY.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  // Passing true makes the idle channel start connecting; no call is made here that would do so.
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE && std::chrono::system_clock::now() < deadline) {
    ASSERT_NE(state, GRPC_CHANNEL_READY);
    (void)channel->WaitForStateChange(state, deadline);
    state = channel->GetState(true);
  }
  EXPECT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
  EXPECT_EQ(peer.CheckinStreams(), 0);
}

}  // namespace
}  // namespace tktest
