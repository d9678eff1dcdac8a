// The events queue as a table of pushes and takes: priority before age,
// one record per file (resolved path first), the full queue that parks a
// refused file and queues it again once room frees, and the bounded side
// set that counts what it drops.
#include "protections/filescore/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace FileScore {
namespace {

std::shared_ptr<FileScoreEvent> Event(const std::string& name, int32_t priority = 1,
                                      const std::string& resolved = "") {
  const std::string path = "C:\\q\\" + name;
  auto event = std::make_shared<FileScoreExeEvent>(WString(path.begin(), path.end()), "creation");
  event->priority = priority;
  if (!resolved.empty()) {
    const std::string full = "C:\\r\\" + resolved;
    event->resolvedPath = WString(full.begin(), full.end());
  }
  return event;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<FileScoreEvent>>& batch) {
  std::vector<std::string> names;
  for (const auto& event : batch) {
    const WString& key = EventQueue::KeyOf(*event);
    names.emplace_back(key.begin() + 5, key.end());
  }
  return names;
}

// An event's measurement counts its time in the queue as waiting: from the
// push (also while a full queue keeps it parked) until the scoring thread
// takes it, which ends the wait.
TEST(EventQueueTest, AQueuedEventsMeasurementWaitsUntilItIsTaken) {
  using TimeLib::Stopwatch;
  EventQueue queue;
  std::vector<EventPerformanceMonitor::MeasurementRef> measurements;
  for (uint64_t i = 0; i <= EventQueue::kCapacity; ++i) {
    std::shared_ptr<FileScoreEvent> event = Event("m" + std::to_string(i));
    measurements.push_back(EventPerformanceMonitor::StartMeasurement(0, "writer.exe"));
    event->AttachMeasurement(measurements.back());
    (void)queue.Push(event);
  }
  ASSERT_EQ(queue.Parked(), 1u) << "the last one found the queue full";
  for (const auto& measurement : measurements) {
    EXPECT_EQ(measurement->queueWait.state, Stopwatch::kRunning);
    EXPECT_EQ(measurement->processing.state, Stopwatch::kPaused);
  }
  for (const std::shared_ptr<FileScoreEvent>& event : queue.Take(1, 0)) {
    ASSERT_EQ(event->EndQueueWait(), kStatusSuccess);
    EXPECT_EQ(event->measurement->processing.state, Stopwatch::kRunning);
    EXPECT_EQ(event->measurement->queueWait.state, Stopwatch::kPaused);
    // A second end, or a begin and end again, keep the measurement sound.
    EXPECT_EQ(event->EndQueueWait(), kStatusSuccess);
    EXPECT_EQ(event->BeginQueueWait(), kStatusSuccess);
    EXPECT_EQ(event->BeginQueueWait(), kStatusSuccess);
    EXPECT_EQ(event->measurement->queueWait.state, Stopwatch::kRunning);
  }
  std::shared_ptr<FileScoreEvent> bare = Event("bare");
  EXPECT_EQ(bare->BeginQueueWait(), kStatusNotFound);
  queue.Stop();
}

TEST(EventQueueTest, HigherPriorityFirstThenOrderOfCreation) {
  EventQueue queue;
  for (const auto& [name, priority] : std::vector<std::pair<std::string, int32_t>>{
           {"a", 1}, {"b", 1}, {"c", 5}, {"d", 1}, {"e", 3}, {"f", 5}}) {
    ASSERT_EQ(queue.Push(Event(name, priority)), kStatusSuccess);
  }
  EXPECT_EQ(Names(queue.Take(4, 0)), (std::vector<std::string>{"c", "f", "e", "a"}));
  EXPECT_EQ(Names(queue.Take(12, 0)), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(queue.Take(12, 0).empty());
}

// The thread's idle wait: no time limit ends it (an hour of the clock
// passes), only a record or the stop.
TEST(EventQueueTest, AWaitWithoutATimeLimitEndsWithARecordOrTheStopAlone) {
  winemu::ScopedManualClock clock;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "record");
    EventQueue queue;
    std::vector<std::string> taken = {"none yet"};
    std::thread taker([&] { taken = Names(queue.Take(12, EventQueue::kNoTimeLimit)); });
    ASSERT_TRUE(tktest::WaitFor([&] { return queue.SleepingTakersForTesting() == 1; }));
    clock->Advance(3600 * 1000);
    EXPECT_EQ(queue.SleepingTakersForTesting(), 1u);
    if (stop) {
      queue.Stop();
    } else {
      ASSERT_EQ(queue.Push(Event("a")), kStatusSuccess);
    }
    taker.join();
    EXPECT_EQ(taken, stop ? std::vector<std::string>{} : std::vector<std::string>{"a"});
  }
}

TEST(EventQueueTest, AFileWaitsOnceAndIsKeyedByItsResolvedPath) {
  struct Case {
    const char* name;
    std::shared_ptr<FileScoreEvent> first;
    std::shared_ptr<FileScoreEvent> second;
    NimboStatus secondStatus;
  };
  const std::vector<Case> cases = {
      {"the same path twice", Event("x.exe"), Event("x.exe"), kStatusAlreadyExists},
      {"two paths", Event("x.exe"), Event("y.exe"), kStatusSuccess},
      {"the same resolved path under two paths", Event("x.exe", 1, "z.exe"),
       Event("y.exe", 1, "z.exe"), kStatusAlreadyExists},
      {"one path resolved to two files", Event("x.exe", 1, "z1.exe"), Event("x.exe", 1, "z2.exe"),
       kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue queue;
    ASSERT_EQ(queue.Push(c.first), kStatusSuccess);
    EXPECT_EQ(queue.Push(c.second), c.secondStatus);
    // Once taken, the file may be queued again.
    (void)queue.Take(12, 0);
    EXPECT_EQ(queue.Push(c.second), kStatusSuccess);
  }
  EventQueue queue;
  EXPECT_EQ(queue.Push(nullptr), kStatusInvalidInput);
  EXPECT_EQ(queue.Push(std::make_shared<FileScoreExeEvent>(WString(), "creation")),
            kStatusInvalidInput);
}

TEST(EventQueueTest, AFileTheFullQueueRefusesWaitsUntilRoomFrees) {
  EventQueue queue;
  for (uint64_t i = 0; i < EventQueue::kCapacity; ++i) {
    ASSERT_EQ(queue.Push(Event("f" + std::to_string(i))), kStatusSuccess);
  }
  EXPECT_EQ(queue.Push(Event("late1")), kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(queue.Push(Event("late2")), kStatusQueueIsFullEventWasDropped);
  // A second report of a parked file replaces it, and is not counted twice.
  EXPECT_EQ(queue.Push(Event("late1")), kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(queue.Parked(), 2u);
  EXPECT_EQ(queue.GetCounts().refusedFull, 3u);

  EXPECT_EQ(queue.Take(1, 0).size(), 1u);
  EXPECT_EQ(queue.Parked(), 1u);
  EXPECT_EQ(queue.Size(), EventQueue::kCapacity);
  std::vector<std::string> names;
  for (int pass = 0; pass < 50; ++pass) {
    for (const std::string& name : Names(queue.Take(12, 0))) names.push_back(name);
  }
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.Parked(), 0u);
  EXPECT_EQ(names.size(), EventQueue::kCapacity + 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "late1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "late2"), 1);
  EXPECT_EQ(queue.GetCounts().unparked, 2u);
}

TEST(EventQueueTest, TheSideSetIsBoundedAndCountsWhatItDrops) {
  EventQueue queue;
  for (uint64_t i = 0; i < EventQueue::kCapacity; ++i) {
    ASSERT_EQ(queue.Push(Event("f" + std::to_string(i))), kStatusSuccess);
  }
  for (uint64_t i = 0; i < EventQueue::kParkedCapacity + 7; ++i) {
    (void)queue.Push(Event("p" + std::to_string(i)));
  }
  EXPECT_EQ(queue.Parked(), EventQueue::kParkedCapacity);
  EXPECT_EQ(queue.GetCounts().parkedDropped, 7u);
  queue.Stop();
  EXPECT_EQ(queue.Push(Event("after")), kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(queue.Parked(), 0u);
}

}  // namespace
}  // namespace FileScore
