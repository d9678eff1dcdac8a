// The quarantine worker and its reports: a queued conviction is stored and
// its alert sent again with the quarantine fields; a held file is retried
// about every 2 s on the manual clock and reported -151 once 20 s passed;
// requests left at stop are reported "Shutting Down"; a failed quarantine's
// alert says "failure"; the restore pass and the unquarantine event.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/logging/log_capture_test_util.h"
#include "protections/filescore/quarantine/quarantine_test_util.h"
#include "testing/clock_pump.h"
#include "winemu/base/clock.h"

namespace tkquarantine {
namespace {

constexpr char kBytes[] = "MZ a convicted program";
const WString kPath = u"C:\\dir\\bad.exe";

std::string Text(const Quorvel::QuorvelMap& document, const std::string& path) {
  std::string value;
  (void)document.GetStringByPath(path, value);
  return value;
}

class QuarantineManagerTest : public QuarantineFixture {};

TEST_F(QuarantineManagerTest, AQueuedConvictionIsStoredAndItsAlertSentWithTheStorePath) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256(kBytes))), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == 1; }));
  const auto alert = captured_.Alert(0);
  bool result = false;
  ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", result), kStatusSuccess);
  EXPECT_TRUE(result);
  EXPECT_EQ(Text(*alert, "file.Ext.quarantine_message"), "Success");
  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Text(*alert, "file.Ext.quarantine_path"), N(items[0]->quarantinePath));
  EXPECT_EQ(Text(*alert, "event.outcome"), "success");
  EXPECT_EQ(Text(*alert, "file.hash.sha256"), Sha256(kBytes));
  EXPECT_FALSE(Exists(kPath));
}

TEST_F(QuarantineManagerTest, AFailedQuarantineSaysFailureWithRisk99AndNoStorePath) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256("other bytes"))), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == 1; }));
  const auto alert = captured_.Alert(0);
  bool result = true;
  ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", result), kStatusSuccess);
  EXPECT_FALSE(result);
  EXPECT_EQ(Text(*alert, "file.Ext.quarantine_message"), "Hash mismatch");
  EXPECT_EQ(Text(*alert, "file.Ext.quarantine_path"), "");
  EXPECT_EQ(Text(*alert, "event.outcome"), "failure");
  uint64_t risk = 0;
  ASSERT_EQ(alert->GetU64ByPath("event.risk_score", risk), kStatusSuccess);
  EXPECT_EQ(risk, 99u);
  EXPECT_EQ(ReadFile(kPath), kBytes);
}

// A file whose use was prevented already (its execution refused): the
// failed quarantine is told in the quarantine fields, the alert's outcome
// stays the prevention's.
TEST_F(QuarantineManagerTest, AFailedQuarantineOfAPreventedFileKeepsTheAlertsOutcome) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256("other bytes")), true), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == 1; }));
  const auto alert = captured_.Alert(0);
  bool result = true;
  ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", result), kStatusSuccess);
  EXPECT_FALSE(result);
  EXPECT_EQ(Text(*alert, "file.Ext.quarantine_message"), "Hash mismatch");
  EXPECT_EQ(Text(*alert, "event.outcome"), "success");
  uint64_t risk = 0;
  EXPECT_NE(alert->GetU64ByPath("event.risk_score", risk), kStatusSuccess) << risk;
  EXPECT_EQ(ReadFile(kPath), kBytes);
}

TEST_F(QuarantineManagerTest, AHeldFileIsRetriedEveryTwoSecondsAndReportedAfterTwentySeconds) {
  manager_->Stop();
  QuarantineManager::Publish(nullptr);
  manager_.reset();
  winemu::ScopedManualClock clock;
  manager_ = MakeManager();
  QuarantineManager::Publish(manager_);
  ASSERT_EQ(manager_->Start(), kStatusSuccess);
  const auto counting = std::make_shared<CountingOpens>();
  std::atomic<int>& attempts = counting->opens;
  manager_->TEST_SetStepFaults(counting);
  WriteFile(kPath, kBytes);
  const auto held = Hold(kPath);
  ASSERT_TRUE(held->holds());
  winemu::ForeignFileHolder& holder = *held;
  const uint64_t start = winemu::GetTickCount64();
  ASSERT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256(kBytes))), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return attempts.load() >= 1; }));
  // Each time the worker waits out its 2 s, the clock moves by 2 s.
  int moves = 0;
  while (captured_.AlertCount() == 0 && moves < 20) {
    const uint64_t due = winemu::GetTickCount64() + QuarantineManager::kRetryWaitMs;
    ASSERT_TRUE(tktest::WaitFor([&] {
      if (captured_.AlertCount() != 0) return true;
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.deadline_ms == due) return true;
      }
      return false;
    }));
    if (captured_.AlertCount() != 0) break;
    EXPECT_EQ(attempts.load(), moves + 1);
    clock->Advance(QuarantineManager::kRetryWaitMs);
    ++moves;
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return captured_.AlertCount() == 1; }));
  // Tried at 0, 2, ..., 22 s; 22 s is the first attempt past the 20 s.
  EXPECT_EQ(winemu::GetTickCount64() - start, 22000u);
  EXPECT_EQ(attempts.load(), 12);
  const auto alert = captured_.Alert(0);
  bool result = true;
  ASSERT_EQ(alert->GetBoolByPath("file.Ext.quarantine_result", result), kStatusSuccess);
  EXPECT_FALSE(result);
  EXPECT_EQ(Text(*alert, "file.Ext.quarantine_message"), "Sharing violation encountered");
  holder.Release();
  EXPECT_EQ(ReadFile(kPath), kBytes);
  manager_->Stop();
}

// With nothing queued and nothing to retry there is no worker, so nothing
// wakes at idle; a request starts one, which ends once its result is sent,
// and the next request starts another.
TEST_F(QuarantineManagerTest, AWorkerRunsOnlyWhileThereIsWork) {
  manager_->Stop();
  QuarantineManager::Publish(nullptr);
  manager_.reset();
  winemu::ScopedManualClock clock;
  manager_ = MakeManager();
  QuarantineManager::Publish(manager_);
  ASSERT_EQ(manager_->Start(), kStatusSuccess);
  EXPECT_FALSE(manager_->WorkerActiveForTesting());
  EXPECT_TRUE(winemu::ManualClock::WaitersForTesting().empty()) << "a wait at idle";
  for (size_t round = 1; round <= 2; ++round) {
    WriteFile(kPath, kBytes);
    ASSERT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256("other bytes"))), kStatusSuccess);
    // A scanner of this host may hold the new file for a moment: the
    // worker then waits for its retry, which the clock is moved to.
    ASSERT_TRUE(tktest::WaitFor([&] {
      if (captured_.AlertCount() == round) return true;
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.deadline_ms == winemu::GetTickCount64() + QuarantineManager::kRetryWaitMs) {
          clock->Advance(QuarantineManager::kRetryWaitMs);
        }
      }
      return false;
    }));
    EXPECT_EQ(Text(*captured_.Alert(round - 1), "file.Ext.quarantine_message"), "Hash mismatch");
    ASSERT_TRUE(tktest::WaitFor([&] { return !manager_->WorkerActiveForTesting(); }))
        << "the worker ends with its last request";
    EXPECT_TRUE(winemu::ManualClock::WaitersForTesting().empty()) << "a wait at idle";
  }
  manager_->Stop();
  EXPECT_NE(manager_->Enqueue(AlertFor(kPath, Sha256(kBytes))), kStatusSuccess);
}

TEST_F(QuarantineManagerTest, RequestsLeftAtStopAreReportedShuttingDown) {
  WriteFile(kPath, kBytes);
  const auto held = Hold(kPath);
  ASSERT_TRUE(held->holds());
  winemu::ForeignFileHolder& holder = *held;
  const auto counting = std::make_shared<CountingOpens>();
  std::atomic<int>& attempts = counting->opens;
  manager_->TEST_SetStepFaults(counting);
  ASSERT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256(kBytes))), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return attempts.load() >= 1; }));
  manager_->Stop();
  ASSERT_EQ(captured_.AlertCount(), 1u);
  EXPECT_EQ(Text(*captured_.Alert(0), "file.Ext.quarantine_message"), "Shutting Down");
  EXPECT_EQ(Text(*captured_.Alert(0), "event.outcome"), "failure");
  // A stopped manager takes nothing more.
  EXPECT_EQ(manager_->Enqueue(AlertFor(kPath, Sha256(kBytes))), kStatusInvalidState);
  holder.Release();
  EXPECT_EQ(ReadFile(kPath), kBytes);
}

TEST_F(QuarantineManagerTest, AManagerThatWasNotStartedQueuesNothing) {
  auto idle = MakeManager();
  EXPECT_EQ(idle->Enqueue(AlertFor(kPath, "x")), kStatusInvalidState);
  EXPECT_EQ(manager_->Enqueue(nullptr), kStatusInvalidParameter);
}

TEST_F(QuarantineManagerTest, TheRestorePassBringsBackWhatTheExceptionListCoversAndReportsIt) {
  WriteFile(kPath, kBytes);
  ASSERT_EQ(Quarantine(ItemFor(kPath, kBytes)), kStatusSuccess);
  const WString other = u"C:\\dir\\kept.exe";
  WriteFile(other, "kept bytes");
  ASSERT_EQ(Quarantine(ItemFor(other, "kept bytes")), kStatusSuccess);
  const std::string allowed = Sha256(kBytes);
  ASSERT_EQ(manager_->RestoreExcepted([&](const Quorvel::QuorvelMap& alert) {
    return Text(alert, "file.hash.sha256") == allowed;
  }),
            kStatusSuccess);
  EXPECT_EQ(ReadFile(kPath), kBytes);
  EXPECT_FALSE(Exists(other));
  EXPECT_EQ(Items().size(), 1u);
  ASSERT_EQ(captured_.events.size(), 1u);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(event.FromJson(captured_.events[0], 0), kStatusSuccess);
  EXPECT_EQ(Text(event, "event.action"), "endpoint_unquarantine");
  EXPECT_EQ(Text(event, "event.outcome"), "success");
  EXPECT_EQ(Text(event, "event.Ext.correlation.id"), "alert-event-1");
  EXPECT_EQ(Text(event, "file.path"), N(kPath));
  EXPECT_EQ(Text(event, "file.name"), "bad.exe");
  EXPECT_EQ(Text(event, "file.Ext.original.path"), N(kPath));
  EXPECT_EQ(Text(event, "file.hash.sha256"), allowed);
  std::vector<std::string> categories;
  Quorvel::QuorvelMap event_map;
  ASSERT_EQ(event.GetMap("event", event_map), kStatusSuccess);
  ASSERT_EQ(event_map.GetStringList("category", categories), kStatusSuccess);
  EXPECT_EQ(categories, std::vector<std::string>{"file"});
  EXPECT_FALSE(Text(event, "event.id").empty());
  EXPECT_FALSE(Text(event, "@timestamp").empty());
  // A restore that fails is reported as a failure.
  WriteFile(other, "in the way");
  ASSERT_EQ(manager_->RestoreExcepted([](const Quorvel::QuorvelMap&) { return true; }),
            kStatusSuccess);
  ASSERT_EQ(captured_.events.size(), 2u);
  ASSERT_EQ(event.FromJson(captured_.events[1], 0), kStatusSuccess);
  EXPECT_EQ(Text(event, "event.outcome"), "failure");
  EXPECT_FALSE(Text(event, "event.reason").empty()) << captured_.events[1];
  EXPECT_EQ(Items().size(), 1u);
}

// The store at the root of a host volume is shared by every agent of the
// host, each with its own state. An item there whose metadata this agent
// does not have is another agent's: the listing passes over it with an
// info line (no error line, which a healthy start must not show), the
// restore pass leaves it in the store, and it stays the other agent's to
// list and restore.
TEST_F(QuarantineManagerTest, AnotherAgentsItemInASharedStoreIsLeftAlone) {
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  const WString path = volume.DrivePath("bad.exe");
  std::ofstream(volume.point() + "/bad.exe", std::ios::binary) << kBytes;
  auto item = ItemFor(path, kBytes);
  ASSERT_EQ(Quarantine(item), kStatusSuccess);
  // The other agent's state holds the metadata; this one's does not.
  ASSERT_TRUE(winemu::CreateDirectoryW(u"C:\\other-state", nullptr));
  std::string metadata;
  std::string elsewhere;
  ASSERT_TRUE(winemu::DosPathToLinux(item->metadataPath, &metadata));
  ASSERT_TRUE(winemu::DosPathToLinux(u"C:\\other-state\\item.mdata", &elsewhere));
  ASSERT_EQ(rename(metadata.c_str(), elsewhere.c_str()), 0);
  {
    tktest::LogCapture log;
    EXPECT_TRUE(Items().empty());
    ASSERT_EQ(manager_->RestoreExcepted([](const Quorvel::QuorvelMap&) { return true; }),
              kStatusSuccess);
    EXPECT_TRUE(captured_.events.empty()) << "nothing restored, nothing reported";
    EXPECT_EQ(log.Count(kLogError, "metadata"), 0u);
    EXPECT_GE(log.Count(kLogInfo, "is not this agent's"), 1u);
  }
  EXPECT_TRUE(Exists(item->quarantinePath));
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(rename(elsewhere.c_str(), metadata.c_str()), 0);
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(Restore(items[0]), kStatusSuccess);
  EXPECT_EQ(ReadFile(path), kBytes);
}

}  // namespace
}  // namespace tkquarantine
