#include "protections/rollback/usn_stamp_history.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace Rollback {
namespace {

// A journal whose next USN grows by 100 at each query, until it fails.
struct FakeJournal {
  std::atomic<int64_t> queries{0};
  std::atomic<bool> failing{false};
  UsnStampHistory::Query Query() {
    return [this](winemu::USN_JOURNAL_DATA_V1& data) {
      if (failing.load()) return kStatusAnIoctlCallFailed;
      data.UsnJournalID = 77;
      data.NextUsn = 100 * ++queries;
      return kStatusSuccess;
    };
  }
};

class UsnStampHistoryTest : public ::testing::Test {
 protected:
  // Waits until the sampler waits on the clock again, then moves it.
  void AdvanceWhenWaiting(uint64_t ms) {
    ASSERT_TRUE(tktest::WaitFor([&] {
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.serial > lastWait_) {
          lastWait_ = waiter.serial;
          return true;
        }
      }
      return false;
    }));
    clock_->Advance(ms);
  }
  winemu::ScopedManualClock clock_;
  uint64_t lastWait_ = 0;
};

TEST_F(UsnStampHistoryTest, OneSampleASecondAndTheOldestWithinTheRetention) {
  FakeJournal journal;
  UsnStampHistory history(journal.Query(), kTestUsnRetentionSeconds);
  // Each second's sample is taken before the clock moves on: the first one
  // runs at once, and a move that came before it would meet it and the
  // first tick as one run.
  for (size_t second = 1; second < 5; ++second) {
    ASSERT_TRUE(tktest::WaitFor([&] { return history.SampleCount() == second; }));
    AdvanceWhenWaiting(1000);
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return history.SampleCount() == 5; }));
  uint64_t id = 0;
  int64_t usn = 0;
  ASSERT_EQ(history.OldestWithinRetention(id, usn), kStatusSuccess);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(usn, 100);

  // 20 s after the fifth sample (taken at 4 s) only that one is within 20 s.
  journal.failing = true;
  AdvanceWhenWaiting(20000);
  ASSERT_EQ(history.OldestWithinRetention(id, usn), kStatusSuccess);
  EXPECT_EQ(usn, 500);
  // A second later nothing is left: the lookup fails rather than hand out
  // a stamp older than the window.
  AdvanceWhenWaiting(1000);
  EXPECT_EQ(history.OldestWithinRetention(id, usn), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(UsnStampHistoryTest, AJournalThatCannotBeQueriedGivesNoStamp) {
  FakeJournal journal;
  journal.failing = true;
  UsnStampHistory history(journal.Query(), kUsnRetentionSeconds);
  AdvanceWhenWaiting(1000);
  AdvanceWhenWaiting(1000);
  uint64_t id = 0;
  int64_t usn = 0;
  EXPECT_EQ(history.OldestWithinRetention(id, usn), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(history.SampleCount(), 0u);
}

}  // namespace
}  // namespace Rollback
