#include "events/process_view/module_paths.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/volume/volume_device_info_cache.h"

namespace {

using EventsUtils::Internal::WindowsDirectoryFromConversion;

// Installs a volume device cache for one test and puts the program's back.
class ScopedVolumeCache {
 public:
  ScopedVolumeCache() : previous_(VolumeDeviceInfoCache::Instance()) {}
  ~ScopedVolumeCache() { VolumeDeviceInfoCache::SetInstance(previous_); }
  void Install(const WString& device, const WString& dos) {
    auto cache = std::make_shared<VolumeDeviceInfoCache>();
    ASSERT_EQ(cache->AddOrUpdateVolume(device, dos, u"", u"", u"", u"", 0, 0, false, true, false, 7,
                                       u"", u"", u""),
              kStatusSuccess);
    VolumeDeviceInfoCache::SetInstance(cache);
  }
  void Remove() { VolumeDeviceInfoCache::SetInstance(nullptr); }

 private:
  std::shared_ptr<VolumeDeviceInfoCache> previous_;
};

TEST(ModulePathsTest, WindowsDirectoryIsStoredLowerCaseWithItsDrive) {
  EXPECT_EQ(WindowsDirectoryFromConversion(kStatusSuccess, u"D:\\WINDOWS"), u"d:\\windows\\");
  EXPECT_EQ(WindowsDirectoryFromConversion(kStatusSuccess, u"C:\\Windows\\"), u"c:\\windows\\");
  EXPECT_EQ(WindowsDirectoryFromConversion(kStatusNotFound, u"D:\\WINDOWS"), u"c:\\windows\\");
  EXPECT_EQ(WindowsDirectoryFromConversion(kStatusSuccess, u"\\\\server\\share\\windows"),
            u"c:\\windows\\");
  EXPECT_EQ(WindowsDirectoryFromConversion(kStatusSuccess, u""), u"c:\\windows\\");
  EXPECT_EQ(WindowsDirectoryFromConversion(kStatusSuccess, u"D:"), u"c:\\windows\\");

  const WString& directory = EventsUtils::GetWindowsDirectory();
  ASSERT_GT(directory.size(), 3u);
  EXPECT_EQ(directory[1], u':');
  EXPECT_EQ(directory.back(), u'\\');
  EXPECT_EQ(&directory, &EventsUtils::GetWindowsDirectory());
}

TEST(ModulePathsTest, NormalizesEachFormToALowerCaseDrivePath) {
  const WString drive = EventsUtils::GetWindowsDirectory().substr(0, 2);
  struct Case {
    const char16_t* in;
    WString out;
  };
  const Case cases[] = {
      {u"\\Windows\\System32\\ntdll.dll", drive + u"\\windows\\system32\\ntdll.dll"},
      {u"\\Program Files (x86)\\App\\a.dll", drive + u"\\program files (x86)\\app\\a.dll"},
      {u"\\Windowsx\\a.dll", u"\\windowsx\\a.dll"},
      {u"NTDLL.DLL", u"ntdll.dll"},
      {u"", u""},
      {u"E:\\Tools\\X.DLL", u"e:\\tools\\x.dll"},
  };
  for (const Case& c : cases) {
    WString path = c.in;
    EventsUtils::NormalizeModulePath(path);
    EXPECT_EQ(path, c.out);
  }
}

TEST(ModulePathsTest, AVolumeCacheMadeAfterTheFirstConversionIsUsed) {
  ScopedVolumeCache scoped;
  scoped.Remove();
  WString path = u"\\Device\\HarddiskVolume77\\Program Files\\App\\x.dll";
  EventsUtils::NormalizeModulePath(path);
  EXPECT_EQ(path, u"\\device\\harddiskvolume77\\program files\\app\\x.dll")
      << "no drive has that device yet";

  scoped.Install(u"\\Device\\HarddiskVolume77", u"C:");
  path = u"\\Device\\HarddiskVolume77\\Program Files\\App\\x.dll";
  EventsUtils::NormalizeModulePath(path);
  EXPECT_EQ(path, u"c:\\program files\\app\\x.dll");
}

}  // namespace
