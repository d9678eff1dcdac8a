// The drain's pace: quiet (every record wakes, a long backstop) at idle,
// timed (the half-full threshold, the short timer) through a burst, and
// quiet again after a timed drain that found nothing.
#include "Kernel/DriverHost/feeds/bpf/ring_pace.h"

#include <gtest/gtest.h>

namespace driverhost {
namespace {

TEST(RingPaceTest, QuietAtIdleTimedThroughABurstAndQuietAgainWhenItEnds) {
  RingPace::Threshold threshold = 12345;
  RingPace pace;
  pace.Start(&threshold, 1 << 20, 20);
  EXPECT_EQ(threshold, 0u) << "at idle every record wakes the drain";
  EXPECT_EQ(pace.TimeoutMs(), RingPace::kQuietMs);
  const struct Step {
    int records;
    bool by_timer;
    bool drain_again;  // what After answers
    bool timed;        // the pace after it
  } steps[] = {
      {0, true, false, false},   // the backstop finds nothing: still quiet
      {1, false, false, false},  // one record, one wake: still quiet
      {2, false, false, true},   // records come faster than the wakes: timed
      {0, false, false, true},   // a wake without records keeps the timer
      {5, true, false, true},    // the timer finds more: still timed
      {0, true, true, false},    // a timer that finds none: quiet, drain again
      {RingPace::kBurstRecords, false, false, true},
  };
  int row = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(pace.After(step.records, step.by_timer), step.drain_again);
    EXPECT_EQ(pace.timed(), step.timed);
    EXPECT_EQ(threshold, step.timed ? (1u << 20) : 0u);
    EXPECT_EQ(pace.TimeoutMs(), step.timed ? 20 : RingPace::kQuietMs);
  }
}

}  // namespace
}  // namespace driverhost
