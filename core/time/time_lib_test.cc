#include "core/time/time_lib.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"

// The monotonic clock of this test program costs 200 ns a reading, as a slow
// clock source does: every reading is the kernel's time plus 200 ns for each
// reading before it (and never below the previous one), so two readings back
// to back always lie at least two counter ticks apart, also in the start-up
// measurement of the counter's overhead. Defined here, it stands in for the C
// library's for every caller linked into the program.
extern "C" int clock_gettime(clockid_t clock, struct timespec* out) noexcept {
  if (syscall(SYS_clock_gettime, clock, out) != 0) return -1;
  if (clock != CLOCK_MONOTONIC) return 0;
  static std::atomic<uint64_t> readings{0};
  static std::atomic<uint64_t> last{0};
  const uint64_t kernel =
      static_cast<uint64_t>(out->tv_sec) * 1000000000ULL + static_cast<uint64_t>(out->tv_nsec);
  uint64_t value = kernel + (readings.fetch_add(1) + 1) * 200;
  uint64_t previous = last.load();
  while (true) {
    if (value <= previous) value = previous + 1;
    if (last.compare_exchange_weak(previous, value)) break;
  }
  out->tv_sec = static_cast<time_t>(value / 1000000000ULL);
  out->tv_nsec = static_cast<long>(value % 1000000000ULL);
  return 0;
}

namespace {

constexpr uint64_t kEpoch = PlatformTime::kFileTimeEpochOffset;

TEST(TimeLibTest, NanosecondsSince1970HaveOneSecondResolution) {
  winemu::ScopedManualClock clock;
  uint64_t nanoseconds = 0;
  ASSERT_EQ(TimeLib::GetNanosecondsSince1970(&nanoseconds), kStatusSuccess);
  EXPECT_EQ(nanoseconds, 1767225600ULL * 1000000000ULL);
  clock->Advance(999);
  ASSERT_EQ(TimeLib::GetNanosecondsSince1970(&nanoseconds), kStatusSuccess);
  EXPECT_EQ(nanoseconds, 1767225600ULL * 1000000000ULL);
  clock->Advance(1);
  ASSERT_EQ(TimeLib::GetNanosecondsSince1970(&nanoseconds), kStatusSuccess);
  EXPECT_EQ(nanoseconds, 1767225601ULL * 1000000000ULL);
}

TEST(TimeLibTest, NanosecondsSince1970Limits) {
  winemu::ScopedManualClock clock;
  // The largest second count whose nanoseconds fit in 64 bits.
  constexpr uint64_t kLastSecond = 18446744073ULL;
  struct Case {
    const char* name;
    uint64_t file_time;
    NimboStatus status;
    uint64_t nanoseconds;
  } cases[] = {
      {"1970 start", kEpoch, kStatusSuccess, 0},
      {"before 1970", kEpoch - 1, kStatusFailureInAnExternalSoftwareComponent, 0},
      {"1601 start", 0, kStatusFailureInAnExternalSoftwareComponent, 0},
      {"last second that fits", kEpoch + kLastSecond * 10000000ULL, kStatusSuccess,
       kLastSecond * 1000000000ULL},
      {"first second that overflows", kEpoch + (kLastSecond + 1) * 10000000ULL,
       kStatusOverflowDetected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->SetSystemTime(c.file_time);
    (void)Logging::SetThreadSystemStatus(0);
    uint64_t out = 12345;
    EXPECT_EQ(TimeLib::GetNanosecondsSince1970(&out), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out, c.nanoseconds);
    } else {
      EXPECT_EQ(out, 12345u);
    }
    if (c.status == kStatusFailureInAnExternalSoftwareComponent) {
      EXPECT_NE(Logging::GetThreadSystemStatus(), 0u);
    }
  }
  EXPECT_EQ(TimeLib::GetNanosecondsSince1970(nullptr), kStatusInvalidParameter);
}

// The microseconds the stopwatch gives for one running interval of `ticks`.
uint64_t ExpectedInterval(int64_t ticks) {
  const int64_t overhead = TimeLib::PerformanceCounterOverhead();
  if (ticks < overhead) return 0;
  return static_cast<uint64_t>(static_cast<double>(ticks - overhead) * 1000000.0 /
                               static_cast<double>(TimeLib::PerformanceCounterFrequency()));
}

TEST(StopwatchTest, PausedTimeIsNotCounted) {
  winemu::ScopedManualClock clock;
  ASSERT_EQ(TimeLib::PerformanceCounterFrequency(), winemu::QueryPerformanceFrequency());
  TimeLib::Stopwatch watch;
  watch.Start();
  clock->Advance(3);
  ASSERT_EQ(watch.Pause(), kStatusSuccess);
  clock->Advance(1000);  // paused: not counted
  ASSERT_EQ(watch.Resume(), kStatusSuccess);
  clock->Advance(2);
  EXPECT_EQ(watch.ElapsedMicroseconds(), ExpectedInterval(30000) + ExpectedInterval(20000));
  ASSERT_EQ(watch.Stop(), kStatusSuccess);
  const uint64_t expected = ExpectedInterval(30000) + ExpectedInterval(20000);
  EXPECT_EQ(watch.ElapsedMicroseconds(), expected);
  EXPECT_EQ(watch.ElapsedMilliseconds(), expected / 1000);
  // 5 ms less twice the overhead (and at most a microsecond of truncation
  // per interval).
  const uint64_t overhead_us = static_cast<uint64_t>(TimeLib::PerformanceCounterOverhead()) *
                               1000000 /
                               static_cast<uint64_t>(TimeLib::PerformanceCounterFrequency());
  EXPECT_GE(expected + 2 * overhead_us + 2, 5000u);
  EXPECT_LE(expected, 5000u);
  EXPECT_EQ(watch.state, TimeLib::Stopwatch::kStopped);
  EXPECT_NE(watch.lastCounter, 0);
  // Stopped: time no longer counts.
  clock->Advance(50);
  EXPECT_EQ(watch.ElapsedMicroseconds(), expected);
}

// The real counter's readings cost time, and the stopwatch takes that off
// each interval; a manual clock's cost nothing, so there an interval reads
// exactly as the clock was advanced, whatever the start-up measurement saw.
TEST(StopwatchTest, OnlyTheRealCounterHasAnOverhead) {
  EXPECT_GE(TimeLib::PerformanceCounterOverhead(), 2);
  winemu::ScopedManualClock clock;
  EXPECT_EQ(TimeLib::PerformanceCounterOverhead(), 0);
  TimeLib::Stopwatch watch;
  watch.Start();
  clock->AdvanceMicroseconds(3000);
  ASSERT_EQ(watch.Pause(), kStatusSuccess);
  EXPECT_EQ(watch.ElapsedMicroseconds(), 3000u);
  ASSERT_EQ(watch.Resume(), kStatusSuccess);
  clock->AdvanceMicroseconds(1);
  EXPECT_EQ(watch.ElapsedMicroseconds(), 3001u);
  clock->AdvanceMicroseconds(1999);
  ASSERT_EQ(watch.Stop(), kStatusSuccess);
  EXPECT_EQ(watch.ElapsedMicroseconds(), 5000u);
  EXPECT_EQ(watch.ElapsedMilliseconds(), 5u);
}

TEST(StopwatchTest, ElapsedWhileRunningIncludesTheOpenInterval) {
  winemu::ScopedManualClock clock;
  TimeLib::Stopwatch watch;
  watch.Start();
  clock->Advance(1234);
  EXPECT_EQ(watch.ElapsedMicroseconds(), ExpectedInterval(12340000));
  EXPECT_EQ(watch.ElapsedMilliseconds(), ExpectedInterval(12340000) / 1000);
  EXPECT_EQ(watch.state, TimeLib::Stopwatch::kRunning);
  // Start again from a running stopwatch: everything restarts.
  watch.Start();
  EXPECT_EQ(watch.ElapsedMicroseconds(), 0u);
  EXPECT_EQ(watch.lastCounter, 0);
}

TEST(StopwatchTest, StateRules) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture capture;
  const char* kStateTrace = "Cleanup status (Invalid or unpermitted state encountered)";

  TimeLib::Stopwatch fresh;  // all zero: stopped
  EXPECT_EQ(fresh.Pause(), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(fresh.Resume(), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(capture.Count(kLogTrace, kStateTrace), 2u);
  EXPECT_EQ(fresh.Stop(), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(capture.Count(kLogTrace, kStateTrace), 2u);  // Stop is not traced

  TimeLib::Stopwatch watch;
  watch.Start();
  clock->Advance(1);
  ASSERT_EQ(watch.Pause(), kStatusSuccess);
  const TimeLib::Stopwatch paused = watch;
  clock->Advance(7);
  // A second pause changes nothing.
  EXPECT_EQ(watch.Pause(), kStatusSuccess);
  EXPECT_EQ(watch.lastCounter, paused.lastCounter);
  EXPECT_EQ(watch.accumulatedMicroseconds, paused.accumulatedMicroseconds);
  // Stop on a paused stopwatch fails and keeps it paused.
  EXPECT_EQ(watch.Stop(), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(watch.state, TimeLib::Stopwatch::kPaused);
  EXPECT_EQ(watch.accumulatedMicroseconds, paused.accumulatedMicroseconds);
  // Resume twice: the second call changes nothing.
  ASSERT_EQ(watch.Resume(), kStatusSuccess);
  const int64_t resumed_at = watch.startCounter;
  clock->Advance(3);
  EXPECT_EQ(watch.Resume(), kStatusSuccess);
  EXPECT_EQ(watch.startCounter, resumed_at);
}

TEST(TimeTextTest, FileTimeToSystemTimeTable) {
  struct Case {
    uint64_t file_time;
    SystemTimeRecord expected;  // year, month, weekday, day, h, m, s, ms
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {kEpoch - 10000, {1969, 12, 3, 31, 23, 59, 59, 999}},
      {kEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {94405824000000000ULL, {1900, 3, 4, 1, 0, 0, 0, 0}},
      {125962992000000000ULL, {2000, 2, 2, 29, 12, 0, 0, 0}},
      {134120704890000000ULL, {2026, 1, 1, 5, 7, 8, 9, 0}},
      {157784543999990000ULL, {2100, 12, 5, 31, 23, 59, 59, 999}},
      {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_time);
    SystemTimeRecord got{};
    ASSERT_TRUE(TimeLib::FileTimeValueToSystemTime(c.file_time, &got));
    EXPECT_EQ(got.year, c.expected.year);
    EXPECT_EQ(got.month, c.expected.month);
    EXPECT_EQ(got.day_of_week, c.expected.day_of_week);
    EXPECT_EQ(got.day, c.expected.day);
    EXPECT_EQ(got.hour, c.expected.hour);
    EXPECT_EQ(got.minute, c.expected.minute);
    EXPECT_EQ(got.second, c.expected.second);
    EXPECT_EQ(got.milliseconds, c.expected.milliseconds);
  }
  SystemTimeRecord unused{};
  EXPECT_FALSE(TimeLib::FileTimeValueToSystemTime(0x8000000000000000ULL, &unused));
}

TEST(TimeTextTest, FormatsZeroPaddedTwentyFourHourText) {
  WString text;
  const SystemTimeRecord morning{2026, 1, 1, 5, 7, 8, 9, 0};
  ASSERT_EQ(TimeLib::FormatDateTime(morning, &text), kStatusSuccess);
  EXPECT_EQ(text, u"2026-01-05 07:08:09Z");
  ASSERT_EQ(TimeLib::FormatTime(morning, &text), kStatusSuccess);
  EXPECT_EQ(text, u"07:08:09Z");
  const SystemTimeRecord evening{1999, 12, 5, 31, 23, 59, 58, 999};
  ASSERT_EQ(TimeLib::FormatDateTime(evening, &text), kStatusSuccess);
  EXPECT_EQ(text, u"1999-12-31 23:59:58Z");
}

TEST(TimeTextTest, RecordsTheSystemCannotFormat) {
  struct Case {
    const char* name;
    SystemTimeRecord time;
    bool time_valid;
  } cases[] = {
      {"hour 24", {2026, 1, 1, 5, 24, 0, 0, 0}, false},
      {"minute 60", {2026, 1, 1, 5, 7, 60, 0, 0}, false},
      {"month 13", {2026, 13, 1, 5, 7, 8, 9, 0}, true},
      {"month 0", {2026, 0, 1, 5, 7, 8, 9, 0}, true},
      {"February 29 of a common year", {2023, 2, 3, 29, 7, 8, 9, 0}, true},
      {"day 0", {2026, 1, 1, 0, 7, 8, 9, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture capture;
    WString text = u"untouched";
    EXPECT_EQ(TimeLib::FormatDateTime(c.time, &text), kStatusFailureInAnExternalSoftwareComponent);
    EXPECT_EQ(text, u"untouched");
    EXPECT_GE(capture.Count(kLogTrace, "Cleanup status (Failure in an external software"), 1u);
    EXPECT_EQ(TimeLib::FormatTime(c.time, &text),
              c.time_valid ? kStatusSuccess : kStatusFailureInAnExternalSoftwareComponent);
  }
}

TEST(TimeTextTest, IsoTextHasMillisecondsAndRefusesUnrepresentableTimes) {
  // 2026-01-05 07:08:09.123 UTC.
  EXPECT_EQ(TimeLib::FileTimeValueToIsoText(134120704891230000ull), "2026-01-05T07:08:09.123Z");
  EXPECT_EQ(TimeLib::FileTimeValueToIsoText(0), "1601-01-01T00:00:00.000Z");
  EXPECT_EQ(TimeLib::FileTimeValueToIsoText(uint64_t{1} << 63), "");
}

TEST(TimeTextTest, FileTimeDateText) {
  struct Case {
    uint64_t file_time;
    NimboStatus status;
    const char* text;
  } cases[] = {
      {0, kStatusSuccess, "1601-01-01 00:00:00Z"},
      {kEpoch, kStatusSuccess, "1970-01-01 00:00:00Z"},
      {134120704890000000ULL + 9999999, kStatusSuccess, "2026-01-05 07:08:09Z"},
      {0x8000000000000000ULL, kStatusFailureInAnExternalSoftwareComponent, nullptr},
      {UINT64_MAX, kStatusFailureInAnExternalSoftwareComponent, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_time);
    tktest::LogCapture capture;
    std::string value_text = "untouched";
    std::string record_text = "untouched";
    const FileTimeRecord record = FileTimeRecordFromValue(c.file_time);
    EXPECT_EQ(TimeLib::FileTimeValueToDateText(c.file_time, &value_text), c.status);
    EXPECT_EQ(TimeLib::FileTimeToDateText(&record, &record_text), c.status);
    if (c.text != nullptr) {
      EXPECT_EQ(value_text, c.text);
      EXPECT_EQ(record_text, c.text);
    } else {
      EXPECT_EQ(value_text, "untouched");
      EXPECT_EQ(record_text, "untouched");
      EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Failure in an external software"), 2u);
    }
  }
}

}  // namespace
