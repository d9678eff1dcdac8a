#include "winemu/files/file_api.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/folder_swapper.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_mapping.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/images/version_info.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace winemu {
namespace {

// A forked child that runs `body` and exits with its result. The two pipes
// let parent and child hand each other the turn: the child signals with
// Signal(), the parent answers with Release().
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(to_parent_) != 0 || pipe(to_child_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent_[0]);
      close(to_child_[1]);
      int code = body(*this);
      _exit(code);
    }
    close(to_parent_[1]);
    close(to_child_[0]);
  }
  ~Child() {
    if (pid_ > 0 && !joined_) Join();
    close(to_parent_[0]);
    close(to_child_[1]);
  }
  // In the child: tells the parent it reached its point, then waits for it.
  void SignalAndWait() {
    char c = 1;
    (void)!write(to_parent_[1], &c, 1);
    (void)!read(to_child_[0], &c, 1);
  }
  // In the parent: waits until the child signals.
  void WaitForSignal() {
    char c;
    ASSERT_EQ(read(to_parent_[0], &c, 1), 1);
  }
  // In the parent: lets the child go on.
  void Release() {
    char c = 1;
    ASSERT_EQ(write(to_child_[1], &c, 1), 1);
  }
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

 private:
  pid_t pid_ = -1;
  bool joined_ = false;
  int to_parent_[2];
  int to_child_[2];
};

class FileApiTest : public tktest::SandboxFixture {
 protected:
  static HANDLE Open(const char16_t* path, DWORD access, DWORD share,
                     DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  }
};

TEST_F(FileApiTest, DispositionsCreateOpenAndTruncate) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool ok;
    DWORD last_error;  // after the call
    const char* content_after;
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    std::filesystem::remove(root_ + "/f.txt");
    if (c.exists) WriteLinuxFile("f.txt", "old");
    SetLastError(12345);
    // Without sharing: another program's read of the file written just
    // now is waited out.
    HANDLE h = OpenWhileHeldElsewhere(
        [&] { return Open(u"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition); });
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(GetLastError(), c.last_error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.content_after) {
      EXPECT_EQ(ReadLinuxFile("f.txt"), c.content_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(root_ + "/f.txt"));
    }
  }
}

// What the tests' opens without sharing meet on a host where another
// program reads new files: a reader in another process that shares
// everything still refuses the open (as on Windows), and the open succeeds
// once the reader has let go.
TEST_F(FileApiTest, AnOpenWithoutSharingWaitsOutAnotherProgramsRead) {
  WriteLinuxFile("f.txt", "old");
  Child reader([](Child& self) {
    HANDLE h =
        Open(u"C:\\f.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) return 1;
    self.SignalAndWait();
    return CloseHandle(h) ? 0 : 2;
  });
  reader.WaitForSignal();
  int attempts = 0;
  HANDLE h = OpenWhileHeldElsewhere([&] {
    HANDLE opened = Open(u"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0);
    if (++attempts == 1) {
      EXPECT_EQ(opened, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      reader.Release();
    }
    return opened;
  });
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_GT(attempts, 1);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(reader.Join(), 0);
}

TEST_F(FileApiTest, ReadWriteSeekAndSize) {
  HANDLE h = Open(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  int64_t size = -1;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 11);
  int64_t pos = -1;
  ASSERT_TRUE(SetFilePointerEx(h, 6, &pos, FILE_BEGIN));
  EXPECT_EQ(pos, 6);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));  // at the end: true, 0 bytes
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(SetFilePointerEx(h, -5, &pos, FILE_END));
  EXPECT_EQ(pos, 6);
  EXPECT_FALSE(SetFilePointerEx(h, -7, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  OVERLAPPED at{};
  at.Offset = 0;
  ASSERT_TRUE(WriteFile(h, "J", 1, &n, &at));
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));  // the position follows the positioned write
  EXPECT_EQ(std::string(buf, n), "ello");
  EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadLinuxFile("data.bin"), "Jello world");
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileApiTest, CallsNeedTheMatchingRights) {
  WriteLinuxFile("r.txt", "abc");
  HANDLE reader = Open(u"C:\\r.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE writer = Open(u"C:\\r.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buf[4];
  EXPECT_FALSE(ReadFile(writer, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  CloseHandle(writer);
  EXPECT_EQ(GetFileType(reader), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileApiTest, NtCreateFileStatuses) {
  WriteLinuxFile("file", "x");
  std::filesystem::create_directory(root_ + "/dir");
  struct Case {
    const char16_t* name;
    DWORD disposition;
    DWORD options;
    NTSTATUS status;
  } cases[] = {
      {u"\\??\\C:\\file", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_SUCCESS},
      {u"\\??\\C:\\missing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\??\\C:\\nodir\\missing", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\nodir\\missing", FILE_OPEN_IF, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\file\\below", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\Q:\\file", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\UNC\\server\\share\\f", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\fi*le", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      // Alternate streams: a missing one, the file's own data, malformed names.
      {u"\\??\\C:\\file:stream", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\??\\C:\\file::$DATA", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_SUCCESS},
      {u"\\??\\C:\\file:", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\file:s:$INDEX_ALLOCATION", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\:stream", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\file", FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION},
      {u"\\??\\C:\\dir", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
      {u"\\??\\C:\\dir", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_SUCCESS},
      {u"\\??\\C:\\dir", FILE_OPEN, 0, STATUS_SUCCESS},
      {u"\\??\\C:\\file", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
      {u"\\??\\C:\\newdir", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_SUCCESS},
      {u"\\??\\C:\\file", FILE_OVERWRITE, FILE_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
      {u"\\??\\C:\\file", 6, 0, STATUS_INVALID_PARAMETER},
      {u"\\??\\C:\\file", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE,
       STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    HANDLE h = nullptr;
    uint32_t info = 99;
    NTSTATUS status = NtCreateFile(&h, FILE_GENERIC_READ, c.name, &info, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ, c.disposition, c.options);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(info, c.disposition == FILE_CREATE ? FILE_CREATED : FILE_OPENED);
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, nullptr);
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/newdir"));
}

// The descriptor of the object attributes is the new object's own from its
// creation, Linux bits included; an object that exists already keeps its own.
TEST_F(FileApiTest, NtCreateFileGivesACreatedObjectTheDescriptorAsked) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      u"O:BAG:SYD:(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr));
  for (const DWORD options : {FILE_NON_DIRECTORY_FILE, FILE_DIRECTORY_FILE}) {
    SCOPED_TRACE(options);
    const std::string name = options == FILE_DIRECTORY_FILE ? "guarded-dir" : "guarded.txt";
    const WString path = u"C:\\" + Utf8ToUtf16(name);
    HANDLE h = nullptr;
    uint32_t info = 0;
    ASSERT_EQ(NtCreateFile(&h, FILE_GENERIC_READ | FILE_GENERIC_WRITE, path, descriptor, &info,
                           FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE, options),
              STATUS_SUCCESS);
    EXPECT_EQ(info, FILE_CREATED);
    CloseHandle(h);
    char stored[256] = {};
    const ssize_t n =
        getxattr((root_ + "/" + name).c_str(), kSecurityAttributeName, stored, sizeof(stored));
    EXPECT_EQ(std::string(stored, n > 0 ? n : 0), "O:BAG:SYD:(A;;FA;;;BA)");
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  }
  WriteLinuxFile("open.txt", "kept");
  HANDLE h = nullptr;
  uint32_t info = 0;
  ASSERT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"C:\\open.txt", descriptor, &info,
                         FILE_ATTRIBUTE_NORMAL, 7, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_OPENED);
  CloseHandle(h);
  char stored[64] = {};
  EXPECT_LT(getxattr((root_ + "/open.txt").c_str(), kSecurityAttributeName, stored, sizeof(stored)),
            0);
  LocalFree(descriptor);
}

TEST_F(FileApiTest, ReparsePointsAreOpenedThemselvesOnlyWhenAsked) {
  WriteLinuxFile("target", "content");
  std::filesystem::create_symlink(root_ + "/target", root_ + "/link");
  HANDLE h = nullptr;
  ASSERT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"C:\\link", nullptr, 0, 7, FILE_OPEN,
                         FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
  FILE_BASIC_INFO basic;
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)));
  EXPECT_TRUE(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(h);

  ASSERT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"C:\\link", nullptr, 0, 7, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE),
            STATUS_SUCCESS);
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)));
  EXPECT_FALSE(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  FILE_STANDARD_INFO standard;
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)));
  EXPECT_EQ(standard.EndOfFile, 7);
  EXPECT_EQ(standard.Directory, 0);
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, 4));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  CloseHandle(h);

  EXPECT_EQ(GetFileAttributesW(u"C:\\link") & FILE_ATTRIBUTE_REPARSE_POINT,
            FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(FileApiTest, FileAttributesOfPaths) {
  WriteLinuxFile("plain", "x");
  WriteLinuxFile("ro", "x");
  chmod((root_ + "/ro").c_str(), 0444);
  std::filesystem::create_directory(root_ + "/d");
  EXPECT_EQ(GetFileAttributesW(u"C:\\plain"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"C:\\ro"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\d"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\none\\deeper"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileApiTest, DirectoriesNeedBackupSemantics) {
  std::filesystem::create_directory(root_ + "/d");
  EXPECT_EQ(Open(u"C:\\d", GENERIC_READ, 7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = Open(u"C:\\d", GENERIC_READ, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Windows' share-mode rule: a second open succeeds only when each open's
// rights are shared by the other.
struct ShareCase {
  DWORD first_access;
  DWORD first_share;
  DWORD second_access;
  DWORD second_share;
  bool second_ok;
};

const ShareCase kShareCases[] = {
    {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
    {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
    {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
    {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
    // The second does not share writing, which the first does.
    {GENERIC_WRITE, 7, GENERIC_READ, FILE_SHARE_READ, false},
    {GENERIC_WRITE, 7, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {GENERIC_READ, FILE_SHARE_READ, DELETE, 7, false},
    {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, 7, true},
    // Opens for attributes only take no part in sharing.
    {GENERIC_READ | GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, true},
    {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, true},
    {GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ, 7, false},
};

TEST_F(FileApiTest, ShareModesBetweenHandlesOfOneProcess) {
  WriteLinuxFile("s.txt", "x");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first_access << "/" << c.first_share
                                    << " then " << c.second_access << "/" << c.second_share);
    HANDLE first = Open(u"C:\\s.txt", c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open(u"C:\\s.txt", c.second_access, c.second_share);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_ok);
    if (second != INVALID_HANDLE_VALUE) {
      CloseHandle(second);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    CloseHandle(first);
    // Once the first is closed, the second always opens.
    second = Open(u"C:\\s.txt", c.second_access, c.second_share);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
  }
}

TEST_F(FileApiTest, ShareModesBetweenProcesses) {
  WriteLinuxFile("s.txt", "x");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first_access << "/" << c.first_share
                                    << " then " << c.second_access << "/" << c.second_share);
    HANDLE first = Open(u"C:\\s.txt", c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    Child child([&](Child&) {
      HANDLE second = Open(u"C:\\s.txt", c.second_access, c.second_share);
      if (second == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 2;
      CloseHandle(second);
      return 0;
    });
    EXPECT_EQ(child.Join(), c.second_ok ? 0 : 1);
    CloseHandle(first);
  }
}

// A child forked while a handle is open shares the handle's description
// until it execs or ends: once the parent closes the handle, the file opens
// again at once, whatever the child still holds.
TEST_F(FileApiTest, AClosedHandleSharesNothingWithAChildForkedWhileItWasOpen) {
  WriteLinuxFile("s.txt", "x");
  HANDLE first = Open(u"C:\\s.txt", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  Child child([](Child& self) {
    self.SignalAndWait();
    return 0;
  });
  child.WaitForSignal();
  CloseHandle(first);
  HANDLE again = Open(u"C:\\s.txt", GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  child.Release();
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(FileApiTest, TruncationWaitsForTheShareCheck) {
  WriteLinuxFile("keep.txt", "precious");
  HANDLE first = Open(u"C:\\keep.txt", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(u"C:\\keep.txt", GENERIC_WRITE, 7, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadLinuxFile("keep.txt"), "precious");
  CloseHandle(first);
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

TEST_F(FileApiTest, ByteRangeLocksBetweenHandles) {
  WriteLinuxFile("lock", "");
  HANDLE a = Open(u"C:\\lock", GENERIC_READ, 7);
  HANDLE b = Open(u"C:\\lock", GENERIC_READ, 7);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  OVERLAPPED zero = At(0);
  const DWORD kNow = LOCKFILE_FAIL_IMMEDIATELY;
  const DWORD kExclusiveNow = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

  // Exclusive through a read-only handle, as on Windows.
  ASSERT_TRUE(LockFileEx(a, kExclusiveNow, 0, 1, 0, &zero));
  EXPECT_FALSE(LockFileEx(b, kNow, 0, 1, 0, &zero));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_FALSE(LockFileEx(b, kExclusiveNow, 0, 1, 0, &zero));
  OVERLAPPED one = At(1);
  EXPECT_TRUE(LockFileEx(b, kExclusiveNow, 0, 1, 0, &one));  // a different byte
  EXPECT_TRUE(UnlockFileEx(b, 0, 1, 0, &one));
  // The same handle cannot stack anything on its exclusive range.
  EXPECT_FALSE(LockFileEx(a, kNow, 0, 1, 0, &zero));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // An unlock must name a range exactly.
  EXPECT_FALSE(UnlockFileEx(a, 0, 2, 0, &zero));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_FALSE(UnlockFileEx(b, 0, 1, 0, &zero));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  ASSERT_TRUE(UnlockFileEx(a, 0, 1, 0, &zero));

  // Shared locks coexist and exclude an exclusive one.
  ASSERT_TRUE(LockFileEx(a, kNow, 0, 1, 0, &zero));
  ASSERT_TRUE(LockFileEx(b, kNow, 0, 1, 0, &zero));
  HANDLE c = Open(u"C:\\lock", GENERIC_READ | GENERIC_WRITE, 7);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(LockFileEx(c, kExclusiveNow, 0, 1, 0, &zero));
  // Two shared ranges of one handle: releasing one keeps the byte held.
  OVERLAPPED wide_at = At(0);
  ASSERT_TRUE(LockFileEx(a, kNow, 0, 10, 0, &wide_at));
  ASSERT_TRUE(UnlockFileEx(b, 0, 1, 0, &zero));
  ASSERT_TRUE(UnlockFileEx(a, 0, 1, 0, &zero));
  EXPECT_FALSE(LockFileEx(c, kExclusiveNow, 0, 1, 0, &zero));
  ASSERT_TRUE(UnlockFileEx(a, 0, 10, 0, &wide_at));
  EXPECT_TRUE(LockFileEx(c, kExclusiveNow, 0, 1, 0, &zero));
  // Closing the handle releases its locks.
  CloseHandle(c);
  EXPECT_TRUE(LockFileEx(b, kExclusiveNow, 0, 1, 0, &zero));
  CloseHandle(b);
  CloseHandle(a);
}

TEST_F(FileApiTest, ByteRangeLocksRefuseBadArguments) {
  WriteLinuxFile("lock", "");
  HANDLE attrs = Open(u"C:\\lock", FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(attrs, INVALID_HANDLE_VALUE);
  OVERLAPPED zero = At(0);
  EXPECT_FALSE(LockFileEx(attrs, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &zero));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = Open(u"C:\\lock", GENERIC_READ, 7);
  EXPECT_FALSE(LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  OVERLAPPED top = At(~uint64_t{0} - 1);
  EXPECT_FALSE(LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &top));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A lock of the whole 64-bit range is held below the reserved bytes and
  // leaves sharing intact.
  ASSERT_TRUE(LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF,
                         0xFFFFFFFF, &zero));
  HANDLE other = Open(u"C:\\lock", GENERIC_READ, 7);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
  EXPECT_TRUE(UnlockFileEx(h, 0, 0xFFFFFFFF, 0xFFFFFFFF, &zero));
  CloseHandle(h);
  CloseHandle(attrs);
}

TEST_F(FileApiTest, ByteRangeLocksBetweenProcesses) {
  WriteLinuxFile("lock", "");
  HANDLE mine = Open(u"C:\\lock", GENERIC_READ, 7);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  OVERLAPPED zero = At(0);
  Child child([&](Child& self) {
    HANDLE h = Open(u"C:\\lock", GENERIC_READ, 7);
    OVERLAPPED z = At(0);
    if (!LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &z)) return 1;
    self.SignalAndWait();
    if (!UnlockFileEx(h, 0, 1, 0, &z)) return 2;
    CloseHandle(h);
    return 0;
  });
  child.WaitForSignal();
  EXPECT_FALSE(LockFileEx(mine, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &zero));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // A waiting request is granted once the child lets go.
  std::thread releaser([&] { child.Release(); });
  EXPECT_TRUE(LockFileEx(mine, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &zero));
  releaser.join();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(UnlockFileEx(mine, 0, 1, 0, &zero));
  CloseHandle(mine);
}

TEST_F(FileApiTest, DeleteOnCloseRemovesTheFile) {
  HANDLE h =
      Open(u"C:\\temp.txt", GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/temp.txt"));
  CloseHandle(h);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/temp.txt"));
}

// What the agent reads of a file (a scan's open and reads, a second
// description of an open file, a view of it, a copy, the version walk)
// leaves the file's access time, on a volume where a read moves it (a tmpfs
// of the test's own, relatime, the access time long past); another user's
// read of a file it does not own, which may not ask for that, still opens
// and reads it.
TEST_F(FileApiTest, TheAgentsReadsOfAFileLeaveItsAccessTime) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of the test's own needs root";
  const std::string root = root_;
  const int code = tktest::InPrivateTmpfs(root, [&]() -> int {
    const std::string linux = root + "/scanned.exe";
    std::ofstream(linux, std::ios::binary) << std::string(3 * 4096 + 5, 'M');
    if (chmod(linux.c_str(), 0644) != 0) return 1;
    const timespec accessed = {1500000000, 123456789};
    const timespec times[2] = {accessed, {1400000000, 0}};
    auto access_time_kept = [&] {
      struct stat st {};
      return stat(linux.c_str(), &st) == 0 && st.st_atim.tv_sec == accessed.tv_sec &&
             st.st_atim.tv_nsec == accessed.tv_nsec;
    };
    auto read_all = [](HANDLE h) {
      char buffer[4096];
      DWORD got = 0;
      size_t total = 0;
      while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
      (void)CloseHandle(h);
      return total == 3 * 4096 + 5;
    };
    const std::vector<std::function<bool()>> reads = {
        // 10: CreateFileW, then ReadFile to the end.
        [&] { return read_all(Open(u"C:\\scanned.exe", GENERIC_READ, 7)); },
        // 11: the name inside an open folder, no link followed.
        [&] {
          HANDLE folder =
              Open(u"C:\\", FILE_READ_ATTRIBUTES, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
          HANDLE h = INVALID_HANDLE_VALUE;
          const NTSTATUS status = NtCreateFileAt(&h, GENERIC_READ, folder, u"scanned.exe", nullptr,
                                                 0, 7, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
          (void)CloseHandle(folder);
          return NT_SUCCESS(status) && read_all(h);
        },
        // 12: a second description of an open handle (an oplock's reader).
        [&] {
          HANDLE first = Open(u"C:\\scanned.exe", FILE_READ_ATTRIBUTES, 7);
          HANDLE h = INVALID_HANDLE_VALUE;
          const NTSTATUS status =
              NtOpenFile(&h, GENERIC_READ, first, u"", 7, FILE_SYNCHRONOUS_IO_NONALERT);
          (void)CloseHandle(first);
          return NT_SUCCESS(status) && read_all(h);
        },
        // 13: a view of the whole file, read to its end.
        [&] {
          HANDLE h = Open(u"C:\\scanned.exe", GENERIC_READ, 7);
          HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
          (void)CloseHandle(h);
          if (mapping == nullptr) return false;
          const auto* view =
              static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
          (void)CloseHandle(mapping);
          if (view == nullptr) return false;
          size_t ms = 0;
          for (size_t i = 0; i < 3 * 4096 + 5; ++i) ms += view[i] == 'M' ? 1 : 0;
          return UnmapViewOfFile(view) && ms == 3 * 4096 + 5;
        },
        // 14: a copy of it.
        [&] { return CopyFileW(u"C:\\scanned.exe", u"C:\\copy.exe", false); },
        // 15: the version walk (which finds no version block in these bytes).
        [&] {
          DWORD ignored = 0;
          (void)GetFileVersionInfoSizeExW(0, u"C:\\scanned.exe", &ignored);
          return true;
        },
    };
    // The volume moves the access time on a read (the test sees a fault).
    if (utimensat(AT_FDCWD, linux.c_str(), times, 0) != 0) return 2;
    if (ReadLinuxFile("scanned.exe").empty() || access_time_kept()) return 3;
    for (size_t i = 0; i < reads.size(); ++i) {
      if (utimensat(AT_FDCWD, linux.c_str(), times, 0) != 0) return 2;
      if (!reads[i]()) return static_cast<int>(10 + i);
      if (!access_time_kept()) return static_cast<int>(20 + i);
    }
    Child user([&](Child&) {
      if (setgroups(0, nullptr) != 0 || setgid(tktest::kUnprivilegedUid) != 0 ||
          setuid(tktest::kUnprivilegedUid) != 0) {
        return 1;
      }
      return read_all(Open(u"C:\\scanned.exe", GENERIC_READ, 7)) ? 0 : 2;
    });
    return user.Join() == 0 ? 0 : 4;
  });
  if (code == 125) GTEST_SKIP() << "no mount namespace or tmpfs here";
  EXPECT_EQ(code, 0) << "3: the volume keeps access times anyway; 1x: read x failed; 2x: read x "
                        "moved the access time; 4: another user's read failed";
}

}  // namespace
}  // namespace winemu
