// The "deviceControl" section over the real driver sockets: no section
// object leaves device control off and succeeds; "deny_all" switches the
// driver's enforcement on with the handlers, and the same policy again
// changes nothing; a new allowlist artifact is loaded and lets its device
// through; "disabled" switches everything off; the stop makes every
// decision refuse; the validator wants the allowlist. A change reports the
// volumes and portable devices present at that moment again; as root a loop
// volume mounted later is among them and is left out once unmounted.
#include "host/containment/device_control/device_control_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Kernel/DriverHost/feeds/loop_volume_test_util.h"
#include "driverlink/driver_link_test_util.h"
#include "host/containment/device_control/device_control_kernel.h"
#include "host/containment/device_control/device_file_control.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/volume/volume_device_info_cache.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "testing/wait_for.h"
#include "winemu/system/devices/device_tree.h"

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
    DeviceControl::SetReportSinkForTesting(nullptr);
    winemu::ClearDeviceTreeForTesting();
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

  // Keeps the device names of the reported volumes and devices.
  void CatchReports() {
    DeviceControl::SetReportSinkForTesting([this](std::shared_ptr<Event> event) {
      reported_.push_back(static_cast<VolumeDeviceEvent*>(event.get())->GetDeviceName());
      return true;
    });
  }

  PolicyConfig::ArtifactMap artifacts_;
  std::vector<std::u16string> reported_;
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
  EXPECT_TRUE(Has(applied,
                  "Failed to install device control artifacts: Failed to parse "
                  "endpoint-trusteddevicelist-windows-v1 artifact"))
      << applied;
  // What it parsed to, nothing, is the list now: it allows no device.
  EXPECT_EQ(Decide(u"SN-1"), "read_only");

  (void)Apply(false, "read_only");
  EXPECT_FALSE(PlatformDeviceControl::FileControlRunning());
  EXPECT_FALSE(DeviceControl::KernelCallbacksRegistered());
}

// A driver that does not take the switch-off is a failure of the
// configuration, and enforcement stays on in the agent's view, so that the
// next application sends the command again.
TEST_F(DeviceControlPluginTest, AFailedSwitchOffIsReportedAndTriedAgain) {
  (void)Apply(true, "deny_all");
  ASSERT_TRUE(PlatformDeviceControl::FileControlRunning());
  host_.Stop();
  std::string applied = Apply(false, "deny_all");
  EXPECT_TRUE(Has(applied, "failure: ")) << applied;
  EXPECT_TRUE(Has(applied, "Failed to disable device control in the kernel")) << applied;
  EXPECT_FALSE(Has(applied, "Successfully configured device control")) << applied;
  EXPECT_TRUE(PlatformDeviceControl::FileControlRunning());

  // The configuration connects again only to a port whose loss its reader
  // has seen: until then it is the connection it has (on a busy host the
  // reader sees the end of the old host's socket late, and the switch-off
  // went to the closed port).
  ASSERT_TRUE(tktest::WaitFor([] { return CompletionPort::PortLost(); }));
  StartHost();
  (void)Configure(Connected());
  applied = Apply(false, "deny_all");
  EXPECT_TRUE(Has(applied, "success: ")) << applied;
  EXPECT_FALSE(PlatformDeviceControl::FileControlRunning());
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

constexpr char16_t kStick[] = u"\\Device\\HarddiskVolume78";
constexpr char16_t kPhone[] = u"USB\\VID_1234&PID_5678\\PHONE01";

TEST_F(DeviceControlPluginTest, AChangeReportsThePresentVolumesAndDevicesAgain) {
  CatchReports();
  // A USB stick the driver attached and a phone of the device tree.
  kernelemu::VolumeFacts stick;
  stick.device_name = kStick;
  stick.dos_name = u"R:";
  stick.bus_type = kernelemu::BusTypeUsb;
  stick.serial_number = "SN-78";
  ASSERT_EQ(host_.InjectVolumeAttach(stick), kernelemu::STATUS_SUCCESS);
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  ASSERT_TRUE(cache);
  ASSERT_TRUE(tktest::WaitFor([&] { return cache->LookupVolume(u"R:\\") != nullptr; }));
  winemu::DeviceNode phone;
  phone.instance_id = kPhone;
  phone.properties = {{winemu::CM_DRP_CLASS, u"WPD"}};
  winemu::AddDeviceNode(phone);
  const std::vector<std::u16string> both = {kStick, kPhone};
  struct Step {
    const char* name;
    bool enabled;
    const char* mode;
    std::vector<std::u16string> reported;
  };
  const Step steps[] = {
      {"enforcement comes on with a mode", true, "deny_all", both},
      {"the same policy again", true, "deny_all", {}},
      {"another mode", true, "read_only", both},
      {"enforcement goes off", false, "audit", {}},
      {"a change while off", false, "deny_all", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    reported_.clear();
    (void)Apply(step.enabled, step.mode);
    EXPECT_EQ(reported_, step.reported);
  }
  // A new allowlist is a change too.
  (void)Apply(true, "deny_all");
  reported_.clear();
  (void)Apply(true, "deny_all", kAllowSn);
  EXPECT_EQ(reported_, both);
}

// The host watches the machine's own block devices and mounts.
class LiveDeviceControlPluginTest : public DeviceControlPluginTest {
 protected:
  bool LiveVolumes() const override { return true; }
};

TEST_F(LiveDeviceControlPluginTest, AVolumeMountedLaterIsReportedUntilItIsUnmounted) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  if (!tktest::LoopToolsPresent()) GTEST_SKIP() << "losetup or mkfs.ext4 is missing";
  if (!host_error_.empty()) GTEST_SKIP() << "no live volumes here: " << host_error_;
  CatchReports();
  (void)Apply(true, "audit");
  tktest::LoopVolume loop(root_);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached here";
  ASSERT_TRUE(loop.Mount()) << "mount " << loop.device() << ": " << std::strerror(errno);
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  ASSERT_TRUE(cache);
  // The loop device's volume, once the host's rescan attached it.
  auto loop_volume = [&]() -> std::u16string {
    for (const auto& volume : cache->Volumes()) {
      if (volume->RemovableBus && !volume->NtDeviceName.empty()) return volume->NtDeviceName;
    }
    return {};
  };
  const tktest::WaitBound patient(std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_TRUE(tktest::WaitFor([&] { return !loop_volume().empty(); }, patient))
      << "the mount of " << loop.device() << " was not attached";
  const std::u16string name = loop_volume();
  reported_.clear();
  (void)Apply(true, "read_only");
  EXPECT_EQ(std::count(reported_.begin(), reported_.end(), name), 1);

  loop.Unmount();
  ASSERT_TRUE(tktest::WaitFor([&] { return loop_volume().empty(); }, patient))
      << "the unmount of " << loop.device() << " was not detached";
  reported_.clear();
  (void)Apply(true, "deny_all");
  EXPECT_EQ(std::count(reported_.begin(), reported_.end(), name), 0);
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
