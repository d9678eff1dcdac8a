// The impact monitor's batch on the shared timer: none at rest, one
// gathering step of the clock after a retirement, gone again once the
// queue is empty; the stop folds what is still queued.
#include "host/impact/impact_monitor.h"

#include <gtest/gtest.h>

#include <string>

#include "events/cache/process_cache_test_util.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using Events::Cache::ProcessCachePtr;

WString Wide(const std::string& text) { return WString(text.begin(), text.end()); }

ProcessCachePtr MakeRetired(uint32_t pid, const std::string& command_line) {
  ProcessCachePtr entry = tktest::MakeEntry({pid, "uid-" + std::to_string(pid)});
  entry->SetCommandLine(Wide(command_line));
  entry->SetProcessName(Wide("prog-" + std::to_string(pid)));
  Mutex::SrwExclusiveGuard hold(entry->EventCountsLock);
  entry->TotalEventCount = 500;
  entry->EventCountsByType[1] = 500;
  return entry;
}

class ImpactMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ImpactMonitor::Start(), kStatusSuccess); }
  void TearDown() override { (void)ImpactMonitor::Stop(); }

  winemu::ScopedManualClock clock_;
  NoisyProcessTracker& tracker_ = ImpactMonitor::Tracker();
};

TEST_F(ImpactMonitorTest, ARetirementIsFoldedOnTheGatheringStepAndTheTaskThenGoes) {
  EXPECT_FALSE(ImpactMonitor::BatchScheduledForTesting()) << "a task at rest";
  const uint64_t queued_at = clock_->TickCount64();
  ImpactMonitor::OnProcessRetired(MakeRetired(7001, "first.exe"));
  ASSERT_TRUE(ImpactMonitor::BatchScheduledForTesting());
  ASSERT_TRUE(tktest::WaitForClockWaiter(queued_at + NoisyProcessTracker::kGatherMs));
  // A second retirement within the step joins the same batch.
  clock_->Advance(NoisyProcessTracker::kGatherMs - 1);
  ImpactMonitor::OnProcessRetired(MakeRetired(7002, "second.exe"));
  EXPECT_EQ(tracker_.QueuedCount(), 2u) << "folded before the step";
  EXPECT_EQ(tracker_.FindRecord(Wide("first.exe")), nullptr);
  clock_->Advance(1);
  // The step takes the queued entries one by one and folds each: the last
  // one has left the queue a moment before its record is there.
  ASSERT_TRUE(tktest::WaitFor([this] {
    return tracker_.FindRecord(Wide("first.exe")) != nullptr &&
           tracker_.FindRecord(Wide("second.exe")) != nullptr;
  }));
  EXPECT_EQ(tracker_.QueuedCount(), 0u);
  EXPECT_TRUE(tktest::WaitFor([] { return !ImpactMonitor::BatchScheduledForTesting(); }))
      << "the task stays after the queue emptied";

  // After the rest a retirement schedules the task again.
  clock_->Advance(3600000);
  ImpactMonitor::OnProcessRetired(MakeRetired(7003, "third.exe"));
  EXPECT_TRUE(ImpactMonitor::BatchScheduledForTesting());
  const uint64_t again = clock_->TickCount64() + NoisyProcessTracker::kGatherMs;
  ASSERT_TRUE(tktest::WaitForClockWaiter(again));
  clock_->Advance(NoisyProcessTracker::kGatherMs);
  EXPECT_TRUE(
      tktest::WaitFor([this] { return tracker_.FindRecord(Wide("third.exe")) != nullptr; }));
}

TEST_F(ImpactMonitorTest, TheStopFoldsWhatIsQueuedAndUnschedulesTheTask) {
  ImpactMonitor::OnProcessRetired(MakeRetired(7101, "queued.exe"));
  ASSERT_TRUE(ImpactMonitor::BatchScheduledForTesting());
  ASSERT_EQ(ImpactMonitor::Stop(), kStatusSuccess);
  EXPECT_FALSE(ImpactMonitor::BatchScheduledForTesting());
  EXPECT_EQ(tracker_.QueuedCount(), 0u);
  EXPECT_NE(tracker_.FindRecord(Wide("queued.exe")), nullptr);
  // Stopped: a retirement is neither queued nor scheduled.
  ImpactMonitor::OnProcessRetired(MakeRetired(7102, "late.exe"));
  EXPECT_FALSE(ImpactMonitor::BatchScheduledForTesting());
  EXPECT_EQ(tracker_.QueuedCount(), 0u);
}

}  // namespace
