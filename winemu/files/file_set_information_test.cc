// SetFileInformationByHandle: a rename by handle moves the held file (and
// its streams) and never replaces without being asked, needs DELETE, works
// into a directory given by handle, and stays with the handle's own file
// when its old name was taken by another; the delete disposition and the
// attribute write.
#include "winemu/files/file_set_information.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "testing/folder_swapper.h"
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
  // Another program's read of a file written just now is waited out.
  HANDLE Open(const WString& path, ACCESS_MASK access, DWORD share = 0) {
    return OpenWhileHeldElsewhere([&] {
      return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    });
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

// What a user with a folder of its own tries: the agent holds the user's
// file by handle, and the user exchanges the file's folder with a link to a
// folder of root's that holds a root file of the same name, over and over.
// Whatever the moment, the handle's attribute writes and its renames (into
// a root folder and back by name) act on the held file alone: root's folder
// sees no event, and its file keeps its mode, its attributes and its place.
// On a tmpfs of the test's own, in a mount namespace of its own.
TEST_F(FileSetInformationTest, AHandleActsOnItsFileWhileAUserSwapsItsFolderForALink) {
  const std::string root = root_;
  const int code = tktest::InPrivateTmpfs(root, [&]() -> int {
    const uid_t user = tktest::kUnprivilegedUid;
    for (const char* dir : {"/sys", "/store", "/u", "/u/d"}) {
      if (mkdir((root + dir).c_str(), 0755) != 0) return 1;
    }
    if (chown((root + "/u").c_str(), user, user) != 0 ||
        chown((root + "/u/d").c_str(), user, user) != 0) {
      return 2;
    }
    WriteLinuxFile("sys/ev.exe", "root's");
    WriteLinuxFile("u/d/ev.exe", "the user's");
    if (chmod((root + "/sys/ev.exe").c_str(), 0444) != 0 ||
        chown((root + "/u/d/ev.exe").c_str(), user, user) != 0 ||
        chmod((root + "/u/d/ev.exe").c_str(), 0444) != 0) {
      return 3;
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, (root + "/sys").c_str(),
                                       IN_ATTRIB | IN_MODIFY | IN_MOVE | IN_CREATE | IN_DELETE |
                                           IN_MOVE_SELF) < 0) {
      return 4;
    }
    HANDLE file = CreateFileW(u"C:\\u\\d\\ev.exe", GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (!IsValidHandleValue(file)) return 5;
    int failed = 0;
    int moved = 0;
    {
      tktest::FolderSwapper swapper(root + "/u/d", root + "/u/s", "../sys");
      if (!swapper.WaitUntilSwapping()) failed = 6;
      for (int round = 0; failed == 0 && round < 2000; ++round) {
        FILE_BASIC_INFO basic;
        basic.FileAttributes =
            round % 2 == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        (void)SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
        // Into root's store and back under the user's folder's name, the
        // way quarantine goes; a failed move back is tried again.
        if (Rename(file, u"C:\\store\\item.clear", false)) {
          ++moved;
          bool back = false;
          for (int attempt = 0; !back && attempt < 100000; ++attempt) {
            back = Rename(file, u"C:\\u\\d\\ev.exe", false) ||
                   Rename(file, u"C:\\u\\s\\ev.exe", false);
          }
          if (!back) failed = 7;
        }
      }
      if (swapper.exchanges() < 2 || !swapper.Stop()) failed = failed != 0 ? failed : 8;
    }
    CloseHandle(file);
    if (failed != 0) return failed;
    if (moved == 0) return 14;
    char events[4096];
    if (read(watch, events, sizeof(events)) > 0) return 9;
    struct stat st {};
    if (lstat((root + "/sys/ev.exe").c_str(), &st) != 0) return 10;
    if ((st.st_mode & 07777) != 0444) return 11;
    char bits[8];
    if (lgetxattr((root + "/sys/ev.exe").c_str(), "user.tarnvik.attributes", bits, sizeof(bits)) >=
        0) {
      return 12;
    }
    if (ReadLinuxFile("sys/ev.exe") != "root's") return 13;
    return 0;
  });
  if (code == 125) GTEST_SKIP() << "no mount namespace or tmpfs here";
  EXPECT_EQ(code, 0) << "5: no handle; 6: no swapping; 7: the held file did not come back; "
                        "9: root's folder saw an event; 11: root's mode; 12: root's attributes; "
                        "13: root's content; 14: never moved";
}

// A handle that deletes its file at close deletes that file, wherever it
// lies by then, and nothing its old path names now: once a user moved the
// file's folder away and put a link to a folder of root's in its place,
// the close removes the user's file and leaves root's file of the same
// name as it was (by that path, it would have gone).
TEST_F(FileSetInformationTest, ADeleteAtCloseRemovesTheHeldFileNotWhatItsOldPathNamesNow) {
  for (const char* dir : {"/sys", "/u", "/u/d"}) {
    ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0);
  }
  WriteLinuxFile("sys/ev.exe", "root's");
  WriteLinuxFile("u/d/ev.exe", "the user's");
  HANDLE file = OpenWhileHeldElsewhere([] {
    return CreateFileW(u"C:\\u\\d\\ev.exe", GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  });
  ASSERT_TRUE(IsValidHandleValue(file));
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = true;
  ASSERT_TRUE(
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)));
  ASSERT_EQ(rename((root_ + "/u/d").c_str(), (root_ + "/u/s").c_str()), 0);
  ASSERT_EQ(symlink("../sys", (root_ + "/u/d").c_str()), 0);
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadLinuxFile("sys/ev.exe"), "root's");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/u/s/ev.exe")) << "the held file is deleted";
}

}  // namespace
}  // namespace winemu
