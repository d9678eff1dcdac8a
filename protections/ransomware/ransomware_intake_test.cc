// The event intake and its queues: ordering by monotonic id under a manual
// clock, the skip rules on real file-event records, the process sets, the
// queue's capacity and its blocking pop, and the path filters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "protections/ransomware/event_intake.h"
#include "protections/ransomware/path_filters.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_lua_state.h"
#include "protections/ransomware/ransomware_state.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using Ransomware::ReorderBuffer;
using Ransomware::WorkItemPtr;

WorkItemPtr Numbered(uint64_t id, bool skip = false) {
  auto item = std::make_shared<Ransomware::RansomwareWorkItem>();
  item->monotonic_id = id;
  item->skip = skip;
  return item;
}

void Collect(const WorkItemPtr& item, void* context) {
  static_cast<std::vector<uint64_t>*>(context)->push_back(item->monotonic_id);
}

// The paced wait between passes runs on the installed clock: it ends on its
// step of the clock, at the stop's wake, or at once when its condition holds
// already; nothing else ends it. The step is one no loop of the product
// waits, so the waiter the test looks for on the clock is its own (a monitor
// loop another test left running waits its own period on the same clock).
TEST(RansomwarePacedWait, EndsOnItsStepOfTheClockAtTheWakeOrWithItsCondition) {
  constexpr uint32_t kStepMs = 12'347;
  ASSERT_NE(kStepMs, ProcessFunctions::kMonitorPeriodMs);
  enum class Ending { kClock, kWake, kCondition };
  for (const Ending ending : {Ending::kClock, Ending::kWake, Ending::kCondition}) {
    SCOPED_TRACE(static_cast<int>(ending));
    winemu::ScopedManualClock clock;
    const uint64_t due = winemu::GetTickCount64() + kStepMs;
    std::atomic<bool> done{ending == Ending::kCondition};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      Ransomware::PacedWait(kStepMs, [&] { return done.load(); });
      returned.store(true);
    });
    if (ending != Ending::kCondition) {
      EXPECT_TRUE(tktest::WaitForClockWaiter(due));
      clock->Advance(kStepMs - 1);
      EXPECT_FALSE(returned.load());
      if (ending == Ending::kClock) {
        clock->Advance(1);
      } else {
        Ransomware::WakePacedLoops();
      }
    }
    EXPECT_TRUE(tktest::WaitFor([&] { return returned.load(); }));
    done.store(true);  // a failed check above still lets the waiter go
    waiter.join();
  }
}

TEST(RansomwareReorder, GapsWaitForTheMissingIdOrTheirTime) {
  winemu::ScopedManualClock clock;
  ReorderBuffer buffer;
  std::vector<uint64_t> out;
  auto offer = [&](uint64_t id, bool skip = false) {
    buffer.Offer(Numbered(id, skip), winemu::GetTickCount64(), &Collect, &out);
  };
  offer(10);  // the first event starts the order
  EXPECT_EQ(out, (std::vector<uint64_t>{10}));
  offer(12);  // a gap: waits
  EXPECT_EQ(out, (std::vector<uint64_t>{10}));
  EXPECT_EQ(buffer.pending(), 1u);
  offer(11);  // the next id goes at once; 12 stays until a gap walk
  EXPECT_EQ(out, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(buffer.last_id(), 11u);
  offer(14);  // the walk releases 12, 14 waits
  EXPECT_EQ(out, (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(buffer.pending(), 1u);
  offer(5);  // older than the last: at once
  EXPECT_EQ(out, (std::vector<uint64_t>{10, 11, 12, 5}));
  clock->Advance(ReorderBuffer::kGapWaitMs);
  offer(16);  // exactly the wait: not yet past
  EXPECT_EQ(buffer.pending(), 2u);
  clock->Advance(1);
  offer(18, true);  // past the wait: everything pending goes, skipped ones unqueued
  EXPECT_EQ(out, (std::vector<uint64_t>{10, 11, 12, 5, 14, 16}));
  EXPECT_EQ(buffer.last_id(), 18u);
  EXPECT_EQ(buffer.pending(), 0u);
  buffer.Reset();
  offer(3);  // after a reset the first event starts afresh
  EXPECT_EQ(out.back(), 3u);
}

// Items of one id leave in the order they came, a repeated id that missed
// its turn waits for the gap's time, and a late item goes at once.
TEST(RansomwareReorder, TiesKeepTheirArrivalAndRepeatsWaitForTheTime) {
  winemu::ScopedManualClock clock;
  ReorderBuffer buffer;
  std::vector<const Ransomware::RansomwareWorkItem*> out;
  auto sink = [](const WorkItemPtr& item, void* context) {
    static_cast<std::vector<const Ransomware::RansomwareWorkItem*>*>(context)->push_back(
        item.get());
  };
  std::vector<WorkItemPtr> items;
  auto offer = [&](uint64_t id) {
    items.push_back(Numbered(id));
    buffer.Offer(items.back(), winemu::GetTickCount64(), sink, &out);
    return items.back().get();
  };
  auto* first = offer(1);
  auto* seven_a = offer(7);
  auto* three_a = offer(3);
  auto* three_b = offer(3);
  auto* seven_b = offer(7);
  auto* four = offer(4);  // waits: 2 is missing
  EXPECT_EQ(out, (std::vector<const Ransomware::RansomwareWorkItem*>{first}));
  EXPECT_EQ(buffer.pending(), 5u);
  auto* two = offer(2);  // the next id: at once, the rest stays for a walk
  auto* six = offer(6);  // the walk: 3 (first come), 4; the second 3 missed its turn
  EXPECT_EQ(out, (std::vector<const Ransomware::RansomwareWorkItem*>{first, two, three_a, four}));
  EXPECT_EQ(buffer.last_id(), 4u);
  auto* late = offer(1);  // older than the last: at once
  auto* five = offer(5);  // the next id: at once, 6 and both 7s wait
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4], late);
  EXPECT_EQ(out[5], five);
  auto* nine = offer(9);  // 6, 7 (first come) go; the second 7 and 3 stay, 9 waits
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(out[6], six);
  EXPECT_EQ(out[7], seven_a);
  EXPECT_EQ(buffer.pending(), 3u);
  clock->Advance(251);
  auto* eleven = offer(11);  // the time is out: everything held goes, in id order
  EXPECT_EQ(std::vector<const Ransomware::RansomwareWorkItem*>(out.begin() + 8, out.end()),
            (std::vector<const Ransomware::RansomwareWorkItem*>{three_b, seven_b, nine, eleven}));
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(buffer.last_id(), 11u);
}

// Items held behind an id that never comes go once the gap's wait is over,
// without another item offered (the task's thread asks), in order.
TEST(RansomwareReorder, HeldItemsGoWhenTheirWaitIsOverWithoutAnotherOffer) {
  winemu::ScopedManualClock clock;
  ReorderBuffer buffer;
  std::vector<uint64_t> out;
  for (const uint64_t id : {1u, 4u, 3u})
    buffer.Offer(Numbered(id), winemu::GetTickCount64(), Collect, &out);
  EXPECT_EQ(out, std::vector<uint64_t>{1});
  EXPECT_EQ(buffer.pending(), 2u);
  clock->Advance(ReorderBuffer::kGapWaitMs);
  EXPECT_FALSE(buffer.ReleaseOverdue(winemu::GetTickCount64(), Collect, &out));
  EXPECT_EQ(buffer.pending(), 2u);
  clock->Advance(1);
  EXPECT_TRUE(buffer.ReleaseOverdue(winemu::GetTickCount64(), Collect, &out));
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(buffer.last_id(), 4u);
  EXPECT_FALSE(buffer.ReleaseOverdue(winemu::GetTickCount64(), Collect, &out));
}

// The buffer against the plain rule it keeps (everything held sorted by id,
// ties in arrival order, walked whole at each offer) over random arrivals
// with repeats, late ids, skipped items and the gap's time running out: the
// same items leave in the same order.
TEST(RansomwareReorder, ReleasesAsTheWholeSortedWalkDoes) {
  struct Plain {
    std::vector<WorkItemPtr> held;
    uint64_t last = 0;
    uint64_t tick = 0;
    void Offer(const WorkItemPtr& item, uint64_t now, std::vector<const void*>& out) {
      auto release = [&](const WorkItemPtr& r) {
        if (!r->skip) out.push_back(r.get());
      };
      const uint64_t id = item->monotonic_id;
      if (id < last) return release(item);
      if (last == 0 || id == last + 1) {
        if (last == 0) held.clear();
        last = id;
        tick = now;
        return release(item);
      }
      held.push_back(item);
      std::stable_sort(held.begin(), held.end(), [](const WorkItemPtr& a, const WorkItemPtr& b) {
        return a->monotonic_id < b->monotonic_id;
      });
      const uint64_t deadline = tick + ReorderBuffer::kGapWaitMs;
      for (size_t i = 0; i < held.size();) {
        if (now > deadline || held[i]->monotonic_id == last + 1) {
          const WorkItemPtr r = held[i];
          release(r);
          last = r->monotonic_id;
          tick = now;
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
  };
  auto collect = [](const WorkItemPtr& item, void* context) {
    static_cast<std::vector<const void*>*>(context)->push_back(item.get());
  };
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    winemu::ScopedManualClock clock;
    std::mt19937 random(seed);
    ReorderBuffer buffer;
    Plain plain;
    std::vector<const void*> out;
    std::vector<const void*> expected;
    std::vector<WorkItemPtr> items;
    uint64_t next = 1;
    for (int i = 0; i < 600; ++i) {
      // Mostly rising ids with gaps, some repeated or older ones.
      const uint32_t roll = random() % 16;
      uint64_t id = next;
      if (roll < 3) {
        id = next + 1 + random() % 6;
      } else if (roll < 5 && next > 8) {
        id = next - 1 - random() % 8;
      } else {
        ++next;
      }
      items.push_back(Numbered(id, random() % 10 == 0));
      if (random() % 40 == 0) clock->Advance(100 + random() % 200);
      const uint64_t now = winemu::GetTickCount64();
      buffer.Offer(items.back(), now, collect, &out);
      plain.Offer(items.back(), now, expected);
      ASSERT_EQ(out, expected) << "offer " << i << " id " << id;
      ASSERT_EQ(buffer.pending(), plain.held.size());
      ASSERT_EQ(buffer.last_id(), plain.last);
    }
  }
}

std::shared_ptr<FileEvent> FileRecord(uint32_t pid, const std::u16string& path, int64_t size,
                                      bool data = true) {
  auto event = std::make_shared<FileEvent>();
  event->SetPid(pid);
  event->SetFilePath(path);
  event->SetFileSize(size);
  if (data) event->SetFileData("41424344");
  event->SetMonotonicId(1);
  event->SetFileEntropy(7.0);
  return event;
}

TEST(RansomwareIntake, SkipRules) {
  FileFunctions::ReplaceListedStrings({u"tmp"});
  Ransomware::ProcessPtr done;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(done, 4242), kStatusSuccess);
  ASSERT_EQ(ProcessFunctions::SetExceptionFlags(
                done, Ransomware::kProductionDone | Ransomware::kDiagnosticDone),
            kStatusSuccess);
  struct Case {
    const char* name;
    std::shared_ptr<FileEvent> event;
    bool skip;
  };
  const std::vector<Case> cases = {
      {"plain", FileRecord(100, u"C:\\Docs\\A.TXT", 10), false},
      {"System", FileRecord(4, u"C:\\Docs\\a.txt", 10), true},
      {"size -1", FileRecord(100, u"C:\\Docs\\a.txt", -1), true},
      {"no data", FileRecord(100, u"C:\\Docs\\a.txt", 10, false), true},
      {"listed extension", FileRecord(100, u"C:\\Docs\\A.TMP", 10), true},
      {"recycle bin", FileRecord(100, u"C:\\$Recycle.Bin\\S-1\\a.txt", 10), true},
      {"recycle bin folder itself", FileRecord(100, u"C:\\$Recycle.Bin", 10), false},
      {"both scripts done", FileRecord(4242, u"C:\\Docs\\a.txt", 10), true},
  };
  for (const Case& c : cases) {
    const WorkItemPtr item = EventsCallback::BuildWorkItem(*c.event, 1);
    EXPECT_EQ(item->skip, c.skip) << c.name;
  }
  const WorkItemPtr item = EventsCallback::BuildWorkItem(*cases[0].event, 7);
  EXPECT_EQ(item->lower_path, u"c:\\docs\\a.txt");
  EXPECT_EQ(item->extension, u"txt");
  EXPECT_EQ(item->header->bytes, (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
  EXPECT_EQ(item->entropy, 7.0);
  FileFunctions::ReplaceListedStrings({});
  ProcessFunctions::ClearProcesses();
}

TEST(RansomwareIntake, ProcessStartAndEndMoveBetweenSets) {
  auto start = std::make_shared<ProcessEvent>(true);
  start->SetPid(31337);
  start->SetOpcode(1);
  EXPECT_EQ(EventsCallback::OnEvent(start), kStatusSuccess);
  EXPECT_TRUE(ProcessFunctions::IsRunningProcess(31337));
  auto end = std::make_shared<ProcessEvent>(true);
  end->SetPid(31337);
  end->SetOpcode(2);
  EXPECT_EQ(EventsCallback::OnEvent(end), kStatusSuccess);
  EXPECT_FALSE(ProcessFunctions::IsRunningProcess(31337));
  EXPECT_TRUE(ProcessFunctions::IsEnded(31337));
  auto other = std::make_shared<ProcessEvent>(true);
  other->SetOpcode(7);
  EXPECT_EQ(EventsCallback::OnEvent(other), kStatusInvalidParameter);
  EXPECT_EQ(EventsCallback::OnEvent(nullptr), kStatusInvalidInput);
}

// An exec without a fork (a wrapper such as env or setpriv) ends the image
// that ran ("old") and starts a new one under the same pid; the old image's
// end may come before or after the new one's start. The new image is a new
// process: it runs, its writes reach the scripts, it gets a record of its
// own (the old one's exception and finished flags stay behind, and the
// scripts drop the old image's data before its first item), and the
// monitor leaves that record alone; the old image's writes still queued
// are dropped as an ended process's are.
TEST(RansomwareIntake, AnExecWithoutAForkStartsANewProcessOfThePid) {
  constexpr uint32_t kPid = 5250;
  const auto process_event = [](const char* unique, int32_t opcode) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(kPid);
    event->SetUniquePid(unique);
    event->SetOpcode(opcode);
    return event;
  };
  const auto write_of = [](const char* unique) {
    std::shared_ptr<FileEvent> event = FileRecord(kPid, u"C:\\Docs\\report.docx", 10);
    event->SetUniquePid(unique);
    return EventsCallback::BuildWorkItem(*event, 1);
  };
  struct Case {
    const char* name;
    bool endFirst;  // the old image's end comes before the new one's start
  };
  for (const Case c : {Case{"the old image ends first", true},
                       Case{"the old image ends after the new one's start", false}}) {
    SCOPED_TRACE(c.name);
    ProcessFunctions::ClearProcesses();
    ASSERT_EQ(EventsCallback::OnEvent(process_event("old", 1)), kStatusSuccess);
    // The old image (a trusted wrapper, say) wrote, and both scripts were
    // done with it.
    Ransomware::ProcessPtr old_record;
    ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(old_record, kPid, "old"), kStatusSuccess);
    ASSERT_EQ(ProcessFunctions::SetExceptionFlags(
                  old_record, Ransomware::kProductionDone | Ransomware::kDiagnosticDone),
              kStatusSuccess);
    const WorkItemPtr old_write = write_of("old");
    EXPECT_TRUE(old_write->skip);
    if (c.endFirst) ASSERT_EQ(EventsCallback::OnEvent(process_event("old", 2)), kStatusSuccess);
    ASSERT_EQ(EventsCallback::OnEvent(process_event("new", 1)), kStatusSuccess);
    if (!c.endFirst) ASSERT_EQ(EventsCallback::OnEvent(process_event("old", 2)), kStatusSuccess);

    EXPECT_TRUE(ProcessFunctions::IsRunningProcess(kPid, "new"));
    EXPECT_FALSE(ProcessFunctions::IsRunningProcess(kPid, "old"));
    EXPECT_TRUE(RansomwareLuaState::ParseDrops(*old_write)) << "an ended image's write";
    const WorkItemPtr new_write = write_of("new");
    EXPECT_FALSE(new_write->skip) << "the old image's flags are not the new one's";
    EXPECT_FALSE(RansomwareLuaState::ParseDrops(*new_write));
    const Ransomware::ProcessPtr record = ProcessFunctions::FindProcess(kPid, "new");
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record, old_record);
    EXPECT_TRUE(record->replaced_image);
    EXPECT_FALSE(ProcessFunctions::HasExceptionFlags(record, Ransomware::kProductionDone));
    EXPECT_EQ(ProcessFunctions::FindProcess(kPid, "old"), nullptr);

    // The monitor hands an end on at the pass after the one that found it.
    ProcessFunctions::MonitorPass();
    ProcessFunctions::MonitorPass();
    EXPECT_EQ(ProcessFunctions::FindProcess(kPid, "new"), record) << "the running image's";
    EXPECT_FALSE(ProcessFunctions::IsEnded(kPid));
    // The new image's own end ends the pid's process.
    ASSERT_EQ(EventsCallback::OnEvent(process_event("new", 2)), kStatusSuccess);
    EXPECT_FALSE(ProcessFunctions::IsRunningProcess(kPid));
    ProcessFunctions::MonitorPass();
    ProcessFunctions::MonitorPass();
    EXPECT_EQ(ProcessFunctions::FindProcess(kPid), nullptr);
  }
  ProcessFunctions::ClearProcesses();
}

// A process's end is reported before the file events of its last moments
// are judged: they are not dropped until the monitor hands the process on,
// a pass after the one that found it ended.
TEST(RansomwareIntake, EventsOfAnEndedProcessAreJudgedUntilTheMonitorHandsItOn) {
  ProcessFunctions::ClearProcesses();
  Ransomware::RansomwareWorkItem item;
  item.pid = 31338;
  item.file_path = u"c:\\d\\report.docx";
  item.lower_path = item.file_path;
  ProcessFunctions::InsertRunning(item.pid);
  EXPECT_FALSE(RansomwareLuaState::ParseDrops(item));
  auto end = std::make_shared<ProcessEvent>(true);
  end->SetPid(item.pid);
  end->SetOpcode(2);
  ASSERT_EQ(EventsCallback::OnEvent(end), kStatusSuccess);
  EXPECT_TRUE(ProcessFunctions::IsFollowedProcess(item.pid));
  EXPECT_FALSE(RansomwareLuaState::ParseDrops(item));
  ProcessFunctions::MonitorPass();
  EXPECT_FALSE(RansomwareLuaState::ParseDrops(item));
  ProcessFunctions::MonitorPass();
  EXPECT_FALSE(ProcessFunctions::IsFollowedProcess(item.pid));
  EXPECT_TRUE(RansomwareLuaState::ParseDrops(item));
  ProcessFunctions::ClearProcesses();
}

TEST(RansomwareIntake, RecentPathsKeepTheNewest200) {
  Ransomware::RansomwareWorkItem item;
  item.pid = 5150;
  for (int i = 0; i <= 200; ++i) {
    item.file_path = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) +
                     std::u16string(static_cast<size_t>(i / 10), u'x');
    ASSERT_EQ(ProcessFunctions::RememberPath(item), kStatusSuccess);
  }
  Ransomware::ProcessPtr process = ProcessFunctions::FindProcess(5150);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->recent_paths.size(), 200u);
  EXPECT_EQ(process->recent_paths.front(), u"p1");  // p0 went
  // A path reported again moves to the newest place.
  item.file_path = u"p1";
  ASSERT_EQ(ProcessFunctions::RememberPath(item), kStatusSuccess);
  EXPECT_EQ(process->recent_paths.size(), 200u);
  EXPECT_EQ(process->recent_paths.back(), u"p1");
  ProcessFunctions::ClearProcesses();
}

TEST(RansomwareIntake, ARecordTakesItsImageFromTheProcessCacheOnly) {
  // A private process cache as the alert builders' for this test.
  Events::Cache::ProcessCache cache(16);
  const tktest::AlertHostScope host(std::make_shared<tktest::TestAlertHost>(&cache));
  for (uint32_t pid : {7001u, 7002u}) {
    tktest::RecordFacts facts;
    facts.pid = pid;
    facts.path =
        u"C:\\Tools\\writer-" + std::u16string(1, static_cast<char16_t>(u'0' + pid % 10)) + u".exe";
    facts.name = u"writer.exe";
    ASSERT_EQ(cache.AddProcess(pid, tktest::MakeFullRecord(facts)), kStatusSuccess);
  }
  // 7002 has ended: its retired record still names the image.
  ASSERT_EQ(cache.RetireProcess(7002), kStatusSuccess);
  const struct {
    uint32_t pid;
    const char16_t* event_path;  // the file event's process path
    const char16_t* image;
    const char16_t* name;
  } kCases[] = {
      {7001, u"C:\\Elsewhere\\other.exe", u"C:\\Tools\\writer-1.exe", u"writer-1.exe"},
      {7002, u"", u"C:\\Tools\\writer-2.exe", u"writer-2.exe"},
      // Unknown to the cache (this test's own pid is running, but nothing is
      // read from the live process): the event's path fills the record.
      {static_cast<uint32_t>(::getpid()), u"C:\\Tools\\from-event.exe",
       u"C:\\Tools\\from-event.exe", u"from-event.exe"},
      {7003, u"", u"", u""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pid);
    Ransomware::RansomwareWorkItem item;
    item.pid = c.pid;
    item.file_path = u"C:\\Users\\someone\\a.docx";
    item.process_path = c.event_path;
    ASSERT_EQ(ProcessFunctions::RememberPath(item), kStatusSuccess);
    WString image;
    ASSERT_EQ(ProcessFunctions::GetProcessImagePath(c.pid, image), kStatusSuccess);
    EXPECT_EQ(image, c.image);
    const Ransomware::ProcessPtr process = ProcessFunctions::FindProcess(c.pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->image_file_name, c.name);
  }
  WString image;
  EXPECT_EQ(ProcessFunctions::GetProcessImagePath(7004, image), kStatusNotFound);
  ProcessFunctions::ClearProcesses();
}

TEST(RansomwareIntake, AnEventsMeasurementFollowsItsItemAndEndsWithIt) {
  Ransomware::ResetOrdering();
  Ransomware::UnverifiedQueue().Resume();
  Ransomware::UnverifiedQueue().Clear();
  auto event = FileRecord(100, u"C:\\Docs\\measured.txt", 10);
  event->SetMonotonicId(41);
  ASSERT_EQ(EventsCallback::OnEvent(event), kStatusSuccess);
  WorkItemPtr item;
  ASSERT_EQ(Ransomware::UnverifiedQueue().Pop(item), kStatusSuccess);
  ASSERT_NE(item->measurement, nullptr);
  const EventPerformanceMonitor::MeasurementRef measurement = item->measurement;
  EXPECT_EQ(measurement->sourceId, 9);
  EXPECT_FALSE(measurement->IsFinished());
  item.reset();
  EXPECT_TRUE(measurement->IsFinished()) << "the last holder's release finishes it";

  // A skipped event (no data) is never queued, and its measurement ends at once.
  auto skipped = FileRecord(100, u"C:\\Docs\\skipped.txt", 10, false);
  skipped->SetMonotonicId(42);
  ASSERT_EQ(EventsCallback::OnEvent(skipped), kStatusSuccess);
  EXPECT_EQ(Ransomware::UnverifiedQueue().Count(), 0u);
  Ransomware::ResetOrdering();
}

TEST(RansomwareQueue, HoldsCapacityPlusOne) {
  Ransomware::EventWorkQueue queue;
  queue.SetCapacity(8192);
  for (int i = 0; i < 8193; ++i) ASSERT_EQ(queue.Push(Numbered(i)), kStatusSuccess) << i;
  EXPECT_EQ(queue.Push(Numbered(9999)), kStatusQueueIsFullEventWasDropped);
  WorkItemPtr item;
  ASSERT_EQ(queue.Pop(item), kStatusSuccess);
  EXPECT_EQ(item->monotonic_id, 0u);
  queue.Stop();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.Push(Numbered(1)), kStatusCanceled);
  EXPECT_EQ(queue.Pop(item), kStatusCanceled);
  EXPECT_EQ(item, nullptr);
  queue.Resume();
  EXPECT_EQ(queue.Push(Numbered(1)), kStatusSuccess);
}

TEST(RansomwareQueue, PopWaitsForAPushOrAStop) {
  Ransomware::EventWorkQueue queue;
  std::atomic<int> popped{0};
  std::atomic<NimboStatus> last{kStatusSuccess};
  std::thread waiter([&] {
    WorkItemPtr item;
    while (true) {
      const NimboStatus status = queue.Pop(item);
      last = status;
      if (status != kStatusSuccess) return;
      ++popped;
    }
  });
  ASSERT_EQ(queue.Push(Numbered(1)), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return popped.load() == 1; }));
  queue.Stop();
  waiter.join();
  EXPECT_EQ(last.load(), kStatusCanceled);
}

TEST(RansomwarePathFilters, JoinedCaselessPatterns) {
  ASSERT_EQ(FileFunctions::CompilePathRegexes({"\\.locked$", "\\.crypt$"}), kStatusSuccess);
  EXPECT_EQ(FileFunctions::PathRegexText(), "(\\.locked$)|(\\.crypt$)");
  struct Case {
    const char16_t* path;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{u"C:\\X\\FILE.LOCKED", true},
                                         {u"c:\\x\\file.crypt", true},
                                         {u"c:\\x\\file.locked.txt", false}}) {
    EXPECT_EQ(FileFunctions::PathMatchesRegex(c.path), c.match) << std::string(c.path, c.path + 5);
  }
  // Caseless for ASCII only.
  ASSERT_EQ(FileFunctions::CompilePathRegexes({"\xc3\xa9t\xc3\xa9"}), kStatusSuccess);
  EXPECT_TRUE(FileFunctions::PathMatchesRegex(u"c:\\\u00e9t\u00e9"));
  EXPECT_FALSE(FileFunctions::PathMatchesRegex(u"c:\\\u00c9T\u00c9"));
  // A list with a syntax error leaves no pattern in force.
  EXPECT_EQ(FileFunctions::CompilePathRegexes({"ok", "("}), kStatusInvalidInput);
  EXPECT_FALSE(FileFunctions::PathMatchesRegex(u"ok"));
  // A pattern of catastrophic backtracking ends at its limit as no match.
  ASSERT_EQ(FileFunctions::CompilePathRegexes({"^(a+)+$"}), kStatusSuccess);
  EXPECT_FALSE(FileFunctions::PathMatchesRegex(std::u16string(40, u'a') + u"!"));
  FileFunctions::ClearPathRegex();
}

// A pattern is replaced while other threads match: no match ever sees a
// half-replaced pattern.
TEST(RansomwarePathFilters, ReplacementWhileMatching) {
  ASSERT_EQ(FileFunctions::CompilePathRegexes({"\\.a$"}), kStatusSuccess);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> matches{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 3; ++t) {
    matchers.emplace_back([&] {
      while (!stop) {
        if (FileFunctions::PathMatchesRegex(u"c:\\f.a") ||
            FileFunctions::PathMatchesRegex(u"c:\\f.b")) {
          ++matches;
        }
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(FileFunctions::CompilePathRegexes({i % 2 ? "\\.a$" : "\\.b$"}), kStatusSuccess);
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return matches.load() > 100; }));
  stop = true;
  for (auto& thread : matchers) thread.join();
  FileFunctions::ClearPathRegex();
}

TEST(RansomwareWorkers, UnconvertibleTextIsDroppedNotFatal) {
  Ransomware::RansomwareWorkItem item;
  item.lower_path = u"c:\\x";
  item.process_path = std::u16string(1, static_cast<char16_t>(0xD800));  // unpaired surrogate
  RansomwareLuaState::EventTexts texts;
  EXPECT_NE(RansomwareLuaState::ConvertTexts(item, texts), kStatusSuccess);
  // Headers: 16 bytes of a large file, all of a small or unknown one.
  item.process_path = u"c:\\p.exe";
  item.header = std::make_shared<Ransomware::RansomwareHeaderBytes>();
  item.header->bytes.assign(40, 'h');
  for (const auto& [size, expected] :
       std::vector<std::pair<int64_t, size_t>>{{4096, 16}, {10, 40}, {-1, 40}}) {
    item.header->file_size = size;
    ASSERT_EQ(RansomwareLuaState::ConvertTexts(item, texts), kStatusSuccess);
    EXPECT_EQ(texts.header.size(), expected) << size;
  }
}

}  // namespace

// The monitor's list of running pids keeps what the starts said of them:
// a pid that still runs is still its start's process, and a pid the list
// names first is of no known identity.
TEST(RansomwareRunning, TheListOfRunningPidsKeepsTheirStartsIdentity) {
  ProcessFunctions::InsertRunning(8101, "start-1");
  ProcessFunctions::InsertRunning(8102, "start-2");
  ProcessFunctions::ReplaceRunning({8101, 8103});
  EXPECT_TRUE(ProcessFunctions::RunsProcess(8101, "start-1"));
  EXPECT_FALSE(ProcessFunctions::RunsProcess(8101, "another-start"));
  EXPECT_FALSE(ProcessFunctions::IsRunningProcess(8102)) << "gone from the list";
  EXPECT_TRUE(ProcessFunctions::IsRunningProcess(8103));
  EXPECT_FALSE(ProcessFunctions::RunsProcess(8103, "start-3")) << "no start named it";
  ProcessFunctions::ReplaceRunning({});
}

// A process is its pid and unique pid: an item that names none is the
// process the process cache knows on the pid, and an unknown process is
// taken for the pid's known one only while no end of the pid came since, so
// another run on a reused pid never inherits an ended process's record (its
// history, its flags, its verdict).
TEST(RansomwareRunning, AnUnknownProcessIsThePidsKnownOneOnlyUntilAnEnd) {
  constexpr uint32_t kPid = 8201;
  const auto cache_knows = [](Events::Cache::ProcessCache& cache, const char* unique) {
    if (unique == nullptr) {
      (void)cache.RetireProcess(kPid);
      return;
    }
    tktest::RecordFacts facts;
    facts.pid = kPid;
    facts.path = u"C:\\Tools\\writer.exe";
    facts.name = u"writer.exe";
    Events::Cache::ProcessCachePtr entry = tktest::MakeFullRecord(facts);
    entry->SetUniquePid(unique);
    ASSERT_EQ(cache.AddProcess(kPid, entry), kStatusSuccess);
  };
  const auto end_of = [](const char* unique) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(kPid);
    if (unique[0] != '\0') event->SetUniquePid(unique);
    event->SetOpcode(2);
    ASSERT_EQ(EventsCallback::OnEvent(event), kStatusSuccess);
  };
  struct Case {
    const char* name;
    const char* held;         // the identity the record was made with
    const char* cache_first;  // the cache's process on the pid when it was made
    const char* ended;        // an end reported since (nullptr: none)
    const char* cache_now;    // the cache's process when the item comes
    const char* asked;        // the item's own unique pid
    bool same;                // the item's is the held record
  };
  const Case kCases[] = {
      {"unknown record, the item's process, no end", "", nullptr, nullptr, nullptr, "run-b", true},
      {"unknown record, another run after an end", "", nullptr, "", nullptr, "run-b", false},
      {"known record, an unknown item the cache names another run", "run-a", nullptr, nullptr,
       "run-b", "", false},
      {"known record, an unknown item, no end", "run-a", nullptr, nullptr, nullptr, "", true},
      {"known record, an unknown item after its end", "run-a", nullptr, "run-a", nullptr, "",
       false},
      {"a record the cache named, an item of that run", "", "run-a", nullptr, nullptr, "run-a",
       true},
      {"a record the cache named, another run's item", "", "run-a", nullptr, nullptr, "run-b",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A private process cache as the alert builders' for each case.
    Events::Cache::ProcessCache cache(16);
    const tktest::AlertHostScope host(std::make_shared<tktest::TestAlertHost>(&cache));
    ProcessFunctions::ClearProcesses();
    ProcessFunctions::MonitorPass();  // forgets ends of earlier cases
    ProcessFunctions::MonitorPass();
    ASSERT_FALSE(ProcessFunctions::IsEnded(kPid));
    cache_knows(cache, c.cache_first);
    Ransomware::ProcessPtr held;
    ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(held, kPid, c.held), kStatusSuccess);
    if (c.ended != nullptr) end_of(c.ended);
    cache_knows(cache, c.cache_now);
    Ransomware::ProcessPtr found;
    ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(found, kPid, c.asked), kStatusSuccess);
    EXPECT_EQ(found == held, c.same);
    if (!c.same) EXPECT_TRUE(found->replaced_image);
  }
  ProcessFunctions::ClearProcesses();
  // The pids running when the protection started are the cache's processes.
  Events::Cache::ProcessCache cache(16);
  const tktest::AlertHostScope host(std::make_shared<tktest::TestAlertHost>(&cache));
  cache_knows(cache, "run-c");
  ProcessFunctions::ReplaceRunning({kPid});
  EXPECT_TRUE(ProcessFunctions::RunsProcess(kPid, "run-c"));
  EXPECT_FALSE(ProcessFunctions::RunsProcess(kPid, "run-d"));
  ProcessFunctions::ReplaceRunning({});
}
