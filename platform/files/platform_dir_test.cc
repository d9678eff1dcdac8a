/*
 * Runs the directory walker, the file list, the size sum and the path joining against a small real
 * directory tree. The fixture builds the tree on the Linux side under a sandbox root that the
 * tested code sees as drive C:, so each expectation is a Windows path for a file made with Linux
 * calls. The last test looks at the attribute query of the file system module on the same tree.
 */
#include "platform/files/platform_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace {

using PlatformDir::EntryType;

class PlatformDirTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/dir/sub");
    // The sizes, 2 bytes here and 1 below, add up to the 3 that the size test expects. b.txt is
    // also written before A.txt, so a listing in order of creation would not match.
    WriteLinuxFile("dir/b.txt", "bb");
    WriteLinuxFile("dir/A.txt", "a");
    WriteLinuxFile("dir/sub/deep", "not counted");
    std::filesystem::create_directory(root_ + "/target");
    // The link points to a directory, so it shows that the walker reports Link and not Directory.
    std::filesystem::create_directory_symlink(root_ + "/target", root_ + "/dir/junction");
  }

  // A plain copy of an entry in UTF-8; the defaulted comparison lets whole listings be compared as
  // vectors.
  struct Listed {
    std::string path;
    std::string name;
    EntryType type;
    bool operator==(const Listed&) const = default;
  };

  std::vector<Listed> Walk(const WString& path) {
    PlatformDir::Walker walker;
    std::vector<Listed> out;
    EXPECT_EQ(PlatformDir::Open(walker, path), kStatusSuccess);
    PlatformDir::Entry entry;
    NimboStatus status;
    // Any status but success ends the loop, and the check after it accepts only a regular end, so
    // a listing that breaks off fails the test.
    while ((status = PlatformDir::Next(walker, entry)) == kStatusSuccess) {
      out.push_back({winemu::Utf16ToUtf8(entry.path), winemu::Utf16ToUtf8(entry.name), entry.type});
    }
    EXPECT_EQ(status, kStatusCompleted);
    return out;
  }
};

TEST_F(PlatformDirTest, WalkerListsEachEntryOnceWithItsType) {
  const std::vector<Listed> expected = {
      {"C:\\dir\\A.txt", "A.txt", EntryType::File},
      {"C:\\dir\\b.txt", "b.txt", EntryType::File},
      {"C:\\dir\\junction", "junction", EntryType::Link},
      {"C:\\dir\\sub", "sub", EntryType::Directory},
  };
  EXPECT_EQ(Walk(u"C:\\dir"), expected);
  // Doubled and trailing separators fold away.
  EXPECT_EQ(Walk(u"C:\\dir\\\\"), expected);
  EXPECT_EQ(Walk(u"C:\\\\dir"), expected);
  // The root of a drive keeps its separator (not the drive's current
  // directory).
  const std::vector<Listed> root = Walk(u"C:\\");
  // SetUp makes just "dir" and "target" at the top, so the count also shows that "." and ".." are
  // left out.
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].path, "C:\\dir");
  EXPECT_EQ(root[1].path, "C:\\target");
}

TEST_F(PlatformDirTest, WalkerStates) {
  PlatformDir::Walker walker;
  PlatformDir::Entry entry;
  // A new walker has an empty path, which Next reports as not open.
  EXPECT_EQ(PlatformDir::Next(walker, entry), kStatusInvalidState);
  EXPECT_EQ(PlatformDir::Open(walker, u"C:\\missing"), kStatusNotFound);
  ASSERT_EQ(PlatformDir::Open(walker, u"C:\\dir\\sub"), kStatusSuccess);
  EXPECT_EQ(walker.root, u"C:\\dir\\sub");
  ASSERT_EQ(PlatformDir::Next(walker, entry), kStatusSuccess);
  EXPECT_EQ(entry.name, u"deep");
  // The folder holds one file, so the second call reaches the end; the next check shows that the
  // end itself closes the find handle.
  EXPECT_EQ(PlatformDir::Next(walker, entry), kStatusCompleted);
  EXPECT_EQ(walker.findHandle, winemu::INVALID_HANDLE_VALUE);
  // Reopening in the middle of a listing starts afresh.
  ASSERT_EQ(PlatformDir::Open(walker, u"C:\\dir"), kStatusSuccess);
  // Takes one entry of several, leaving a search open for the following Open to drop.
  ASSERT_EQ(PlatformDir::Next(walker, entry), kStatusSuccess);
  ASSERT_EQ(PlatformDir::Open(walker, u"C:\\dir\\sub"), kStatusSuccess);
  ASSERT_EQ(PlatformDir::Next(walker, entry), kStatusSuccess);
  EXPECT_EQ(entry.name, u"deep");
  PlatformDir::Close(walker);
  PlatformDir::Close(walker);
  EXPECT_EQ(PlatformDir::Next(walker, entry), kStatusInvalidState);
  // The handle of an unfinished listing is closed with the walker (checked
  // by the fixture's handle count).
  PlatformDir::Walker unfinished;
  ASSERT_EQ(PlatformDir::Open(unfinished, u"C:\\dir"), kStatusSuccess);
  ASSERT_EQ(PlatformDir::Next(unfinished, entry), kStatusSuccess);
}

TEST_F(PlatformDirTest, ListDirectoryAndSize) {
  // An entry is already present to show that the list is added to, not replaced.
  std::vector<WString> paths = {u"kept"};
  ASSERT_EQ(PlatformDir::ListDirectory(u"C:\\dir", paths), kStatusSuccess);
  EXPECT_EQ(paths, (std::vector<WString>{u"kept", u"C:\\dir\\A.txt", u"C:\\dir\\b.txt"}));
  EXPECT_EQ(PlatformDir::ListDirectory(u"C:\\missing", paths), kStatusInvalidFile);
  // Starts away from zero so that a total which is not reset would show up.
  uint64_t total = 99;
  ASSERT_EQ(PlatformDir::GetDirectorySize(u"C:\\dir", total), kStatusSuccess);
  EXPECT_EQ(total, 3u);  // files of subdirectories do not count
  ASSERT_EQ(PlatformDir::GetDirectorySize(u"C:\\missing", total), kStatusSuccess);
  EXPECT_EQ(total, 0u);
  // Links are reparse points: never listed, never counted.
  std::filesystem::create_symlink(root_ + "/dir/b.txt", root_ + "/dir/link");
  ASSERT_EQ(PlatformDir::GetDirectorySize(u"C:\\dir", total), kStatusSuccess);
  EXPECT_EQ(total, 3u);
}

TEST_F(PlatformDirTest, JoinRule) {
  EXPECT_EQ(PlatformDir::JoinPath(u"C:\\a", u"b"), u"C:\\a\\b");
  EXPECT_EQ(PlatformDir::JoinPath(u"C:\\a\\", u"b"), u"C:\\a\\b");
  EXPECT_EQ(PlatformDir::JoinPath(u"C:/a/", u"b"), u"C:/a/b");
  // No separator is added after a bare drive name: "C:\*" would mean the root and not the drive's
  // current directory.
  EXPECT_EQ(PlatformDir::JoinPath(u"C:", u"*"), u"C:*");
  EXPECT_EQ(PlatformDir::JoinPath(u"", u"b"), u"b");
}

TEST_F(PlatformDirTest, FileAttributesOfPaths) {
  FileSystem::FileAttributes out;
  bool with_times = false;
  EXPECT_EQ(FileSystem::GetFileAttributes(u"", out, with_times), kStatusInvalidParameter);
  // A missing last name and a missing folder before it give different statuses, as the next two
  // checks pin down.
  EXPECT_EQ(FileSystem::GetFileAttributes(u"C:\\none", out, with_times),
            kStatusFailedToResolveFilePath);
  EXPECT_EQ(FileSystem::GetFileAttributes(u"C:\\nodir\\none", out, with_times),
            kStatusExternalFailure);
  ASSERT_EQ(FileSystem::GetFileAttributes(u"C:\\dir", out, with_times), kStatusSuccess);
  // A directory's path comes back with a closing separator, a file's does not.
  EXPECT_EQ(out.path, u"C:\\dir\\");
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.attributes, winemu::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(out.lastWriteTime.Value(), 0u);  // not asked for
  with_times = true;
  ASSERT_EQ(FileSystem::GetFileAttributes(u"C:\\dir\\b.txt", out, with_times), kStatusSuccess);
  EXPECT_EQ(out.path, u"C:\\dir\\b.txt");
  EXPECT_EQ(out.size, 2u);
  EXPECT_EQ(out.attributes, winemu::FILE_ATTRIBUTE_ARCHIVE);
  // Within a day of now, in file-time units since 1601.
  const uint64_t now = winemu::kFileTimeUnixEpoch + static_cast<uint64_t>(time(nullptr)) * 10000000;
  const uint64_t written = out.lastWriteTime.Value();
  // A day is 86400 seconds of 10000000 units each. The smaller time is taken from the larger
  // because the values are unsigned and would wrap around.
  EXPECT_LT(now > written ? now - written : written - now, 864000000000ull);
  ASSERT_EQ(FileSystem::GetFileAttributes(u"C:\\dir\\junction", out, with_times), kStatusSuccess);
  // Tests the one bit, since a link to a directory may have others set as well.
  EXPECT_TRUE(out.attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace
