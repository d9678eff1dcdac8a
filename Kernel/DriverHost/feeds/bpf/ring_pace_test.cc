// The drain's pace: quiet (every record wakes, no timer) at idle, timed
// (the half-full threshold, the short timer) through a burst or a steady
// run of records that each woke it within the timer's interval, and quiet
// again after a timed drain that found nothing, with one backstop drain
// owed then that no wake stands in for.
#include "Kernel/DriverHost/feeds/bpf/ring_pace.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "testing/wait_for.h"

namespace driverhost {
namespace {

TEST(RingPaceTest, UntimedAtIdleTimedThroughABurstOrASteadyRunAndOneBackstopWhenItEnds) {
  RingPace::Threshold threshold = 12345;
  RingPace pace;
  pace.Start(&threshold, 1 << 20, 20);
  EXPECT_EQ(threshold, 0u) << "at idle every record wakes the drain";
  EXPECT_EQ(pace.TimeoutMs(), -1) << "an idle drain waits for its records alone";
  constexpr int kQuiet = RingPace::kQuietMs;
  const struct Step {
    int records;
    bool by_timer;
    int64_t now_ms;    // when the drain ran
    bool drain_again;  // what After answers
    bool timed;        // the pace after it
    int timeout_ms;    // the wait after it
  } steps[] = {
      {1, false, 1000, false, false, -1},      // one record, one wake: still quiet, no timer
      {2, false, 2000, false, true, 20},       // records come faster than the wakes: timed
      {0, false, 2005, false, true, 20},       // a wake without records keeps the timer
      {5, true, 2025, false, true, 20},        // the timer finds more: still timed
      {0, true, 2045, true, false, kQuiet},    // a timer that finds none: quiet, drain again
      {1, false, 3000, false, false, kQuiet},  // a wake does not stand in for the backstop
      {0, true, 4000, false, false, -1},       // the backstop's drain: no timer from here on
      {RingPace::kBurstRecords, false, 5000, false, true, 20},
      {0, true, 5020, true, false, kQuiet},
      {RingPace::kBurstRecords, false, 5500, false, true, 20},  // a burst while settling
      {0, true, 5520, true, false, kQuiet},
      {0, true, 6520, false, false, -1},
      // Lone records farther apart than the timer each wake the drain at
      // once and leave it quiet: none waits for a timer.
      {1, false, 7000, false, false, -1},
      {1, false, 7020, false, false, -1},
      {1, false, 7045, false, false, -1},
      // One that wakes it within the timer's interval of the last starts
      // the timer (a steady run of processes), which then ends as a burst.
      {1, false, 7050, false, true, 20},
      {1, true, 7070, false, true, 20},
      {0, true, 7090, true, false, kQuiet},
      // A timer's drain is no record's wake: the next lone record, soon
      // after it, still finds the drain quiet.
      {1, false, 7095, false, false, kQuiet},
      {1, false, 7100, false, true, 20},  // soon after that record's wake
      {0, true, 7120, true, false, kQuiet},
      {0, true, 8120, false, false, -1},
  };
  int row = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(pace.After(step.records, step.by_timer, step.now_ms), step.drain_again);
    EXPECT_EQ(pace.timed(), step.timed);
    EXPECT_EQ(threshold, step.timed ? (1u << 20) : 0u);
    EXPECT_EQ(pace.TimeoutMs(), step.timeout_ms);
  }
}

// The pace's loop on a stand-in ring (an eventfd that a record's write
// signals only while the threshold is 0, as the programs wake the drain):
// a record written while the drain is timed wakes nothing, and the drain's
// timer still hands it on; once the burst ends the threshold is 0 again
// and a lone record wakes the drain at once.
TEST(RingPaceTest, ATimedDrainStillHandsOnALoneRecordThatWakesNothing) {
  const int ring = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(ring, 0);
  RingPace::Threshold threshold = 0;
  std::atomic<int> written{0};
  std::atomic<int> delivered{0};
  // While set, each drain reports a record: the burst goes on.
  std::atomic<bool> busy{true};
  const auto write = [&] {
    written.fetch_add(1);
    if (__atomic_load_n(&threshold, __ATOMIC_RELAXED) == 0) (void)eventfd_write(ring, 1);
  };
  const auto timed = [&] { return __atomic_load_n(&threshold, __ATOMIC_RELAXED) != 0; };
  RingPace pace;
  pace.Start(&threshold, 1 << 20, 20);
  // Two records before the first drain: a burst.
  write();
  write();
  FeedReader reader;
  std::string error;
  ASSERT_TRUE(reader.Start(pace.DrainLoop("PaceTest", ring,
                                          [&](int* consumed) {
                                            eventfd_t ignored;
                                            (void)eventfd_read(ring, &ignored);
                                            const int taken = written.exchange(0);
                                            delivered.fetch_add(taken);
                                            if (consumed != nullptr) {
                                              *consumed = busy.load() ? std::max(taken, 1) : taken;
                                            }
                                            return true;
                                          }),
                           &error))
      << error;
  ASSERT_TRUE(tktest::WaitFor([&] { return delivered.load() == 2 && timed(); }));
  write();  // no wake: the threshold is half the buffer
  ASSERT_TRUE(tktest::WaitFor([&] { return delivered.load() == 3; }))
      << "a record of a timed drain waits for its timer, not for a wake";
  busy = false;
  ASSERT_TRUE(tktest::WaitFor([&] { return !timed(); })) << "a timer that finds none ends it";
  write();
  ASSERT_TRUE(tktest::WaitFor([&] { return delivered.load() == 4; }));
  reader.Stop();
  close(ring);
}

}  // namespace
}  // namespace driverhost
