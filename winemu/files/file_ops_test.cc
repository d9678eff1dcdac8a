// Delete, copy, move and directory calls, the facts of a handle (final
// path, identity, volume, owner, second opens), mappings, the standard
// library stand-in and the temporary and long paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>

#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/files/foreign_holder.h"
#include "winemu/files/paths/wide_filesystem.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Checks the file calls from both sides: helpers lay out files under the sandbox root, the call
// under test names them through drive C:, and the outcome is read back through Linux as well as
// from the return value. The last error is read straight after the failing call, before another
// call can change it. Steps inside a test build on each other, so a file removed, renamed or
// overwritten by one step is in that state for the next. Share conflicts are set up with
// ForeignFileHolder objects confined to a block, which keeps them from disturbing later steps.
class FileOpsTest : public tktest::SandboxFixture {};

// The order matters: the link is deleted while its target still exists, and the target itself goes
// last, after it has served for the refused delete.
TEST_F(FileOpsTest, DeleteFileCases) {
  WriteLinuxFile("f", "x");
  std::filesystem::create_directory(root_ + "/d");
  std::filesystem::create_symlink(root_ + "/f", root_ + "/link");
  EXPECT_FALSE(DeleteFileW(u"C:\\none"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Two kinds of missing: above the folder exists and just the last name does not, here the folder
  // itself is absent, and the errors differ.
  EXPECT_FALSE(DeleteFileW(u"C:\\nodir\\none"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(u"C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The link goes, its target stays.
  EXPECT_TRUE(DeleteFileW(u"C:\\link"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/f"));
  {
    // The holder shares reading but not deleting, so the open for deletion inside DeleteFileW is
    // refused although the holder never writes.
    ForeignFileHolder holder(u"C:\\f", FILE_GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(holder.holds());
    EXPECT_FALSE(DeleteFileW(u"C:\\f"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  {
    // 7 is read, write and delete sharing together (1 + 2 + 4). The same delete now succeeds while
    // the holder still has the file open.
    ForeignFileHolder holder(u"C:\\f", FILE_GENERIC_READ, 7);
    EXPECT_TRUE(DeleteFileW(u"C:\\f"));
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/f"));
}

TEST_F(FileOpsTest, CopyFileCases) {
  WriteLinuxFile("a", "alpha");
  WriteLinuxFile("b", "beta");
  std::filesystem::create_directory(root_ + "/d");
  EXPECT_FALSE(CopyFileW(u"C:\\a", u"C:\\b", true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // The refused copy must not have truncated the target on its way to the error.
  EXPECT_EQ(ReadLinuxFile("b"), "beta");
  EXPECT_TRUE(CopyFileW(u"C:\\a", u"C:\\b", false));
  EXPECT_EQ(ReadLinuxFile("b"), "alpha");
  EXPECT_FALSE(CopyFileW(u"C:\\none", u"C:\\c", false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A directory is refused on either side: as the source here by the check after Lookup, as the
  // target below once the source is already open.
  EXPECT_FALSE(CopyFileW(u"C:\\d", u"C:\\c", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(u"C:\\a", u"C:\\d", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Onto itself: the source's open does not share writing.
  EXPECT_FALSE(CopyFileW(u"C:\\a", u"C:\\a", false));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The content shows that the sharing conflict came before the overwrite, which would have
  // emptied the file.
  EXPECT_EQ(ReadLinuxFile("a"), "alpha");
  {
    // With share mode 0 even the copy's open for reading is refused.
    ForeignFileHolder holder(u"C:\\a", FILE_GENERIC_READ, 0);
    EXPECT_FALSE(CopyFileW(u"C:\\a", u"C:\\e", false));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
}

TEST_F(FileOpsTest, MoveFileCases) {
  WriteLinuxFile("a", "alpha");
  WriteLinuxFile("b", "beta");
  std::filesystem::create_directory(root_ + "/d");
  // Without the replace flag an existing target stops the move, and "a" stays in place for the
  // steps below.
  EXPECT_FALSE(MoveFileExW(u"C:\\a", u"C:\\b", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The flag does not help against a directory; this is access denied, not "already exists".
  EXPECT_FALSE(MoveFileExW(u"C:\\a", u"C:\\d", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(MoveFileExW(u"C:\\a", u"C:\\b", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadLinuxFile("b"), "alpha");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/a"));
  // Directories move too, provided the new name is free: "e" does not exist yet.
  EXPECT_TRUE(MoveFileExW(u"C:\\d", u"C:\\e", 0));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/e"));
  EXPECT_FALSE(MoveFileExW(u"C:\\b", u"C:\\c", MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  {
    // "b" is held without delete sharing. A move takes the old name away, so it needs the same
    // permission from other handles as a delete.
    ForeignFileHolder holder(u"C:\\b", FILE_GENERIC_READ, FILE_SHARE_READ);
    EXPECT_FALSE(MoveFileExW(u"C:\\b", u"C:\\c", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // Across Linux file systems only with MOVEFILE_COPY_ALLOWED (/dev/shm is
  // a tmpfs beside the sandbox's disk).
  const std::string other = "/dev/shm/tk-move-" + std::to_string(getpid());
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  std::filesystem::create_directory(other);
  MountVolume('M', other, u"\\Device\\HarddiskVolume41");
  struct stat here, there;
  // Runs only if the two folders really lie on different devices; on one device the plain rename
  // would succeed and the expected error could not occur.
  if (stat(root_.c_str(), &here) == 0 && stat(other.c_str(), &there) == 0 &&
      here.st_dev != there.st_dev) {
    EXPECT_FALSE(MoveFileExW(u"C:\\b", u"M:\\b", 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    // With the flag the file is copied and the source unlinked, so it must be gone from the old
    // folder and present in the new one.
    EXPECT_TRUE(MoveFileExW(u"C:\\b", u"M:\\b", MOVEFILE_COPY_ALLOWED));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/b"));
    EXPECT_TRUE(std::filesystem::exists(other + "/b"));
  }
  MountVolume('M', "", u"");
  std::filesystem::remove_all(other);
}

// A move by names in a folder a user owns, once the user swapped that
// folder for a link to a folder of root's holding a file of the same name:
// neither side's name leads through the link, so root's file is neither
// replaced nor moved away, and the user's files stay where they are.
TEST_F(FileOpsTest, AMoveNeverFollowsAFolderSwappedForALink) {
  // `what` names the case in failure output. The cases put the linked folder u\d on the target
  // side, on the source side and on both, so each of the two folder opens in MoveFileExW has to do
  // its part.
  struct Case {
    const char* what;
    const char16_t* from;
    const char16_t* to;
  } cases[] = {
      {"onto a name in the linked folder", u"C:\\u\\staged", u"C:\\u\\d\\ev.exe"},
      {"from a name in the linked folder", u"C:\\u\\d\\ev.exe", u"C:\\store\\ev.exe"},
      {"within the linked folder", u"C:\\u\\d\\other.exe", u"C:\\u\\d\\ev.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh tree, so a file moved in one cannot affect the next.
    // remove_all deletes the link u/d itself and does not empty the folder it leads to.
    std::filesystem::remove_all(root_ + "/u");
    std::filesystem::remove_all(root_ + "/sys");
    std::filesystem::remove_all(root_ + "/store");
    // Parents stand before children in the list, since mkdir creates a single level.
    for (const char* dir : {"/u", "/u/d", "/sys", "/store"}) {
      ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0);
    }
    WriteLinuxFile("sys/ev.exe", "root's");
    WriteLinuxFile("sys/other.exe", "root's other");
    WriteLinuxFile("u/staged", "the user's");
    WriteLinuxFile("u/d/ev.exe", "the user's ev");
    ASSERT_EQ(rename((root_ + "/u/d").c_str(), (root_ + "/u/s").c_str()), 0);
    ASSERT_EQ(symlink("../sys", (root_ + "/u/d").c_str()), 0);
    // The replace flag is given so that an existing target cannot be what stops the move; the
    // folder check has to.
    EXPECT_FALSE(MoveFileExW(c.from, c.to, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Contents are compared, not mere existence, so a file replaced by another of the same name
    // would show.
    EXPECT_EQ(ReadLinuxFile("sys/ev.exe"), "root's");
    EXPECT_EQ(ReadLinuxFile("sys/other.exe"), "root's other");
    EXPECT_EQ(ReadLinuxFile("u/staged"), "the user's");
    EXPECT_EQ(ReadLinuxFile("u/s/ev.exe"), "the user's ev");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/store/ev.exe"));
  }
}

TEST_F(FileOpsTest, Directories) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\d", nullptr));
  // Creating an existing directory is an error here, not a silent success.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\d", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\x\\y", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  WriteLinuxFile("d/f", "x");
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // The path exists but is a file, which has its own error, distinct from a missing path.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\d\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // A directory whose file had streams is empty once the file is gone.
  HANDLE s = CreateFileW(u"C:\\d\\f:s", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  CloseHandle(s);
  // Removed through Linux and not with DeleteFileW, which would have taken the stream along. The
  // directory therefore still holds the stream's storage, the first rmdir fails, and
  // RemoveDirectoryW has to clear the leftover itself.
  std::filesystem::remove(root_ + "/d/f");
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\d"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/d"));
}

TEST_F(FileOpsTest, FactsOfAHandle) {
  std::filesystem::create_directory(root_ + "/dir");
  WriteLinuxFile("dir/file", "12345");
  HANDLE h = CreateFileW(u"C:\\dir\\file", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Final path: the size with the terminator first, then the text.
  const WString expected = u"\\\\?\\C:\\dir\\file";
  // The expected text has 15 characters: 4 for the prefix and 11 for "C:\dir\file". A missing or
  // short buffer gives the size to provide, 16 with the terminator; a call that fits returns 15,
  // the length without it.
  EXPECT_EQ(GetFinalPathNameByHandleW(h, nullptr, 0, 0), expected.size() + 1);
  char16_t small[4];
  EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, 0), expected.size() + 1);
  char16_t buffer[64];
  ASSERT_EQ(GetFinalPathNameByHandleW(h, buffer, 64, 0), expected.size());
  EXPECT_EQ(WString(buffer), expected);
  EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer, 64, 2), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Identity: the same file through a hard link, another file differs.
  std::filesystem::create_hard_link(root_ + "/dir/file", root_ + "/hard");
  WriteLinuxFile("other", "o");
  HANDLE same = CreateFileW(u"C:\\hard", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE other = CreateFileW(u"C:\\other", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION a, b, c;
  ASSERT_TRUE(GetFileInformationByHandle(h, &a));
  ASSERT_TRUE(GetFileInformationByHandle(same, &b));
  ASSERT_TRUE(GetFileInformationByHandle(other, &c));
  EXPECT_EQ(a.nFileSizeLow, 5u);
  // Two names, dir/file and hard, lead to the file by the time the handle is asked, though the
  // handle was opened when there was one.
  EXPECT_EQ(a.nNumberOfLinks, 2u);
  // Volume serial and both index halves are compared together: an index identifies a file only
  // within its volume.
  EXPECT_EQ(std::make_tuple(a.dwVolumeSerialNumber, a.nFileIndexHigh, a.nFileIndexLow),
            std::make_tuple(b.dwVolumeSerialNumber, b.nFileIndexHigh, b.nFileIndexLow));
  EXPECT_NE(a.nFileIndexLow, c.nFileIndexLow);
  CloseHandle(same);
  CloseHandle(other);

  // Volume: NTFS; a short name buffer is refused.
  char16_t fs[8];
  DWORD flags = 0;
  // Outputs the caller does not want are passed as null, here all but the flags and the file
  // system name.
  ASSERT_TRUE(GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, fs, 8));
  EXPECT_EQ(WString(fs), u"NTFS");
  EXPECT_TRUE(flags & FILE_NAMED_STREAMS);
  // "NTFS" needs 5 characters with its terminator, so a buffer of 4 is one short.
  EXPECT_FALSE(GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs, 4));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);

  CloseHandle(h);
}

TEST_F(FileOpsTest, SecondOpensThroughARootHandle) {
  std::filesystem::create_directory(root_ + "/dir");
  WriteLinuxFile("dir/file", "abcdef");
  HANDLE h = nullptr;
  ASSERT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"C:\\dir\\file", nullptr, 0, FILE_SHARE_READ,
                         FILE_OPEN, FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
  // The same file once more, with its own position.
  HANDLE again = nullptr;
  ASSERT_EQ(
      NtOpenFile(&again, FILE_GENERIC_READ, h, u"", FILE_SHARE_READ, FILE_SYNCHRONOUS_IO_NONALERT),
      STATUS_SUCCESS);
  char c = 0;
  DWORD n = 0;
  // Moves the first handle to offset 3, the 'd'. If the two handles shared one position, the read
  // below would return 'd' instead of 'a'.
  ASSERT_TRUE(SetFilePointerEx(h, 3, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(again, &c, 1, &n, nullptr));
  EXPECT_EQ(c, 'a');
  // It takes part in sharing like any open.
  HANDLE writer = nullptr;
  // The new open offers to share everything, but the two handles already open share reading only,
  // and that is enough to refuse a writer.
  EXPECT_EQ(NtOpenFile(&writer, FILE_GENERIC_WRITE, h, u"", 7, 0), STATUS_SHARING_VIOLATION);
  // A name relative to a directory handle.
  HANDLE dir = nullptr;
  ASSERT_EQ(NtCreateFile(&dir, FILE_LIST_DIRECTORY | SYNCHRONIZE, u"C:\\dir", nullptr, 0, 7,
                         FILE_OPEN, FILE_DIRECTORY_FILE),
            STATUS_SUCCESS);
  HANDLE relative = nullptr;
  ASSERT_EQ(NtOpenFile(&relative, FILE_GENERIC_READ, dir, u"file", 7, 0), STATUS_SUCCESS);
  // A file cannot serve as the root of a longer name: with "x" below it the path does not exist.
  EXPECT_EQ(NtOpenFile(&writer, FILE_GENERIC_READ, h, u"x", 7, 0), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(NtOpenFile(&writer, FILE_GENERIC_READ, reinterpret_cast<HANDLE>(0x7777770), u"", 7, 0),
            STATUS_INVALID_HANDLE);
  // `writer` is not in the list because each open meant for it is expected to fail.
  for (HANDLE x : {h, again, dir, relative}) CloseHandle(x);
}

TEST_F(FileOpsTest, RelativeOpensFollowNoLinkAndDeleteByHandle) {
  std::filesystem::create_directory(root_ + "/dir");
  std::filesystem::create_directory(root_ + "/elsewhere");
  std::filesystem::create_directory_symlink(root_ + "/elsewhere", root_ + "/dir/link");
  HANDLE dir = nullptr;
  ASSERT_EQ(NtCreateFile(&dir, FILE_LIST_DIRECTORY | SYNCHRONIZE, u"C:\\dir", nullptr, 0, 7,
                         FILE_OPEN, FILE_DIRECTORY_FILE),
            STATUS_SUCCESS);
  HANDLE h = nullptr;
  // A link at the name is neither opened nor followed.
  EXPECT_EQ(NtCreateFileAt(&h, FILE_GENERIC_READ, dir, u"link", nullptr, 0, 1, FILE_OPEN_IF,
                           FILE_DIRECTORY_FILE),
            STATUS_REPARSE_POINT_NOT_RESOLVED);
  // The name must be a single component: a separator or ".." could lead out of the directory whose
  // handle was given.
  EXPECT_EQ(NtCreateFileAt(&h, FILE_GENERIC_READ, dir, u"a\\b", nullptr, 0, 1, FILE_OPEN_IF,
                           FILE_DIRECTORY_FILE),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(NtCreateFileAt(&h, FILE_GENERIC_READ, dir, u"..", nullptr, 0, 1, FILE_OPEN_IF,
                           FILE_DIRECTORY_FILE),
            STATUS_OBJECT_NAME_INVALID);
  // A new directory, then a new hidden file inside it.
  HANDLE sub = nullptr;
  uint32_t info = 0;
  // FILE_OPEN_IF opens or creates, so success alone does not tell which happened; `info` does.
  ASSERT_EQ(NtCreateFileAt(&sub, FILE_GENERIC_READ | FILE_GENERIC_WRITE, dir, u"sub", &info,
                           FILE_ATTRIBUTE_HIDDEN, 1, FILE_OPEN_IF, FILE_DIRECTORY_FILE),
            STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_CREATED);
  EXPECT_TRUE(GetFileAttributesW(u"C:\\dir\\sub") & FILE_ATTRIBUTE_HIDDEN);
  // Created relative to the new directory's handle, so no full path is resolved again.
  ASSERT_EQ(NtCreateFileAt(&h, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sub, u"f", &info,
                           FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
  HANDLE again = nullptr;
  // FILE_CREATE insists on a new name, and the collision is reported even though the file is open
  // with share mode 0.
  EXPECT_EQ(NtCreateFileAt(&again, FILE_GENERIC_READ, sub, u"f", nullptr, 0, 1, FILE_CREATE,
                           FILE_NON_DIRECTORY_FILE),
            STATUS_OBJECT_NAME_COLLISION);
  // The directory is not empty; the file goes by its handle, then the
  // directory.
  EXPECT_FALSE(DeleteFileByHandle(sub));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(DeleteFileByHandle(h));
  // The name is gone before the handle is closed: the delete takes effect at the call, which is
  // also why the directory can follow right after.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dir/sub/f"));
  EXPECT_TRUE(DeleteFileByHandle(sub));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dir/sub"));
  CloseHandle(h);
  CloseHandle(sub);
  // A name that now leads to another file is left alone.
  WriteLinuxFile("dir/g", "one");
  ASSERT_EQ(NtCreateFileAt(&h, FILE_GENERIC_READ, dir, u"g", nullptr, 0, 7, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
  // The handle still refers to the file with "one", now named g2, while a different file takes
  // over the name g. The delete has to find its own file under the new name, so g2 disappears and
  // "two" remains.
  std::filesystem::rename(root_ + "/dir/g", root_ + "/dir/g2");
  WriteLinuxFile("dir/g", "two");
  EXPECT_TRUE(DeleteFileByHandle(h));
  EXPECT_EQ(ReadLinuxFile("dir/g"), "two");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dir/g2"));
  CloseHandle(h);
  CloseHandle(dir);
}

TEST_F(FileOpsTest, ReadOnlyMappings) {
  WriteLinuxFile("m", "mapped bytes");
  WriteLinuxFile("empty", "");
  HANDLE h = CreateFileW(u"C:\\m", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // The handle was opened for reading only and cannot back a writable mapping.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Offset and length 0 ask for a view of the whole file.
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  CloseHandle(mapping);
  CloseHandle(h);
  // The view outlives both handles.
  EXPECT_EQ(std::memcmp(view, "mapped bytes", 12), 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The first unmap ended the view, so the same address is no longer one, and the repeat must fail
  // without harm.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  h = CreateFileW(u"C:\\empty", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  // An empty file has no bytes to map, and with size 0 meaning "the whole file" there is nothing
  // to create.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  CloseHandle(h);
}

TEST_F(FileOpsTest, StandardLibraryStandIn) {
  std::filesystem::create_directories(root_ + "/t/sub");
  WriteLinuxFile("t/a", "aaa");
  WriteLinuxFile("t/sub/b", "b");
  // One link has an absolute Linux target, the other a target relative to its folder, to cover
  // both forms when they are followed or read.
  std::filesystem::create_symlink(root_ + "/t/a", root_ + "/t/link");
  std::filesystem::create_symlink("sub/b", root_ + "/t/rel");
  wide_fs::PathStatus st;
  DWORD error = 0;
  // With true the link is followed and the size is that of "aaa"; with false, below, the link
  // itself is described.
  ASSERT_TRUE(wide_fs::GetStatus(u"C:\\t\\link", true, &st, &error));
  EXPECT_EQ(st.type, wide_fs::FileType::kRegular);
  EXPECT_EQ(st.size, 3u);
  ASSERT_TRUE(wide_fs::GetStatus(u"C:\\t\\link", false, &st, &error));
  EXPECT_EQ(st.type, wide_fs::FileType::kSymlink);
  // A missing path is an answer and not a failure: the call succeeds with kNotFound, even if the
  // parent is missing too. The drive Q: below has no volume, and that does fail.
  ASSERT_TRUE(wide_fs::GetStatus(u"C:\\t\\none\\x", true, &st, &error));
  EXPECT_EQ(st.type, wide_fs::FileType::kNotFound);
  EXPECT_FALSE(wide_fs::GetStatus(u"Q:\\x", true, &st, &error));
  EXPECT_TRUE(wide_fs::Exists(u"C:\\t\\sub"));
  EXPECT_FALSE(wide_fs::Exists(u"C:\\t\\none"));
  bool same = false;
  // Forward slashes, a doubled separator and a link in one name still have to lead to the same
  // file.
  ASSERT_TRUE(wide_fs::Equivalent(u"C:\\t\\a", u"C:/t//link", &same, &error));
  EXPECT_TRUE(same);
  // With one side missing there is nothing to compare, so the call fails instead of answering "not
  // the same".
  EXPECT_FALSE(wide_fs::Equivalent(u"C:\\t\\a", u"C:\\t\\none", &same, &error));
  WString target;
  ASSERT_TRUE(wide_fs::ReadSymlink(u"C:\\t\\rel", &target, &error));
  // The stored target is "sub/b"; it comes back as a full Windows path, worked out from the folder
  // the link is in.
  EXPECT_EQ(target, u"C:\\t\\sub\\b");
  EXPECT_FALSE(wide_fs::ReadSymlink(u"C:\\t\\a", &target, &error));
  EXPECT_EQ(error, ERROR_NOT_A_REPARSE_POINT);
  bool removed = false;
  EXPECT_FALSE(wide_fs::Remove(u"C:\\t", &removed, &error));
  EXPECT_EQ(error, ERROR_DIR_NOT_EMPTY);
  ASSERT_TRUE(wide_fs::Remove(u"C:\\t\\link", &removed, &error));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/t/a"));
  // Removing what is not there succeeds, and `removed` alone tells it from a real removal.
  ASSERT_TRUE(wide_fs::Remove(u"C:\\t\\none", &removed, &error));
  EXPECT_FALSE(removed);
  uint64_t count = 0;
  ASSERT_TRUE(wide_fs::RemoveAll(u"C:\\t", &count, &error));
  // "link" was removed above and is not counted. "rel" counts as one entry of its own, apart from
  // the file it points to.
  EXPECT_EQ(count, 5u);  // t, a, sub, sub\b, rel
  EXPECT_FALSE(std::filesystem::exists(root_ + "/t"));
}

TEST_F(FileOpsTest, TemporaryAndLongPaths) {
  char16_t buffer[300];
  const DWORD n = GetTempPathW(300, buffer);
  ASSERT_GT(n, 0u);
  // The returned length leaves out the terminator, so the last character is at n - 1, and it must
  // be the separator callers append a name to.
  EXPECT_EQ(buffer[n - 1], u'\\');
  // A buffer that is too small gives the size needed, one more than the length for the terminator.
  EXPECT_EQ(GetTempPathW(2, buffer), n + 1);
  WriteLinuxFile("long name.txt", "x");
  // "C:\" is 3 characters and "long name.txt" 13, together 16. The call with room for 5 returns
  // 17, terminator included.
  EXPECT_EQ(GetLongPathNameW(u"C:\\long name.txt", buffer, 300), 16u);
  EXPECT_EQ(WString(buffer), u"C:\\long name.txt");
  EXPECT_EQ(GetLongPathNameW(u"C:\\long name.txt", buffer, 5), 17u);
  // 0 marks a failure, as opposed to the size returned for a short buffer: a short-style name that
  // matches no file is not passed through.
  EXPECT_EQ(GetLongPathNameW(u"C:\\none~1.txt", buffer, 300), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace winemu
