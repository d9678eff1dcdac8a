// The entry opener on real trees: what a walk found is opened and proven to
// be the same object, and every way the tree can change in between (a file
// deleted, replaced, locked, denied, a directory swapped for a link) gives
// its outcome.
#include "platform/paths/entry_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/files/platform_file.h"
#include "platform/paths/access_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/process_trust.h"

namespace {

using EntryOpener::OpenOutcome;
using FileEnum::EntryStatus;
using FileEnum::RequestKind;

FileEnum::Limits Unlimited() {
  FileEnum::Limits limits;
  limits.maxFiles = 100000;
  limits.maxTotalBytes = UINT64_MAX;
  limits.maxDepth = 256;
  return limits;
}

class EntryOpenerTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/data/sub");
    WriteLinuxFile("data/a.txt", "alpha");
    WriteLinuxFile("data/sub/c.txt", "charlie");
  }
  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }

  // Enumerates one pattern; the request and its entry at `path`.
  void Find(const std::string& pattern, const std::string& path) {
    ASSERT_EQ(FileEnum::EnumeratePaths({pattern}, Unlimited(), {}, result_), kStatusSuccess);
    ASSERT_EQ(result_.requests.size(), 1u);
    for (const auto& e : result_.entries) {
      if (e.path == path) {
        entry_ = e;
        return;
      }
    }
    FAIL() << path << " not found";
  }
  // Opens the entry found; the text read when it opened.
  std::string OpenFound(OpenOutcome expected, uint32_t expected_error = 0) {
    Vantrell::File file;
    OpenOutcome outcome = OpenOutcome::Opened;
    uint32_t error = 77;
    EXPECT_EQ(EntryOpener::Open(result_.requests[0], entry_, file, outcome, error), kStatusSuccess);
    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(error, expected_error);
    if (outcome != OpenOutcome::Opened) {
      EXPECT_FALSE(file.IsOpen());
      return {};
    }
    char buffer[64];
    const int64_t n = file.Read(buffer, sizeof(buffer), true);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  FileEnum::Result result_;
  FileEnum::Entry entry_;
};

TEST_F(EntryOpenerTest, OpensWhatTheWalkFound) {
  Find(R"(C:\data\**)", R"(C:\data\sub\c.txt)");
  EXPECT_EQ(OpenFound(OpenOutcome::Opened), "charlie");
  Find(R"(C:\data\a.txt)", R"(C:\data\a.txt)");
  EXPECT_EQ(result_.requests[0].kind, RequestKind::File);
  EXPECT_EQ(OpenFound(OpenOutcome::Opened), "alpha");

  // The ordinary open takes an opportunistic lock; a file object that held
  // another file lets it go.
  Vantrell::File file;
  ASSERT_EQ(file.Open(u"C:\\data\\sub\\c.txt", FileAccessKind::Read, false,
                      PlatformFile::DefaultShareMode, false),
            kStatusSuccess);
  OpenOutcome outcome;
  uint32_t error = 0;
  ASSERT_EQ(EntryOpener::Open(result_.requests[0], entry_, file, outcome, error), kStatusSuccess);
  ASSERT_EQ(outcome, OpenOutcome::Opened);
  EXPECT_TRUE(file.oplock.held);
  char buffer[16];
  EXPECT_EQ(file.Read(buffer, sizeof(buffer), true), 5);
}

TEST_F(EntryOpenerTest, EntriesThatDoNotBelongToTheRequestAreRefused) {
  FileEnum::Request walk;
  walk.kind = RequestKind::Pattern;
  walk.root = R"(C:\data)";
  FileEnum::Request named;
  named.kind = RequestKind::File;
  named.root = R"(C:\data\a.txt)";
  struct Case {
    const FileEnum::Request* request;
    std::string path;
    EntryStatus status;
    NimboStatus expected;
  } cases[] = {
      {&walk, R"(C:\data\a.txt)", EntryStatus::Symlink, kStatusInvalidParameter},
      {&walk, R"(C:\data\a.txt)", EntryStatus::PermissionDenied, kStatusInvalidParameter},
      {&named, R"(C:\DATA\A.TXT)", EntryStatus::Readable, kStatusInvalidParameter},
      {&walk, R"(C:\database\x)", EntryStatus::Readable, kStatusInvalidParameter},
      {&walk, R"(C:\data\)", EntryStatus::Readable, kStatusInvalidParameter},
      {&walk, R"(C:\data\.\a.txt)", EntryStatus::Readable, kStatusInvalidParameter},
      {&walk, R"(C:\data\sub\..\a.txt)", EntryStatus::Readable, kStatusInvalidParameter},
      {&walk, R"(C:\data)", EntryStatus::Readable, kStatusInvalidParameter},
      {&walk, "C:\\data\\\xff.txt", EntryStatus::Readable, kStatusInvalidInput},
  };
  tktest::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log.Clear();
    FileEnum::Entry e;
    e.path = c.path;
    e.status = c.status;
    Vantrell::File file;
    OpenOutcome outcome = OpenOutcome::Opened;
    uint32_t error = 9;
    EXPECT_EQ(EntryOpener::Open(*c.request, e, file, outcome, error), c.expected);
    EXPECT_EQ(outcome, OpenOutcome::Error);
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(log.Count(kLogTrace, std::string("EntryOpener:")), 1u);
    EXPECT_EQ(log.Count(kLogTrace,
                        std::string("Return status (") + NimboStatusToString(c.expected) + ")"),
              1u);
  }
  // Below the root, a name at any depth is fine.
  FileEnum::Entry e;
  e.path = R"(C:\data\sub\c.txt)";
  Vantrell::File file;
  OpenOutcome outcome;
  uint32_t error = 0;
  EXPECT_EQ(EntryOpener::Open(walk, e, file, outcome, error), kStatusSuccess);
  EXPECT_EQ(outcome, OpenOutcome::Opened);

  struct Under {
    std::string root;
    std::string path;
    bool under;
  } unders[] = {
      {R"(C:\a)", R"(C:\a\b\x)", true},   {R"(C:\)", R"(C:\x)", true},
      {R"(C:\a)", R"(C:\ab\x)", false},   {R"(C:\a)", R"(C:\a\)", false},
      {R"(C:\a)", R"(C:\a\\x)", false},   {R"(C:\a)", R"(C:\a/x)", false},
      {R"(C:\a)", R"(C:\a\x\..)", false}, {R"(C:\)", R"(C:\)", false},
  };
  for (const auto& u : unders) {
    EXPECT_EQ(EntryOpener::IsStrictlyUnder(u.root, u.path), u.under) << u.root << " " << u.path;
  }
}

TEST_F(EntryOpenerTest, ChangesAfterTheWalkGiveTheirOutcomes) {
  // Deleted.
  Find(R"(C:\data\*.txt)", R"(C:\data\a.txt)");
  std::filesystem::remove(Linux("data/a.txt"));
  OpenFound(OpenOutcome::Removed, winemu::ERROR_FILE_NOT_FOUND);

  // Replaced by another file of the same name.
  WriteLinuxFile("data/a.txt", "alpha");
  Find(R"(C:\data\*.txt)", R"(C:\data\a.txt)");
  WriteLinuxFile("data/new.txt", "impostor");
  std::filesystem::rename(Linux("data/new.txt"), Linux("data/a.txt"));
  OpenFound(OpenOutcome::Replaced);

  // Turned into a directory.
  Find(R"(C:\data\*.txt)", R"(C:\data\a.txt)");
  std::filesystem::remove(Linux("data/a.txt"));
  std::filesystem::create_directory(Linux("data/a.txt"));
  OpenFound(OpenOutcome::Replaced);
  std::filesystem::remove(Linux("data/a.txt"));

  // Turned into a link to the very same file: a walk never reads links.
  WriteLinuxFile("data/a.txt", "alpha");
  Find(R"(C:\data\*.txt)", R"(C:\data\a.txt)");
  std::filesystem::rename(Linux("data/a.txt"), Linux("a moved.txt"));
  std::filesystem::create_symlink(Linux("a moved.txt"), Linux("data/a.txt"));
  OpenFound(OpenOutcome::Replaced);

  // A directory on the path swapped for a link to where it went: the same
  // file, but its final path no longer lies below the resolved root.
  Find(R"(C:\data\**)", R"(C:\data\sub\c.txt)");
  std::filesystem::rename(Linux("data/sub"), Linux("elsewhere"));
  std::filesystem::create_directory_symlink(Linux("elsewhere"), Linux("data/sub"));
  OpenFound(OpenOutcome::Replaced);
}

TEST_F(EntryOpenerTest, LockedAndDeniedFiles) {
  Find(R"(C:\data\*)", R"(C:\data\a.txt)");
  {
    // Held open without read sharing by another opener.
    winemu::ScopedHandle holder(winemu::CreateFileW(u"C:\\data\\a.txt", winemu::GENERIC_READ, 0,
                                                    nullptr, winemu::OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    OpenFound(OpenOutcome::Locked);
  }
  tktest::DenyEveryone(u"C:\\data\\a.txt");
  winemu::ScopedAccessCheck check(true);
  winemu::ScopedProcessIdentity user(winemu::StandardUserIdentity(1000));
  // The listing shows the file; the service account may not read it.
  Find(R"(C:\data\*)", R"(C:\data\a.txt)");
  EXPECT_EQ(entry_.status, EntryStatus::Readable);
  OpenFound(OpenOutcome::PermissionDenied, winemu::ERROR_ACCESS_DENIED);
}

TEST_F(EntryOpenerTest, DeduplicatedFilesAndNamedLinksAreOpenedDirectly) {
  WriteLinuxFile("data/dedup.bin", "deduplicated");
  ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\data\\dedup.bin", winemu::FILE_ATTRIBUTE_ARCHIVE,
                                            winemu::IO_REPARSE_TAG_DEDUP));
  Find(R"(C:\data\*.bin)", R"(C:\data\dedup.bin)");
  ASSERT_EQ(entry_.status, EntryStatus::Readable);
  Vantrell::File file;
  OpenOutcome outcome;
  uint32_t error = 0;
  ASSERT_EQ(EntryOpener::Open(result_.requests[0], entry_, file, outcome, error), kStatusSuccess);
  ASSERT_EQ(outcome, OpenOutcome::Opened);
  EXPECT_FALSE(file.oplock.held);
  char buffer[32];
  EXPECT_EQ(file.Read(buffer, sizeof(buffer), true), 12);
  file.Close();

  // A deduplicated file replaced by another one is caught on the direct
  // path as well.
  WriteLinuxFile("data/other.bin", "other");
  std::filesystem::rename(Linux("data/other.bin"), Linux("data/dedup.bin"));
  ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\data\\dedup.bin", winemu::FILE_ATTRIBUTE_ARCHIVE,
                                            winemu::IO_REPARSE_TAG_DEDUP));
  OpenFound(OpenOutcome::Replaced);

  // A file request for a symbolic link opens and verifies its target.
  std::filesystem::create_symlink(Linux("data/a.txt"), Linux("data/link to a"));
  Find(R"(C:\data\link to a)", R"(C:\data\link to a)");
  EXPECT_EQ(OpenFound(OpenOutcome::Opened), "alpha");
  // Once the link leads to another file, it is no longer what was found.
  std::filesystem::remove(Linux("data/link to a"));
  std::filesystem::create_symlink(Linux("data/sub/c.txt"), Linux("data/link to a"));
  OpenFound(OpenOutcome::Replaced);
  // Or to nothing at all.
  std::filesystem::remove(Linux("data/link to a"));
  std::filesystem::create_symlink(Linux("data/gone"), Linux("data/link to a"));
  OpenFound(OpenOutcome::Removed, winemu::ERROR_FILE_NOT_FOUND);
}

TEST_F(EntryOpenerTest, TheTrackingLogIsNeverOpened) {
  std::filesystem::create_directories(Linux("System Volume Information"));
  WriteLinuxFile("System Volume Information/tracking.log", "busy");
  Find(R"(C:\System Volume Information\*)", R"(C:\System Volume Information\tracking.log)");
  OpenFound(OpenOutcome::Error);
}

}  // namespace
