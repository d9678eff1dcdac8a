#include "platform/system/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "testing/sandbox_fixture.h"

namespace {

namespace fs = std::filesystem;

class ListDirectoryFilesTest : public tktest::SandboxFixture {};

TEST_F(ListDirectoryFilesTest, ListsOnlyPlainFiles) {
  fs::create_directories(root_ + "/store/sub");
  WriteLinuxFile("store/a.log", "a");
  WriteLinuxFile("store/b.log", "b");
  WriteLinuxFile("outside.txt", "x");
  fs::create_directory_symlink(root_ + "/store/sub", root_ + "/store/junction");
  fs::create_symlink(root_ + "/outside.txt", root_ + "/store/link.txt");
  std::vector<WString> out = {u"C:\\earlier"};
  EXPECT_EQ(FileSystem::ListDirectoryFiles(fs::path("C:\\store"), out), kStatusSuccess);
  ASSERT_EQ(out.size(), 3u);
  // What out held before stays in front; the order of the rest is the
  // directory's.
  EXPECT_EQ(out[0], u"C:\\earlier");
  std::sort(out.begin() + 1, out.end());
  EXPECT_EQ(out[1], u"C:\\store\\a.log");
  EXPECT_EQ(out[2], u"C:\\store\\b.log");
}

TEST_F(ListDirectoryFilesTest, MissingPathOrFileListsNothing) {
  WriteLinuxFile("file.txt", "x");
  std::vector<WString> out;
  EXPECT_EQ(FileSystem::ListDirectoryFiles(fs::path("C:\\missing"), out), kStatusSuccess);
  EXPECT_EQ(FileSystem::ListDirectoryFiles(fs::path("C:\\file.txt"), out), kStatusSuccess);
  EXPECT_EQ(FileSystem::ListDirectoryFiles(fs::path("Q:\\nowhere"), out), kStatusSuccess);
  EXPECT_TRUE(out.empty());
}

// A directory that exists but cannot be read must end the listing with a
// status; an exception escaping into the caller would take the caller's
// thread down.
TEST_F(ListDirectoryFilesTest, UnreadableDirectoryIsAStatusNotAnException) {
  fs::create_directory(root_ + "/locked");
  WriteLinuxFile("locked/inside.log", "x");
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0700), 0);
  EXPECT_EXIT(
      {
        // Root reads every directory, so the reading happens as nobody.
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
        std::vector<WString> out;
        NimboStatus status = kStatusSuccess;
        try {
          status = FileSystem::ListDirectoryFiles(fs::path("C:\\locked"), out);
        } catch (...) {
          std::_Exit(2);
        }
        std::_Exit(status == kStatusIOError && out.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod((root_ + "/locked").c_str(), 0755);
}

}  // namespace
