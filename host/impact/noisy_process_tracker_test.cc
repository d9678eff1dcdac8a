// The noisy-process tracker: which retired processes it keeps, how records
// merge, the pruning bounds and the report's filters.
#include "host/impact/noisy_process_tracker.h"

#include <gtest/gtest.h>

#include <string>

#include "events/cache/process_cache_test_util.h"
#include "winemu/base/clock.h"

namespace {

using Events::Cache::ProcessCachePtr;

// FILETIME counts in units of 100 ns, so one second is 10,000,000 of them.
constexpr uint64_t kSecond = 10000000ULL;

// Widens char by char, which is right only for ASCII text such as the literals used here.
WString W(const std::string& text) { return WString(text.begin(), text.end()); }

// Builds a cached process whose events all have type 1, so the total and the per-type map agree. A
// ppid of 0 or an empty parent command line leaves that field unset, which the tests use for a
// process without a known parent.
ProcessCachePtr MakeProcess(uint32_t pid, const std::string& command_line, uint64_t events,
                            uint32_t ppid = 0, const std::string& parent_command_line = {}) {
  ProcessCachePtr entry = tktest::MakeEntry({pid, "uid-" + std::to_string(pid)});
  entry->SetCommandLine(W(command_line));
  entry->SetProcessName(W("prog-" + std::to_string(pid)));
  if (ppid != 0) entry->SetPpid(ppid);
  if (!parent_command_line.empty()) entry->SetParentCommandLine(W(parent_command_line));
  Mutex::SrwExclusiveGuard hold(entry->EventCountsLock);
  entry->TotalEventCount = events;
  entry->EventCountsByType[1] = events;
  return entry;
}

// Points the tracker at a cache of its own, so the live processes it sees are those a test adds.
// The cache is set before Start because SetProcessCache needs a tracker that is not yet in use.
// Everything runs on the test's thread.
class NoisyTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_.SetProcessCache(&cache_);
    tracker_.Start();
  }
  void TearDown() override { tracker_.Stop(); }

  // Queues one process and takes it out again on the same thread, so ProcessNext finds an entry
  // and does not wait. Success does not mean a record was made: a quiet child of a live parent is
  // passed over with the same status.
  void Fold(const ProcessCachePtr& entry) {
    ASSERT_TRUE(tracker_.Enqueue(entry));
    ASSERT_EQ(tracker_.ProcessNext(), kStatusSuccess);
  }

  // A tracked record made as a fold makes it, with a chosen count and age.
  void Track(const std::string& command_line, uint64_t events, uint64_t seconds_ago,
             const std::string& parent = {}) {
    // Goes round the queue and the live-parent rule, so a test can choose any count. The update
    // stamps the record with the current time, so the age has to be set after it. The map key must
    // equal the command line in the sample.
    auto record = std::make_shared<NoisyProcessRecord>();
    ASSERT_EQ(record->UpdateFromProcess(MakeProcess(next_pid_++, command_line, events, 0, parent)),
              kStatusSuccess);
    record->TEST_SetLastSeen(TimeLib::GetCurrentFileTime() - seconds_ago * kSecond);
    tracker_.TEST_InsertRecord(W(command_line), record);
  }

  // The reported command lines, largest first.
  std::vector<std::string> Reported(Quorvel::QuorvelMap* out = nullptr) {
    Quorvel::QuorvelMap metrics;
    EXPECT_EQ(tracker_.AddTopProcessTrees(metrics), kStatusSuccess);
    std::vector<std::string> lines;
    uint64_t count = 0;
    if (metrics.GetVectorSize("top_process_trees.values", count) != kStatusSuccess) {
      Quorvel::QuorvelMap group;
      // With no process to report the group lacks "values"; the count then stays 0 and the list
      // comes back empty.
      if (metrics.GetMap("top_process_trees", group) == kStatusSuccess) {
        (void)group.GetVectorSize("values", count);
        for (uint64_t i = 0; i < count; ++i) {
          Quorvel::QuorvelMap value;
          EXPECT_EQ(group.GetMapAt("values", i, value), kStatusSuccess);
          std::string line;
          EXPECT_EQ(value.GetStringByPath("sample.command_line", line), kStatusSuccess);
          lines.push_back(line);
        }
      }
    }
    // Handed over last, because the loop above still reads from the document.
    if (out != nullptr) out->MoveAssign(metrics);
    return lines;
  }

  // Declared first, so manual time is in force before the cache and the tracker are built and
  // until both are gone. Time stands still unless a test advances it, which lets the age tests
  // check bounds to the second.
  winemu::ScopedManualClock clock_;
  Events::Cache::ProcessCache cache_;
  NoisyProcessTracker tracker_;
  // Starts well above the pids the tests pick themselves (100 to 402), so the entity ids built
  // from pids do not collide.
  uint32_t next_pid_ = 5000;
};

// With a live parent in the cache, 24 events are too few for a record of one's own and 25 are
// enough (kTrackedBelowEventsWithLiveParent). The other two have a single event each but are
// tracked: pid 999 is not in the cache, and the last process names no parent.
TEST_F(NoisyTrackerTest, QuietChildOfALiveParentIsLeftToTheParent) {
  ProcessCachePtr parent = MakeProcess(100, "parent.exe", 0);
  ASSERT_EQ(cache_.AddProcess(100, parent), kStatusSuccess);
  Fold(MakeProcess(101, "child-24.exe", 24, 100));
  Fold(MakeProcess(102, "child-25.exe", 25, 100));
  Fold(MakeProcess(103, "orphan.exe", 1, 999));
  Fold(MakeProcess(104, "no-parent.exe", 1));
  EXPECT_EQ(tracker_.FindRecord(W("child-24.exe")), nullptr);
  EXPECT_NE(tracker_.FindRecord(W("child-25.exe")), nullptr);
  EXPECT_NE(tracker_.FindRecord(W("orphan.exe")), nullptr);
  EXPECT_NE(tracker_.FindRecord(W("no-parent.exe")), nullptr);
  // Records are keyed by command line, so an entry without one is taken from the queue and
  // reported as invalid.
  ProcessCachePtr without_line = tktest::MakeEntry({105, "uid-105"});
  ASSERT_TRUE(tracker_.Enqueue(without_line));
  EXPECT_EQ(tracker_.ProcessNext(), kStatusAnInvalidOrCorruptedEventWasFound);
}

TEST_F(NoisyTrackerTest, RunsOfOneCommandLineMergeIntoOneRecord) {
  Fold(MakeProcess(200, "app.exe --x", 30));
  const uint64_t first_seen = tracker_.FindRecord(W("app.exe --x"))->LastSeen();
  // The clock advances in milliseconds: 5000 here are the 5 seconds expected below.
  clock_->Advance(5000);
  Fold(MakeProcess(201, "app.exe --x", 40, 0, "launcher.exe"));
  NoisyRecordRef record = tracker_.FindRecord(W("app.exe --x"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(tracker_.RecordCount(), 1u);
  EXPECT_EQ(record->EventCount(), 70u);
  EXPECT_EQ(record->LastSeen(), first_seen + 5 * kSecond);
  // The first had no parent command line, so the second became the sample.
  EXPECT_EQ(record->sample().ParentCommandLine(), W("launcher.exe"));
  // Once the sample has a parent command line, a later run adds its events but no longer replaces
  // the sample.
  Fold(MakeProcess(202, "app.exe --x", 1, 0, "other.exe"));
  EXPECT_EQ(record->sample().ParentCommandLine(), W("launcher.exe"));
}

// One record over the default limit of 1000 cuts the map to 80 % of the limit, 800, and not just
// back to 1000. The record p200 holds 201 events and is the last to go; p201 holds 202 and stays.
TEST_F(NoisyTrackerTest, PruningCutsTheQuietestToEightyPercent) {
  for (uint64_t i = 0; i < 1001; ++i) Track("p" + std::to_string(i), i + 1, 0);
  tracker_.Prune();
  ASSERT_EQ(tracker_.RecordCount(), 800u);
  // The 201 lowest counts (1..201) went.
  EXPECT_EQ(tracker_.FindRecord(W("p200")), nullptr);
  EXPECT_NE(tracker_.FindRecord(W("p201")), nullptr);
  EXPECT_NE(tracker_.FindRecord(W("p1000")), nullptr);
}

// Four fifths of a limit of 0 or 1 is less than one record, yet the noisiest one, q4 with 5
// events, must survive.
TEST_F(NoisyTrackerTest, PruningLimitsOfZeroAndOneKeepOneRecord) {
  for (uint32_t limit : {0u, 1u}) {
    SCOPED_TRACE(limit);
    // Empties the records and restores the default limits, so the second round does not start
    // under the limit of the first.
    tracker_.Start();
    for (uint64_t i = 0; i < 5; ++i) Track("q" + std::to_string(i), i + 1, 0);
    NoisyProcessTrackerConfig config;
    config.maxTrackedProcessCount = limit;
    // No Prune call follows, so the new limit has to take effect within Configure itself.
    tracker_.Configure(config);
    EXPECT_EQ(tracker_.RecordCount(), 1u);
    EXPECT_NE(tracker_.FindRecord(W("q4")), nullptr);
  }
}

// The age bound is inclusive: at the default of 86400 seconds a record exactly that old stays, and
// one second more removes it despite its 500 events.
TEST_F(NoisyTrackerTest, RecordsOlderThanTheTrackingAgeLeave) {
  Track("old", 500, 86401);
  Track("edge", 500, 86400);
  tracker_.Prune();
  EXPECT_EQ(tracker_.FindRecord(W("old")), nullptr);
  EXPECT_NE(tracker_.FindRecord(W("edge")), nullptr);
}

// The window bounds are written even when there is nothing to list, while the "values" key is left
// out rather than written as an empty list.
TEST_F(NoisyTrackerTest, ReportWithNothingHasOnlyTheWindow) {
  Quorvel::QuorvelMap metrics;
  EXPECT_TRUE(Reported(&metrics).empty());
  Quorvel::QuorvelMap group;
  ASSERT_EQ(metrics.GetMap("top_process_trees", group), kStatusSuccess);
  EXPECT_FALSE(group.HasKey("values"));
  std::string start;
  std::string end;
  ASSERT_EQ(group.GetString("window_start", start), kStatusSuccess);
  ASSERT_EQ(group.GetString("window_end", end), kStatusSuccess);
  // The manual clock starts at 2026-01-01T00:00:00Z; the window is 12 h.
  EXPECT_EQ(end, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(start, "2025-12-31T12:00:00.000Z");
}

// Both bounds are inclusive: a record last seen exactly 43200 seconds ago with exactly 100 events
// is reported. One second older is too old even with 5000 events, and 99 events are too few even
// when just seen.
TEST_F(NoisyTrackerTest, ReportFiltersWindowAndMinimum) {
  Track("in-window", 100, 43200);
  Track("out-of-window", 5000, 43201);
  Track("below-minimum", 99, 0);
  EXPECT_EQ(Reported(), std::vector<std::string>{"in-window"});
}

// The report adds the live process's 60 events to the 150 tracked ones, giving 210, and shows the
// live process as the sample. The sum must not be written back, or each report would count the
// live events again.
TEST_F(NoisyTrackerTest, LiveProcessJoinsItsTrackedRecord) {
  Track("svc.exe", 150, 600);
  ProcessCachePtr live = MakeProcess(300, "svc.exe", 60);
  ASSERT_EQ(cache_.AddProcess(300, live), kStatusSuccess);
  Quorvel::QuorvelMap metrics;
  ASSERT_EQ(Reported(&metrics), std::vector<std::string>{"svc.exe"});
  uint64_t count = 0;
  Quorvel::QuorvelMap group;
  Quorvel::QuorvelMap value;
  ASSERT_EQ(metrics.GetMap("top_process_trees", group), kStatusSuccess);
  ASSERT_EQ(group.GetMapAt("values", 0, value), kStatusSuccess);
  ASSERT_EQ(value.GetU64("event_count", count), kStatusSuccess);
  EXPECT_EQ(count, 210u);
  std::string entity;
  ASSERT_EQ(value.GetStringByPath("sample.entity_id", entity), kStatusSuccess);
  EXPECT_EQ(entity, "uid-300");
  // The tracked record itself is untouched by the report.
  EXPECT_EQ(tracker_.FindRecord(W("svc.exe"))->EventCount(), 150u);
}

// An ancestor is dropped when one descendant has more than 80 % of its events: 801 of 1000 drops
// it, 800 does not. In the third case the child's 850 exceed both 720 (80 % of 900) and 800 (80 %
// of 1000), so both ancestors go.
TEST_F(NoisyTrackerTest, NoisierDescendantsHideTheirAncestors) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> chain;  // root first
    std::vector<std::string> reported;
  } cases[] = {
      {"child over 80 %", {{"parent", 1000}, {"child", 801}}, {"child"}},
      {"child at 80 %", {{"parent", 1000}, {"child", 800}}, {"parent", "child"}},
      {"walks up", {{"grand", 1000}, {"parent", 900}, {"child", 850}}, {"child"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    tracker_.Start();
    std::string parent;
    for (const auto& [line, events] : row.chain) {
      // The chain is linked by parent command line, not by pid; the root is tracked with an empty
      // one.
      Track(line, events, 0, parent);
      parent = line;
    }
    EXPECT_EQ(Reported(), row.reported);
  }
}

TEST_F(NoisyTrackerTest, ReportKeepsTheLargestUpToTheMaximum) {
  // The counts run from 100 to 114, so all 15 pass the minimum and only the default maximum of 10
  // cuts the list, leaving r14 down to r5.
  for (uint64_t i = 0; i < 15; ++i) Track("r" + std::to_string(i), 100 + i, 0);
  std::vector<std::string> expected;
  for (int i = 14; i >= 5; --i) expected.push_back("r" + std::to_string(i));
  EXPECT_EQ(Reported(), expected);
}

// Stop closes the intake at once, but the two processes already queued must still be folded before
// ProcessNext reports the shutdown. The third call must return rather than wait, since nothing
// more can arrive. TearDown stops the tracker a second time.
TEST_F(NoisyTrackerTest, StopDrainsQueuedProcessesFirst) {
  ASSERT_TRUE(tracker_.Enqueue(MakeProcess(400, "a.exe", 30)));
  ASSERT_TRUE(tracker_.Enqueue(MakeProcess(401, "b.exe", 30)));
  tracker_.Stop();
  EXPECT_FALSE(tracker_.Enqueue(MakeProcess(402, "c.exe", 30)));
  EXPECT_EQ(tracker_.ProcessNext(), kStatusSuccess);
  EXPECT_EQ(tracker_.ProcessNext(), kStatusSuccess);
  EXPECT_EQ(tracker_.ProcessNext(), kStatusShuttingDown);
  EXPECT_EQ(tracker_.RecordCount(), 2u);
}

}  // namespace
