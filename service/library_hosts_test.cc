// The program's answers to the lower libraries: the resume window follows
// the switch the "kernel" section's read publishes, the signature
// verification keeps off the network while the utilisation limits say so,
// the metrics
// document lists the rules engine's installed rules with their times, and
// the management-agent link's orphaned endpoint starts the agent's service
// and notifies the management server.
#include "service/library_hosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_comms.h"
#include "artifacts/cloud/reputation_service.h"
#include "core/logging/log_capture_test_util.h"
#include "core/time/platform_time.h"
#include "fileinfo/signature/signature_host.h"
#include "host/limits/utilization_limits.h"
#include "host/metrics/metrics_document.h"
#include "platform/security/service_manager.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/chained_read_test_util.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/engine/rules/engine_state.h"
#include "testing/clock_pump.h"
#include "testing/https_test_server.h"
#include "testing/sandbox_fixture.h"
#include "testing/test_certificates.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/job_limits.h"
#include "winemu/system/services/service_manager.h"

namespace {

// The readers the "kernel" section consults, then the section itself, as
// the policy manager runs them.
const std::vector<std::string> kKernelReaders = {
    "ransomware",  "deviceControl", "memoryProtection", "hostIsolation",
    "rulesEngine", "fileScore",     "events",           "kernel"};

class ResumeGraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformTime::ResetResumeStateForTesting();
    previous_ = Core::UseRuntimeHost(nullptr);
    previous_link_ = AgentComms::UseLinkHost(nullptr);
    EndpointCore::InstallLibraryHosts();
  }
  void TearDown() override {
    (void)Core::UseRuntimeHost(previous_);
    (void)AgentComms::UseLinkHost(previous_link_);
    PlatformTime::ResetResumeStateForTesting();
  }

  std::shared_ptr<Core::RuntimeHost> previous_;
  std::shared_ptr<AgentComms::LinkHost> previous_link_;
};

// A policy read switches the window after a resume on by default and off by
// its flag; the window then closes 90 s after the resume.
TEST_F(ResumeGraceTest, TheKernelSectionsReadDecidesTheResumeWindow) {
  struct Case {
    const char* name;
    std::vector<tktest::KeyValue> keys;
    bool resuming;
  } cases[] = {
      {"defaults", {}, true},
      {"the global flag turns it off", {{"G:flags", R"(["tk-kernel-no-f"])"}}, false},
      {"the per-OS flag turns it off", {{"W:advanced.flags", "\"tk-kernel-no-f\""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winemu::ScopedManualClock clock;
    tktest::Parse parse;
    parse.Read(c.keys, kKernelReaders);
    (void)PlatformTime::OnPowerNotification(nullptr, PlatformTime::kPowerResumeAutomatic, nullptr);
    EXPECT_EQ(PlatformTime::IsResumingFromSleep(), c.resuming);
    clock->Advance(PlatformTime::kResumeGraceMilliseconds);
    EXPECT_FALSE(PlatformTime::IsResumingFromSleep());
  }
}

// The signature host the program installs answers what the last
// "utilizationLimits" section said about network lookups.
TEST(ServiceSignatureHost, FollowsTheUtilizationLimitsNetworkSwitch) {
  const std::shared_ptr<Authenticode::SignatureHost> previous =
      Authenticode::UseSignatureHost(nullptr);
  const std::shared_ptr<Core::RuntimeHost> previous_runtime = Core::UseRuntimeHost(nullptr);
  const std::shared_ptr<AgentComms::LinkHost> previous_link = AgentComms::UseLinkHost(nullptr);
  EndpointCore::InstallLibraryHosts();
  const std::shared_ptr<Authenticode::SignatureHost> host = Authenticode::GetSignatureHost();
  ASSERT_NE(host, nullptr);
  winemu::ResetJobLimitsForTesting();
  JobRestrictions::TEST_Reset();
  winemu::SetActiveProcessorCountForTesting(8);
  for (const bool avoid : {true, false, true, false}) {
    SCOPED_TRACE(avoid);
    auto section = std::make_shared<PolicyConfig::UtilizationLimitsSection>();
    section->cpuLimitPercent = 100;
    section->avoidAuthenticodeNetworkLookups = avoid;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    ASSERT_EQ(UtilizationLimits::OnConfiguration(section, artifacts, response), kStatusSuccess);
    EXPECT_EQ(host->AvoidChainNetworkLookups(), avoid);
  }
  JobRestrictions::TEST_Reset();
  winemu::ResetJobLimitsForTesting();
  winemu::SetActiveProcessorCountForTesting(std::nullopt);
  (void)Authenticode::UseSignatureHost(previous);
  (void)Core::UseRuntimeHost(previous_runtime);
  (void)AgentComms::UseLinkHost(previous_link);
}

bool Metrics(Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& metrics) {
  Quorvel::QuorvelMap vodazere;
  return document.GetMap("Vodazere", vodazere) == kStatusSuccess &&
         vodazere.GetMap("metrics", metrics) == kStatusSuccess;
}

// The rules the engine has installed are in the metrics document, one entry
// per id in id order (two rules of one id share it); without installed
// rules the list is absent.
TEST(ServiceRulesEngineFigures, TheMetricsDocumentListsTheInstalledRules) {
  Orx::InstallDocumentSkeletons();
  RulesEngine::EngineState& state = RulesEngine::GetEngineState();
  RulesEngine::ResetEnvironment(state);
  {
    const Mutex::SrwExclusiveGuard hold(state.lock);
    ASSERT_EQ(state.environment->AddRule("process where process.name == \"sh\"", "zeta", "z-1"),
              kStatusSuccess);
    ASSERT_EQ(state.environment->AddRule("file where true", "alpha", "a-1"), kStatusSuccess);
    ASSERT_EQ(state.environment->AddRule("file where file.name == \"x\"", "alpha", "a-2"),
              kStatusSuccess);
  }
  const std::shared_ptr<MetadataThread::RulesEngineFigures> previous =
      MetadataThread::UseRulesEngineFigures(
          std::make_shared<EndpointCore::ServiceRulesEngineFigures>());
  Quorvel::QuorvelMap document;
  MetadataThread::BuildMetricsDocument(document);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  std::vector<std::string> ids;
  Quorvel::QuorvelMap rule;
  for (uint64_t i = 0; metrics.GetMapAt("malicious_behavior_rules", i, rule) == kStatusSuccess;
       ++i) {
    std::string id;
    EXPECT_EQ(rule.GetString("id", id), kStatusSuccess);
    double percent = -1;
    EXPECT_EQ(rule.GetDouble("endpoint_uptime_percent", percent), kStatusSuccess);
    EXPECT_GE(percent, 0.0);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));
  // The engine's queue is there beside them.
  uint64_t capacity = 0;
  EXPECT_EQ(metrics.GetU64ByPath("rules_engine.event_queue.capacity", capacity), kStatusSuccess);

  RulesEngine::ResetEnvironment(state);
  Quorvel::QuorvelMap empty;
  MetadataThread::BuildMetricsDocument(empty);
  ASSERT_TRUE(Metrics(empty, metrics));
  EXPECT_FALSE(metrics.HasKey("malicious_behavior_rules"));
  (void)MetadataThread::UseRulesEngineFigures(previous);
}

// The link of the running agent with no management agent to reach: after
// its connection attempts failed the configured number of times, the
// program's link host starts the agent's service through the service
// control manager when the policy allows it, and sends the orphaned notice
// to the management server of the "cloudServices" settings, over TLS to a
// server the settings trust. The server answers only the notice it expects.
class OrphanedEndpointTest : public tktest::SandboxFixture {
 protected:
  static constexpr char kNoticePath[] = "/api/maristo/agents/agent-9/audit/unenroll";

  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetServiceManager();
    AgentComms::ResetForTesting();
    ProcessIdentity::SetAgentId("agent-9");
    previous_link_ = AgentComms::UseLinkHost(nullptr);
    previous_runtime_ = Core::UseRuntimeHost(nullptr);
    previous_signature_ = Authenticode::UseSignatureHost(nullptr);
    EndpointCore::InstallLibraryHosts();
    ASSERT_TRUE(server_.ok()) << server_.error();
    server_.SetResponder(kNoticePath, [this](const tktest::RecordedRequest& request) {
      failures_at_notice_.store(log_.Count(kLogError, "Unable to retrieve connection info"));
      const bool expected = request.method == "POST" &&
                            request.Header("Authorization").value_or("") == "ApiKey orphan-key" &&
                            request.Header("Tarnvik-Api-Version").value_or("") == "2023-06-01" &&
                            request.body.find(R"("reason":"orphaned")") != std::string::npos;
      return tktest::ScriptedResponse::Status(expected ? 200 : 400);
    });
    CloudServicesConfig settings;
    settings.maristo.hosts = {server_.BaseUrl()};
    settings.maristo.accessApiKey = "orphan-key";
    ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(settings.maristo.tls,
                                                       tktest::TestCertificates::Get().ca.cert_pem),
              kStatusSuccess);
    ASSERT_EQ(CloudServices::Configure(std::make_shared<const CloudServicesConfig>(settings)),
              kStatusSuccess);
  }
  void TearDown() override {
    if (started_) (void)AgentComms::Stop();
    pump_.reset();
    clock_.reset();
    PolicyConfig::GetInstance().ClearConfigCallbacks();
    AgentComms::ResetForTesting();
    (void)CloudServices::Configure(std::make_shared<const CloudServicesConfig>());
    (void)AgentComms::UseLinkHost(previous_link_);
    (void)Core::UseRuntimeHost(previous_runtime_);
    (void)Authenticode::UseSignatureHost(previous_signature_);
    ProcessIdentity::SetAgentId("");
    winemu::ResetServiceManager();
    SandboxFixture::TearDown();
  }
  void StartLink() {
    // Each failed request backs off 5 s of the clock.
    clock_.emplace();
    pump_.emplace(clock_->clock(), 250);
    ASSERT_EQ(AgentComms::Start(), kStatusSuccess);
    started_ = true;
    ASSERT_EQ(AgentComms::StartConnectionThread(), kStatusSuccess);
  }

  tktest::LogCapture log_{kLogDebug};
  tktest::HttpsTestServer server_;
  std::atomic<size_t> failures_at_notice_{0};
  bool started_ = false;
  std::optional<winemu::ScopedManualClock> clock_;
  std::optional<tktest::ClockPump> pump_;
  std::shared_ptr<AgentComms::LinkHost> previous_link_;
  std::shared_ptr<Core::RuntimeHost> previous_runtime_;
  std::shared_ptr<Authenticode::SignatureHost> previous_signature_;
};

TEST_F(OrphanedEndpointTest, TheAgentServiceIsStartedOnceAndTheServerNotified) {
  enum class Agent { kAbsent, kStopped, kRunning };
  struct Case {
    const char* name;
    Agent agent;
    unsigned level;
    const char* line;
    size_t failures_at_notice;
  } cases[] = {
      {"no agent service", Agent::kAbsent, kLogError, "Agent service not found.", 41},
      // Started at the 41st failure; 20 more are tolerated before the notice.
      {"a stopped agent service", Agent::kStopped, kLogInfo,
       "Agent service is running, waiting for connection", 61},
      {"a running agent service", Agent::kRunning, kLogDebug, "Agent service is already running.",
       41},
  };
  const StringLib::Unicode name(AgentComms::kAgentServiceName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.agent != Agent::kAbsent) {
      ASSERT_EQ(
          Service::CreateAutoStartService(
              StringLib::Unicode(u"\"C:\\Program Files\\Tarnvik\\Agent\\agent.exe\""), name, name),
          kStatusSuccess);
    }
    if (c.agent == Agent::kRunning) ASSERT_EQ(Service::StartServiceAndWait(name), kStatusSuccess);
    AgentComms::SetOrphanSettings(true, 40, 20);
    StartLink();
    ASSERT_TRUE(tktest::WaitFor([&] { return server_.RequestCount() >= 1; }));
    // Accepted: the link sends no second notice in this outage.
    ASSERT_TRUE(tktest::WaitFor([&] {
      return log_.Count(kLogError, "Unable to retrieve connection info") > c.failures_at_notice + 3;
    }));
    EXPECT_EQ(AgentComms::Stop(), kStatusSuccess);
    started_ = false;
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(failures_at_notice_.load(), c.failures_at_notice);
    EXPECT_EQ(log_.Count(c.level, c.line), 1u);
    EXPECT_EQ(log_.Count(kLogInfo, "Maristo has been notified about orphaned Vodazere, HTTP 200"),
              1u);
    winemu::SERVICE_STATUS_PROCESS status{};
    if (c.agent != Agent::kAbsent) {
      ASSERT_EQ(Service::QueryStatusByName(name, status), kStatusSuccess);
      EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_RUNNING);
      ASSERT_EQ(Service::StopServiceAndWait(name, 30), kStatusSuccess);
      ASSERT_EQ(Service::DeleteServiceByName(name), kStatusSuccess);
    }
    pump_.reset();
    clock_.reset();
    PolicyConfig::GetInstance().ClearConfigCallbacks();
    AgentComms::ResetForTesting();
    winemu::ResetServiceManager();
    server_.ClearRecords();
    log_.Clear();
  }
}

}  // namespace
