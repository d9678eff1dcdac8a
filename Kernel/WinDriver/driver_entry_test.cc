// Tier-1: the driver's entry, its unwinding and its unload, with the kernel
// layer in the test process.
#include "Kernel/WinDriver/driver_entry.h"

#include "Kernel/KernelEmu/kernel_wfp.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/registry/registry_settings.h"
#include "winemu/registry/registry.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;

class DriverEntryTest : public DriverFixture {
 protected:
  // Nothing the entry registers is left.
  static void ExpectNothingRegistered() {
    const RegistrationState r = Registrations();
    EXPECT_TRUE(r.devices.empty());
    EXPECT_TRUE(r.symbolic_links.empty());
    EXPECT_EQ(r.process_notify, nullptr);
    EXPECT_EQ(r.thread_notify, nullptr);
    EXPECT_EQ(r.image_notify, nullptr);
    EXPECT_TRUE(r.registry_callback_altitudes.empty());
    EXPECT_FALSE(r.filter_registered);
    EXPECT_TRUE(r.callback_registrations.empty());
    EXPECT_TRUE(r.server_ports.empty());
    EXPECT_TRUE(WfpSnapshot().callouts.empty());
    EXPECT_FALSE(WfpSnapshot().engine_open);
    EXPECT_EQ(PoolBlocksInUse(windriver::kDriverTag), 0u);
    EXPECT_EQ(PoolBlocksInUse(windriver::kEntryTag), 0u);
  }
};

TEST_F(DriverEntryTest, ShortRegistryPathIsRefusedAndRegistersNothing) {
  for (std::u16string_view path : {std::u16string_view(u""), std::u16string_view()}) {
    EXPECT_EQ(windriver::DriverEntry(&driver_, path), STATUS_INVALID_PARAMETER);
    ExpectNothingRegistered();
  }
}

TEST_F(DriverEntryTest, StartRegistersEveryFacilityAndUnloadRemovesThem) {
  ProcessFacts running;
  running.process_id = 100;
  running.create_time = 5;
  running.image_path = u"\\Device\\HarddiskVolume3\\Windows\\explorer.exe";
  InjectProcess(running);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  const RegistrationState r = Registrations();
  EXPECT_EQ(r.devices, std::vector<std::u16string>{windriver::kDeviceName});
  EXPECT_EQ(r.symbolic_links.at(windriver::kSymbolicLinkName), windriver::kDeviceName);
  EXPECT_NE(r.process_notify, nullptr);
  EXPECT_NE(r.thread_notify, nullptr);
  EXPECT_TRUE(r.image_notify_ex);
  EXPECT_EQ(r.registry_callback_altitudes, std::vector<std::u16string>{u"260350.5"});
  EXPECT_TRUE(r.filter_started);
  EXPECT_EQ(r.server_ports, std::vector<std::u16string>{windriver::kPortName});
  EXPECT_EQ(r.callback_registrations.at(u"\\Callback\\PowerState"), 1);
  EXPECT_TRUE(windriver::g_driver.driver_started);
  EXPECT_EQ(windriver::RegistryPath(), tktest::kServiceKey);
  // The running process was listed at start.
  uint64_t create_time = 0;
  EXPECT_EQ(windriver::g_process_table.GetCreateTime(100, &create_time), STATUS_SUCCESS);
  EXPECT_EQ(create_time, 5u);
  Stop();
  ExpectNothingRegistered();
}

TEST_F(DriverEntryTest, RegistryCallbackOutcomesNeverStopTheStart) {
  struct Case {
    const char* name;
    uint32_t major, minor;
    int collisions;
    std::vector<std::u16string> altitudes;
  } cases[] = {
      {"version 1.0", 1, 0, 0, {}},
      {"two collisions", 1, 1, 2, {u"260350.7"}},
      {"three collisions", 1, 1, 3, {}},
  };
  for (const Case& c : cases) {
    ResetKernelState();
    SetRegistryCallbackVersion(c.major, c.minor);
    if (c.collisions > 0) {
      InjectFailure("CmRegisterCallbackEx", STATUS_FLT_INSTANCE_ALTITUDE_COLLISION, c.collisions);
    }
    ASSERT_TRUE(NT_SUCCESS(Start())) << c.name;
    EXPECT_EQ(Registrations().registry_callback_altitudes, c.altitudes) << c.name;
    EXPECT_TRUE(windriver::g_driver.driver_started) << c.name;
    Stop();
  }
}

TEST_F(DriverEntryTest, FailedMandatoryStepUnwindsEverything) {
  struct Case {
    const char* routine;
    NTSTATUS status;
  } cases[] = {
      {"IoCreateDeviceSecure", STATUS_INSUFFICIENT_RESOURCES},
      {"PsSetCreateProcessNotifyRoutineEx", STATUS_ACCESS_DENIED},
      {"FltRegisterFilter", STATUS_INSUFFICIENT_RESOURCES},
      {"FltStartFiltering", STATUS_UNSUCCESSFUL},
      {"PsSetLoadImageNotifyRoutineEx", STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    ResetKernelState();
    InjectFailure(c.routine, c.status);
    EXPECT_EQ(windriver::DriverEntry(&driver_, tktest::kServiceKey), c.status) << c.routine;
    EXPECT_FALSE(windriver::g_driver.driver_started) << c.routine;
    ExpectNothingRegistered();
    // An unload after a failed start stops only what runs: nothing.
    windriver::DriverUnload(&driver_);
    ExpectNothingRegistered();
  }
}

TEST_F(DriverEntryTest, RegistryPathCopyFailureReportsNoMemory) {
  FailNextPoolAllocations(windriver::kDriverTag, 1);
  EXPECT_EQ(Start(), STATUS_NO_MEMORY);
  ExpectNothingRegistered();
}

TEST_F(DriverEntryTest, MissingExtendedImageRoutineUsesTheClassicOne) {
  SetRoutineMissing("PsSetLoadImageNotifyRoutineEx", true);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_NE(Registrations().image_notify, nullptr);
  EXPECT_FALSE(Registrations().image_notify_ex);
}

// ---- Registry settings ------------------------------------------------------

void SetDword(const char16_t* key, const char16_t* name, winemu::DWORD type, const void* data,
              winemu::DWORD size) {
  winemu::HKEY handle = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                                    winemu::KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            winemu::ERROR_SUCCESS);
  ASSERT_EQ(winemu::RegSetValueExW(handle, name, 0, type, static_cast<const uint8_t*>(data), size),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(handle);
}

TEST_F(DriverEntryTest, FeatureMaskKeepsHardeningBitsOff) {
  const uint32_t mask = 0x4;
  SetDword(u"Software\\Tarnvik\\Vodazere\\Driver", u"Flags", winemu::REG_DWORD, &mask, 4);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  auto buffer = tktest::CommandBuffer(0x3c, {0x87, 0, 0, 0});
  EXPECT_EQ(Command(buffer), STATUS_SUCCESS);  // no client needed for commands
  EXPECT_EQ(windriver::g_settings.HardeningFlags.load(), 0x83u);
}

TEST_F(DriverEntryTest, TraceModeReadsOnlyAWellFormedDword) {
  struct Case {
    const char* name;
    winemu::DWORD type;
    std::vector<uint8_t> data;
    uint32_t expected;
  } cases[] = {
      {"dword", winemu::REG_DWORD, {1, 0, 0, 0}, 1},
      {"binary", winemu::REG_BINARY, {1, 0, 0, 0}, 0},
      {"qword", winemu::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  windriver::ReadTraceMode();
  EXPECT_EQ(windriver::g_trace_mode.load(), 0u) << "missing key";
  for (const Case& c : cases) {
    SetDword(u"Software\\Tarnvik", u"ProcessHardeningTraceMode", c.type, c.data.data(),
             static_cast<winemu::DWORD>(c.data.size()));
    windriver::ReadTraceMode();
    EXPECT_EQ(windriver::g_trace_mode.load(), c.expected) << c.name;
  }
}

}  // namespace
