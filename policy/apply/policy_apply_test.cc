#include "policy/apply/policy_apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/apply/apply_test_util.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/signed_policy.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "policy/status/status_page.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

using tktest::FakeManager;
using tktest::Recorder;
using tktest::SentActionStatus;

class PolicyConfigApplyTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Recorder::Get().Reset();
    SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
    manager_ = std::make_shared<FakeManager>();
    config_ = std::make_unique<PolicyConfig>();
    config_->SetArtifactsManager(manager_);
    tktest::RegisterAllCallbacks(*config_);
    AgentComms::agentConnected.store(true);
  }
  void TearDown() override {
    AgentComms::agentConnected.store(false);
    SignedPolicy::SetVerificationKey({});
    config_.reset();
    SandboxFixture::TearDown();
  }

  // Applies a fixture, signed with the test key, as the stored policy.
  NimboStatus ApplyFixture(const std::string& name, const std::string& revision = "") {
    Quorvel::QuorvelMap policy = tktest::LoadFixture(name);
    if (!revision.empty()) {
      EXPECT_EQ(policy.SetString("revision", revision), kStatusSuccess);
    }
    signer_.SignPolicy(policy, tktest::SignedData(false));
    return config_->stored().ApplyStoredPolicy(policy, nullptr);
  }

  tktest::Signer signer_;
  std::shared_ptr<FakeManager> manager_;
  std::unique_ptr<PolicyConfig> config_;
  tktest::SentDocuments sent_;
};

TEST_F(PolicyConfigApplyTest, CallbacksRunInSeedingOrderAndTheChangeDocumentIsSent) {
  winemu::ScopedManualClock clock;
  manager_->InstallBoth();
  Recorder::Get().during["impactMonitor"] = [this] {
    // Each callback runs with the apply in progress.
    EXPECT_EQ(config_->apply_state(), PolicyConfig::kApplyApplying);
  };
  const uint64_t sequence = 77;
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(false));
  const NimboStatus status = config_->stored().ApplyStoredPolicy(policy, &sequence);

  EXPECT_EQ(Recorder::Get().Calls(), PolicyConfig::SeedingOrder());
  EXPECT_FALSE(Recorder::Get().null_settings);
  EXPECT_EQ(config_->policy_sequence(), sequence);
  ASSERT_EQ(sent_.Count(), 1u);
  const Quorvel::QuorvelMap document = sent_.Last();
  std::string text;
  const struct {
    const char* path;
    const char* want;
  } kFields[] = {
      {"Vodazere.policy.applied.name", "Default Endpoint Policy"},
      {"Vodazere.policy.applied.id", "1f6c2b1a-7c3d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"Vodazere.policy.applied.version", "3"},
      {"Vodazere.policy.applied.endpoint_policy_version", "7"},
  };
  for (const auto& f : kFields) {
    ASSERT_EQ(document.GetStringByPath(f.path, text), kStatusSuccess) << f.path;
    EXPECT_EQ(text, f.want) << f.path;
  }
  EXPECT_EQ(document.GetStringByPath("@timestamp", text), kStatusSuccess);
  EXPECT_EQ(text, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(document.GetStringByPath("event.id", text), kStatusSuccess);
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(SentActionStatus(document, Response::kConfigureOutput), "success");
  EXPECT_EQ(SentActionStatus(document, Response::kDownloadUserArtifacts), "success");
  EXPECT_EQ(SentActionStatus(document, Response::kAgentConnectivity), "success");
  EXPECT_EQ(SentActionStatus(document, Response::kWorkflow), "success");

  // The outcome of the whole apply follows the response: success exactly
  // when every production action answered success.
  std::string overall;
  ASSERT_EQ(document.GetStringByPath("Vodazere.policy.applied.status", overall), kStatusSuccess);
  EXPECT_EQ(overall, "success");
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(config_->apply_state(), PolicyConfig::kApplyApplied);
  const AppliedPolicySnapshot applied = AppliedPolicyInfo::Get();
  EXPECT_EQ(applied.policyName, "Default Endpoint Policy");
  EXPECT_EQ(applied.status, overall);
}

// The status page written after an apply says the state the apply left: a
// policy applied whole is HEALTHY under a check, one applied with a warning
// (the agent not connected yet) DEGRADED under an exclamation mark.
TEST_F(PolicyConfigApplyTest, TheStatusPageSaysTheStateTheApplyLeft) {
  constexpr char kCheck[] = "M21 31 L29 39 L44 23";
  manager_->InstallBoth();
  const struct {
    const char* name;
    bool connected;
    const char* state;
  } kCases[] = {
      {"applied whole", true, "<td class=\"value\">HEALTHY</td>"},
      {"applied with a warning", false,
       "<td class=\"value\">DEGRADED: the policy applied with warnings</td>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentComms::agentConnected.store(c.connected);
    (void)ApplyFixture("default_policy.json");
    const std::string page = UX::RenderStatusPage(config_->state());
    EXPECT_NE(page.find(c.state), std::string::npos) << page;
    EXPECT_EQ(page.find(kCheck) != std::string::npos, c.connected);
    EXPECT_EQ(page.find("Unknown (no policy applied)"), std::string::npos);
  }
}

TEST_F(PolicyConfigApplyTest, CallbackFailureIsAnsweredAndMakesTheApplyFail) {
  manager_->InstallBoth();
  ASSERT_NE(ApplyFixture("default_policy.json"), kStatusUnexpectedFailure);
  Recorder::Get().Reset();
  Recorder::Get().results["comms"] = kStatusInvalidConfiguration;
  Recorder::Get().results["kernel"] = kStatusNotSupported;

  Quorvel::QuorvelMap last;
  EXPECT_EQ(config_->stored().ReapplyPolicy(&last, 0), kStatusPolicyWasAppliedButWithErrors);
  EXPECT_TRUE(last.IsEmpty());  // only a successful re-apply hands the document out
  EXPECT_EQ(Recorder::Get().CallCount(), PolicyConfig::kSectionCount);  // the walk goes on
  const Quorvel::QuorvelMap document = sent_.Last();
  std::string message;
  EXPECT_EQ(SentActionStatus(document, Response::kWorkflow, &message), "failure");
  EXPECT_EQ(message,
            "Failed to apply a portion of configuration (comms). "
            "Failed to apply a portion of configuration (kernel)");
  EXPECT_EQ(SentActionStatus(document, Response::kConfigureOutput, &message), "failure");
  EXPECT_EQ(message, "Output refused");
  EXPECT_EQ(config_->apply_state(), PolicyConfig::kApplyFailed);
}

TEST_F(PolicyConfigApplyTest, MissingUserArtifactsConfigureOnlyTheExemptSections) {
  manager_->InstallGlobalOnly();
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(ApplyFixture("default_policy.json"), kStatusInitialPolicyApplicationFailed);
  const std::vector<std::string> exempt = {"logging", "qa", "comms", "hostIsolation"};
  EXPECT_EQ(Recorder::Get().Calls(), exempt);
  std::string message;
  EXPECT_EQ(SentActionStatus(sent_.Last(), Response::kWorkflow, &message), "failure");
  EXPECT_EQ(message, "User artifacts failed to download, they are required to apply policy");
  EXPECT_EQ(log.Count(kLogError, "No user artifacts are available, not configuring alerts"), 1u);
  EXPECT_EQ(log.Count(kLogError, "No global artifacts are available"), 0u);

  // Once an apply had both kinds, later applies configure every section
  // even when the artifacts are gone.
  manager_->InstallBoth();
  (void)config_->stored().ReapplyPolicy(nullptr, 0);
  manager_->Uninstall();
  Recorder::Get().Reset();
  (void)config_->stored().ReapplyPolicy(nullptr, 0);
  EXPECT_EQ(Recorder::Get().Calls(), PolicyConfig::SeedingOrder());
}

TEST_F(PolicyConfigApplyTest, UserListsAreEmptyWhenUserArtifactsAreNotRequired) {
  manager_->global["global-malware-model-v1"] = Buffer(std::string_view("model"));
  (void)ApplyFixture("full_policy.json");
  EXPECT_EQ(Recorder::Get().CallCount(), PolicyConfig::kSectionCount);
  Recorder& recorder = Recorder::Get();
  std::lock_guard<std::mutex> hold(recorder.mutex);
  EXPECT_EQ(recorder.trustlist_text, "{\"entries\":[]}");
  for (const char* identifier :
       {"endpoint-trustlist-windows-v1", "endpoint-exceptionlist-windows-v1",
        "endpoint-hostisolationexceptionlist-windows-v1", "endpoint-blocklist-windows-v1",
        "endpoint-trusteddevicelist-windows-v1", "global-malware-model-v1"}) {
    EXPECT_NE(std::find(recorder.merged_keys.begin(), recorder.merged_keys.end(), identifier),
              recorder.merged_keys.end())
        << identifier;
  }
}

// A manager that answered the user download itself (nothing listed, so
// nothing downloaded) keeps its answer; otherwise the apply says it
// downloaded them.
TEST_F(PolicyConfigApplyTest, AUserDownloadTheManagerAnsweredKeepsItsAnswer) {
  manager_->InstallBoth();
  for (const std::string answer : {"No user artifacts are required", ""}) {
    SCOPED_TRACE(answer);
    manager_->user_download_answer = answer;
    (void)ApplyFixture("default_policy.json");
    std::string message;
    EXPECT_EQ(SentActionStatus(sent_.Last(), Response::kDownloadUserArtifacts, &message),
              "success");
    EXPECT_EQ(message, answer.empty() ? "Successfully downloaded user artifacts" : answer);
  }
}

TEST_F(PolicyConfigApplyTest, UserArtifactDownloadFailuresAreRetriedAndExplained) {
  const struct {
    NimboStatus status;
    std::string want;
  } kCases[] = {
      {kStatusCertificateVerificationFailed,
       "Failed to download user artifacts from maristo server [SSL error occurred], host needs "
       "to trust server cert or server cert needs to be added to maristo config."},
      {kStatusCURLError,
       "Failed to download user artifacts from maristo server [network error occurred], make "
       "sure the server URL is correct and that hosts can connect to it."},
      {kStatusDownloadFailed, "Failed to download user artifacts from maristo server."},
      {kStatusHTTPNon200CodeReceived,
       "Failed to download user artifacts from maristo server [HTTP error occurred], possibly an "
       "invalid or inactive API key."},
      {kStatusNotFound, "Failed to download or validate user artifacts."},
  };
  manager_->InstallBoth();
  winemu::ScopedManualClock clock;
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    manager_->user_download_status = c.status;
    manager_->user_downloads = 0;
    {
      tktest::ClockPump pump(clock.clock(), 100);  // the one-second pauses pass at once
      (void)ApplyFixture("default_policy.json");
    }
    EXPECT_EQ(manager_->user_downloads, 10);
    std::string message;
    EXPECT_EQ(SentActionStatus(sent_.Last(), Response::kDownloadUserArtifacts, &message),
              "failure");
    EXPECT_EQ(message, c.want);
    EXPECT_TRUE(config_->stored().LastApplyFailedUserArtifacts());
  }
  manager_->user_download_status = kStatusSuccess;
  (void)ApplyFixture("default_policy.json");
  EXPECT_FALSE(config_->stored().LastApplyFailedUserArtifacts());
}

TEST_F(PolicyConfigApplyTest, SameVersionCountAndLastDocument) {
  manager_->InstallBoth();
  const struct {
    const char* revision;
    uint64_t want_count;
  } kSteps[] = {{"5", 0}, {"5", 1}, {"5", 2}, {"6", 0}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.revision);
    (void)ApplyFixture("default_policy.json", step.revision);
    Quorvel::QuorvelMap document;
    double duration = -1;
    uint64_t count = 99;
    config_->apply().GetLastPolicyDocumentInfo(document, duration, count);
    EXPECT_EQ(count, step.want_count);
    EXPECT_GE(duration, 0.0);
    std::string version;
    ASSERT_EQ(document.GetStringByPath("Vodazere.policy.applied.version", version), kStatusSuccess);
    EXPECT_EQ(version, step.revision);
  }
}

TEST_F(PolicyConfigApplyTest, AgentConnectivityChecksAreCappedAfterTheFirstApply) {
  manager_->InstallBoth();
  AgentComms::agentConnected.store(false);
  winemu::ScopedManualClock clock;
  const struct {
    uint64_t delay;
    size_t want_checks;
  } kApplies[] = {{60, 60}, {60, 5}, {3, 3}, {0, 1}};
  for (const auto& apply : kApplies) {
    SCOPED_TRACE(apply.delay);
    Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
    ASSERT_EQ(policy.SetU64ByPath("inputs[0].policy.windows.advanced.agent.connection_delay", true,
                                  apply.delay),
              kStatusSuccess);
    signer_.SignPolicy(policy, tktest::SignedData(false));
    tktest::LogCapture log(kLogInfo);
    {
      tktest::ClockPump pump(clock.clock(), 100);  // the one-second pauses pass at once
      (void)config_->stored().ApplyStoredPolicy(policy, nullptr);
    }
    EXPECT_EQ(log.Count(kLogInfo, "Checking for agent connectivity"), apply.want_checks);
    std::string message;
    EXPECT_EQ(SentActionStatus(sent_.Last(), Response::kAgentConnectivity, &message), "warning");
    EXPECT_EQ(message, "Failed to connect to Agent");
  }
}

// A first apply whose response holds only a warning (the agent is not
// connected yet) applied its policy: it answers the initial-apply status,
// but only a first apply that failed is an error line.
TEST_F(PolicyConfigApplyTest, AFirstApplyLogsAnErrorOnlyWhenItFailed) {
  manager_->InstallBoth();
  AgentComms::agentConnected.store(false);
  PolicyConfig bare;
  bare.SetArtifactsManager(manager_);
  ASSERT_EQ(bare.RegisterConfigCallback("logging", &tktest::RecordingCallback<0>), kStatusSuccess);
  const struct {
    const char* name;
    PolicyConfig* config;
    size_t want_errors;
  } kCases[] = {{"agent_connectivity warning only", config_.get(), 0},
                {"a section without its callback", &bare, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
    signer_.SignPolicy(policy, tktest::SignedData(false));
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(c.config->stored().ApplyStoredPolicy(policy, nullptr),
              kStatusInitialPolicyApplicationFailed);
    EXPECT_EQ(log.Count(kLogError, "Initial configuration application failed"), c.want_errors);
    EXPECT_EQ(log.Count(kLogInfo, "Initial configuration applied with warnings"),
              1 - c.want_errors);
  }
}

TEST_F(PolicyConfigApplyTest, MissingCallbackEndsTheWalk) {
  PolicyConfig bare;
  bare.SetArtifactsManager(manager_);
  manager_->InstallBoth();
  ASSERT_EQ(bare.RegisterConfigCallback("logging", &tktest::RecordingCallback<0>), kStatusSuccess);
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  signer_.SignPolicy(policy, tktest::SignedData(false));
  EXPECT_EQ(bare.stored().ApplyStoredPolicy(policy, nullptr),
            kStatusInitialPolicyApplicationFailed);
  EXPECT_EQ(Recorder::Get().Calls(), std::vector<std::string>{"logging"});
  std::string message;
  EXPECT_EQ(SentActionStatus(sent_.Last(), Response::kWorkflow, &message), "failure");
  EXPECT_EQ(message, "Failed to execute all workflows: Unexpected failure");
  // The connectivity check is not reached: the action has no result.
  EXPECT_EQ(SentActionStatus(sent_.Last(), Response::kAgentConnectivity, &message), "warning");
  EXPECT_EQ(message, "No action taken");
}

}  // namespace
