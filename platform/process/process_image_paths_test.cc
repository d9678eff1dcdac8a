#include "platform/process/process_image_paths.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/process/process_test_util.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace {

using PlatformProcesses::GetMappedFileName;
using PlatformProcesses::GetProcessImagePath;
using PlatformProcesses::GetProcessImagePathByPid;
using PlatformProcesses::NativePathToDosPath;

class ProcessImagePathTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    VolumeDeviceInfoCache::SetInstance(nullptr);
    winemu::ClearApiFaults();
    winemu::MountVolume('D', "", u"");
    winemu::MountVolume('E', "", u"");
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(ProcessImagePathTest, ReadsTheImageOfAChildInDriveForm) {
  tktest::SleepingChild child;
  WString path;
  ASSERT_EQ(GetProcessImagePathByPid(child.pid(), path), kStatusSuccess);
  EXPECT_EQ(path, tktest::SleepImagePath());

  // With the volume cache, the cache converts: without Z: in it, the
  // native path comes back unconverted and the read still succeeds.
  auto cache = std::make_shared<VolumeDeviceInfoCache>();
  ASSERT_EQ(cache->AddOrUpdateVolume(u"\\Device\\HarddiskVolume3", u"C:", u"", u"", u"", u"", 0, 0,
                                     false, true, false, 7, u"", u"", u""),
            kStatusSuccess);
  VolumeDeviceInfoCache::SetInstance(cache);
  ASSERT_EQ(GetProcessImagePathByPid(child.pid(), path), kStatusSuccess);
  EXPECT_EQ(path, u"\\Device\\HarddiskVolume26" + tktest::SleepImagePath().substr(2));
  ASSERT_EQ(cache->Refresh(), kStatusSuccess);
  ASSERT_EQ(GetProcessImagePathByPid(child.pid(), path), kStatusSuccess);
  EXPECT_EQ(path, tktest::SleepImagePath());
}

TEST_F(ProcessImagePathTest, FailuresToReadTheNameAreReported) {
  WString path = u"kept";
  EXPECT_EQ(GetProcessImagePath(nullptr, path), kStatusInvalidParameter);
  tktest::SleepingChild child;
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  {
    // A name that never fits: the buffer stops growing at 32768 characters.
    winemu::ScopedApiFault fault("QueryFullProcessImageName", std::to_string(child.pid()),
                                 winemu::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetProcessImagePath(process, path), kStatusExternalFailure);
  }
  child.Kill();
  EXPECT_EQ(GetProcessImagePath(process, path), kStatusExternalFailure) << "the process ended";
  winemu::CloseHandle(process);
  EXPECT_EQ(GetProcessImagePathByPid(child.pid(), path), kStatusExternalFailure);
  EXPECT_EQ(path, u"kept");
}

TEST_F(ProcessImagePathTest, NativePathsBecomeDrivePaths) {
  winemu::MountVolume('D', root_, u"\\Device\\HarddiskVolume1");
  winemu::MountVolume('E', root_, u"\\Device\\HarddiskVolume10");
  const WString system_root = winemu::ExpandEnvironmentStringsW(u"%SYSTEMROOT%");
  struct Case {
    const char16_t* native;
    NimboStatus status;
    WString dos;
  };
  const Case cases[] = {
      {u"\\SystemRoot\\System32\\x.dll", kStatusSuccess, system_root + u"\\System32\\x.dll"},
      {u"\\SYSTEMROOT\\x", kStatusSuccess, system_root + u"\\x"},
      {u"\\??\\C:\\x\\SystemRoot\\y", kStatusInvalidParameter, u"untouched"},
      {u"\\device\\HarddiskVolume3\\x", kStatusInvalidParameter, u"untouched"},
      {u"\\Device\\HarddiskVolume3\\Windows\\a.exe", kStatusSuccess, u"C:\\Windows\\a.exe"},
      {u"\\Device\\HarddiskVolume3", kStatusSuccess, u"C:"},
      {u"\\Device\\HarddiskVolume10\\x", kStatusSuccess, u"E:\\x"},
      {u"\\Device\\HarddiskVolume1\\x", kStatusSuccess, u"D:\\x"},
      {u"\\Device\\HarddiskVolume7\\x", kStatusNotFound, u"untouched"},
  };
  for (const Case& c : cases) {
    WString native = c.native;
    WString out = u"untouched";
    EXPECT_EQ(NativePathToDosPath(native, out), c.status) << winemu::Utf16ToUtf8(c.native);
    EXPECT_EQ(out, c.dos) << winemu::Utf16ToUtf8(c.native);
  }
}

// The drives' devices a thread keeps follow the volume table: a drive
// mounted, moved to another device or removed between two lookups is seen
// by the second; an armed fault of the object manager is met by every one.
TEST_F(ProcessImagePathTest, NativePathsFollowTheVolumeTable) {
  const auto convert = [](const char16_t* native, WString& out) {
    out = u"untouched";
    return NativePathToDosPath(native, out);
  };
  WString out;
  EXPECT_EQ(convert(u"\\Device\\HarddiskVolume7\\x", out), kStatusNotFound);
  winemu::MountVolume('D', root_, u"\\Device\\HarddiskVolume7");
  ASSERT_EQ(convert(u"\\Device\\HarddiskVolume7\\x", out), kStatusSuccess);
  EXPECT_EQ(out, u"D:\\x");
  winemu::MountVolume('D', root_, u"\\Device\\HarddiskVolume8");
  EXPECT_EQ(convert(u"\\Device\\HarddiskVolume7\\x", out), kStatusNotFound);
  ASSERT_EQ(convert(u"\\Device\\HarddiskVolume8\\x", out), kStatusSuccess);
  EXPECT_EQ(out, u"D:\\x");
  {
    winemu::ScopedApiFault fault("QueryDosDevice", "D:", winemu::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(convert(u"\\Device\\HarddiskVolume8\\x", out), kStatusNotFound);
    ASSERT_EQ(convert(u"\\Device\\HarddiskVolume3\\x", out), kStatusSuccess);
    EXPECT_EQ(out, u"C:\\x");
  }
  ASSERT_EQ(convert(u"\\Device\\HarddiskVolume8\\x", out), kStatusSuccess);
  EXPECT_EQ(out, u"D:\\x");
  winemu::MountVolume('D', "", u"");
  EXPECT_EQ(convert(u"\\Device\\HarddiskVolume8\\x", out), kStatusNotFound);
  EXPECT_EQ(out, u"untouched");
}

TEST_F(ProcessImagePathTest, MappedFileNamesOfAnotherProcess) {
  tktest::SleepingChild child;
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  // The lowest mapping of sleep's executable is its image header.
  std::string maps;
  {
    FILE* file = std::fopen(("/proc/" + std::to_string(child.pid()) + "/maps").c_str(), "re");
    ASSERT_NE(file, nullptr);
    char line[4096];
    ASSERT_NE(std::fgets(line, sizeof(line), file), nullptr);
    maps = line;
    std::fclose(file);
  }
  const uint64_t base = std::strtoull(maps.c_str(), nullptr, 16);
  WString path;
  ASSERT_EQ(GetMappedFileName(process, base + 16, path), kStatusSuccess);
  EXPECT_EQ(path, tktest::SleepImagePath());
  EXPECT_EQ(GetMappedFileName(process, 0x1000, path), kStatusExternalFailure) << "nothing mapped";
  {
    winemu::ScopedApiFault fault("GetMappedFileName", std::to_string(child.pid()),
                                 winemu::ERROR_TRANSACTION_NOT_ACTIVE);
    EXPECT_EQ(GetMappedFileName(process, base, path), kStatusTheRequestedOperationWasMadeInThe);
  }
  winemu::CloseHandle(process);
}

}  // namespace
