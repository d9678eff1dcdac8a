// The drain's pace: quiet (every record wakes, no timer) at idle, timed
// (the half-full threshold, the short timer) through a burst, and quiet
// again after a timed drain that found nothing, with one backstop drain
// owed then that no wake stands in for.
#include "Kernel/DriverHost/feeds/bpf/ring_pace.h"

#include <gtest/gtest.h>

namespace driverhost {
namespace {

TEST(RingPaceTest, UntimedAtIdleTimedThroughABurstAndOneBackstopWhenItEnds) {
  RingPace::Threshold threshold = 12345;
  RingPace pace;
  pace.Start(&threshold, 1 << 20, 20);
  EXPECT_EQ(threshold, 0u) << "at idle every record wakes the drain";
  EXPECT_EQ(pace.TimeoutMs(), -1) << "an idle drain waits for its records alone";
  constexpr int kQuiet = RingPace::kQuietMs;
  const struct Step {
    int records;
    bool by_timer;
    bool drain_again;  // what After answers
    bool timed;        // the pace after it
    int timeout_ms;    // the wait after it
  } steps[] = {
      {1, false, false, false, -1},      // one record, one wake: still quiet, no timer
      {2, false, false, true, 20},       // records come faster than the wakes: timed
      {0, false, false, true, 20},       // a wake without records keeps the timer
      {5, true, false, true, 20},        // the timer finds more: still timed
      {0, true, true, false, kQuiet},    // a timer that finds none: quiet, drain again, backstop
      {1, false, false, false, kQuiet},  // a wake does not stand in for the backstop
      {0, true, false, false, -1},       // the backstop's drain: no timer from here on
      {RingPace::kBurstRecords, false, false, true, 20},
      {0, true, true, false, kQuiet},
      {RingPace::kBurstRecords, false, false, true, 20},  // a burst while settling
      {0, true, true, false, kQuiet},
      {0, true, false, false, -1},
  };
  int row = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(pace.After(step.records, step.by_timer), step.drain_again);
    EXPECT_EQ(pace.timed(), step.timed);
    EXPECT_EQ(threshold, step.timed ? (1u << 20) : 0u);
    EXPECT_EQ(pace.TimeoutMs(), step.timeout_ms);
  }
}

}  // namespace
}  // namespace driverhost
