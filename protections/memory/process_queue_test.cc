/*
 * Exercises the queue on a manually advanced clock, so due times and throttle windows are hit to
 * the exact millisecond without real sleeping. Most tests drive one thread through Enqueue,
 * Advance and PopDue, then check sizes, hand-out order or the number of throttle records. The last
 * one blocks real threads in WaitPopDue and releases them once by advancing the clock and once by
 * stopping the queue.
 */
#include "protections/memory/process_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "eventlib/process_event.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace MemoryProtection {
namespace {

// With no unique pid given the setter is not called, so such events share one identity per pid.
std::shared_ptr<Event> ProcessOf(uint32_t pid, const std::string& unique = "") {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(pid);
  if (!unique.empty()) event->SetUniquePid(unique);
  return event;
}

// Time stands still between Advance calls, so two separate Now() + 5 expressions give the same due
// time. The duplicate cases depend on that.
class ProcessQueueTest : public ::testing::Test {
 protected:
  uint64_t Now() { return winemu::GetTickCount64(); }
  winemu::ScopedManualClock clock_;
};

TEST_F(ProcessQueueTest, EnqueueRefusals) {
  struct Case {
    const char* name;
    bool severalPerPid;
    uint64_t capacity;
    // These must all be admitted before the tested enqueue, so their number also sets how full the
    // queue is: two entries fill a capacity of 2 and leave one place in a capacity of 3.
    std::vector<std::pair<uint32_t, uint64_t>> earlier;  // (pid, due offset)
    uint32_t pid;
    uint64_t due;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same pid and due refused even with several per pid", true, 10, {{7, 5}}, 7, 5, false},
      {"same pid, other due accepted with several per pid", true, 10, {{7, 5}}, 7, 6, true},
      {"one per pid refuses a second entry", false, 10, {{7, 5}}, 7, 6, false},
      {"one per pid accepts another pid", false, 10, {{7, 5}}, 8, 5, true},
      {"full queue refuses", true, 2, {{1, 1}, {2, 2}}, 3, 3, false},
      {"room left accepts", true, 3, {{1, 1}, {2, 2}}, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessQueue queue(c.capacity, c.severalPerPid, 0);
    for (const auto& [pid, due] : c.earlier)
      ASSERT_TRUE(queue.Enqueue(ProcessOf(pid), Now() + due));
    EXPECT_EQ(queue.Enqueue(ProcessOf(c.pid), Now() + c.due), c.accepted);
    // A refusal must leave the queue as it was, so the size grows only for an accepted entry.
    EXPECT_EQ(queue.Size(), c.earlier.size() + (c.accepted ? 1 : 0));
  }
  ProcessQueue queue(10, true, 0);
  EXPECT_FALSE(queue.Enqueue(std::make_shared<ProcessEvent>(true), Now())) << "no pid";
  queue.Stop();
  EXPECT_FALSE(queue.Enqueue(ProcessOf(1), Now())) << "stopped";
  queue.Clear();
  EXPECT_TRUE(queue.Enqueue(ProcessOf(1), Now())) << "running again after Clear";
}

TEST_F(ProcessQueueTest, CapacityOf4096FreesRoomWhenAnEntryLeaves) {
  ProcessQueue queue(4096, true, 0);
  for (uint32_t pid = 1; pid <= 4096; ++pid) ASSERT_TRUE(queue.Enqueue(ProcessOf(pid), Now()));
  // Pid 5000 has no entry yet, so only the capacity can refuse it, which the RefusedFull count
  // confirms.
  EXPECT_FALSE(queue.Enqueue(ProcessOf(5000), Now()));
  EXPECT_EQ(queue.RefusedFull(), 1u);
  std::shared_ptr<Event> out;
  ASSERT_TRUE(queue.PopDue(out));
  EXPECT_TRUE(queue.Enqueue(ProcessOf(5000), Now()));
}

TEST_F(ProcessQueueTest, HandsOutByDueThenPidAndOnlyWhenDue) {
  ProcessQueue queue(10, true, 0);
  // The keys start with (100, 9), (100, 3) and (50, 5), so 5 leads by due time and 3 precedes 9 by
  // pid, against the order of insertion.
  ASSERT_TRUE(queue.Enqueue(ProcessOf(9), Now() + 100));
  ASSERT_TRUE(queue.Enqueue(ProcessOf(3), Now() + 100));
  ASSERT_TRUE(queue.Enqueue(ProcessOf(5), Now() + 50));
  std::shared_ptr<Event> out;
  EXPECT_FALSE(queue.PopDue(out));
  clock_->Advance(100);
  std::vector<uint32_t> order;
  while (queue.PopDue(out)) order.push_back(out->GetPid());
  EXPECT_EQ(order, (std::vector<uint32_t>{5, 3, 9}));
}

TEST_F(ProcessQueueTest, ThrottleDropsEntriesDueWithinTheWindow) {
  // The first hand-out records t. At t + 90000 the record has not yet expired, so the second entry
  // is dropped; at t + 90001 it is pruned and the third goes out.
  ProcessQueue queue(10, true, 90000);
  const uint64_t t = Now();
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7), t));
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7), t + 90000));
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7), t + 90001));
  std::shared_ptr<Event> out;
  ASSERT_TRUE(queue.PopDue(out));
  clock_->Advance(90000);
  EXPECT_FALSE(queue.PopDue(out)) << "due at t + 90000: throttled and dropped";
  // The one left is the entry due a millisecond later; the failed pop removed only the throttled
  // one.
  EXPECT_EQ(queue.Size(), 1u);
  clock_->Advance(1);
  EXPECT_TRUE(queue.PopDue(out)) << "after the window the entry goes out";
  EXPECT_EQ(out->GetPid(), 7u);

  ProcessQueue unthrottled(10, true, 0);
  ASSERT_TRUE(unthrottled.Enqueue(ProcessOf(7), Now()));
  ASSERT_TRUE(unthrottled.Enqueue(ProcessOf(7), Now() + 1));
  clock_->Advance(1);
  EXPECT_TRUE(unthrottled.PopDue(out));
  EXPECT_TRUE(unthrottled.PopDue(out));
  // Two hand-outs of one pid left no record, since a zero window stores none.
  EXPECT_EQ(unthrottled.LastScanSizeForTesting(), 0u);
}

TEST_F(ProcessQueueTest, RemovalsAndContains) {
  ProcessQueue queue(10, false, 90000);
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7, "a"), Now()));
  EXPECT_TRUE(queue.Contains(7, "a"));
  EXPECT_FALSE(queue.Contains(7, "b"));
  std::shared_ptr<Event> out;
  ASSERT_TRUE(queue.PopDue(out));
  EXPECT_FALSE(queue.Contains(7, "a"));
  // The pop also cleared the pid index; a stale key there would make this enqueue fail as already
  // waiting.
  EXPECT_TRUE(queue.Enqueue(ProcessOf(7, "a"), Now() + 1)) << "one per pid accepts again";
  EXPECT_EQ(queue.LastScanSizeForTesting(), 1u);
  // No entry matches "b", so nothing is removed and the hand-out record of "a" must survive as
  // well.
  EXPECT_FALSE(queue.RemoveUniquePid(7, "b"));
  EXPECT_EQ(queue.LastScanSizeForTesting(), 1u);
  EXPECT_TRUE(queue.RemoveUniquePid(7, "a"));
  EXPECT_EQ(queue.LastScanSizeForTesting(), 0u);
  EXPECT_EQ(queue.Size(), 0u);

  ASSERT_TRUE(queue.Enqueue(ProcessOf(8), Now()));
  ASSERT_TRUE(queue.PopDue(out));
  EXPECT_FALSE(queue.RemovePid(8)) << "no entries";
  EXPECT_EQ(queue.LastScanSizeForTesting(), 0u) << "but the last hand-out is forgotten";
}

// An exec without a fork keeps the pid for a new image: the image that ran
// ("old") and the new one are two processes of the queue, each with its
// own entries, one-entry limit and throttle, whichever waits already.
TEST_F(ProcessQueueTest, TwoImagesOfAPidAreTwoProcesses) {
  struct Case {
    const char* name;
    bool severalPerPid;
    uint32_t throttleMs;
    bool oldHandedOut;  // the old image's entry went out before the new one's came
    uint64_t newDue;    // the new image's due, from the old one's
    // Listed alphabetically, because the results are sorted before the comparison.
    std::vector<std::string> handedOut;
  };
  const std::vector<Case> cases = {
      {"same due, several per pid", true, 0, false, 0, {"new", "old"}},
      {"one per process while the old one waits", false, 0, false, 1, {"new", "old"}},
      {"throttled after the old one's hand-out", true, 90000, true, 1, {"new", "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessQueue queue(10, c.severalPerPid, c.throttleMs);
    const uint64_t t = Now();
    ASSERT_TRUE(queue.Enqueue(ProcessOf(7, "old"), t));
    std::vector<std::string> handed_out;
    std::shared_ptr<Event> out;
    if (c.oldHandedOut) {
      ASSERT_TRUE(queue.PopDue(out));
      handed_out.push_back(out->GetUniquePid());
    }
    EXPECT_TRUE(queue.Enqueue(ProcessOf(7, "new"), t + c.newDue));
    EXPECT_TRUE(queue.Contains(7, "new"));
    // The repeat is refused for different reasons: the identical key when several entries are
    // allowed, the matching unique pid when only one is.
    EXPECT_FALSE(queue.Enqueue(ProcessOf(7, "new"), t + c.newDue)) << "the same entry again";
    clock_->Advance(c.newDue);
    while (queue.PopDue(out)) handed_out.push_back(out->GetUniquePid());
    std::sort(handed_out.begin(), handed_out.end());  // a tie goes either way
    EXPECT_EQ(handed_out, c.handedOut);
  }
  // The old image's end takes only its own entries and hand-out.
  ProcessQueue queue(10, true, 90000);
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7, "old"), Now()));
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7, "new"), Now() + 1));
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7, "new"), Now() + 2));
  std::shared_ptr<Event> out;
  ASSERT_TRUE(queue.PopDue(out));
  EXPECT_EQ(queue.LastScanSizeForTesting(), 1u);
  // Without a waiting entry the call returns early and keeps the hand-out record, so the old image
  // stays throttled.
  EXPECT_FALSE(queue.RemoveUniquePid(7, "old")) << "no entry of it waits";
  clock_->Advance(1);
  ASSERT_TRUE(queue.PopDue(out));
  EXPECT_EQ(out->GetUniquePid(), "new");
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7, "old"), Now() + 5));
  // This time an entry waits, so the old image's record goes with it. The new image keeps its
  // record, which ForgetLastScan clears below.
  EXPECT_TRUE(queue.RemoveUniquePid(7, "old"));
  EXPECT_TRUE(queue.Contains(7, "new")) << "the new image's entry stays";
  EXPECT_EQ(queue.Size(), 1u);
  queue.ForgetLastScan(7);
  EXPECT_EQ(queue.LastScanSizeForTesting(), 0u) << "every image's hand-out of the pid";
}

TEST_F(ProcessQueueTest, WaitPopDueIgnoresTheThrottleAndEndsOnStop) {
  ProcessQueue queue(10, true, 90000);
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7), Now()));
  std::shared_ptr<Event> out;
  ASSERT_TRUE(queue.PopDue(out));
  // Due 1000 ms after a hand-out, well inside the 90000 ms window, so PopDue would drop this
  // entry.
  ASSERT_TRUE(queue.Enqueue(ProcessOf(7), Now() + 1000));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::shared_ptr<Event> event;
    got = queue.WaitPopDue(event) && event->GetPid() == 7;
  });
  // Advancing only once the thread sleeps on the clock makes the test cover the wake-up, not an
  // entry that was already due on arrival.
  ASSERT_TRUE(tktest::WaitFor([&] { return !winemu::ManualClock::WaitersForTesting().empty(); }));
  clock_->Advance(1000);
  waiter.join();
  EXPECT_TRUE(got.load()) << "throttled pid handed out by the wait";

  // Starts true, so the false checked at the end can only come from WaitPopDue.
  std::atomic<bool> result{true};
  std::thread blocked([&] {
    std::shared_ptr<Event> event;
    result = queue.WaitPopDue(event);
  });
  // No need to wait for the thread to sleep: if Stop runs first, WaitPopDue sees the flag on entry
  // and returns false just the same.
  queue.Stop();
  blocked.join();
  EXPECT_FALSE(result.load());
}

}  // namespace
}  // namespace MemoryProtection
