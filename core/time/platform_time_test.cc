/*
 * Checks the conversion of Windows file times to timespec and the 90-second window in which work
 * is held back after boot or resume. The conversion tests run tables of boundary values and then
 * read the current time through a manual clock. The window tests drive three inputs: the tick
 * count, the host's resume-grace option and simulated power broadcasts. The recorded resume tick
 * outlives a single test, so the fixture clears it before and after each one.
 */
#include "core/time/platform_time.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/logging/log_capture_test_util.h"
#include "testing/runtime_host_double.h"
#include "winemu/base/clock.h"
#include "winemu/base/power.h"

namespace {

constexpr uint64_t kEpoch = PlatformTime::kFileTimeEpochOffset;

// Subtracting the epoch offset leaves 100-ns intervals: the quotient by 10,000,000 is the seconds,
// the remainder times 100 the nanoseconds. For UINT64_MAX the difference is 18330299337709551615,
// which gives 1833029933770 s and a remainder of 9551615, or 955161500 ns.
TEST(PlatformTimeTest, FileTimeValueConversions) {
  struct Case {
    const char* name;
    uint64_t file_time;
    NimboStatus status;
    int64_t seconds;
    long nanoseconds;
  } cases[] = {
      {"1601 start", 0, kStatusInvalidParameter, 0, 0},
      {"one interval before 1970", kEpoch - 1, kStatusInvalidParameter, 0, 0},
      {"1970 start", kEpoch, kStatusSuccess, 0, 0},
      {"one interval after 1970", kEpoch + 1, kStatusSuccess, 0, 100},
      {"last interval of the first second", kEpoch + 9999999, kStatusSuccess, 0, 999999900},
      {"one second", kEpoch + 10000000, kStatusSuccess, 1, 0},
      {"2026-01-05 07:08:09", 134120704890000000ULL, kStatusSuccess, 1767596889, 0},
      {"largest file time", UINT64_MAX, kStatusSuccess, 1833029933770LL, 955161500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture capture;
    // A successful conversion never yields negative fields, so finding -5 afterwards proves that a
    // failed call wrote nothing.
    timespec out{-5, -5};
    EXPECT_EQ(PlatformTime::FileTimeValueToTimespec(&c.file_time, &out), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.tv_sec, c.seconds);
      EXPECT_EQ(out.tv_nsec, c.nanoseconds);
    } else {
      // Left unwritten, and a time before 1970 is not worth a trace.
      EXPECT_EQ(out.tv_sec, -5);
      EXPECT_EQ(out.tv_nsec, -5);
      EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status"), 0u);
    }
  }
}

// The low half alone reaches at most 4294967295 intervals, about 429 seconds after the start of
// 1601, so any time from 1970 on needs the high half.
TEST(PlatformTimeTest, FileTimeRecordConversions) {
  struct Case {
    const char* name;
    FileTimeRecord record;
    NimboStatus status;
    int64_t seconds;
    long nanoseconds;
  } cases[] = {
      {"zero", {0, 0}, kStatusInvalidParameter, 0, 0},
      {"low half only", {0xFFFFFFFFu, 0}, kStatusInvalidParameter, 0, 0},
      {"1970 start", FileTimeRecordFromValue(kEpoch), kStatusSuccess, 0, 0},
      {"high half counts", FileTimeRecordFromValue(kEpoch + 1), kStatusSuccess, 0, 100},
      {"2026-01-01", {0x92810000u, 0x01DC7AB1u}, kStatusSuccess, 1767225600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture capture;
    timespec out{-5, -5};
    EXPECT_EQ(PlatformTime::FileTimeToTimespec(&c.record, &out), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.tv_sec, c.seconds);
      EXPECT_EQ(out.tv_nsec, c.nanoseconds);
    } else {
      EXPECT_EQ(out.tv_sec, -5);
      EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status"), 0u);
    }
  }
  EXPECT_EQ(FileTimeRecordValue(FileTimeRecord{0x92810000u, 0x01DC7AB1u}), 134116992000000000ULL);
}

TEST(PlatformTimeTest, NullArgumentsAreTraced) {
  tktest::LogCapture capture;
  // Each call below gets one null and otherwise valid arguments, so the null alone explains the
  // failure.
  const uint64_t value = kEpoch;
  const FileTimeRecord record = FileTimeRecordFromValue(kEpoch);
  timespec out{};
  EXPECT_EQ(PlatformTime::FileTimeValueToTimespec(&value, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(PlatformTime::FileTimeValueToTimespec(nullptr, &out), kStatusInvalidParameter);
  EXPECT_EQ(PlatformTime::FileTimeToTimespec(&record, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(PlatformTime::FileTimeToTimespec(nullptr, &out), kStatusInvalidParameter);
  EXPECT_EQ(PlatformTime::GetCurrentTimespec(nullptr), kStatusInvalidParameter);
  // Five calls must leave five traces in total, so a function that hands its null on to another
  // must not have it traced twice.
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid parameter)"), 5u);
}

TEST(PlatformTimeTest, CurrentTimeFollowsTheClock) {
  winemu::ScopedManualClock clock;
  timespec now{};
  ASSERT_EQ(PlatformTime::GetCurrentTimespec(&now), kStatusSuccess);
  EXPECT_EQ(now.tv_sec, 1767225600);  // the manual clock starts at 2026-01-01
  EXPECT_EQ(now.tv_nsec, 0);
  // The clock advances in milliseconds: 1500 ms adds one whole second and 500,000,000 ns.
  clock->Advance(1500);
  ASSERT_EQ(PlatformTime::GetCurrentTimespec(&now), kStatusSuccess);
  EXPECT_EQ(now.tv_sec, 1767225601);
  EXPECT_EQ(now.tv_nsec, 500000000);
  // A host clock set before 1970 gives no time at all.
  clock->SetSystemTime(kEpoch - 10);
  timespec untouched{7, 7};
  EXPECT_EQ(PlatformTime::GetCurrentTimespec(&untouched), kStatusInvalidParameter);
  EXPECT_EQ(untouched.tv_sec, 7);
}

// A clock whose tick count a test sets directly (the manual clock starts
// well after boot, and the boot window needs ticks below 90 s).
class TickClock : public winemu::Clock {
 public:
  uint64_t SystemTimeAsFileTime() const override { return kEpoch; }
  uint64_t TickCount64() const override { return tick.load(); }
  // Ticks are milliseconds and the frequency is 10,000,000 per second, so the factor 10000 keeps
  // both time sources in step: tick 30000 reads as 300,000,000 counts, also 30 seconds.
  int64_t PerformanceCounter() const override { return static_cast<int64_t>(tick.load()) * 10000; }
  int64_t PerformanceFrequency() const override { return 10000000; }
  // SharedTimer looks at a manual clock every 2 ms instead of sleeping until the deadline, which
  // matters here because setting the tick wakes no waiter.
  bool IsManual() const override { return true; }
  std::atomic<uint64_t> tick{0};
};

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { PlatformTime::ResetResumeStateForTesting(); }
  void TearDown() override {
    // The boot-window test installs its clock without a scoped owner, so this call is what takes
    // it out again.
    winemu::SetClock(nullptr);
    PlatformTime::ResetResumeStateForTesting();
  }
  // The resume-grace option as the program's host answers it.
  tktest::ScopedRuntimeHost host_;
};

TEST_F(ResumeTest, BootWindowCountsAsResuming) {
  // The process's timer thread may still look at a clock after the test
  // has put the real one back (it compares each with the one it saw): the
  // clock lives until the process ends, as the manual clocks do.
  static TickClock* const retained = new TickClock;
  TickClock& clock = *retained;
  winemu::SetClock(&clock);
  // With no resume recorded the window is measured from tick 0: 89999 is still inside, 90000 is
  // the first tick outside, and the last row is inside but has the option off.
  struct Case {
    uint64_t tick;
    bool option;
    bool resuming;
  } cases[] = {
      {30000, true, true},   {89999, true, true},   {90000, true, false},
      {100000, true, false}, {30000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tick " << c.tick << " option " << c.option);
    clock.tick = c.tick;
    host_->resume_grace = c.option;
    EXPECT_EQ(PlatformTime::IsResumingFromSleep(), c.resuming);
  }
}

TEST_F(ResumeTest, AutomaticResumeOpensANinetySecondWindow) {
  winemu::ScopedManualClock clock;
  host_->resume_grace = true;
  tktest::LogCapture capture;
  // The broadcasts below reach the callback through this registration, which the fixture's reset
  // has cleared, so it has to come first.
  PlatformTime::RegisterResumeNotification();
  EXPECT_EQ(capture.Count(kLogWarning, "boot performance is degraded"), 0u);
  EXPECT_FALSE(PlatformTime::IsResumingFromSleep());  // long after boot

  // Other broadcasts are ignored.
  winemu::FirePowerBroadcast(winemu::PBT_APMSUSPEND);
  // This one also announces a resume, but only the automatic type may record a tick.
  winemu::FirePowerBroadcast(winemu::PBT_APMRESUMESUSPEND);
  EXPECT_EQ(PlatformTime::ResumeTick(), 0u);
  EXPECT_FALSE(PlatformTime::IsResumingFromSleep());

  const uint64_t resumed_at = winemu::GetTickCount64();
  winemu::FirePowerBroadcast(winemu::PBT_APMRESUMEAUTOMATIC);
  EXPECT_EQ(PlatformTime::ResumeTick(), resumed_at);
  // The tick is logged in hexadecimal: f4240 is 1,000,000 ms, the manual clock's starting tick,
  // which is why the boot window was already over above.
  EXPECT_EQ(capture.Count(kLogDebug, "System is resuming ticks=f4240"), 1u);
  EXPECT_TRUE(PlatformTime::IsResumingFromSleep());
  clock->Advance(89999);
  EXPECT_TRUE(PlatformTime::IsResumingFromSleep());
  clock->Advance(1);
  EXPECT_FALSE(PlatformTime::IsResumingFromSleep());

  // The option gates the window.
  winemu::FirePowerBroadcast(winemu::PBT_APMRESUMEAUTOMATIC);
  // The broadcast just before opened a new window, so the false answer comes from the option and
  // not from elapsed time.
  host_->resume_grace = false;
  EXPECT_FALSE(PlatformTime::IsResumingFromSleep());
}

TEST_F(ResumeTest, CallbackAlwaysAnswersZero) {
  winemu::ScopedManualClock clock;
  for (uint32_t type : {0u, 4u, 7u, 10u, 18u, 0xFFFFFFFFu}) {
    EXPECT_EQ(PlatformTime::OnPowerNotification(nullptr, type, nullptr), 0u);
  }
  // Type 18 recorded the tick and the clock has not moved since. The unknown type sent after it
  // must leave that record alone.
  EXPECT_EQ(PlatformTime::ResumeTick(), winemu::GetTickCount64());
}

}  // namespace
