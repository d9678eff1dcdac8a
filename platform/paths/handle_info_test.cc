// File information by handle on real files, directories and links (names
// with spaces and non-ASCII letters).
#include "platform/paths/handle_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/file_api.h"
#include "winemu/security/security.h"

namespace {

using winemu::DWORD;

// "Données partagées" and a file in it.
constexpr char kDirLinux[] =
    "Donn\xc3\xa9"
    "es partag\xc3\xa9"
    "es";
constexpr char16_t kDir[] = u"C:\\Donn\u00e9es partag\u00e9es";
constexpr char16_t kFile[] = u"C:\\Donn\u00e9es partag\u00e9es\\r\u00e9sum\u00e9 final.txt";
constexpr char kFileUtf8[] =
    "C:\\Donn\xc3\xa9"
    "es partag\xc3\xa9"
    "es\\r\xc3\xa9sum\xc3\xa9 final.txt";

class HandleInfoTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    std::filesystem::create_directory(root_ + "/" + kDirLinux);
    WriteLinuxFile(std::string(kDirLinux) + "/r\xc3\xa9sum\xc3\xa9 final.txt", "0123456789");
  }
  // An attribute-only open as the enumeration makes it.
  static winemu::HANDLE Probe(const WString& path, DWORD extra_flags = 0, DWORD access = 0) {
    return winemu::CreateFileW(
        path.c_str(), winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES | access, 7, nullptr,
        winemu::OPEN_EXISTING,
        winemu::FILE_FLAG_BACKUP_SEMANTICS | winemu::FILE_FLAG_OPEN_NO_RECALL | extra_flags,
        nullptr);
  }
  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }
};

TEST_F(HandleInfoTest, ReadsSizeLinksTimesAndIdentity) {
  const std::string linux_file = Linux(std::string(kDirLinux) + "/r\xc3\xa9sum\xc3\xa9 final.txt");
  ASSERT_EQ(link(linux_file.c_str(), Linux("second name.txt").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(linux_file.c_str(), &st), 0);
  winemu::ScopedHandle h(Probe(kFile));
  ASSERT_TRUE(h);
  EntryOpener::HandleInfo info;
  ASSERT_EQ(EntryOpener::GetBasicAndStandardInfo(h.get(), info), 0u);
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(info.linkCount, 2u);
  EXPECT_EQ(info.attributes, winemu::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(info.reparseTag, 0u);
  EXPECT_TRUE(info.hasIds);
  EXPECT_EQ(info.volumeSerial, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(info.fileId, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(info.lastWriteTime,
            116444736000000000LL + st.st_mtim.tv_sec * 10000000LL + st.st_mtim.tv_nsec / 100);
  const FileEnum::StatInfo stat_info = EntryOpener::ToStatInfo(info);
  EXPECT_TRUE(stat_info.valid);
  EXPECT_EQ(stat_info.mode, 0x8000u);
  EXPECT_EQ(stat_info.linkCount, 2u);
  EXPECT_EQ(stat_info.modifyTime.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(stat_info.modifyTime.tv_nsec, st.st_mtim.tv_nsec / 100 * 100);
  EXPECT_EQ(stat_info.changeTime.tv_sec, st.st_ctim.tv_sec);

  // The second name is the same file.
  winemu::ScopedHandle other(Probe(u"C:\\second name.txt"));
  EntryOpener::HandleInfo other_info;
  ASSERT_EQ(EntryOpener::GetBasicAndStandardInfo(other.get(), other_info), 0u);
  EXPECT_EQ(other_info.fileId, info.fileId);

  winemu::ScopedHandle dir(Probe(kDir));
  EntryOpener::HandleInfo dir_info;
  ASSERT_EQ(EntryOpener::GetBasicAndStandardInfo(dir.get(), dir_info), 0u);
  EXPECT_TRUE(dir_info.attributes & winemu::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(EntryOpener::ToStatInfo(dir_info).mode, 0x4000u);

  // A link opened itself carries its tag.
  std::filesystem::create_symlink(linux_file, Linux("link to r\xc3\xa9sum\xc3\xa9"));
  winemu::ScopedHandle link_itself(
      Probe(u"C:\\link to r\u00e9sum\u00e9", winemu::FILE_FLAG_OPEN_REPARSE_POINT));
  EntryOpener::HandleInfo link_info;
  ASSERT_EQ(EntryOpener::GetBasicAndStandardInfo(link_itself.get(), link_info), 0u);
  EXPECT_TRUE(link_info.attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(link_info.reparseTag, winemu::IO_REPARSE_TAG_SYMLINK);
}

TEST_F(HandleInfoTest, IdentityFallsBackAndIsOptional) {
  struct stat st;
  ASSERT_EQ(stat(Linux(std::string(kDirLinux)).c_str(), &st), 0);
  winemu::ScopedHandle h(Probe(kDir));
  ASSERT_TRUE(h);
  EntryOpener::HandleInfo info;
  {
    // No FileIdInfo: the 32-bit serial and the two index halves instead.
    winemu::ScopedApiFault no_id("GetFileInformationByHandleEx", "FileIdInfo",
                                 winemu::ERROR_INVALID_PARAMETER);
    ASSERT_EQ(EntryOpener::GetBasicAndStandardInfo(h.get(), info), 0u);
    EXPECT_TRUE(info.hasIds);
    EXPECT_EQ(info.volumeSerial, static_cast<uint32_t>(st.st_dev));
    EXPECT_EQ(info.fileId, static_cast<uint64_t>(st.st_ino));
    // Neither: no identity, still a success.
    winemu::ScopedApiFault none("GetFileInformationByHandle", "", winemu::ERROR_INVALID_FUNCTION);
    ASSERT_EQ(EntryOpener::GetBasicAndStandardInfo(h.get(), info), 0u);
    EXPECT_FALSE(info.hasIds);
    EXPECT_EQ(info.fileId, 0u);
  }
  // A failed basic query is the call's failure, and the record stays.
  info.size = 77;
  winemu::ScopedApiFault basic("GetFileInformationByHandleEx", "FileBasicInfo",
                               winemu::ERROR_ACCESS_DENIED);
  EXPECT_EQ(EntryOpener::GetBasicAndStandardInfo(h.get(), info), winemu::ERROR_ACCESS_DENIED);
  EXPECT_EQ(info.size, 77u);
  EXPECT_EQ(EntryOpener::GetBasicAndStandardInfo(nullptr, info), winemu::ERROR_INVALID_HANDLE);
}

TEST_F(HandleInfoTest, FileTimesBecomeTimespecsFlooredToTheSecond) {
  constexpr int64_t kEpoch = 116444736000000000LL;
  struct Case {
    int64_t file_time;
    int64_t seconds;
    long nanoseconds;
  } cases[] = {
      {0, 0, 0},
      {kEpoch, 0, 0},
      {kEpoch + 15000001, 1, 500000100},
      {1, -11644473600LL, 100},  // 1601-01-01 plus 100 ns
      {kEpoch - 1, -1, 999999900},
      {kEpoch - 10000000, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_time);
    EntryOpener::HandleInfo info;
    info.lastWriteTime = c.file_time;
    info.creationTime = c.file_time;
    const FileEnum::StatInfo s = EntryOpener::ToStatInfo(info);
    EXPECT_EQ(s.modifyTime.tv_sec, c.seconds);
    EXPECT_EQ(s.modifyTime.tv_nsec, c.nanoseconds);
    EXPECT_EQ(s.creationTime.tv_sec, c.seconds);
  }
}

TEST_F(HandleInfoTest, FinalPathIsTheDrivePathOfWhatIsOpen) {
  winemu::ScopedHandle h(Probe(kFile));
  EXPECT_EQ(EntryOpener::GetFinalPath(h.get()), kFileUtf8);
  // Through a link the final path is the target's.
  std::filesystem::create_symlink(Linux(kDirLinux), Linux("shortcut"));
  winemu::ScopedHandle via_link(Probe(u"C:\\shortcut\\r\u00e9sum\u00e9 final.txt"));
  EXPECT_EQ(EntryOpener::GetFinalPath(via_link.get()), kFileUtf8);
  // A path longer than the first buffer takes the second call.
  std::string linux_dir = root_;
  WString dos = u"C:";
  std::string expected = "C:";
  for (int level = 0; level < 6; ++level) {
    const std::string piece = std::string(200, static_cast<char>('a' + level));
    linux_dir += "/" + piece;
    dos += u"\\" + WString(piece.begin(), piece.end());
    expected += "\\" + piece;
  }
  std::filesystem::create_directories(linux_dir);
  winemu::ScopedHandle deep(Probe(dos));
  ASSERT_TRUE(deep);
  EXPECT_EQ(EntryOpener::GetFinalPath(deep.get()), expected);
  EXPECT_EQ(EntryOpener::GetFinalPath(nullptr), "");
  EXPECT_EQ(EntryOpener::GetFinalPath(winemu::INVALID_HANDLE_VALUE), "");
}

TEST_F(HandleInfoTest, NameFromHandleIsTheLastComponent) {
  winemu::ScopedHandle h(Probe(kFile));
  WString name;
  ASSERT_EQ(EntryOpener::GetNameFromHandle(h.get(), name), 0u);
  EXPECT_EQ(name, u"r\u00e9sum\u00e9 final.txt");
  // A name of more than 2048 bytes takes a bigger buffer.
  std::string linux_dir = root_;
  WString dos = u"C:";
  for (int level = 0; level < 6; ++level) {
    const std::string piece = std::string(250, static_cast<char>('a' + level));
    linux_dir += "/" + piece;
    dos += u"\\" + WString(piece.begin(), piece.end());
  }
  std::filesystem::create_directories(linux_dir);
  winemu::ScopedHandle deep(Probe(dos));
  ASSERT_TRUE(deep);
  ASSERT_EQ(EntryOpener::GetNameFromHandle(deep.get(), name), 0u);
  EXPECT_EQ(name, WString(250, u'f'));
  name = u"untouched";
  EXPECT_EQ(EntryOpener::GetNameFromHandle(nullptr, name), winemu::ERROR_INVALID_HANDLE);
  EXPECT_EQ(name, u"untouched");
}

TEST_F(HandleInfoTest, LinkTargetsOfLinksJunctionsAndOtherReparsePoints) {
  std::filesystem::create_symlink(Linux(kDirLinux), Linux("vers donn\xc3\xa9"
                                                          "es"));
  std::filesystem::create_symlink("sub/x.txt", Linux("relative"));
  std::filesystem::create_directory(Linux("junction"));
  std::filesystem::create_directory(Linux("named junction"));
  std::filesystem::create_directory(Linux("empty junction"));
  WriteLinuxFile("wsl", "");
  WriteLinuxFile("app", "");
  // A mount point's data: the names block, then the path buffer.
  const auto mount_data = [](const WString& substitute, const WString& print) {
    std::vector<uint8_t> data(8);
    winemu::REPARSE_NAMES names;
    names.SubstituteNameOffset = 0;
    names.SubstituteNameLength = static_cast<uint16_t>(substitute.size() * 2);
    names.PrintNameOffset = static_cast<uint16_t>(substitute.size() * 2);
    names.PrintNameLength = static_cast<uint16_t>(print.size() * 2);
    std::memcpy(data.data(), &names, sizeof(names));
    const WString both = substitute + print;
    const auto* bytes = reinterpret_cast<const uint8_t*>(both.data());
    data.insert(data.end(), bytes, bytes + both.size() * 2);
    return data;
  };
  const std::vector<uint8_t> junction = mount_data(u"\\??\\C:\\Donn\u00e9es partag\u00e9es", u"");
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\junction", winemu::IO_REPARSE_TAG_MOUNT_POINT,
                                         junction.data(), static_cast<DWORD>(junction.size())));
  const std::vector<uint8_t> named = mount_data(u"\\??\\C:\\elsewhere", u"D:\\shown name");
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\named junction", winemu::IO_REPARSE_TAG_MOUNT_POINT,
                                         named.data(), static_cast<DWORD>(named.size())));
  const std::vector<uint8_t> empty = mount_data(u"", u"");
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\empty junction", winemu::IO_REPARSE_TAG_MOUNT_POINT,
                                         empty.data(), static_cast<DWORD>(empty.size())));
  const std::vector<uint8_t> wsl = {'/', 'm', 'n', 't', '/', 'c', 0, 0, 1, 0};
  constexpr DWORD kWslSymlinkTag = 0xA000001D;
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\wsl", kWslSymlinkTag, wsl.data(),
                                         static_cast<DWORD>(wsl.size())));
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\app", winemu::IO_REPARSE_TAG_APPEXECLINK, wsl.data(),
                                         static_cast<DWORD>(wsl.size())));
  struct Case {
    WString path;
    uint32_t result;
    std::string target;
  } cases[] = {
      {u"\\\\?\\C:\\vers donn\u00e9es", 0,
       "C:\\Donn\xc3\xa9"
       "es partag\xc3\xa9"
       "es"},
      {u"\\\\?\\C:\\relative", 0, "sub\\x.txt"},
      {u"\\\\?\\C:\\junction", 0,
       "C:\\Donn\xc3\xa9"
       "es partag\xc3\xa9"
       "es"},
      {u"\\\\?\\C:\\named junction", 0, "D:\\shown name"},
      {u"\\\\?\\C:\\empty junction", winemu::ERROR_INVALID_REPARSE_DATA, ""},
      {u"\\\\?\\C:\\wsl", winemu::ERROR_NOT_A_REPARSE_POINT, ""},
      {u"\\\\?\\C:\\app", winemu::ERROR_NOT_A_REPARSE_POINT, ""},
      {WString(u"\\\\?\\") + kFile, winemu::ERROR_NOT_A_REPARSE_POINT, ""},
      {u"\\\\?\\C:\\missing", winemu::ERROR_FILE_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    std::string target = "untouched";
    EXPECT_EQ(EntryOpener::ReadLinkTarget(c.path, target), c.result);
    EXPECT_EQ(target, c.result == 0 ? c.target : "untouched");
  }
  // Data too short to carry the names.
  WriteLinuxFile("short", "");
  ASSERT_TRUE(
      winemu::SetTestReparseData(u"C:\\short", winemu::IO_REPARSE_TAG_SYMLINK, wsl.data(), 4));
  std::string target;
  EXPECT_EQ(EntryOpener::ReadLinkTarget(u"\\\\?\\C:\\short", target),
            winemu::ERROR_INVALID_REPARSE_DATA);
}

TEST_F(HandleInfoTest, CloudPlaceholdersAreToldApart) {
  WriteLinuxFile("cloud.docx", "");
  WriteLinuxFile("offline.bin", "");
  ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\cloud.docx",
                                            winemu::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS,
                                            winemu::IO_REPARSE_TAG_CLOUD));
  ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\offline.bin", winemu::FILE_ATTRIBUTE_OFFLINE, 0));
  std::filesystem::create_symlink(Linux("cloud.docx"), Linux("link to cloud"));
  struct Case {
    WString path;
    NimboStatus status;
    bool cloud_only;
  } cases[] = {
      {u"C:\\cloud.docx", kStatusSuccess, true},
      {u"c:/offline.bin", kStatusSuccess, true},
      {u"C:\\link to cloud", kStatusSuccess, true},  // links are followed
      {kFile, kStatusSuccess, false},
      {kDir, kStatusSuccess, false},
      {u"C:\\missing", kStatusInvalidFile, false},
      {u"relative\\path", kStatusInvalidFile, false},
      {u"C:\\a\\..\\b", kStatusInvalidFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    bool cloud_only = !c.cloud_only;
    EXPECT_EQ(EntryOpener::IsCloudPlaceholder(c.path, cloud_only), c.status);
    EXPECT_EQ(cloud_only, c.cloud_only);
  }
}

TEST_F(HandleInfoTest, OwnerSidNeedsAHandleThatMayReadIt) {
  winemu::ScopedHandle h(Probe(kFile, 0, winemu::READ_CONTROL));
  std::string sid = "stale";
  ASSERT_EQ(EntryOpener::GetOwnerSid(h.get(), sid), kStatusSuccess);
  EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  if (geteuid() == 0) {
    EXPECT_EQ(sid, "S-1-5-32-544");  // root files belong to Administrators
  }
  winemu::ScopedHandle no_right(Probe(kFile));
  sid = "stale";
  EXPECT_EQ(EntryOpener::GetOwnerSid(no_right.get(), sid), kStatusInvalidFile);
  EXPECT_EQ(sid, "");
  EXPECT_EQ(EntryOpener::GetOwnerSid(winemu::INVALID_HANDLE_VALUE, sid), kStatusInvalidFile);
  EXPECT_EQ(EntryOpener::GetOwnerSid(nullptr, sid), kStatusInvalidFile);
}

TEST(HandleInfoErrorTest, ErrorTextsAndNotFoundCodes) {
  EXPECT_EQ(EntryOpener::GetWin32ErrorText(2), "The system cannot find the file specified");
  EXPECT_EQ(EntryOpener::GetWin32ErrorText(5), "Access is denied");
  EXPECT_EQ(EntryOpener::GetWin32ErrorText(4392),
            "The data present in the reparse point buffer is invalid");
  EXPECT_EQ(EntryOpener::GetWin32ErrorText(0xDEADBEEF), "error 3735928559");
  for (uint32_t code : {2u, 3u, 15u, 53u, 67u, 123u, 161u, 267u}) {
    EXPECT_TRUE(EntryOpener::IsNotFoundError(code)) << code;
  }
  for (uint32_t code : {0u, 1u, 4u, 5u, 32u, 87u, 1314u, 4390u}) {
    EXPECT_FALSE(EntryOpener::IsNotFoundError(code)) << code;
  }
}

}  // namespace
