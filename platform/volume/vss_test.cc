/*
 * Checks how Vss turns an ordinary file path into one inside a shadow copy, run against the
 * emulated Windows layer. The usual path is: write a file under the sandbox root, create a
 * snapshot set, ask it for the snapshot path, then compare the status, the file's content and the
 * emulator's list of shadow copies. A set collects state over its lookups: snapshots that later
 * lookups on the volume reuse, and volumes that failed. Writers, faults and volume settings belong
 * to the emulator, so a test arranges them before the lookup they should affect. Tests that depend
 * on waiting run on a manual clock.
 */
#include "platform/volume/vss.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/foreign_holder.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// The sandbox root is drive C: of the emulated layer, so a file written as data/f.txt is looked up
// as C:\data\f.txt.
class VssTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/data");
  }
  void TearDown() override {
    // Writers, drive types and extra volumes are kept by the emulator, not by the fixture, and
    // would otherwise reach the next test of the process.
    winemu::ResetVssEmulation();
    winemu::ResetVolumeEmulation();
    winemu::MountVolume('Y', "", u"");
    tktest::SandboxFixture::TearDown();
  }

  // Gives the content, or "<error N>" with the Win32 code when the open fails, so that one
  // comparison can check either outcome. It reads once, into 256 bytes: longer files would come
  // back cut.
  static std::string Read(const WString& path) {
    winemu::HANDLE h =
        winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ, winemu::FILE_SHARE_READ, nullptr,
                            winemu::OPEN_EXISTING, 0, nullptr);
    if (h == winemu::INVALID_HANDLE_VALUE) {
      return "<error " + std::to_string(winemu::GetLastError()) + ">";
    }
    char buffer[256];
    winemu::DWORD read = 0;
    EXPECT_TRUE(winemu::ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
    winemu::CloseHandle(h);
    return std::string(buffer, read);
  }
};

TEST_F(VssTest, PathsThatCannotBeReadFromASnapshot) {
  std::filesystem::create_directories(root_ + "/mnt");
  // This mount point is for the volume-root checks at the end. Y: shows the same directory as C:
  // under a device of its own, so only its drive type or file system can get it refused.
  winemu::AddVolumeWithoutLetter(u"\\Device\\HarddiskVolume9", root_ + "/data", "C:\\mnt\\");
  winemu::MountVolume('Y', root_, u"\\Device\\HarddiskVolume12");
  const struct {
    const char16_t* path;
    NimboStatus status;
  } cases[] = {
      {u"C:\\", kStatusNotSupported},  // nothing after the root
      {u"C:", kStatusNotSupported},
      {u"\\\\?\\UNC\\host\\share\\f", kStatusNotSupported},
      {u"\\\\?\\C:\\a/b", kStatusInvalidInput},  // '/' after the prefix
      {u"C:\\a.\\f", kStatusInvalidInput},       // a component ending in '.'
      {u"C:\\a \\f", kStatusInvalidInput},
      {u"C:\\a\\..\\f", kStatusInvalidInput},
      {u"C:\\a\\\\f", kStatusInvalidInput},
      {u"C:\\missing\\f.txt", kStatusNotFound},
  };
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Both outputs start with the opposite of the expected value, which proves that a refused call
    // resets them.
    WString out = u"stale";
    bool consistent = true;
    EXPECT_EQ(Vss::GetSnapshotPath(set, cases[i].path, &out, &consistent), cases[i].status);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(consistent);
  }
  // A network drive and a FAT drive are refused before any snapshot.
  winemu::SetVolumeDriveType('Y', winemu::DRIVE_REMOTE);
  WString out;
  EXPECT_EQ(Vss::GetSnapshotPath(set, u"Y:\\data\\x", &out), kStatusNotSupported);
  // The drive type goes back to normal first, otherwise the FAT32 check would pass because of the
  // network drive.
  winemu::SetVolumeDriveType('Y', std::nullopt);
  winemu::SetVolumeFileSystemName('Y', "FAT32");
  EXPECT_EQ(Vss::GetSnapshotPath(set, u"Y:\\data\\x", &out), kStatusNotSupported);
  // The set is shared by all lookups above, so this covers the rows of the table as well.
  EXPECT_TRUE(winemu::ListShadowCopies().empty());
  Vss::SnapshotSetPtr none;
  EXPECT_EQ(Vss::GetSnapshotPath(none, u"C:\\data\\x", &out), kStatusObjectIsNotInitialized);

  // Prefixed, a trailing dot is a name of its own; unprefixed, '/' is '\'.
  WString relative;
  EXPECT_EQ(Vss::GetVolumeRelativePath(u"\\\\?\\C:\\a.\\f", u"C:\\", &relative), kStatusSuccess);
  EXPECT_EQ(relative, u"a.\\f");
  EXPECT_EQ(Vss::GetVolumeRelativePath(u"c:/a/b", u"C:\\", &relative), kStatusSuccess);
  EXPECT_EQ(relative, u"a\\b");
  // A root has to end in a backslash. A bad root gives kStatusInvalidParameter, a bad path
  // kStatusInvalidInput.
  EXPECT_EQ(Vss::GetVolumeRelativePath(u"C:\\a", u"C:", &relative), kStatusInvalidParameter);
  // The root of a volume mounted in a folder has nothing after its root.
  WString root;
  WString volume;
  // The string keeps its length of 261 after the call, so the comparison goes through c_str() to
  // stop at the terminator. The answer comes without the prefix of the input.
  ASSERT_EQ(winemu::GetVolumePathNameW(u"\\\\?\\C:\\mnt\\", root.assign(261, 0).data(), 261), true);
  EXPECT_EQ(WString(root.c_str()), u"C:\\mnt\\");
  EXPECT_EQ(Vss::GetVolumeRelativePath(u"C:\\mnt\\", u"C:\\mnt\\", &relative), kStatusInvalidInput);
}

TEST_F(VssTest, ASnapshotKeepsTheContentOfItsMomentAndServesTheWholeVolume) {
  WriteLinuxFile("data/changing.txt", "version 1");
  WriteLinuxFile("data/other.txt", "other");
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  WString path;
  bool consistent = false;
  ASSERT_EQ(Vss::GetSnapshotPath(set, u"\\\\?\\C:\\data\\changing.txt", &path, &consistent),
            kStatusSuccess);
  EXPECT_TRUE(consistent);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(path.rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);
  // The live file changes after the snapshot, so "version 1" can only come from the copy.
  WriteLinuxFile("data/changing.txt", "version 2");
  EXPECT_EQ(Read(path), "version 1");
  WString other;
  ASSERT_EQ(Vss::GetSnapshotPath(set, u"c:/data/other.txt", &other), kStatusSuccess);
  EXPECT_EQ(Read(other), "other");
  ASSERT_EQ(winemu::ListShadowCopies().size(), 1u) << "one snapshot a volume";

  Vss::ReleaseSnapshots(set.get());
  EXPECT_TRUE(set->snapshots.empty());
  EXPECT_TRUE(winemu::ListShadowCopies().empty());
  // Win32 error 3 is "path not found": a path handed out earlier ends with its snapshot.
  EXPECT_EQ(Read(path), "<error 3>");
  set.reset();
}

TEST_F(VssTest, AFileLockedByAnotherProcessIsReadFromTheSnapshot) {
  WriteLinuxFile("data/locked.db", "locked rows");
  // Share mode 0 refuses every other open while the holder lives, and it lives to the end of the
  // test, past the read from the snapshot.
  winemu::ForeignFileHolder holder(u"C:\\data\\locked.db",
                                   winemu::GENERIC_READ | winemu::GENERIC_WRITE, 0);
  ASSERT_TRUE(holder.holds());
  EXPECT_EQ(Read(u"C:\\data\\locked.db"),
            "<error " + std::to_string(winemu::ERROR_SHARING_VIOLATION) + ">");
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  WString path;
  ASSERT_EQ(Vss::GetSnapshotPath(set, u"C:\\data\\locked.db", &path), kStatusSuccess);
  EXPECT_EQ(Read(path), "locked rows");
}

TEST_F(VssTest, AJunctionOnTheWayIsRefusedBeforeAnySnapshot) {
  WriteLinuxFile("data/f.txt", "x");
  // The link leads to an existing file on the same volume, so the link itself is the only ground
  // for a refusal.
  ASSERT_EQ(symlink((root_ + "/data").c_str(), (root_ + "/link").c_str()), 0);
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  WString path;
  EXPECT_EQ(Vss::GetSnapshotPath(set, u"C:\\link\\f.txt", &path), kStatusNotSupported);
  EXPECT_TRUE(winemu::ListShadowCopies().empty());
  // The refusal concerns this path only. Were C: remembered as failed, good paths on it would be
  // refused too.
  EXPECT_TRUE(set->failedVolumes.empty());
}

TEST_F(VssTest, AVolumeThatCannotBeSnapshottedIsRememberedAsFailed) {
  // The Linux root under an NTFS name: not a volume the layer can copy.
  winemu::SetVolumeFileSystemName('Z', "NTFS");
  WriteLinuxFile("data/f.txt", "x");
  std::string linux_path = root_ + "/data/f.txt";
  // Z: starts at the Linux root, so /tmp/x/data/f.txt becomes Z:\tmp\x\data\f.txt.
  std::replace(linux_path.begin(), linux_path.end(), '/', '\\');
  const WString on_z = u"Z:" + winemu::Utf8ToUtf16(linux_path);
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  WString path;
  EXPECT_EQ(Vss::GetSnapshotPath(set, on_z, &path), kStatusNotSupported);
  ASSERT_EQ(set->failedVolumes.size(), 1u);
  winemu::SetApiFault("CreateVssBackupComponents", "", winemu::E_FAIL);
  EXPECT_EQ(Vss::GetSnapshotPath(set, on_z, &path), kStatusNotSupported)
      << "the stored status, without a new attempt";
  winemu::ClearApiFaults();
  Vss::ReleaseSnapshots(set.get());
  // Releasing forgets failures along with snapshots, so the set may try the volume again.
  EXPECT_TRUE(set->failedVolumes.empty());
}

TEST_F(VssTest, ARetryableWriterFailureGetsExactlyOneNewAttempt) {
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 100);
  WriteLinuxFile("data/f.txt", "x");
  // A failing attempt is aborted, and a retryable one is followed by one more. One timeout gives
  // an abort and then success; two use up both attempts and give two aborts; a non-retryable error
  // ends after the first.
  const struct {
    int failures;
    winemu::HRESULT code;
    NimboStatus status;
    int aborts;
  } cases[] = {
      {1, winemu::VSS_E_WRITERERROR_TIMEOUT, kStatusSuccess, 1},
      {2, winemu::VSS_E_WRITERERROR_TIMEOUT, kStatusExternalFailure, 2},
      {1, winemu::VSS_E_WRITERERROR_NONRETRYABLE, kStatusExternalFailure, 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The abort count is compared as an absolute number, so each row has to start from zero.
    winemu::ResetVssEmulation();
    winemu::SetVssWriters({{u"SqlServerWriter",
                            {7, 0, 0, {}},
                            "PrepareForBackup",
                            winemu::VSS_WS_FAILED_AT_PREPARE_SNAPSHOT,
                            cases[i].code,
                            cases[i].failures}});
    Vss::SnapshotSetPtr set;
    Vss::CreateSnapshotSet(set, nullptr);
    WString path;
    EXPECT_EQ(Vss::GetSnapshotPath(set, u"C:\\data\\f.txt", &path), cases[i].status);
    EXPECT_EQ(winemu::VssAbortCount(), cases[i].aborts);
    EXPECT_EQ(set->failedVolumes.size(), cases[i].status == kStatusSuccess ? 0u : 1u);
  }
}

TEST_F(VssTest, AWriterThatFailedToIdentifyOnlyClearsConsistency) {
  WriteLinuxFile("data/f.txt", "x");
  // The first writer fails at identify; the second reports no failure but must be disabled. Its
  // instance id starts with 9, which the last check looks for.
  winemu::SetVssWriters(
      {{u"", {8, 0, 0, {}}, "DoSnapshotSet", winemu::VSS_WS_FAILED_AT_IDENTIFY, winemu::E_FAIL, 1},
       {u"Cluster Shared Volume VSS Writer", {9, 0, 0, {}}, "", {}, 0, 0}});
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  WString path;
  bool consistent = true;
  ASSERT_EQ(Vss::GetSnapshotPath(set, u"C:\\data\\f.txt", &path, &consistent), kStatusSuccess);
  EXPECT_FALSE(consistent);
  const auto disabled = winemu::DisabledVssWriterInstances();
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].Data1, 9u);
}

TEST_F(VssTest, AnotherSetInProgressIsWaitedForThenGivenUp) {
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 50);
  WriteLinuxFile("data/f.txt", "x");
  // The direct COM calls below need COM on this thread. The second requester then starts a set and
  // leaves it open, which blocks the lookup.
  ASSERT_EQ(winemu::CoInitializeEx(nullptr, winemu::COINIT_MULTITHREADED), winemu::S_OK);
  winemu::IVssBackupComponents* other = nullptr;
  ASSERT_EQ(winemu::CreateVssBackupComponents(&other), winemu::S_OK);
  ASSERT_EQ(other->InitializeForBackup(), winemu::S_OK);
  ASSERT_EQ(other->SetContext(winemu::VSS_CTX_BACKUP), winemu::S_OK);
  winemu::VSS_ID set_id;
  ASSERT_EQ(other->StartSnapshotSet(&set_id), winemu::S_OK);

  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  WString path;
  const uint64_t start = winemu::GetTickCount64();
  EXPECT_EQ(Vss::GetSnapshotPath(set, u"C:\\data\\f.txt", &path), kStatusThreadingErrorEncountered);
  // Time is read from the emulated tick count, so the whole waiting budget passes without a real
  // wait of that length.
  EXPECT_GE(winemu::GetTickCount64() - start, Vss::kInProgressBudgetMs);
  // The interface has to go before CoUninitialize ends COM on this thread.
  other->Release();
  winemu::CoUninitialize();
}

TEST_F(VssTest, CancellingDuringDoSnapshotSetAbortsAndForgetsNothing) {
  winemu::ScopedManualClock clock;
  WriteLinuxFile("data/f.txt", "x");
  winemu::SetVssHeldStep("DoSnapshotSet");
  // Atomic because the cancel check runs on the worker; status can be a plain variable since it is
  // read only after the join.
  std::atomic<bool> cancel{false};
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, [&] { return cancel.load(); });
  NimboStatus status = kStatusSuccess;
  std::thread worker([&] {
    WString path;
    status = Vss::GetSnapshotPath(set, u"C:\\data\\f.txt", &path);
  });
  // The held step's wait is the only wait on the clock.
  while (winemu::ManualClock::WaitersForTesting().empty()) std::this_thread::yield();
  // The flag must be set before the clock moves. Otherwise the worker could wake, see no cancel
  // and wait again on a clock that nobody advances.
  cancel = true;
  clock->Advance(Vss::kPollMs);  // ends that one wait; the next check sees the cancel
  worker.join();
  EXPECT_EQ(status, kStatusCanceled);
  EXPECT_EQ(winemu::VssAbortCount(), 1);
  // A cancel says nothing about the volume, so it must not be stored as a failure.
  EXPECT_TRUE(set->failedVolumes.empty());
  EXPECT_TRUE(winemu::ListShadowCopies().empty());
}

TEST_F(VssTest, DeletingTheSetOnAnotherThreadLeavesThatThreadsComAlone) {
  WriteLinuxFile("data/f.txt", "x");
  ASSERT_EQ(winemu::CoInitializeEx(nullptr, winemu::COINIT_APARTMENTTHREADED), winemu::S_OK);
  Vss::SnapshotSetPtr set;
  Vss::CreateSnapshotSet(set, nullptr);
  std::thread worker([&] {
    WString path;
    EXPECT_EQ(Vss::GetSnapshotPath(set, u"C:\\data\\f.txt", &path), kStatusSuccess);
  });
  worker.join();
  // The worker that made the snapshot is gone, so the set is destroyed on a thread with its own
  // apartment. An unbalanced CoUninitialize here would make the query below fail.
  set.reset();
  int type = -1;
  int qualifier = 0;
  EXPECT_EQ(winemu::CoGetApartmentType(&type, &qualifier), winemu::S_OK);
  EXPECT_EQ(type, winemu::APTTYPE_STA);
  winemu::CoUninitialize();
  // Destroying the set was enough to delete the shadow copy; ReleaseSnapshots was not called.
  EXPECT_TRUE(winemu::ListShadowCopies().empty());
}

}  // namespace
