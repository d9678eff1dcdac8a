// Member names of acquired files: the base name table and the allocator's
// case-insensitive clashes between files and directories.
#include "responseactions/getfile/zip_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ResponseActions::GetFile::CutAtCharBoundary;
using ResponseActions::GetFile::EscapeZipComponent;
using ResponseActions::GetFile::ZipNameAllocator;
using ResponseActions::GetFile::ZipPathFromFilePath;

std::string Base(const std::string& path, NimboStatus expected = kStatusSuccess) {
  std::string name;
  EXPECT_EQ(ZipPathFromFilePath(path, name), expected) << path;
  return name;
}

TEST(ZipPathFromFilePath, EscapesWhatWindowsRefusesAndKeepsTheRest) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\a\\notes.txt", "files/C/Users/a/notes.txt"},
      {"d:\\x", "files/d/x"},
      {"C:\\tmp\\aux", "files/C/tmp/%61ux"},
      {"C:\\tmp\\COM1.log", "files/C/tmp/%43OM1.log"},
      {"C:\\tmp\\com10", "files/C/tmp/com10"},
      {"C:\\tmp\\con.txt", "files/C/tmp/%63on.txt"},
      {"C:\\tmp\\lpt\xC2\xB2", "files/C/tmp/%6Cpt\xC2\xB2"},
      {"C:\\a:b", "files/C/a%3Ab"},
      {"C:\\end.", "files/C/end%2E"},
      {"C:\\x ", "files/C/x%20"},
      {"C:\\100%", "files/C/100%25"},
      {"C:\\q\"<>?*|\x01\x7F", "files/C/q%22%3C%3E%3F%2A%7C%01%7F"},
      {"C:\\bad\xE9", "files/C/bad%E9"},
      {"C:\\caf\xC3\xA9", "files/C/caf\xC3\xA9"},
      {"C:\\over\xC0\xAF", "files/C/over%C0%AF"},
      {"C:\\sur\xED\xA0\x80", "files/C/sur%ED%A0%80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base(c.path), c.name) << c.path;
  for (const std::string& refused : {"C:\\a\\\\b", "C:\\a\\.\\b", "C:\\a\\..\\b", "C:\\a\\",
                                     "\\\\server\\share\\f", "C:\\", "C:x", "1:\\x", "C:/x"}) {
    Base(refused, kStatusInvalidInput);
  }
}

TEST(ZipPathFromFilePath, ShortensComponentsOf256EscapedBytes) {
  // 255 bytes after escaping stay whole.
  const std::string whole(255, 'a');
  EXPECT_EQ(Base("C:\\" + whole), "files/C/" + whole);
  // 256 bytes: 237 kept, "%~" and 16 digest digits.
  const std::string name = Base("C:\\" + std::string(256, 'b'));
  const std::string component = name.substr(8);
  ASSERT_EQ(component.size(), 237u + 2 + 16);
  EXPECT_EQ(component.substr(0, 239), std::string(237, 'b') + "%~");
  EXPECT_EQ(component.find_first_not_of("0123456789abcdef", 239), std::string::npos);
  // A component of escapes is cut between triples; multi-byte characters
  // are never split.
  const std::string escapes = Base("C:\\" + std::string(90, ':')).substr(8);
  EXPECT_EQ(escapes.substr(0, 237), [] {
    std::string s;
    for (int i = 0; i < 79; ++i) s += "%3A";
    return s;
  }());
  EXPECT_EQ(escapes.substr(237, 2), "%~");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";  // 300 bytes
  const std::string cut = Base("C:\\" + wide).substr(8);
  EXPECT_EQ(cut.substr(0, 237), wide.substr(0, 237));  // 79 whole characters
  EXPECT_EQ(cut.substr(237, 2), "%~");
  // A path whose name passes 65535 bytes.
  std::string deep = "C:";
  for (int i = 0; i < 300; ++i) deep += "\\" + std::string(250, 'd');
  Base(deep, kStatusTooBig);
}

TEST(CutAtCharBoundary, StopsBetweenUnitsAndBeforeMalformedBytes) {
  EXPECT_EQ(CutAtCharBoundary("ab%3Acd", 3), 2u);
  EXPECT_EQ(CutAtCharBoundary("ab%3Acd", 5), 5u);
  EXPECT_EQ(CutAtCharBoundary("a\xC3\xA9z", 2), 1u);
  EXPECT_EQ(CutAtCharBoundary("ab\xFFzz", 10), 2u);
  EXPECT_EQ(CutAtCharBoundary("a%zz", 10), 4u);
  EXPECT_EQ(EscapeZipComponent("nul"), "%6Eul");
}

std::vector<std::string> AllocateAll(const std::vector<std::string>& paths) {
  ZipNameAllocator allocator;
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string name = Base(path);
    EXPECT_EQ(allocator.Allocate(name), kStatusSuccess) << path;
    out.push_back(name);
  }
  return out;
}

TEST(ZipNameAllocator, NumbersCaseClashesBetweenFilesAndDirectories) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{"C:\\d\\Read.me", "C:\\D\\read.ME", "C:\\d\\READ.me"},
       {"files/C/d/Read.me", "files/C/D/read%~2.ME", "files/C/d/READ%~3.me"}},
      {{"C:\\d\\x", "C:\\d\\X\\y", "C:\\d\\X\\z"},
       {"files/C/d/x", "files/C/d/X%~2/y", "files/C/d/X%~2/z"}},
      {{"C:\\d\\sub\\f", "C:\\d\\SUB"}, {"files/C/d/sub/f", "files/C/d/SUB%~2"}},
      {{"C:\\h\\.profile", "C:\\h\\.PROFILE"}, {"files/C/h/.profile", "files/C/h/.PROFILE%~2"}},
      {{"C:\\a\\f.txt", "C:\\A\\g.txt"}, {"files/C/a/f.txt", "files/C/A/g.txt"}},
      {{"c:\\v", "C:\\v"}, {"files/c/v", "files/C/v%~2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AllocateAll(c.paths), c.names);
}

TEST(ZipNameAllocator, ANumberedLongNameStaysWithin255BytesPerComponent) {
  const std::string stem(250, 's');
  const std::vector<std::string> names =
      AllocateAll({"C:\\" + stem + ".ext", "C:\\" + stem + ".EXT"});
  const std::string second = names[1].substr(8);
  EXPECT_EQ(second.size(), 255u);
  EXPECT_EQ(second.substr(second.size() - 7), "%~2.EXT");
}

}  // namespace
