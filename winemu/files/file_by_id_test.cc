/*
 * Checks that one file id finds the same file on the live C: volume and in a snapshot of it, and
 * tries the calls that list names and streams, add hard links and copy the backup form. Tests
 * prepare files on the Linux side and look at them through the Windows calls, or the reverse. What
 * a test writes before TakeSnapshot is on both sides; what it writes later is on the live side
 * alone. The volume handle passed to OpenFileById picks the side. Tear-down deletes the snapshots,
 * which outlast the objects that made them.
 */
#include "winemu/files/file_by_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/files/paths/known_folders.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/security/security_store.h"
#include "winemu/wmi/com.h"

namespace winemu {
namespace {

// Files of C: by id on the live volume and in a snapshot of it (root: the
// ids are kernel file handles).
class FileByIdTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    // The skip comes before the base set-up, so without root nothing is started. GoogleTest still
    // calls TearDown after a skip, which is why that method repeats this test.
    if (geteuid() != 0) GTEST_SKIP() << "opening by file handle needs root";
    SandboxFixture::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::filesystem::create_directories(root_ + "/Users/Public");
    // Share mode 7 is read, write and delete together (1 + 2 + 4), so holding the volume open does
    // not stop the tests from renaming or deleting files.
    live_ = CreateFileW(u"\\\\?\\C:", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(live_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    // Still invalid in a test that took no snapshot.
    if (snapshot_ != INVALID_HANDLE_VALUE) CloseHandle(snapshot_);
    CloseHandle(live_);
    // The requester that made a snapshot is gone by now, so the snapshots are found by listing
    // them, and a fresh components object deletes each one by its id.
    for (const ShadowCopyRecord& r : ListShadowCopies()) {
      IVssBackupComponents* c = nullptr;
      if (CreateVssBackupComponents(&c) != S_OK) break;
      (void)c->InitializeForBackup();
      (void)c->SetContext(VSS_CTX_ALL);
      VSS_ID id;
      (void)CLSIDFromString(Utf8ToUtf16(r.id).c_str(), &id);
      // Required outputs of DeleteSnapshots; the clean-up goes on to the next record whatever they
      // say.
      int32_t deleted = 0;
      VSS_ID failed;
      (void)c->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, 1, &deleted, &failed);
      c->Release();
    }
    CoUninitialize();
    SandboxFixture::TearDown();
  }

  // A persistent snapshot of C:, opened as a volume.
  void TakeSnapshot() {
    // The calls follow the order VSS asks for: initialize, set the context, start a set, add the
    // volume, prepare, then take the snapshot. Properties can be read only after DoSnapshotSet.
    IVssBackupComponents* c = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&c), S_OK);
    ASSERT_EQ(c->InitializeForBackup(), S_OK);
    ASSERT_EQ(c->SetContext(VSS_CTX_CLIENT_ACCESSIBLE_WRITERS), S_OK);
    VSS_ID set, id;
    ASSERT_EQ(c->StartSnapshotSet(&set), S_OK);
    // A volume GUID name has 49 characters and a terminator, so 64 is enough.
    char16_t volume[64];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(u"C:\\", volume, 64));
    ASSERT_EQ(c->AddToSnapshotSet(volume, GUID_NULL, &id), S_OK);
    IVssAsync* async = nullptr;
    ASSERT_EQ(c->PrepareForBackup(&async), S_OK);
    async->Release();
    ASSERT_EQ(c->DoSnapshotSet(&async), S_OK);
    async->Release();
    VSS_SNAPSHOT_PROP properties;
    ASSERT_EQ(c->GetSnapshotProperties(id, &properties), S_OK);
    // Taken over before the next line frees the strings that the properties hold.
    device_ = properties.m_pwszSnapshotDeviceObject;
    VssFreeSnapshotProperties(&properties);
    c->Release();  // a persistent snapshot outlives its requester
    snapshot_ =
        CreateFileW(device_.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(snapshot_, INVALID_HANDLE_VALUE) << GetLastError();
  }

  // Gives the extended (128-bit) id of a file or directory. The checks are EXPECT rather than
  // ASSERT because GoogleTest's ASSERT macros need a function that returns void.
  FILE_ID_DESCRIPTOR IdOf(const char16_t* path) {
    FILE_ID_DESCRIPTOR d;
    d.Type = ExtendedFileIdType;
    // Backup semantics let CreateFileW open a directory, which the root lookup below depends on.
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetFileJournalIdByHandle(h, d.FileId));
    CloseHandle(h);
    return d;
  }

  static WString RelativePath(HANDLE h) {
    WString path;
    EXPECT_TRUE(GetVolumeRelativePathByHandle(h, &path));
    return path;
  }

  // The invalid value tells TearDown whether a snapshot handle has to be closed.
  HANDLE live_ = INVALID_HANDLE_VALUE;
  HANDLE snapshot_ = INVALID_HANDLE_VALUE;
  WString device_;
};

// The id is taken once, before the snapshot and the rename, and must lead to b.txt on the live
// side and to a.txt with its old contents in the snapshot.
TEST_F(FileByIdTest, OneIdOpensTheFileOnBothSidesAfterARename) {
  WriteLinuxFile("Users/Public/a.txt", "before");
  const FILE_ID_DESCRIPTOR id = IdOf(u"C:\\Users\\Public\\a.txt");
  TakeSnapshot();
  ASSERT_TRUE(MoveFileExW(u"C:\\Users\\Public\\a.txt", u"C:\\Users\\Public\\b.txt", 0));
  // Both texts are six bytes long, so the size cannot tell the two sides apart; only the contents
  // can.
  WriteLinuxFile("Users/Public/b.txt", "after!");

  HANDLE now = OpenFileById(live_, &id, GENERIC_READ, FILE_SHARE_READ, nullptr, 0);
  ASSERT_NE(now, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(RelativePath(now), u"\\Users\\Public\\b.txt");
  CloseHandle(now);

  HANDLE then = OpenFileById(snapshot_, &id, GENERIC_READ, FILE_SHARE_READ, nullptr, 0);
  ASSERT_NE(then, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(RelativePath(then), u"\\Users\\Public\\a.txt");
  char buffer[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(then, buffer, sizeof(buffer), &read, nullptr));
  // ReadFile adds no terminator, so the string is built from the count: 6 of the 16 bytes.
  EXPECT_EQ(std::string(buffer, read), "before");
  CloseHandle(then);

  // The root of either side is "\".
  const FILE_ID_DESCRIPTOR root = IdOf(u"C:\\");
  // The id comes from the live root, yet it must open the snapshot's root as well. A directory
  // needs backup semantics here too.
  HANDLE top =
      OpenFileById(snapshot_, &root, FILE_READ_ATTRIBUTES, 7, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(top, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RelativePath(top), u"\\");
  CloseHandle(top);
}

// Covers an id too new for the snapshot, then the same id once its file is deleted from the live
// volume.
TEST_F(FileByIdTest, AnIdWithoutAFileOnASideIsAnInvalidParameter) {
  TakeSnapshot();
  WriteLinuxFile("Users/Public/new.txt", "x");
  const FILE_ID_DESCRIPTOR born = IdOf(u"C:\\Users\\Public\\new.txt");
  // Clears the last error so that the value checked below must come from this call.
  SetLastError(0);
  EXPECT_EQ(OpenFileById(snapshot_, &born, GENERIC_READ, 7, nullptr, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(DeleteFileW(u"C:\\Users\\Public\\new.txt"));
  SetLastError(0);
  EXPECT_EQ(OpenFileById(live_, &born, GENERIC_READ, 7, nullptr, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A file of the same file system outside the volume is none of its.
  const std::string outside = root_ + "-outside";
  // The temporary stream closes at the end of the statement, so the file is complete before its id
  // is read.
  std::ofstream(outside) << "host";
  FILE_ID_DESCRIPTOR foreign;
  foreign.Type = ExtendedFileIdType;
  ASSERT_TRUE(ChangeJournalFileIdAt(AT_FDCWD, outside.c_str(), 0, foreign.FileId));
  EXPECT_EQ(OpenFileById(live_, &foreign, GENERIC_READ, 7, nullptr, 0), INVALID_HANDLE_VALUE);
  std::filesystem::remove(outside);
}

TEST_F(FileByIdTest, HardLinksAreListedOnBothSidesAndANewNameNeverReplaces) {
  WriteLinuxFile("Users/Public/one.txt", "linked");
  // Made before the snapshot, so both sides have two names for one file.
  ASSERT_EQ(link((root_ + "/Users/Public/one.txt").c_str(), (root_ + "/two.txt").c_str()), 0);
  TakeSnapshot();
  WriteLinuxFile("Users/Public/other.txt", "other");
  HANDLE h = CreateFileW(u"C:\\Users\\Public\\one.txt", FILE_WRITE_ATTRIBUTES, 7, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The new name is given once in the NT form and once, below, in the plain DOS form.
  ASSERT_TRUE(CreateHardLinkByHandle(h, u"\\??\\C:\\Users\\three.txt"));
  SetLastError(0);
  EXPECT_FALSE(CreateHardLinkByHandle(h, u"C:\\Users\\Public\\other.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The refused link must also leave the file that holds the name as it was.
  EXPECT_EQ(ReadLinuxFile("Users/Public/other.txt"), "other");
  std::vector<WString> names;
  ASSERT_TRUE(GetFileNamesByHandle(h, &names));
  // Vector equality compares order as well: the names are expected sorted, not in the order they
  // were made.
  EXPECT_EQ(names, (std::vector<WString>{u"\\Users\\Public\\one.txt", u"\\Users\\three.txt",
                                         u"\\two.txt"}));
  CloseHandle(h);

  // Either name gives the same id, since both belong to one file. The snapshot must list two
  // names, without the later three.txt.
  const FILE_ID_DESCRIPTOR id = IdOf(u"C:\\two.txt");
  HANDLE then = OpenFileById(snapshot_, &id, FILE_READ_ATTRIBUTES, 7, nullptr, 0);
  ASSERT_NE(then, INVALID_HANDLE_VALUE);
  // The vector still holds the three live names, so this passes only if the call replaces its
  // contents instead of appending.
  ASSERT_TRUE(GetFileNamesByHandle(then, &names));
  EXPECT_EQ(names, (std::vector<WString>{u"\\Users\\Public\\one.txt", u"\\two.txt"}));
  CloseHandle(then);
}

TEST_F(FileByIdTest, BackupFormCarriesDataStreamsAndDescriptor) {
  // A stream is an ordinary Linux file in this folder, named after its owner, a colon and the
  // stream name.
  std::filesystem::create_directories(root_ + "/Users/Public/.tarnvik-streams");
  WriteLinuxFile("Users/Public/s.txt", std::string(70000, 'd'));
  WriteLinuxFile("Users/Public/.tarnvik-streams/s.txt:tag", "stream");
  const std::string sd = "O:BAG:SYD:(A;;FA;;;BA)";
  ASSERT_EQ(setxattr((root_ + "/Users/Public/s.txt").c_str(), kSecurityAttributeName, sd.data(),
                     sd.size(), 0),
            0);
  // The target starts with data and a stream of its own, so the test also shows that a restore
  // replaces them.
  WriteLinuxFile("Users/Public/t.txt", "old contents that are longer");
  WriteLinuxFile("Users/Public/.tarnvik-streams/t.txt:tag", "old");

  HANDLE from =
      CreateFileW(u"C:\\Users\\Public\\s.txt", GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE to = CreateFileW(u"C:\\Users\\Public\\t.txt", GENERIC_READ | GENERIC_WRITE, 1, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(from, INVALID_HANDLE_VALUE);
  ASSERT_NE(to, INVALID_HANDLE_VALUE);
  std::vector<WString> streams;
  ASSERT_TRUE(GetFileStreamNamesByHandle(from, &streams));
  EXPECT_EQ(streams, (std::vector<WString>{u"::$DATA", u":tag:$DATA"}));
  // Both start null; the calls keep their place in the stream here from one round to the next.
  void* read_context = nullptr;
  void* write_context = nullptr;
  uint8_t buffer[4096];  // smaller than the data: frames cross reads
  for (;;) {
    DWORD got = 0;
    // Asks for 2055 bytes (7 + 4096 / 2), so the 70000 bytes of data need more than 34 rounds and
    // the pieces fall at odd offsets. The two flags are abort (false) and process security (true),
    // without which the descriptor would be left out.
    ASSERT_TRUE(BackupRead(from, buffer, 7 + sizeof(buffer) / 2, &got, false, true, &read_context));
    if (got == 0) break;
    DWORD put = 0;
    ASSERT_TRUE(BackupWrite(to, buffer, got, &put, false, true, &write_context));
    ASSERT_EQ(put, got);
  }
  // With the abort flag set the calls move no data and release the contexts.
  ASSERT_TRUE(BackupWrite(to, nullptr, 0, nullptr, true, true, &write_context));
  ASSERT_TRUE(BackupRead(from, nullptr, 0, nullptr, true, true, &read_context));
  CloseHandle(from);
  CloseHandle(to);
  EXPECT_EQ(ReadLinuxFile("Users/Public/t.txt"), std::string(70000, 'd'));
  EXPECT_EQ(ReadLinuxFile("Users/Public/.tarnvik-streams/t.txt:tag"), "stream");
  // An attribute value has no terminator, so its length comes from the result. A failure (-1)
  // becomes an empty string, which fails the comparison.
  char value[256] = {};
  const ssize_t n =
      getxattr((root_ + "/Users/Public/t.txt").c_str(), kSecurityAttributeName, value, 256);
  EXPECT_EQ(std::string(value, n > 0 ? n : 0), sd);
}

}  // namespace
}  // namespace winemu
