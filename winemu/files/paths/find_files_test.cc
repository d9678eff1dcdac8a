/*
 * Tests the pattern search and the directory classes of GetFileInformationByHandleEx against real
 * directories in a sandbox. Files are created through Linux paths under root_ and read back
 * through C:, which maps to the same place. List and ListByHandle drain a whole listing, so the
 * tests compare complete, ordered results, and many checks use fixed positions in that order. The
 * handle tests also cover small buffers, a renamed directory, missing rights and an injected
 * failure.
 */
#include "winemu/files/paths/find_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/file_api.h"

namespace winemu {
namespace {

class FindFilesTest : public tktest::SandboxFixture {
 protected:
  struct Found {
    std::string name;
    DWORD attributes;
    uint64_t size;
  };
  // Returns an empty vector when the search cannot start, whatever the error, so tests that care
  // about the reason call FindFirstFileW themselves. A started search must end with
  // ERROR_NO_MORE_FILES and not with some other failure.
  std::vector<Found> List(const char16_t* pattern) {
    std::vector<Found> out;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
      // Joins the two halves of the size again; the high half is widened first, because shifting a
      // 32-bit value by 32 is undefined.
      out.push_back({Utf16ToUtf8(data.cFileName), data.dwFileAttributes,
                     (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(find);
    return out;
  }
  std::vector<std::string> Names(const char16_t* pattern) {
    std::vector<std::string> names;
    for (const auto& f : List(pattern)) names.push_back(f.name);
    return names;
  }
};

TEST_F(FindFilesTest, NtfsOrderDotsFirstAndTheEntriesOwnFacts) {
  std::filesystem::create_directory(root_ + "/d");
  WriteLinuxFile("d/beta.txt", "bb");
  WriteLinuxFile("d/Alpha.TXT", "a");
  WriteLinuxFile("d/_under", "");
  std::filesystem::create_directory(root_ + "/d/Gamma");
  std::filesystem::create_directory_symlink(root_ + "/d/Gamma", root_ + "/d/link");
  const auto found = List(u"C:\\d\\*");
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.name);
  // Upper-case order puts '_' (0x5F) after the letters.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Alpha.TXT", "beta.txt", "Gamma", "link",
                                             "_under"}));
  // Positions follow the order checked above: 3 is beta.txt with its two bytes, 4 is Gamma and 5
  // is the link.
  EXPECT_EQ(found[3].size, 2u);
  EXPECT_EQ(found[4].attributes, FILE_ATTRIBUTE_DIRECTORY);
  // A link to a directory is a directory reparse point, not followed.
  EXPECT_EQ(found[5].attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  // The root of a volume has no "." and "..".
  EXPECT_EQ(Names(u"C:\\*"), (std::vector<std::string>{"d"}));
}

TEST_F(FindFilesTest, PatternsAndErrors) {
  WriteLinuxFile("report.pdf", "");
  WriteLinuxFile("Report2.PDF", "");
  WriteLinuxFile("readme", "");
  // Between them the patterns cover a suffix in either case, '?' for the 'p' of "report", "*.*"
  // matching the dotless "readme", a name without wildcards and a forward slash. "report.pdf"
  // precedes "Report2.PDF" because '.' (0x2E) is below '2' (0x32).
  struct Case {
    const char16_t* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {u"C:\\*.pdf", {"report.pdf", "Report2.PDF"}},
      {u"C:\\re?ort*", {"report.pdf", "Report2.PDF"}},
      {u"C:\\*.*", {"readme", "report.pdf", "Report2.PDF"}},
      {u"C:\\README", {"readme"}},
      {u"C:/readme", {"readme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.pattern));
    EXPECT_EQ(Names(c.pattern), c.names);
  }
  WIN32_FIND_DATAW data;
  // ERROR_FILE_NOT_FOUND is for an existing directory with no match or an empty last component. A
  // missing directory, a file used as a directory and an unknown drive all give
  // ERROR_PATH_NOT_FOUND.
  struct Failure {
    const char16_t* pattern;
    DWORD error;
  } failures[] = {
      {u"C:\\*.none", ERROR_FILE_NOT_FOUND},   {u"C:\\", ERROR_FILE_NOT_FOUND},
      {u"C:\\nodir\\*", ERROR_PATH_NOT_FOUND}, {u"C:\\readme\\*", ERROR_PATH_NOT_FOUND},
      {u"Q:\\*", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(Utf16ToUtf8(f.pattern));
    EXPECT_EQ(FindFirstFileW(f.pattern, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), f.error);
  }
  // No call in this test returned this value as a handle.
  EXPECT_FALSE(FindNextFileW(reinterpret_cast<HANDLE>(0x7777770), &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Reads a whole directory through its handle, one class pair at a time, with
// a buffer of `buffer_size` bytes; the names, and the records by name.
struct HandleListing {
  std::vector<std::string> names;
  std::vector<FILE_ID_EXTD_DIR_INFO> extended;
  std::vector<FILE_ID_BOTH_DIR_INFO> both;
  DWORD end_error = 0;
};

HandleListing ListByHandle(HANDLE dir, bool extended, size_t buffer_size) {
  HandleListing out;
  // Elements of 64 bits give the buffer the 8-byte alignment the records are laid out for. The
  // count is rounded up, while the call below is told the exact buffer_size.
  std::vector<uint64_t> buffer((buffer_size + 7) / 8);
  bool first = true;
  for (;;) {
    // Only the first call uses the restart class, so one handle can be listed repeatedly; the
    // later calls continue from the stored position.
    const FILE_INFO_BY_HANDLE_CLASS cls =
        extended ? (first ? FileIdExtdDirectoryRestartInfo : FileIdExtdDirectoryInfo)
                 : (first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
    first = false;
    // The only way out of the outer loop is a failing call. Its error is kept, so the caller can
    // tell a normal end from a real failure.
    if (!GetFileInformationByHandleEx(dir, cls, buffer.data(), static_cast<DWORD>(buffer_size))) {
      out.end_error = GetLastError();
      return out;
    }
    const auto* at = reinterpret_cast<const uint8_t*>(buffer.data());
    for (;;) {
      DWORD next = 0;
      if (extended) {
        FILE_ID_EXTD_DIR_INFO rec;
        // Copies just the part before FileName: a record with a short name may end before
        // sizeof(rec) bytes, and the name is read from the buffer itself.
        std::memcpy(static_cast<void*>(&rec), at, offsetof(FILE_ID_EXTD_DIR_INFO, FileName));
        // FileNameLength is in bytes and the name has no terminator, so half of it is the count of
        // UTF-16 units.
        out.names.push_back(Utf16ToUtf8(WString(
            reinterpret_cast<const char16_t*>(at + offsetof(FILE_ID_EXTD_DIR_INFO, FileName)),
            rec.FileNameLength / 2)));
        out.extended.push_back(rec);
        next = rec.NextEntryOffset;
      } else {
        FILE_ID_BOTH_DIR_INFO rec;
        std::memcpy(static_cast<void*>(&rec), at, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
        out.names.push_back(Utf16ToUtf8(WString(
            reinterpret_cast<const char16_t*>(at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName)),
            rec.FileNameLength / 2)));
        out.both.push_back(rec);
        next = rec.NextEntryOffset;
      }
      // An offset of zero marks the last record of this batch, not the end of the directory; the
      // outer loop then asks for more.
      if (next == 0) break;
      EXPECT_EQ(next % 8, 0u);
      at += next;
    }
  }
}

// Windows opens directories through CreateFileW only with the backup flag, and the reparse flag
// opens a link itself and not its target. The caller adds the listing right through `access`, so a
// test can leave it out.
HANDLE OpenDirectory(const char16_t* path, ACCESS_MASK access) {
  return CreateFileW(path, SYNCHRONIZE | FILE_READ_ATTRIBUTES | access, 7, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

TEST_F(FindFilesTest, DirectoryClassesReadTheOpenDirectoryInBatches) {
  std::filesystem::create_directory(root_ + "/d");
  WriteLinuxFile("d/beta.txt", "bb");
  WriteLinuxFile("d/Alpha.TXT", "a");
  std::filesystem::create_directory(root_ + "/d/Gamma");
  std::filesystem::create_symlink(root_ + "/d/beta.txt", root_ + "/d/link");
  // Enough names that a small buffer takes several calls.
  for (int i = 0; i < 40; ++i) WriteLinuxFile("d/n" + std::to_string(100 + i), "");
  // The inode from lstat is what both record classes must report as the file's id.
  struct stat beta;
  ASSERT_EQ(lstat((root_ + "/d/beta.txt").c_str(), &beta), 0);

  ScopedHandle dir(OpenDirectory(u"C:\\d", FILE_LIST_DIRECTORY));
  ASSERT_TRUE(dir);
  // All four rounds share one handle, so each also shows that the restart class goes back to the
  // first name after a finished listing. The 200-byte buffer forces many calls, the large one
  // takes everything at once.
  for (bool extended : {true, false}) {
    for (size_t buffer_size : {size_t{65536}, size_t{200}}) {
      SCOPED_TRACE(std::to_string(extended) + " " + std::to_string(buffer_size));
      const HandleListing l = ListByHandle(dir.get(), extended, buffer_size);
      EXPECT_EQ(l.end_error, ERROR_NO_MORE_FILES);
      // Two dots, four entries created by name and the 40 numbered files make 46. The numbers 100
      // to 139 all have three digits, so their text order is their numeric order and "n139" comes
      // last.
      ASSERT_EQ(l.names.size(), 46u);
      EXPECT_EQ(std::vector<std::string>(l.names.begin(), l.names.begin() + 6),
                (std::vector<std::string>{".", "..", "Alpha.TXT", "beta.txt", "Gamma", "link"}));
      EXPECT_EQ(l.names.back(), "n139");
      if (extended) {
        EXPECT_EQ(l.extended[3].EndOfFile, 2);
        uint64_t id = 0;
        std::memcpy(&id, l.extended[3].FileId.Identifier, sizeof(id));
        EXPECT_EQ(id, static_cast<uint64_t>(beta.st_ino));
        EXPECT_EQ(l.extended[4].FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(l.extended[5].FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT,
                  FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_EQ(l.extended[5].ReparsePointTag, IO_REPARSE_TAG_SYMLINK);
      } else {
        EXPECT_EQ(l.both[3].FileId, static_cast<int64_t>(beta.st_ino));
        EXPECT_EQ(l.both[5].EaSize, IO_REPARSE_TAG_SYMLINK);  // the tag of the older record
      }
    }
  }
  // A buffer that holds not even the fixed record.
  uint64_t tiny[4];
  EXPECT_FALSE(
      GetFileInformationByHandleEx(dir.get(), FileIdExtdDirectoryRestartInfo, tiny, sizeof(tiny)));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

TEST_F(FindFilesTest, DirectoryClassesListWhatTheHandleOpenedAndNeedTheRight) {
  std::filesystem::create_directory(root_ + "/d");
  WriteLinuxFile("d/x", "");
  WriteLinuxFile("f", "");
  ScopedHandle dir(OpenDirectory(u"C:\\d", FILE_LIST_DIRECTORY));
  ASSERT_TRUE(dir);
  // The directory moves away and another takes its name: the handle still
  // lists the one it opened.
  std::filesystem::rename(root_ + "/d", root_ + "/moved");
  std::filesystem::create_directory(root_ + "/d");
  WriteLinuxFile("d/other", "");
  EXPECT_EQ(ListByHandle(dir.get(), true, 4096).names, (std::vector<std::string>{".", "..", "x"}));

  // The volume's root has no dots.
  ScopedHandle root(OpenDirectory(u"C:\\", FILE_LIST_DIRECTORY));
  EXPECT_EQ(ListByHandle(root.get(), true, 4096).names,
            (std::vector<std::string>{"d", "f", "moved"}));

  // At 4096 bytes the buffer passes the length check, so the errors below come from the checks
  // after it.
  uint64_t buffer[512];
  ScopedHandle no_right(OpenDirectory(u"C:\\d", 0));
  EXPECT_FALSE(GetFileInformationByHandleEx(no_right.get(), FileIdExtdDirectoryRestartInfo, buffer,
                                            sizeof(buffer)));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The file is opened with a read right, and the call still fails with ERROR_INVALID_PARAMETER,
  // because the directory check comes before the one for the right.
  ScopedHandle file(OpenDirectory(u"C:\\f", FILE_READ_DATA));
  EXPECT_FALSE(GetFileInformationByHandleEx(file.get(), FileIdExtdDirectoryRestartInfo, buffer,
                                            sizeof(buffer)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Every Linux directory tells names apart by case; a file is no directory.
  FILE_CASE_SENSITIVE_INFO cs;
  ASSERT_TRUE(GetFileInformationByHandleEx(dir.get(), FileCaseSensitiveInfo, &cs, sizeof(cs)));
  EXPECT_EQ(cs.Flags, FILE_CS_FLAG_CASE_SENSITIVE_DIR);
  ASSERT_TRUE(GetFileInformationByHandleEx(file.get(), FileCaseSensitiveInfo, &cs, sizeof(cs)));
  EXPECT_EQ(cs.Flags, 0u);
  // A class can be made to fail as a file system without it would.
  ScopedApiFault no_extd("GetFileInformationByHandleEx", "FileIdExtdDirectoryRestartInfo",
                         ERROR_INVALID_LEVEL);
  EXPECT_FALSE(GetFileInformationByHandleEx(dir.get(), FileIdExtdDirectoryRestartInfo, buffer,
                                            sizeof(buffer)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  // The fault is still in force but names only the extended restart class, so the older class goes
  // on listing ".", ".." and "x".
  EXPECT_EQ(ListByHandle(dir.get(), false, 4096).names.size(), 3u);
}

}  // namespace
}  // namespace winemu
