#include "events/queue/event_performance_monitor.h"

#include <gtest/gtest.h>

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
  MeasurementRef byPid = EventPerformanceMonitor::StartMeasurementForPid(4, 777);
  EXPECT_EQ(byPid->GetProcessName(), "C:\\Bin\\cached.exe");
  EXPECT_EQ(byPid->SetProcessFromPid(777), kStatusUnexpectedFailure);
  EXPECT_EQ(byPid->SetProcessFromPid(0), kStatusInvalidParameter);
  EXPECT_EQ(byPid->SetProcessName(u"C:\\Bin\\other.exe"), kStatusSuccess);
  EXPECT_EQ(byPid->GetProcessName(), "C:\\Bin\\other.exe");
  EXPECT_EQ(byPid->SetProcessName(u""), kStatusInvalidInput);
  MeasurementRef unknownPid = EventPerformanceMonitor::StartMeasurementForPid(4, 778);
  EXPECT_EQ(unknownPid->GetProcessName(), "");
  byPid->Finish();
  unknownPid->Finish();
  Events::PluginState().processCache.reset();
}

// A kind outside the 30 blocks is refused without touching any counter.
TEST_F(MeasurementTest, AKindOutOfRangeIsRefusedAndWritesNothing) {
  EventPerformanceMonitor::ExecutableCache table;
  EventPerformanceMonitor::Measurement m;
  m.processName = "refused.exe";
  for (int32_t kind : {-1, 30, 1000, INT32_MIN}) {
    EXPECT_EQ(EventPerformanceMonitor::RecordMeasurement(table, kind, m, DaySlot{5, 5}),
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
        (void)EventPerformanceMonitor::RecordMeasurement(table, 2, m, DaySlot{1, 2});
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
    ASSERT_EQ(EventPerformanceMonitor::RecordMeasurement(table, 0, m, DaySlot{1, 0}),
              kStatusSuccess);
  }
  m.processName = "exe-0";  // reported again: now the most recent
  (void)EventPerformanceMonitor::RecordMeasurement(table, 0, m, DaySlot{1, 0});
  m.processName = "exe-1000";
  (void)EventPerformanceMonitor::RecordMeasurement(table, 0, m, DaySlot{1, 0});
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
