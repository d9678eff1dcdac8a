#include "winemu/files/volumes/volumes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/sandbox_fixture.h"

namespace winemu {
namespace {

class VolumesTest : public tktest::SandboxFixture {
 protected:
};

TEST_F(VolumesTest, DrivePathsMapToLinux) {
  struct Case {
    const char16_t* dos;
    std::string linux_path;  // relative to the sandbox when it starts with '+'
    bool ok;
  } cases[] = {
      {u"C:\\Program Files\\Tarnvik", "+/Program Files/Tarnvik", true},
      {u"c:\\x\\\\y", "+/x/y", true},
      {u"\\\\?\\C:\\a", "+/a", true},
      {u"\\??\\C:\\a", "+/a", true},
      {u"Z:\\usr\\bin\\ls", "/usr/bin/ls", true},
      {u"Z:\\", "/", true},
      {u"\\Device\\HarddiskVolume3\\state", "+/state", true},
      {u"\\device\\harddiskvolume3\\state", "+/state", true},
      {u"\\\\?\\globalroot\\Device\\HarddiskVolume3\\g", "+/g", true},
      {u"C:\\\u00c5ngstr\u00f6m\\\\\u6587\\/x", "+/\xc3\x85ngstr\xc3\xb6m/\xe6\x96\x87/x", true},
      {u"Z:\\\\\\tmp", "/tmp", true},
      {u"Q:\\nothing", "", false},
      {u"relative\\path", "", false},
      {u"C:drive-relative", "", false},
      {u"", "", false},
  };
  // One buffer for every case, as a caller that keeps its room does: a
  // longer earlier answer leaves nothing behind, a failure leaves it as it was.
  std::string out = "left from before, longer than any answer below";
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.dos));
    const std::string before = out;
    ASSERT_EQ(DosPathToLinux(c.dos, &out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out, before);
      continue;
    }
    std::string expected = c.linux_path;
    if (expected[0] == '+') expected = root_ + expected.substr(1);
    EXPECT_EQ(out, expected);
  }
}

TEST_F(VolumesTest, LinuxPathsPreferTheSandboxDrive) {
  WString dos;
  ASSERT_TRUE(LinuxPathToDos(root_ + "/ProgramData/x", &dos));
  EXPECT_EQ(dos, u"C:\\ProgramData\\x");
  ASSERT_TRUE(LinuxPathToDos("/usr/bin/ls", &dos));
  EXPECT_EQ(dos, u"Z:\\usr\\bin\\ls");
  // A sibling whose name merely starts like the sandbox is not on C:.
  ASSERT_TRUE(LinuxPathToDos(root_ + "x/file", &dos));
  EXPECT_EQ(dos[0], u'Z');
  EXPECT_FALSE(LinuxPathToDos("not/absolute", &dos));
}

TEST_F(VolumesTest, DeviceNamesRoundTrip) {
  WString dev, dos;
  ASSERT_TRUE(DosPathToDevicePath(u"C:\\Windows\\System32", &dev));
  EXPECT_EQ(dev, u"\\Device\\HarddiskVolume3\\Windows\\System32");
  ASSERT_TRUE(DevicePathToDosPath(dev, &dos));
  EXPECT_EQ(dos, u"C:\\Windows\\System32");
  ASSERT_TRUE(DevicePathToDosPath(u"\\Device\\HarddiskVolume3", &dos));
  EXPECT_EQ(dos, u"C:\\");
  // HarddiskVolume3 must not match HarddiskVolume30.
  EXPECT_FALSE(DevicePathToDosPath(u"\\Device\\HarddiskVolume30\\x", &dos));
}

TEST_F(VolumesTest, MountedDriveIsListedAndRemoved) {
  MountVolume('e', root_ + "/usb", u"\\Device\\HarddiskVolume9");
  auto vol = FindVolume('E');
  ASSERT_TRUE(vol.has_value());
  EXPECT_EQ(vol->linux_root, root_ + "/usb");
  MountVolume('E', "", u"");
  EXPECT_FALSE(FindVolume('E').has_value());
}

TEST_F(VolumesTest, EnvironmentExpandsUnderC) {
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%ProgramFiles%\\Tarnvik"), u"C:\\Program Files\\Tarnvik");
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%SystemRoot%;%programdata%"),
            u"C:\\Windows;C:\\ProgramData");
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%NoSuchVariable%\\x"), u"%NoSuchVariable%\\x");
  EXPECT_EQ(ExpandEnvironmentStringsW(u"100% sure"), u"100% sure");
  WString v = u"custom";
  SetEnvironmentVariableW(u"TK_TEST_VAR", &v);
  EXPECT_EQ(ExpandEnvironmentStringsW(u"a%tk_test_var%b"), u"acustomb");
  SetEnvironmentVariableW(u"TK_TEST_VAR", nullptr);
  WString out;
  EXPECT_FALSE(GetEnvironmentVariableW(u"TK_TEST_VAR", &out));
}

}  // namespace
}  // namespace winemu
