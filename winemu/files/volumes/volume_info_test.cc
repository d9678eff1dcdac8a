#include "winemu/files/volumes/volume_info.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

class VolumeInfoTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    ResetVolumeEmulation();
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(VolumeInfoTest, DriveStringsAndTheirSizes) {
  const DWORD needed = GetLogicalDriveStringsA(0, nullptr);
  ASSERT_EQ(needed, 9u) << "C:\\ and Z:\\ with their NULs and the final one";
  char small[4];
  EXPECT_EQ(GetLogicalDriveStringsA(sizeof(small), small), needed);
  char buffer[16];
  EXPECT_EQ(GetLogicalDriveStringsA(sizeof(buffer), buffer), 8u);
  EXPECT_EQ(std::string(buffer, 9), std::string("C:\\\0Z:\\\0\0", 9));
}

TEST_F(VolumeInfoTest, DosDevicesAndVolumeGuids) {
  char target[64];
  ASSERT_EQ(QueryDosDeviceA("c:", target, sizeof(target)), 25u);
  EXPECT_EQ(std::string(target), "\\Device\\HarddiskVolume3");
  EXPECT_EQ(QueryDosDeviceA("Q:", target, sizeof(target)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  char tiny[8];
  EXPECT_EQ(QueryDosDeviceA("C:", tiny, sizeof(tiny)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  const std::string guid_path = VolumeGuidPath(u"\\Device\\HarddiskVolume3");
  EXPECT_EQ(guid_path, VolumeGuidPath(u"\\DEVICE\\HARDDISKVOLUME3")) << "stable, any case";
  ASSERT_EQ(guid_path.size(), 49u);
  const std::string volume_name = guid_path.substr(4, guid_path.size() - 5);  // Volume{...}
  ASSERT_GT(QueryDosDeviceA(volume_name.c_str(), target, sizeof(target)), 0u);
  EXPECT_EQ(std::string(target), "\\Device\\HarddiskVolume3");

  char names[64];
  DWORD returned = 0;
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(guid_path.c_str(), names, sizeof(names), &returned));
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(std::string(names, 5), std::string("C:\\\0\0", 5));
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameA(guid_path.c_str(), names, 3, &returned));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(returned, 5u);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameA("C:\\", names, sizeof(names), &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  AddVolumeWithoutLetter(u"\\Device\\HarddiskVolume1", root_, "");
  const std::string recovery = VolumeGuidPath(u"\\Device\\HarddiskVolume1");
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(recovery.c_str(), names, sizeof(names), &returned));
  EXPECT_EQ(returned, 1u);
  uint64_t total = 0;
  EXPECT_TRUE(GetDiskFreeSpaceExA(recovery.c_str(), nullptr, &total, nullptr));
  EXPECT_GT(total, 0u);
}

TEST_F(VolumeInfoTest, EnumerationVisitsEveryVolumeOnce) {
  AddVolumeWithoutLetter(u"\\Device\\HarddiskVolume1", root_, "");
  std::vector<std::string> seen;
  char name[80];
  HANDLE find = FindFirstVolumeA(name, sizeof(name));
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    seen.push_back(name);
  } while (FindNextVolumeA(find, name, sizeof(name)));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindVolumeClose(find));
  EXPECT_EQ(seen, (std::vector<std::string>{VolumeGuidPath(u"\\Device\\HarddiskVolume3"),
                                            VolumeGuidPath(u"\\Device\\HarddiskVolume26"),
                                            VolumeGuidPath(u"\\Device\\HarddiskVolume1")}));
  char fs[16];
  EXPECT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof(fs)));
  EXPECT_EQ(std::string(fs), "NTFS");
  EXPECT_FALSE(GetVolumeInformationA("C:", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof(fs)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
}  // namespace winemu
