// The boot-sector guard over the real driver link: the driver host runs in
// this process, a write at offset 0 of the boot disk is injected through
// its filter, the driver asks the service (0x900000a4) and applies the
// verdict the guard's pre-callback gave; the post-callback sends the alert.
#include "protections/ransomware/mbr_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "driverlink/driver_link_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/verdict_actions.h"
#include "protections/ransomware/verdict_actions_test_util.h"
#include "testing/wait_for.h"

namespace {

class MbrGuardTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    tktest::DriverLinkFixture::SetUp();
    (void)Configure(Connected());
    // Alerts and ended pids are kept; every process is in session 1.
    actionHost_->terminateOutcome = kStatusSuccess;
    actionHost_->session = 1;
    scope_ = std::make_unique<tktest::RansomwareHostScope>(actionHost_);
    kernelemu::VolumeFacts disk;
    disk.device_name = u"\\Device\\Harddisk0\\DR0";
    disk.filesystem_type = kernelemu::FLT_FSTYPE_RAW;
    ASSERT_EQ(host_.InjectVolumeAttach(disk), kernelemu::STATUS_SUCCESS);
  }
  void TearDown() override {
    MbrEvents::Unregister();
    scope_.reset();
    ProcessFunctions::ClearProcesses();
    PolicyLists::TEST_ResetAll();
    {
      Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
      Ransomware::State().production_mode = Ransomware::kModeOff;
      Ransomware::State().production_mbr = false;
    }
    tktest::DriverLinkFixture::TearDown();
  }
  void Mode(const char* mode) {
    Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
    Ransomware::State().production_mode = mode;
    Ransomware::State().production_mbr = true;
  }
  kernelemu::NTSTATUS Write(uint64_t pid) {
    driverhost::RawVolumeWriteRequest write;
    write.process_id = pid;
    write.device_name = u"\\Device\\Harddisk0\\DR0";
    write.byte_offset = 0;
    write.data.assign(512, 0x33);
    return host_.InjectRawVolumeWrite(write);
  }
  size_t Sent() { return actionHost_->Sent().size(); }
  std::shared_ptr<tktest::RecordingRansomwareHost> actionHost_ =
      std::make_shared<tktest::RecordingRansomwareHost>();
  std::unique_ptr<tktest::RansomwareHostScope> scope_;
};

TEST_F(MbrGuardTest, PreventionBlocksDetectionAllowsExceptionsPass) {
  ASSERT_EQ(MbrEvents::Register(), kStatusSuccess);
  Mode("prevent");
  EXPECT_EQ(Write(4321), kernelemu::STATUS_ACCESS_DENIED);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent() == 1; }));
  {
    EXPECT_EQ(actionHost_->Killed(), std::vector<uint32_t>{4321});
    std::string action;
    EXPECT_EQ(actionHost_->Sent()[0]->GetStringByPath("event.action", action), kStatusSuccess);
    EXPECT_EQ(action, "mbr-overwrite");
  }
  Mode("detect");
  EXPECT_EQ(Write(4322), kernelemu::STATUS_SUCCESS);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent() == 2; }));
  // An excepted writer: allowed, nothing sent.
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                tktest::ListFromJson(
                    R"({"entries":[{"id":"m","field":"Ransomware.feature","value":"mbr"}]})"),
                nullptr),
            kStatusSuccess);
  Mode("prevent");
  EXPECT_EQ(Write(4323), kernelemu::STATUS_SUCCESS);
  // Turned off in the driver: writes are no longer submitted at all.
  MbrEvents::Unregister();
  PolicyLists::TEST_ResetAll();
  EXPECT_EQ(Write(4324), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(actionHost_->Killed().size(), 1u);
}

}  // namespace
