// The real agent link against the local management agent of testing/, over
// the sandbox's bootstrap pipe and a real gRPC channel with mutual TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent/agent_comms.h"
#include "agent/agent_link_host.h"
#include "agent/internal/actions_stream.h"
#include "agent/internal/checkin_stream.h"
#include "agent/internal/grpc_engine.h"
#include "agent/internal/link_state.h"
#include "comms/intake/checkin_errors.h"
#include "core/logging/log_capture_test_util.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "policy/apply/apply_test_util.h"
#include "policy/apply/signed_policy.h"
#include "policy/policy_config.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "testing/agent_peer.h"
#include "testing/clock_pump.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using tktest::AgentPeer;
using tktest::PolicySigner;

// InputJson writes this id into the policy, and the action tests address their actions to it.
// SetUp clears the process's id, so an id found later came from a policy or from the test itself.
constexpr char kAgentId[] = "agent-link-test-agent";

// The recording callbacks of the policy tests for every section but the
// link's own.
template <size_t... I>
void RegisterOtherCallbacks(PolicyConfig& config, std::index_sequence<I...>) {
  ((PolicyConfig::SeedingOrder()[I] == "agentComms"
        ? void()
        : (void)config.RegisterConfigCallback(PolicyConfig::SeedingOrder()[I],
                                              &tktest::RecordingCallback<I>)),
   ...);
}

// The endpoint input of a policy as the agent carries it: the policy's
// identity, its settings, the management section and a signed section.
std::string InputJson(const std::string& name, int policy_revision, bool process_events) {
  // The outer revision is fixed at 7; the one the link stores is policy.revision, so a
  // policy_revision of 3 is read back as "3". The name and process_events let a test change the
  // content and not just the revision.
  return R"({"id":"policy-1","name":")" + name +
         R"(","revision":7,"type":"endpoint",
  "artifact_manifest":{"manifest_version":"1.0.4","schema_version":"v1","artifacts":{}},
  "policy":{"revision":)" +
         std::to_string(policy_revision) +
         R"(,"meta":{"license":"platinum","cloud":false,"serverless":false},
    "windows":{"events":{"process":)" +
         (process_events ? "true" : "false") + R"(},"logging":{"file":"info"},
      "advanced":{"agent":{"connection_delay":0}}}},
  "maristo":{"agent":{"id":")" +
         kAgentId + R"("},"host":{"id":"host-1"},"protocol":"https","hosts":["m.example.test"]}})";
}

// Builds one input and one output unit. The tests raise config_revision with each policy they send
// to the same link (1, 2, 3), separately from the revision inside the policy.
proto::CheckinExpected ExpectedPolicy(const PolicySigner& signer, const std::string& input_json,
                                      uint64_t config_revision = 1,
                                      const std::string& signed_data = "") {
  proto::CheckinExpected expected;
  proto::UnitExpected* input = expected.add_units();
  input->set_id("endpoint-input");
  input->set_type(proto::INPUT);
  input->set_state(proto::HEALTHY);
  input->set_config_state_idx(3);
  input->set_log_level(proto::INFO);
  google::protobuf::Struct source = tktest::StructFromJson(input_json);
  // SignInput changes the local copy of the source, so it has to run before that copy goes into
  // the message.
  signer.SignInput(source, signed_data);
  *input->mutable_config()->mutable_source() = source;
  input->mutable_config()->set_revision(config_revision);
  proto::UnitExpected* output = expected.add_units();
  output->set_id("endpoint-output");
  output->set_type(proto::OUTPUT);
  output->set_state(proto::HEALTHY);
  output->set_config_state_idx(4);
  output->mutable_config()->set_type("lodestack");
  *output->mutable_config()->mutable_source() =
      tktest::StructFromJson(R"({"hosts":["https://store.example.test:9200"]})");
  expected.set_features_idx(1);
  return expected;
}

// Searches every report handed in, old ones included. A test that waits for something new must
// look for text that earlier reports lacked, such as the new policy's name or revision.
bool HasReport(const std::vector<proto::CheckinObserved>& observed, int state,
               const std::string& fragment) {
  for (const proto::CheckinObserved& report : observed) {
    for (const proto::UnitObserved& unit : report.units()) {
      if (unit.state() == state && unit.message().find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

// Lets the tests tell an answer given twice from one given once; FindResponse below stops at the
// first.
int CountResponses(const std::vector<proto::ActionResponse>& responses, const std::string& id) {
  int count = 0;
  for (const proto::ActionResponse& response : responses) count += response.id() == id ? 1 : 0;
  return count;
}

// The result points into the caller's vector, so the vector has to outlive it; the tests keep a
// local copy of the responses for this.
const proto::ActionResponse* FindResponse(const std::vector<proto::ActionResponse>& responses,
                                          const std::string& id) {
  for (const proto::ActionResponse& response : responses) {
    if (response.id() == id) return &response;
  }
  return nullptr;
}

// Threads of this process with `name`.
size_t ThreadsNamed(const std::string& name) {
  size_t count = 0;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives no entries and so a count of 0. A
  // thread whose name can no longer be read because it has ended is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // Linux cuts thread names to 15 characters, so a longer name would never match; event_engine
    // and timer_manager have 12 and 13.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Runs the link and its peer in one process. Much of the link's state is process-wide, so SetUp
// brings it to a known start and TearDown takes it back for the next test.
class AgentLinkTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    // As the service does before its first channel; here before the peer's
    // server, which shares the library with the link in this process.
    AgentComms::InstallGrpcEngine();
    Vault::ResetForTesting();
    VaultConfig::ResetForTesting();
    SignedPolicy::SetVerificationKey({});
    ProcessIdentity::SetAgentId("");
    Comms::CheckInErrors::ClearAll();
    AgentComms::ResetForTesting();
    AgentComms::SetAgentIdAttemptsForTesting(3);
    manager_ = std::make_shared<tktest::FakeManager>();
    manager_->InstallBoth();
    PolicyConfig::GetInstance().SetArtifactsManager(manager_);
    // The shutdown test leaves kApplyShutdown behind and TearDown does not touch this state, so it
    // has to be reset here.
    PolicyConfig::GetInstance().set_apply_state(PolicyConfig::kApplyNone);
  }

  void TearDown() override {
    // The link goes first, while the peer can still take its final report. Tests that call Stop
    // themselves clear started_, so it is not stopped a second time here.
    if (started_) (void)AgentComms::Stop();
    peer_.reset();
    // Only now, with every thread that waits on it gone, does the clock go.
    pump_.reset();
    clock_.reset();
    PolicyConfig::GetInstance().ClearConfigCallbacks();
    (void)AgentComms::SetDiagnosticsCollector(nullptr);
    AgentComms::ResetForTesting();
    AgentComms::SetAgentIdAttemptsForTesting(30);
    Comms::CheckInErrors::ClearAll();
    SignedPolicy::SetVerificationKey({});
    ProcessIdentity::SetAgentId("");
    Agent::SetTamperProtectionActive(false);
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }

  void StartPeer(tktest::AgentPeerOptions options = tktest::AgentPeerOptions()) {
    // The pid keeps the tokens of test processes that run side by side apart.
    options.token = "token-" + std::to_string(getpid());
    peer_ = std::make_unique<AgentPeer>(options);
    ASSERT_TRUE(peer_->Start());
  }

  void StartLink() {
    ASSERT_EQ(AgentComms::Start(), kStatusSuccess);
    // Set as soon as Start has succeeded, so TearDown stops the link even when a later step here
    // fails.
    started_ = true;
    // The callbacks are in place before the connection thread starts, since that thread can bring
    // in a policy at once. Start has already registered the link's own section, and a second
    // registration would be refused.
    RegisterOtherCallbacks(PolicyConfig::GetInstance(),
                           std::make_index_sequence<PolicyConfig::kSectionCount>());
    ASSERT_EQ(AgentComms::StartConnectionThread(), kStatusSuccess);
  }

  // Waits until the policy with `name` was applied and reported HEALTHY.
  bool WaitForApplied(const std::string& name) {
    return peer_->WaitFor([&](const auto& observed, const auto&) {
      return HasReport(observed, AgentContext::kStateHealthy, "Applied policy '" + name + "'");
    });
  }

  // Installs a manual clock kept moving by `step_ms` a real millisecond
  // (from when `ready` first holds); it stays until TearDown stopped the
  // link and the peer, also when an assertion ends the test early.
  void UseManualClock(uint64_t step_ms, std::function<bool()> ready = {}) {
    // The pump takes its clock from clock_, so the clock is created first and destroyed last.
    // Tests call this before StartLink, so the link's threads meet the manual clock from their
    // first wait.
    clock_.emplace();
    pump_.emplace(clock_->clock(), step_ms, std::move(ready));
  }

  std::string StoredConfig() {
    std::string text;
    EXPECT_EQ(VaultConfig::ReadConfig(text), kStatusSuccess);
    return text;
  }

  std::shared_ptr<tktest::FakeManager> manager_;
  std::unique_ptr<AgentPeer> peer_;
  PolicySigner signer_;
  tktest::SentDocuments sent_;
  bool started_ = false;
  std::optional<winemu::ScopedManualClock> clock_;
  std::optional<tktest::ClockPump> pump_;
};

TEST_F(AgentLinkTest, ConnectsChecksInAndAppliesTheFirstSignedPolicy) {
  StartPeer();
  peer_->SetExpected(ExpectedPolicy(signer_, InputJson("Agent Link Policy", 3, true)));
  StartLink();
  ASSERT_TRUE(WaitForApplied("Agent Link Policy"));

  // Every report carries the connection's token, our pid and the build.
  const std::vector<proto::CheckinObserved> observed = peer_->Observed();
  ASSERT_FALSE(observed.empty());
  for (const proto::CheckinObserved& report : observed) {
    EXPECT_EQ(report.token(), peer_->StartUpInfo().token());
    EXPECT_EQ(report.pid(), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(report.version_info().name(), "Vodazere");
    EXPECT_EQ(report.version_info().build_hash().size(), 40u);
  }
  EXPECT_TRUE(AgentComms::IsConnected());
  // The peer runs inside the test process, so the agent's process id is the test's own pid.
  EXPECT_EQ(AgentComms::GetAgentProcessId(), static_cast<int32_t>(getpid()));
  // The library's own engine (a thread per processor and a timer thread)
  // never started: the link's engine serves the library, the link and the
  // peer's server alike.
  EXPECT_EQ(ThreadsNamed("event_engine"), 0u);
  EXPECT_EQ(ThreadsNamed("timer_manager"), 0u);

  // The policy was stored with its signature, its key became the
  // verification key, and the policy response went to the output.
  Quorvel::QuorvelMap stored;
  ASSERT_EQ(stored.FromJson(StoredConfig(), 0), kStatusSuccess);
  std::string signature = "unset";
  EXPECT_EQ(stored.GetStringByPath("inputs[0].signed.signature", signature), kStatusSuccess);
  EXPECT_FALSE(signature.empty());
  std::string revision;
  EXPECT_EQ(stored.GetString("revision", revision), kStatusSuccess);
  EXPECT_EQ(revision, "3");
  std::string output_host;
  EXPECT_EQ(stored.GetStringByPath("output.lodestack.hosts[0]", output_host), kStatusSuccess);
  // SetUp emptied the verification key and the agent id, so both values checked here come from the
  // accepted policy.
  EXPECT_EQ(AgentComms::GetVerificationKey(), signer_.PublicKeyDer());
  EXPECT_EQ(ProcessIdentity::GetAgentId(), kAgentId);
  EXPECT_GE(sent_.Count(), 1u);
}

TEST_F(AgentLinkTest, RevisionOnlyChangeIsRecordedAndTamperedPolicyIsRefused) {
  StartPeer();
  peer_->SetExpected(ExpectedPolicy(signer_, InputJson("Agent Link Policy", 3, true)));
  StartLink();
  ASSERT_TRUE(WaitForApplied("Agent Link Policy"));
  const std::string first_text = StoredConfig();

  // Only the revision changes: nothing is applied, the revision is
  // recorded and reported out of cycle.
  tktest::LogCapture log(kLogInfo);
  peer_->SetExpected(ExpectedPolicy(signer_, InputJson("Agent Link Policy", 4, true), 2));
  ASSERT_TRUE(peer_->WaitFor([](const auto& observed, const auto&) {
    return HasReport(observed, AgentContext::kStateHealthy, "Agent policy rev. 4.");
  }));
  EXPECT_EQ(log.Count(kLogInfo, "only revision changed 3 -> 4"), 1u);
  // The capture began after the first policy was applied, so the write of that policy is not in
  // its counts. A count of 0 means that the new revision did not go through the full write.
  EXPECT_EQ(log.Count(kLogInfo, "Wrote config file received from agent"), 0u);
  Quorvel::QuorvelMap stored;
  ASSERT_EQ(stored.FromJson(StoredConfig(), 0), kStatusSuccess);
  std::string revision;
  EXPECT_EQ(stored.GetString("revision", revision), kStatusSuccess);
  EXPECT_EQ(revision, "4");

  // A changed policy signed by a stranger, and one whose signed data was
  // altered after signing, are refused; the stored policy stays.
  const std::string before = StoredConfig();
  PolicySigner stranger;
  // This policy also changes the name and the process events, so it cannot pass as a revision-only
  // change and the signature decides.
  peer_->SetExpected(ExpectedPolicy(stranger, InputJson("Stranger Policy", 5, false), 3));
  // The log line is the sign that the policy has been dealt with. Comparing the stored text
  // earlier would pass even while the policy was still on its way.
  ASSERT_TRUE(tktest::WaitFor([&] {
    return log.Count(kLogError,
                     "Not applying config from agent because signature verification "
                     "failed: Signature could not be verified") == 1;
  }));
  EXPECT_EQ(StoredConfig(), before);
  EXPECT_EQ(AgentComms::GetVerificationKey(), signer_.PublicKeyDer());
  EXPECT_EQ(log.Count(kLogInfo, "Wrote config file received from agent"), 0u);
  EXPECT_NE(first_text, "");
}

// Signed data as the management server writes it: the signing key is the
// base64 of its PEM text.
std::string ProtectionData(const PolicySigner& signer, const std::string& protection,
                           const std::string& key_text = "") {
  const std::vector<uint8_t> der = signer.PublicKeyDer();
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" +
                          PolicySigner::Base64(std::string(der.begin(), der.end())) +
                          "\n-----END PUBLIC KEY-----\n";
  // An empty key_text stands for the signer's own key; any other text goes in unchanged, which
  // lets a test plant an unusable key.
  const std::string key = key_text.empty() ? PolicySigner::Base64(pem) : key_text;
  // The protection text is pasted in as JSON members after the signing key and a comma, so it must
  // hold at least one member and must not begin with a comma.
  return R"({"agent":{"protection":{"signing_key":")" + key + R"(",)" + protection +
         R"(}},"inputs":[{"type":"endpoint"}]})";
}

// An accepted policy sets the protection state; three more with a valid signature but unusable
// settings must leave it untouched. Refusal therefore rests on the settings too, not on the
// signature alone.
TEST_F(AgentLinkTest, TamperProtectionFollowsTheAcceptedPolicyAndUnverifiableSettingsAreRefused) {
  // base64 of a 32-byte digest.
  const std::string digest = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  StartPeer();
  peer_->SetExpected(ExpectedPolicy(
      signer_, InputJson("Protected Policy", 3, true), 1,
      ProtectionData(signer_, R"("enabled":true,"uninstall_token_hash":")" + digest + "\"")));
  StartLink();
  ASSERT_TRUE(WaitForApplied("Protected Policy"));
  EXPECT_TRUE(Agent::IsTamperProtectionActive());
  // The PEM key is kept in the form later signatures are checked with.
  EXPECT_EQ(AgentComms::GetVerificationKey(), signer_.PublicKeyDer());

  tktest::LogCapture log(kLogError);
  // Each entry is signed with the accepted key, so what fails is the protection data: a token list
  // that holds only a comma, a digest that does not decode, and a key that is valid base64 but no
  // public key. The last is refused even though it asks for protection to be off.
  const struct {
    const char* label;
    std::string data;
    const char* status_text;
  } kRefused[] = {
      {"an empty list of token digests",
       ProtectionData(signer_, R"("enabled":true,"uninstall_token_hash":",")"),
       "Invalid uninstall token hash"},
      {"a digest that is no base64",
       ProtectionData(signer_, R"("enabled":true,"uninstall_token_hash":"@@@@")"), "Invalid input"},
      {"a signing key that is no public key, protection off",
       ProtectionData(signer_, R"("enabled":false)", PolicySigner::Base64("not a key")),
       "Provided public key was invalid"},
  };
  // Config revision 1 is taken by the accepted policy. The loop uses 2, 3 and 4, with policy
  // revisions 6, 7 and 8, and leaves 5 for the last policy.
  uint64_t revision = 2;
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.label);
    const std::string before = StoredConfig();
    const std::string line =
        std::string("Not applying config from agent because signature verification failed: ") +
        c.status_text;
    // Counted before sending, so the wait below is for one new line, whatever was logged earlier.
    const size_t seen = log.Count(kLogError, line);
    peer_->SetExpected(ExpectedPolicy(
        signer_, InputJson(c.label, 4 + static_cast<int>(revision), true), revision, c.data));
    ++revision;
    ASSERT_TRUE(tktest::WaitFor([&] { return log.Count(kLogError, line) == seen + 1; }));
    EXPECT_EQ(StoredConfig(), before);
    // Protection has to stay on after the entry with enabled false as well: a refused policy
    // changes neither the stored text, the protection nor the key.
    EXPECT_TRUE(Agent::IsTamperProtectionActive());
    EXPECT_EQ(AgentComms::GetVerificationKey(), signer_.PublicKeyDer());
  }

  // A policy without uninstall tokens turns tamper protection off.
  peer_->SetExpected(ExpectedPolicy(signer_, InputJson("Open Policy", 20, true), revision,
                                    ProtectionData(signer_, R"("enabled":false)")));
  ASSERT_TRUE(WaitForApplied("Open Policy"));
  EXPECT_FALSE(Agent::IsTamperProtectionActive());
}

TEST_F(AgentLinkTest, ShutdownRequestAndCheckInErrorsAreReported) {
  StartPeer();
  StartLink();
  ASSERT_TRUE(tktest::WaitFor([&] { return peer_->CheckinStreams() == 1; }));
  ASSERT_EQ(AgentContext::AddCheckinError(kStatusUnableToConnectToOutputServer), kStatusSuccess);
  // An error is listed once: a second add is refused, and so is a second removal at the end of the
  // test.
  EXPECT_EQ(AgentContext::AddCheckinError(kStatusUnableToConnectToOutputServer),
            kStatusAlreadyExists);

  // Neither unit carries a configuration. The first asks for STOPPING, which the link answers with
  // its shutdown message and by setting kApplyShutdown.
  proto::CheckinExpected expected;
  proto::UnitExpected* unit = expected.add_units();
  unit->set_id("endpoint-input");
  unit->set_state(proto::STOPPING);
  proto::UnitExpected* stopped = expected.add_units();
  stopped->set_id("stopped-output");
  stopped->set_type(proto::OUTPUT);
  stopped->set_state(proto::STOPPED);
  peer_->SetExpected(expected);
  // The error makes every unit DEGRADED with the error in its payload, a
  // STOPPED unit stays STOPPED.
  ASSERT_TRUE(peer_->WaitFor([](const auto& observed, const auto&) {
    return HasReport(observed, AgentContext::kStateDegraded, "Received shutdown");
  }));
  // Takes the first report with two units; reports sent before the expected state arrived carry
  // none. Without a match the empty message fails the size check below before units(1) is read.
  const proto::CheckinObserved report = [&] {
    for (const proto::CheckinObserved& r : peer_->Observed()) {
      if (r.units_size() == 2) return r;
    }
    return proto::CheckinObserved();
  }();
  ASSERT_EQ(report.units_size(), 2);
  EXPECT_EQ(report.units(1).state(), proto::STOPPED);
  // The reference points into report, a local copy, so it holds until the end of the test.
  const auto& error = report.units(0).payload().fields().at("error").struct_value().fields();
  // A protobuf Struct holds numbers as doubles; -273 has an exact double value, so plain equality
  // is enough.
  EXPECT_EQ(error.at("code").number_value(), -273);
  EXPECT_EQ(error.at("message").string_value(), "Unable to connect to output server");
  EXPECT_EQ(PolicyConfig::GetInstance().apply_state(), PolicyConfig::kApplyShutdown);
  EXPECT_EQ(AgentContext::RemoveCheckinError(kStatusUnableToConnectToOutputServer), kStatusSuccess);
  EXPECT_EQ(AgentContext::RemoveCheckinError(kStatusUnableToConnectToOutputServer),
            kStatusNotFound);
}

TEST_F(AgentLinkTest, EveryActionIsVerifiedAndAcknowledgedExactlyOnce) {
  StartPeer();
  // No policy is sent in this test, so the key and the agent id that actions are checked against
  // are set by hand.
  SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
  ProcessIdentity::SetAgentId(kAgentId);
  // Accepts its own command only and counts the starts.
  class CountingHandler final : public ResponseActions::ActionHandler {
   public:
    bool Queues() const override { return false; }
    NimboStatus Parse(const ResponseActions::ActionRequest& request,
                      std::shared_ptr<void>&) override {
      return request.command == "running-processes" ? kStatusSuccess : kStatusInvalidInput;
    }
    void Start(const ResponseActions::ActionRequest&, std::shared_ptr<void>) override { ++started; }
    // On "actionsAPIThread", read once the acknowledgements came (through
    // gRPC, whose order the thread sanitizer does not see).
    std::atomic<int> started{0};
  };
  auto handler = std::make_shared<CountingHandler>();
  const std::atomic<int>& started = handler->started;
  // Registered before the link starts, so the first action already finds its handler.
  AgentComms::RegisterActionHandler("running-processes", handler);
  StartLink();

  PolicySigner stranger;
  struct Case {
    const char* request_id;
    std::string params;
    int status;
    std::string body;
  };
  // Only the first entry passes every check. "elsewhere" has a good signature but names another
  // agent; "forged" names this agent but is signed with an unknown key. In "quoted" the C++ text
  // get\\\"file puts get\"file into the JSON, so the command is get"file and the answer must
  // escape the quote again.
  const Case cases[] = {
      {"signed", signer_.SignedAction("a-1", "running-processes", {"other", kAgentId}),
       proto::ActionResponse::SUCCESS, R"({"ack": true})"},
      {"unsigned", R"({"id":"a-2","data":{"command":"running-processes"}})",
       proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Failed to save action; check Vodazere logs for details"})"},
      {"elsewhere", signer_.SignedAction("a-3", "running-processes", {"another-agent"}),
       proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Failed to save action; check Vodazere logs for details"})"},
      {"forged", stranger.SignedAction("a-4", "running-processes", {kAgentId}),
       proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Failed to validate action signature; check Vodazere logs for )"
       R"(details"})"},
      {"unbuilt", signer_.SignedAction("a-5", "isolate", {kAgentId}), proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Received unexpected or malformed action: isolate"})"},
      {"quoted", signer_.SignedAction("a-6", "get\\\"file", {kAgentId}),
       proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Received unexpected or malformed action: get\"file"})"},
  };
  for (const Case& c : cases) {
    proto::ActionRequest request;
    request.set_id(c.request_id);
    request.set_name("test action");
    request.set_params(c.params);
    peer_->SendAction(request);
  }
  // Waits for at least one answer to each request, not exactly one: a request answered twice
  // should reach the count below and fail there, not run into the timeout.
  ASSERT_TRUE(peer_->WaitFor(
      [&](const auto&, const auto& responses) {
        for (const Case& c : cases) {
          if (CountResponses(responses, c.request_id) == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  const std::vector<proto::ActionResponse> responses = peer_->ActionResponses();
  ASSERT_FALSE(responses.empty());
  // ActionsThreadMain writes "init" before it reads the first request, so it comes ahead of the
  // answers.
  EXPECT_EQ(responses[0].id(), "init");
  EXPECT_EQ(responses[0].result(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_id);
    EXPECT_EQ(CountResponses(responses, c.request_id), 1);
    const proto::ActionResponse* response = FindResponse(responses, c.request_id);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), c.status);
    EXPECT_EQ(response->result(), c.body);
    EXPECT_EQ(response->token(), peer_->StartUpInfo().token());
  }
  // One start for six requests: the five rejected ones must not reach Start.
  EXPECT_EQ(started.load(), 1);
  AgentComms::UnregisterActionHandler("running-processes");
}

TEST_F(AgentLinkTest, ReconnectsAfterTheAgentRestarts) {
  StartPeer();
  StartLink();
  ASSERT_TRUE(peer_->WaitFor([](const auto& observed, const auto& responses) {
    return !observed.empty() && !responses.empty();
  }));
  peer_->Stop();
  // The peer comes back only after the link has noticed the loss, so the connection awaited below
  // is one made after the old one was given up.
  ASSERT_TRUE(tktest::WaitFor([] { return !AgentComms::IsConnected(); }));
  ASSERT_TRUE(peer_->Start());
  // A new connection: new streams, announced with "init" again.
  ASSERT_TRUE(tktest::WaitFor([&] {
    // The peer's counts and responses run on over its restart, so 2 stands for one before it and
    // one after it.
    return peer_->CheckinStreams() >= 2 && peer_->ActionStreams() >= 2 &&
           CountResponses(peer_->ActionResponses(), "init") >= 2;
  }));
  EXPECT_TRUE(tktest::WaitFor([] { return AgentComms::IsConnected(); }));
  // The link asks the bootstrap pipe again for the new connection instead of relying on the
  // information it got first.
  EXPECT_GE(peer_->BootstrapClients(), 2);
}

TEST_F(AgentLinkTest, RefusedClientCertificateNeverConnects) {
  tktest::AgentPeerOptions options;
  options.client_identity = "other_client";
  StartPeer(options);
  tktest::LogCapture log(kLogInfo);
  StartLink();
  // A refusal leaves no stream to wait for. The logged channel state shows that an attempt was
  // made and failed, which gives the two checks below their meaning.
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return log.Count(kLogInfo, "current state: TRANSIENT_FAILURE") >= 1; }));
  EXPECT_EQ(peer_->CheckinStreams(), 0);
  EXPECT_FALSE(AgentComms::IsConnected());
}

TEST_F(AgentLinkTest, StopSendsTheFinalReport) {
  StartPeer();
  StartLink();
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return AgentComms::FindStream(AgentComms::kCheckinStreamKind) != nullptr; }));
  peer_->SetExpected(ExpectedPolicy(signer_, InputJson("Agent Link Policy", 3, true)));
  ASSERT_TRUE(WaitForApplied("Agent Link Policy"));
  // Stop sends the report before it sets the stopping flag and then joins the connection thread;
  // the status compared here is that thread's exit status.
  EXPECT_EQ(AgentComms::Stop(), kStatusSuccess);
  started_ = false;
  // The peer may record the report after Stop has returned, so this is a wait and not a plain
  // check. The peer still runs, because TearDown is what ends it.
  ASSERT_TRUE(peer_->WaitFor([](const auto& observed, const auto&) {
    return HasReport(observed, AgentContext::kStateStopped, "Vodazere is stopped");
  }));
}

}  // namespace

namespace {

TEST_F(AgentLinkTest, ConnectionInformationWithoutAClientKeyEndsTheLink) {
  StartPeer();
  // The information is edited before the link starts, so the first answer it gets already lacks
  // the key.
  peer_->EditStartUpInfo([](proto::StartUpInfo& info) { info.clear_peer_key(); });
  StartLink();
  ASSERT_TRUE(tktest::WaitFor([&] { return peer_->BootstrapClients() >= 1; }));
  // Stop hands back what the connection thread returned, so this status shows that the thread
  // ended over the incomplete information and not because it was told to stop. The single
  // bootstrap client shows that it did not ask again.
  EXPECT_EQ(AgentComms::Stop(), kStatusCommandIsInvalid);
  started_ = false;
  EXPECT_EQ(peer_->BootstrapClients(), 1);
  EXPECT_FALSE(AgentComms::IsConnected());
}

TEST_F(AgentLinkTest, DiagnosticsAndSealActionsAreAnswered) {
  StartPeer();
  SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
  ProcessIdentity::SetAgentId(kAgentId);
  StartLink();
  // The defaults CUSTOM and ALL serve the signed actions. The diagnostics requests name their type
  // and level, since those two decide the branch taken in ActionsThreadMain.
  auto send = [&](const std::string& id, const std::string& params,
                  proto::ActionRequest::Type type = proto::ActionRequest::CUSTOM,
                  proto::ActionRequest::Level level = proto::ActionRequest::ALL) {
    proto::ActionRequest request;
    request.set_id(id);
    request.set_params(params);
    request.set_type(type);
    request.set_level(level);
    peer_->SendAction(request);
  };
  // The UNIT level gets the plain acknowledgement. The COMPONENT request below reaches
  // HandleDiagnosticsAction, where no collector is installed, so zero files are appended and the
  // answer is FAILED with that reason.
  send("diag-unit", "{}", proto::ActionRequest::DIAGNOSTICS, proto::ActionRequest::UNIT);
  send("diag-component", R"({"additional_metrics":["cpu"]})", proto::ActionRequest::DIAGNOSTICS,
       proto::ActionRequest::COMPONENT);
  // "Upgrade" and "upgrade" differ in case and both are accepted; the second also shows that a
  // repeated upgrade succeeds.
  send("upgrade", signer_.SignedAction("s-1", "anything", {kAgentId}, "Upgrade"));
  send("upgrade-again", signer_.SignedAction("s-2", "anything", {kAgentId}, "upgrade"));
  send("migrate", signer_.SignedAction("s-3", "anything", {kAgentId}, "migrate"));
  const char* const ids[] = {"diag-unit", "diag-component", "upgrade", "upgrade-again", "migrate"};
  ASSERT_TRUE(peer_->WaitFor(
      [&](const auto&, const auto& responses) {
        for (const char* id : ids) {
          if (CountResponses(responses, id) == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  const std::vector<proto::ActionResponse> responses = peer_->ActionResponses();
  const struct {
    const char* id;
    int status;
    const char* body;
  } expected[] = {
      {"diag-unit", proto::ActionResponse::SUCCESS, R"({"ack": true})"},
      {"diag-component", proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Failed to append any diagnostic file"})"},
      {"upgrade", proto::ActionResponse::SUCCESS, R"({"ack": true})"},
      {"upgrade-again", proto::ActionResponse::SUCCESS, R"({"ack": true})"},
      {"migrate", proto::ActionResponse::FAILED,
       R"({"ack": true, "error": "Migrate action failed. Vodazere configuration retains )"
       R"(current verification key"})"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(CountResponses(responses, e.id), 1);
    const proto::ActionResponse* response = FindResponse(responses, e.id);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), e.status);
    EXPECT_EQ(response->result(), e.body);
  }
  // The upgrade sealed the stored configuration with its state document.
  EXPECT_TRUE(VaultConfig::IsSealed());
  // Read after all five answers, so the state document has outlasted the repeated upgrade and the
  // failed migration.
  EXPECT_EQ(StoredConfig(), R"({"state":"upgrading"})");
  EXPECT_TRUE(AgentComms::MigrationInProgress());
}

// An installed collector answers the component-level request: its files go
// out in the response, and only "CPU" among the additional metrics asks it
// for the CPU profile. The link keeps no collector after it is removed.
TEST_F(AgentLinkTest, AnInstalledCollectorAnswersTheDiagnosticsRequest) {
  class OneFileCollector final : public AgentComms::DiagnosticsCollector {
   public:
    NimboStatus Collect(std::vector<AgentComms::DiagnosticFile>& files, bool include_cpu) override {
      // The file name tells the test which value of include_cpu arrived.
      files.push_back({include_cpu ? "with-cpu.txt" : "without-cpu.txt", "the unit", "text/plain",
                       "unit content"});
      return kStatusSuccess;
    }
  };
  StartPeer();
  SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
  ProcessIdentity::SetAgentId(kAgentId);
  auto collector = std::make_shared<OneFileCollector>();
  // A null previous collector proves that no earlier test left one installed; the exchange after
  // the answers must return this same object.
  ASSERT_EQ(AgentComms::SetDiagnosticsCollector(collector), nullptr);
  StartLink();
  const struct {
    const char* id;
    const char* params;
    const char* file;
  } cases[] = {
      {"diag-cpu", R"({"additional_metrics":["CPU"]})", "with-cpu.txt"},
      {"diag-lower", R"({"additional_metrics":["cpu"]})", "without-cpu.txt"},
      {"diag-none", "{}", "without-cpu.txt"},
  };
  for (const auto& c : cases) {
    proto::ActionRequest request;
    request.set_id(c.id);
    request.set_params(c.params);
    request.set_type(proto::ActionRequest::DIAGNOSTICS);
    request.set_level(proto::ActionRequest::COMPONENT);
    peer_->SendAction(request);
  }
  ASSERT_TRUE(peer_->WaitFor(
      [&](const auto&, const auto& responses) {
        for (const auto& c : cases) {
          if (CountResponses(responses, c.id) == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  // Removed only after the answers have come, since HandleDiagnosticsAction looks the collector up
  // anew for each request.
  EXPECT_EQ(AgentComms::SetDiagnosticsCollector(nullptr), collector);
  const std::vector<proto::ActionResponse> responses = peer_->ActionResponses();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CountResponses(responses, c.id), 1);
    const proto::ActionResponse* response = FindResponse(responses, c.id);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), proto::ActionResponse::SUCCESS);
    ASSERT_EQ(response->diagnostic_size(), 1);
    EXPECT_EQ(response->diagnostic(0).name(), c.file);
    EXPECT_EQ(response->diagnostic(0).filename(), c.file);
    EXPECT_EQ(response->diagnostic(0).description(), "the unit");
    EXPECT_EQ(response->diagnostic(0).content_type(), "text/plain");
    EXPECT_EQ(response->diagnostic(0).content(), "unit content");
  }
}

}  // namespace

namespace {

// The program's side of the orphaned-endpoint remediation: counts the
// notices (which fail, so each later failure sends again) and the isolation
// lifts, and notes how many failed requests came before the first notice.
class OrphanCountingHost : public AgentComms::LinkHost {
 public:
  // Keeps a reference, so the log capture must outlive every use of the host. The test stops the
  // link and puts the previous host back before the capture goes.
  explicit OrphanCountingHost(tktest::LogCapture& log) : log_(log) {}
  void OnStateReport(const std::string&, const std::string&) override {}
  NimboStatus ReportOrphaned() override {
    // fetch_add returns the count before the call, so only the first notice takes this branch and
    // later ones do not overwrite the number it stores.
    if (reports.fetch_add(1) == 0) {
      failures_at_first_report.store(
          log_.Count(kLogError, "Unable to retrieve connection info from Agent"));
    }
    return kStatusSendFailure;
  }
  void DisableIsolation() override { isolation_lifts.fetch_add(1); }
  NimboStatus StartAgentService() override {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }

  std::atomic<int> reports{0};
  std::atomic<int> isolation_lifts{0};
  std::atomic<size_t> failures_at_first_report{0};

 private:
  tktest::LogCapture& log_;
};

TEST_F(AgentLinkTest, AnAgentThatStaysAwayMakesTheEndpointOrphaned) {
  // No peer is started, so each request for connection information fails. At 250 clock
  // milliseconds per real one, a wait of 1000 ms takes about 4 real milliseconds.
  UseManualClock(250);
  tktest::LogCapture log(kLogInfo);
  const auto host = std::make_shared<OrphanCountingHost>(log);
  const std::shared_ptr<AgentComms::LinkHost> previous = AgentComms::UseLinkHost(host);
  StartLink();
  // A second notice proves that a failed one is repeated, and it comes after the first call has
  // stored its count.
  ASSERT_TRUE(tktest::WaitFor([&] { return host->reports.load() >= 2; }));
  // Stop joins the connection thread, so the counters read below have come to rest.
  EXPECT_EQ(AgentComms::Stop(), kStatusSuccess);
  started_ = false;
  (void)AgentComms::UseLinkHost(previous);
  // The 41st failed request in a row reports, and each later one while the
  // notice fails; isolation is lifted with each report attempt.
  EXPECT_EQ(host->failures_at_first_report.load(), 41u);
  EXPECT_GE(host->isolation_lifts.load(), 2);
  // The default threshold is 40: failure 40 is still within it, and failure 41 is the first above
  // it.
  EXPECT_GE(log.Count(kLogWarning, "Connection to Agent failed 41 times. Reporting orphaned"), 1u);
}

}  // namespace

namespace {

TEST_F(AgentLinkTest, ChannelsThatNeverBecomeReadyExposeTheGrpcLog) {
  tktest::AgentPeerOptions options;
  options.client_identity = "other_client";
  StartPeer(options);
  // Each wait for READY gives up after a minute of the clock.
  UseManualClock(100);
  tktest::LogCapture log(kLogInfo);
  StartLink();
  // At 100 clock milliseconds per real one, a deadline of 60 s passes in about 600 real
  // milliseconds, so three failed attempts need about two seconds.
  ASSERT_TRUE(tktest::WaitFor([&] {
    return log.Count(kLogInfo,
                     "Connection to Agent failed 3 times consecutively. Exposing GRPC "
                     "log until connection becomes successful.") == 1 &&
           log.Count(kLogInfo, "GRPC ") >= 1;
  }));
  EXPECT_GE(log.Count(kLogError, "Agent GRPC connection failed to establish within deadline(60s)"),
            3u);
  EXPECT_EQ(AgentComms::Stop(), kStatusSuccess);
  started_ = false;
  EXPECT_EQ(peer_->CheckinStreams(), 0);
}

}  // namespace

namespace {

TEST_F(AgentLinkTest, StateIsReportedEveryTwentySeconds) {
  StartPeer();
  // The clock stands still until the link is connected, then runs fast.
  UseManualClock(20, [] { return AgentComms::IsConnected(); });
  StartLink();
  ASSERT_TRUE(peer_->WaitFor([](const auto& observed, const auto&) { return !observed.empty(); }));
  const uint64_t first = winemu::GetTickCount64();
  ASSERT_TRUE(
      peer_->WaitFor([](const auto& observed, const auto&) { return observed.size() >= 3; }));
  // The first reading was taken after its report had been noticed, so the difference can fall a
  // little short of two full periods. With a period of 20000 ms the bound below is 40000 - 5000 =
  // 35000 ms.
  const uint64_t third = winemu::GetTickCount64();
  // Two periods passed between the first and the third report; the test
  // notices each a little after it was sent, while the clock runs on.
  EXPECT_GE(third - first, 2u * AgentContext::kReportPeriodMs - AgentContext::kReportPeriodMs / 4);
  // Before any expected configuration the reports carry no units.
  for (const proto::CheckinObserved& report : peer_->Observed()) {
    EXPECT_EQ(report.units_size(), 0);
    EXPECT_EQ(report.features_idx(), 0u);
  }
}

}  // namespace
