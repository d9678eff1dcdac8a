#include "protections/rollback/rollback_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "protections/rollback/rollback_test_util.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"

namespace Rollback {
namespace {

using namespace winemu;

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\TarnvikEndpoint";

// The keeper of a live journaled C: under the manual clock.
class RollbackManagerTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the change journal needs root";
    SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/Users/Public");
    ASSERT_TRUE(StartChangeJournal('C'));
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    ClearApiFaults();
    tkrollbacktest::PersistentSnapshot::DeleteAll();
    StopChangeJournal('C');
    SandboxFixture::TearDown();
  }

  // Waits until the keeper's thread waits on the clock with a deadline of
  // `seconds` from now, then moves the clock that far.
  void AdvanceWhenWaiting(int64_t seconds) {
    EXPECT_EQ(NextWaitMs(), static_cast<uint64_t>(seconds) * 1000);
    clock_->Advance(static_cast<uint64_t>(seconds) * 1000);
  }
  // Waits until the keeper's thread begins its next wait on the clock: the
  // wait's length in ms (0 when none began).
  uint64_t NextWaitMs() {
    const bool began = tktest::WaitFor([&] {
      for (const auto& waiter : ManualClock::WaitersForTesting()) {
        if (waiter.serial > lastWait_) {
          lastWait_ = waiter.serial;
          lastDeadlineMs_ = waiter.deadline_ms - GetTickCount64();
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(began) << "the keeper did not wait again";
    return began ? lastDeadlineMs_ : 0;
  }

  static size_t RecordCount(RollbackManager& m) {
    SnapshotRecords records;
    m.ReadRecords(records, true);
    return records.size();
  }

  ScopedManualClock clock_;
  uint64_t lastWait_ = 0;
  uint64_t lastDeadlineMs_ = 0;
};

// The process sets its COM security when it starts, before any keeper
// exists: a later setting of the process's security comes too late.
TEST(RollbackComSecurityTest, TheProcessHasSetItsComSecurityBeforeAnyKeeper) {
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
}

TEST_F(RollbackManagerTest, ASnapshotAtStartThenEachPeriodKeepingThree) {
  RollbackManager keeper(u"\\\\?\\C:", kServiceKey, 600);  // raised to the minimum
  ASSERT_TRUE(keeper.Running());
  EXPECT_EQ(keeper.PeriodSeconds(), kMinSnapshotPeriodSeconds);
  ASSERT_TRUE(tktest::WaitFor([&] { return RecordCount(keeper) == 1; }));
  for (int i = 0; i < 4; ++i) {
    WriteLinuxFile("Users/Public/f" + std::to_string(i), "x");
    ASSERT_TRUE(SyncChangeJournal('C', 10000));
    AdvanceWhenWaiting(kMinSnapshotPeriodSeconds);
    ASSERT_TRUE(tktest::WaitFor([&] { return ListShadowCopies().size() == std::min(i + 2, 3); }));
  }
  ASSERT_TRUE(tktest::WaitFor([&] {
    SnapshotRecords records;
    keeper.ReadRecords(records, true);
    return records.size() == 3 && records.begin()->first == u"Snapshot00000000000000000003";
  }));
  SnapshotRecords records;
  keeper.ReadRecords(records, true);
  USN_JOURNAL_DATA_V1 journal;
  ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", journal), kStatusSuccess);
  for (const auto& [name, record] : records) {
    // The record is packed: its fields are compared by value.
    const uint64_t reserved = record.data.reserved, journal_id = record.data.journalId;
    const auto usn_before = record.data.usnBefore, usn_after = record.data.usnAfter;
    const auto time_before = record.data.timeBefore, time_after = record.data.timeAfter;
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(journal_id, journal.UsnJournalID);
    EXPECT_LE(usn_before, usn_after);
    EXPECT_LE(time_before, time_after);
    WString device;
    EXPECT_EQ(keeper.GetSnapshotDevice(record.data.snapshotId, &device), kStatusSuccess);
  }
  EXPECT_EQ(keeper.RecordsKeyPath().rfind(WString(kServiceKey) + u"\\Rollback\\{", 0), 0u);
  EXPECT_EQ(keeper.RecordsKeyPath().find(u'}'), WString::npos);
}

TEST_F(RollbackManagerTest, ASetInProgressRetriesAfterAMinute) {
  SetApiFault("StartSnapshotSet", "", VSS_E_SNAPSHOT_SET_IN_PROGRESS, 1);
  RollbackManager keeper(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_TRUE(keeper.Running());
  AdvanceWhenWaiting(kSnapshotRetrySeconds);
  ASSERT_TRUE(tktest::WaitFor([&] { return RecordCount(keeper) == 1; }));
  AdvanceWhenWaiting(kSnapshotPeriodSeconds);  // a success waits the whole period
}

TEST_F(RollbackManagerTest, ARecordWhoseSnapshotIsNotFoundGoesAtTheNextSnapshot) {
  RollbackManager keeper(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_TRUE(tktest::WaitFor([&] { return RecordCount(keeper) == 1; }));
  SnapshotRecords records;
  keeper.ReadRecords(records, true);
  const SnapshotRecordData first = records.begin()->second.data;
  ScopedApiFault missing("GetSnapshotProperties",
                         Utf16ToUtf8(RollbackUtils::GuidToString(first.snapshotId)),
                         VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(keeper.GetSnapshotDevice(first.snapshotId, nullptr), kStatusNotFound);
  WriteLinuxFile("Users/Public/g", "y");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  AdvanceWhenWaiting(kSnapshotPeriodSeconds);
  ASSERT_TRUE(tktest::WaitFor([&] {
    SnapshotRecords now;
    keeper.ReadRecords(now, true);
    return now.size() == 1 && now.begin()->first == u"Snapshot00000000000000000002";
  }));
}

TEST_F(RollbackManagerTest, OnlyPrefixedRecordsWithAZeroHeadAreListedAndNumberingGoesOn) {
  HKEY key = nullptr;
  {
    RollbackManager keeper(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
    ASSERT_TRUE(tktest::WaitFor([&] { return RecordCount(keeper) == 1; }));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keeper.RecordsKeyPath().c_str(), 0,
                            KEY_SET_VALUE | KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
  }
  SnapshotRecordData foreign;
  foreign.reserved = 1;
  ASSERT_EQ(RegSetValueExW(key, u"Snapshot00000000000000000007", 0, REG_BINARY, &foreign,
                           sizeof(foreign)),
            ERROR_SUCCESS);
  SnapshotRecordData other;
  ASSERT_EQ(RegSetValueExW(key, u"Other00000000000000000009", 0, REG_BINARY, &other, sizeof(other)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // A later keeper lists one record and numbers after every name it has.
  RollbackManager keeper(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_TRUE(tktest::WaitFor([&] {
    SnapshotRecords records;
    keeper.ReadRecords(records, true);
    return records.size() == 2 && records.begin()->first == u"Snapshot00000000000000000001" &&
           records.rbegin()->first == u"Snapshot00000000000000000008";
  })) <<
      [&] {
        SnapshotRecords records;
        keeper.ReadRecords(records, true);
        std::string out;
        for (auto& [n, r] : records) out += Utf16ToUtf8(n) + " ";
        return out;
      }();
}

TEST_F(RollbackManagerTest, ARollbackSkipsASnapshotTakenInItsRangeForTheOlderOne) {
  const tkrollbacktest::ScopedAcceptedReparseLocks locks;
  WriteLinuxFile("Users/Public/doc.txt", "one");
  RollbackManager keeper(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_TRUE(tktest::WaitFor([&] { return RecordCount(keeper) == 1; }));
  WriteLinuxFile("Users/Public/doc.txt", "two");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  USN_JOURNAL_DATA_V1 middle;
  ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", middle), kStatusSuccess);
  AdvanceWhenWaiting(kSnapshotPeriodSeconds);  // the second snapshot holds "two"
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u);
  ASSERT_EQ(RecordCount(keeper), 2u);
  WriteLinuxFile("Users/Public/doc.txt", "three");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));

  // The range starts before the second snapshot: only the first is clean.
  FilterLib::FilterList block, allow;
  std::vector<SRevertedFile> files;
  ProductionFileRevert action(block, allow, &files);
  SRollbackResultSummary summary;
  EXPECT_EQ(keeper.Rollback(middle.UsnJournalID, middle.NextUsn, &action, summary, nullptr, 1),
            kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("Users/Public/doc.txt"), "one");
  // The second went; the keeper takes a new one after the rollback at once.
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u);
  SnapshotRecords kept;
  keeper.ReadRecords(kept, true);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.begin()->first, u"Snapshot00000000000000000001");
  EXPECT_EQ(kept.rbegin()->first, u"Snapshot00000000000000000003");
  EXPECT_EQ(ListShadowCopies().size(), 2u);
  const LastRollbackRange last = keeper.LastRollback(1);
  EXPECT_EQ(last.startUsn, middle.NextUsn);
  EXPECT_EQ(last.startJournalId, middle.UsnJournalID);

  // A range that starts before every snapshot finds none and reverts nothing.
  WriteLinuxFile("Users/Public/doc.txt", "four");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  SRollbackResultSummary none;
  EXPECT_EQ(keeper.Rollback(middle.UsnJournalID, 0, &action, none, nullptr, 0),
            kStatusExternalFailure);
  EXPECT_EQ(none.FilesToRevertCount, 0u);
  EXPECT_EQ(ReadLinuxFile("Users/Public/doc.txt"), "four");
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u);
  EXPECT_EQ(RecordCount(keeper), 1u);
  // Another journal's stamp is refused before anything is looked at.
  EXPECT_EQ(keeper.Rollback(middle.UsnJournalID + 1, middle.NextUsn, &action, none, nullptr, 1),
            kStatusExternalFailure);
}

// An alert soon after start: its range begins before the only snapshot,
// which is deleted as one the attack may have reached. The keeper takes a
// new snapshot at once, without waiting out its period, so the next attack
// finds one; the period then starts again.
TEST_F(RollbackManagerTest, ARollbackThatDeletedTheOnlySnapshotHasANewOneTakenAtOnce) {
  const tkrollbacktest::ScopedAcceptedReparseLocks locks;
  WriteLinuxFile("Users/Public/doc.txt", "one");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  USN_JOURNAL_DATA_V1 start;
  ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", start), kStatusSuccess);
  RollbackManager keeper(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u);  // after the first snapshot
  ASSERT_EQ(RecordCount(keeper), 1u);
  WriteLinuxFile("Users/Public/doc.txt", "two");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  FilterLib::FilterList block, allow;
  std::vector<SRevertedFile> files;
  ProductionFileRevert action(block, allow, &files);
  SRollbackResultSummary summary;
  EXPECT_EQ(keeper.Rollback(start.UsnJournalID, start.NextUsn, &action, summary, nullptr, 1),
            kStatusExternalFailure);
  EXPECT_EQ(ReadLinuxFile("Users/Public/doc.txt"), "two");
  // The new snapshot comes without a move of the clock, then a whole period.
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u);
  SnapshotRecords records;
  keeper.ReadRecords(records, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->first, u"Snapshot00000000000000000002");
  const int64_t usn_before = records.begin()->second.data.usnBefore;
  EXPECT_GE(usn_before, start.NextUsn);
  EXPECT_EQ(ListShadowCopies().size(), 1u);
}

// The threads of this process named as the snapshot thread.
int SnapshotThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "RollbackManager") ++count;
  }
  return count;
}

TEST_F(RollbackManagerTest, TheKeepersShareOneSnapshotThreadThatEndsWithTheLast) {
  ASSERT_EQ(SnapshotThreads(), 0);
  auto first = std::make_unique<RollbackManager>(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_TRUE(first->Running());
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u);  // after its first snapshot
  auto second =
      std::make_unique<RollbackManager>(u"\\\\?\\C:", kServiceKey, kMinSnapshotPeriodSeconds);
  ASSERT_TRUE(second->Running());
  // The second one's first snapshot, then the wait for the earlier of the two.
  ASSERT_EQ(NextWaitMs(), kMinSnapshotPeriodSeconds * 1000u);
  EXPECT_EQ(ListShadowCopies().size(), 2u) << "each keeper took its first snapshot";
  EXPECT_EQ(SnapshotThreads(), 1);
  // The second one's period ends first, and again before the first one's.
  clock_->Advance(kMinSnapshotPeriodSeconds * 1000);
  ASSERT_EQ(NextWaitMs(), kMinSnapshotPeriodSeconds * 1000u);
  EXPECT_EQ(ListShadowCopies().size(), 3u) << "the second keeper's next snapshot";
  second.reset();
  ASSERT_EQ(NextWaitMs(), (kSnapshotPeriodSeconds - kMinSnapshotPeriodSeconds) * 1000u)
      << "without the second keeper the thread waits for the first one's period";
  EXPECT_EQ(SnapshotThreads(), 1);
  first.reset();
  EXPECT_EQ(SnapshotThreads(), 0) << "the last keeper ended the thread";
  RollbackManager again(u"\\\\?\\C:", kServiceKey, kSnapshotPeriodSeconds);
  ASSERT_EQ(NextWaitMs(), kSnapshotPeriodSeconds * 1000u) << "a new keeper starts it again";
  EXPECT_EQ(SnapshotThreads(), 1);
}

}  // namespace
}  // namespace Rollback
