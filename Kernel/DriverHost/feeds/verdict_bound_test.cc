// The verdict bound on the manual clock: an event still undecided at the
// bound is answered "allow" once, and its decider's late verdict is not
// written; one decided in time is never answered by the bound; the bound
// counts from each event's own hold; while every decider is held past the
// bound, what waits unread is drained; the bound's thread runs only while
// an event waits for it.
#include "Kernel/DriverHost/feeds/verdict_bound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using driverhost::VerdictBound;

// A group that keeps what the bound answered: the events it let run, and
// its drains (each as if it found one event unread).
class RecordingGroup final : public driverhost::HeldGroup {
 public:
  void AllowHeld(int fd) override {
    std::lock_guard guard(lock_);
    allowed_.push_back(fd);
  }
  size_t AllowUnread() override {
    ++drains_;
    return 1;
  }
  std::vector<int> Allowed() {
    std::lock_guard guard(lock_);
    return allowed_;
  }
  int drains() const { return drains_.load(); }

 private:
  std::mutex lock_;
  std::vector<int> allowed_;
  std::atomic<int> drains_{0};
};

class VerdictBoundTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kBoundMs = 10000;

  void StartBound(int deciders) {
    std::string error;
    ASSERT_TRUE(bound_.Start(kBoundMs, deciders, &group_, &error)) << error;
  }
  std::vector<int> Allowed() { return group_.Allowed(); }
  // Holds the event of `fd` and gives its ticket once the bound's thread
  // waits for the event's deadline (`*due`, the tick count it falls on).
  uint64_t HoldAndWait(int fd, uint64_t* due) {
    *due = winemu::GetTickCount64() + kBoundMs;
    const uint64_t ticket = bound_.Hold(fd);
    EXPECT_TRUE(tktest::WaitForClockWaiter(*due));
    return ticket;
  }
  winemu::ScopedManualClock clock_;
  RecordingGroup group_;  // outlives the bound
  VerdictBound bound_;
};

TEST_F(VerdictBoundTest, AnUndecidedEventIsAllowedAtTheBoundOnceAndItsLateVerdictIsDropped) {
  StartBound(4);
  uint64_t due = 0;
  const uint64_t ticket = HoldAndWait(7, &due);
  clock_->Advance(kBoundMs - 1);
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  EXPECT_TRUE(Allowed().empty()) << "answered before the bound";
  clock_->Advance(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return !Allowed().empty(); }));
  EXPECT_EQ(Allowed(), std::vector<int>{7});
  EXPECT_EQ(bound_.answered_at_bound(), 1u);
  EXPECT_FALSE(bound_.Settle(ticket)) << "the late verdict must not be written";
  clock_->Advance(3 * kBoundMs);
  EXPECT_EQ(Allowed(), std::vector<int>{7}) << "answered twice";
}

TEST_F(VerdictBoundTest, AnEventDecidedInTimeIsLeftToItsDecider) {
  StartBound(4);
  uint64_t due = 0;
  const uint64_t ticket = HoldAndWait(8, &due);
  clock_->Advance(kBoundMs - 1);
  EXPECT_TRUE(bound_.Settle(ticket));
  // With nothing held the bound's thread ends after its linger.
  ASSERT_TRUE(tktest::WaitForClockWaiter(winemu::GetTickCount64() + VerdictBound::kLingerMs));
  clock_->Advance(2 * kBoundMs);
  ASSERT_TRUE(tktest::WaitFor([&] { return !bound_.thread_running(); }));
  EXPECT_TRUE(Allowed().empty());
  EXPECT_EQ(bound_.answered_at_bound(), 0u);
}

TEST_F(VerdictBoundTest, EachEventIsBoundFromItsOwnHold) {
  StartBound(4);
  uint64_t first_due = 0;
  (void)HoldAndWait(3, &first_due);
  clock_->Advance(kBoundMs / 2);
  const uint64_t second = bound_.Hold(4);
  clock_->Advance(kBoundMs / 2);
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 1; }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(first_due + kBoundMs / 2));
  EXPECT_EQ(Allowed(), std::vector<int>{3}) << "the later event is not due yet";
  clock_->Advance(kBoundMs / 2);
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 2; }));
  EXPECT_EQ(Allowed(), (std::vector<int>{3, 4}));
  EXPECT_FALSE(bound_.Settle(second));
}

// Events held after many were settled (in the places those left) are
// bound from their own holds as any other, and one settled in time stays
// its decider's.
TEST_F(VerdictBoundTest, EventsHeldAfterSettledOnesAreBoundFromTheirOwnHolds) {
  StartBound(4);
  uint64_t first_due = 0;
  const uint64_t first = HoldAndWait(1, &first_due);
  std::vector<uint64_t> settled;
  for (int fd = 100; fd < 120; ++fd) settled.push_back(bound_.Hold(fd));
  for (const uint64_t ticket : settled) EXPECT_TRUE(bound_.Settle(ticket));
  clock_->Advance(kBoundMs / 2);
  const uint64_t later = bound_.Hold(2);
  const uint64_t decided = bound_.Hold(3);
  EXPECT_TRUE(bound_.Settle(decided));
  clock_->Advance(kBoundMs / 2);
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 1; }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(first_due + kBoundMs / 2));
  EXPECT_EQ(Allowed(), std::vector<int>{1}) << "the later event is not due yet";
  clock_->Advance(kBoundMs / 2);
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 2; }));
  EXPECT_EQ(Allowed(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(bound_.Settle(first));
  EXPECT_FALSE(bound_.Settle(later));
  EXPECT_EQ(bound_.answered_at_bound(), 2u);
}

TEST_F(VerdictBoundTest, WhatWaitsUnreadIsDrainedWhileEveryDeciderIsHeldPastTheBound) {
  StartBound(2);
  uint64_t due = 0;
  const uint64_t first = HoldAndWait(5, &due);
  (void)bound_.Hold(6);
  EXPECT_EQ(group_.drains(), 0) << "deciders still within the bound";
  clock_->Advance(kBoundMs);
  ASSERT_TRUE(tktest::WaitFor([&] { return group_.drains() > 0; }));
  EXPECT_GT(bound_.answered_unread(), 0u);
  // One decider comes back: it reads the group again, the drain stops.
  EXPECT_FALSE(bound_.Settle(first));
  ASSERT_TRUE(tktest::WaitForClockWaiter(winemu::GetTickCount64() + VerdictBound::kLingerMs));
  const int drained = group_.drains();
  clock_->Advance(VerdictBound::kLingerMs);
  ASSERT_TRUE(tktest::WaitFor([&] { return !bound_.thread_running(); }));
  clock_->Advance(kBoundMs);
  EXPECT_FALSE(bound_.thread_running());
  EXPECT_EQ(group_.drains(), drained);
}

// The bound keeps no thread while nothing is held: the first hold starts
// it, it ends a linger after the last event waiting for it was answered or
// settled, and a hold after its end starts another that bounds the new
// event from its own hold; a hold within the linger keeps the thread.
TEST_F(VerdictBoundTest, ItsThreadRunsOnlyWhileAnEventWaitsForTheBound) {
  StartBound(4);
  EXPECT_FALSE(bound_.thread_running());
  uint64_t due = 0;
  const uint64_t first = HoldAndWait(9, &due);
  EXPECT_TRUE(bound_.thread_running());
  clock_->Advance(kBoundMs);
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 1; }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(due + VerdictBound::kLingerMs));
  clock_->Advance(VerdictBound::kLingerMs - 1);
  ASSERT_TRUE(tktest::WaitForClockWaiter(due + VerdictBound::kLingerMs));
  EXPECT_TRUE(bound_.thread_running()) << "ended before its linger";
  clock_->Advance(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return !bound_.thread_running(); }));
  EXPECT_EQ(Allowed(), std::vector<int>{9});
  EXPECT_FALSE(bound_.Settle(first));
  clock_->Advance(kBoundMs / 2);
  const uint64_t second = HoldAndWait(10, &due);
  clock_->Advance(kBoundMs - 1);
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  EXPECT_EQ(Allowed(), std::vector<int>{9}) << "the second event is not due yet";
  clock_->Advance(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 2; }));
  EXPECT_EQ(Allowed(), (std::vector<int>{9, 10}));
  EXPECT_FALSE(bound_.Settle(second));
  // A hold within the linger is bounded by the same thread, which takes it
  // up at the linger's end; settled in time, it is left to its decider,
  // and the thread lingers from there.
  const uint64_t third = bound_.Hold(11);
  ASSERT_TRUE(tktest::WaitForClockWaiter(winemu::GetTickCount64() + VerdictBound::kLingerMs));
  EXPECT_TRUE(bound_.thread_running());
  clock_->Advance(kBoundMs / 2);
  EXPECT_TRUE(bound_.Settle(third));
  const uint64_t linger_end = winemu::GetTickCount64() + VerdictBound::kLingerMs;
  ASSERT_TRUE(tktest::WaitForClockWaiter(linger_end));
  clock_->Advance(VerdictBound::kLingerMs);
  ASSERT_TRUE(tktest::WaitFor([&] { return !bound_.thread_running(); }));
  EXPECT_EQ(Allowed().size(), 2u);
}

// Execs one after another, each held and settled in time while the thread
// lingers, do not wake it each: the holds are taken up at the linger's end,
// where one still held is answered at its own bound, and the settles only
// move that end.
TEST_F(VerdictBoundTest, HoldsAndSettlesWithinALingerLeaveItsThreadAsleep) {
  StartBound(4);
  uint64_t due = 0;
  const uint64_t first = HoldAndWait(20, &due);
  clock_->Advance(kBoundMs / 2);
  EXPECT_TRUE(bound_.Settle(first));
  const uint64_t linger_end = winemu::GetTickCount64() + VerdictBound::kLingerMs;
  ASSERT_TRUE(tktest::WaitForClockWaiter(linger_end));
  const uint64_t passes = bound_.thread_passes();
  for (int fd = 21; fd < 121; ++fd) EXPECT_TRUE(bound_.Settle(bound_.Hold(fd)));
  EXPECT_EQ(bound_.thread_passes(), passes) << "woken by holds and settles in time";
  // The last one stays undecided: the linger's end finds it, and the bound
  // answers it from its own hold.
  const uint64_t last_due = winemu::GetTickCount64() + kBoundMs;
  const uint64_t last = bound_.Hold(121);
  EXPECT_EQ(bound_.thread_passes(), passes);
  clock_->Advance(VerdictBound::kLingerMs);
  ASSERT_TRUE(tktest::WaitForClockWaiter(last_due));
  EXPECT_TRUE(Allowed().empty()) << "answered before its bound";
  clock_->Advance(last_due - winemu::GetTickCount64());
  ASSERT_TRUE(tktest::WaitFor([&] { return Allowed().size() == 1; }));
  EXPECT_EQ(Allowed(), std::vector<int>{121});
  EXPECT_FALSE(bound_.Settle(last));
}

}  // namespace
