#include "platform/volume/volume_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/system/system_information.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/registry.h"

namespace {

// A machine with drives C: and D:, an unmounted recovery volume and a
// volume mounted only at a folder (Z:, the host root, is taken away).
class VolumeListTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    for (const char* dir : {"/data", "/recovery", "/folder"}) mkdir((root_ + dir).c_str(), 0755);
    winemu::MountVolume('Z', "", u"");
    winemu::MountVolume('D', root_ + "/data", u"\\Device\\HarddiskVolume5");
    winemu::AddVolumeWithoutLetter(u"\\Device\\HarddiskVolume1", root_ + "/recovery", "");
    winemu::AddVolumeWithoutLetter(u"\\Device\\HarddiskVolume7", root_ + "/folder",
                                   "C:\\mnt\\data\\");
    winemu::SetVolumeFileSystemName('D', "FAT32");
  }
  void TearDown() override {
    winemu::ResetVolumeEmulation();
    winemu::ClearApiFaults();
    winemu::MountVolume('D', "", u"");
    winemu::MountVolume('Z', "/", u"\\Device\\HarddiskVolume26");
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(VolumeListTest, DrivesFirstThenVolumesWithoutAnyMountPoint) {
  std::vector<VolumeRecord> volumes;
  ASSERT_EQ(SystemLib::EnumerateDosDeviceMappings(&volumes), kStatusSuccess);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].mountPath, "C:\\");
  EXPECT_EQ(volumes[0].devicePath, "\\Device\\HarddiskVolume3");
  EXPECT_EQ(volumes[0].fileSystem, "NTFS");
  EXPECT_GT(volumes[0].totalBytes, 0u);
  EXPECT_LE(volumes[0].freeBytes, volumes[0].totalBytes);
  EXPECT_EQ(volumes[1].mountPath, "D:\\");
  EXPECT_EQ(volumes[1].devicePath, "\\Device\\HarddiskVolume5");
  EXPECT_EQ(volumes[1].fileSystem, "FAT32");
  EXPECT_EQ(volumes[2].mountPath, "") << "the recovery volume has no mount point";
  EXPECT_EQ(volumes[2].devicePath, "\\Device\\HarddiskVolume1");
  EXPECT_GT(volumes[2].totalBytes, 0u);
}

TEST_F(VolumeListTest, PerVolumeFailuresLeaveEmptyFields) {
  winemu::ScopedApiFault dos("QueryDosDevice", "D:", winemu::ERROR_FILE_NOT_FOUND);
  winemu::ScopedApiFault info("GetVolumeInformation", "C:\\", winemu::ERROR_NOT_READY);
  winemu::ScopedApiFault space("GetDiskFreeSpaceEx", "C:\\", winemu::ERROR_NOT_READY);
  std::vector<VolumeRecord> volumes;
  ASSERT_EQ(SystemLib::EnumerateDosDeviceMappings(&volumes), kStatusSuccess);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].fileSystem, "");
  EXPECT_EQ(volumes[0].totalBytes, 0u);
  EXPECT_EQ(volumes[1].mountPath, "D:\\");
  EXPECT_EQ(volumes[1].devicePath, "") << "still listed";
}

TEST_F(VolumeListTest, ArgumentAndDriveListFailures) {
  EXPECT_EQ(SystemLib::EnumerateDosDeviceMappings(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(SystemLib::AddVolumeRecord("C:\\", "", true, nullptr), kStatusInvalidParameter);
  winemu::ScopedApiFault fault("GetLogicalDriveStrings", "", winemu::ERROR_NOT_ENOUGH_MEMORY);
  std::vector<VolumeRecord> volumes;
  EXPECT_EQ(SystemLib::EnumerateDosDeviceMappings(&volumes), kStatusExternalFailure);
  EXPECT_TRUE(volumes.empty());
}

TEST_F(VolumeListTest, SolidStateAnswers) {
  winemu::SetVolumeSeekPenalty(u"\\Device\\HarddiskVolume3", false);
  winemu::SetVolumeSeekPenalty(u"\\Device\\HarddiskVolume5", true);
  EXPECT_TRUE(System::IsSolidStateVolume("\\Device\\HarddiskVolume3"));
  EXPECT_FALSE(System::IsSolidStateVolume("\\Device\\HarddiskVolume5"));
  EXPECT_FALSE(System::IsSolidStateVolume("\\Device\\HarddiskVolume99")) << "no such device";
  EXPECT_FALSE(System::IsSolidStateVolume(""));
  winemu::ScopedApiFault fault("QueryStorageProperty", "", winemu::ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(System::IsSolidStateVolume("\\Device\\HarddiskVolume3"));
}

class SystemInformationTest : public VolumeListTest {
 protected:
  void SetBios(const char16_t* name, const WString& text) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(
        winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\BIOS",
                                0, nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
        winemu::ERROR_SUCCESS);
    const WString data = text + u'\0';
    ASSERT_EQ(winemu::RegSetValueExW(key, name, 0, winemu::REG_SZ, data.data(),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  }
  static std::string Gigabytes(const char* root, bool free_space) {
    uint64_t total = 0, free = 0;
    winemu::GetDiskFreeSpaceExA(root, nullptr, &total, &free);
    return std::to_string((free_space ? free : total) / 1073741824);
  }
};

TEST_F(SystemInformationTest, ReportSections) {
  winemu::HKEY bios = nullptr;
  winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\BIOS");
  (void)bios;
  SetBios(u"BaseBoardManufacturer", u"Tarnvik Boards");
  SetBios(u"SystemManufacturer", u"Tarnvik");
  SetBios(u"SystemProductName", u"Arm Laptop 14");
  SetBios(u"BaseBoardProduct", u"");  // empty: no line either
  winemu::HKEY cpu = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                    u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                                    nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &cpu, nullptr),
            winemu::ERROR_SUCCESS);
  const WString name = WString(u"Snapdragon X Elite\0junk", 23) + u'\0';
  winemu::RegSetValueExW(cpu, u"ProcessorNameString", 0, winemu::REG_SZ, name.data(),
                         static_cast<winemu::DWORD>(name.size() * 2));
  winemu::RegCloseKey(cpu);
  winemu::SetVolumeSeekPenalty(u"\\Device\\HarddiskVolume3", false);

  std::ostringstream out;
  System::WriteSystemInformation(out);
  const std::string report = out.str();

  ASSERT_EQ(report.rfind("=== Memory ===\nLoad: ", 0), 0u) << report;
  EXPECT_NE(report.find("\nPhysical: "), std::string::npos);
  EXPECT_NE(report.find(" MB\nAvailable physical: "), std::string::npos);
  EXPECT_NE(report.find(" MB\nCommit limit: "), std::string::npos);
  EXPECT_NE(report.find(" MB\nAvailable commit: "), std::string::npos);

  const std::string cpu_section = "=== CPU ===\nName: Snapdragon X Elite\nLogical cores: ";
  EXPECT_NE(report.find(" MB\n\n" + cpu_section), std::string::npos) << report;
  EXPECT_NE(report.find("\nProcessor Architecture: ARM64 (64-bit)\n\n"), std::string::npos);
  EXPECT_NE(report.find("=== Motherboard and System ===\n"
                        "Motherboard manufacturer: Tarnvik Boards\n"
                        "System manufacturer: Tarnvik\n"
                        "System product: Arm Laptop 14\n\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Motherboard product"), std::string::npos);

  const std::string drives =
      "=== Drives ===\n"
      "Volume: \\Device\\HarddiskVolume3\n\tMount Point: C:\\\n\tSSD: yes\n"
      "\tTotal Space: " +
      Gigabytes("C:\\", false) +
      " GB\n"
      "\tFree Space: " +
      Gigabytes("C:\\", true) +
      " GB\n"
      "Volume: \\Device\\HarddiskVolume5\n\tMount Point: D:\\\n\tSSD: no\n"
      "\tTotal Space: " +
      Gigabytes("D:\\", false) +
      " GB\n"
      "\tFree Space: " +
      Gigabytes("D:\\", true) +
      " GB\n"
      "Volume: \\Device\\HarddiskVolume1\n\tMount Point: None\n\tSSD: no\n";
  EXPECT_NE(report.find(drives), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 5), " GB\n\n");
}

TEST_F(SystemInformationTest, AFailingMemoryQueryRemovesTheWholeSection) {
  winemu::ScopedApiFault fault("GlobalMemoryStatusEx", "", winemu::ERROR_NOT_ENOUGH_MEMORY);
  std::ostringstream out;
  System::WriteSystemInformation(out);
  EXPECT_EQ(out.str().rfind("=== CPU ===\nName: ", 0), 0u) << out.str();
}

}  // namespace
