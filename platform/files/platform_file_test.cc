#include "platform/files/platform_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "document/buffer.h"
#include "platform/paths/path_type.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using winemu::Utf16ToUtf8;

class PlatformFileTest : public tktest::SandboxFixture {
 protected:
  // Puts the path and kind first and gives the rest defaults, so a test names only what it varies;
  // the last argument of Open is fixed at false. The status is handed back unchecked, so a test
  // whose later lines need the handle has to assert on it.
  static NimboStatus OpenKind(Vantrell::File& f, const WString& path, FileAccessKind kind,
                              uint32_t share = PlatformFile::DefaultShareMode, bool create = false,
                              bool seek_to_end = false) {
    return PlatformFile::Open(f, create, path, kind, seek_to_end, share, false);
  }
};

// One File holds a good handle while bad arguments and absent names are passed to it. As the
// handle must survive every row, the test also shows that these failures come before the old
// handle is released.
TEST_F(PlatformFileTest, ArgumentChecksComeBeforeAnyOpen) {
  WriteLinuxFile("held", "x");
  Vantrell::File f;
  ASSERT_EQ(OpenKind(f, u"C:\\held", FileAccessKind::ReadNoOplock), kStatusSuccess);
  // Kept by value, because IsOpen alone would not notice an old handle that was closed and
  // replaced by another.
  const winemu::HANDLE before = f.handle;
  // The kind is a plain integer so that a row can carry a value such as 10, which must be refused.
  // The C:\held rows name a file that has just been opened with success, so their refusals come
  // from the kind, the sharing or the create flag and not from the path.
  struct Case {
    const char16_t* path;
    uint32_t kind;
    uint32_t share;
    bool create;
    NimboStatus status;
  } cases[] = {
      {u"", 7, PlatformFile::DefaultShareMode, false, kStatusInvalidParameter},
      {u"D:\\System Volume Information\\tracking.log", 7, PlatformFile::DefaultShareMode, false,
       kStatusInvalidFile},
      {u"x:\\SYSTEM VOLUME INFORMATION\\Tracking.Log", 1, PlatformFile::DefaultShareMode, true,
       kStatusInvalidFile},
      {u"C:\\held", 10, PlatformFile::DefaultShareMode, false, kStatusInvalidParameter},
      {u"C:\\held", 8, PlatformFile::DefaultShareMode, true, kStatusInvalidParameter},
      {u"\\\\.\\pipe\\name", 8, PlatformFile::DefaultShareMode, false, kStatusInvalidType},
      {u"C:\\held", 1, 1, false, kStatusInvalidParameter},
      {u"C:\\held", 7, 4, false, kStatusInvalidParameter},
      {u"C:\\missing", 7, PlatformFile::DefaultShareMode, false, kStatusNotFound},
      {u"C:\\no\\such\\dir", 2, PlatformFile::DefaultShareMode, true, kStatusNotFound},
      {u"Q:\\unknown-drive", 7, PlatformFile::DefaultShareMode, false, kStatusNotFound},
  };
  // The two tracking log rows differ in drive letter, letter case, kind and create flag, yet both
  // give kStatusInvalidFile: the name is refused however it is spelled and whatever is asked of
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(PlatformFile::Open(f, c.create, c.path, static_cast<FileAccessKind>(c.kind), false,
                                 c.share, false),
              c.status);
    // Failures before the file's information was read keep the old handle.
    EXPECT_EQ(f.handle, before);
  }
  // A last look after all rows, since the comparison in the loop is between handle values only.
  EXPECT_TRUE(f.IsOpen());
}

// The same directory is tried with six kinds. The two for attributes and security succeed, while
// the four that read or write contents give kStatusInvalidType.
TEST_F(PlatformFileTest, DirectoriesOpenOnlyWithTheKindsThatAllowThem) {
  std::filesystem::create_directory(root_ + "/dir");
  struct Case {
    FileAccessKind kind;
    NimboStatus status;
  } cases[] = {
      {FileAccessKind::Attributes, kStatusSuccess},
      {FileAccessKind::ReadWriteSecurity, kStatusSuccess},
      {FileAccessKind::Read, kStatusInvalidType},
      {FileAccessKind::ReadNoOplock, kStatusInvalidType},
      {FileAccessKind::Write, kStatusInvalidType},
      {FileAccessKind::ReadDiskFile, kStatusInvalidType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.kind));
    // A new File for each row, so that IsOpen speaks of this row alone. A shared one would still
    // hold the directory from an earlier success, because this refusal keeps the old handle.
    Vantrell::File f;
    EXPECT_EQ(OpenKind(f, u"C:\\dir", c.kind, 7), c.status);
    EXPECT_EQ(f.IsOpen(), c.status == kStatusSuccess);
  }
}

// The status for a link depends on the kind: ReadNoOplock gives kStatusInvalidFile and
// ReadDiskFile gives kStatusInvalidType. A caller that wants to recognise a refused link cannot
// test for one value alone.
TEST_F(PlatformFileTest, LinksAsTheLastComponentAreRefused) {
  WriteLinuxFile("target", "x");
  std::filesystem::create_directory(root_ + "/realdir");
  WriteLinuxFile("realdir/inner", "y");
  std::filesystem::create_symlink(root_ + "/target", root_ + "/link");
  std::filesystem::create_directory_symlink(root_ + "/realdir", root_ + "/dirlink");
  Vantrell::File f;
  EXPECT_EQ(OpenKind(f, u"C:\\link", FileAccessKind::ReadNoOplock), kStatusInvalidFile);
  EXPECT_EQ(OpenKind(f, u"C:\\link", FileAccessKind::ReadDiskFile), kStatusInvalidType);
  // A link in the middle of the path is followed.
  EXPECT_EQ(OpenKind(f, u"C:\\dirlink\\inner", FileAccessKind::ReadNoOplock), kStatusSuccess);
  // The type is that of the name itself, not of what it leads to: C:\link points to a regular file
  // and is still Other, while C:\target is RegularFile. An empty path counts as Missing.
  EXPECT_EQ(GenericUtils::GetPathType(u"C:\\link"), GenericUtils::PathType::Other);
  EXPECT_EQ(GenericUtils::GetPathType(u"C:\\target"), GenericUtils::PathType::RegularFile);
  EXPECT_EQ(GenericUtils::GetPathType(u"C:\\realdir"), GenericUtils::PathType::Directory);
  EXPECT_EQ(GenericUtils::GetPathType(u"C:\\nothing"), GenericUtils::PathType::Missing);
  EXPECT_EQ(GenericUtils::GetPathType(u""), GenericUtils::PathType::Missing);
}

// NamesNothing says "nothing there" only where the scan open could only
// fail with kStatusNotFound; everything it leaves to the open is opened.
TEST_F(PlatformFileTest, OnlyANameWithNothingBehindItNamesNothing) {
  WriteLinuxFile("there.bin", "x");
  std::filesystem::create_directory(root_ + "/dir");
  WriteLinuxFile("dir/inner.bin", "y");
  // The target is never created, so the link leads nowhere. The name itself exists all the same,
  // which is why its row below expects false.
  std::filesystem::create_symlink(root_ + "/gone", root_ + "/dangling");
  struct Case {
    const char16_t* path;
    bool nothing;
  };
  const Case cases[] = {
      {u"C:\\missing.bin", true},
      {u"C:\\nowhere\\missing.bin", true},
      {u"C:\\there.bin\\below.bin", true},  // a file's name as a folder
      {u"C:\\there.bin", false},
      {u"C:\\dir", false},
      {u"C:\\dir\\inner.bin", false},
      {u"C:\\dangling", false},
      // Forms the open resolves on its own, whatever is there.
      {u"C:\\nowhere\\..\\there.bin", false},
      {u"C:\\.\\there.bin", false},
      {u"C:\\dir\\\\inner.bin", false},
      {u"C:/there.bin", false},
      {u"C:\\dir/missing.bin", false},
      {u"C:\\there.bin:stream", false},
      {u"C:\\missing\\", false},
      {u"\\\\?\\C:\\missing.bin", false},
      {u"\\??\\C:\\missing.bin", false},
      {u"missing.bin", false},
      {u"C:", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    const WString path = c.path;
    EXPECT_EQ(PlatformFile::NamesNothing(path), c.nothing);
    // What it calls nothing the open cannot find.
    if (c.nothing) {
      // Only the true rows are opened, since true is the answer that lets a caller skip the open.
      // A wrong true would hide an existing file; a needless false costs one open.
      Vantrell::File f;
      EXPECT_EQ(PlatformFile::OpenForScan(f, path, false), kStatusNotFound);
    }
  }
  Vantrell::File f;
  // Shows why a path with .. is left to the open: nowhere does not exist, but nowhere\.. is folded
  // away and there.bin is found. Judging the path folder by folder would wrongly call it nothing.
  EXPECT_EQ(PlatformFile::OpenForScan(f, u"C:\\nowhere\\..\\there.bin", false), kStatusSuccess);
}

// Both opens pass the same create and seek-to-end flags. The first makes the file, and the second
// finds it and continues after its last byte.
TEST_F(PlatformFileTest, LogWriterOpenCreatesThenAppends) {
  // Write sharing is left out on purpose: it is what keeps the second writer out further down,
  // while read sharing lets the reader in.
  const uint32_t kReadDelete = winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE;
  {
    // The inner scope closes this handle before the next open. Were it still held, the second open
    // would be refused as a second writer.
    Vantrell::File f;
    ASSERT_EQ(OpenKind(f, u"C:\\log.txt", FileAccessKind::Write, kReadDelete, true, true),
              kStatusSuccess);
    EXPECT_EQ(f.Write("first\n", 6), 6);
  }
  Vantrell::File f;
  ASSERT_EQ(OpenKind(f, u"C:\\log.txt", FileAccessKind::Write, kReadDelete, true, true),
            kStatusSuccess);
  uint64_t size = 0;
  ASSERT_EQ(f.GetSize(size), kStatusSuccess);
  // The 6 bytes of the first write are still there, so opening with the create flag did not empty
  // the file. The next 7 bytes land at offset 6, which makes 13 in all.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(f.Write("second\n", 7), 7);
  // A reader that shares writing can look at the log while it is written...
  Vantrell::File reader;
  EXPECT_EQ(OpenKind(reader, u"C:\\log.txt", FileAccessKind::ReadNoOplock), kStatusSuccess);
  // Closed before the writer is tried, so that f is the only other holder and the refusal can only
  // be due to f.
  reader.Close();
  // ...but a second writer cannot.
  Vantrell::File writer;
  EXPECT_EQ(OpenKind(writer, u"C:\\log.txt", FileAccessKind::Write),
            kStatusSharingViolationEncountered);
  EXPECT_FALSE(writer.IsOpen());
  f.Close();
  EXPECT_EQ(ReadLinuxFile("log.txt"), "first\nsecond\n");
}

// A read of a file the service does not own leaves the file to its owner:
// while the reader holds its handle, the owner's writer (write access,
// sharing read and delete, as the log writer opens its file) opens the file
// and appends, breaking the read's oplock. A read that denies write
// sharing (the default of kind Read) refuses that writer even once its
// oplock has given way.
TEST_F(PlatformFileTest, AScanReadLeavesTheFileToItsWriter) {
  const uint32_t kReadDelete = winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below must not capture anything. They can still
    // call OpenKind because it is a static member of the fixture.
    NimboStatus (*open)(Vantrell::File&, const WString&);
    NimboStatus writer;
  };
  const Case cases[] = {
      {"a read with the default sharing",
       [](Vantrell::File& f, const WString& path) {
         return OpenKind(f, path, FileAccessKind::Read);
       },
       kStatusSharingViolationEncountered},
      {"a scan",
       [](Vantrell::File& f, const WString& path) {
         return PlatformFile::OpenForScan(f, path, true);
       },
       kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, so that both rows start from the same single line, whatever the
    // row before did to the file.
    WriteLinuxFile("owned.log", "first\n");
    Vantrell::File reader;
    // The reader has to be open before the writer arrives: the test is about what a read in
    // progress does to the owner of the file.
    ASSERT_EQ(c.open(reader, u"C:\\owned.log"), kStatusSuccess);
    Vantrell::File writer;
    EXPECT_EQ(OpenKind(writer, u"C:\\owned.log", FileAccessKind::Write, kReadDelete, true, true),
              c.writer);
    if (c.writer == kStatusSuccess) {
      EXPECT_EQ(writer.Write("second\n", 7), 7);
      // The break reaches the reader's request through the oplock watcher.
      EXPECT_TRUE(tktest::WaitFor([&] { return reader.IsOplockBroken(); }));
      Buffer read;
      // The broken oplock does not end the read. The same handle still serves ReadAll, which now
      // finds 6 + 7 = 13 bytes, including those written after the reader opened the file.
      ASSERT_EQ(PlatformFile::ReadAll(reader, read, false, 1024), kStatusSuccess);
      EXPECT_EQ(std::string(read.Text(), read.Size()), "first\nsecond\n");
    }
    writer.Close();
    reader.Close();
  }
}

// Two pipes keep the processes in step. The child reports on ready once it has tried its open, and
// holds the file until the parent writes to done, so the parent's checks run while the file is
// held.
TEST_F(PlatformFileTest, AFileHeldWithoutSharingByAnotherProcessGivesSharingViolation) {
  WriteLinuxFile("exclusive", "x");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Vantrell::File held;
    // The result leaves the child as its exit code, because a failed expectation inside the child
    // would not be counted in the parent.
    int code =
        OpenKind(held, u"C:\\exclusive", FileAccessKind::ReadWrite) == kStatusSuccess ? 0 : 1;
    // The byte is sent even when the open failed. Otherwise the parent would wait for it in vain;
    // the exit code tells the failure later.
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Closed by hand, since _exit runs no destructors.
    held.Close();
    // Ends the child here, so that it neither runs the parent's half of the test nor the exit
    // handlers it inherited from the test program.
    _exit(code);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Vantrell::File f;
  EXPECT_EQ(OpenKind(f, u"C:\\exclusive", FileAccessKind::ReadNoOplock),
            kStatusSharingViolationEncountered);
  // Attributes take no part in sharing, but the read-handle oplock of kind
  // Attributes is not granted while another process has the file open for
  // writing.
  EXPECT_EQ(OpenKind(f, u"C:\\exclusive", FileAccessKind::Attributes),
            kStatusSharingViolationEncountered);
  // Neither refused open may leave anything behind in f.
  EXPECT_FALSE(f.IsOpen());
  ASSERT_EQ(write(done[1], &c, 1), 1);
  int status = 0;
  // Once the child has ended, its handle is certainly gone, so the open below meets no rival.
  // Without this wait it could come too early and be refused.
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(OpenKind(f, u"C:\\exclusive", FileAccessKind::ReadNoOplock), kStatusSuccess);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// The two files differ in length, 1 byte and 2 bytes, so the size tells which of them f holds
// after the second open.
TEST_F(PlatformFileTest, ReopeningReplacesTheHandleOnlyOnSuccess) {
  WriteLinuxFile("a", "a");
  WriteLinuxFile("b", "bb");
  std::filesystem::create_directory(root_ + "/dir");
  Vantrell::File f;
  ASSERT_EQ(OpenKind(f, u"C:\\a", FileAccessKind::ReadNoOplock), kStatusSuccess);
  ASSERT_EQ(OpenKind(f, u"C:\\b", FileAccessKind::ReadNoOplock), kStatusSuccess);
  uint64_t size = 0;
  ASSERT_EQ(f.GetSize(size), kStatusSuccess);
  EXPECT_EQ(size, 2u);
  // A failure up to the reparse check keeps the handle.
  EXPECT_EQ(OpenKind(f, u"C:\\dir", FileAccessKind::Read), kStatusInvalidType);
  // The old handle is still that of C:\b, although the open that just failed was given the same
  // File.
  EXPECT_TRUE(f.IsOpen());
  // A device fails the disk-file check, which comes after the release.
  EXPECT_EQ(OpenKind(f, u"Z:\\dev\\null", FileAccessKind::ReadDiskFile), kStatusInvalidType);
  // So a failed open may or may not leave the earlier file open, depending on how far it got. A
  // caller that goes on using the object has to ask IsOpen.
  EXPECT_FALSE(f.IsOpen());
  // An object emptied by a failed open can be opened again like a new one.
  ASSERT_EQ(OpenKind(f, u"C:\\a", FileAccessKind::ReadDiskFile), kStatusSuccess);
}

TEST_F(PlatformFileTest, FileObjectOperationsOnAClosedFile) {
  Vantrell::File f;
  // Starts at 7, not 0, so that the check below can tell an untouched value from one that was set
  // to zero.
  uint64_t size = 7;
  EXPECT_EQ(f.GetSize(size), kStatusInvalidState);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(f.Write("x", 1), -1);
  // Starts as true for the opposite reason: IsDiskFile does write its result on failure, and the
  // result is false.
  bool disk = true;
  EXPECT_EQ(f.IsDiskFile(disk), kStatusInvalidFile);
  EXPECT_FALSE(disk);
  // Both values are tried because Win32 calls report failure with either one, depending on the
  // call.
  EXPECT_EQ(f.Attach(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(f.Attach(winemu::INVALID_HANDLE_VALUE), kStatusInvalidParameter);
  WriteLinuxFile("w", "");
  ASSERT_EQ(OpenKind(f, u"C:\\w", FileAccessKind::ReadWrite), kStatusSuccess);
  EXPECT_EQ(f.Write(nullptr, 1), -1);
  // 2147483648 bytes, one more than a signed 32-bit count can hold. The buffer has only the
  // literal behind it, so the length must be refused before any data is read.
  EXPECT_EQ(f.Write("x", size_t{1} << 31), -1);
  // Writing nothing gives 0 and not -1, so a caller that compares the result with the length it
  // asked for sees a success.
  EXPECT_EQ(f.Write("", 0), 0);
  // Close releases the handle and is safe to repeat.
  f.Close();
  EXPECT_EQ(f.handle, winemu::INVALID_HANDLE_VALUE);
  f.Close();
  // A file opened for reading only cannot be written.
  ASSERT_EQ(OpenKind(f, u"C:\\w", FileAccessKind::ReadNoOplock), kStatusSuccess);
  EXPECT_EQ(f.Write("x", 1), -1);
}

TEST_F(PlatformFileTest, AttachTakesOverAHandle) {
  // Made directly with the file API and no sharing, so the File object has had no part in creating
  // it.
  winemu::HANDLE h = winemu::CreateFileW(u"C:\\attached", winemu::GENERIC_WRITE, 0, nullptr,
                                         winemu::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
  Vantrell::File f;
  ASSERT_EQ(f.Attach(h), kStatusSuccess);
  // From here on the test must not close h itself, or the destructor would close it a second time.
  EXPECT_EQ(f.Write("abc", 3), 3);
  // The object owns the handle now: its destructor closes it (checked by
  // the handle count in TearDown).
}

TEST_F(PlatformFileTest, ReadAllLimitsAndTheZeroByte) {
  WriteLinuxFile("five", "12345");
  WriteLinuxFile("empty", "");
  std::filesystem::create_directory(root_ + "/dir");
  Vantrell::File f;
  Buffer out;
  EXPECT_EQ(PlatformFile::ReadAll(f, out, false, 10), kStatusInvalidParameter);  // not open
  ASSERT_EQ(OpenKind(f, u"C:\\five", FileAccessKind::Read), kStatusSuccess);
  // A limit of 0 is refused as an argument rather than taken as no limit. Otherwise the limit is
  // inclusive: the 5-byte file is too big for 4 and is read with 5.
  EXPECT_EQ(PlatformFile::ReadAll(f, out, false, 0), kStatusInvalidParameter);
  EXPECT_EQ(PlatformFile::ReadAll(f, out, false, 4), kStatusTooBig);
  ASSERT_EQ(PlatformFile::ReadAll(f, out, false, 5), kStatusSuccess);
  EXPECT_EQ(out.View(), "12345");
  // A buffer that held more keeps nothing of it.
  out.Assign("abcdefghij", 10);
  ASSERT_EQ(OpenKind(f, u"C:\\five", FileAccessKind::Read), kStatusSuccess);
  // The added zero byte does not count against the limit: 5 bytes pass a limit of 5 and the buffer
  // ends up with 6.
  ASSERT_EQ(PlatformFile::ReadAll(f, out, true, 5), kStatusSuccess);
  ASSERT_EQ(out.Size(), 6u);
  EXPECT_EQ(std::string(out.Text(), 5), "12345");
  EXPECT_EQ(out.Data()[5], 0);
  ASSERT_EQ(OpenKind(f, u"C:\\empty", FileAccessKind::Read), kStatusSuccess);
  // An empty file with the zero byte asked for gives a buffer of exactly one byte, so its text can
  // be read as an empty C string.
  ASSERT_EQ(PlatformFile::ReadAll(f, out, true, 1), kStatusSuccess);
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.Data()[0], 0);
  // Kind Read would already refuse the directory. Opening it for its attributes gets a valid
  // handle, so that the refusal below comes from ReadAll.
  ASSERT_EQ(OpenKind(f, u"C:\\dir", FileAccessKind::Attributes), kStatusSuccess);
  EXPECT_EQ(PlatformFile::ReadAll(f, out, false, 10), kStatusInvalidType);
}

TEST_F(PlatformFileTest, CreateNewNeverOpensWhatIsThere) {
  WriteLinuxFile("planted", "planted");
  std::filesystem::create_symlink(root_ + "/planted", root_ + "/link");
  Vantrell::File f;
  EXPECT_EQ(PlatformFile::CreateNew(f, u"C:\\planted", FileAccessKind::Write, 0),
            kStatusAlreadyExists);
  // The link's own name counts as taken. Following it would have opened planted, whose contents
  // are checked next.
  EXPECT_EQ(PlatformFile::CreateNew(f, u"C:\\link", FileAccessKind::Write, 0),
            kStatusAlreadyExists);
  EXPECT_EQ(ReadLinuxFile("planted"), "planted");
  ASSERT_EQ(PlatformFile::CreateNew(f, u"C:\\fresh", FileAccessKind::Write, 0), kStatusSuccess);
  EXPECT_EQ(f.Write("new", 3), 3);
  f.Close();
  EXPECT_EQ(ReadLinuxFile("fresh"), "new");
}

TEST_F(PlatformFileTest, DeleteOnCloseFile) {
  std::filesystem::create_directory(root_ + "/x");
  WriteLinuxFile("x/y", "old contents");
  winemu::HANDLE h = nullptr;
  EXPECT_EQ(PlatformFile::CreateDeleteOnCloseFile(u"", h), kStatusInvalidParameter);
  // The name is folded: \\?\ dropped, runs of separators collapsed.
  ASSERT_EQ(PlatformFile::CreateDeleteOnCloseFile(u"\\\\?\\C:\\x//y", h), kStatusSuccess);
  // Read from the Linux side while h is still open, so the emptying is due to the open and not to
  // the close.
  EXPECT_EQ(ReadLinuxFile("x/y"), "");  // overwritten
  winemu::DWORD n = 0;
  ASSERT_TRUE(winemu::WriteFile(h, "pipe-name", 9, &n, nullptr));
  EXPECT_EQ(ReadLinuxFile("x/y"), "pipe-name");
  // Others may read it, not write it.
  winemu::HANDLE second = nullptr;
  EXPECT_EQ(PlatformFile::CreateDeleteOnCloseFile(u"C:\\x\\y", second),
            kStatusSharingViolationEncountered);
  winemu::CloseHandle(h);
  // Nothing here deletes the file; closing the one handle to it is enough.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x/y"));
}

TEST_F(PlatformFileTest, RemovePathAndDirectoryCompression) {
  std::filesystem::create_directories(root_ + "/tree/a/b");
  WriteLinuxFile("tree/a/b/f", "x");
  WriteLinuxFile("tree/g", "y");
  WriteLinuxFile("file", "z");
  // An absent path is kStatusInvalidParameter here, whereas SetDirectoryCompression below gives
  // kStatusNotFound for the same name.
  EXPECT_EQ(PlatformFile::RemovePath(u"C:\\none"), kStatusInvalidParameter);
  EXPECT_EQ(PlatformFile::RemovePath(u"C:\\file"), kStatusSuccess);
  // The tree is not empty: it holds nested folders and a file at two levels, and all of it goes in
  // one call.
  EXPECT_EQ(PlatformFile::RemovePath(u"C:\\tree"), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/tree"));

  std::filesystem::create_directory(root_ + "/packed");
  WriteLinuxFile("plain", "p");
  EXPECT_EQ(PlatformFile::SetDirectoryCompression(u""), kStatusInvalidParameter);
  EXPECT_EQ(PlatformFile::SetDirectoryCompression(u"C:\\none"), kStatusNotFound);
  // Differs from the line above in that the parent folder is absent too, and the status differs
  // with it.
  EXPECT_EQ(PlatformFile::SetDirectoryCompression(u"C:\\nodir\\none"), kStatusFailureToOpenFile);
  EXPECT_EQ(PlatformFile::SetDirectoryCompression(u"C:\\plain"), kStatusNotADirectory);
  ASSERT_EQ(PlatformFile::SetDirectoryCompression(u"C:\\packed"), kStatusSuccess);
  EXPECT_TRUE(winemu::GetFileAttributesW(u"C:\\packed") & winemu::FILE_ATTRIBUTE_COMPRESSED);
  WriteLinuxFile("packed/later", "");
  Vantrell::File f;
  ASSERT_EQ(PlatformFile::Open(f, true, u"C:\\packed\\made", FileAccessKind::Write, false,
                               PlatformFile::DefaultShareMode, false),
            kStatusSuccess);
  f.Close();
  // Nobody asked for compression on this file; it takes the attribute from the folder it was
  // created in.
  EXPECT_TRUE(winemu::GetFileAttributesW(u"C:\\packed\\made") & winemu::FILE_ATTRIBUTE_COMPRESSED);
}

TEST(DosPathToNtPathTest, Conversions) {
  struct Case {
    const char16_t* dos;
    const char16_t* nt;
    bool network;
  } cases[] = {
      {u"C:/a/b", u"\\??\\C:\\a\\b", false},
      {u"C:\\a\\.\\b\\..\\c", u"\\??\\C:\\a\\c", false},
      {u"C:\\a\\\\b\\", u"\\??\\C:\\a\\b\\", false},
      {u"C:\\..\\x", u"\\??\\C:\\x", false},
      {u"c:", u"\\??\\c:\\", false},
      {u"\\Device\\Mup\\srv\\share\\f", u"\\Device\\Mup\\srv\\share\\f", true},
      {u"\\Device\\HarddiskVolume3\\f", u"\\Device\\HarddiskVolume3\\f", false},
      {u"\\SystemRoot\\System32", u"\\SystemRoot\\System32", false},
      {u"\\\\srv\\share\\f", u"\\??\\UNC\\srv\\share\\f", true},
      {u"\\\\srv\\share\\a\\..\\f", u"\\??\\UNC\\srv\\share\\f", true},
      {u"\\\\?\\C:\\x\\..\\y", u"\\??\\C:\\x\\..\\y", false},
      {u"\\\\?\\UNC\\srv\\s", u"\\??\\UNC\\srv\\s", true},
      {u"\\??\\C:\\z", u"\\??\\C:\\z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.dos));
    // Starts as the opposite of what is expected, so a conversion that forgot to set the flag
    // would fail the row.
    bool network = !c.network;
    EXPECT_EQ(PlatformFile::DosPathToNtPath(c.dos, network), c.nt);
    EXPECT_EQ(network, c.network);
  }
  // For an empty path the flag is not written at all, unlike in the rows above, so a caller has to
  // give it a value beforehand.
  bool untouched = true;
  EXPECT_EQ(PlatformFile::DosPathToNtPath(u"", untouched), u"");
  EXPECT_TRUE(untouched);
}

TEST(IsPipeOrGlobalPathTest, Classification) {
  struct Case {
    const char16_t* path;
    bool expected;
  } cases[] = {
      {u"\\??\\pipe\\x", true},
      {u"\\??\\PIPE\\x", true},
      {u"\\??\\mailslot\\x", true},
      {u"\\Device\\NamedPipe\\x", true},
      {u"\\device\\mailslot\\x", true},
      {u"\\??\\GLOBALROOT\\Device\\x", true},
      {u"\\??\\Global\\x", true},
      {u"\\??\\UNC\\srv\\pipe\\x", true},
      {u"\\??\\UNC\\srv\\IPC$\\x", true},
      {u"\\Device\\Mup\\srv\\mailslot\\x", true},
      {u"\\??\\UNC\\\\pipe\\x", true},  // empty server name
      {u"\\??\\UNC\\srv\\share\\pipe\\x", false},
      {u"\\??\\UNC\\srv", false},
      {u"\\??\\UNC\\srv\\pipe\\", true},
      {u"\\??\\UNC\\srv\\mailslot\\", true},
      {u"\\??\\UNC\\srv\\mailslot", false},
      {u"\\??\\C:\\pipe\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(PlatformFile::IsPipeOrGlobalPath(c.path), c.expected);
  }
}

}  // namespace
