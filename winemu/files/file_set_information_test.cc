// SetFileInformationByHandle: a rename by handle moves the held file (and
// its streams) and never replaces without being asked, needs DELETE, works
// into a directory given by handle, and stays with the handle's own file
// when its old name was taken by another; the delete disposition and the
// attribute write.
#include "winemu/files/file_set_information.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

class FileSetInformationTest : public tktest::SandboxFixture {
 protected:
  std::vector<uint8_t> RenameInfo(const WString& name, bool replace, HANDLE root = nullptr) {
    std::vector<uint8_t> block(sizeof(FILE_RENAME_INFO) + name.size() * 2);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = root;
    info->FileNameLength = static_cast<DWORD>(name.size() * 2);
    std::memcpy(info->FileName, name.data(), name.size() * 2);
    return block;
  }
  bool Rename(HANDLE file, const WString& name, bool replace, HANDLE root = nullptr) {
    std::vector<uint8_t> block = RenameInfo(name, replace, root);
    return SetFileInformationByHandle(file, FileRenameInfo, block.data(),
                                      static_cast<DWORD>(block.size()));
  }
  HANDLE Open(const WString& path, ACCESS_MASK access, DWORD share = 0) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
};

TEST_F(FileSetInformationTest, ARenameByHandleMovesTheHeldFileAndItsStreams) {
  WriteLinuxFile("a.txt", "alpha");
  WriteLinuxFile("taken.txt", "taken");
  std::filesystem::create_directories(root_ + "/.tarnvik-streams");
  WriteLinuxFile(".tarnvik-streams/a.txt:zone", "zone");
  HANDLE reader = Open(u"C:\\a.txt", GENERIC_READ);
  ASSERT_TRUE(IsValidHandleValue(reader));
  EXPECT_FALSE(Rename(reader, u"C:\\b.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(CloseHandle(reader));

  HANDLE file = Open(u"C:\\a.txt", GENERIC_READ | DELETE);
  ASSERT_TRUE(IsValidHandleValue(file));
  EXPECT_FALSE(Rename(file, u"C:\\taken.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadLinuxFile("taken.txt"), "taken");
  ASSERT_TRUE(Rename(file, u"C:\\b.txt", false));
  EXPECT_EQ(ReadLinuxFile("b.txt"), "alpha");
  EXPECT_EQ(ReadLinuxFile("b.txt:zone").size(), 0u);
  EXPECT_EQ(ReadLinuxFile(".tarnvik-streams/b.txt:zone"), "zone");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a.txt"));
  char16_t final_path[260];
  ASSERT_GT(GetFinalPathNameByHandleW(file, final_path, 260, 0), 0u);
  EXPECT_EQ(WString(final_path), u"\\\\?\\C:\\b.txt");
  // Asked to replace, it does.
  ASSERT_TRUE(Rename(file, u"C:\\taken.txt", true));
  EXPECT_EQ(ReadLinuxFile("taken.txt"), "alpha");
  ASSERT_TRUE(CloseHandle(file));
}

TEST_F(FileSetInformationTest, ARenameIntoADirectoryHandleFollowsThatDirectory) {
  std::filesystem::create_directories(root_ + "/d1");
  WriteLinuxFile("a.txt", "alpha");
  HANDLE directory = Open(u"C:\\d1", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(IsValidHandleValue(directory));
  // The directory is renamed meanwhile: the file lands in it all the same.
  std::filesystem::rename(root_ + "/d1", root_ + "/d2");
  HANDLE file = Open(u"C:\\a.txt", GENERIC_READ | DELETE);
  ASSERT_TRUE(IsValidHandleValue(file));
  EXPECT_FALSE(Rename(file, u"sub\\x.txt", false, directory));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(Rename(file, u"x.txt", false, directory));
  EXPECT_EQ(ReadLinuxFile("d2/x.txt"), "alpha");
  ASSERT_TRUE(CloseHandle(file));
  ASSERT_TRUE(CloseHandle(directory));
}

TEST_F(FileSetInformationTest, ARenameNeverMovesAnotherFileThatTookTheName) {
  WriteLinuxFile("a.txt", "alpha");
  HANDLE file = Open(u"C:\\a.txt", GENERIC_READ | DELETE);
  ASSERT_TRUE(IsValidHandleValue(file));
  std::filesystem::rename(root_ + "/a.txt", root_ + "/moved.txt");
  WriteLinuxFile("a.txt", "planted");
  // The description now names moved.txt: that is what moves.
  ASSERT_TRUE(Rename(file, u"C:\\b.txt", false));
  EXPECT_EQ(ReadLinuxFile("b.txt"), "alpha");
  EXPECT_EQ(ReadLinuxFile("a.txt"), "planted");
  ASSERT_TRUE(CloseHandle(file));
}

TEST_F(FileSetInformationTest, TheDispositionDeletesAtCloseAndAttributesAreWritten) {
  WriteLinuxFile("gone.txt", "x");
  HANDLE file = Open(u"C:\\gone.txt", GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES);
  ASSERT_TRUE(IsValidHandleValue(file));
  FILE_BASIC_INFO basic;
  basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
  ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)));
  EXPECT_EQ(GetFileAttributesW(u"C:\\gone.txt") & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = true;
  ASSERT_TRUE(
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/gone.txt"));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/gone.txt"));
  // A fault makes the call fail as a file system without the class would.
  WriteLinuxFile("kept.txt", "k");
  file = Open(u"C:\\kept.txt", GENERIC_READ | DELETE);
  ASSERT_TRUE(IsValidHandleValue(file));
  SetApiFault("SetFileInformationByHandle", "FileRenameInfo", 0, 1);
  EXPECT_FALSE(Rename(file, u"C:\\other.txt", false));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  ClearApiFaults();
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadLinuxFile("kept.txt"), "k");
}

}  // namespace
}  // namespace winemu
