// Operations on whole files by path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "document/buffer.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/files/foreign_holder.h"

namespace {

using Vantrell::File;

class WholeFileTest : public tktest::SandboxFixture {};

// The limit is inclusive: 5 bytes are too many for 4 and fit into 5. The zero byte is added on
// top, which gives 6.
TEST_F(WholeFileTest, ReadWholeFileAtAndOnePastTheLimit) {
  WriteLinuxFile("five", "abcde");
  Buffer out;
  EXPECT_EQ(File::ReadWholeFile(u"C:\\five", out, false, 4), kStatusTooBig);
  ASSERT_EQ(File::ReadWholeFile(u"C:\\five", out, false, 5), kStatusSuccess);
  EXPECT_EQ(out.View(), "abcde");
  ASSERT_EQ(File::ReadWholeFile(u"C:\\five", out, true, 1073741824), kStatusSuccess);
  ASSERT_EQ(out.Size(), 6u);
  EXPECT_EQ(out.Data()[5], 0);
  EXPECT_EQ(File::ReadWholeFile(u"C:\\none", out, false, 10), kStatusNotFound);
  // The read shares reading and deleting: a writer that does not share
  // reading keeps it out.
  winemu::ForeignFileHolder holder(u"C:\\five", winemu::FILE_GENERIC_WRITE, 0);
  // The limit of 10 would be ample for these 5 bytes, so the other process's handle is the only
  // thing in the way.
  EXPECT_EQ(File::ReadWholeFile(u"C:\\five", out, false, 10), kStatusSharingViolationEncountered);
}

// Three kinds of taken name are tried: a file, a link to a file and a link to nothing. All give
// kStatusAlreadyExists, and the file contents are compared afterwards because the status alone
// would not show a write that went through.
TEST_F(WholeFileTest, WriteWholeFileNeverWritesIntoWhatIsThere) {
  WriteLinuxFile("old", "untouched");
  EXPECT_EQ(File::WriteWholeFile(u"C:\\old", Buffer(std::string_view("new"))),
            kStatusAlreadyExists);
  EXPECT_EQ(ReadLinuxFile("old"), "untouched");
  // A link planted at the name is not followed, whatever it points to.
  std::filesystem::create_symlink(root_ + "/old", root_ + "/planted");
  EXPECT_EQ(File::WriteWholeFile(u"C:\\planted", Buffer(std::string_view("new"))),
            kStatusAlreadyExists);
  std::filesystem::create_symlink(root_ + "/target-that-is-not-there", root_ + "/dangling");
  EXPECT_EQ(File::WriteWholeFile(u"C:\\dangling", Buffer(std::string_view("new"))),
            kStatusAlreadyExists);
  // Creating through the dangling link would have made its target, so the target's absence shows
  // that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/target-that-is-not-there"));
  EXPECT_EQ(ReadLinuxFile("old"), "untouched");

  // An empty buffer still creates the file, with a length of 0.
  ASSERT_EQ(File::WriteWholeFile(u"C:\\empty", Buffer()), kStatusSuccess);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(root_ + "/empty"), 0u);
  ASSERT_EQ(File::WriteWholeFile(u"C:\\data", Buffer(std::string_view("payload"))), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("data"), "payload");
  // An absent folder is not created on the way.
  EXPECT_EQ(File::WriteWholeFile(u"C:\\nodir\\data", Buffer(std::string_view("x"))),
            kStatusNotFound);
}

TEST_F(WholeFileTest, MapReadOnlyCases) {
  WriteLinuxFile("data", "mapped!");
  WriteLinuxFile("empty", "");
  std::filesystem::create_directory(root_ + "/dir");
  std::filesystem::create_symlink(root_ + "/data", root_ + "/link");
  // This link has a relative target, the one before it an absolute one, so the chain link2 -> link
  // -> data covers both forms.
  std::filesystem::create_symlink("link", root_ + "/link2");
  const void* view = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(File::MapReadOnly(u"C:\\link2", &view, &size), kStatusSuccess);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::memcmp(view, "mapped!", 7), 0);
  // A view already in place is refused.
  EXPECT_EQ(File::MapReadOnly(u"C:\\data", &view, &size), kStatusInvalidParameter);
  // The handles behind the view were closed inside MapReadOnly, so unmapping is all that is left
  // to do.
  EXPECT_TRUE(winemu::UnmapViewOfFile(view));
  // Unmapping does not change the variable. Left as it was, it would make every row below fail
  // with kStatusInvalidParameter before its path was looked at.
  view = nullptr;

  struct Case {
    const char16_t* path;
    NimboStatus status;
  } cases[] = {
      {u"", kStatusInvalidParameter},
      {u"C:\\empty", kStatusInvalidParameter},
      {u"C:\\dir", kStatusInvalidType},
      {u"C:\\none", kStatusInvalidFile},
      {u"C:\\System Volume Information\\tracking.log", kStatusInvalidFile},
      {u"Z:\\dev\\null", kStatusInvalidType},
  };
  // Captures from the debug level, as that is where MapReadOnly reports a failure.
  tktest::LogCapture log(kLogDebug);
  for (const auto& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    EXPECT_EQ(File::MapReadOnly(c.path, &view, &size), c.status);
    // A failed call leaves the pointer null, which the next row depends on.
    EXPECT_EQ(view, nullptr);
  }
  // Exactly one line for each row, including those refused before the disk is touched.
  EXPECT_EQ(log.Count(kLogDebug, "Failed to map"), std::size(cases));
  EXPECT_EQ(File::MapReadOnly(u"C:\\data", nullptr, &size), kStatusInvalidParameter);
  EXPECT_EQ(File::MapReadOnly(u"C:\\data", &view, nullptr), kStatusInvalidParameter);

  // One byte above 1 GiB (a sparse file).
  WriteLinuxFile("big", "");
  // 1073741825 is the limit plus one. truncate only sets the length, so no gigabyte has to be
  // written.
  ASSERT_EQ(truncate((root_ + "/big").c_str(), 1073741825), 0);
  EXPECT_EQ(File::MapReadOnly(u"C:\\big", &view, &size), kStatusTooBig);
}

// A view read after another process cut its file says so once read; one
// whose file kept its pages does not.
TEST_F(WholeFileTest, AViewReadAfterAChildCutItsFileFailsWithTheInPageError) {
  // Asked for at run time because the cut must fall on a page border. Within the last page of a
  // file, the bytes past its end read as zeros without an error.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Three pages, so that a cut to one page leaves two whole pages of the view without a file
  // behind them.
  std::string pattern(3 * page, '\0');
  // Letters only, never a zero byte, so lost contents cannot pass for the pattern.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  struct Case {
    off_t cut_to;  // -1: not cut
    NimboStatus status;
  };
  const Case cases[] = {
      {-1, kStatusSuccess},
      {static_cast<off_t>(page), kStatusIOError},
      {0, kStatusIOError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_to);
    WriteLinuxFile("cut", pattern);
    const void* view = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(File::MapReadOnly(u"C:\\cut", &view, &size), kStatusSuccess);
    ASSERT_EQ(size, pattern.size());
    // Nothing has been read through the view yet, so this must be a success in every row.
    EXPECT_EQ(File::MappedViewStatus(view), kStatusSuccess);
    if (c.cut_to >= 0) {
      const std::string path = root_ + "/cut";
      // The cut is made by another process with a plain truncate, and its result comes back as the
      // exit code. Waiting for that process makes sure the file is short before the view is read.
      auto child =
          tktest::ForkedChild::Fork([&] { _exit(truncate(path.c_str(), c.cut_to) == 0 ? 0 : 1); });
      const auto exited = child.WaitForExit();
      ASSERT_TRUE(exited.has_value() && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0);
    }
    // Copying the view touches each of its pages, and this is what brings the error about. The
    // copy has to come before the last status check; the test also relies on it running to its
    // end.
    const std::string read(static_cast<const char*>(view), static_cast<size_t>(size));
    // For -1 the whole pattern must be intact, for a cut to one page only that page. For 0 the
    // comparison below is between two empty strings, and the status alone counts.
    const size_t kept = c.cut_to < 0 ? pattern.size() : static_cast<size_t>(c.cut_to);
    EXPECT_EQ(read.substr(0, kept), pattern.substr(0, kept));
    EXPECT_EQ(File::MappedViewStatus(view), c.status);
    EXPECT_TRUE(winemu::UnmapViewOfFile(view));
  }
}

// Covers both ends of the read-only case: the attribute is cleared so that the file can go, or it
// is restored when the file has to stay.
TEST_F(WholeFileTest, DeleteFileClearsReadOnlyAndPutsItBackOnFailure) {
  WriteLinuxFile("ro", "x");
  ASSERT_TRUE(winemu::SetFileAttributesW(u"C:\\ro", winemu::FILE_ATTRIBUTE_READONLY));
  tktest::LogCapture log(kLogDebug);
  EXPECT_EQ(File::DeleteFile(u"C:\\ro"), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/ro"));
  // One line, although the read-only file takes two tries.
  EXPECT_EQ(log.Count(kLogDebug, "Removing [C:\\ro]"), 1u);
  log.Clear();
  EXPECT_EQ(File::DeleteFile(u"C:\\ro"), kStatusNotFound);
  // An absent file is turned away before the line is logged.
  EXPECT_EQ(log.Count(kLogDebug, "Removing"), 0u);
  EXPECT_EQ(File::DeleteFile(u""), kStatusInvalidParameter);

  // A read-only file that another process holds without sharing deletion:
  // both attempts fail and the attribute is back.
  WriteLinuxFile("held", "x");
  ASSERT_TRUE(winemu::SetFileAttributesW(u"C:\\held", winemu::FILE_ATTRIBUTE_READONLY));
  winemu::ForeignFileHolder holder(u"C:\\held", winemu::FILE_GENERIC_READ, winemu::FILE_SHARE_READ);
  ASSERT_TRUE(holder.holds());
  EXPECT_EQ(File::DeleteFile(u"C:\\held"), kStatusIOError);
  // Compared as a whole value, not as a bit, so any other attribute picked up on the way would
  // show too.
  EXPECT_EQ(winemu::GetFileAttributesW(u"C:\\held"), winemu::FILE_ATTRIBUTE_READONLY);
  // A directory is not a file.
  std::filesystem::create_directory(root_ + "/dir");
  // A directory passes the check for existence, then fails both tries, and so ends as
  // kStatusIOError and not as kStatusNotFound.
  EXPECT_EQ(File::DeleteFile(u"C:\\dir"), kStatusIOError);
}

TEST_F(WholeFileTest, CopyAndMove) {
  WriteLinuxFile("a", "alpha");
  WriteLinuxFile("b", "beta");
  EXPECT_EQ(File::CopyFile(u"C:\\a", u"C:\\b", false), kStatusAlreadyExists);
  EXPECT_EQ(ReadLinuxFile("b"), "beta");
  // The same call as before but with overwrite; b now holds alpha.
  EXPECT_EQ(File::CopyFile(u"C:\\a", u"C:\\b", true), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("b"), "alpha");
  EXPECT_EQ(File::CopyFile(u"C:\\none", u"C:\\c", true), kStatusFailedToCopyAFile);
  EXPECT_EQ(File::CopyFile(u"", u"C:\\c", true), kStatusInvalidParameter);
  // Onto a read-only target, even with overwrite.
  ASSERT_TRUE(winemu::SetFileAttributesW(u"C:\\b", winemu::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(File::CopyFile(u"C:\\a", u"C:\\b", true), kStatusFailedToCopyAFile);

  tktest::LogCapture log(kLogDebug);
  EXPECT_EQ(File::MoveFile(u"", u"C:\\x", 0), kStatusInvalidParameter);
  // The line is logged before the arguments are checked. The empty source leaves nothing between
  // the two spaces.
  EXPECT_EQ(log.Count(kLogDebug, "Renaming  => C:\\x"), 1u);
  EXPECT_EQ(File::MoveFile(u"C:\\a", u"C:\\b", 0), kStatusAlreadyExists);
  // Replacing is allowed here, so the target being there no longer stops the move; its read-only
  // attribute does.
  EXPECT_EQ(File::MoveFile(u"C:\\a", u"C:\\b", winemu::MOVEFILE_REPLACE_EXISTING),
            kStatusFailureRenamingFile);  // b is read-only
  // Two names of one file: nothing moves.
  std::filesystem::create_hard_link(root_ + "/a", root_ + "/a2");
  // Both names must remain, as checked below. The next line does the same with one name spelled in
  // two ways, where only the separator differs.
  EXPECT_EQ(File::MoveFile(u"C:\\a", u"C:\\a2", 0), kStatusSuccess);
  EXPECT_EQ(File::MoveFile(u"C:\\a", u"C:/a", 0), kStatusSuccess);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a2"));
  // The name c is free, so this time the file really moves.
  EXPECT_EQ(File::MoveFile(u"C:\\a", u"C:\\c", 0), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("c"), "alpha");
  EXPECT_EQ(File::MoveFile(u"C:\\none", u"C:\\d", 0), kStatusFailureRenamingFile);
}

TEST_F(WholeFileTest, CreateDirectoryAndTempFiles) {
  EXPECT_EQ(File::CreateDirectory(u"", nullptr), kStatusInvalidParameter);
  EXPECT_EQ(File::CreateDirectory(u"C:\\t", nullptr), kStatusSuccess);
  // A folder that is already there gives the same status as one whose parent is absent, so the
  // status cannot tell the two apart.
  EXPECT_EQ(File::CreateDirectory(u"C:\\t", nullptr), kStatusExternalFailure);
  EXPECT_EQ(File::CreateDirectory(u"C:\\x\\y", nullptr), kStatusExternalFailure);

  const std::string tmpl = "C:\\t\\dump-XXXXXX.zip";
  Buffer name;
  // The extra byte copies the terminating zero, which CreateTempFile needs to find the end of the
  // text.
  name.Assign(tmpl.c_str(), tmpl.size() + 1);
  std::set<std::string> made;
  for (int i = 0; i < 3; ++i) {
    // A fresh copy each time, because a successful call replaces the marker with digits and the
    // buffer could not serve as a template again.
    Buffer attempt(name);
    winemu::HANDLE h = File::CreateTempFile(attempt);
    ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
    const std::string chosen = attempt.Text();
    ASSERT_EQ(chosen.size(), tmpl.size());
    // The text before the marker is 10 characters long, so the digits are at 10 to 15 and .zip
    // starts at 16.
    EXPECT_EQ(chosen.substr(0, 10), "C:\\t\\dump-");
    EXPECT_EQ(chosen.substr(16), ".zip");
    for (char c : chosen.substr(10, 6)) EXPECT_TRUE(c >= '0' && c <= '9');
    winemu::DWORD n = 0;
    EXPECT_TRUE(winemu::WriteFile(h, "z", 1, &n, nullptr));
    winemu::CloseHandle(h);
    made.insert(chosen);
    // Dropping the first 5 characters, C:\t\, leaves the bare file name to look for on the Linux
    // side.
    EXPECT_TRUE(std::filesystem::exists(root_ + "/t/" + chosen.substr(5)));
  }
  // The earlier files are still there, and a name in use is never handed out again, so three calls
  // must give three names.
  EXPECT_EQ(made.size(), 3u);
  Buffer no_marker(std::string_view("C:\\t\\plain.zip"));
  EXPECT_EQ(File::CreateTempFile(no_marker), winemu::INVALID_HANDLE_VALUE);
  const std::string missing = "C:\\missing\\dump-XXXXXX";
  Buffer in_missing;
  in_missing.Assign(missing.c_str(), missing.size() + 1);
  tktest::LogCapture log(kLogDebug);
  EXPECT_EQ(File::CreateTempFile(in_missing), winemu::INVALID_HANDLE_VALUE);
  // An absent folder is not recognised as hopeless: all 1000 names are tried, with one line for
  // each.
  EXPECT_EQ(log.Count(kLogDebug, "Trying filename"), 1000u);
  // After the failure the marker is still in place, so the same buffer could be tried again.
  EXPECT_EQ(std::string(in_missing.Text()), missing);
}

}  // namespace
