// Response actions from the local management agent of testing/, over the
// real agent link: a signed action is acknowledged, queued with its state
// file, resumed after a restart of the feature and answered exactly once;
// the cancel action answers with its codes; an action canceled before it
// came never runs; an id that cannot name a directory is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_comms.h"
#include "comms/intake/checkin_errors.h"
#include "core/logging/log_capture_test_util.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "policy/apply/signed_policy.h"
#include "responseactions/response_actions_test_util.h"
#include "testing/agent_peer.h"
#include "testing/policy_signer.h"

namespace {

namespace fs = std::filesystem;
using tkprobe::CodeOf;

class ActionsFlowTest : public tkprobe::FeatureFixture {
 protected:
  void SetUp() override {
    FeatureFixture::SetUp();
    Vault::ResetForTesting();
    VaultConfig::ResetForTesting();
    Comms::CheckInErrors::ClearAll();
    AgentComms::ResetForTesting();
    SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
    tktest::AgentPeerOptions options;
    options.token = "token-" + std::to_string(getpid());
    peer_ = std::make_unique<tktest::AgentPeer>(options);
    ASSERT_TRUE(peer_->Start());
    StartFeature();
    ASSERT_EQ(AgentComms::Start(), kStatusSuccess);
    link_started_ = true;
    ASSERT_EQ(AgentComms::StartConnectionThread(), kStatusSuccess);
  }

  void TearDown() override {
    if (link_started_) (void)AgentComms::Stop();
    peer_.reset();
    AgentComms::UnregisterActionHandler("kill-process");
    AgentComms::ResetForTesting();
    SignedPolicy::SetVerificationKey({});
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    FeatureFixture::TearDown();
  }

  // Sends a signed action with its parameters (a JSON object text) under
  // the request id `request`.
  void Send(const std::string& request, const std::string& action_id, const std::string& command,
            const std::string& parameters) {
    const std::string data = R"({"command":")" + command +
                             R"(","comment":"from the peer","parameters":)" + parameters + "}";
    const std::string signed_data = R"({"action_id":")" + action_id + R"(","agents":[")" +
                                    tkprobe::kAgentId + R"("],"data":)" + data + "}";
    proto::ActionRequest message;
    message.set_id(request);
    message.set_name("action");
    message.set_params(R"({"id":")" + action_id + R"(","data":)" + data + R"(,"signed":{"data":")" +
                       tktest::PolicySigner::Base64(signed_data) + R"(","signature":")" +
                       signer_.SignBase64(signed_data) + R"("}})");
    peer_->SendAction(message);
  }

  // The acknowledgements of one request.
  std::vector<proto::ActionResponse> Acks(const std::string& request) {
    std::vector<proto::ActionResponse> found;
    for (const proto::ActionResponse& ack : peer_->ActionResponses()) {
      if (ack.id() == request) found.push_back(ack);
    }
    return found;
  }
  bool WaitForAck(const std::string& request) {
    return tktest::WaitFor([&] { return !Acks(request).empty(); }, std::chrono::seconds(60));
  }

  // A step that records its stored state and then waits for the stop.
  tkprobe::ProbeKind::Process StoreAndWait(int32_t stored_state) {
    return [this, stored_state](ResponseActions::Transaction& t) {
      if (stored_state != t.state) {
        t.state = stored_state;
        if (t.SaveState() != kStatusSuccess) return kStatusIOError;
      }
      ++reached_;
      for (;;) {
        const NimboStatus status = ResponseActions::CheckInterruption(t);
        if (status != kStatusSuccess) return status;
        ResponseActions::WaitPass();
      }
    };
  }

  tktest::PolicySigner signer_;
  std::unique_ptr<tktest::AgentPeer> peer_;
  bool link_started_ = false;
  std::atomic<int> reached_{0};
};

TEST_F(ActionsFlowTest, AQueuedActionIsResumedByItsStoredStateAndAnsweredOnce) {
  struct Case {
    int32_t stored;
    const char* code;
  } cases[] = {
      {2, "ra_test-probe_success_done"},
      {3, "ra_test-probe_error_processing-interrupted"},
      {4, "ra_test-probe_success_done"},
  };
  for (const Case& c : cases) {
    const std::string id = "resume-" + std::to_string(c.stored);
    SCOPED_TRACE(id);
    probe_->SetProcess(StoreAndWait(c.stored));
    reached_.store(0);
    Send("req-" + id, id, tkprobe::kProbeCommand, R"({"payload":"data of )" + id + "\"}");
    ASSERT_TRUE(WaitForAck("req-" + id));
    EXPECT_EQ(Acks("req-" + id)[0].status(), proto::ActionResponse::SUCCESS);
    EXPECT_EQ(Acks("req-" + id)[0].result(), R"({"ack": true})");
    ASSERT_TRUE(tktest::WaitFor([&] { return reached_.load() == 1; }));
    const std::string state = TransactionPath(id) + "/state.json";
    ASSERT_TRUE(fs::exists(state));

    Restart();  // the next start finds the state file
    ASSERT_TRUE(WaitForResponses(id));
    ASSERT_TRUE(tktest::WaitFor([&] { return probe_->kind().Size() == 0; }));
    const auto responses = sent_->For(id);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(CodeOf(responses[0]), c.code);
    std::string comment, command;
    (void)responses[0].GetStringByPath("EndpointActions.data.comment", comment);
    (void)responses[0].GetStringByPath("EndpointActions.data.command", command);
    EXPECT_EQ(comment, "from the peer");
    EXPECT_EQ(command, "test-probe");
    EXPECT_FALSE(fs::exists(TransactionPath(id)));
    EXPECT_EQ(Acks("req-" + id).size(), 1u);
  }
}

// The one-list worker names each transaction it takes up.
TEST_F(ActionsFlowTest, EachTransactionTakenUpIsNamedInTheLog) {
  tktest::LogCapture log(kLogInfo);
  probe_->SetProcess([](ResponseActions::Transaction&) { return kStatusSuccess; });
  Send("req-named", "named-1", tkprobe::kProbeCommand, R"({"payload":"p"})");
  ASSERT_TRUE(WaitForResponses("named-1"));
  EXPECT_EQ(log.Count(kLogInfo, "Processing action [test-probe][named-1]"), 1u);
}

TEST_F(ActionsFlowTest, CancelAnswersPendingRunningAndUnknownActionsWithItsCodes) {
  probe_->SetProcess(StoreAndWait(3));
  Send("req-run", "run-1", tkprobe::kProbeCommand, R"({"payload":"p"})");
  ASSERT_TRUE(tktest::WaitFor([&] { return reached_.load() == 1; }));
  Send("req-pend", "pend-1", tkprobe::kProbeCommand, R"({"payload":"p"})");
  ASSERT_TRUE(WaitForAck("req-pend"));

  struct Case {
    const char* cancel_id;
    const char* target;
    bool force;
    const char* code;
    const char* error;
  } cases[] = {
      {"cancel-pending", "pend-1", false, "ra_cancel_success_done", ""},
      {"cancel-running", "run-1", true, "ra_cancel_success_done", ""},
      {"cancel-unknown", "never-seen", false, "ra_cancel_error_not-found",
       "Action to cancel was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel_id);
    Send(std::string("req-") + c.cancel_id, c.cancel_id, "cancel",
         std::string(R"({"id":")") + c.target + R"(","force":)" + (c.force ? "true" : "false") +
             "}");
    ASSERT_TRUE(WaitForAck(std::string("req-") + c.cancel_id));
    EXPECT_EQ(Acks(std::string("req-") + c.cancel_id)[0].status(), proto::ActionResponse::SUCCESS);
    ASSERT_TRUE(WaitForResponses(c.cancel_id));
    const auto responses = sent_->For(c.cancel_id);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(CodeOf(responses[0]), c.code);
    std::string error;
    (void)responses[0].GetStringByPath("error.message", error);
    EXPECT_EQ(error, c.error);
  }
  // Both targets ended as canceled by their cancel actions.
  for (const auto& [target, by] : {std::pair<std::string, std::string>{"pend-1", "cancel-pending"},
                                   {"run-1", "cancel-running"}}) {
    ASSERT_TRUE(WaitForResponses(target));
    const auto responses = sent_->For(target);
    ASSERT_EQ(responses.size(), 1u) << target;
    EXPECT_EQ(CodeOf(responses[0]), "ra_test-probe_error_canceled");
    std::string canceled_id;
    (void)responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_id",
                                       canceled_id);
    EXPECT_EQ(canceled_id, by);
  }
  // A cancel without an id is refused at parse.
  Send("req-empty", "cancel-empty", "cancel", R"({"id":""})");
  ASSERT_TRUE(WaitForAck("req-empty"));
  EXPECT_EQ(Acks("req-empty")[0].status(), proto::ActionResponse::FAILED);
}

TEST_F(ActionsFlowTest, AnActionCanceledBeforeItCameNeverRuns) {
  // A process operation of the test, registered as the real ones are.
  class CountingHandler final : public ResponseActions::ActionHandler {
   public:
    bool Queues() const override { return false; }
    NimboStatus Parse(const ResponseActions::ActionRequest&, std::shared_ptr<void>&) override {
      return kStatusSuccess;
    }
    void Start(const ResponseActions::ActionRequest&, std::shared_ptr<void>) override { ++ran; }
    std::atomic<int> ran{0};
  };
  auto handler = std::make_shared<CountingHandler>();
  const std::atomic<int>& ran = handler->ran;
  AgentComms::RegisterActionHandler("kill-process", handler);

  Send("req-c", "cancel-first", "cancel", R"({"id":"kill-1"})");
  ASSERT_TRUE(WaitForResponses("cancel-first"));
  EXPECT_EQ(CodeOf(sent_->For("cancel-first")[0]), "ra_cancel_error_not-found");

  Send("req-k", "kill-1", "kill-process", R"({"pid":42})");
  ASSERT_TRUE(WaitForResponses("kill-1"));
  ASSERT_TRUE(WaitForAck("req-k"));
  EXPECT_EQ(Acks("req-k")[0].result(), R"({"ack": true})");
  const auto responses = sent_->For("kill-1");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(CodeOf(responses[0]), "ra_kill-process_error_canceled");
  std::string text;
  (void)responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_id", text);
  EXPECT_EQ(text, "cancel-first");
  (void)responses[0].GetStringByPath("EndpointActions.data.output.content.canceled_by", text);
  EXPECT_EQ(text, "action");
  (void)responses[0].GetStringByPath("error.message", text);
  EXPECT_EQ(text, "Action was already canceled before it could be processed");
  EXPECT_EQ(ran.load(), 0);

  // Once answered, the entry is gone: the same action again runs.
  Send("req-k2", "kill-1", "kill-process", R"({"pid":42})");
  ASSERT_TRUE(WaitForAck("req-k2"));
  EXPECT_EQ(ran.load(), 1);

  // A cancel older than 30 seconds no longer holds its target back.
  Send("req-c2", "cancel-old", "cancel", R"({"id":"kill-2"})");
  ASSERT_TRUE(WaitForResponses("cancel-old"));
  clock_->clock().Advance(30000);
  Send("req-k3", "kill-2", "kill-process", R"({"pid":43})");
  ASSERT_TRUE(WaitForAck("req-k3"));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(sent_->For("kill-2").empty());
}

TEST_F(ActionsFlowTest, AnIdThatCannotNameADirectoryIsAnsweredAsInvalid) {
  Send("req-bad", "..\\\\outside", tkprobe::kProbeCommand, R"({"payload":"p"})");
  ASSERT_TRUE(WaitForAck("req-bad"));
  ASSERT_TRUE(WaitForResponses("..\\outside"));
  EXPECT_EQ(CodeOf(sent_->For("..\\outside")[0]), "ra_test-probe_error_invalid-input");
  for (const auto& entry : fs::directory_iterator(KindDirectory())) {
    ADD_FAILURE() << "written: " << entry.path();
  }
}

}  // namespace
