#include "events/queue/event_performance_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "events/queue/queue_test_util.h"
#include "winemu/base/clock.h"

namespace {

using EventPerformanceMonitor::DaySlot;
using EventPerformanceMonitor::ExecutableTable;
using EventPerformanceMonitor::MeasurementRef;
using EventPerformanceMonitor::StartMeasurement;

// A name no other test reports under, so the program-wide table's record
// of it holds this test's totals alone.
std::string UniqueName(const char* base) {
  static std::atomic<int> serial{0};
  return std::string(base) + "-" + std::to_string(serial.fetch_add(1)) + ".exe";
}

EventPerformanceMonitor::WeekSlots KindOf(const std::string& name, int32_t type) {
  const auto record = ExecutableTable().GetOrInsert(name);
  return record->Kind(type);
}

// The stopwatches run on the manual clock, whose readings cost nothing: a
// stretch of N ms reads as exactly N, whatever the real counter's overhead.
class MeasurementTest : public ::testing::Test {
 protected:
  void Advance(uint64_t ms) { clock_->Advance(ms); }
  winemu::ScopedManualClock clock_;
};

TEST_F(MeasurementTest, QueueHandOffsSplitTheTimeAndTheFinishRecordsBothOnce) {
  const std::string name = UniqueName("handoff");
  MeasurementRef m = StartMeasurement(EventPerformanceMonitor::kTypeFileEvents, name);
  Advance(3);                                      // processing in the producer
  ASSERT_EQ(m->BeginQueueWait(), kStatusSuccess);  // into the driver message queue
  ASSERT_EQ(m->BeginQueueWait(), kStatusSuccess);  // a second begin changes nothing
  Advance(10);
  ASSERT_EQ(m->EndQueueWait(), kStatusSuccess);
  Advance(2);                                      // between the queues: processing
  ASSERT_EQ(m->BeginQueueWait(), kStatusSuccess);  // into the events queue
  Advance(7);
  // Finished while still waiting: the wait stops now, processing keeps 5.
  m->Finish();
  Advance(50);
  const DaySlot elapsed = m->Elapsed();
  EXPECT_EQ(elapsed.processingMs, 5u);
  EXPECT_EQ(elapsed.queueWaitMs, 17u);
  const auto week = KindOf(name, EventPerformanceMonitor::kTypeFileEvents);
  EXPECT_EQ(week[0].processingMs, 5u);
  EXPECT_EQ(week[0].queueWaitMs, 17u);

  // Nothing is reported a second time, and a finished one refuses waits.
  m->Finish();
  EXPECT_EQ(m->BeginQueueWait(), kStatusInvalidState);
  EXPECT_EQ(KindOf(name, EventPerformanceMonitor::kTypeFileEvents)[0].queueWaitMs, 17u);
  EXPECT_EQ(ExecutableTable().GetOrInsert(name)->Overall()[0].processingMs, 5u);
}

// An event costs the agent a fraction of a millisecond: a thousand of
// 0.3 ms each are 300 ms of the executable's time (and of its kind's),
// not a thousand times 0, and what is left below a millisecond is carried.
TEST_F(MeasurementTest, EventsShorterThanAMillisecondAddUp) {
  const std::string name = UniqueName("short");
  for (int i = 0; i < 1000; ++i) {
    MeasurementRef m = StartMeasurement(EventPerformanceMonitor::kTypeProcessEvents, name);
    clock_->AdvanceMicroseconds(250);
    ASSERT_EQ(m->BeginQueueWait(), kStatusSuccess);
    clock_->AdvanceMicroseconds(100);
    ASSERT_EQ(m->EndQueueWait(), kStatusSuccess);
    clock_->AdvanceMicroseconds(50);
    m->Finish();
  }
  const auto record = ExecutableTable().GetOrInsert(name);
  EXPECT_EQ(record->Overall()[0].processingMs, 300u);
  EXPECT_EQ(record->Overall()[0].queueWaitMs, 100u);
  EXPECT_EQ(record->Kind(EventPerformanceMonitor::kTypeProcessEvents)[0].processingMs, 300u);
  // 0.5 ms more carries over into the next whole millisecond.
  ASSERT_EQ(record->AddMicroseconds(EventPerformanceMonitor::kTypeProcessEvents, 500, 0),
            kStatusSuccess);
  EXPECT_EQ(record->Overall()[0].processingMs, 300u);
  ASSERT_EQ(record->AddMicroseconds(EventPerformanceMonitor::kTypeProcessEvents, 500, 0),
            kStatusSuccess);
  EXPECT_EQ(record->Overall()[0].processingMs, 301u);
  EXPECT_EQ(record->AddMicroseconds(EventPerformanceMonitor::kPerformanceTypeCount, 1, 1),
            kStatusInvalidParameter);
}

TEST_F(MeasurementTest, AnUnnamedMeasurementIsRecordedAsUnknownAndAReleaseFinishesIt) {
  const uint64_t before = KindOf("unknown", 12)[0].processingMs;
  {
    MeasurementRef m = StartMeasurement(12, std::string());
    Advance(4);
  }  // released unfinished: its release finishes it
  EXPECT_EQ(KindOf("unknown", 12)[0].processingMs, before + 4);
}

TEST_F(MeasurementTest, NamesComeFromTheCallerOrTheProcessCacheButAreNeverReplacedByPid) {
  tktest::StandInProcessCache cache;
  cache.Install(Events::PluginState());
  cache.Add(777, u"C:\\Bin\\cached.exe");
  MeasurementRef by_pid = EventPerformanceMonitor::StartMeasurementForPid(4, 777);
  EXPECT_EQ(by_pid->GetProcessName(), "C:\\Bin\\cached.exe");
  EXPECT_EQ(by_pid->SetProcessFromPid(777), kStatusUnexpectedFailure);
  EXPECT_EQ(by_pid->SetProcessFromPid(0), kStatusInvalidParameter);
  EXPECT_EQ(by_pid->SetProcessName(u"C:\\Bin\\other.exe"), kStatusSuccess);
  EXPECT_EQ(by_pid->GetProcessName(), "C:\\Bin\\other.exe");
  EXPECT_EQ(by_pid->SetProcessName(u""), kStatusInvalidInput);
  MeasurementRef unknown_pid = EventPerformanceMonitor::StartMeasurementForPid(4, 778);
  EXPECT_EQ(unknown_pid->GetProcessName(), "");
  by_pid->Finish();
  unknown_pid->Finish();
  Events::PluginState().processCache.reset();
}

// The plugin's stop clears the queue's cache steps while the rules engine
// may still be naming a measurement's process through them: the steps a
// reader found stay valid, and a cleared slot names nothing more.
TEST_F(MeasurementTest, AStopLeavesTheCacheStepsAReaderFoundValid) {
  tktest::StandInProcessCache cache;
  cache.Add(779, u"C:\\Bin\\held.exe");
  std::atomic<bool> done{false};
  std::atomic<int> named{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (EventPerformanceMonitor::CachedProcessName(779) == "C:\\Bin\\held.exe")
        named.fetch_add(1);
    }
  });
  for (int round = 0; round < 200; ++round) {
    cache.Install(Events::PluginState());
    Events::QueueCacheSteps* const found = Events::PluginState().processCache.get();
    ASSERT_NE(found, nullptr);
    Events::RemoveProcessCacheHooks(Events::PluginState());
    Events::CachedProcess entry;
    EXPECT_EQ(found->GetProcess(779, Events::kLookupLiveAndRetired, entry), kStatusSuccess);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(EventPerformanceMonitor::CachedProcessName(779), "");
}

// A kind outside the 30 blocks is refused without touching any counter.
TEST_F(MeasurementTest, AKindOutOfRangeIsRefusedAndWritesNothing) {
  EventPerformanceMonitor::ExecutableCache table;
  EventPerformanceMonitor::Measurement m;
  m.processName = "refused.exe";
  for (int32_t kind : {-1, 30, 1000, INT32_MIN}) {
    EXPECT_EQ(EventPerformanceMonitor::RecordMeasurement(table, kind, m, 5000, 5000),
              kStatusInvalidParameter)
        << kind;
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_STREQ(EventPerformanceMonitor::TypeToName(30), "invalid");
  EXPECT_STREQ(EventPerformanceMonitor::TypeToName(-1), "invalid");
  EXPECT_STREQ(EventPerformanceMonitor::TypeToName(29), "kernel_process_events");
  // A measurement of kind -1 is still created, and finishing it adds nothing.
  const std::string name = UniqueName("minus-one");
  MeasurementRef minus = StartMeasurement(-1, name);
  minus->Finish();
  EXPECT_EQ(ExecutableTable().GetOrInsert(name)->Overall()[0].processingMs, 0u);
}

// Two first reports of one executable add to one record: none is lost.
TEST(ExecutableCache, ConcurrentFirstReportsOfOneExecutableKeepEveryTotal) {
  EventPerformanceMonitor::ExecutableCache table;
  constexpr int kThreads = 4;
  constexpr int kReports = 500;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EventPerformanceMonitor::Measurement m;
      m.processName = "shared-0.exe";
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kReports; ++i) {
        (void)EventPerformanceMonitor::RecordMeasurement(table, 2, m, 1000, 2000);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto record = table.GetOrInsert("shared-0.exe");
  EXPECT_EQ(record->Kind(2)[0].processingMs, uint64_t{kThreads * kReports});
  EXPECT_EQ(record->Overall()[0].queueWaitMs, uint64_t{2 * kThreads * kReports});
  EXPECT_EQ(table.size(), 1u);
}

TEST(ExecutableCache, TheLeastRecentlyReportedExecutableLeavesFirstAndDaysRotate) {
  EventPerformanceMonitor::ExecutableCache table;
  EventPerformanceMonitor::Measurement m;
  for (int i = 0; i < 1000; ++i) {
    m.processName = "exe-" + std::to_string(i);
    ASSERT_EQ(EventPerformanceMonitor::RecordMeasurement(table, 0, m, 1000, 0), kStatusSuccess);
  }
  m.processName = "exe-0";  // reported again: now the most recent
  (void)EventPerformanceMonitor::RecordMeasurement(table, 0, m, 1000, 0);
  m.processName = "exe-1000";
  (void)EventPerformanceMonitor::RecordMeasurement(table, 0, m, 1000, 0);
  EXPECT_EQ(table.size(), 1000u);
  const auto records = table.Records();
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front()->name(), "exe-1000");
  for (const auto& record : records) EXPECT_NE(record->name(), "exe-1");
  const auto zero = table.GetOrInsert("exe-0");
  EXPECT_EQ(zero->Kind(0)[0].processingMs, 2u);
  zero->RotateDays();
  EXPECT_EQ(zero->Kind(0)[0].processingMs, 0u);
  EXPECT_EQ(zero->Kind(0)[1].processingMs, 2u);
  EXPECT_EQ(zero->Overall()[1].processingMs, 2u);
}

TEST(AddWeekTotals, SumsTheWeekAndWritesAnEmptyKindOnlyWhenAskedTo) {
  EventPerformanceMonitor::WeekSlots days{};
  Quorvel::QuorvelMap document;
  EventPerformanceMonitor::AddWeekTotals(document, "file_events", days, false);
  EXPECT_EQ(document.ToJsonString(), "{}");
  EventPerformanceMonitor::AddWeekTotals(document, "overall", days, true);
  days[0] = DaySlot{3, 4};
  days[6] = DaySlot{10, 20};
  EventPerformanceMonitor::AddWeekTotals(document, "file_events", days, false);
  std::string text;
  ASSERT_EQ(document.GetStringByPath("overall.week_ms", text), kStatusSuccess);
  EXPECT_EQ(text, "0");
  ASSERT_EQ(document.GetStringByPath("file_events.week_ms", text), kStatusSuccess);
  EXPECT_EQ(text, "13");
  ASSERT_EQ(document.GetStringByPath("file_events.week_idle_ms", text), kStatusSuccess);
  EXPECT_EQ(text, "24");
}

}  // namespace

// ---- the system-impact report and its daily rollover -----------------------

class SystemImpactTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemImpact::ResetStore(); }
  void TearDown() override { SystemImpact::ResetStore(); }
  void Record(const std::string& name, int32_t type, uint64_t processing, uint64_t waiting) {
    ASSERT_EQ(ExecutableTable().GetOrInsert(name)->Add(type, DaySlot{processing, waiting}),
              kStatusSuccess);
  }
  // Each reported entry as {executable, overall week_ms}.
  std::vector<std::pair<std::string, uint64_t>> Report(Quorvel::QuorvelMap* first = nullptr) {
    Quorvel::QuorvelMap metrics;
    EXPECT_EQ(SystemImpact::AddToMetrics(ExecutableTable(), metrics), kStatusSuccess);
    std::vector<std::pair<std::string, uint64_t>> rows;
    uint64_t count = 0;
    EXPECT_EQ(metrics.GetVectorSize("system_impact", count), kStatusSuccess);
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap entry;
      EXPECT_EQ(metrics.GetMapAt("system_impact", i, entry), kStatusSuccess);
      std::string name;
      uint64_t week = 0;
      EXPECT_EQ(entry.GetStringByPath("process.executable", name), kStatusSuccess);
      EXPECT_EQ(entry.GetU64ByPath("overall.week_ms", week), kStatusSuccess);
      rows.emplace_back(name, week);
      if (i == 0 && first != nullptr) first->ShareFrom(entry);
    }
    return rows;
  }
  winemu::ScopedManualClock clock_;
};

TEST_F(SystemImpactTest, ReportsTheTwentyBusiestLargestFirst) {
  EXPECT_TRUE(Report().empty());
  for (uint64_t i = 0; i < 25; ++i) Record("exe" + std::to_string(i), 7, 10 * (i + 1), 1);
  Record("idle.exe", 4, 0, 0);
  const auto rows = Report();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front(), (std::pair<std::string, uint64_t>{"exe24", 250}));
  EXPECT_EQ(rows.back(), (std::pair<std::string, uint64_t>{"exe5", 60}));
}

TEST_F(SystemImpactTest, EntryShowsKindsWithTimeAndTheInitialSignature) {
  Record("C:\\gone.exe", 7, 5, 2);
  Quorvel::QuorvelMap entry;
  ASSERT_EQ(Report(&entry).size(), 1u);
  uint64_t week = 0;
  ASSERT_EQ(entry.GetU64ByPath("file_events.week_idle_ms", week), kStatusSuccess);
  EXPECT_EQ(week, 2u);
  EXPECT_FALSE(entry.HasKey("process_events"));
  Quorvel::QuorvelMap process;
  Quorvel::QuorvelMap signature;
  ASSERT_EQ(entry.GetMap("process", process), kStatusSuccess);
  ASSERT_EQ(process.GetMapAt("code_signature", 0, signature), kStatusSuccess);
  bool exists = true;
  std::string status;
  ASSERT_EQ(signature.GetBool("exists", exists), kStatusSuccess);
  EXPECT_FALSE(exists);
  ASSERT_EQ(signature.GetString("status", status), kStatusSuccess);
  EXPECT_EQ(status, "errorCode_endpoint: Initial state, no attempt to load signature was made");
}

TEST_F(SystemImpactTest, RolloverAgesTheWeekOneDayAtATime) {
  // The first rollover waits for a day of uptime; the manual clock starts
  // at 1,000,000 ms, so the first cron tick does nothing.
  Record("roll.exe", 7, 100, 0);
  SystemImpact::RollOverDay(nullptr);
  EXPECT_EQ(ExecutableTable().GetOrInsert("roll.exe")->Overall()[0].processingMs, 100u);
  for (int day = 1; day <= 7; ++day) {
    SCOPED_TRACE(day);
    clock_->Advance(86400000);
    SystemImpact::RollOverDay(nullptr);
    SystemImpact::RollOverDay(nullptr);  // a second tick the same day changes nothing
    const auto rows = Report();
    ASSERT_EQ(rows.size(), 1u);
    // Recorded time stays in the week for six rollovers and leaves at the seventh.
    EXPECT_EQ(rows[0].second, day < 7 ? 100u : 0u);
    EXPECT_EQ(ExecutableTable()
                  .GetOrInsert("roll.exe")
                  ->Overall()[static_cast<size_t>(std::min(day, 6))]
                  .processingMs,
              day < 7 ? 100u : 0u);
  }
}

TEST_F(SystemImpactTest, ConcurrentReportsAndRecordingsFinish) {
  for (int i = 0; i < 50; ++i) Record("c" + std::to_string(i), 7, 1, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, &stop] {
      while (!stop.load()) (void)Report();
    });
  }
  threads.emplace_back([&stop] {
    for (int i = 0; i < 2000; ++i) {
      (void)ExecutableTable().GetOrInsert("c" + std::to_string(i % 50))->Add(7, DaySlot{1, 0});
      ExecutableTable().GetOrInsert("c" + std::to_string((i + 7) % 50))->RotateDays();
    }
    stop.store(true);
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Report().size(), 20u);
}
