// The program's answers to the lower libraries: the resume window follows
// the switch the "kernel" section's read publishes, the signature
// verification keeps off the network while the utilisation limits say so,
// and the metrics
// document lists the rules engine's installed rules with their times.
#include "service/library_hosts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/time/platform_time.h"
#include "fileinfo/signature/signature_host.h"
#include "host/limits/utilization_limits.h"
#include "host/metrics/metrics_document.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/chained_read_test_util.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/engine/rules/engine_state.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/job_limits.h"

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

}  // namespace
