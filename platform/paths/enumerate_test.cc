// The glob enumeration on real directory trees under a per-test C: drive:
// wildcard-free paths, patterns at each component, deep and wide trees,
// links, junctions and loops, names with spaces and non-ASCII letters,
// limits, duplicates, cancellation and the errors of single objects.
#include "platform/paths/enumerate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/paths/access_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/files/file_api.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/process_trust.h"

namespace {

using FileEnum::EntryStatus;
using FileEnum::LimitReason;
using FileEnum::RequestKind;
using winemu::DWORD;

constexpr char kHint[] = "directory: add \\* for its files or \\** for all files below it";

FileEnum::Limits Unlimited() {
  FileEnum::Limits limits;
  limits.maxFiles = 100000;
  limits.maxTotalBytes = UINT64_MAX;
  limits.maxDepth = 256;
  return limits;
}

// "path status reason" of each entry, for comparing whole results.
std::vector<std::string> Lines(const FileEnum::Result& result) {
  std::vector<std::string> lines;
  for (const auto& e : result.entries) {
    std::string line = e.path + " " + std::to_string(static_cast<int>(e.status));
    if (!e.reason.empty()) line += " " + e.reason;
    lines.push_back(line);
  }
  return lines;
}

std::string Readable(const std::string& path) { return path + " 0"; }
std::string Hint(const std::string& path) { return path + " 3 " + kHint; }

class EnumerateTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    winemu::ClearApiFaults();
  }
  void TearDown() override {
    winemu::ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }
  void Dir(const std::string& relative) {
    std::filesystem::create_directories(root_ + "/" + relative);
  }
  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }
  NimboStatus Run(const std::vector<std::string>& patterns,
                  const FileEnum::Limits& limits = Unlimited(),
                  const FileEnum::CancelCheck& cancel = {}) {
    return FileEnum::EnumeratePaths(patterns, limits, cancel, result_);
  }
  // The usual tree: C:\data with two files, a sub-directory with a file and
  // a deeper one, and an empty directory.
  void MakeData() {
    Dir("data/sub/deep");
    Dir("data/empty");
    WriteLinuxFile("data/a.txt", "aaa");
    WriteLinuxFile("data/B.log", "bb");
    WriteLinuxFile("data/sub/c.txt", "c");
    WriteLinuxFile("data/sub/deep/d.txt", "dddd");
  }
  FileEnum::Result result_;
};

TEST_F(EnumerateTest, InvalidPatternsTouchNothingAndAnEmptyListFindsNothing) {
  MakeData();
  const std::string valid = R"(C:\data\*)";
  for (const std::string& bad :
       {std::string(R"(data\*.txt)"), std::string(R"(C:\a\..\b)"), std::string(R"(C:\a\**\b)"),
        std::string(R"(C:\a\b<c)"), std::string(""), std::string("C:\\a\xff\\b")}) {
    SCOPED_TRACE(bad);
    int calls = 0;
    EXPECT_EQ(Run({valid, bad}, Unlimited(),
                  [&] {
                    ++calls;
                    return kStatusSuccess;
                  }),
              kStatusInvalidInput);
    EXPECT_TRUE(result_.requests.empty());
    EXPECT_TRUE(result_.entries.empty());
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(Run({}), kStatusNotFound);
  EXPECT_TRUE(result_.requests.empty());
}

TEST_F(EnumerateTest, WildcardFreePaths) {
  MakeData();
  std::filesystem::create_symlink(Linux("data/a.txt"), Linux("data/link to a"));
  struct Case {
    std::string pattern;
    NimboStatus status;
    RequestKind kind;
    std::vector<std::string> lines;
  } cases[] = {
      {R"(C:\data)", kStatusSuccess, RequestKind::Directory, {Hint(R"(C:\data)")}},
      {R"(c:/data/a.txt)", kStatusSuccess, RequestKind::File, {Readable(R"(C:\data\a.txt)")}},
      // A trailing separator asks for a directory: a file there is none.
      {R"(C:\data\a.txt\)", kStatusNotFound, RequestKind::NotFound, {}},
      {R"(C:\data\x.txt)", kStatusNotFound, RequestKind::NotFound, {}},
      {R"(C:\missing\x.txt)", kStatusNotFound, RequestKind::NotFound, {}},
      {R"(C:\data\link to a)",
       kStatusSuccess,
       RequestKind::File,
       {Readable(R"(C:\data\link to a)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Run({c.pattern}), c.status);
    ASSERT_EQ(result_.requests.size(), 1u);
    EXPECT_EQ(result_.requests[0].kind, c.kind);
    EXPECT_EQ(result_.requests[0].pattern, c.pattern);
    EXPECT_EQ(Lines(result_), c.lines);
    EXPECT_EQ(result_.requests[0].entryCount, c.lines.size());
  }

  ASSERT_EQ(Run({R"(C:\data\a.txt)"}), kStatusSuccess);
  const FileEnum::Request& file = result_.requests[0];
  EXPECT_EQ(file.root, R"(C:\data\a.txt)");
  EXPECT_EQ(file.resolvedPath, R"(C:\data\a.txt)");
  const FileEnum::Entry& a = result_.entries[0];
  struct stat st;
  ASSERT_EQ(stat(Linux("data/a.txt").c_str(), &st), 0);
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.fileId, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(a.volumeSerial, static_cast<uint64_t>(st.st_dev));
  EXPECT_TRUE(a.stat.valid);
  EXPECT_EQ(a.stat.linkCount, 1u);
  EXPECT_EQ(a.stat.mode, FileEnum::kStatModeFile);
  EXPECT_EQ(result_.fileCount, 1u);
  EXPECT_EQ(result_.totalBytes, 3u);

  // A named link is read through (its target's size and identity), with
  // its own facts and its target shown.
  ASSERT_EQ(Run({R"(C:\data\link to a)"}), kStatusSuccess);
  const FileEnum::Entry& link = result_.entries[0];
  EXPECT_EQ(link.size, 3u);
  EXPECT_EQ(link.fileId, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(link.stat.attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT,
            winemu::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(link.target, R"(C:\data\a.txt)");
  EXPECT_EQ(result_.requests[0].resolvedPath, R"(C:\data\a.txt)");
  EXPECT_EQ(result_.requests[0].root, R"(C:\data\link to a)");
}

TEST_F(EnumerateTest, PatternsAtEachComponent) {
  MakeData();
  Dir("data/sub2");
  WriteLinuxFile("data/sub2/c.txt", "cc");
  WriteLinuxFile("data/sub2/c.bin", "");
  Dir("other/sub");
  WriteLinuxFile("other/sub/c.txt", "");
  struct Case {
    std::string pattern;
    std::vector<std::string> lines;
  } cases[] = {
      // Byte order: upper case first, "sub2" before "sub\".
      {R"(C:\data\*)",
       {Readable(R"(C:\data\B.log)"), Readable(R"(C:\data\a.txt)"), Hint(R"(C:\data\empty)"),
        Hint(R"(C:\data\sub)"), Hint(R"(C:\data\sub2)")}},
      // Case is ignored, '*' runs across dots.
      {R"(C:\data\*.TXT)", {Readable(R"(C:\data\a.txt)")}},
      {R"(C:\data\?.*)", {Readable(R"(C:\data\B.log)"), Readable(R"(C:\data\a.txt)")}},
      // Directories only.
      {R"(C:\data\*\)",
       {Hint(R"(C:\data\empty)"), Hint(R"(C:\data\sub)"), Hint(R"(C:\data\sub2)")}},
      {R"(C:\data\**)",
       {Readable(R"(C:\data\B.log)"), Readable(R"(C:\data\a.txt)"),
        Readable(R"(C:\data\sub2\c.bin)"), Readable(R"(C:\data\sub2\c.txt)"),
        Readable(R"(C:\data\sub\c.txt)"), Readable(R"(C:\data\sub\deep\d.txt)")}},
      {R"(C:\data\*\**)",
       {Readable(R"(C:\data\sub2\c.bin)"), Readable(R"(C:\data\sub2\c.txt)"),
        Readable(R"(C:\data\sub\c.txt)"), Readable(R"(C:\data\sub\deep\d.txt)")}},
      // A wildcard at the first component, a fixed one after it.
      {R"(C:\*\sub\c.txt)", {Readable(R"(C:\data\sub\c.txt)"), Readable(R"(C:\other\sub\c.txt)")}},
      {R"(C:\d*\sub?\*.txt)", {Readable(R"(C:\data\sub2\c.txt)")}},
      {R"(C:\data\s*\deep\*)", {Readable(R"(C:\data\sub\deep\d.txt)")}},
      {R"(C:\data\*.none)", {}},
      {R"(C:\nowhere\*)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Run({c.pattern}), c.lines.empty() ? kStatusNotFound : kStatusSuccess);
    ASSERT_EQ(result_.requests.size(), 1u);
    EXPECT_EQ(result_.requests[0].kind, RequestKind::Pattern);
    EXPECT_EQ(Lines(result_), c.lines);
  }
  ASSERT_EQ(Run({R"(c:/data//s*/./deep/*)"}), kStatusSuccess);
  EXPECT_EQ(result_.requests[0].root, R"(C:\data)");
  EXPECT_EQ(result_.requests[0].resolvedPath, R"(C:\data)");
  EXPECT_EQ(result_.entries[0].size, 4u);
  // Listed entries carry the root's volume serial, the file id and no
  // link count.
  struct stat st;
  ASSERT_EQ(stat(Linux("data/sub/deep/d.txt").c_str(), &st), 0);
  EXPECT_EQ(result_.entries[0].fileId, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(result_.entries[0].volumeSerial, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(result_.entries[0].stat.linkCount, 0u);
  EXPECT_TRUE(result_.entries[0].stat.valid);
}

TEST_F(EnumerateTest, NamesWithSpacesAndNonAsciiLetters) {
  // "Données partagées\école primaire\Été 2024.txt" and "résumé final.doc".
  const std::string dir =
      "Donn\xc3\xa9"
      "es partag\xc3\xa9"
      "es";
  Dir(dir +
      "/\xc3\xa9"
      "cole primaire");
  WriteLinuxFile(dir +
                     "/\xc3\xa9"
                     "cole primaire/\xc3\x89t\xc3\xa9 2024.txt",
                 "x");
  WriteLinuxFile(dir + "/r\xc3\xa9sum\xc3\xa9 final.doc", "xy");
  const std::string c_dir = "C:\\" + dir;
  // 'É*' matches "école" without regard to case; '?' takes one letter of
  // two bytes.
  ASSERT_EQ(Run({c_dir + "\\\xc3\x89*\\*", c_dir + "\\r?sum? *"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{Readable(c_dir + "\\\xc3\xa9"
                                                       "cole primaire\\\xc3\x89t\xc3\xa9 2024.txt"),
                                      Readable(c_dir + "\\r\xc3\xa9sum\xc3\xa9 final.doc")}));
  EXPECT_EQ(result_.requests[0].entryCount, 1u);
  EXPECT_EQ(result_.requests[1].entryCount, 1u);
  EXPECT_EQ(result_.totalBytes, 3u);
}

TEST_F(EnumerateTest, DeepTreesAndTheDepthLimit) {
  std::string relative = "data";
  std::string path = R"(C:\data)";
  std::vector<std::string> expected;
  for (int level = 1; level <= 40; ++level) {
    relative += "/level " + std::to_string(level);
    path += "\\level " + std::to_string(level);
    Dir(relative);
    WriteLinuxFile(relative + "/f.txt", std::string(static_cast<size_t>(level), 'x'));
    expected.push_back(Readable(path + "\\f.txt"));
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(Run({R"(C:\data\**)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), expected);
  EXPECT_EQ(result_.totalBytes, 40u * 41u / 2u);
  EXPECT_EQ(result_.limitReason, LimitReason::None);

  // Level 10 may be listed, level 11 may not.
  FileEnum::Limits limits = Unlimited();
  limits.maxDepth = 10;
  EXPECT_EQ(Run({R"(C:\data\**)"}, limits), kStatusTooBig);
  EXPECT_EQ(result_.limitReason, LimitReason::MaxDepth);
  EXPECT_EQ(result_.entries.size(), 10u);
  ASSERT_EQ(result_.requests.size(), 1u);
  EXPECT_EQ(result_.requests[0].entryCount, 10u);

  // With depth 0 the root is listed and its first sub-directory ends it.
  limits.maxDepth = 0;
  WriteLinuxFile("data/0 first.txt", "");
  EXPECT_EQ(Run({R"(C:\data\**)"}, limits), kStatusTooBig);
  EXPECT_EQ(result_.limitReason, LimitReason::MaxDepth);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Readable(R"(C:\data\0 first.txt)")}));

  // Anything above 256 acts as 256: a tree of 300 levels stops at 257.
  relative = "tall";
  for (int level = 1; level <= 300; ++level) {
    relative += "/d";
    Dir(relative);
  }
  limits.maxDepth = 100000;
  EXPECT_EQ(Run({R"(C:\tall\**)"}, limits), kStatusTooBig);
  EXPECT_EQ(result_.limitReason, LimitReason::MaxDepth);
}

TEST_F(EnumerateTest, WideDirectoriesTakeSeveralBatches) {
  Dir("wide");
  std::vector<std::string> expected;
  // About 300 KiB of records: several 64 KiB batches.
  for (int i = 0; i < 2500; ++i) {
    const std::string name = "file number " + std::to_string(100000 + i) + ".dat";
    WriteLinuxFile("wide/" + name, "z");
    expected.push_back(Readable("C:\\wide\\" + name));
  }
  ASSERT_EQ(Run({R"(C:\wide\*.dat)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), expected);
  EXPECT_EQ(result_.fileCount, 2500u);
  // The same through the older records, on a file system without the
  // extended ones.
  winemu::ScopedApiFault no_extd("GetFileInformationByHandleEx", "FileIdExtdDirectoryRestartInfo",
                                 winemu::ERROR_INVALID_LEVEL);
  ASSERT_EQ(Run({R"(C:\wide\*.dat)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), expected);
  EXPECT_NE(result_.entries[0].fileId, 0u);
}

TEST_F(EnumerateTest, LinksJunctionsAndLoopsAreReportedNotFollowed) {
  MakeData();
  Dir("elsewhere");
  WriteLinuxFile("elsewhere/secret.txt", "s");
  std::filesystem::create_symlink(Linux("data/a.txt"), Linux("data/sub/to a"));
  std::filesystem::create_directory_symlink(Linux("elsewhere"), Linux("data/sub/to elsewhere"));
  std::filesystem::create_directory_symlink(Linux("data"), Linux("data/sub/loop"));
  std::filesystem::create_symlink(Linux("data/gone"), Linux("data/sub/dangling"));
  // A junction, a WSL link, an app-execution link, a deduplicated file.
  Dir("data/sub/junction");
  std::vector<uint8_t> junction(8);
  const WString target = u"\\??\\C:\\elsewhere";
  winemu::REPARSE_NAMES names;
  names.SubstituteNameLength = static_cast<uint16_t>(target.size() * 2);
  names.PrintNameOffset = names.SubstituteNameLength;
  std::memcpy(junction.data(), &names, sizeof(names));
  const auto* bytes = reinterpret_cast<const uint8_t*>(target.data());
  junction.insert(junction.end(), bytes, bytes + target.size() * 2);
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\data\\sub\\junction",
                                         winemu::IO_REPARSE_TAG_MOUNT_POINT, junction.data(),
                                         static_cast<DWORD>(junction.size())));
  // A volume mount point: a junction whose target names a volume.
  Dir("data/sub/volume");
  std::vector<uint8_t> mount(8);
  const WString volume = u"\\??\\Volume{0b2c5d1e-0000-4000-8000-000000000001}\\";
  winemu::REPARSE_NAMES volume_names;
  volume_names.SubstituteNameLength = static_cast<uint16_t>(volume.size() * 2);
  volume_names.PrintNameOffset = volume_names.SubstituteNameLength;
  std::memcpy(mount.data(), &volume_names, sizeof(volume_names));
  const auto* volume_bytes = reinterpret_cast<const uint8_t*>(volume.data());
  mount.insert(mount.end(), volume_bytes, volume_bytes + volume.size() * 2);
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\data\\sub\\volume",
                                         winemu::IO_REPARSE_TAG_MOUNT_POINT, mount.data(),
                                         static_cast<DWORD>(mount.size())));
  WriteLinuxFile("data/sub/wsl", "");
  const std::vector<uint8_t> wsl = {'/', 'm', 'n', 't', 0, 0, 1, 0};
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\data\\sub\\wsl", winemu::IO_REPARSE_TAG_LX_SYMLINK,
                                         wsl.data(), static_cast<DWORD>(wsl.size())));
  WriteLinuxFile("data/sub/app", "");
  ASSERT_TRUE(winemu::SetTestReparseData(u"C:\\data\\sub\\app", winemu::IO_REPARSE_TAG_APPEXECLINK,
                                         wsl.data(), static_cast<DWORD>(wsl.size())));
  WriteLinuxFile("data/sub/dedup.bin", "dedup");
  ASSERT_TRUE(winemu::SetTestFileAttributes(
      u"C:\\data\\sub\\dedup.bin", winemu::FILE_ATTRIBUTE_ARCHIVE, winemu::IO_REPARSE_TAG_DEDUP));

  ASSERT_EQ(Run({R"(C:\data\**)"}), kStatusSuccess);
  EXPECT_EQ(
      Lines(result_),
      (std::vector<std::string>{
          Readable(R"(C:\data\B.log)"), Readable(R"(C:\data\a.txt)"),
          R"(C:\data\sub\app 3 reparse point 0x8000001B)", Readable(R"(C:\data\sub\c.txt)"),
          R"(C:\data\sub\dangling 1)", Readable(R"(C:\data\sub\dedup.bin)"),
          Readable(R"(C:\data\sub\deep\d.txt)"), R"(C:\data\sub\junction 2 junction)",
          R"(C:\data\sub\loop 1)", R"(C:\data\sub\to a 1)", R"(C:\data\sub\to elsewhere 1)",
          R"(C:\data\sub\volume 2 volume mount point)", R"(C:\data\sub\wsl 1 WSL symbolic link)"}));
  for (const auto& e : result_.entries) {
    SCOPED_TRACE(e.path);
    if (e.path == R"(C:\data\sub\to elsewhere)" || e.path == R"(C:\data\sub\junction)") {
      EXPECT_EQ(e.target, R"(C:\elsewhere)");
    }
    if (e.path == R"(C:\data\sub\wsl)") {
      EXPECT_EQ(e.target, "");
    }
    if (e.status != EntryStatus::Readable) {
      EXPECT_EQ(e.size, 0u);
    }
  }
  // A pattern that asks for directories still reports links.
  ASSERT_EQ(Run({R"(C:\data\sub\*\)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{R"(C:\data\sub\dangling 1)", Hint(R"(C:\data\sub\deep)"),
                                      R"(C:\data\sub\junction 2 junction)", R"(C:\data\sub\loop 1)",
                                      R"(C:\data\sub\to a 1)", R"(C:\data\sub\to elsewhere 1)",
                                      R"(C:\data\sub\volume 2 volume mount point)",
                                      R"(C:\data\sub\wsl 1 WSL symbolic link)"}));
  // A link at the root of a pattern is followed.
  ASSERT_EQ(Run({R"(C:\data\sub\to elsewhere\*)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{Readable(R"(C:\data\sub\to elsewhere\secret.txt)")}));
  EXPECT_EQ(result_.requests[0].resolvedPath, R"(C:\elsewhere)");
  EXPECT_EQ(FileEnum::ResolveEntryPath(result_.requests[0], result_.entries[0].path),
            R"(C:\elsewhere\secret.txt)");
}

TEST_F(EnumerateTest, CloudPlaceholdersAndSystemFiles) {
  Dir("data/cloud dir");
  WriteLinuxFile("data/cloud dir/inside.txt", "");
  WriteLinuxFile("data/cloud.docx", "0123456789");
  WriteLinuxFile("pagefile.sys", "p");
  WriteLinuxFile("HIBERFIL.SYS", "h");
  WriteLinuxFile("other.sys", "o");
  WriteLinuxFile("data/pagefile.sys", "p");
  ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\data\\cloud.docx",
                                            winemu::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS,
                                            winemu::IO_REPARSE_TAG_CLOUD | 0x3000));
  ASSERT_TRUE(
      winemu::SetTestFileAttributes(u"C:\\data\\cloud dir", winemu::FILE_ATTRIBUTE_OFFLINE, 0));
  ASSERT_EQ(Run({R"(C:\data\**)", R"(C:\*.sys)", R"(C:\pagefile.sys)", R"(C:\data\cloud.docx)"}),
            kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{
                R"(C:\data\cloud dir 3 cloud directory)", R"(C:\data\cloud.docx 3 cloud file)",
                Readable(R"(C:\data\pagefile.sys)"),
                // Only in a volume's root is it the system's.
                R"(C:\HIBERFIL.SYS 3 Windows system file)", Readable(R"(C:\other.sys)"),
                // Named on its own it is an ordinary file, and as a readable
                // entry it takes the place of the second request's problem
                // entry for the same file. The cloud file stays reported
                // once, in the first request.
                Readable(R"(C:\pagefile.sys)")}));
  ASSERT_EQ(result_.requests.size(), 4u);
  EXPECT_EQ(result_.requests[0].entryCount, 3u);
  EXPECT_EQ(result_.requests[1].entryCount, 2u);
  EXPECT_EQ(result_.requests[2].entryCount, 1u);
  EXPECT_EQ(result_.requests[3].entryCount, 0u);
  EXPECT_EQ(result_.requests[3].kind, RequestKind::File);
}

TEST_F(EnumerateTest, DuplicatesAreReportedOnceAndProblemsGiveWayToReadableEntries) {
  MakeData();
  ASSERT_EQ(Run({R"(C:\data\a.txt)", R"(C:\data\A.*)", R"(C:\data\*.txt)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Readable(R"(C:\data\a.txt)")}));
  ASSERT_EQ(result_.requests.size(), 3u);
  EXPECT_EQ(result_.requests[0].entryCount, 1u);
  EXPECT_EQ(result_.requests[1].entryCount, 0u);
  EXPECT_EQ(result_.requests[2].entryCount, 0u);
  EXPECT_EQ(result_.fileCount, 1u);

  // Two files whose names differ only in case (the directory tells them
  // apart) are two entries, even though their paths match without case.
  WriteLinuxFile("data/A.txt", "other");
  ASSERT_EQ(Run({R"(C:\data\a.txt)", R"(C:\data\*.txt)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{Readable(R"(C:\data\a.txt)"), Readable(R"(C:\data\A.txt)")}));
  EXPECT_EQ(result_.requests[1].entryCount, 1u);
  std::filesystem::remove(Linux("data/A.txt"));

  // A file the first pattern could not open (denied to a standard user) is
  // found readable by a later walk of its directory: it moves there.
  WriteLinuxFile("data/secret.txt", "top");
  tktest::DenyEveryone(u"C:\\data\\secret.txt");
  winemu::ScopedAccessCheck check(true);
  winemu::ScopedProcessIdentity user(winemu::StandardUserIdentity(1000));
  ASSERT_EQ(Run({R"(C:\data\secret.txt)", R"(C:\data\B.log)", R"(C:\data\s*.txt)"}),
            kStatusSuccess);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Readable(R"(C:\data\B.log)"),
                                                      Readable(R"(C:\data\secret.txt)")}));
  EXPECT_EQ(result_.requests[0].kind, RequestKind::File);
  EXPECT_EQ(result_.requests[0].entryCount, 0u);
  EXPECT_EQ(result_.requests[1].entryCount, 1u);
  EXPECT_EQ(result_.requests[2].entryCount, 1u);
  // Alone, the named file is a problem entry with the system's text.
  ASSERT_EQ(Run({R"(C:\data\secret.txt)"}), kStatusSuccess);
  ASSERT_EQ(result_.entries.size(), 1u);
  EXPECT_EQ(result_.entries[0].status, EntryStatus::PermissionDenied);
  EXPECT_EQ(result_.entries[0].win32Error, winemu::ERROR_ACCESS_DENIED);
  EXPECT_EQ(result_.entries[0].reason, "Access is denied");
  EXPECT_FALSE(result_.entries[0].stat.valid);
}

TEST_F(EnumerateTest, DirectoriesThatCannotBeListedGetOneEntry) {
  MakeData();
  Dir("data/locked");
  WriteLinuxFile("data/locked/hidden.txt", "");
  Dir("other");
  tktest::DenyEveryone(u"C:\\data\\locked");
  tktest::DenyEveryone(u"C:\\other");
  winemu::ScopedAccessCheck check(true);
  winemu::ScopedProcessIdentity user(winemu::StandardUserIdentity(1000));
  ASSERT_EQ(Run({R"(C:\data\**)", R"(C:\other\*)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{
                Readable(R"(C:\data\B.log)"), Readable(R"(C:\data\a.txt)"),
                R"(C:\data\locked 4 Access is denied)", Readable(R"(C:\data\sub\c.txt)"),
                Readable(R"(C:\data\sub\deep\d.txt)"), R"(C:\other 4 Access is denied)"}));
  const FileEnum::Entry& locked = result_.entries[2];
  EXPECT_EQ(locked.win32Error, winemu::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(locked.stat.valid);  // the listing's facts
  EXPECT_EQ(locked.stat.mode, FileEnum::kStatModeDirectory);
  EXPECT_FALSE(result_.entries[5].stat.valid);  // a root has none
}

TEST_F(EnumerateTest, FilesAndTotalBytesLimits) {
  Dir("many");
  for (int i = 0; i < 25; ++i) WriteLinuxFile("many/f" + std::to_string(10 + i), "0123456789");
  FileEnum::Limits limits = Unlimited();
  limits.maxFiles = 10;
  EXPECT_EQ(Run({R"(C:\many\*)"}, limits), kStatusTooBig);
  EXPECT_EQ(result_.limitReason, LimitReason::MaxFiles);
  EXPECT_EQ(result_.entries.size(), 10u);
  EXPECT_EQ(result_.requests[0].entryCount, 10u);
  EXPECT_EQ(result_.entries.back().path, R"(C:\many\f19)");

  // Bytes: 35 allow three files of 10; problem entries take none.
  limits = Unlimited();
  limits.maxTotalBytes = 35;
  EXPECT_EQ(Run({R"(C:\many\*)"}, limits), kStatusTooBig);
  EXPECT_EQ(result_.limitReason, LimitReason::MaxTotalBytes);
  EXPECT_EQ(result_.fileCount, 3u);
  EXPECT_EQ(result_.totalBytes, 30u);
  limits.maxTotalBytes = 250;
  Dir("many/zz dir");
  EXPECT_EQ(Run({R"(C:\many\*)"}, limits), kStatusSuccess);
  EXPECT_EQ(result_.entries.size(), 26u);

  // Problem entries count against the number of entries.
  limits = Unlimited();
  limits.maxFiles = 1;
  EXPECT_EQ(Run({R"(C:\many)", R"(C:\many\f10)"}, limits), kStatusTooBig);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Hint(R"(C:\many)")}));
  EXPECT_EQ(result_.requests.size(), 2u);
}

TEST_F(EnumerateTest, CancellationAndExceptionsEndTheWalkKeepingWhatWasFound) {
  MakeData();
  int calls = 0;
  // Before the pattern, at the listing of C:\data, then before each name
  // in listing order (".", "..", "a.txt", "B.log", ...): the sixth call
  // comes before B.log.
  EXPECT_EQ(Run({R"(C:\data\*)", R"(C:\data\sub\*)"}, Unlimited(),
                [&] { return ++calls == 6 ? kStatusCanceled : kStatusSuccess; }),
            kStatusCanceled);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Readable(R"(C:\data\a.txt)")}));
  ASSERT_EQ(result_.requests.size(), 1u);
  EXPECT_EQ(result_.requests[0].entryCount, 1u);

  // Before the second pattern: it gets no request.
  calls = 0;
  EXPECT_EQ(Run({R"(C:\data\a.txt)", R"(C:\data\B.log)"}, Unlimited(),
                [&] { return ++calls == 2 ? kStatusShuttingDown : kStatusSuccess; }),
            kStatusShuttingDown);
  EXPECT_EQ(result_.requests.size(), 1u);
  EXPECT_EQ(result_.entries.size(), 1u);

  calls = 0;
  EXPECT_EQ(Run({R"(C:\data\*)"}, Unlimited(),
                [&]() -> NimboStatus {
                  if (++calls == 6) throw std::bad_alloc();
                  return kStatusSuccess;
                }),
            kStatusOutOfMemory);
  EXPECT_EQ(result_.entries.size(), 1u);
  EXPECT_EQ(result_.requests.size(), 1u);
  calls = 0;
  EXPECT_EQ(Run({R"(C:\data\*)"}, Unlimited(),
                [&]() -> NimboStatus {
                  if (++calls == 1) throw std::runtime_error("boom");
                  return kStatusSuccess;
                }),
            kStatusUnknownExceptionOccurred);
  EXPECT_TRUE(result_.requests.empty());
}

TEST_F(EnumerateTest, UnexpectedEndsAreTracedAndExpectedOnesAreNot) {
  MakeData();
  tktest::LogCapture log;
  EXPECT_EQ(Run({R"(C:\data\*)"}, Unlimited(), [] { return kStatusCanceled; }), kStatusCanceled);
  EXPECT_EQ(Run({R"(C:\nowhere)"}), kStatusNotFound);
  EXPECT_EQ(Run({R"(C:\a\..)"}), kStatusInvalidInput);
  FileEnum::Limits limits = Unlimited();
  limits.maxFiles = 0;
  EXPECT_EQ(Run({R"(C:\data\*)"}, limits), kStatusTooBig);
  EXPECT_EQ(log.Count(kLogTrace, "Return status"), 0u);
  EXPECT_EQ(Run({R"(C:\data\*)"}, Unlimited(), []() -> NimboStatus { throw std::bad_alloc(); }),
            kStatusOutOfMemory);
  EXPECT_EQ(log.Count(kLogTrace, "Enumerate:"), 1u);
  EXPECT_EQ(log.Count(kLogTrace, "Return status (Out of memory)"), 1u);
}

TEST_F(EnumerateTest, ObjectsThatChangeDuringTheWalk) {
  MakeData();
  Dir("data/vanishing");
  WriteLinuxFile("data/vanishing/v.txt", "");
  Dir("elsewhere");
  WriteLinuxFile("elsewhere/e.txt", "");
  int calls = 0;
  // Once C:\data has been read, "sub" is replaced by another directory,
  // "vanishing" goes away and "empty" becomes a link: none is entered.
  const auto change = [&] {
    if (++calls == 3) {
      std::filesystem::rename(Linux("data/sub"), Linux("moved sub"));
      Dir("data/sub");
      WriteLinuxFile("data/sub/new.txt", "");
      std::filesystem::remove_all(Linux("data/vanishing"));
      std::filesystem::remove(Linux("data/empty"));
      std::filesystem::create_directory_symlink(Linux("elsewhere"), Linux("data/empty"));
    }
    return kStatusSuccess;
  };
  ASSERT_EQ(Run({R"(C:\data\**)"}, Unlimited(), change), kStatusSuccess);
  EXPECT_EQ(Lines(result_),
            (std::vector<std::string>{Readable(R"(C:\data\B.log)"), Readable(R"(C:\data\a.txt)"),
                                      R"(C:\data\empty 5 changed during enumeration)",
                                      R"(C:\data\sub 5 changed during enumeration)"}));
  EXPECT_EQ(result_.entries[2].win32Error, 0u);
  EXPECT_FALSE(result_.entries[2].stat.valid);
}

TEST_F(EnumerateTest, FixedComponentsAreOpenedWhenTheDirectoryIgnoresCase) {
  MakeData();
  Dir("other/Sub");
  WriteLinuxFile("other/Sub/c.txt", "");
  // Every Linux directory tells names apart by case, so a fixed component
  // is matched in the listing without regard to case...
  ASSERT_EQ(Run({R"(C:\*\SUB\c.txt)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Readable(R"(C:\data\sub\c.txt)"),
                                                      Readable(R"(C:\other\Sub\c.txt)")}));
  // ... while on a directory that does not tell them apart it is opened by
  // name, and reported under the name it has on disk.
  winemu::ScopedApiFault insensitive("GetFileInformationByHandleEx", "FileCaseSensitiveInfo",
                                     winemu::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Run({R"(C:\*\Sub\c.txt)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Readable(R"(C:\other\Sub\c.txt)")}));
  ASSERT_EQ(Run({R"(C:\*\sub\*\)"}), kStatusSuccess);
  EXPECT_EQ(Lines(result_), (std::vector<std::string>{Hint(R"(C:\data\sub\deep)")}));
}

TEST_F(EnumerateTest, RunningOutOfHandlesEndsTheWalkIncomplete) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers tell readable memory by writing it to a pipe: without
  // descriptors left, every type check of theirs fails.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  std::string relative = "deep";
  for (int level = 0; level < 64; ++level) {
    relative += "/d";
    Dir(relative);
  }
  // In a child process (started afresh, not forked from this one with its
  // threads): it lowers its own limit of open descriptors so that the walk
  // runs out of them on its way down.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit before = limit;
        // Descriptors are handed out lowest first: with the limit a few
        // above the number open, only a few are left.
        int open_now = 0;
        for ([[maybe_unused]] const auto& fd :
             std::filesystem::directory_iterator("/proc/self/fd")) {
          ++open_now;
        }
        limit.rlim_cur = static_cast<rlim_t>(open_now + 16);
        setrlimit(RLIMIT_NOFILE, &limit);
        FileEnum::Result result;
        const NimboStatus status =
            FileEnum::EnumeratePaths({R"(C:\deep\**)"}, Unlimited(), {}, result);
        const bool incomplete = status == kStatusIncompleteResult && result.requests.size() == 1;
        // The child ran the fixture's set-up of its own, and _exit runs no
        // tear-down: it removes its sandbox itself, with its descriptors back.
        setrlimit(RLIMIT_NOFILE, &before);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        _exit(incomplete ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ResolveEntryPathTest, RebasesOntoTheResolvedPath) {
  FileEnum::Request file;
  file.kind = RequestKind::File;
  file.root = R"(C:\link)";
  file.resolvedPath = R"(C:\real\x.txt)";
  EXPECT_EQ(FileEnum::ResolveEntryPath(file, R"(C:\link)"), R"(C:\real\x.txt)");
  file.resolvedPath.clear();
  EXPECT_EQ(FileEnum::ResolveEntryPath(file, R"(C:\link)"), R"(C:\link)");

  struct Case {
    std::string root;
    std::string resolved;
    std::string entry;
    std::string expected;
  } cases[] = {
      {R"(C:\a)", R"(D:\b)", R"(C:\a\x\y)", R"(D:\b\x\y)"},
      {R"(C:\a)", R"(D:\b\)", R"(C:\a\x)", R"(D:\b\x)"},
      {R"(C:\)", R"(D:\mnt)", R"(C:\x)", R"(D:\mnt\x)"},
      {R"(C:\a)", "", R"(C:\a\x)", R"(C:\a\x)"},
      {R"(C:\a)", R"(D:\b)", R"(C:\ab\x)", R"(C:\ab\x)"},
      {R"(C:\a)", R"(D:\b)", R"(C:\a)", R"(C:\a)"},
      {R"(C:\a)", R"(D:\b)", R"(C:\A\x)", R"(C:\A\x)"},
      {R"(C:\a)", R"(D:\b)", R"(C:\a/x)", R"(D:\b\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    FileEnum::Request walk;
    walk.kind = RequestKind::Pattern;
    walk.root = c.root;
    walk.resolvedPath = c.resolved;
    EXPECT_EQ(FileEnum::ResolveEntryPath(walk, c.entry), c.expected);
  }
  EXPECT_EQ(FileEnum::ReparseTagText(0x8000001B), "reparse point 0x8000001B");
  EXPECT_EQ(FileEnum::ReparseTagText(0x17), "reparse point 0x00000017");
}

}  // namespace
