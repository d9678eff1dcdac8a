#include "platform/volume/volume_device_info_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/errors.h"
#include "winemu/files/volumes/volumes.h"

namespace {

const WString kVolume3 = u"\\Device\\HarddiskVolume3";
const WString kVolume5 = u"\\Device\\HarddiskVolume5";
const WString kVolume9 = u"\\Device\\HarddiskVolume9";

// Enters a volume with only the names the tables are keyed by.
NimboStatus Add(VolumeDeviceInfoCache& cache, const WString& device, const WString& dos) {
  return cache.AddOrUpdateVolume(device, dos, u"", u"", u"", u"", 0, 0, false, false, false, 0, u"",
                                 u"", u"");
}

size_t FilledSlots(const VolumeDeviceInfoCache& cache) {
  size_t filled = 0;
  for (const auto& slot : cache.TEST_Slots()) filled += slot ? 1 : 0;
  return filled;
}

TEST(VolumeDeviceInfoTest, DerivesItsTexts) {
  VolumeDeviceInfo usb(kVolume5, u"E:", u"", u"Acme", u"Stick", u"42", 7, 22, true, true, true, 7,
                       u"0781", u"5567", u"alice");
  EXPECT_EQ(usb.BusTypeText, u"Usb");
  EXPECT_EQ(usb.FileSystemTypeText, u"exFAT");
  EXPECT_EQ(usb.DeviceTypeText, u"Disk");
  EXPECT_EQ(usb.UsbVendorId, u"0781");
  EXPECT_EQ(usb.UserName, u"alice");
  EXPECT_EQ(usb.Reserved, 0u);

  struct Case {
    uint32_t bus, file_system, device;
    const char16_t* bus_text;
    const char16_t* file_system_text;
    const char16_t* device_text;
  };
  const Case cases[] = {
      {0, 0, 2, u"Unknown", u"Unknown", u"CD-ROM"},
      {19, 30, 20, u"Ufs", u"CImfs", u"Network File System"},
      {20, 31, 36, u"Unknown", u"Unknown", u"UnknownType(36)"},
      {15, 28, 9, u"FileBackedVirtual", u"ReFS", u"File System"},
  };
  for (const Case& c : cases) {
    VolumeDeviceInfo info(kVolume3, u"C:", u"", u"", u"", u"", c.bus, c.file_system, false, false,
                          false, c.device, u"", u"", u"");
    EXPECT_EQ(info.BusTypeText, c.bus_text) << c.bus;
    EXPECT_EQ(info.FileSystemTypeText, c.file_system_text) << c.file_system;
    EXPECT_EQ(info.DeviceTypeText, c.device_text) << c.device;
  }

  VolumeDeviceInfo bare(kVolume3, u"C:");
  EXPECT_EQ(bare.BusTypeText, u"") << "records of the system's names carry no texts";
  EXPECT_EQ(bare.DeviceTypeText, u"");
}

TEST(VolumeDeviceInfoCacheTest, ConvertsBetweenDeviceAndDrivePaths) {
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume3, u"C:"), kStatusSuccess);
  ASSERT_EQ(Add(cache, kVolume9, u""), kStatusSuccess);

  struct Case {
    const char16_t* path;
    NimboStatus status;
    const char16_t* dos;
  };
  const Case to_dos[] = {
      {u"\\Device\\HarddiskVolume3\\a\\b", kStatusSuccess, u"C:\\a\\b"},
      {u"\\Device\\HarddiskVolume3", kStatusSuccess, u"C:"},
      {u"\\DEVICE\\HarddiskVolume3\\a", kStatusNotFound, nullptr},
      {u"\\DEVICE\\harddiskvolume3\\a", kStatusNotFound, nullptr},  // device names keep case
      {u"\\Device\\HarddiskVolume30\\a", kStatusNotFound, nullptr},
      {u"\\Device\\HarddiskVolume9\\a\\b", kStatusSuccess, u"\\a\\b"},
      {u"\\\\?\\c:\\x", kStatusSuccess, u"c:\\x"},
      {u"\\??\\D:\\x", kStatusSuccess, u"D:\\x"},
      {u"C:\\Windows", kStatusInvalidParameter, nullptr},
      {u"\\\\?\\UNC\\server\\share", kStatusInvalidParameter, nullptr},
      {u"C:", kStatusNotFound, nullptr},
      {u"C:\\x", kStatusNotFound, nullptr},
  };
  for (const Case& c : to_dos) {
    WString out = u"untouched";
    EXPECT_EQ(cache.DevicePathToDosPath(c.path, out), c.status) << winemu::Utf16ToUtf8(c.path);
    EXPECT_EQ(out, c.dos ? WString(c.dos) : WString(u"untouched")) << winemu::Utf16ToUtf8(c.path);
  }

  const Case to_device[] = {
      {u"C:\\x", kStatusSuccess, u"\\Device\\HarddiskVolume3\\x"},
      {u"c:", kStatusSuccess, u"\\Device\\HarddiskVolume3"},
      {u"\\\\?\\c:\\x", kStatusSuccess, u"\\Device\\HarddiskVolume3\\x"},
      {u"\\??\\C:\\x", kStatusSuccess, u"\\Device\\HarddiskVolume3\\x"},
      {u"D:\\x", kStatusNotFound, nullptr},
      {u"C", kStatusInvalidParameter, nullptr},
      {u"\\\\?\\UNC\\server", kStatusInvalidParameter, nullptr},
      {u"\\Device\\HarddiskVolume3\\x", kStatusInvalidParameter, nullptr},
  };
  for (const Case& c : to_device) {
    WString out = u"untouched";
    EXPECT_EQ(cache.DosPathToDevicePath(c.path, out), c.status) << winemu::Utf16ToUtf8(c.path);
    EXPECT_EQ(out, c.dos ? WString(c.dos) : WString(u"untouched")) << winemu::Utf16ToUtf8(c.path);
  }

  EXPECT_EQ(cache.LookupVolume(u"C"), nullptr);
  EXPECT_EQ(cache.LookupVolume(u"\\??\\x"), nullptr) << "a prefix without a drive letter";
  ASSERT_NE(cache.LookupVolume(u"\\\\?\\c:\\x"), nullptr);
  EXPECT_EQ(cache.LookupVolume(u"\\\\?\\c:\\x")->NtDeviceName, kVolume3);
  EXPECT_EQ(cache.LookupVolume(u"\\Device\\HarddiskVolume9")->NtDeviceName, kVolume9);
}

TEST(VolumeDeviceInfoCacheTest, AVolumeThatMovesLeavesItsOldLetter) {
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume5, u"E:"), kStatusSuccess);
  ASSERT_EQ(cache.AddOrUpdateVolume(kVolume5, u"F:", u"", u"Acme", u"", u"", 7, 0, true, true, true,
                                    7, u"", u"", u""),
            kStatusSuccess);
  EXPECT_EQ(cache.LookupVolume(u"E:\\x"), nullptr);
  ASSERT_NE(cache.LookupVolume(u"F:\\x"), nullptr);
  EXPECT_EQ(cache.LookupVolume(u"F:\\x")->VendorId, u"Acme");
  EXPECT_EQ(cache.TEST_Map().size(), 1u);
  WString dos;
  ASSERT_EQ(cache.DevicePathToDosPath(kVolume5 + u"\\d", dos), kStatusSuccess);
  EXPECT_EQ(dos, u"F:\\d");

  // A new device on a letter replaces the letter's old device in the map.
  ASSERT_EQ(Add(cache, kVolume9, u"F:"), kStatusSuccess);
  EXPECT_EQ(cache.TEST_Map().count(kVolume5), 0u);
  EXPECT_EQ(cache.LookupVolume(u"F:")->NtDeviceName, kVolume9);
}

// Two volumes without a drive letter both stay in the map: the second does
// not replace the first because both have an empty DOS name.
TEST(VolumeDeviceInfoCacheTest, VolumesWithoutLettersDoNotReplaceEachOther) {
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume3, u"C:"), kStatusSuccess);
  ASSERT_EQ(Add(cache, kVolume5, u""), kStatusSuccess);
  ASSERT_EQ(Add(cache, kVolume9, u""), kStatusSuccess);
  ASSERT_EQ(Add(cache, u"\\Device\\HarddiskVolume11", u"\\\\?\\Volume{1}"), kStatusSuccess);
  const auto map = cache.TEST_Map();
  EXPECT_EQ(map.size(), 4u);
  for (const WString& device : {kVolume3, kVolume5, kVolume9}) {
    EXPECT_EQ(map.count(device), 1u) << winemu::Utf16ToUtf8(device);
  }
  EXPECT_EQ(FilledSlots(cache), 1u);
  // Updating one of them replaces only itself.
  ASSERT_EQ(cache.AddOrUpdateVolume(kVolume5, u"", u"", u"New", u"", u"", 0, 0, false, false, false,
                                    0, u"", u"", u""),
            kStatusSuccess);
  EXPECT_EQ(cache.TEST_Map().size(), 4u);
  EXPECT_EQ(cache.LookupVolume(kVolume5)->VendorId, u"New");
  EXPECT_NE(cache.LookupVolume(kVolume9), nullptr);
}

TEST(VolumeDeviceInfoCacheTest, RefusesMalformedNamesAndChangesNothing) {
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume3, u"C:"), kStatusSuccess);
  const WString bad_dos[] = {u"E", u"E:\\", u"1:", u"EE", u"\\\\.\\Volume", u"E:\\x"};
  for (const WString& dos : bad_dos) {
    EXPECT_EQ(Add(cache, kVolume5, dos), kStatusInvalidParameter) << winemu::Utf16ToUtf8(dos);
  }
  const WString bad_device[] = {u"\\device\\", u"\\Volume\\HarddiskVolume5", u"HarddiskVolume5"};
  for (const WString& device : bad_device) {
    EXPECT_EQ(Add(cache, device, u"E:"), kStatusInvalidParameter) << winemu::Utf16ToUtf8(device);
  }
  EXPECT_EQ(cache.TEST_Map().size(), 1u);
  EXPECT_EQ(FilledSlots(cache), 1u);
}

TEST(VolumeDeviceInfoCacheTest, RemoveVolumeKeepsWhatHalfItCouldRemove) {
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume5, u"E:"), kStatusSuccess);
  EXPECT_EQ(cache.RemoveVolume(u"E", kVolume5), kStatusInvalidParameter);
  EXPECT_EQ(cache.RemoveVolume(u"E:", kVolume9), kStatusNotFound);
  EXPECT_EQ(cache.TEST_Map().size(), 1u);
  ASSERT_EQ(cache.RemoveVolume(u"e:", kVolume5), kStatusNotFound)
      << "the map holds E: in upper case, so only the slot goes";
  EXPECT_EQ(FilledSlots(cache), 0u);
  EXPECT_EQ(cache.TEST_Map().size(), 1u);

  VolumeDeviceInfoCache other;
  ASSERT_EQ(Add(other, kVolume5, u"E:"), kStatusSuccess);
  EXPECT_EQ(other.RemoveVolume(u"E:", kVolume5), kStatusSuccess);
  EXPECT_EQ(FilledSlots(other), 0u);
  EXPECT_TRUE(other.TEST_Map().empty());
}

class VolumeDeviceInfoCacheRefreshTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::MountVolume('E', "", u"");
    winemu::MountVolume('G', "", u"");
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(VolumeDeviceInfoCacheRefreshTest, ReadsTheSystemsDriveLetters) {
  // E: is the same device as C:; G: has a name longer than the first buffer.
  winemu::MountVolume('E', root_, kVolume3);
  const WString long_name = u"\\Device\\" + WString(300, u'x');
  winemu::MountVolume('G', root_, long_name);
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume9, u"Q:"), kStatusSuccess);
  ASSERT_EQ(cache.Refresh(), kStatusSuccess);
  ASSERT_EQ(cache.TEST_Slots().size(), 26u);
  EXPECT_EQ(cache.LookupVolume(u"Q:"), nullptr) << "refresh drops what was entered before";
  ASSERT_NE(cache.LookupVolume(u"E:"), nullptr);
  EXPECT_EQ(cache.LookupVolume(u"E:")->NtDeviceName, kVolume3);
  EXPECT_EQ(cache.LookupVolume(u"G:")->NtDeviceName, long_name);
  EXPECT_EQ(cache.LookupVolume(u"Z:")->NtDeviceName, u"\\Device\\HarddiskVolume26");
  WString dos;
  ASSERT_EQ(cache.DevicePathToDosPath(kVolume3 + u"\\x", dos), kStatusSuccess);
  EXPECT_EQ(dos, u"C:\\x") << "the lowest letter of a shared device keeps the map";
  const auto record = cache.LookupVolume(u"C:");
  EXPECT_EQ(record->BusType, 0u);
  EXPECT_EQ(record->BusTypeText, u"");
}

TEST_F(VolumeDeviceInfoCacheRefreshTest, NoResolvedLetterIsAFailure) {
  winemu::ScopedApiFault fault("QueryDosDevice", "", winemu::ERROR_FILE_NOT_FOUND);
  VolumeDeviceInfoCache cache;
  ASSERT_EQ(Add(cache, kVolume9, u"Q:"), kStatusSuccess);
  tktest::LogCapture log;
  EXPECT_EQ(cache.Refresh(), kStatusExternalFailure);
  EXPECT_EQ(cache.TEST_Slots().size(), 26u);
  EXPECT_EQ(FilledSlots(cache), 0u);
  EXPECT_TRUE(cache.TEST_Map().empty());
  EXPECT_EQ(log.Count(kLogTrace, "VolumeDeviceInfoCache:"), 1u);
}

TEST(VolumeDeviceInfoCacheInstanceTest, ReplacedRecordsStayValidForTheirHolders) {
  auto cache = std::make_shared<VolumeDeviceInfoCache>();
  VolumeDeviceInfoCache::SetInstance(cache);
  EXPECT_EQ(VolumeDeviceInfoCache::Instance(), cache);
  ASSERT_EQ(Add(*cache, kVolume5, u"E:"), kStatusSuccess);
  auto held = cache->LookupVolume(u"E:");
  ASSERT_EQ(Add(*cache, kVolume5, u"F:"), kStatusSuccess);
  EXPECT_EQ(held->DosName, u"E:");
  VolumeDeviceInfoCache::SetInstance(nullptr);
  EXPECT_EQ(VolumeDeviceInfoCache::Instance(), nullptr);
}

}  // namespace
