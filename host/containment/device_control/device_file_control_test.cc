// Device control's answer to the driver's device requests, over the real
// driver sockets: with read-only flags a write open on a USB volume the
// driver attached is refused and a read open goes on by the kept verdict;
// a change of the allowlist or the flags makes the driver ask again; a
// stop switches the driver's device control off and withdraws the
// handler, and a start without a driver leaves no handler behind. As
// root, writes by another process to a mounted loop device fail while
// reads go on, and a volume unmounted and mounted again under another mode
// is asked about again.
#include "host/containment/device_control/device_file_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "Kernel/DriverHost/feeds/loop_volume_test_util.h"
#include "Kernel/DriverHost/feeds/volume_feed.h"
#include "Kernel/DriverHost/files/file_road.h"
#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/sync_message_manager.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"

namespace {

using namespace PlatformDeviceControl;

constexpr char16_t kStick[] = u"\\Device\\HarddiskVolume77";

class DeviceFileControlTest : public tktest::DriverLinkFixture {
 protected:
  void TearDown() override {
    (void)StopFileControl(true);
    SetProtectionFlags(0);
    SetAllowlist({});
    SetShuttingDown(false);
    DriverLinkFixture::TearDown();
  }

  // A USB stick the driver attaches as Q:, once the volume cache has it.
  void AttachStick() {
    kernelemu::VolumeFacts stick;
    stick.device_name = kStick;
    stick.dos_name = u"Q:";
    stick.bus_type = kernelemu::BusTypeUsb;
    stick.vendor_id = "Tarnvik";
    stick.product_id = "Stick";
    stick.serial_number = "SN-77";
    ASSERT_EQ(host_.InjectVolumeAttach(stick), kernelemu::STATUS_SUCCESS);
    const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(tktest::WaitFor([&] { return cache->LookupVolume(u"Q:\\") != nullptr; }));
  }

  // One open of a file on the stick by a user-mode process, closed again:
  // the driver's final status of the open.
  kernelemu::NTSTATUS Open(uint32_t desired_access) {
    driverhost::FileOperationRequest open;
    open.op.operation = wire::kFileOpCreate;
    open.op.handle_id = ++handles_;
    open.op.process_id = 4321;
    open.op.thread_id = 4322;
    open.op.desired_access = desired_access;
    open.op.create_disposition = 1;  // open an existing file
    open.name = std::u16string(kStick) + u"\\notes.txt";
    const kernelemu::NTSTATUS status = host_.InjectFileOperation(open);
    driverhost::FileOperationRequest close;
    close.op.operation = wire::kFileOpClose;
    close.op.handle_id = open.op.handle_id;
    (void)host_.InjectFileOperation(close);
    return status;
  }

  uint32_t handles_ = 0;
};

constexpr uint32_t kWrite = kernelemu::FILE_WRITE_DATA;
constexpr uint32_t kRead = kernelemu::FILE_READ_DATA;

TEST_F(DeviceFileControlTest, ReadOnlyFlagsRefuseWritesToAUsbVolumeUntilItsDeviceIsAllowed) {
  (void)Configure(Connected());
  AttachStick();
  ASSERT_EQ(Open(kWrite), kernelemu::STATUS_SUCCESS) << "no device control yet";
  SetProtectionFlags(6);  // "read_only"
  ASSERT_EQ(StartFileControl(), kStatusSuccess);
  ASSERT_EQ(StartFileControl(), kStatusSuccess) << "a second start changes nothing";
  EXPECT_TRUE(FileControlRunning());
  EXPECT_EQ(Open(kWrite), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  // The answer was kept for the volume: these are decided by the driver.
  EXPECT_EQ(Open(kRead), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(Open(kWrite), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);

  // The stick's serial number is allowed: the driver forgets what it kept
  // and its next request is answered with no refusal.
  SetAllowlist({{u"", u"", u"SN-77"}});
  EXPECT_EQ(Open(kWrite), kernelemu::STATUS_SUCCESS);

  // Every open refused, until the stop.
  SetAllowlist({});
  SetProtectionFlags(7);  // "deny_all"
  EXPECT_EQ(Open(kRead), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  // Forgetting by itself changes nothing for the same decision.
  ASSERT_EQ(ForgetVerdicts(), kStatusSuccess);
  EXPECT_EQ(Open(kRead), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  (void)StopFileControl(true);
  EXPECT_FALSE(FileControlRunning());
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_LOCAL_FILE));
  EXPECT_EQ(Open(kRead), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(Open(kWrite), kernelemu::STATUS_SUCCESS);
  // A restart registers one handler again.
  ASSERT_EQ(StartFileControl(), kStatusSuccess);
  EXPECT_EQ(Open(kWrite), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
}

TEST_F(DeviceFileControlTest, TheDecisionTakesTheVolumesFactsAndIgnoresOtherRequests) {
  (void)Configure(Connected());
  AttachStick();
  wire::FileBody body{};
  body.operation = wire::kFileWatchedOpen;
  body.extension_class = kDeviceRequestClass;
  std::memcpy(body.file_name, u"Q:\\notes.txt", sizeof u"Q:\\notes.txt");
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<AllowedDevice> allowlist;
    bool stopping;
    uint32_t operation;
    uint32_t request_class;
    NimboStatus result;
    uint32_t decided;
  };
  const Case cases[] = {
      {"read only", 6, {}, false, wire::kFileWatchedOpen, 32, kStatusSuccess, 6},
      {"the stick's serial allowed",
       7,
       {{u"", u"", u"SN-77"}},
       false,
       wire::kFileWatchedOpen,
       32,
       kStatusSuccess,
       0},
      {"another serial allowed",
       7,
       {{u"", u"", u"SN-78"}},
       false,
       wire::kFileWatchedOpen,
       32,
       kStatusSuccess,
       7},
      {"shutting down", 7, {}, true, wire::kFileWatchedOpen, 32, kStatusShuttingDown, 99},
      {"another request class",
       7,
       {},
       false,
       wire::kFileWatchedOpen,
       0,
       kStatusTheMessageIsIgnored,
       99},
      {"another operation", 7, {}, false, 1, 32, kStatusTheMessageIsIgnored, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProtectionFlags(c.flags);
    SetAllowlist(c.allowlist);
    SetShuttingDown(c.stopping);
    body.operation = c.operation;
    body.extension_class = c.request_class;
    uint32_t decided = 99;
    EXPECT_EQ(DecideDeviceOpen(
                  Kernel::ReadDeviceOpenRequest(reinterpret_cast<const uint8_t*>(&body)), decided),
              c.result);
    EXPECT_EQ(decided, c.decided);
  }
}

TEST_F(DeviceFileControlTest, AStartWithoutADriverLeavesNoHandlerBehind) {
  // The feature is not connected: the driver cannot be told.
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::Initialize(), kStatusSuccess);
  EXPECT_NE(StartFileControl(), kStatusSuccess);
  EXPECT_FALSE(FileControlRunning());
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_LOCAL_FILE));
  KernelComms::SyncKernelMessageManager::Destroy();
}

// The host watches the machine's own block devices and mounts.
class LiveDeviceFileControlTest : public DeviceFileControlTest {
 protected:
  bool LiveVolumes() const override { return true; }
};

TEST_F(LiveDeviceFileControlTest, WritesToAMountedLoopDeviceFailWhileReadsGoOn) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices, mounts and fanotify need root";
  if (!tktest::LoopToolsPresent()) GTEST_SKIP() << "losetup or mkfs.ext4 is missing";
  if (!host_error_.empty()) GTEST_SKIP() << "no live volumes here: " << host_error_;
  (void)Configure(Connected());
  SetProtectionFlags(6);  // "read_only"
  ASSERT_EQ(StartFileControl(), kStatusSuccess);
  tktest::LoopVolume loop(root_);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached here";
  ASSERT_TRUE(loop.Mount()) << "mount " << loop.device() << ": " << std::strerror(errno);
  const std::string file = loop.mount_point() + "/notes.txt";
  { std::ofstream(file) << "kept\n"; }  // the host's own opens are not asked about
  // The volume is attached once the host's rescan saw the mount: until then
  // a write goes on, so the test waits for the first refusal.
  const bool refused = tktest::WaitFor(
      [&] { return tktest::Shell("sh -c 'echo more >> \"" + file + "\"' 2>/dev/null") != 0; },
      {std::chrono::seconds(30), std::chrono::milliseconds(20)});
  ASSERT_TRUE(refused) << "no write to " << loop.device() << " was refused";
  EXPECT_EQ(tktest::Shell("cat \"" + file + "\" >/dev/null 2>&1"), 0);
  EXPECT_NE(tktest::Shell("sh -c 'echo again >> \"" + file + "\"' 2>/dev/null"), 0);
  // Once device control stops, writes go on again.
  (void)StopFileControl(true);
  EXPECT_EQ(tktest::Shell("sh -c 'echo later >> \"" + file + "\"' 2>/dev/null"), 0);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.substr(text.size() - 6), "later\n");
}

TEST_F(LiveDeviceFileControlTest, AVolumeMountedAgainIsDecidedByTheModeOfThen) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices, mounts and fanotify need root";
  if (!tktest::LoopToolsPresent()) GTEST_SKIP() << "losetup or mkfs.ext4 is missing";
  if (!host_error_.empty()) GTEST_SKIP() << "no live volumes here: " << host_error_;
  (void)Configure(Connected());
  SetProtectionFlags(6);  // "read_only"
  ASSERT_EQ(StartFileControl(), kStatusSuccess);
  tktest::LoopVolume loop(root_);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached here";
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  ASSERT_TRUE(cache);
  // This loop device's volume, by the name the host gives it.
  const std::u16string name = driverhost::LiveVolumeDeviceName(7, loop.device_minor());
  auto attached = [&] {
    for (const auto& volume : cache->Volumes()) {
      if (volume->NtDeviceName == name) return true;
    }
    return false;
  };
  const tktest::WaitBound patient(std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_TRUE(loop.Mount()) << "mount " << loop.device() << ": " << std::strerror(errno);
  const std::string file = loop.mount_point() + "/notes.txt";
  { std::ofstream(file) << "kept\n"; }
  const std::string append = "sh -c 'echo more >> \"" + file + "\"' 2>/dev/null";
  ASSERT_TRUE(tktest::WaitFor([&] { return tktest::Shell(append) != 0; }, patient))
      << "no write to " << loop.device() << " was refused";

  // Unmounted, the volume is forgotten; the mode changes meanwhile.
  loop.Unmount();
  ASSERT_TRUE(tktest::WaitFor([&] { return !attached(); }, patient)) << "no detach";
  SetProtectionFlags(0);  // "audit"
  ASSERT_TRUE(loop.Mount()) << "mount again: " << std::strerror(errno);
  ASSERT_TRUE(tktest::WaitFor(attached, patient)) << "the second mount was not attached";
  EXPECT_EQ(tktest::Shell(append), 0) << "a verdict of the first mount outlived it";
  // And the new mount follows the next change as well.
  SetProtectionFlags(6);
  EXPECT_TRUE(tktest::WaitFor([&] { return tktest::Shell(append) != 0; }, patient));
  (void)StopFileControl(true);
}

}  // namespace
