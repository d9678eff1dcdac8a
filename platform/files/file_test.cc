// The file object's operations on an open file: read, seek, final path,
// owner, write-through open, disk-file test, and the read-handle oplock.
#include "platform/files/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files/platform_file.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/files/foreign_holder.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace {

constexpr winemu::DWORD kBreakWaitMs = 10000;

class FileTest : public tktest::SandboxFixture {
 protected:
  static NimboStatus OpenKind(Vantrell::File& f, const WString& path, FileAccessKind kind,
                              uint32_t share = PlatformFile::DefaultShareMode) {
    return PlatformFile::Open(f, false, path, kind, false, share, false);
  }
};

TEST_F(FileTest, ReadsPartlyOrFullyAndRefusesBadArguments) {
  WriteLinuxFile("f", "0123456789");
  Vantrell::File f;
  char buffer[32] = {};
  EXPECT_EQ(f.Read(buffer, 4, true), -1);  // not open
  ASSERT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::Read), kStatusSuccess);
  EXPECT_EQ(f.Read(nullptr, 4, false), -1);
  EXPECT_EQ(f.Read(buffer, size_t{1} << 31, false), -1);
  EXPECT_EQ(f.Read(buffer, 4, false), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // Reading fully stops at the end of the file.
  EXPECT_EQ(f.Read(buffer, sizeof(buffer), true), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(f.Read(buffer, sizeof(buffer), true), 0);
  // A handle without read access fails before reading anything.
  f.Close();
  Vantrell::File w;
  ASSERT_EQ(PlatformFile::Open(w, false, u"C:\\f", FileAccessKind::Write, false, 7, false),
            kStatusSuccess);
  EXPECT_EQ(w.Read(buffer, 4, true), -1);
}

TEST_F(FileTest, SeekMethodsAndTheirFailures) {
  WriteLinuxFile("f", "0123456789");
  Vantrell::File f;
  int64_t position = -1;
  EXPECT_EQ(f.Seek(0, 0, &position), kStatusInvalidState);
  ASSERT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::ReadNoOplock), kStatusSuccess);
  struct Case {
    int64_t distance;
    uint32_t method;
    NimboStatus status;
    int64_t position;  // after the call
  } cases[] = {
      {4, 0, kStatusSuccess, 4},  {2, 1, kStatusSuccess, 6},          {-3, 2, kStatusSuccess, 7},
      {-8, 1, kStatusIOError, 7}, {0, 3, kStatusInvalidParameter, 7}, {5, 2, kStatusSuccess, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << "/" << c.method);
    EXPECT_EQ(f.Seek(c.distance, c.method, &position), c.status);
    int64_t now = -1;
    ASSERT_EQ(f.Seek(0, 1, &now), kStatusSuccess);
    EXPECT_EQ(now, c.position);
  }
  EXPECT_EQ(f.Seek(1, 0, nullptr), kStatusSuccess);
  char c = 0;
  EXPECT_EQ(f.Read(&c, 1, true), 1);
  EXPECT_EQ(c, '1');
}

TEST_F(FileTest, FinalPathOwnerAndWriteThrough) {
  std::filesystem::create_directory(root_ + "/dir");
  WriteLinuxFile("dir/f.txt", "x");
  Vantrell::File f;
  WString path;
  EXPECT_EQ(f.GetFinalPath(path), kStatusInvalidFile);
  WString owner;
  EXPECT_EQ(f.GetOwnerName(owner), kStatusInvalidState);
  // A path written with '/' and a ".." comes back normalised.
  ASSERT_EQ(OpenKind(f, u"C:/dir/../dir/f.txt", FileAccessKind::Read), kStatusSuccess);
  ASSERT_EQ(f.GetFinalPath(path), kStatusSuccess);
  EXPECT_EQ(path, u"\\\\?\\C:\\dir\\f.txt");
  if (geteuid() == 0) {
    // Files of uid 0 are owned by Administrators, as SYSTEM's files are.
    ASSERT_EQ(f.GetOwnerName(owner), kStatusSuccess);
    EXPECT_EQ(owner, u"Administrators");
  }
  f.Close();

  Vantrell::File w;
  ASSERT_EQ(w.OpenWriteThrough(u"C:\\dir\\log"), kStatusSuccess);
  EXPECT_EQ(w.Write("abc", 3), 3);
  // Sharing reading only: a second writer is refused, a reader is not.
  Vantrell::File other;
  EXPECT_EQ(other.OpenWriteThrough(u"C:\\dir\\log"), kStatusErrorCreatingFile);
  EXPECT_EQ(OpenKind(other, u"C:\\dir\\log", FileAccessKind::ReadNoOplock, 7), kStatusSuccess);
  w.Close();
  EXPECT_EQ(ReadLinuxFile("dir/log"), "abc");
  EXPECT_EQ(w.OpenWriteThrough(u"C:\\nodir\\log"), kStatusErrorCreatingFile);
}

TEST_F(FileTest, ReadKindsHoldAnOplockThatAnotherProcessesWriteBreaks) {
  WriteLinuxFile("f", "content");
  Vantrell::File f;
  ASSERT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::Read, 7), kStatusSuccess);
  ASSERT_TRUE(f.oplock.held);
  EXPECT_NE(f.oplock.oplockHandle, f.handle);
  EXPECT_EQ(f.oplock.input.RequestedOplockLevel, 3u);
  EXPECT_FALSE(f.IsOplockBroken());
  char buffer[16];
  EXPECT_EQ(f.Read(buffer, 3, true), 3);

  const int child = winemu::RunInChildProcess([] {
    Vantrell::File writer;
    if (PlatformFile::Open(writer, false, u"C:\\f", FileAccessKind::ReadWrite, false, 7, false) !=
        kStatusSuccess) {
      return 1;
    }
    return writer.Write("CON", 3) == 3 ? 0 : 2;
  });
  EXPECT_EQ(child, 0);
  ASSERT_EQ(winemu::WaitForSingleObject(f.oplock.request.hEvent, kBreakWaitMs),
            winemu::WAIT_OBJECT_0);
  EXPECT_TRUE(f.IsOplockBroken());
  // The service goes on reading through its second handle.
  EXPECT_EQ(f.Read(buffer, 4, true), 4);
  EXPECT_EQ(std::string(buffer, 4), "tent");
  f.Close();
  EXPECT_FALSE(f.oplock.held);
  EXPECT_EQ(f.oplock.oplockHandle, nullptr);
  EXPECT_FALSE(f.IsOplockBroken());
}

TEST_F(FileTest, KindsWithoutOplockAndTheReadOnlyVolumeRetry) {
  WriteLinuxFile("f", "x");
  Vantrell::File f;
  for (FileAccessKind kind :
       {FileAccessKind::ReadNoOplock, FileAccessKind::Write, FileAccessKind::ReadDiskFile}) {
    SCOPED_TRACE(static_cast<uint32_t>(kind));
    ASSERT_EQ(OpenKind(f, u"C:\\f", kind, 7), kStatusSuccess);
    EXPECT_FALSE(f.oplock.held);
  }
  // Kind Attributes of a directory holds a lock that never breaks.
  std::filesystem::create_directory(root_ + "/d");
  ASSERT_EQ(OpenKind(f, u"C:\\d", FileAccessKind::Attributes), kStatusSuccess);
  EXPECT_TRUE(f.oplock.held);
  EXPECT_FALSE(f.IsOplockBroken());
  // Reopening releases the old lock first.
  ASSERT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::ReadNoOplock), kStatusSuccess);
  EXPECT_FALSE(f.oplock.held);

  // A read-only volume refuses the oplock option: the read goes on without.
  std::filesystem::create_directory(root_ + "/ro");
  WriteLinuxFile("ro/f", "read me");
  winemu::MountVolume('R', root_ + "/ro", u"\\Device\\HarddiskVolume42");
  winemu::SetReadOnlyVolumeForTesting('R', true);
  Vantrell::File r;
  ASSERT_EQ(OpenKind(r, u"R:\\f", FileAccessKind::Read), kStatusSuccess);
  EXPECT_FALSE(r.oplock.held);
  char buffer[8];
  EXPECT_EQ(r.Read(buffer, 7, true), 7);
  r.Close();
  winemu::SetReadOnlyVolumeForTesting('R', false);
  winemu::MountVolume('R', "", u"");
}

TEST_F(FileTest, AReadOfAFileOpenForWritingIsRefused) {
  WriteLinuxFile("f", "x");
  winemu::ForeignFileHolder writer(u"C:\\f", winemu::FILE_GENERIC_WRITE, 7);
  ASSERT_TRUE(writer.holds());
  Vantrell::File f;
  EXPECT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::Read, 7), kStatusSharingViolationEncountered);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.oplock.held);
  EXPECT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::ReadNoOplock, 7), kStatusSuccess);
}

TEST_F(FileTest, RequestOplockArguments) {
  Vantrell::FileOplock oplock;
  winemu::HANDLE none = nullptr;
  winemu::HANDLE io = nullptr;
  EXPECT_EQ(PlatformFile::RequestOplock(oplock, none, 0x120089, 5, 0x204060, io),
            kStatusInvalidParameter);
  // A synchronous handle is not granted a lock: the handle stays with the
  // caller and nothing is held.
  WriteLinuxFile("f", "x");
  winemu::HANDLE h = winemu::CreateFileW(u"C:\\f", winemu::GENERIC_READ, 7, nullptr,
                                         winemu::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
  EXPECT_EQ(PlatformFile::RequestOplock(oplock, h, 0x120089, 5, 0x204060, io),
            kStatusSharingViolationEncountered);
  EXPECT_NE(h, nullptr);
  EXPECT_FALSE(oplock.held);
  EXPECT_EQ(oplock.request.hEvent, nullptr);
  winemu::CloseHandle(h);
}

TEST_F(FileTest, BackupIntentPassesTheAccessCheckForAnAdministrator) {
  WriteLinuxFile("secret", "s");
  // A protected DACL that grants nobody anything.
  alignas(8) uint8_t acl_bytes[8];
  auto* acl = reinterpret_cast<winemu::ACL*>(acl_bytes);
  ASSERT_TRUE(winemu::InitializeAcl(acl, sizeof(acl_bytes), winemu::ACL_REVISION));
  ASSERT_EQ(winemu::SetNamedSecurityInfoW(
                u"C:\\secret", winemu::SE_FILE_OBJECT,
                winemu::DACL_SECURITY_INFORMATION | winemu::PROTECTED_DACL_SECURITY_INFORMATION,
                nullptr, nullptr, acl, nullptr),
            winemu::ERROR_SUCCESS);
  winemu::ScopedAccessCheck check(true);
  Vantrell::File f;
  {
    winemu::ScopedProcessIdentity admin(winemu::AdministratorIdentity());
    winemu::HANDLE h = winemu::CreateFileW(u"C:\\secret", winemu::GENERIC_READ, 7, nullptr,
                                           winemu::OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, winemu::INVALID_HANDLE_VALUE);
    EXPECT_EQ(winemu::GetLastError(), winemu::ERROR_ACCESS_DENIED);
    ASSERT_EQ(OpenKind(f, u"C:\\secret", FileAccessKind::ReadNoOplock), kStatusSuccess);
    char c = 0;
    EXPECT_EQ(f.Read(&c, 1, true), 1);
    f.Close();
  }
  winemu::ScopedProcessIdentity user(winemu::StandardUserIdentity(1000));
  EXPECT_EQ(OpenKind(f, u"C:\\secret", FileAccessKind::ReadNoOplock), kStatusDenied);
}

TEST_F(FileTest, DiskFilesOnly) {
  WriteLinuxFile("f", "x");
  Vantrell::File f;
  bool disk = true;
  ASSERT_EQ(OpenKind(f, u"C:\\f", FileAccessKind::ReadNoOplock), kStatusSuccess);
  ASSERT_EQ(f.IsDiskFile(disk), kStatusSuccess);
  EXPECT_TRUE(disk);
  ASSERT_EQ(OpenKind(f, u"Z:\\dev\\null", FileAccessKind::ReadNoOplock, 7), kStatusSuccess);
  ASSERT_EQ(f.IsDiskFile(disk), kStatusSuccess);
  EXPECT_FALSE(disk);
}

}  // namespace
