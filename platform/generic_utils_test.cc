#include "platform/generic_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"

namespace {

using winemu::Utf16ToUtf8;

TEST(GenericUtilsPathTest, ParentDirectory) {
  struct Case {
    const char16_t* path;
    const char16_t* parent;
  } cases[] = {
      {u"C:\\dir\\file.txt", u"C:\\dir"},
      {u"C:\\dir\\\\file.txt", u"C:\\dir"},
      {u"C:/dir/sub/f", u"C:/dir/sub"},
      {u"C:\\file.txt", u""},        // the root alone is given as empty
      {u"C:\\dir\\", u"C:\\dir\\"},  // ends in a separator: unchanged
      {u"C:\\", u""},
      {u"file.txt", u""},
      {u"\\\\server\\share\\f", u"\\\\server\\share"},
      {u"\\\\?\\C:\\dir\\f", u"\\\\?\\C:\\dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    WString out = u"unchanged";
    ASSERT_EQ(GenericUtils::GetParentDirectory(c.path, out), kStatusSuccess);
    EXPECT_EQ(out, c.parent);
  }
  WString out;
  EXPECT_EQ(GenericUtils::GetParentDirectory(u"", out), kStatusInvalidParameter);
}

TEST(GenericUtilsPathTest, NamesExtensionsAndViews) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* extension;  // null: none (out unchanged)
  } cases[] = {
      {u"C:\\a\\Report.PDF", u"Report.PDF", u"pdf"},
      {u"C:\\a\\file.txt:stream", u"file.txt:stream", u"txt"},
      {u"C:\\a\\..", u"..", nullptr},
      {u"C:\\a\\.", u".", nullptr},
      {u"C:\\a\\.profile", u".profile", nullptr},
      {u"C:\\a\\archive.tar.GZ", u"archive.tar.GZ", u"gz"},
      {u"C:\\a\\noext", u"noext", nullptr},
      {u"C:\\a\\", u"", nullptr},
      {u"C:name.Exe", u"name.Exe", u"exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    WString name;
    ASSERT_EQ(GenericUtils::GetFileName(c.path, name), kStatusSuccess);
    EXPECT_EQ(name, c.name);
    WString extension = u"unchanged";
    ASSERT_EQ(GenericUtils::GetFileExtensionLower(c.path, extension), kStatusSuccess);
    EXPECT_EQ(extension, c.extension ? WString(c.extension) : WString(u"unchanged"));
  }
  WString out;
  EXPECT_EQ(GenericUtils::GetFileName(u"", out), kStatusInvalidParameter);
  EXPECT_EQ(GenericUtils::GetFileExtensionLower(u"", out), kStatusInvalidParameter);

  EXPECT_EQ(GenericUtils::FileNameOfView(u"C:\\a/b\\c.txt"), u"c.txt");
  EXPECT_EQ(GenericUtils::FileNameOfView(u"plain"), u"plain");
  WStringView dir;
  ASSERT_EQ(GenericUtils::DirectoryOfView(u"C:\\a\\b", dir), kStatusSuccess);
  EXPECT_EQ(dir, u"C:\\a");
  EXPECT_EQ(GenericUtils::DirectoryOfView(u"plain", dir), kStatusNotFound);
  EXPECT_EQ(GenericUtils::DirectoryOfView(u"", dir), kStatusNotFound);
}

TEST(GenericUtilsPathTest, Joining) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    const char16_t* joined;
  } cases[] = {
      {u"C:\\dir", u"file", u"C:\\dir\\file"},
      {u"C:\\dir\\", u"file", u"C:\\dir\\file"},
      {u"C:", u"file", u"C:file"},
      {u"C:\\dir", u"D:\\other", u"D:\\other"},
      {u"C:\\dir", u"D:rel", u"D:rel"},
      {u"C:\\dir", u"\\rooted", u"C:\\rooted"},
      {u"C:\\dir", u"C:rel", u"C:\\dir\\rel"},
      {u"\\\\srv\\share", u"f", u"\\\\srv\\share\\f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.a) + " + " + Utf16ToUtf8(c.b));
    WString out;
    ASSERT_EQ(GenericUtils::JoinPath(c.a, c.b, out), kStatusSuccess);
    EXPECT_EQ(out, c.joined);
  }
  WString out;
  EXPECT_EQ(GenericUtils::JoinPath(u"", u"b", out), kStatusInvalidParameter);
  EXPECT_EQ(GenericUtils::JoinPath(u"a", u"", out), kStatusInvalidParameter);
}

TEST(GenericUtilsStringTest, CaseFolding) {
  EXPECT_EQ(GenericUtils::ToLowerChar('Q'), 'q');
  EXPECT_EQ(GenericUtils::ToLowerChar('\xC4'), '\xC4');  // the C locale maps ASCII only
  std::string lower;
  GenericUtils::ToLower("MiXeD 123", lower);
  EXPECT_EQ(lower, "mixed 123");
  WString wide;
  ASSERT_EQ(GenericUtils::ToLowerWide(u"ABC\u00C4", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"abc\u00C4");
  ASSERT_EQ(GenericUtils::ToUpperWide(u"abc", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"ABC");
  EXPECT_EQ(GenericUtils::Utf8ToWide(nullptr, wide), kStatusInvalidParameter);
  ASSERT_EQ(GenericUtils::Utf8ToWide("\xC3\xA9t\xC3\xA9", wide), kStatusSuccess);
  EXPECT_EQ(wide, u"\u00E9t\u00E9");
  EXPECT_NE(GenericUtils::Utf8ToWide("\xFF", wide), kStatusSuccess);
}

TEST(GenericUtilsSystemTest, Architectures) {
  EXPECT_TRUE(GenericUtils::Is64BitArchitecture());
  using A = GenericUtils::Architecture;
  EXPECT_EQ(GenericUtils::ArchitectureFromName("x86"), A::X86);
  EXPECT_EQ(GenericUtils::ArchitectureFromName("x64"), A::X86_64);
  EXPECT_EQ(GenericUtils::ArchitectureFromName("x86_64"), A::X86_64);
  EXPECT_EQ(GenericUtils::ArchitectureFromName("arm64"), A::Arm64);
  EXPECT_EQ(GenericUtils::ArchitectureFromName("X64"), A::NotDetermined);
  EXPECT_EQ(GenericUtils::ArchitectureFromName(""), A::NotDetermined);
  // This process: the machine its code is built for.
  const A self = GenericUtils::GetProcessArchitecture(static_cast<uint32_t>(getpid()));
#if defined(__aarch64__)
  EXPECT_EQ(self, A::Arm64);
#elif defined(__x86_64__)
  EXPECT_EQ(self, A::X86_64);
#endif
  // An x86 program under WOW64, and a process that does not exist.
  winemu::SetProcessMachineForTesting(static_cast<winemu::DWORD>(getpid()),
                                      winemu::IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(GenericUtils::GetProcessArchitecture(static_cast<uint32_t>(getpid())), A::X86);
  winemu::SetProcessMachineForTesting(static_cast<winemu::DWORD>(getpid()),
                                      winemu::IMAGE_FILE_MACHINE_ARMNT);
  EXPECT_EQ(GenericUtils::GetProcessArchitecture(static_cast<uint32_t>(getpid())),
            A::NotDetermined);
  winemu::SetProcessMachineForTesting(static_cast<winemu::DWORD>(getpid()), std::nullopt);
  EXPECT_EQ(GenericUtils::GetProcessArchitecture(0), A::NotDetermined);
  EXPECT_EQ(GenericUtils::IsAdministratorsMember(), geteuid() == 0);
}

class GenericUtilsFileTest : public tktest::SandboxFixture {};

TEST_F(GenericUtilsFileTest, TemporaryDirectoryAndUniqueNames) {
  WString dir;
  ASSERT_EQ(GenericUtils::GetTempDirectory(dir), kStatusSuccess);
  EXPECT_EQ(dir, u"C:\\Windows\\TEMP");
  std::filesystem::create_directories(root_ + "/Windows/TEMP");
  WString name;
  ASSERT_EQ(GenericUtils::MakeUniqueTempName(name, ""), kStatusSuccess);
  ASSERT_EQ(name.size(), dir.size() + 1 + 8);
  EXPECT_EQ(name.substr(0, dir.size() + 3), dir + u"\\fn");
  EXPECT_EQ(name[dir.size() + 3], u'a');
  EXPECT_FALSE(
      std::filesystem::exists(root_ + "/Windows/TEMP/" + Utf16ToUtf8(name.substr(dir.size() + 1))));
  // A name that exists moves the letter on.
  WriteLinuxFile("Windows/TEMP/" + Utf16ToUtf8(name.substr(dir.size() + 1)), "");
  WString next;
  ASSERT_EQ(GenericUtils::MakeUniqueTempName(next, ""), kStatusSuccess);
  EXPECT_EQ(next[dir.size() + 3], u'b');
  ASSERT_EQ(GenericUtils::MakeUniqueTempName(next, "dump"), kStatusSuccess);
  EXPECT_EQ(next.substr(dir.size() + 1, 4), u"dump");
}

TEST_F(GenericUtilsFileTest, ModuleAndLongPaths) {
  WString module;
  ASSERT_EQ(GenericUtils::GetModulePath(module), kStatusSuccess);
  EXPECT_NE(module.find(u"platform_test"), WString::npos);

  std::filesystem::create_directory(root_ + "/Long Directory");
  WriteLinuxFile("Long Directory/file~1.txt", "x");
  WString out;
  EXPECT_EQ(GenericUtils::GetLongPath(u"", out), kStatusInvalidParameter);
  // NTFS without '~': the path itself; a prefix the caller gave stays.
  ASSERT_EQ(GenericUtils::GetLongPath(u"C:\\Long Directory", out), kStatusSuccess);
  EXPECT_EQ(out, u"C:\\Long Directory");
  ASSERT_EQ(GenericUtils::GetLongPath(u"\\\\?\\C:\\Long Directory", out), kStatusSuccess);
  EXPECT_EQ(out, u"\\\\?\\C:\\Long Directory");
  // With '~' the long-name lookup answers; the prefix it added is dropped.
  ASSERT_EQ(GenericUtils::GetLongPath(u"C:\\Long Directory\\file~1.txt", out), kStatusSuccess);
  EXPECT_EQ(out, u"C:\\Long Directory\\file~1.txt");
  EXPECT_EQ(GenericUtils::GetLongPath(u"C:\\none~1", out), kStatusInvalidParameter);
}

// The volume of a directory's files is looked at once a minute: a file of
// a directory seen on NTFS a moment ago is its own long form without an
// open of its own (the creations of one directory's images come close).
TEST_F(GenericUtilsFileTest, ADirectorysVolumeIsLookedAtOnceAMinute) {
  winemu::ScopedManualClock clock;
  std::filesystem::create_directory(root_ + "/Memo Directory");
  WriteLinuxFile("Memo Directory/seen.exe", "x");
  WString out;
  ASSERT_EQ(GenericUtils::GetLongPath(u"C:\\Memo Directory\\seen.exe", out), kStatusSuccess);
  EXPECT_EQ(out, u"C:\\Memo Directory\\seen.exe");
  // No file to open: the directory's volume answers.
  ASSERT_EQ(GenericUtils::GetLongPath(u"C:\\Memo Directory\\other.exe", out), kStatusSuccess);
  EXPECT_EQ(out, u"C:\\Memo Directory\\other.exe");
  // A minute on the file itself is looked at again.
  clock->Advance(60001);
  EXPECT_EQ(GenericUtils::GetLongPath(u"C:\\Memo Directory\\other.exe", out),
            kStatusInvalidParameter);
}

TEST_F(GenericUtilsFileTest, LongPathCacheKeysAndExpiry) {
  winemu::ScopedManualClock clock;
  GenericUtils::GetLongPathCache().Clear();
  WriteLinuxFile("f~1", "x");
  const uint8_t key_a[16] = {1};
  const uint8_t key_b[16] = {2};
  const uint8_t zero[16] = {};
  WString out;
  ASSERT_EQ(GenericUtils::GetLongPathCached(u"C:\\f~1", key_a, out), kStatusSuccess);
  EXPECT_EQ(GenericUtils::GetLongPathCache().size(), 1u);
  // The file goes; the cached answer stays for the same key...
  std::filesystem::remove(root_ + "/f~1");
  ASSERT_EQ(GenericUtils::GetLongPathCached(u"C:\\f~1", key_a, out), kStatusSuccess);
  EXPECT_EQ(out, u"C:\\f~1");
  // ...but not for another key, nor after 60 seconds, nor for a zero key.
  EXPECT_NE(GenericUtils::GetLongPathCached(u"C:\\f~1", key_b, out), kStatusSuccess);
  EXPECT_NE(GenericUtils::GetLongPathCached(u"C:\\f~1", zero, out), kStatusSuccess);
  clock->Advance(60000);
  ASSERT_EQ(GenericUtils::GetLongPathCached(u"C:\\f~1", key_a, out), kStatusSuccess);
  clock->Advance(1);
  EXPECT_NE(GenericUtils::GetLongPathCached(u"C:\\f~1", key_a, out), kStatusSuccess);
}

}  // namespace

TEST(GuidToStringTest, LowerCaseWithoutBracesAndNoDashInsideTheLastEightBytes) {
  const winemu::GUID guid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(GenericUtils::GuidToString(guid),
            std::optional<std::string>("12345678-9abc-def0-0102030405060708"));
  const winemu::GUID logon{
      0x0CCE9215, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
  EXPECT_EQ(GenericUtils::GuidToString(logon).value_or(""), "0cce9215-69ae-11d9-bed3505054503030");
  EXPECT_EQ(GenericUtils::GuidToString(winemu::GUID{}).value_or(""),
            "00000000-0000-0000-0000000000000000");
}
