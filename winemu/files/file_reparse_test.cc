// The identity, tag and name queries by handle and FSCTL_GET_REPARSE_POINT
// over real links and the reparse points tests build.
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

namespace winemu {
namespace {

class FileReparseTest : public tktest::SandboxFixture {
 protected:
  // The link (or object) itself, for attributes only.
  static HANDLE OpenItself(const char16_t* path) {
    return CreateFileW(
        path, FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OPEN_NO_RECALL,
        nullptr);
  }
  // The reparse record's two names and flags, read back from its bytes.
  struct Names {
    WString substitute;
    WString print;
    DWORD flags = 0;
  };
  static Names Decode(const std::vector<uint8_t>& data, size_t buffer_offset) {
    REPARSE_NAMES n;
    std::memcpy(&n, data.data() + 8, sizeof(n));
    Names out;
    if (buffer_offset == 20) std::memcpy(&out.flags, data.data() + 16, 4);
    out.substitute.resize(n.SubstituteNameLength / 2);
    std::memcpy(out.substitute.data(), data.data() + buffer_offset + n.SubstituteNameOffset,
                n.SubstituteNameLength);
    out.print.resize(n.PrintNameLength / 2);
    std::memcpy(out.print.data(), data.data() + buffer_offset + n.PrintNameOffset,
                n.PrintNameLength);
    return out;
  }
};

TEST_F(FileReparseTest, IdentityTagAndNameQueries) {
  std::filesystem::create_directories(root_ + "/Mes documents");
  WriteLinuxFile("Mes documents/r\xc3\xa9sum\xc3\xa9 final.txt", "abc");
  HANDLE h = CreateFileW(u"C:\\Mes documents\\r\u00e9sum\u00e9 final.txt", GENERIC_READ, 7, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/Mes documents/r\xc3\xa9sum\xc3\xa9 final.txt").c_str(), &st), 0);
  FILE_ID_INFO id;
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id)));
  EXPECT_EQ(id.VolumeSerialNumber, static_cast<uint64_t>(st.st_dev));
  uint64_t low = 0;
  std::memcpy(&low, id.FileId.Identifier, 8);
  EXPECT_EQ(low, static_cast<uint64_t>(st.st_ino));
  FILE_ATTRIBUTE_TAG_INFO tag;
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag)));
  EXPECT_EQ(tag.FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(tag.ReparseTag, 0u);
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id) - 1));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);

  // The name from the volume's root; a short buffer gets the full length,
  // the part that fits and ERROR_MORE_DATA.
  const WString expected = u"\\Mes documents\\r\u00e9sum\u00e9 final.txt";
  std::vector<uint8_t> buffer(512);
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileNameInfo, buffer.data(), 512));
  auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  ASSERT_EQ(name->FileNameLength, expected.size() * 2);
  EXPECT_EQ(WString(name->FileName, expected.size()), expected);
  std::vector<uint8_t> small(12, 0);
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileNameInfo, small.data(), 12));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  name = reinterpret_cast<FILE_NAME_INFO*>(small.data());
  EXPECT_EQ(name->FileNameLength, expected.size() * 2);
  EXPECT_EQ(WString(name->FileName, 4), expected.substr(0, 4));

  // A test takes the identity query away, as a file system without it.
  {
    ScopedApiFault fault("GetFileInformationByHandleEx", "FileIdInfo", ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    FILE_BASIC_INFO basic;
    EXPECT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)));
  }
  EXPECT_TRUE(GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof(id)));
  CloseHandle(h);
}

TEST_F(FileReparseTest, SymbolicLinksGiveTheirTargetInBothForms) {
  WriteLinuxFile("target file.txt", "t");
  std::filesystem::create_symlink(root_ + "/target file.txt", root_ + "/absolute");
  std::filesystem::create_symlink("sub/x\xc3\xa4.txt", root_ + "/relative");
  struct Case {
    const char16_t* link;
    WString substitute;
    WString print;
    DWORD flags;
  } cases[] = {
      {u"C:\\absolute", u"\\??\\C:\\target file.txt", u"C:\\target file.txt", 0},
      {u"C:\\relative", u"sub\\x\u00e4.txt", u"sub\\x\u00e4.txt", SYMLINK_FLAG_RELATIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.link));
    ScopedHandle h(OpenItself(c.link));
    ASSERT_TRUE(h);
    FILE_ATTRIBUTE_TAG_INFO tag;
    ASSERT_TRUE(GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof(tag)));
    EXPECT_EQ(tag.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    std::vector<uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                static_cast<DWORD>(data.size()), &returned, nullptr));
    REPARSE_DATA_HEADER header;
    std::memcpy(&header, data.data(), sizeof(header));
    EXPECT_EQ(header.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(returned, 8u + header.ReparseDataLength);
    const Names names = Decode(data, 20);
    EXPECT_EQ(names.substitute, c.substitute);
    EXPECT_EQ(names.print, c.print);
    EXPECT_EQ(names.flags, c.flags);
    // Too small for the header, and too small for the data.
    EXPECT_FALSE(DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), 7,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), 16,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(returned, 16u);
  }
  // A followed link and a plain file are no reparse points.
  ScopedHandle file(CreateFileW(u"C:\\absolute", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(file);
  std::vector<uint8_t> data(64);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), 64,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
}

TEST_F(FileReparseTest, TestBuiltReparsePointsAnswerTheirStoredData) {
  std::filesystem::create_directory(root_ + "/junction");
  std::vector<uint8_t> stored = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(SetTestReparseData(u"C:\\junction", IO_REPARSE_TAG_MOUNT_POINT, stored.data(),
                                 static_cast<DWORD>(stored.size())));
  EXPECT_EQ(GetFileAttributesW(u"C:\\junction"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  ScopedHandle h(OpenItself(u"C:\\junction"));
  ASSERT_TRUE(h);
  std::vector<uint8_t> data(64);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), 64,
                              &returned, nullptr));
  ASSERT_EQ(returned, 18u);
  REPARSE_DATA_HEADER header;
  std::memcpy(&header, data.data(), sizeof(header));
  EXPECT_EQ(header.ReparseTag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(header.ReparseDataLength, 10);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 8, data.begin() + 18), stored);
  // A tag without data answers the header alone.
  WriteLinuxFile("app", "");
  ASSERT_TRUE(SetTestReparseData(u"C:\\app", IO_REPARSE_TAG_APPEXECLINK, nullptr, 0));
  ScopedHandle app(OpenItself(u"C:\\app"));
  ASSERT_TRUE(app);
  ASSERT_TRUE(DeviceIoControl(app.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), 64,
                              &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  EXPECT_FALSE(SetTestReparseData(u"C:\\app", 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace winemu
