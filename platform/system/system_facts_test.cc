#include "platform/system/system_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/registry/registry.h"
#include "winemu/system/info/system_info.h"

namespace {

constexpr const char16_t* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class SystemFactsTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::SetEmulatedBootMode(0, 0);
    winemu::SetSharedUserDataQueryOverride(nullptr);
    System::TEST_ResetNtBuildCache();
    tktest::SandboxFixture::TearDown();
  }
  void SetText(const char16_t* key_path, const char16_t* name, const WString& text) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const WString data = text + u'\0';
    ASSERT_EQ(winemu::RegSetValueExW(key, name, 0, winemu::REG_SZ, data.data(),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
  void Delete(const char16_t* key_path, const char16_t* name) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, key_path, 0, winemu::KEY_ALL_ACCESS,
                                    &key),
              winemu::ERROR_SUCCESS);
    winemu::RegDeleteValueW(key, name);
    winemu::RegCloseKey(key);
  }
};

TEST_F(SystemFactsTest, VersionRecordOfTheSeededInstallation) {
  OsVersionInfo info;
  ASSERT_EQ(RegistryLib::GetOsInformation(info), kStatusSuccess);
  EXPECT_EQ(info.majorVersion, 10u);
  EXPECT_EQ(info.minorVersion, 0u);
  EXPECT_EQ(info.buildNumber, 26100u);
  EXPECT_FALSE(info.isServer);
  EXPECT_EQ(info.productType, 1);
  EXPECT_EQ(info.suiteMask, 0x100);
  EXPECT_EQ(info.servicePack, "");
  EXPECT_EQ(info.processorArchitecture, 12);
  EXPECT_EQ(info.productName, "Windows 11 Pro") << "corrected from the registry's Windows 10 Pro";
  EXPECT_EQ(info.displayVersion, "24H2");
  EXPECT_TRUE(info.hasUpdateBuildRevision);
  EXPECT_EQ(info.updateBuildRevision, 4061u);
}

TEST_F(SystemFactsTest, ProductNameIsCorrectedOnlyForWindows11Builds) {
  const struct {
    const char16_t* name;
    const char16_t* build;
    const char* want;
  } cases[] = {
      {u"Windows 10 Enterprise", u"22631", "Windows 11 Enterprise"},
      {u"Windows 10 Enterprise", u"19045", "Windows 10 Enterprise"},
      {u"Windows 10", u"22000", "Windows 11"},
      {u"Windows 10 Pro for Windows 10 fans", u"26100", "Windows 11 Pro for Windows 10 fans"},
      {u"Windows Server 2025 Datacenter", u"26100", "Windows Server 2025 Datacenter"},
      {u"Windows 100", u"26100", "Windows 110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SetText(kCurrentVersion, u"ProductName", c.name);
    SetText(kCurrentVersion, u"CurrentBuildNumber", c.build);
    OsVersionInfo info;
    ASSERT_EQ(RegistryLib::GetOsInformation(info), kStatusSuccess);
    EXPECT_EQ(info.productName, c.want);
  }
}

TEST_F(SystemFactsTest, MissingRegistryValuesOnlyLeaveTheirFields) {
  SetText(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", u"ServerNT");
  Delete(kCurrentVersion, u"DisplayVersion");
  OsVersionInfo info;
  ASSERT_EQ(RegistryLib::GetOsInformation(info), kStatusSuccess);
  EXPECT_TRUE(info.isServer);
  EXPECT_EQ(info.productType, 3);
  EXPECT_EQ(info.displayVersion, "2009") << "ReleaseId stands in";

  Delete(kCurrentVersion, u"ReleaseId");
  Delete(kCurrentVersion, u"UBR");
  Delete(kCurrentVersion, u"ProductName");
  OsVersionInfo bare;
  bare.productName = "as passed";
  bare.updateBuildRevision = 77;
  bare.hasUpdateBuildRevision = true;
  ASSERT_EQ(RegistryLib::GetOsInformation(bare), kStatusSuccess);
  EXPECT_EQ(bare.displayVersion, "");
  EXPECT_EQ(bare.productName, "as passed");
  EXPECT_FALSE(bare.hasUpdateBuildRevision);
  EXPECT_EQ(bare.updateBuildRevision, 0u);
}

TEST_F(SystemFactsTest, AFailingVersionQueryFillsNothing) {
  winemu::ScopedApiFault fault("GetVersionEx", "", winemu::ERROR_ACCESS_DENIED);
  OsVersionInfo info;
  info.productName = "untouched";
  EXPECT_EQ(RegistryLib::GetOsInformation(info), kStatusExternalFailure);
  EXPECT_EQ(info.productName, "untouched");
  EXPECT_EQ(info.majorVersion, 0u);
  EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_ACCESS_DENIED);
}

TEST_F(SystemFactsTest, MemoryStatusFromTheHost) {
  EXPECT_EQ(System::GetMemoryStatus(nullptr), kStatusInvalidParameter);
  MemoryStatus status;
  ASSERT_EQ(System::GetMemoryStatus(&status), kStatusSuccess);
  EXPECT_GT(status.totalPhysical, 0u);
  EXPECT_LE(status.availablePhysical, status.totalPhysical);
  EXPECT_LE(status.memoryLoad, 100u);
  EXPECT_GE(status.totalPageFile, status.totalPhysical);
  EXPECT_LE(status.availablePageFile, status.totalPageFile);
  EXPECT_EQ(status.totalVirtual, 0x7FFFFFFE0000ULL);
  EXPECT_LT(status.availableVirtual, status.totalVirtual);

  winemu::ScopedApiFault fault("GlobalMemoryStatusEx", "", winemu::ERROR_NOT_ENOUGH_MEMORY);
  MemoryStatus untouched;
  untouched.memoryLoad = 55;
  EXPECT_EQ(System::GetMemoryStatus(&untouched), kStatusExternalFailure);
  EXPECT_EQ(untouched.memoryLoad, 55u);
  EXPECT_EQ(Logging::GetThreadSystemStatus(), winemu::ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(SystemFactsTest, SafeBootComesFromTheSharedPageWhenItChecksOut) {
  const struct {
    int metric;
    uint8_t page_byte;
    bool want;
    bool disagreement;
  } cases[] = {
      {0, 0, false, false}, {1, 1, true, false}, {2, 2, true, false},
      {1, 0, false, true},  {0, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "metric " << c.metric << " byte " << int{c.page_byte});
    winemu::SetEmulatedBootMode(c.metric, c.page_byte);
    tktest::LogCapture log(kLogDebug);
    EXPECT_EQ(System::IsSafeBootMode(), c.want);
    EXPECT_EQ(log.Count(kLogDebug, "disagrees with GetSystemMetrics(SM_CLEANBOOT)"),
              c.disagreement ? 1u : 0u);
  }
}

TEST_F(SystemFactsTest, ADamagedSharedPageLeavesTheMetricAlone) {
  winemu::MEMORY_BASIC_INFORMATION damaged;
  damaged.BaseAddress = reinterpret_cast<void*>(winemu::kSharedUserDataAddress);
  damaged.AllocationBase = damaged.BaseAddress;
  damaged.State = winemu::MEM_COMMIT;
  damaged.Type = winemu::MEM_PRIVATE;
  damaged.Protect = winemu::PAGE_READWRITE;
  damaged.AllocationProtect = winemu::PAGE_READONLY;
  winemu::SetSharedUserDataQueryOverride(&damaged);
  winemu::SetEmulatedBootMode(1, 0);
  tktest::LogCapture log(kLogDebug);
  EXPECT_TRUE(System::IsSafeBootMode());
  EXPECT_EQ(log.Count(kLogDebug,
                      "Failed to validate SharedUserData.  State=4096 Type=131072 "
                      "Protect=4 AllocationProtect=2"),
            1u);
  winemu::SetEmulatedBootMode(0, 1);
  EXPECT_FALSE(System::IsSafeBootMode());
}

TEST_F(SystemFactsTest, BuildNumberIsReadOnceAndCached) {
  System::TEST_ResetNtBuildCache();
  {
    winemu::ScopedApiFault fault("VirtualQuery", "0x7ffe0000", winemu::ERROR_ACCESS_DENIED);
    tktest::LogCapture log(kLogDebug);
    EXPECT_TRUE(System::IsNtBuildAtLeast(0));
    EXPECT_FALSE(System::IsNtBuildAtLeast(1));
    EXPECT_EQ(log.Count(kLogDebug, "VirtualQuery(SharedUserData) failed with code 5"), 2u)
        << "every call tries again while no read succeeded";
  }
  tktest::LogCapture log(kLogDebug);
  EXPECT_TRUE(System::IsNtBuildAtLeast(22000));
  EXPECT_TRUE(System::IsNtBuildAtLeast(26100));
  EXPECT_FALSE(System::IsNtBuildAtLeast(26101));
  EXPECT_EQ(log.Count(kLogDebug, "SharedUserData->NtBuildNumber=26100"), 1u);
  SetText(kCurrentVersion, u"CurrentBuildNumber", u"30000");
  EXPECT_FALSE(System::IsNtBuildAtLeast(30000)) << "the first read is kept";
}

}  // namespace
