#include "core/time/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using namespace std::chrono_literals;

// Records the pass numbers on which a job ran.
struct JobLog {
  Cron* cron = nullptr;
  std::mutex mutex;
  std::vector<uint64_t> passes;

  void Record() {
    std::lock_guard<std::mutex> hold(mutex);
    passes.push_back(cron->PassesForTesting() + 1);  // the pass now running
  }
  std::vector<uint64_t> Get() {
    std::lock_guard<std::mutex> hold(mutex);
    return passes;
  }
};

void RecordJob(void* context) { static_cast<JobLog*>(context)->Record(); }
void OtherRecordJob(void* context) { static_cast<JobLog*>(context)->Record(); }
void NoopJob(void*) {}

// Drives a started cron with the manual clock, one tick at a time.
class CronTest : public ::testing::Test {
 protected:
  // Waits until the cron's timer has begun its next wait, then moves the clock
  // one tick and waits for the pass to complete. Returns false when no pass
  // came. A wait that read the clock late needs another second: moving the
  // clock again only while the same wait is in progress cannot give two
  // passes, because the next wait's deadline is taken from the clock at its
  // own start.
  bool Tick(Cron& cron) {
    const uint64_t passes = cron.PassesForTesting();
    if (!tktest::WaitFor([&] { return cron.WaitsForTesting() > passes; }, kWaitLimit)) return false;
    std::this_thread::sleep_for(2ms);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (cron.PassesForTesting() > passes) break;
      clock_->Advance(Cron::kTickMilliseconds);
      if (tktest::WaitFor([&] { return cron.PassesForTesting() > passes; }, 200ms)) break;
    }
    return cron.PassesForTesting() == passes + 1;
  }

  // The real time the waits below give the cron pass.
  static constexpr std::chrono::seconds kWaitLimit{5};

  // Threads named "Cron": none, as the passes run on the timer's thread.
  static uint32_t CronThreadCount() {
    ThreadSnapshot snapshot;
    EXPECT_EQ(ThreadRegistry::Snapshot(&snapshot), kStatusSuccess);
    uint32_t running = 0;
    for (const auto& info : snapshot.threads) running += info->name == "Cron";
    return running;
  }

  winemu::ScopedManualClock clock_;
  // The timer of the tests that count the cron's tasks (after the clock, so
  // that it stops first).
  SharedTimer timer_{"CronTestTimer"};
};

TEST_F(CronTest, PeriodsDecideTheTicksOfEachJob) {
  Cron cron;
  struct Case {
    int32_t period;
    std::vector<uint64_t> passes;  // within the first nine ticks
  } cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {1, {2, 4, 6, 8}},
      {2, {3, 6, 9}},
      {8, {9}},
      {60, {}},
      {-1, {}},
  };
  std::vector<JobLog> logs(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    logs[i].cron = &cron;
    ASSERT_EQ(cron.AddJob(&RecordJob, &logs[i], cases[i].period), kStatusSuccess);
  }
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  for (int tick = 0; tick < 9; ++tick) ASSERT_TRUE(Tick(cron)) << "tick " << tick;
  cron.Stop();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "period " << cases[i].period);
    EXPECT_EQ(logs[i].Get(), cases[i].passes);
  }
}

TEST_F(CronTest, NoPassBeforeTheSecondIsOver) {
  Cron cron;
  JobLog log;
  log.cron = &cron;
  ASSERT_EQ(cron.AddJob(&RecordJob, &log, 0), kStatusSuccess);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return cron.WaitsForTesting() == 1; }, kWaitLimit));
  std::this_thread::sleep_for(2ms);
  clock_->Advance(Cron::kTickMilliseconds - 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cron.PassesForTesting(), 0u);
  EXPECT_TRUE(log.Get().empty());
  clock_->Advance(1);
  EXPECT_TRUE(tktest::WaitFor([&] { return cron.PassesForTesting() == 1; }, kWaitLimit));
  EXPECT_EQ(log.Get(), std::vector<uint64_t>{1});
}

TEST_F(CronTest, AddJobAndRemoveJob) {
  tktest::LogCapture capture;
  Cron cron;
  EXPECT_EQ(cron.AddJob(nullptr, nullptr, 0), kStatusInvalidInput);
  EXPECT_TRUE(cron.GetJobs().empty());

  JobLog a;
  JobLog b;
  ASSERT_EQ(cron.AddJob(&RecordJob, &a, 0), kStatusSuccess);
  ASSERT_EQ(cron.AddJob(&OtherRecordJob, &b, 5), kStatusSuccess);
  ASSERT_EQ(cron.AddJob(&RecordJob, &b, 1), kStatusSuccess);
  ASSERT_EQ(cron.AddJob(&NoopJob, nullptr, 2), kStatusSuccess);
  ASSERT_EQ(cron.GetJobs().size(), 4u);

  // Both jobs of the callback go; the others keep their order.
  cron.RemoveJob(&RecordJob);
  const std::vector<CronJob> jobs = cron.GetJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].callback, &OtherRecordJob);
  EXPECT_EQ(jobs[0].context, &b);
  EXPECT_EQ(jobs[0].period, 5);
  EXPECT_EQ(jobs[0].counter, 0);
  EXPECT_EQ(jobs[1].callback, &NoopJob);

  capture.Clear();
  cron.RemoveJob(nullptr);
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Invalid input)"), 1u);
  EXPECT_EQ(cron.GetJobs().size(), 2u);
  cron.RemoveJob(&RecordJob);  // none left: nothing happens
  EXPECT_EQ(cron.GetJobs().size(), 2u);
}

TEST_F(CronTest, JobsRemovedWhileRunningStopRunning) {
  Cron cron;
  JobLog log;
  log.cron = &cron;
  ASSERT_EQ(cron.AddJob(&RecordJob, &log, 0), kStatusSuccess);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  ASSERT_TRUE(Tick(cron));
  ASSERT_TRUE(Tick(cron));
  cron.RemoveJob(&RecordJob);
  ASSERT_TRUE(Tick(cron));
  EXPECT_EQ(log.Get(), (std::vector<uint64_t>{1, 2}));
}

// A job that holds its pass until released; released at the latest when it
// goes out of scope, so a failed assertion cannot leave the cron's Stop
// waiting for it.
struct HeldJob {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  ~HeldJob() { released = true; }
  static void Run(void* context) {
    auto* self = static_cast<HeldJob*>(context);
    self->entered = true;
    while (!self->released.load()) std::this_thread::sleep_for(1ms);
  }
};

// The cron pass moves a job's counter while it runs the pass; a copy of
// the list taken meanwhile waits for the pass, so it never reads a counter
// mid-write (here: the counter of a job that ran, already back at 0).
TEST_F(CronTest, GetJobsWaitsForTheRunningPass) {
  Cron cron;
  HeldJob job;
  ASSERT_EQ(cron.AddJob(&HeldJob::Run, &job, 1), kStatusSuccess);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  ASSERT_TRUE(Tick(cron));  // counter 0 -> 1; the next pass runs the job
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        if (!job.entered.load()) clock_->Advance(Cron::kTickMilliseconds);
        return job.entered.load();
      },
      kWaitLimit));
  std::atomic<bool> asking{false};
  std::vector<CronJob> seen;
  std::thread reader([&] {
    asking = true;
    seen = cron.GetJobs();
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return asking.load(); }, kWaitLimit));
  job.released = true;
  reader.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].counter, 0);
}

// A job that takes itself off the schedule after its second run.
struct SelfRemovingJob {
  Cron* cron;
  std::atomic<int> runs{0};
  static void Run(void* context) {
    auto* self = static_cast<SelfRemovingJob*>(context);
    if (++self->runs == 2) self->cron->RemoveJobDeferred(&SelfRemovingJob::Run);
  }
};

TEST_F(CronTest, DeferredRemovalTakesEffectAfterThePass) {
  Cron cron;
  SelfRemovingJob job{&cron};
  JobLog after;
  after.cron = &cron;
  ASSERT_EQ(cron.AddJob(&SelfRemovingJob::Run, &job, 0), kStatusSuccess);
  ASSERT_EQ(cron.AddJob(&RecordJob, &after, 0), kStatusSuccess);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  for (int tick = 0; tick < 4; ++tick) ASSERT_TRUE(Tick(cron));
  EXPECT_EQ(job.runs.load(), 2);
  // The later job of the same pass still ran, and goes on running.
  EXPECT_EQ(after.Get(), (std::vector<uint64_t>{1, 2, 3, 4}));
  ASSERT_EQ(cron.GetJobs().size(), 1u);
}

TEST_F(CronTest, StartTwiceSchedulesOnePass) {
  Cron cron(&timer_);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  EXPECT_TRUE(cron.IsRunning());
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  EXPECT_EQ(timer_.TasksForTesting(), 1u);
  ASSERT_TRUE(Tick(cron));
  EXPECT_EQ(CronThreadCount(), 0u);
  cron.Stop();
  EXPECT_EQ(timer_.TasksForTesting(), 0u);
}

TEST_F(CronTest, StopEndsThePassesAndReleasesTheJobs) {
  tktest::LogCapture capture(kLogDebug);
  Cron cron(&timer_);
  JobLog log;
  log.cron = &cron;
  ASSERT_EQ(cron.AddJob(&RecordJob, &log, 0), kStatusSuccess);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  ASSERT_TRUE(Tick(cron));
  cron.Stop();
  EXPECT_FALSE(cron.IsRunning());
  EXPECT_TRUE(cron.GetJobs().empty());
  EXPECT_EQ(capture.Count(kLogDebug, "Stopping the cron thread"), 1u);
  EXPECT_EQ(timer_.TasksForTesting(), 0u);
  // A second stop is harmless and logs nothing more.
  cron.Stop();
  EXPECT_EQ(capture.Count(kLogDebug, "Stopping the cron thread"), 1u);
}

TEST_F(CronTest, StoppedCronStartedAgainRunsItsJobs) {
  Cron cron(&timer_);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  cron.Stop();

  JobLog log;
  log.cron = &cron;
  ASSERT_EQ(cron.AddJob(&RecordJob, &log, 0), kStatusSuccess);
  ASSERT_EQ(cron.Start(), kStatusSuccess);
  EXPECT_TRUE(cron.IsRunning());
  const uint64_t passes = cron.PassesForTesting();
  ASSERT_TRUE(Tick(cron));
  ASSERT_TRUE(Tick(cron));
  EXPECT_EQ(log.Get(), (std::vector<uint64_t>{passes + 1, passes + 2}));
  EXPECT_EQ(timer_.TasksForTesting(), 1u);
  cron.Stop();
}

TEST_F(CronTest, DestructorStopsARunningCron) {
  {
    Cron cron(&timer_);
    ASSERT_EQ(cron.AddJob(&NoopJob, nullptr, 0), kStatusSuccess);
    ASSERT_EQ(cron.Start(), kStatusSuccess);
    ASSERT_TRUE(Tick(cron));
  }
  EXPECT_EQ(timer_.TasksForTesting(), 0u);
}

// A stopped timer runs no passes: the start says so and the cron stays
// stopped.
TEST_F(CronTest, StartOnAStoppedTimerFails) {
  timer_.Stop();
  Cron cron(&timer_);
  EXPECT_EQ(cron.Start(), kStatusFailedToCreateAThread);
  EXPECT_FALSE(cron.IsRunning());
}

TEST_F(CronTest, ProcessWideCronIsBuiltOnce) {
  ASSERT_EQ(Cron::GetInstance(), nullptr);
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  Cron* first = Cron::GetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsRunning());
  EXPECT_TRUE(first->GetJobs().empty());
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  EXPECT_EQ(Cron::GetInstance(), first);
  // Its passes run on the process's shared timer, on no thread of their own.
  JobLog log;
  log.cron = first;
  ASSERT_EQ(first->AddJob(&RecordJob, &log, 0), kStatusSuccess);
  ASSERT_EQ(first->Start(), kStatusSuccess);
  ASSERT_TRUE(Tick(*first));
  EXPECT_EQ(log.Get(), std::vector<uint64_t>{1});
  EXPECT_EQ(CronThreadCount(), 0u);
  Cron::Teardown();
  EXPECT_EQ(Cron::GetInstance(), nullptr);
  Cron::Teardown();  // nothing left to tear down
}

}  // namespace
