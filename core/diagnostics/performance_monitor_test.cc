/*
 * Checks the running statistics, the CPU histogram of TrackingInfo and the start, sample and stop
 * cycle of Perfmon. The monitor tests run on a manual clock and a fixed counter source: a test
 * moves the clock, the sampling task reads the source in the background, and the test waits in
 * real time until the sample count grows. Because the source derives CPU time from the same clock,
 * the expected percentages are exact figures and not measurements. The last test leaves the fixed
 * source out and reads the process itself.
 */
#include "core/diagnostics/performance_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "core/time/shared_timer.h"
#include "testing/runtime_host_double.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/pdh.h"

namespace {

TEST(RunningStatisticTest, WelfordOverThreeSamples) {
  RunningStatistic statistic;
  // m2 is the running sum of squared distances from the mean: 10 adds 0, 20 adds 10 * 5 = 50 and
  // 30 adds 15 * 10 = 150, which makes 200.
  for (double x : {10.0, 20.0, 30.0}) statistic.Update(x);
  const RunningStatisticValues v = statistic.Snapshot();
  EXPECT_EQ(v.count, 3u);
  EXPECT_DOUBLE_EQ(v.mean, 20);
  EXPECT_DOUBLE_EQ(v.min, 10);
  EXPECT_DOUBLE_EQ(v.max, 30);
  EXPECT_DOUBLE_EQ(v.last, 30);
  EXPECT_DOUBLE_EQ(v.m2, 200);
  EXPECT_EQ(v.reserved1, 0u);
  statistic.Reset();
  // A negative first sample shows that min and max start from the sample itself: extremes that
  // began at zero would leave max at 0, and ones kept from before the reset would leave it at 30.
  statistic.Update(-4);
  const RunningStatisticValues one = statistic.Snapshot();
  EXPECT_EQ(one.count, 1u);
  EXPECT_DOUBLE_EQ(one.min, -4);
  EXPECT_DOUBLE_EQ(one.max, -4);
  EXPECT_DOUBLE_EQ(one.m2, 0);
}

class TrackingInfoTest : public ::testing::Test {
 protected:
  // The host-metrics feature as the tracking sees it: the tick of its last
  // update and whether it was asked for fresh information.
  tktest::ScopedRuntimeHost host_;
  // The host-metrics feature last updated its information this long ago.
  void SystemCpuUpdatedAgo(uint64_t milliseconds) {
    // The subtraction is unsigned, so the clock's tick must be at least `milliseconds`. The clock
    // stands still until a test advances it, so this age still holds when the sample is added.
    host_->cpu_last_update = winemu::GetTickCount64() - milliseconds;
    host_->cpu_update_requests = 0;
  }
  // Returns the first bucket that is not empty, or 99 when all are empty; with a single sample
  // that is the bucket it went to.
  uint32_t Bucket(const TrackingInfo& info) {
    for (uint32_t b = 0; b < TrackingInfo::kHistogramBuckets; ++b) {
      if (info.histogram[b] != 0) return b;
    }
    return 99;
  }
  winemu::ScopedManualClock clock_;
};

// Eight processors make a full scale of 800 %, and the expected buckets follow from 20 equal ones
// of 40 points: 79.9 / 40 gives 1, 400 / 40 gives 10, and 900 / 40 would give 22 but is held at
// the last bucket, 19.
TEST_F(TrackingInfoTest, HistogramBucketsOfAnEightProcessorMachine) {
  struct Case {
    double processor;
    uint32_t bucket;
  };
  const Case cases[] = {
      {79.9, 1},
      {400, 10},
      {900, 19},
      {39.99, 0},
      {40, 1},
      {799, 19},
      {1e12, 19},
      // Values that have no whole-number form go to the first bucket.
      {-3, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processor);
    TrackingInfo info;
    info.processor_count = 8;
    EXPECT_EQ(TrackingInfo::AddSample(info, c.processor, 1, 1), kStatusSuccess);
    EXPECT_EQ(Bucket(info), c.bucket);
    EXPECT_EQ(info.processor.Snapshot().count, 1u);
  }
}

TEST_F(TrackingInfoTest, ZeroProcessorsRecordsWithoutHistogram) {
  TrackingInfo info;
  info.processor_count = 0;
  // The failure status does not mean that nothing was recorded: the statistics have taken the
  // sample, so a caller must not add it again.
  EXPECT_EQ(TrackingInfo::AddSample(info, 50, 10, 40), kStatusUnexpectedFailure);
  EXPECT_EQ(info.user.Snapshot().count, 1u);
  EXPECT_EQ(Bucket(info), 99u);
}

TEST_F(TrackingInfoTest, AllZeroSampleNeedsFreshSystemInformation) {
  TrackingInfo info;
  info.processor_count = 4;
  // An all-zero sample is believed only while the system figures are recent: an age of 3 s passes
  // here and 15 s is refused below.
  SystemCpuUpdatedAgo(3000);
  EXPECT_EQ(TrackingInfo::AddSample(info, 0, 0, 0), kStatusSuccess);
  EXPECT_EQ(info.processor.Snapshot().count, 1u);
  // The reader asked the feature for fresh information.
  EXPECT_GT(host_->cpu_update_requests.load(), 0u);

  SystemCpuUpdatedAgo(15000);
  tktest::LogCapture capture;
  EXPECT_EQ(TrackingInfo::AddSample(info, 0, 0, 0), kStatusInvalidOrUnpermittedStateEncountered);
  // The refused sample changes nothing: the count and the first bucket still hold the one sample
  // accepted above.
  EXPECT_EQ(info.processor.Snapshot().count, 1u);
  EXPECT_EQ(info.histogram[0].load(), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "TrackingInfo:"), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "system cpu usage information is invalid"), 1u);
  // A sample with any CPU use does not ask.
  EXPECT_EQ(TrackingInfo::AddSample(info, 0.5, 0, 0), kStatusSuccess);
}

// Deterministic figures for the service's process: CPU time grows with the
// manual clock (5 % user, 2 % kernel of one processor).
bool FakeSample(winemu::DWORD pid, winemu::ProcessCounterSample* sample) {
  if (pid != winemu::GetCurrentProcessId()) return winemu::ReadProcessCounterSample(pid, sample);
  const uint64_t tick = winemu::GetTickCount64();
  // Process times count units of 100 ns, 10000 to a millisecond, so 500 units for each tick are 5
  // % of one processor and 200 are 2 %.
  sample->user_time = tick * 500;
  sample->kernel_time = tick * 200;
  sample->working_set = 100 << 20;
  sample->working_set_private = 60 << 20;
  sample->working_set_peak = 120 << 20;
  sample->private_bytes = 80 << 20;
  // Both virtual sizes need more than 32 bits, so a figure narrowed on its way to the statistics
  // would fail the test.
  sample->virtual_bytes = 1ull << 32;
  sample->virtual_bytes_peak = 5ull << 30;
  sample->pool_paged_bytes = 0;
  sample->pool_nonpaged_bytes = 64 << 10;
  sample->handle_count = 42;
  return true;
}

class PerformanceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { winemu::SetProcessCounterSourceForTesting(&FakeSample); }
  void TearDown() override {
    // The monitor is stopped before the source is taken away, so that a running task does not
    // switch to the real counters halfway. Tests that never start the monitor pass through here
    // too.
    Perfmon::StopAndReset(monitor_);
    winemu::SetProcessCounterSourceForTesting(nullptr);
  }

  // Advances the clock by one interval and waits (in real time) until the
  // sampling task has recorded `samples` samples.
  bool AdvanceUntil(uint64_t samples) {
    // Each step waits (up to 2 s of real time) for the sample it caused, so
    // the clock never moves while a sample is taken. The start took the
    // baseline already.
    for (int round = 0; round < 50 && monitor_.metrics.handle_count.Snapshot().count < samples;
         ++round) {
      // handle_count serves as the sample counter. It is read before the clock moves, because the
      // sample may be recorded before the inner loop first looks.
      const uint64_t before = monitor_.metrics.handle_count.Snapshot().count;
      clock_->Advance(5000);
      for (int i = 0; i < 1000 && monitor_.metrics.handle_count.Snapshot().count == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // Read again here, so that running out of the 50 rounds gives false and a hung task fails the
    // test instead of blocking it.
    return monitor_.metrics.handle_count.Snapshot().count >= samples;
  }

  winemu::ScopedManualClock clock_;
  PerformanceMonitor monitor_;
};

TEST_F(PerformanceMonitorTest, InstancePathNamesOurProcess) {
  WString path;
  ASSERT_EQ(PlatformPerfmon::GetProcessInstancePath(path), kStatusSuccess);
  EXPECT_EQ(path,
            u"\\Process(" + winemu::ProcessInstanceName(winemu::GetCurrentProcessId()) + u")");
}

TEST_F(PerformanceMonitorTest, SamplesUnderTheManualClock) {
  tktest::LogCapture capture(kLogInfo);
  ASSERT_EQ(Perfmon::Start(monitor_), kStatusSuccess);
  EXPECT_EQ(capture.Count(kLogInfo, "Performance monitor started successfully"), 1u);
  EXPECT_EQ(Perfmon::Start(monitor_), kStatusInvalidOrUnpermittedStateEncountered);
  ASSERT_TRUE(AdvanceUntil(3));
  EXPECT_TRUE(monitor_.valid);
  const RunningStatisticValues processor = monitor_.metrics.cpu.processor.Snapshot();
  // Processor time is the sum of the two parts, 5 + 2. In each interval of 5000 ms the source adds
  // 5000 * 700 = 3500000 units out of 50000000, which is 7 %.
  EXPECT_NEAR(processor.mean, 7.0, 1e-6);
  EXPECT_NEAR(monitor_.metrics.cpu.user.Snapshot().last, 5.0, 1e-6);
  EXPECT_NEAR(monitor_.metrics.cpu.privileged.Snapshot().last, 2.0, 1e-6);
  EXPECT_DOUBLE_EQ(monitor_.metrics.working_set.Snapshot().mean, 100 << 20);
  EXPECT_DOUBLE_EQ(monitor_.metrics.working_set_private.Snapshot().last, 60 << 20);
  EXPECT_DOUBLE_EQ(monitor_.metrics.private_bytes.Snapshot().max, 80 << 20);
  EXPECT_DOUBLE_EQ(monitor_.metrics.virtual_bytes.Snapshot().min, 4294967296.0);
  EXPECT_DOUBLE_EQ(monitor_.metrics.pool_nonpaged_bytes.Snapshot().last, 64 << 10);
  EXPECT_DOUBLE_EQ(monitor_.metrics.handle_count.Snapshot().last, 42);
  EXPECT_EQ(monitor_.metrics.working_set_peak.load(), 120 << 20);
  EXPECT_EQ(monitor_.metrics.virtual_bytes_peak.load(), int64_t{5} << 30);
  EXPECT_GE(monitor_.metrics.cpu.histogram[0].load(), 3u);

  ASSERT_EQ(Perfmon::Stop(monitor_), kStatusSuccess);
  EXPECT_FALSE(monitor_.valid);
  EXPECT_EQ(capture.Count(kLogInfo, "Performance monitor stopped successfully"), 1u);
  EXPECT_EQ(
      capture.Count(kLogInfo, "Performance monitor worker thread shut down, result = 0 Success"),
      1u);
  // Stopped, not reset: the statistics and the query stay until the reset.
  EXPECT_GE(monitor_.metrics.handle_count.Snapshot().count, 3u);
  Perfmon::StopAndReset(monitor_);
  EXPECT_EQ(monitor_.metrics.handle_count.Snapshot().count, 0u);
  EXPECT_EQ(monitor_.query, nullptr);
  EXPECT_TRUE(monitor_.counters.empty());
  // And it starts again.
  ASSERT_EQ(Perfmon::Start(monitor_), kStatusSuccess);
  ASSERT_TRUE(AdvanceUntil(1));
}

TEST_F(PerformanceMonitorTest, FailedCollectionKeepsThePreviousStatistics) {
  ASSERT_EQ(Perfmon::Start(monitor_), kStatusSuccess);
  ASSERT_TRUE(AdvanceUntil(1));
  tktest::LogCapture capture(kLogWarning);
  {
    winemu::ScopedApiFault fault("PdhCollectQueryData", "", winemu::PDH_NO_DATA, 2);
    // The clock is moved by hand, since AdvanceUntil waits for a recorded sample and a failed
    // collection records none.
    clock_->Advance(5000);
    for (int i = 0; i < 500 && capture.Count(kLogWarning, "PdhCollectQueryData failed") < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_GE(capture.Count(kLogWarning, "PdhCollectQueryData failed with error"), 1u);
  EXPECT_TRUE(monitor_.valid);
  ASSERT_TRUE(AdvanceUntil(2));
}

TEST_F(PerformanceMonitorTest, OpeningTwiceClosesTheQuery) {
  EXPECT_EQ(PlatformPerfmon::OpenQuery(monitor_), kStatusSuccess);
  EXPECT_EQ(monitor_.counters.size(), 12u);
  // Opening over an open query fails and also closes the first one, which is why the third call
  // starts from nothing and succeeds.
  EXPECT_EQ(PlatformPerfmon::OpenQuery(monitor_), kStatusUnexpectedFailure);
  EXPECT_EQ(monitor_.query, nullptr);
  EXPECT_TRUE(monitor_.counters.empty());
  EXPECT_EQ(PlatformPerfmon::OpenQuery(monitor_), kStatusSuccess);
  EXPECT_NE(monitor_.query, nullptr);
}

TEST_F(PerformanceMonitorTest, RefusedCounterLeavesNoQuery) {
  tktest::LogCapture capture(kLogDebug);
  winemu::ScopedApiFault fault("PdhAddCounter", "Virtual Bytes", winemu::PDH_CSTATUS_NO_COUNTER);
  EXPECT_EQ(PlatformPerfmon::OpenQuery(monitor_), kStatusInvalidPerformanceCounter);
  EXPECT_EQ(monitor_.query, nullptr);
  EXPECT_TRUE(monitor_.counters.empty());
  // The counters are added in key order up to the refused one.
  EXPECT_EQ(capture.Count(kLogDebug, "Adding performance counter: "), 8u);
  EXPECT_EQ(capture.Count(kLogDebug, "\\Working Set - Private"), 1u);
  EXPECT_EQ(Perfmon::Start(monitor_), kStatusInvalidPerformanceCounter);
  EXPECT_FALSE(monitor_.IsStarted());
}

TEST_F(PerformanceMonitorTest, StopWithoutStartIsQuiet) {
  tktest::LogCapture capture;
  EXPECT_EQ(Perfmon::Stop(monitor_), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PerformanceMonitorTest, ZeroIntervalSchedulesNoSamples) {
  monitor_.interval = 0;
  ASSERT_EQ(Perfmon::Start(monitor_), kStatusSuccess);
  EXPECT_TRUE(monitor_.IsStarted());
  // A task id of 0 means that no task is scheduled; the monitor counts as started all the same and
  // can be stopped.
  EXPECT_EQ(monitor_.task.load(), 0u) << "a sampling task with no interval";
  EXPECT_EQ(Perfmon::Stop(monitor_), kStatusSuccess);
  EXPECT_EQ(monitor_.metrics.handle_count.Snapshot().count, 0u);
}

TEST_F(PerformanceMonitorTest, ASampleWithoutQueryIsAnInvalidState) {
  monitor_.valid = true;
  EXPECT_EQ(PlatformPerfmon::TakeSample(&monitor_), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_FALSE(monitor_.valid);
  EXPECT_EQ(PlatformPerfmon::TakeSample(nullptr), kStatusInvalidParameter);
}

// A stop waits for a sample in progress and none comes after it, however
// far the clock moves.
TEST_F(PerformanceMonitorTest, NoSampleAfterTheStop) {
  ASSERT_EQ(Perfmon::Start(monitor_), kStatusSuccess);
  ASSERT_TRUE(AdvanceUntil(1));
  ASSERT_EQ(Perfmon::Stop(monitor_), kStatusSuccess);
  EXPECT_EQ(monitor_.task.load(), 0u);
  // Read after Stop has returned, because a sample still in progress at the call may be recorded
  // until then.
  const uint64_t stopped_at = monitor_.metrics.handle_count.Snapshot().count;
  // A task of the same timer after the moves: had a sample been due, it
  // would have run before this one.
  clock_->Advance(5 * 5000);
  std::atomic<bool> ran{false};
  SharedTimer::TaskId probe = 0;
  ASSERT_EQ(SharedTimer::Process().Add(
                "PerfmonProbe", 3600000, [&ran] { ran = true; }, &probe),
            kStatusSuccess);
  SharedTimer::Process().RunSoon(probe);
  EXPECT_TRUE(tktest::WaitFor([&ran] { return ran.load(); }));
  // The task writes to the local `ran` through a reference, so it has to be gone before the test
  // returns.
  SharedTimer::Process().Remove(probe);
  EXPECT_EQ(monitor_.metrics.handle_count.Snapshot().count, stopped_at);
}

TEST(PerformanceMonitorRealCountersTest, OwnProcessFiguresAreRead) {
  // Without the fake source: the figures come from /proc of this process.
  PerformanceMonitor monitor;
  ASSERT_EQ(PlatformPerfmon::OpenQuery(monitor), kStatusSuccess);
  // One collection is enough for figures that are read directly. CPU percentages need two to form
  // a difference, so none is checked here.
  ASSERT_EQ(winemu::PdhCollectQueryData(monitor.query), winemu::ERROR_SUCCESS);
  PlatformPerfmon::RecordSample(monitor);
  EXPECT_GT(monitor.metrics.working_set.Snapshot().last, 0);
  EXPECT_GT(monitor.metrics.virtual_bytes.Snapshot().last, 0);
  EXPECT_GE(monitor.metrics.working_set_peak.load(), monitor.metrics.working_set.Snapshot().last);
  EXPECT_GE(monitor.metrics.handle_count.Snapshot().last, 3);  // at least the standard streams
  Perfmon::StopAndReset(monitor);
}

}  // namespace
