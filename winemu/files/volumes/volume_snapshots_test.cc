#include "winemu/files/volumes/volume_snapshots.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/files/foreign_holder.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

class VolumeSnapshotsTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    volume_ = Utf8ToUtf16(VolumeGuidPath(u"\\Device\\HarddiskVolume3"));
  }
  void TearDown() override {
    CoUninitialize();
    ResetVssEmulation();
    ResetVolumeEmulation();
    tktest::SandboxFixture::TearDown();
  }

  static HRESULT Finish(HRESULT started, IVssAsync* const* slot) {
    if (FAILED(started)) return started;
    IVssAsync* async = *slot;
    HRESULT status = S_OK;
    EXPECT_EQ(async->QueryStatus(&status, nullptr), S_OK);
    async->Release();
    return status;
  }

  // Takes a snapshot of `volume` through the requester's calls; the
  // components object stays with the caller.
  HRESULT Snapshot(const WString& volume, IVssBackupComponents** out, VSS_ID* id) {
    IVssBackupComponents* c = nullptr;
    HRESULT hr = CreateVssBackupComponents(&c);
    if (FAILED(hr)) return hr;
    *out = c;
    EXPECT_EQ(c->InitializeForBackup(), S_OK);
    EXPECT_EQ(c->SetContext(VSS_CTX_BACKUP), S_OK);
    VSS_ID set;
    if (FAILED(hr = c->StartSnapshotSet(&set))) return hr;
    if (FAILED(hr = c->AddToSnapshotSet(volume.c_str(), GUID_NULL, id))) return hr;
    IVssAsync* async = nullptr;
    if ((hr = Finish(c->PrepareForBackup(&async), &async)) != VSS_S_ASYNC_FINISHED) return hr;
    return Finish(c->DoSnapshotSet(&async), &async);
  }

  static WString DeviceOf(IVssBackupComponents* c, const VSS_ID& id) {
    VSS_SNAPSHOT_PROP properties;
    EXPECT_EQ(c->GetSnapshotProperties(id, &properties), S_OK);
    WString device = properties.m_pwszSnapshotDeviceObject;
    VssFreeSnapshotProperties(&properties);
    return device;
  }

  static std::string Read(const WString& path, DWORD share = FILE_SHARE_READ) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    char buffer[256];
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
    CloseHandle(h);
    return std::string(buffer, read);
  }

  WString volume_;
};

TEST_F(VolumeSnapshotsTest, ReadsThroughTheDeviceSeeTheMomentOfTheSnapshot) {
  std::filesystem::create_directories(root_ + "/data");
  WriteLinuxFile("data/report.txt", "before");
  IVssBackupComponents* c = nullptr;
  VSS_ID id;
  ASSERT_EQ(Snapshot(volume_, &c, &id), VSS_S_ASYNC_FINISHED);
  const WString device = DeviceOf(c, id);
  EXPECT_EQ(device.rfind(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);

  WriteLinuxFile("data/report.txt", "after, and longer");
  WriteLinuxFile("data/new.txt", "new");
  EXPECT_EQ(Read(device + u"\\data\\report.txt"), "before");
  EXPECT_EQ(Read(u"C:\\data\\report.txt"), "after, and longer");
  EXPECT_EQ(GetFileAttributesW((device + u"\\data\\new.txt").c_str()), INVALID_FILE_ATTRIBUTES)
      << "a file made after the snapshot is not in it";
  EXPECT_NE(GetFileAttributesW((device + u"\\data").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // The snapshot is read-only: no write, no new file, no delete.
  for (const auto& [access, disposition] :
       {std::pair<ACCESS_MASK, DWORD>{GENERIC_WRITE, OPEN_EXISTING},
        {GENERIC_READ, CREATE_NEW},
        {DELETE, OPEN_EXISTING}}) {
    const WString target =
        device + (disposition == CREATE_NEW ? u"\\data\\made.txt" : u"\\data\\report.txt");
    EXPECT_EQ(CreateFileW(target.c_str(), access, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  }
  EXPECT_EQ(Read(device + u"\\data\\report.txt"), "before");
  c->Release();
  EXPECT_TRUE(ListShadowCopies().empty()) << "a backup-context snapshot ends with its requester";
}

// The copy is no read by the files' user: the files and folders it copies
// keep the access times they had (a later look at when a file was last
// read, by its user or by the agent's scan, still sees the user's read).
TEST_F(VolumeSnapshotsTest, TheCopyLeavesTheAccessTimesOfWhatItCopies) {
  std::filesystem::create_directories(root_ + "/data/inner");
  WriteLinuxFile("data/inner/report.txt", "the report");
  WriteLinuxFile("control.txt", "read the plain way");
  // Read two days ago, written three days ago: a read now moves the access
  // time on every mount option but "noatime".
  const timespec now = {::time(nullptr), 0};
  const timespec kept[2] = {{now.tv_sec - 2 * 86400, 0}, {now.tv_sec - 3 * 86400, 0}};
  const auto set_times = [&](const std::string& path) {
    return utimensat(AT_FDCWD, (root_ + "/" + path).c_str(), kept, 0) == 0;
  };
  const auto access_time = [this](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat((root_ + "/" + path).c_str(), &st), 0) << path;
    return st.st_atim.tv_sec;
  };
  ASSERT_TRUE(set_times("control.txt"));
  {
    std::ifstream control(root_ + "/control.txt");
    std::string text;
    std::getline(control, text);
    ASSERT_EQ(text, "read the plain way");
  }
  if (access_time("control.txt") == kept[0].tv_sec) {
    GTEST_SKIP() << "reads do not move access times on this file system";
  }

  // A program of this host that reads new files as they are written (a
  // scanner) may read a file once, some moments after it was written: the
  // times are set again and the copy made again, up to 5 rounds. The copy
  // itself reads every file in every round, so a copy that moved access
  // times fails each round.
  const std::vector<std::string> copied = {"data/inner/report.txt", "data/inner", "data"};
  std::string moved;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& path : copied) ASSERT_TRUE(set_times(path)) << path;
    IVssBackupComponents* c = nullptr;
    VSS_ID id;
    ASSERT_EQ(Snapshot(volume_, &c, &id), VSS_S_ASYNC_FINISHED);
    moved.clear();
    for (const std::string& path : copied) {
      if (access_time(path) != kept[0].tv_sec) moved += path + " ";
    }
    EXPECT_EQ(Read(DeviceOf(c, id) + u"\\data\\inner\\report.txt"), "the report") << "copied";
    c->Release();
    if (moved.empty()) break;
  }
  EXPECT_EQ(moved, "") << "read by the copy";
}

// A user reads no more of a snapshot than of the volume: every file,
// folder and link of the copy keeps its owner and mode, so a key that the
// user could not reach through its root-only folder stays out of reach in
// the copy, and the user's own files stay the user's.
TEST_F(VolumeSnapshotsTest, TheCopyKeepsEachOwnerAndModeSoAUserReadsNoMoreThanTheOriginal) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  struct Object {
    const char* path;
    uid_t owner;
    mode_t mode;  // 0: a link
  };
  const Object objects[] = {
      {"agent-peer", 0, 0700},     {"agent-peer/signing-key.pem", 0, 0644},
      {"home", kUser, 0750},       {"home/notes.txt", kUser, 0640},
      {"home/team", kUser, 02770}, {"home/key-link", kUser, 0},
      {"shared", 0, 0755},         {"shared/readme.txt", 0, 0444},
  };
  for (const Object& o : objects) {
    const std::string path = root_ + "/" + o.path;
    if (o.mode == 0) {
      ASSERT_EQ(symlink("../agent-peer/signing-key.pem", path.c_str()), 0);
    } else if (std::string(o.path).find('.') != std::string::npos) {
      WriteLinuxFile(o.path, "-----BEGIN PRIVATE KEY-----\n");
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_EQ(lchown(path.c_str(), o.owner, o.owner), 0);
    if (o.mode != 0) {
      ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
    }
  }
  IVssBackupComponents* c = nullptr;
  VSS_ID id;
  ASSERT_EQ(Snapshot(volume_, &c, &id), VSS_S_ASYNC_FINISHED);
  const std::vector<ShadowCopyRecord> listed = ListShadowCopies();
  ASSERT_EQ(listed.size(), 1u);
  const std::string copy = listed[0].linux_dir;
  for (const Object& o : objects) {
    SCOPED_TRACE(o.path);
    struct stat st {};
    ASSERT_EQ(lstat((copy + "/" + o.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, o.owner);
    EXPECT_EQ(st.st_gid, o.owner);
    if (o.mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, o.mode);
    }
  }
  // What the user reaches, on the volume and in the copy: its own notes,
  // not the key, by its path or through the user's link.
  for (const std::string& base : {root_, copy}) {
    SCOPED_TRACE(base);
    const std::string notes = base + "/home/notes.txt";
    const std::string key = base + "/agent-peer/signing-key.pem";
    const std::string link = base + "/home/key-link";
    tktest::ForkedChild user = tktest::ForkedChild::Fork([&] {
      if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
          setresuid(kUser, kUser, kUser) != 0) {
        _exit(10);
      }
      const int own = open(notes.c_str(), O_RDONLY);
      if (own < 0) _exit(11);
      close(own);
      if (open(key.c_str(), O_RDONLY) >= 0 || errno != EACCES) _exit(12);
      if (open(link.c_str(), O_RDONLY) >= 0 || errno != EACCES) _exit(13);
      _exit(0);
    });
    const std::optional<int> status = user.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "10: no user; 11: own file; 12: key; 13: key by link";
  }
  c->Release();
}

TEST_F(VolumeSnapshotsTest, AFileHeldWithoutSharingIsReadFromTheSnapshot) {
  WriteLinuxFile("locked.db", "held content");
  ForeignFileHolder holder(u"C:\\locked.db", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_TRUE(holder.holds());
  EXPECT_EQ(Read(u"C:\\locked.db"), "<error " + std::to_string(ERROR_SHARING_VIOLATION) + ">");
  IVssBackupComponents* c = nullptr;
  VSS_ID id;
  ASSERT_EQ(Snapshot(volume_, &c, &id), VSS_S_ASYNC_FINISHED);
  EXPECT_EQ(Read(DeviceOf(c, id) + u"\\locked.db"), "held content");
  c->Release();
}

TEST_F(VolumeSnapshotsTest, AnotherProcessListsReadsAndDeletesTheSnapshot) {
  WriteLinuxFile("f.txt", "one");
  IVssBackupComponents* c = nullptr;
  VSS_ID id;
  ASSERT_EQ(Snapshot(volume_, &c, &id), VSS_S_ASYNC_FINISHED);
  const WString device = DeviceOf(c, id);
  const std::vector<ShadowCopyRecord> listed = ListShadowCopies();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].device_object, device);
  EXPECT_EQ(Utf8ToUtf16(listed[0].volume), volume_);

  const int child = RunInChildProcess([&] {
    const std::vector<ShadowCopyRecord> seen = ListShadowCopies();
    if (seen.size() != 1 || seen[0].device_object != device) return 1;
    if (Read(device + u"\\f.txt") != "one") return 2;
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 3;
    IVssBackupComponents* other = nullptr;
    if (CreateVssBackupComponents(&other) != S_OK) return 4;
    int32_t deleted = 0;
    VSS_ID not_deleted;
    const HRESULT hr = other->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, 1, &deleted, &not_deleted);
    other->Release();
    return hr == S_OK && deleted == 1 ? 0 : 5;
  });
  EXPECT_EQ(child, 0);
  EXPECT_TRUE(ListShadowCopies().empty());
  EXPECT_EQ(GetFileAttributesW((device + u"\\f.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  int32_t deleted = 0;
  VSS_ID not_deleted;
  EXPECT_EQ(c->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, 1, &deleted, &not_deleted),
            VSS_E_OBJECT_NOT_FOUND);
  c->Release();
}

TEST_F(VolumeSnapshotsTest, TheSnapshotsOfAProcessThatEndedAreSweptAway) {
  WriteLinuxFile("f.txt", "one");
  // The child takes a snapshot and ends without releasing its requester.
  ASSERT_EQ(RunInChildProcess([&] {
              if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 1;
              IVssBackupComponents* c = nullptr;
              VSS_ID id;
              if (Snapshot(volume_, &c, &id) != VSS_S_ASYNC_FINISHED) return 2;
              IVssBackupComponents* unfinished = nullptr;
              if (CreateVssBackupComponents(&unfinished) != S_OK) return 3;
              VSS_ID set;
              if (unfinished->InitializeForBackup() != S_OK ||
                  unfinished->SetContext(VSS_CTX_BACKUP) != S_OK) {
                return 4;
              }
              return unfinished->StartSnapshotSet(&set) == VSS_E_SNAPSHOT_SET_IN_PROGRESS ? 5 : 0;
            }),
            0)
      << "the set in progress ends with DoSnapshotSet";
  EXPECT_TRUE(ListShadowCopies().empty());
  std::error_code ignored;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                              root_ + "/System Volume Information/Snapshots", ignored),
                          std::filesystem::directory_iterator()),
            2)
      << "the copy is gone; the table and its lock file stay";
  IVssBackupComponents* c = nullptr;
  VSS_ID id;
  EXPECT_EQ(Snapshot(volume_, &c, &id), VSS_S_ASYNC_FINISHED)
      << "the set the child left in progress no longer counts";
  c->Release();
}

TEST_F(VolumeSnapshotsTest, ASecondSetWaitsUntilTheFirstEnds) {
  IVssBackupComponents* first = nullptr;
  IVssBackupComponents* second = nullptr;
  ASSERT_EQ(CreateVssBackupComponents(&first), S_OK);
  ASSERT_EQ(CreateVssBackupComponents(&second), S_OK);
  for (IVssBackupComponents* c : {first, second}) {
    ASSERT_EQ(c->InitializeForBackup(), S_OK);
    ASSERT_EQ(c->SetContext(VSS_CTX_BACKUP), S_OK);
  }
  VSS_ID set;
  ASSERT_EQ(first->StartSnapshotSet(&set), S_OK);
  EXPECT_EQ(second->StartSnapshotSet(&set), VSS_E_SNAPSHOT_SET_IN_PROGRESS);
  EXPECT_EQ(RunInChildProcess([] {
              if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 1;
              IVssBackupComponents* c = nullptr;
              if (CreateVssBackupComponents(&c) != S_OK) return 2;
              VSS_ID s;
              const bool refused = c->InitializeForBackup() == S_OK &&
                                   c->SetContext(VSS_CTX_BACKUP) == S_OK &&
                                   c->StartSnapshotSet(&s) == VSS_E_SNAPSHOT_SET_IN_PROGRESS;
              c->Release();
              return refused ? 0 : 3;
            }),
            0)
      << "the set in progress is seen by every process";
  EXPECT_EQ(first->AbortBackup(), S_OK);
  EXPECT_EQ(second->StartSnapshotSet(&set), S_OK);
  first->Release();
  second->Release();
}

TEST_F(VolumeSnapshotsTest, VolumesThatCannotBeCopiedAreNotSupported) {
  SetVolumeFileSystemName('Z', "NTFS");  // the Linux root is never copied
  const WString z = Utf8ToUtf16(VolumeGuidPath(u"\\Device\\HarddiskVolume26"));
  IVssBackupComponents* c = nullptr;
  ASSERT_EQ(CreateVssBackupComponents(&c), S_OK);
  ASSERT_EQ(c->InitializeForBackup(), S_OK);
  int32_t supported = 1;
  ASSERT_EQ(c->IsVolumeSupported(GUID_NULL, z.c_str(), &supported), S_OK);
  EXPECT_EQ(supported, 0);
  ASSERT_EQ(c->IsVolumeSupported(GUID_NULL, volume_.c_str(), &supported), S_OK);
  EXPECT_EQ(supported, 1);
  ASSERT_EQ(c->SetContext(VSS_CTX_BACKUP), S_OK);
  VSS_ID set;
  VSS_ID id;
  ASSERT_EQ(c->StartSnapshotSet(&set), S_OK);
  EXPECT_EQ(c->AddToSnapshotSet(z.c_str(), GUID_NULL, &id), VSS_E_VOLUME_NOT_SUPPORTED);
  c->Release();
  IVssBackupComponents* later = nullptr;
  EXPECT_EQ(Snapshot(volume_, &later, &id), VSS_S_ASYNC_FINISHED)
      << "releasing a started set ends it";
  later->Release();
}

TEST_F(VolumeSnapshotsTest, TheRequesterNeedsCom) {
  CoUninitialize();
  IVssBackupComponents* c = nullptr;
  EXPECT_EQ(CreateVssBackupComponents(&c), CO_E_NOTINITIALIZED);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
}

}  // namespace
}  // namespace winemu
