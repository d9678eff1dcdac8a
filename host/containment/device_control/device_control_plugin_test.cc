// The "deviceControl" section over the real driver sockets: no section
// object leaves device control off and succeeds; "deny_all" switches the
// driver's enforcement on with the handlers, and the same policy again
// changes nothing; a new allowlist artifact is loaded and lets its device
// through; "disabled" switches everything off; the stop makes every
// decision refuse; the validator wants the allowlist.
#include "host/containment/device_control/device_control_plugin.h"

#include <gtest/gtest.h>

#include "driverlink/driver_link_test_util.h"
#include "host/containment/device_control/device_control_kernel.h"
#include "host/containment/device_control/device_file_control.h"
#include "host/containment/device_control/platform_device_control.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"

namespace {

constexpr char kAllowSn[] = R"({"entries":[{"type":"simple","id":"f","entries":[
    {"type":"exact","field":"device.serial_number","operator":"included","value":"SN-1"}]}]})";

class DeviceControlPluginTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    DeviceControl::TEST_Reset();
    (void)Configure(Connected());
    PlatformDeviceControl::SetPopupSinkForTesting([](uint32_t, uint32_t) {});
  }
  void TearDown() override {
    DeviceControl::Stop();
    DeviceControl::TEST_Reset();
    PlatformDeviceControl::SetShuttingDown(false);
    PlatformDeviceControl::SetProtectionFlags(0);
    PlatformDeviceControl::ClearAllowlistDocument();
    PlatformDeviceControl::SetFilterImages(false);
    PlatformDeviceControl::SetPopupSinkForTesting(nullptr);
    DriverLinkFixture::TearDown();
  }
  std::string Apply(bool enabled, const char* mode, const char* allowlist = nullptr) {
    auto section = std::make_shared<PolicyConfig::DeviceControlSection>();
    section->enabled = enabled;
    section->blockMode = std::string(mode) == "deny_all";
    section->readOnlyMode = std::string(mode) == "read_only";
    section->blockExecuteMode = std::string(mode) == "no_execute";
    section->auditMode = std::string(mode) == "audit";
    section->filterImages = false;
    if (allowlist != nullptr) {
      Buffer content;
      content.Assign(allowlist, std::strlen(allowlist));
      artifacts_[DeviceControl::kTrustedDeviceList] = content;
    }
    Quorvel::QuorvelMap response;
    EXPECT_EQ(DeviceControl::OnConfiguration(section, artifacts_, response), kStatusSuccess);
    return Response::GetActionStatus(response, Response::kConfigureDeviceControl) + ": " +
           response.ToJsonString();
  }
  static std::string Decide(const char16_t* serial) {
    Events::Sources::DeviceQuery query;
    query.serialNumber = serial;
    query.deviceName = u"E:\\x";
    uint32_t flags = 0;
    std::string mode;
    const NimboStatus status = PlatformDeviceControl::EvaluateDevice(query, flags, mode);
    return status == kStatusSuccess ? mode : NimboStatusToString(status);
  }

  PolicyConfig::ArtifactMap artifacts_;
};

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST_F(DeviceControlPluginTest, ApplicationsSwitchEnforcementAndTheAllowlist) {
  std::string applied = Apply(false, "");
  EXPECT_TRUE(Has(applied, "success: ")) << applied;
  EXPECT_TRUE(Has(applied, "Successfully configured device control"));
  EXPECT_FALSE(PlatformDeviceControl::FileControlRunning());
  EXPECT_FALSE(DeviceControl::KernelCallbacksRegistered());

  applied = Apply(true, "deny_all");
  EXPECT_TRUE(Has(applied, "success: ")) << applied;
  EXPECT_TRUE(DeviceControl::EnforcingForTesting());
  EXPECT_TRUE(PlatformDeviceControl::FileControlRunning());
  EXPECT_TRUE(DeviceControl::KernelCallbacksRegistered());
  EXPECT_EQ(Decide(u"SN-1"), "deny_all");
  // The same policy again: still enforcing, nothing reloaded.
  (void)Apply(true, "deny_all");
  EXPECT_TRUE(DeviceControl::EnforcingForTesting());

  // A new allowlist artifact admits its device.
  (void)Apply(true, "deny_all", kAllowSn);
  EXPECT_EQ(Decide(u"SN-1"), "audit");
  EXPECT_EQ(Decide(u"SN-2"), "deny_all");
  // A broken artifact is reported and the list does not parse.
  applied = Apply(true, "read_only", "{broken");
  EXPECT_TRUE(Has(applied, "failure: ")) << applied;
  EXPECT_TRUE(Has(applied, "Failed to parse endpoint-trusteddevicelist-windows-v1 artifact"));

  (void)Apply(false, "read_only");
  EXPECT_FALSE(PlatformDeviceControl::FileControlRunning());
  EXPECT_FALSE(DeviceControl::KernelCallbacksRegistered());
}

TEST_F(DeviceControlPluginTest, StopRefusesEveryDecisionAndTheValidatorWantsTheAllowlist) {
  (void)Apply(true, "no_execute");
  ASSERT_TRUE(DeviceControl::EnforcingForTesting());
  DeviceControl::Stop();
  EXPECT_FALSE(PlatformDeviceControl::FileControlRunning());
  EXPECT_FALSE(DeviceControl::KernelCallbacksRegistered());
  EXPECT_EQ(Decide(u"SN-1"), NimboStatusToString(kStatusShuttingDown));

  std::string error;
  PolicyConfig::ArtifactMap none;
  EXPECT_EQ(DeviceControl::ValidateUserArtifacts(none, error), kStatusNotFound);
  EXPECT_EQ(error, "User trusted device list not found");
  PolicyConfig::ArtifactMap with;
  with[DeviceControl::kTrustedDeviceList] = Buffer();
  EXPECT_EQ(DeviceControl::ValidateUserArtifacts(with, error), kStatusSuccess);
}

TEST_F(DeviceControlPluginTest, TheStartedPluginRefusesAUserSetWithoutTheAllowlist) {
  PolicyConfig& policy = PolicyConfig::GetInstance();
  PolicyConfig::ArtifactMap without;
  without["endpoint-exceptionlist-windows-v1"] = Buffer();
  PolicyConfig::ArtifactMap with = without;
  with[DeviceControl::kTrustedDeviceList] = Buffer();
  std::string reason;
  ASSERT_EQ(DeviceControl::Start(), kStatusSuccess);
  EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestUser, without, reason),
            kStatusNotFound);
  EXPECT_EQ(reason, "User trusted device list not found");
  EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestUser, with, reason), kStatusSuccess);
  // Global sets are not its business.
  EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestGlobal, without, reason),
            kStatusSuccess);
  DeviceControl::Stop();
  EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestUser, without, reason),
            kStatusSuccess);
}

}  // namespace
