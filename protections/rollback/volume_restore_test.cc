#include "protections/rollback/volume_restore.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protections/rollback/rollback_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/security/security_store.h"

namespace Rollback {
namespace {

using namespace winemu;

// Files of a live journaled C: brought back from a persistent snapshot, by
// the production action (on disk) and the diagnostic one (nothing changes).
class VolumeRestoreTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the change journal and opens by id need root";
    SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/Users/Public/Documents/.tarnvik-streams");
    ASSERT_TRUE(StartChangeJournal('C'));
    locks_.emplace();
    // The state at the snapshot.
    Write("Users/Public/Documents/changed.txt", "original contents");
    Write("Users/Public/Documents/deleted.txt", "deleted later");
    Write("Users/Public/Documents/old-name.txt", "renamed later");
    Write("Users/Public/Documents/linked.txt", "two names");
    ASSERT_EQ(link(Linux("Users/Public/Documents/linked.txt").c_str(),
                   Linux("Users/Public/second-name.txt").c_str()),
              0);
    Write("Users/Public/Documents/streamed.txt", "plain");
    Write("Users/Public/Documents/secured.txt", "guarded");
    ASSERT_EQ(setxattr(Linux("Users/Public/Documents/secured.txt").c_str(), kSecurityAttributeName,
                       kSnapshotSd, sizeof(kSnapshotSd) - 1, 0),
              0);
    std::filesystem::create_directories(root_ + "/Users/Public/Gone");
    Write("Users/Public/Gone/inner.txt", "in a deleted directory");
    Write("Users/Public/Documents/guarded-deleted.txt", "administrators only");
    ASSERT_EQ(setxattr(Linux("Users/Public/Documents/guarded-deleted.txt").c_str(),
                       kSecurityAttributeName, kSnapshotSd, sizeof(kSnapshotSd) - 1, 0),
              0);
    snapshot_.Take();
    ASSERT_FALSE(snapshot_.device.empty());
    ASSERT_TRUE(SyncChangeJournal('C', 10000));
    ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", start_), kStatusSuccess);

    // What the malicious process did afterwards.
    Write("Users/Public/Documents/changed.txt", "ENCRYPTED!");
    std::filesystem::remove(Linux("Users/Public/Documents/deleted.txt"));
    std::filesystem::rename(Linux("Users/Public/Documents/old-name.txt"),
                            Linux("Users/Public/Documents/new-name.txt.locked"));
    std::filesystem::remove(Linux("Users/Public/second-name.txt"));
    Write("Users/Public/Documents/.tarnvik-streams/streamed.txt:payload", "added stream");
    ASSERT_EQ(setxattr(Linux("Users/Public/Documents/secured.txt").c_str(), kSecurityAttributeName,
                       kLaterSd, sizeof(kLaterSd) - 1, 0),
              0);
    Write("Users/Public/Documents/ransom-note.txt", "pay");
    std::filesystem::remove_all(Linux("Users/Public/Gone"));
    std::filesystem::remove(Linux("Users/Public/Documents/guarded-deleted.txt"));
    ASSERT_TRUE(SyncChangeJournal('C', 10000));
    ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", end_), kStatusSuccess);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    locks_.reset();
    snapshot_.DeleteAll();
    StopChangeJournal('C');
    SandboxFixture::TearDown();
  }

  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }
  void Write(const std::string& relative, const std::string& text) {
    WriteLinuxFile(relative, text);
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Linux(relative)));
  }
  std::string Descriptor(const std::string& relative) const {
    char value[512] = {};
    const ssize_t n = getxattr(Linux(relative).c_str(), kSecurityAttributeName, value, 512);
    return n > 0 ? std::string(value, n) : std::string();
  }

  SRollbackResultSummary Run(FileRevertAction& action) {
    SRollbackResultSummary summary;
    RollbackVolume::RollbackVolumeFiles(snapshot_.device, u"\\\\?\\C:", start_.UsnJournalID,
                                        start_.NextUsn, end_.NextUsn, action, summary);
    return summary;
  }

  static constexpr char kSnapshotSd[] = "O:BAG:SYD:(A;;FA;;;BA)";
  static constexpr char kLaterSd[] = "O:BAG:SYD:(A;;FA;;;WD)";
  tkrollbacktest::PersistentSnapshot snapshot_;
  USN_JOURNAL_DATA_V1 start_;
  USN_JOURNAL_DATA_V1 end_;
  // Every directory lock of the restore, accepted and counted.
  std::optional<tkrollbacktest::ScopedAcceptedReparseLocks> locks_;
  FilterLib::FilterList block_;
  FilterLib::FilterList allow_;
};

TEST_F(VolumeRestoreTest, ProductionBringsEveryCaseBackOnDisk) {
  std::vector<SRevertedFile> results;
  ProductionFileRevert action(block_, allow_, &results);
  const SRollbackResultSummary summary = Run(action);
  EXPECT_EQ(summary.RevertFailureCount, 0u);
  EXPECT_TRUE(summary.RevertEndReached);
  EXPECT_GT(summary.RevertSuccessCount, 0u);

  // changed: contents back.
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/changed.txt"), "original contents");
  // created: gone.
  EXPECT_FALSE(Exists("Users/Public/Documents/ransom-note.txt"));
  // deleted: made again with its contents.
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/deleted.txt"), "deleted later");
  // renamed: the old name back, the new one gone.
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/old-name.txt"), "renamed later");
  EXPECT_FALSE(Exists("Users/Public/Documents/new-name.txt.locked"));
  // relinked: the lost name is a hard link of the file again.
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(Linux("Users/Public/Documents/linked.txt").c_str(), &a), 0);
  ASSERT_EQ(stat(Linux("Users/Public/second-name.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // stream added: gone, the data kept.
  EXPECT_FALSE(Exists("Users/Public/Documents/.tarnvik-streams/streamed.txt:payload"));
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/streamed.txt"), "plain");
  // descriptor changed: the snapshot's again.
  EXPECT_EQ(Descriptor("Users/Public/Documents/secured.txt"), kSnapshotSd);
  // deleted with an administrators-only descriptor: made again under it, so
  // nobody but the owner can read it on the host either.
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/guarded-deleted.txt"), "administrators only");
  EXPECT_EQ(Descriptor("Users/Public/Documents/guarded-deleted.txt"), kSnapshotSd);
  struct stat guarded {};
  ASSERT_EQ(stat(Linux("Users/Public/Documents/guarded-deleted.txt").c_str(), &guarded), 0);
  EXPECT_EQ(guarded.st_mode & 077, 0u) << std::oct << guarded.st_mode;
  // a deleted directory and the file in it: both back.
  EXPECT_EQ(ReadLinuxFile("Users/Public/Gone/inner.txt"), "in a deleted directory");
  // Every create and link ran under a parent lock, each released.
  EXPECT_GT(locks_->Locks(), 0);
  EXPECT_EQ(locks_->Locks(), locks_->Releases());

  bool saw_rename = false;
  for (const SRevertedFile& r : results) {
    if (r.sourcePath == snapshot_.device + u"\\Users\\Public\\Documents\\old-name.txt") {
      EXPECT_EQ(r.path, u"\\\\?\\C:\\Users\\Public\\Documents\\new-name.txt.locked");
      saw_rename = true;
    }
  }
  EXPECT_TRUE(saw_rename);
}

TEST_F(VolumeRestoreTest, DiagnosticRecordsTheSameFilesAndChangesNothing) {
  std::vector<SRevertedFile> results;
  DiagnosticFileRevert action(block_, allow_, &results);
  const SRollbackResultSummary summary = Run(action);
  EXPECT_EQ(summary.RevertFailureCount, 0u);
  EXPECT_EQ(results.size(), summary.RevertSuccessCount);
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/changed.txt"), "ENCRYPTED!");
  EXPECT_TRUE(Exists("Users/Public/Documents/ransom-note.txt"));
  EXPECT_FALSE(Exists("Users/Public/Documents/deleted.txt"));
  EXPECT_EQ(Descriptor("Users/Public/Documents/secured.txt"), kLaterSd);
  EXPECT_EQ(locks_->Locks(), 0);
  bool saw_created = false;
  for (const SRevertedFile& r : results) {
    if (r.path == u"\\\\?\\C:\\Users\\Public\\Documents\\ransom-note.txt") {
      EXPECT_TRUE(r.sourcePath.empty());
      EXPECT_EQ(r.sourceAttributes, -1);
      saw_created = true;
    }
  }
  EXPECT_TRUE(saw_created);
}

TEST_F(VolumeRestoreTest, ABlockedPathIsSkippedInBothModes) {
  block_ = tkrollbacktest::CompileExclusion(u"\\Users\\Public\\Documents\\ransom-note.txt");
  for (const bool production : {false, true}) {
    std::vector<SRevertedFile> results;
    std::unique_ptr<FileRevertAction> action;
    if (production) {
      action = std::make_unique<ProductionFileRevert>(block_, allow_, &results);
    } else {
      action = std::make_unique<DiagnosticFileRevert>(block_, allow_, &results);
    }
    const SRollbackResultSummary summary = Run(*action);
    EXPECT_GE(summary.RevertSkippedCount, 1u);
    EXPECT_TRUE(Exists("Users/Public/Documents/ransom-note.txt"));
    for (const SRevertedFile& r : results) {
      EXPECT_EQ(r.path.find(u"ransom-note"), WString::npos);
    }
  }
}

}  // namespace
}  // namespace Rollback
