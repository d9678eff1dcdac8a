#include "service/policy_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "artifacts/signature.h"
#include "comms/kafka/kafka_config.h"
#include "core/caches/block_pool.h"
#include "host/metadata/metadata_feature.h"
#include "install/installer/install_test_util.h"
#include "install/installer/protection_test_util.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_protection.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/policy_host.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/interfaces/service_protection.h"
#include "policy/sections/operation/comms_settings.h"
#include "rules/common_schema/agent_state.h"
#include "testing/policy_signer.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_control.h"
#include "winemu/system/services/service_manager.h"

namespace {

// The policy manager's questions, through the program's host installed as
// the core run installs it, answered from a sandboxed installation.
class ServicePolicyHostTest : public tktest::InstallSandbox {
 protected:
  void SetUp() override {
    InstallSandbox::SetUp();
    Artifacts::SetBuiltInPublicKey(maker_.PublicPem());
    previous_ = Policy::UseHost(std::make_shared<EndpointCore::ServicePolicyHost>());
  }
  void TearDown() override {
    (void)Policy::UseHost(previous_);
    Artifacts::SetBuiltInPublicKey("");
    SignedPolicy::SetVerificationKey({});
    winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
    InstallSandbox::TearDown();
  }

  // Sets the launch protection (0: none) of the agent's service, which
  // is registered the first time.
  static void SetAgentServiceProtection(winemu::DWORD protection) {
    winemu::SC_HANDLE manager =
        winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    winemu::SC_HANDLE service =
        winemu::OpenServiceW(manager, Util::kEndpointServiceName, winemu::SERVICE_ALL_ACCESS);
    if (service == nullptr) {
      service =
          winemu::CreateServiceW(manager, Util::kEndpointServiceName, u"agent",
                                 winemu::SERVICE_ALL_ACCESS, winemu::SERVICE_WIN32_OWN_PROCESS,
                                 winemu::SERVICE_DEMAND_START, winemu::SERVICE_ERROR_NORMAL,
                                 u"C:\\agent.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_NE(service, nullptr);
    if (service != nullptr) {
      winemu::SERVICE_LAUNCH_PROTECTED_INFO info{protection};
      EXPECT_TRUE(
          winemu::ChangeServiceConfig2W(service, winemu::SERVICE_CONFIG_LAUNCH_PROTECTED, &info));
      winemu::CloseServiceHandle(service);
    }
    winemu::CloseServiceHandle(manager);
  }

  static tktest::PolicySigner& Signer() {
    static auto* signer = new tktest::PolicySigner();
    return *signer;
  }

  tktest::ManifestSigningKey maker_;
  std::shared_ptr<Policy::PolicyHost> previous_;
};

// The tamper-protection step of an apply is answered by the installed
// artifacts: nothing installed does not verify, the maker's signed artifact
// does.
TEST_F(ServicePolicyHostTest, UninstallProtectionVerifiesTheInstalledArtifacts) {
  tktest::StorePolicy(Signer(), {.tokens = {"t!"}});
  EXPECT_FALSE(InstallLib::CheckUninstallProtection());

  tktest::TamperArtifact artifact{.yaml = "windows:\n  disabled_versions: ['9.5.8']\n"};
  artifact.Publish(maker_);
  const WString global = InstallLib::StateArtifactsDirectory + u"global-artifacts\\";
  WriteDos(global + u"manifest.json", artifact.manifest);
  WriteDos(global + u"manifest.sig", artifact.signature);
  EXPECT_FALSE(InstallLib::CheckUninstallProtection()) << "a member is missing";
  WriteDos(global + u"tamper-protection-config-v1", artifact.encoded);
  EXPECT_TRUE(InstallLib::CheckUninstallProtection());
}

// The firewall anti-tamper reader's question: the launch protection of the
// agent's own service.
TEST_F(ServicePolicyHostTest, ServiceProtectionIsTheServicesLaunchProtection) {
  winemu::SetProtectedProcessLightSupportedForTesting(true);
  Service::TEST_ResetProcessProtected();
  bool is_protected = true;
  EXPECT_EQ(Util::IsServiceAntimalwareProtected(is_protected), kStatusNotFound);
  EXPECT_FALSE(is_protected);

  SetAgentServiceProtection(Util::kLaunchProtectedAntimalwareLight);
  ASSERT_EQ(Util::IsServiceAntimalwareProtected(is_protected), kStatusSuccess);
  EXPECT_TRUE(is_protected);

  SetAgentServiceProtection(0);
  ASSERT_EQ(Util::IsServiceAntimalwareProtected(is_protected), kStatusSuccess);
  EXPECT_FALSE(is_protected);
}

// The trim after a successful apply gives back the blocks the event road's
// pool kept unused, as the cron's working-set job does.
TEST_F(ServicePolicyHostTest, TheTrimAfterAnApplyGivesBackWhatThePoolKeptUnused) {
  if (!BlockPool::kPooling) GTEST_SKIP() << "the pool is off under AddressSanitizer";
  constexpr size_t kSize = 6000;
  std::vector<void*> blocks;
  std::thread allocating([&] {
    for (size_t i = 0; i < 4 * BlockPool::kMagazineBlocks; ++i) {
      blocks.push_back(BlockPool::Allocate(kSize));
    }
  });
  allocating.join();
  std::thread freeing([&] {
    for (void* block : blocks) BlockPool::Free(block, kSize);
  });
  freeing.join();
  ASSERT_GT(BlockPool::DepotBlocksForTesting(kSize), 0u);
  ProcessMemory::Trim();
  ProcessMemory::Trim();
  EXPECT_EQ(BlockPool::DepotBlocksForTesting(kSize), 0u);
}

// The off-schedule send reaches the metadata pass only while the metadata
// feature runs.
TEST_F(ServicePolicyHostTest, OffScheduleSendsReachTheMetadataPassOnlyWhileItRuns) {
  Metadata::TEST_Reset();
  Metadata::Globals& globals = Metadata::GetGlobals();
  Metadata::SendOffSchedule(true);
  EXPECT_EQ(globals.offScheduleRequest.load(), 0u);
  globals.running.store(true);  // as the feature's start leaves it
  Metadata::SendOffSchedule(true);
  EXPECT_EQ(globals.offScheduleRequest.load(), 1u);
  EXPECT_EQ(globals.policyChanged.load(), 1u);
  Metadata::TEST_Reset();
}

// The "comms" section reads the policy's Kafka templates as the output
// pipeline parses them: a "%{[]}" stays literal, where the reader's own
// parse refuses it.
// The policy's "refreshed on" answer takes the snapshot date the artifacts
// cache recorded last; none before one was recorded.
TEST_F(ServicePolicyHostTest, TheArtifactsRefreshIsTheSnapshotDateTheCacheRecorded) {
  Agent::TEST_Reset();
  EndpointCore::ServicePolicyHost host;
  std::string date = "untouched";
  EXPECT_FALSE(host.LastArtifactsRefresh(date));
  ASSERT_EQ(Cache::SetArtifactsSnapshot("2024-05-01"), kStatusSuccess);
  EXPECT_TRUE(host.LastArtifactsRefresh(date));
  EXPECT_EQ(date, "2024-05-01");
  Agent::TEST_Reset();
}

TEST_F(ServicePolicyHostTest, KafkaTemplatesParseAsTheOutputParsesThem) {
  PolicyComms::KafkaFormatString parsed;
  ASSERT_EQ(PolicyComms::ParseFormatString("a-%{[x.y]}-%{[]}", parsed), kStatusSuccess);
  EXPECT_EQ(parsed.fields, (std::vector<std::string>{"x.y"}));
  EXPECT_EQ(PolicyComms::ParseOwnFormatString("a-%{[x.y]}-%{[]}", parsed),
            kStatusInvalidPlimsetsFormatString);
  PolicyComms::KafkaConfig config;
  config.hosts = {"broker:9092"};
  EXPECT_EQ(PolicyComms::DescribeKafkaConfig(config), Comms::Kafka::DescribeKafkaSettings(config));
}

}  // namespace
