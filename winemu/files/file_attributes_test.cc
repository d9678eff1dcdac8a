// Alternate streams, emulated attributes and reparse tags, and the Windows
// rules of read-only files and read-only volumes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/files/paths/find_files.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Checks the emulated Windows file calls against a sandbox directory that each test reaches in two
// ways: as drive C: through the API and as the Linux directory root_. Tests usually set up a state
// through one side and check it through the other, so both the visible answer and what is stored
// on Linux are covered. Three helpers turn handle work into plain strings and lists, where a
// failed open shows as an ordinary value. The last error is read straight after the call that
// failed, because a later call may replace it. Tables of cases run in order on the same files, so
// a row may start from what the row before it left.
class FileAttributesTest : public tktest::SandboxFixture {
 protected:
  // CREATE_ALWAYS makes the stream or empties an old one, so afterwards it holds just the text.
  // Share mode 0 keeps other opens out until the handle is closed. A short write counts as
  // failure, because n must equal the whole size.
  bool WriteStream(const char16_t* path, const std::string& text) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
    return ok && n == text.size();
  }
  // Any failed open gives "<missing>", whatever the cause, so a caller that cares must check the
  // last error too. That error is still the one from the open, since this path returns before
  // CloseHandle. Share mode 7 is read, write and delete together.
  std::string ReadStream(const char16_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buffer[256];
    // Starting at zero makes a failed read come back as an empty string instead of stray buffer
    // bytes. There is one read of at most 256 bytes, so longer content would be cut.
    DWORD n = 0;
    ReadFile(h, buffer, sizeof(buffer), &n, nullptr);
    CloseHandle(h);
    return std::string(buffer, n);
  }
  // Names stay in the order the search gives them. A failed search and one without matches both
  // return an empty list.
  std::vector<std::string> List(const char16_t* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already filled data with the first match, so it must be stored before
    // FindNextFileW overwrites it.
    do {
      names.push_back(Utf16ToUtf8(data.cFileName));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
  }
};

TEST_F(FileAttributesTest, StreamsLiveBesideTheirFileAndFollowIt) {
  WriteLinuxFile("f.exe", "main");
  ASSERT_TRUE(WriteStream(u"C:\\f.exe:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n"));
  EXPECT_EQ(ReadStream(u"C:\\f.exe:Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  // An empty stream name with the $DATA type is the file's main content, while the same suffix
  // after a name still means that named stream.
  EXPECT_EQ(ReadStream(u"C:\\f.exe::$DATA"), "main");
  EXPECT_EQ(ReadStream(u"C:\\f.exe:Zone.Identifier:$DATA"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  // On Linux a stream is a plain file in a directory beside its owner, named with the owner's
  // name, a colon and the stream's name.
  EXPECT_EQ(ReadLinuxFile(".tarnvik-streams/f.exe:Zone.Identifier"),
            "[ZoneTransfer]\r\nZoneId=3\r\n");
  // A stream's handle names it in the Windows form.
  HANDLE s = CreateFileW(u"C:\\f.exe:Zone.Identifier", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  char16_t final_path[128];
  ASSERT_GT(GetFinalPathNameByHandleW(s, final_path, 128, 0), 0u);
  // The handle must report the owner's path plus the stream name, not the place under
  // .tarnvik-streams where the bytes are kept.
  EXPECT_EQ(WString(final_path), u"\\\\?\\C:\\f.exe:Zone.Identifier");
  CloseHandle(s);
  // The streams' directory is never listed.
  EXPECT_EQ(List(u"C:\\*"), (std::vector<std::string>{"f.exe"}));

  // A stream of a missing file cannot be opened, but creating one creates
  // the file.
  EXPECT_EQ(ReadStream(u"C:\\none:s"), "<missing>");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(WriteStream(u"C:\\new:s", "x"));
  // The "x" went into the stream alone, so the file that was created along with it is empty.
  EXPECT_EQ(ReadLinuxFile("new"), "");

  // Moving, copying and deleting take the streams along.
  ASSERT_TRUE(MoveFileExW(u"C:\\f.exe", u"C:\\g.exe", 0));
  EXPECT_EQ(ReadStream(u"C:\\g.exe:Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(ReadStream(u"C:\\f.exe:Zone.Identifier"), "<missing>");
  ASSERT_TRUE(CopyFileW(u"C:\\g.exe", u"C:\\h.exe", true));
  EXPECT_EQ(ReadStream(u"C:\\h.exe:Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  ASSERT_TRUE(DeleteFileW(u"C:\\g.exe"));
  EXPECT_EQ(ReadStream(u"C:\\g.exe:Zone.Identifier"), "<missing>");
  // The read above would say "<missing>" merely because g.exe is gone. Looking on the Linux side
  // proves that the stored stream went too, and could not turn up again under a new g.exe.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.tarnvik-streams/g.exe:Zone.Identifier"));
  // Deleting a stream leaves the file.
  ASSERT_TRUE(DeleteFileW(u"C:\\h.exe:Zone.Identifier"));
  EXPECT_EQ(ReadStream(u"C:\\h.exe"), "main");
}

TEST_F(FileAttributesTest, EmulatedBitsAndReparseTags) {
  WriteLinuxFile("f", "x");
  std::filesystem::create_directory(root_ + "/d");
  // A file made on the Linux side, with no attributes set yet, reads as ARCHIVE.
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_ARCHIVE);
  // Setting replaces the whole settable set instead of adding to it: ARCHIVE is not in the mask,
  // so it is gone in the next check.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // Bits that callers cannot set are ignored; NORMAL clears the settable ones.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY |
                                               FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS));
  // DIRECTORY and RECALL_ON_DATA_ACCESS are dropped and NORMAL adds nothing, so HIDDEN and SYSTEM
  // are cleared. With no bit left the query answers NORMAL, never zero.
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_NORMAL);

  // The bits and tag are what gets recorded, and expected is what queries must show. A nonzero tag
  // adds REPARSE_POINT although the bits do not name it: ARCHIVE with the dedup tag reads as
  // ARCHIVE and REPARSE_POINT. In the last row both bits are dropped, nothing remains, and the
  // answer is NORMAL.
  struct Case {
    DWORD bits;
    DWORD tag;
    DWORD expected;
  } cases[] = {
      {FILE_ATTRIBUTE_OFFLINE, 0, FILE_ATTRIBUTE_OFFLINE},
      {FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_CLOUD,
       FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_ARCHIVE |
           FILE_ATTRIBUTE_REPARSE_POINT},
      {FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_DEDUP,
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
      // The structural bits come from the object, never from the record.
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE, 0, FILE_ATTRIBUTE_NORMAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    // This call can record bits such as RECALL_ON_DATA_ACCESS, which SetFileAttributesW ignored
    // above.
    ASSERT_TRUE(SetTestFileAttributes(u"C:\\f", c.bits, c.tag));
    EXPECT_EQ(GetFileAttributesW(u"C:\\f"), c.expected);
    // The handle sees what the path sees, and the listing gives the tag.
    HANDLE h = nullptr;
    // FILE_OPEN_REPARSE_POINT opens the file itself without acting on its tag, so the tagged rows
    // can be examined like the others.
    ASSERT_EQ(NtCreateFile(&h, FILE_READ_ATTRIBUTES, u"C:\\f", nullptr, 0, 7, FILE_OPEN,
                           FILE_OPEN_REPARSE_POINT),
              STATUS_SUCCESS);
    FILE_BASIC_INFO basic;
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)));
    EXPECT_EQ(basic.FileAttributes, c.expected);
    CloseHandle(h);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\f", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // For a reparse point Windows returns the tag in dwReserved0. The rows without a tag expect
    // zero here.
    EXPECT_EQ(data.dwReserved0, c.tag);
    FindClose(find);
  }
  ASSERT_TRUE(SetTestFileAttributes(u"C:\\d", FILE_ATTRIBUTE_HIDDEN, 0));
  // Only HIDDEN was recorded. DIRECTORY is added because the object is a directory.
  EXPECT_EQ(GetFileAttributesW(u"C:\\d"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  // Linux keeps no attributes on symbolic links.
  std::filesystem::create_symlink(root_ + "/f", root_ + "/l");
  // The call on the link is refused, not passed on to its target f, which could have stored the
  // bit.
  EXPECT_FALSE(SetFileAttributesW(u"C:\\l", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(FileAttributesTest, LastWriteTimeWithoutAttributes) {
  WriteLinuxFile("w.dll", "x");
  const std::string linux = root_ + "/w.dll";
  // Moving the file 30 hours back sets its time well apart from that of the link made next. If one
  // of the two queries followed l.dll and the other did not, their times could not match.
  std::filesystem::last_write_time(
      linux, std::filesystem::last_write_time(linux) - std::chrono::hours(30));
  std::filesystem::create_symlink(linux, root_ + "/l.dll");
  // The two failing rows differ in what is missing: only the last name gives FILE_NOT_FOUND, while
  // a missing directory on the way gives PATH_NOT_FOUND.
  struct Case {
    const char16_t* path;
    bool ok;
    bool link;
    DWORD error;  // when not ok
  };
  const Case cases[] = {
      {u"C:\\w.dll", true, false, 0},
      {u"C:\\l.dll", true, true, 0},
      {u"C:\\", true, false, 0},
      {u"C:\\none.dll", false, false, ERROR_FILE_NOT_FOUND},
      {u"C:\\no\\none.dll", false, false, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    FILETIME time{};
    // Starting from the opposite of the expected value makes the check fail if the call leaves the
    // flag untouched.
    bool link = !c.link;
    ASSERT_EQ(GetLastWriteTimeNoFollowW(c.path, &time, &link), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    EXPECT_EQ(link, c.link);
    // The time the attribute query gives, to the tick.
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(c.path, GetFileExInfoStandard, &data));
    // A FILETIME is one 64-bit count of 100-nanosecond ticks split in two, so both halves must
    // agree.
    EXPECT_EQ(time.dwLowDateTime, data.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(time.dwHighDateTime, data.ftLastWriteTime.dwHighDateTime);
  }
}

// The by-name record is what a default open of the path gives through its
// handle (the link followed to its target, whose own attributes it carries),
// and a path that cannot be read fails as the attribute query does.
TEST_F(FileAttributesTest, TheByNameRecordIsWhatAnOpenOfThePathReads) {
  WriteLinuxFile("t.dll", "1234567");
  // These bits differ from the default ARCHIVE, so the check on l.dll at the end can tell that
  // they came from the target.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\t.dll", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  std::filesystem::create_symlink(root_ + "/t.dll", root_ + "/l.dll");
  std::filesystem::create_directory(root_ + "/d");
  std::filesystem::create_symlink(root_ + "/d", root_ + "/ld");
  struct Case {
    const char16_t* path;
    DWORD error;  // 0: readable
  };
  const Case cases[] = {
      {u"C:\\t.dll", 0},
      {u"C:\\l.dll", 0},
      {u"C:\\d", 0},
      {u"C:\\ld", 0},
      {u"C:\\", 0},
      {u"C:\\none.dll", ERROR_FILE_NOT_FOUND},
      {u"C:\\no\\none.dll", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    FILE_STAT_BASIC_INFORMATION named;
    const bool read =
        GetFileInformationByName(c.path, FileStatBasicByNameInfo, &named, sizeof named);
    if (c.error != 0) {
      EXPECT_FALSE(read);
      EXPECT_EQ(GetLastError(), c.error);
      // The plain attribute query must fail on the same path with the same error. It runs after
      // the first error has been checked, since it sets the last error itself.
      EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(read);
    // CreateFileW opens directories only with FILE_FLAG_BACKUP_SEMANTICS, which the rows for d, ld
    // and the root need. FILE_FLAG_OPEN_REPARSE_POINT is left out so that links are followed, as
    // in the by-name query.
    HANDLE h = CreateFileW(c.path, FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_ID_INFO id;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id));
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard));
    CloseHandle(h);
    EXPECT_EQ(named.VolumeSerialNumber, id.VolumeSerialNumber);
    EXPECT_EQ(std::memcmp(named.FileId128.Identifier, id.FileId.Identifier, 16), 0);
    // The short id must equal the leading bytes of the 16-byte id, so code that compares either
    // form agrees on which file it has.
    EXPECT_EQ(std::memcmp(&named.FileId, id.FileId.Identifier, sizeof named.FileId), 0);
    EXPECT_EQ(named.CreationTime, basic.CreationTime);
    EXPECT_EQ(named.LastAccessTime, basic.LastAccessTime);
    EXPECT_EQ(named.LastWriteTime, basic.LastWriteTime);
    EXPECT_EQ(named.ChangeTime, basic.ChangeTime);
    EXPECT_EQ(named.FileAttributes, basic.FileAttributes);
    EXPECT_EQ(named.EndOfFile, standard.EndOfFile);
    EXPECT_EQ(named.AllocationSize, standard.AllocationSize);
    EXPECT_EQ(named.NumberOfLinks, standard.NumberOfLinks);
    EXPECT_EQ((named.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, standard.Directory != 0);
  }
  FILE_STAT_BASIC_INFORMATION link;
  ASSERT_TRUE(GetFileInformationByName(u"C:\\l.dll", FileStatBasicByNameInfo, &link, sizeof link));
  EXPECT_EQ(link.FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // Seven is the length of "1234567" in t.dll, so the size too is the target's and not the link's.
  EXPECT_EQ(link.EndOfFile, 7);
  EXPECT_EQ(link.DeviceType, 0x07u);  // FILE_DEVICE_DISK
  // A length of 8 is too small for the record, and the error is about the length even though the
  // path is good.
  EXPECT_FALSE(GetFileInformationByName(u"C:\\t.dll", FileStatBasicByNameInfo, &link, 8));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  // Here the buffer has its full size, so the refusal can only be due to the class.
  EXPECT_FALSE(GetFileInformationByName(u"C:\\t.dll", static_cast<FILE_INFO_BY_NAME_CLASS>(0),
                                        &link, sizeof link));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileAttributesTest, NewFilesGetTheAttributesAskedFor) {
  HANDLE h = CreateFileW(u"C:\\t", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // ARCHIVE was not asked for but is added to the bits of a newly created file.
  EXPECT_EQ(GetFileAttributesW(u"C:\\t"),
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // Files made in a compressed directory are compressed.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\packed", nullptr));
  // The compression control is sent to a handle of the directory itself, opened with both read and
  // write data access.
  HANDLE dir = CreateFileW(u"C:\\packed", FILE_READ_DATA | FILE_WRITE_DATA, 7, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  uint16_t format = COMPRESSION_FORMAT_DEFAULT;
  ASSERT_TRUE(DeviceIoControl(dir, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0,
                              nullptr, nullptr));
  CloseHandle(dir);
  EXPECT_EQ(GetFileAttributesW(u"C:\\packed"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED);
  // No flag here asks for compression, so the format read back below can only come from the
  // directory.
  h = CreateFileW(u"C:\\packed\\in", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint16_t got = 0;
  DWORD returned = 0;
  // Asking for the format works on a handle opened for writing only, unlike setting it, which
  // needs both kinds of access.
  ASSERT_TRUE(
      DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, &got, sizeof(got), &returned, nullptr));
  EXPECT_EQ(got, COMPRESSION_FORMAT_DEFAULT);
  CloseHandle(h);
  // The control needs read and write data access.
  h = CreateFileW(u"C:\\packed\\in", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0,
                               nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(FileAttributesTest, TheSparseControlSetsAndClearsTheAttribute) {
  WriteLinuxFile("holes", "x");
  HANDLE h = CreateFileW(u"C:\\holes", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  // Without an input buffer the control means "set". Clearing needs the one-byte buffer holding
  // zero that is passed further down.
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_NE(GetFileAttributesW(u"C:\\holes") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
  uint8_t clear = 0;
  ASSERT_TRUE(
      DeviceIoControl(h, FSCTL_SET_SPARSE, &clear, sizeof(clear), nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetFileAttributesW(u"C:\\holes") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
  CloseHandle(h);
  // Reading alone may not change it.
  h = CreateFileW(u"C:\\holes", FILE_READ_DATA, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(FileAttributesTest, ReadOnlyFilesAreNotWrittenDeletedOrReplaced) {
  WriteLinuxFile("ro", "keep");
  WriteLinuxFile("other", "new");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\ro"), FILE_ATTRIBUTE_READONLY);
  // Read access alone is not enough to be let in. TRUNCATE_EXISTING and CREATE_ALWAYS would empty
  // the file and delete-on-close would remove it, so those rows are refused although they ask for
  // no write access.
  struct Case {
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;  // 0: opens
  } cases[] = {
      {GENERIC_READ, OPEN_EXISTING, 0, 0},
      {GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_ACCESS_DENIED},
      {GENERIC_READ, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED},
      {GENERIC_READ | DELETE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access << " " << c.disposition);
    HANDLE h = CreateFileW(u"C:\\ro", c.access, 7, nullptr, c.disposition, c.flags, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.error == 0);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_FALSE(DeleteFileW(u"C:\\ro"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(u"C:\\other", u"C:\\ro", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(u"C:\\other", u"C:\\ro", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // This comes after all the refused calls, so it also catches one that reported an error but had
  // already emptied or replaced the file.
  EXPECT_EQ(ReadLinuxFile("ro"), "keep");
  // A read-only file may itself be moved, and copies keep the attribute.
  ASSERT_TRUE(CopyFileW(u"C:\\ro", u"C:\\copy", true));
  EXPECT_EQ(GetFileAttributesW(u"C:\\copy"), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(MoveFileExW(u"C:\\ro", u"C:\\moved", 0));
  // Clearing the attribute makes it deletable; a mode without write bits
  // is read-only as well and clearing gives the owner write permission.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\moved", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(u"C:\\moved"));
  chmod((root_ + "/other").c_str(), 0444);
  // No attribute was set on this file: ARCHIVE is the default and READONLY comes from mode 0444
  // alone.
  EXPECT_EQ(GetFileAttributesW(u"C:\\other"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileW(u"C:\\other"));
  // The mask lacks READONLY, so the owner gets write permission back and the delete that just
  // failed now succeeds.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\other", FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(DeleteFileW(u"C:\\other"));
}

TEST_F(FileAttributesTest, ReadOnlyVolumes) {
  std::filesystem::create_directory(root_ + "/r");
  WriteLinuxFile("r/f", "x");
  // The same Linux directory is now reachable as C:\r and as R:, and only the R: volume is marked
  // read-only.
  MountVolume('R', root_ + "/r", u"\\Device\\HarddiskVolume40");
  SetReadOnlyVolumeForTesting('R', true);
  HANDLE h = nullptr;
  // An open that requires an oplock is refused on a read-only volume even for plain reading. The
  // mount table test below uses this answer as its probe.
  EXPECT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"R:\\f", nullptr, 0, 7, FILE_OPEN,
                         FILE_OPEN_REQUIRING_OPLOCK),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtCreateFile(&h, FILE_GENERIC_WRITE, u"R:\\f", nullptr, 0, 7, FILE_OPEN, 0),
            STATUS_MEDIA_WRITE_PROTECTED);
  // Read access is not the problem here: FILE_OPEN_IF would have to create the missing file, which
  // the volume forbids. The same access with FILE_OPEN on the existing f succeeds next.
  EXPECT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"R:\\new", nullptr, 0, 7, FILE_OPEN_IF, 0),
            STATUS_MEDIA_WRITE_PROTECTED);
  ASSERT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, u"R:\\f", nullptr, 0, 7, FILE_OPEN, 0),
            STATUS_SUCCESS);
  DWORD flags = 0;
  ASSERT_TRUE(GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_TRUE(flags & FILE_READ_ONLY_VOLUME);
  CloseHandle(h);
  // Both settings were made through free functions and not through the fixture, so the test undoes
  // them itself.
  SetReadOnlyVolumeForTesting('R', false);
  MountVolume('R', "", u"");
}

// A missing file takes the read-only answer of the file system it would
// lie on, through missing directories too, and the answer follows mounts
// made and taken away meanwhile. The mounts are made in a child with a
// mount namespace of its own, which ends with it.
TEST_F(FileAttributesTest, AMissingFilesVolumeAnswerFollowsTheMountTable) {
  std::filesystem::create_directory(root_ + "/ro");
  const std::string mount_point = root_ + "/ro";
  // A failed check in the child would not reach the parent's test result, so the child reports by
  // exit code: 1 to 6 for a wrong answer, 100 and above when a mount step is not possible. It
  // leaves through _exit, which runs no destructors or exit handlers, so the fixture is not torn
  // down twice.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making the whole mount tree private stops the mounts below from spreading back to the
    // parent's namespace, which a shared tree would allow even after unshare.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(100);
    }
    // An open that requires an oplock: a read-only file system refuses it.
    auto open = [](const char16_t* path) {
      HANDLE h = nullptr;
      const NTSTATUS status = NtCreateFile(&h, FILE_GENERIC_READ, path, nullptr, 0, 7, FILE_OPEN,
                                           FILE_OPEN_REQUIRING_OPLOCK);
      // A handle left open on the mounted file system would keep it busy and make the later umount
      // fail.
      if (NT_SUCCESS(status)) CloseHandle(h);
      return status;
    };
    const char16_t* const kMissing = u"C:\\ro\\missing.txt";
    const char16_t* const kDeeper = u"C:\\ro\\no\\such\\dir\\missing.txt";
    // Only the read-only answer is ruled out here. Which other status a missing file gives does
    // not matter to this test.
    if (open(kMissing) == STATUS_INVALID_PARAMETER) _exit(1);
    if (open(kDeeper) == STATUS_INVALID_PARAMETER) _exit(2);
    // The new tmpfs covers the directory and is empty, so both files are still missing and only
    // the file system beneath them has changed. Both paths were asked about just before, so an
    // answer remembered from then would show up as exit code 3 or 4.
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) _exit(101);
    if (open(kMissing) != STATUS_INVALID_PARAMETER) _exit(3);
    if (open(kDeeper) != STATUS_INVALID_PARAMETER) _exit(4);
    if (umount(mount_point.c_str()) != 0) _exit(102);
    // The writable answer must return once the mount is gone, so the read-only one may not be
    // remembered either.
    if (open(kMissing) == STATUS_INVALID_PARAMETER) _exit(5);
    if (open(kDeeper) == STATUS_INVALID_PARAMETER) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that crashed has no exit code to read, so it fails the test here.
  ASSERT_TRUE(WIFEXITED(status));
  // A code of 101, for instance, means that tmpfs could not be mounted and skips the test, while 3
  // goes on to the next check and fails with that number shown.
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

}  // namespace
}  // namespace winemu
