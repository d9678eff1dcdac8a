// Device control's process-creation answer and the driver's popup request,
// over the real driver sockets: a program started from a USB stick under
// "no_execute" is refused by the driver while one on a fixed volume or a
// network path starts; a refused open on the stick brings the driver's
// popup request (for an open the kept verdict refuses), shown on an
// "EunPopupWorker" thread; unregistering withdraws both and waits for the
// workers.
#include "host/containment/device_control/device_control_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "Kernel/KernelEmu/kernel_status.h"
#include "driverlink/driver_link_test_util.h"
#include "host/containment/device_control/device_file_control.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"

namespace {

using namespace PlatformDeviceControl;

// The device path that AttachStick mounts as R:. Image paths built on it must go through the
// conversion to a DOS path before the volume is found.
constexpr char16_t kStick[] = u"\\Device\\HarddiskVolume78";

// Adds a popup counter to the driver link and puts device control's process-wide state back after
// each test, so flags or subscriptions do not leak into the next one.
class DeviceControlKernelTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    // Counts only popups of type 13 with action 2, so a popup with other values leaves the tests
    // waiting.
    SetPopupSinkForTesting([this](uint32_t type, uint32_t action) {
      if (type == 13 && action == 2) ++popups_;
    });
  }
  // The order matters: unregistering joins the popup workers, which may still call the sink, and
  // the sink captures `this`. Only then is the sink removed and the link taken down.
  void TearDown() override {
    (void)DeviceControl::UnregisterKernelCallbacks();
    (void)StopFileControl(true);
    SetPopupSinkForTesting(nullptr);
    SetProtectionFlags(0);
    DriverLinkFixture::TearDown();
  }
  void AttachStick() {
    kernelemu::VolumeFacts stick;
    stick.device_name = kStick;
    stick.dos_name = u"R:";
    stick.bus_type = kernelemu::BusTypeUsb;
    stick.vendor_id = "Tarnvik";
    stick.product_id = "Stick";
    stick.serial_number = "SN-78";
    ASSERT_EQ(host_.InjectVolumeAttach(stick), kernelemu::STATUS_SUCCESS);
    const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
    ASSERT_TRUE(cache);
    // The attach reaches the cache with a delay. A decision made before that would find no volume
    // and return kStatusTheMessageIsIgnored.
    ASSERT_TRUE(tktest::WaitFor([&] { return cache->LookupVolume(u"R:\\") != nullptr; }));
  }
  // Reports a made-up process creation to the emulated driver and returns the driver's status; no
  // program is run.
  kernelemu::NTSTATUS Start(uint64_t pid, const std::u16string& image) {
    kernelemu::ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = winemu::GetSystemTimeAsFileTime();
    facts.image_path = image;
    kernelemu::CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = image;
    notice.command_line = image;
    return host_.InjectProcessCreate(facts, notice);
  }

  // Atomic because worker threads count up while the test thread polls.
  std::atomic<int> popups_{0};
};

TEST_F(DeviceControlKernelTest, ProgramsOnARemovableVolumeFollowTheModeOthersStart) {
  (void)Configure(Connected());
  AttachStick();
  SetProtectionFlags(4);  // "no_execute"
  ASSERT_EQ(StartFileControl(), kStatusSuccess);
  std::string error;
  ASSERT_EQ(DeviceControl::RegisterKernelCallbacks(error), kStatusSuccess) << error;
  ASSERT_EQ(DeviceControl::RegisterKernelCallbacks(error), kStatusSuccess) << "once is enough";
  EXPECT_EQ(Start(9001, std::u16string(kStick) + u"\\tool.exe"),
            kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  EXPECT_EQ(Start(9002, u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe"),
            kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(Start(9003, u"\\Device\\Mup\\server\\share\\tool.exe"), kernelemu::STATUS_SUCCESS);
  // 6 contains the execute bit: 6 & 4 = 4.
  SetProtectionFlags(6);  // "read_only" still denies execution
  EXPECT_EQ(Start(9004, std::u16string(kStick) + u"\\tool.exe"),
            kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  // File control keeps running here. Only the two driver messages are withdrawn, so the last start
  // shows the effect of the process answer alone.
  ASSERT_EQ(DeviceControl::UnregisterKernelCallbacks(), kStatusSuccess);
  EXPECT_FALSE(DeviceControl::KernelCallbacksRegistered());
  ASSERT_EQ(ForgetVerdicts(), kStatusSuccess);  // the driver forgets the volume's answer
  EXPECT_EQ(Start(9005, std::u16string(kStick) + u"\\tool.exe"), kernelemu::STATUS_SUCCESS)
      << "no process answer once withdrawn";
}

// Calls the decision directly with hand-made bodies, because Start shows only the driver's status
// and not the reply word.
TEST_F(DeviceControlKernelTest, TheDecisionsOwnTable) {
  (void)Configure(Connected());
  AttachStick();
  SetProtectionFlags(4);
  struct Case {
    const char* name;
    std::u16string path;
    NimboStatus result;
    uint32_t reply;
  };
  // The stick's reply is 0x80000000 | 4, from the flags set above. The other rows expect 1, which
  // is kNoStatement.
  const Case cases[] = {
      {"stick", std::u16string(kStick) + u"\\a.exe", kStatusSuccess, 0x80000004u},
      {"network path, any case", u"\\DEVICE\\MUP\\srv\\a.exe", kStatusNotSupported, 1},
      {"unknown volume", u"\\Device\\HarddiskVolume99\\a.exe", kStatusTheMessageIsIgnored, 1},
      {"empty", u"", kStatusFailedToResolveFilePath, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zero fill terminates the path and leaves the truncation word at 2188 at 0, so the path
    // is taken from the body and no process is asked.
    std::vector<uint8_t> body(6072, 0);
    const uint32_t type = DeviceControl::kProcessMessage;
    std::memcpy(body.data(), &type, 4);
    std::memcpy(body.data() + 140, c.path.data(), c.path.size() * 2);
    // Starts at 0, so a reply of 1 shows that the function set it.
    uint32_t reply = 0;
    EXPECT_EQ(DeviceControl::DecideProcessCreation(body.data(), reply), c.result);
    EXPECT_EQ(reply, c.reply);
  }
  SetProtectionFlags(0);
  std::vector<uint8_t> body(6072, 0);
  const std::u16string path = std::u16string(kStick) + u"\\a.exe";
  std::memcpy(body.data() + 140, path.data(), path.size() * 2);
  uint32_t reply = 0;
  ASSERT_EQ(DeviceControl::DecideProcessCreation(body.data(), reply), kStatusSuccess);
  EXPECT_EQ(reply, 0x80000000u) << "audit answers with an empty mask";
  // Audit answers before any volume is looked up, for every volume.
  const std::u16string fixed = u"\\Device\\HarddiskVolume99\\a.exe";
  std::fill(body.begin() + 140, body.end(), 0);
  std::memcpy(body.data() + 140, fixed.data(), fixed.size() * 2);
  reply = 0;
  // With flags 4 the same path gave kStatusTheMessageIsIgnored. Success here shows that the lookup
  // is not reached.
  ASSERT_EQ(DeviceControl::DecideProcessCreation(body.data(), reply), kStatusSuccess);
  EXPECT_EQ(reply, 0x80000000u) << "audit answers for a fixed volume too";
  // The flags are still 0, so this also shows that shutdown is tested before the audit answer. The
  // reply goes from 0x80000000 back to 1.
  SetShuttingDown(true);
  EXPECT_EQ(DeviceControl::DecideProcessCreation(body.data(), reply), kStatusShuttingDown);
  EXPECT_EQ(reply, 1u);
  // TearDown above does not reset this process-wide flag, so the test does it.
  SetShuttingDown(false);
}

TEST_F(DeviceControlKernelTest, ARefusedOpenBringsTheDriversPopupOnAWorker) {
  (void)Configure(Connected());
  AttachStick();
  // 7 denies reading as well, which is the access the open below asks for.
  SetProtectionFlags(7);
  ASSERT_EQ(StartFileControl(), kStatusSuccess);
  std::string error;
  ASSERT_EQ(DeviceControl::RegisterKernelCallbacks(error), kStatusSuccess) << error;
  driverhost::FileOperationRequest open;
  open.op.operation = wire::kFileOpCreate;
  open.op.handle_id = 77;
  open.op.process_id = 4321;
  open.op.thread_id = 4322;
  open.op.desired_access = kernelemu::FILE_READ_DATA;
  open.op.create_disposition = 1;
  open.name = std::u16string(kStick) + u"\\notes.txt";
  // The first open asks the service: the decision's own popup.
  ASSERT_EQ(host_.InjectFileOperation(open), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  // Waiting for the first popup before the second open keeps the two sources apart: a count of 2
  // can then be put down to the second open.
  ASSERT_TRUE(tktest::WaitFor([&] { return popups_.load() == 1; })) << popups_.load();
  // The next is refused by the verdict the driver kept, which asks for the
  // popup itself.
  open.op.handle_id = 78;
  ASSERT_EQ(host_.InjectFileOperation(open), kernelemu::STATUS_ACCESS_DISABLED_BY_POLICY_OTHER);
  ASSERT_TRUE(tktest::WaitFor([&] { return popups_.load() == 2; })) << popups_.load();
  // The count reaches 2 while a worker is still inside its popup call, so the thread may not have
  // ended yet. The join in here is what makes the next check hold.
  ASSERT_EQ(DeviceControl::UnregisterKernelCallbacks(), kStatusSuccess);
  EXPECT_EQ(DeviceControl::PopupWorkersForTesting(), 0u) << "the workers were joined";
}

}  // namespace
