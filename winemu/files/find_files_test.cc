/*
 * Runs the find calls against real files in a sandbox whose root_ appears as C:. The fixture's
 * helpers drive a whole enumeration from first call to close, and the tests compare order, names,
 * sizes, attributes and error codes.
 */
#include "winemu/files/find_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"

namespace winemu {
namespace {

class FindFilesTest : public tktest::SandboxFixture {
 protected:
  struct Found {
    std::string name;
    DWORD attributes;
    uint64_t size;
  };
  // Gives an empty list when the find cannot start; tests that care about the reason call
  // FindFirstFileW themselves.
  std::vector<Found> List(const char16_t* pattern) {
    std::vector<Found> out;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
      out.push_back({Utf16ToUtf8(data.cFileName), data.dwFileAttributes,
                     (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
    } while (FindNextFileW(find, &data));
    // Checked before FindClose, which may set the last error itself. It proves the loop ended
    // because the entries ran out.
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

// The files are created out of order and in mixed case, so the expected list can only come from
// sorting without regard to case.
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
  // Indexes follow the sorted list above: 3 is beta.txt with its two bytes, 4 is Gamma, 5 is the
  // link.
  EXPECT_EQ(found[3].size, 2u);
  EXPECT_EQ(found[4].attributes, FILE_ATTRIBUTE_DIRECTORY);
  // A link to a directory is a directory reparse point, not followed.
  EXPECT_EQ(found[5].attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  // The root of a volume has no "." and "..".
  EXPECT_EQ(Names(u"C:\\*"), (std::vector<std::string>{"d"}));
}

// "report.pdf" comes before "Report2.PDF" because '.' (0x2E) sorts below '2' (0x32) once case is
// folded.
TEST_F(FindFilesTest, PatternsAndErrors) {
  WriteLinuxFile("report.pdf", "");
  WriteLinuxFile("Report2.PDF", "");
  WriteLinuxFile("readme", "");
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
  struct Failure {
    const char16_t* pattern;
    DWORD error;
  } failures[] = {
      {u"C:\\*.none", ERROR_FILE_NOT_FOUND},   {u"C:\\", ERROR_FILE_NOT_FOUND},
      {u"C:\\nodir\\*", ERROR_PATH_NOT_FOUND}, {u"C:\\readme\\*", ERROR_PATH_NOT_FOUND},
      {u"Q:\\*", ERROR_PATH_NOT_FOUND},
  };
  // A good folder without a match gives "file not found"; a missing folder, a file used as a
  // folder or an unknown drive gives "path not found".
  for (const auto& f : failures) {
    SCOPED_TRACE(Utf16ToUtf8(f.pattern));
    EXPECT_EQ(FindFirstFileW(f.pattern, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), f.error);
  }
  // A number that no find call returned must be refused as a handle.
  EXPECT_FALSE(FindNextFileW(reinterpret_cast<HANDLE>(0x7777770), &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace winemu
