/*
 * Runs real builds and process writes against documents whose identity, clock and process cache
 * come from the shared fixture, then reads the results back by dotted path or as JSON. The build
 * tests hand the builder populators and checks that log themselves into a trail, so order, early
 * stops and the production flag can be compared as plain values. The parent tests put a child and
 * parent record into the private cache under pids no live process has, then vary only the two
 * start times. The last test drops the records and uses a spawned child, so its facts come from
 * the live system.
 */
#include "rules/alerts/builder/alert_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "events/cache/process_cache_test_util.h"
#include "platform/files/whole_file_test_util.h"
#include "rules/alerts/builder/alert_builder_test_util.h"

namespace {

using tktest::AlertDocumentTest;
using tktest::FileTimeAt;
using tktest::kClockStartSeconds;
using tktest::KeysAt;
using tktest::kRecordPidBase;
using tktest::RecordFacts;
using tktest::TextAt;

using tktest::kNoWait;

using BuilderTest = AlertDocumentTest;

// What the populators and checks of one build did, in order: the digit of
// each populator that ran, the letter of each check, and the production
// flag each one saw.
struct Trail {
  std::string ran;
  // Grows in step with `ran`: entry i is the flag seen by the step whose mark is character i.
  std::vector<bool> flags;
};

// The returned function holds `trail` by reference, so the trail must outlive the builder that
// stores a copy of it. The mark is logged before `result` is returned, so a failing populator
// still appears in the trail.
AlertPopulator Step(Trail& trail, char mark, NimboStatus result) {
  return [&trail, mark, result](std::shared_ptr<Quorvel::QuorvelMap>&, bool production) {
    trail.ran.push_back(mark);
    trail.flags.push_back(production);
    return result;
  };
}

// The counterpart of Step for checks, with the same lifetime rule. It logs into the same trail,
// which is what makes the order between populators and checks visible.
AlertCheck Check(Trail& trail, char mark, bool result) {
  return [&trail, mark, result](std::shared_ptr<Quorvel::QuorvelMap>&, bool production) {
    trail.ran.push_back(mark);
    trail.flags.push_back(production);
    return result;
  };
}

// Each case is built twice, once per kind, and both builds must give the same status and the same
// trail.
TEST_F(BuilderTest, BuildsRunPopulatorsThenChecksAndStopAtTheFirstFailure) {
  // One row serves both lists: `isCheck` picks which result field is used, and the other one is
  // ignored. For a '-' entry neither result is used.
  struct Entry {
    char mark;  // '-' for an entry without a function
    bool isCheck;
    NimboStatus populatorResult;
    bool checkResult;
  };
  // `entries` is in the order of the Add calls, while `ran` is the order of execution; the two
  // differ when a check is added before a populator.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    NimboStatus expected;
    std::string ran;
  };
  // In the false-check case the adds are 1, a, 2, b but the trail is "12a": populator 2 runs
  // before check a although it was added later, and b is skipped because a failed. In the
  // empty-entry case the trail stops at "1", so populator 2 is not reached either.
  const Case cases[] = {
      {"nothing to run", {}, kStatusSuccess, ""},
      {"all pass",
       {{'1', false, kStatusSuccess, true},
        {'2', false, kStatusSuccess, true},
        {'a', true, kStatusSuccess, true}},
       kStatusSuccess,
       "12a"},
      {"a failing populator stops the build",
       {{'1', false, kStatusSuccess, true},
        {'2', false, kStatusNotFound, true},
        {'3', false, kStatusSuccess, true},
        {'a', true, kStatusSuccess, true}},
       kStatusNotFound,
       "12"},
      {"a false check fails after every populator",
       {{'1', false, kStatusSuccess, true},
        {'a', true, kStatusSuccess, false},
        {'2', false, kStatusSuccess, true},
        {'b', true, kStatusSuccess, true}},
       kStatusRequiredConditionNotMet,
       "12a"},
      {"an empty populator entry",
       {{'1', false, kStatusSuccess, true},
        {'-', false, kStatusSuccess, true},
        {'2', false, kStatusSuccess, true}},
       kStatusUnexpectedFailure,
       "1"},
  };
  for (const Case& c : cases) {
    for (const bool production : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (production ? " (production)" : " (diagnostic)"));
      // Declared before the builder so that it is destroyed after the functions that refer to it,
      // and made anew for each build so that marks do not add up.
      Trail trail;
      AlertBuilder builder;
      for (const Entry& entry : c.entries) {
        if (entry.mark == '-') {
          builder.AddPopulator(AlertPopulator());
        } else if (entry.isCheck) {
          builder.AddCheck(Check(trail, entry.mark, entry.checkResult));
        } else {
          builder.AddPopulator(Step(trail, entry.mark, entry.populatorResult));
        }
      }
      // Starts null, so the build has to create the map, even when it then fails.
      std::shared_ptr<Quorvel::QuorvelMap> document;
      const NimboStatus status = production ? builder.BuildProductionAlert(document)
                                            : builder.BuildDiagnosticAlert(document);
      EXPECT_EQ(status, c.expected);
      EXPECT_EQ(trail.ran, c.ran);
      // Compares length and values at once: for "12a" in a production build the flags must be
      // {true, true, true}, and for an empty trail there must be none.
      EXPECT_EQ(trail.flags, std::vector<bool>(c.ran.size(), production));

      // The base and the stamps are laid before anything runs, failed
      // build or not.
      ASSERT_TRUE(document);
      EXPECT_EQ(TextAt(*document, "event.kind"), "alert");
      // event.kind is "alert" for both kinds, so this is the field that tells which base was laid.
      EXPECT_EQ(TextAt(*document, "rule.ruleset"), production ? "production" : "diagnostic");
      EXPECT_EQ(TextAt(*document, "@timestamp"), "2026-01-01T00:00:00.000Z");
      EXPECT_EQ(TextAt(*document, "event.created"), "2026-01-01T00:00:00.000Z");
      // The id differs from build to build, so only its length is fixed here.
      EXPECT_EQ(TextAt(*document, "event.id").size(), 24u);
      EXPECT_EQ(TextAt(*document, "event.outcome"), "success");
    }
  }
}

TEST_F(BuilderTest, ABuildFillsTheCallersDocumentAndEveryBuildGetsItsOwnId) {
  AlertBuilder builder;
  builder.AddPopulator([](std::shared_ptr<Quorvel::QuorvelMap>& document, bool) {
    // The status of the write is the populator's result, so a failed write would fail the build.
    return document->SetString("message", "seen");
  });
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(document->SetString("kept", "yes"), kStatusSuccess);
  // Kept for an identity comparison: the build must write into this very map and not swap in
  // another one.
  const Quorvel::QuorvelMap* const given = document.get();
  ASSERT_EQ(builder.BuildProductionAlert(document), kStatusSuccess);
  EXPECT_EQ(document.get(), given);
  EXPECT_EQ(TextAt(*document, "kept"), "yes");
  EXPECT_EQ(TextAt(*document, "message"), "seen");

  // 1500 milliseconds past the clock's start, hence the "00:00:01.500Z" expected below.
  clock_->Advance(1500);
  std::shared_ptr<Quorvel::QuorvelMap> second;
  ASSERT_EQ(builder.BuildProductionAlert(second), kStatusSuccess);
  EXPECT_NE(TextAt(*second, "event.id"), TextAt(*document, "event.id"));
  EXPECT_EQ(TextAt(*second, "@timestamp"), "2026-01-01T00:00:01.500Z");
}

TEST_F(BuilderTest, InitAlertDocumentRefusesNullAndCanSkipTheTimes) {
  std::shared_ptr<Quorvel::QuorvelMap> none;
  EXPECT_EQ(AlertBuilder::InitAlertDocument(none, Orx::kDocAlert, false), kStatusInvalidParameter);
  EXPECT_FALSE(none);

  auto document = std::make_shared<Quorvel::QuorvelMap>();
  // With the times skipped the id is left out too, but the base is still laid, as event.kind
  // shows.
  ASSERT_EQ(AlertBuilder::InitAlertDocument(document, Orx::kDocProcessEvent, true), kStatusSuccess);
  EXPECT_EQ(TextAt(*document, "event.kind"), "event");
  EXPECT_EQ(TextAt(*document, "@timestamp"), "<none>");
  EXPECT_EQ(TextAt(*document, "event.created"), "<none>");
  EXPECT_EQ(TextAt(*document, "event.id"), "<none>");

  // A clock set before 1970 stamps the epoch, not a wrapped-around time.
  clock_->SetSystemTime(FileTimeAt(0) - 10000000ULL);
  auto early = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(AlertBuilder::InitAlertDocument(early, Orx::kDocAlert, false), kStatusSuccess);
  EXPECT_EQ(TextAt(*early, "@timestamp"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(TextAt(*early, "event.created"), "1970-01-01T00:00:00.000Z");
}

TEST_F(BuilderTest, SetEventOutcomeWritesSuccessOrFailure) {
  std::shared_ptr<Quorvel::QuorvelMap> none;
  EXPECT_EQ(AlertDetails::SetEventOutcome(true, none), kStatusUnexpectedFailure);

  auto document = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(AlertDetails::SetEventOutcome(false, document), kStatusSuccess);
  EXPECT_EQ(document->ToJsonString(), R"({"event":{"outcome":"failure"}})");
  // The second call finds the "event" map already there and must replace the outcome in it, not
  // add a second entry.
  ASSERT_EQ(AlertDetails::SetEventOutcome(true, document), kStatusSuccess);
  EXPECT_EQ(document->ToJsonString(), R"({"event":{"outcome":"success"}})");

  // "event" holds a text here, so the outcome cannot be nested under it; the failed write must
  // leave that text as it was.
  auto odd = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(odd->SetString("event", "text"), kStatusSuccess);
  EXPECT_EQ(AlertDetails::SetEventOutcome(true, odd), kStatusInvalidType);
  EXPECT_EQ(odd->ToJsonString(), R"({"event":"text"})");
}

// ---- the process-with-parent writer -----------------------------------------

class ProcessWithParentTest : public AlertDocumentTest {
 protected:
  // A child and its parent in the private cache; 0 leaves a start time out.
  void AddPair(uint32_t child, uint32_t parent, uint64_t child_start, uint64_t parent_start) {
    RecordFacts parent_facts;
    parent_facts.pid = parent;
    // A pid without a record, different from both child and parent, so a mixed-up "ppid" shows in
    // the parent map.
    parent_facts.ppid = parent + 1;
    parent_facts.creationTime = parent_start;
    parent_facts.path = u"C:\\Windows\\explorer.exe";
    parent_facts.name = u"explorer.exe";
    parent_facts.commandLine = u"C:\\Windows\\explorer.exe";
    parent_facts.args = {u"C:\\Windows\\explorer.exe"};
    AddRecord(parent_facts);
    RecordFacts child_facts;
    child_facts.pid = child;
    child_facts.ppid = parent;
    child_facts.creationTime = child_start;
    child_facts.path = u"C:\\Tools\\worker.exe";
    child_facts.name = u"worker.exe";
    child_facts.commandLine = u"worker.exe --run";
    child_facts.args = {u"worker.exe", u"--run"};
    AddRecord(child_facts);
  }
};

TEST_F(ProcessWithParentTest, TheParentIsKeptOnlyWhenItProvablyStartedNoLaterThanTheChild) {
  // One hour before the manual clock, plus 500 ns, which FileTimeAt turns into 5 steps of 100 ns.
  const uint64_t child_start = FileTimeAt(kClockStartSeconds - 3600, 500);
  struct Case {
    const char* name;
    uint64_t childStart;
    uint64_t parentStart;
    bool keepsParent;
  };
  // The boundary is one 100 ns step: an equal start keeps the parent, a start one step later drops
  // it. An unknown start on either side also drops it, since the order cannot be proved.
  const Case cases[] = {
      {"parent started earlier", child_start, child_start - 10000000ULL, true},
      {"same instant", child_start, child_start, true},
      {"parent started one tick later (pid reused)", child_start, child_start + 1, false},
      {"parent started a second later", child_start, child_start + 10000000ULL, false},
      {"child start unknown", 0, child_start, false},
      {"parent start unknown", child_start, 0, false},
  };
  // The cases share one cache, so each takes its own pids: the first uses +100 and +101 with +102
  // as the grandparent, the next starts at +110.
  uint32_t next = kRecordPidBase + 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t child = next;
    const uint32_t parent = next + 1;
    next += 10;
    AddPair(child, parent, c.childStart, c.parentStart);

    Quorvel::QuorvelMap process;
    // New for each case, because facts left from an earlier lookup would stay present and could
    // hide a missing one.
    AlertProcessInfo info;
    AlertBuilder::AddProcessWithParent(process, info, child, false, kNoWait);
    int64_t pid = 0;
    ASSERT_EQ(process.GetS64("pid", pid), kStatusSuccess);
    EXPECT_EQ(pid, static_cast<int64_t>(child));
    uint64_t ppid = 0;
    // Expected in each case: a rejected parent costs only its details, not the child's record of
    // the parent pid.
    ASSERT_EQ(process.GetU64("ppid", ppid), kStatusSuccess);
    EXPECT_EQ(ppid, parent);
    EXPECT_EQ(TextAt(process, "name"), "worker.exe");

    Quorvel::QuorvelMap parent_map;
    ASSERT_EQ(process.GetMap("parent", parent_map), kStatusSuccess);
    if (c.keepsParent) {
      EXPECT_EQ(TextAt(parent_map, "name"), "explorer.exe");
      EXPECT_EQ(TextAt(parent_map, "executable"), "C:\\Windows\\explorer.exe");
      ASSERT_EQ(parent_map.GetS64("pid", pid), kStatusSuccess);
      EXPECT_EQ(pid, static_cast<int64_t>(parent));
      ASSERT_EQ(parent_map.GetU64("ppid", ppid), kStatusSuccess);
      EXPECT_EQ(ppid, parent + 1u);
      // One level only, and no main-process groups in a parent map.
      EXPECT_FALSE(parent_map.HasKey("parent"));
      EXPECT_FALSE(parent_map.HasKey("pe"));
      EXPECT_EQ(TextAt(parent_map, "Ext.token.user"), "<none>");
    } else {
      // Comparing the whole JSON proves that nothing but the pid is left. In the third case the
      // parent is kRecordPidBase + 121, so the text is {"pid":2147418233}.
      EXPECT_EQ(parent_map.ToJsonString(), "{\"pid\":" + std::to_string(parent) + "}");
      // The unsigned parent pid, as the lookup gave it.
      uint64_t unsigned_pid = 0;
      EXPECT_EQ(parent_map.GetU64("pid", unsigned_pid), kStatusSuccess);
      EXPECT_EQ(unsigned_pid, parent);
    }
  }
}

TEST_F(ProcessWithParentTest, AProcessWithoutAKnownParentGetsNoParentMap) {
  // Nothing in the cache and no live process: only the pid is known.
  const uint32_t ghost = kRecordPidBase + 900;
  Quorvel::QuorvelMap process;
  AlertProcessInfo info;
  AlertBuilder::AddProcessWithParent(process, info, ghost, false, kNoWait);
  int64_t pid = 0;
  ASSERT_EQ(process.GetS64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, static_cast<int64_t>(ghost));
  EXPECT_FALSE(process.HasKey("ppid"));
  EXPECT_FALSE(info.ppid.Has());
  // What the process fields lay for a main map without a parent pid.
  Quorvel::QuorvelMap parent_map;
  // Both outcomes pass: no "parent" at all, or one that names no pid.
  if (process.GetMap("parent", parent_map) == kStatusSuccess) {
    EXPECT_FALSE(parent_map.HasKey("pid"));
  }
}

// The live facts of a real child, whose parent is this test process: both
// start times are read from the system, and the parent is kept whole.
TEST_F(ProcessWithParentTest, ARealChildGetsItsLiveFactsAndThisProcessAsItsParent) {
  tktest::SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  // Until the child has executed the program, its /proc entry still describes a copy of this test
  // process, and the name expected below would be wrong.
  ASSERT_TRUE(tktest::WaitUntilRunsSleep(child.pid())) << "the child never ran sleep";

  Quorvel::QuorvelMap process;
  AlertProcessInfo info;
  AlertBuilder::AddProcessWithParent(process, info, child.pid(), false, kNoWait);
  EXPECT_EQ(TextAt(process, "name"), "sleep");
  // Real start times vary from run to run, so only their presence is tested.
  EXPECT_NE(TextAt(process, "start"), "<none>");
  int64_t pid = 0;
  ASSERT_EQ(process.GetS64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, static_cast<int64_t>(child.pid()));
  uint64_t ppid = 0;
  ASSERT_EQ(process.GetU64("ppid", ppid), kStatusSuccess);
  EXPECT_EQ(ppid, static_cast<uint64_t>(getpid()));

  Quorvel::QuorvelMap parent_map;
  ASSERT_EQ(process.GetMap("parent", parent_map), kStatusSuccess);
  ASSERT_EQ(parent_map.GetS64("pid", pid), kStatusSuccess) << parent_map.ToJsonString();
  EXPECT_EQ(pid, static_cast<int64_t>(getpid()));
  EXPECT_NE(TextAt(parent_map, "executable"), "<none>") << parent_map.ToJsonString();
  // Read from the running binary, so the expectation holds whatever the test program is called.
  EXPECT_EQ(TextAt(parent_map, "name"),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_NE(TextAt(parent_map, "start"), "<none>");
  EXPECT_FALSE(parent_map.HasKey("parent"));
}

}  // namespace
