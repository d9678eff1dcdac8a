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
  std::vector<bool> flags;
};

AlertPopulator Step(Trail& trail, char mark, NimboStatus result) {
  return [&trail, mark, result](std::shared_ptr<Quorvel::QuorvelMap>&, bool production) {
    trail.ran.push_back(mark);
    trail.flags.push_back(production);
    return result;
  };
}

AlertCheck Check(Trail& trail, char mark, bool result) {
  return [&trail, mark, result](std::shared_ptr<Quorvel::QuorvelMap>&, bool production) {
    trail.ran.push_back(mark);
    trail.flags.push_back(production);
    return result;
  };
}

TEST_F(BuilderTest, BuildsRunPopulatorsThenChecksAndStopAtTheFirstFailure) {
  struct Entry {
    char mark;  // '-' for an entry without a function
    bool isCheck;
    NimboStatus populatorResult;
    bool checkResult;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    NimboStatus expected;
    std::string ran;
  };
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
      std::shared_ptr<Quorvel::QuorvelMap> document;
      const NimboStatus status = production ? builder.BuildProductionAlert(document)
                                            : builder.BuildDiagnosticAlert(document);
      EXPECT_EQ(status, c.expected);
      EXPECT_EQ(trail.ran, c.ran);
      EXPECT_EQ(trail.flags, std::vector<bool>(c.ran.size(), production));

      // The base and the stamps are laid before anything runs, failed
      // build or not.
      ASSERT_TRUE(document);
      EXPECT_EQ(TextAt(*document, "event.kind"), "alert");
      EXPECT_EQ(TextAt(*document, "rule.ruleset"), production ? "production" : "diagnostic");
      EXPECT_EQ(TextAt(*document, "@timestamp"), "2026-01-01T00:00:00.000Z");
      EXPECT_EQ(TextAt(*document, "event.created"), "2026-01-01T00:00:00.000Z");
      EXPECT_EQ(TextAt(*document, "event.id").size(), 24u);
      EXPECT_EQ(TextAt(*document, "event.outcome"), "success");
    }
  }
}

TEST_F(BuilderTest, ABuildFillsTheCallersDocumentAndEveryBuildGetsItsOwnId) {
  AlertBuilder builder;
  builder.AddPopulator([](std::shared_ptr<Quorvel::QuorvelMap>& document, bool) {
    return document->SetString("message", "seen");
  });
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(document->SetString("kept", "yes"), kStatusSuccess);
  const Quorvel::QuorvelMap* const given = document.get();
  ASSERT_EQ(builder.BuildProductionAlert(document), kStatusSuccess);
  EXPECT_EQ(document.get(), given);
  EXPECT_EQ(TextAt(*document, "kept"), "yes");
  EXPECT_EQ(TextAt(*document, "message"), "seen");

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
  ASSERT_EQ(AlertDetails::SetEventOutcome(true, document), kStatusSuccess);
  EXPECT_EQ(document->ToJsonString(), R"({"event":{"outcome":"success"}})");

  auto odd = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(odd->SetString("event", "text"), kStatusSuccess);
  EXPECT_EQ(AlertDetails::SetEventOutcome(true, odd), kStatusInvalidType);
  EXPECT_EQ(odd->ToJsonString(), R"({"event":"text"})");
}

// ---- the process-with-parent writer -----------------------------------------

class ProcessWithParentTest : public AlertDocumentTest {
 protected:
  // A child and its parent in the private cache; 0 leaves a start time out.
  void AddPair(uint32_t child, uint32_t parent, uint64_t childStart, uint64_t parentStart) {
    RecordFacts parentFacts;
    parentFacts.pid = parent;
    parentFacts.ppid = parent + 1;
    parentFacts.creationTime = parentStart;
    parentFacts.path = u"C:\\Windows\\explorer.exe";
    parentFacts.name = u"explorer.exe";
    parentFacts.commandLine = u"C:\\Windows\\explorer.exe";
    parentFacts.args = {u"C:\\Windows\\explorer.exe"};
    AddRecord(parentFacts);
    RecordFacts childFacts;
    childFacts.pid = child;
    childFacts.ppid = parent;
    childFacts.creationTime = childStart;
    childFacts.path = u"C:\\Tools\\worker.exe";
    childFacts.name = u"worker.exe";
    childFacts.commandLine = u"worker.exe --run";
    childFacts.args = {u"worker.exe", u"--run"};
    AddRecord(childFacts);
  }
};

TEST_F(ProcessWithParentTest, TheParentIsKeptOnlyWhenItProvablyStartedNoLaterThanTheChild) {
  const uint64_t childStart = FileTimeAt(kClockStartSeconds - 3600, 500);
  struct Case {
    const char* name;
    uint64_t childStart;
    uint64_t parentStart;
    bool keepsParent;
  };
  const Case cases[] = {
      {"parent started earlier", childStart, childStart - 10000000ULL, true},
      {"same instant", childStart, childStart, true},
      {"parent started one tick later (pid reused)", childStart, childStart + 1, false},
      {"parent started a second later", childStart, childStart + 10000000ULL, false},
      {"child start unknown", 0, childStart, false},
      {"parent start unknown", childStart, 0, false},
  };
  uint32_t next = kRecordPidBase + 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t child = next;
    const uint32_t parent = next + 1;
    next += 10;
    AddPair(child, parent, c.childStart, c.parentStart);

    Quorvel::QuorvelMap process;
    AlertProcessInfo info;
    AlertBuilder::AddProcessWithParent(process, info, child, false, kNoWait);
    int64_t pid = 0;
    ASSERT_EQ(process.GetS64("pid", pid), kStatusSuccess);
    EXPECT_EQ(pid, static_cast<int64_t>(child));
    uint64_t ppid = 0;
    ASSERT_EQ(process.GetU64("ppid", ppid), kStatusSuccess);
    EXPECT_EQ(ppid, parent);
    EXPECT_EQ(TextAt(process, "name"), "worker.exe");

    Quorvel::QuorvelMap parentMap;
    ASSERT_EQ(process.GetMap("parent", parentMap), kStatusSuccess);
    if (c.keepsParent) {
      EXPECT_EQ(TextAt(parentMap, "name"), "explorer.exe");
      EXPECT_EQ(TextAt(parentMap, "executable"), "C:\\Windows\\explorer.exe");
      ASSERT_EQ(parentMap.GetS64("pid", pid), kStatusSuccess);
      EXPECT_EQ(pid, static_cast<int64_t>(parent));
      ASSERT_EQ(parentMap.GetU64("ppid", ppid), kStatusSuccess);
      EXPECT_EQ(ppid, parent + 1u);
      // One level only, and no main-process groups in a parent map.
      EXPECT_FALSE(parentMap.HasKey("parent"));
      EXPECT_FALSE(parentMap.HasKey("pe"));
      EXPECT_EQ(TextAt(parentMap, "Ext.token.user"), "<none>");
    } else {
      EXPECT_EQ(parentMap.ToJsonString(), "{\"pid\":" + std::to_string(parent) + "}");
      // The unsigned parent pid, as the lookup gave it.
      uint64_t unsignedPid = 0;
      EXPECT_EQ(parentMap.GetU64("pid", unsignedPid), kStatusSuccess);
      EXPECT_EQ(unsignedPid, parent);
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
  Quorvel::QuorvelMap parentMap;
  if (process.GetMap("parent", parentMap) == kStatusSuccess) {
    EXPECT_FALSE(parentMap.HasKey("pid"));
  }
}

// The live facts of a real child, whose parent is this test process: both
// start times are read from the system, and the parent is kept whole.
TEST_F(ProcessWithParentTest, ARealChildGetsItsLiveFactsAndThisProcessAsItsParent) {
  tktest::SpawnedSleeper child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(tktest::WaitUntilRunsSleep(child.pid())) << "the child never ran sleep";

  Quorvel::QuorvelMap process;
  AlertProcessInfo info;
  AlertBuilder::AddProcessWithParent(process, info, child.pid(), false, kNoWait);
  EXPECT_EQ(TextAt(process, "name"), "sleep");
  EXPECT_NE(TextAt(process, "start"), "<none>");
  int64_t pid = 0;
  ASSERT_EQ(process.GetS64("pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, static_cast<int64_t>(child.pid()));
  uint64_t ppid = 0;
  ASSERT_EQ(process.GetU64("ppid", ppid), kStatusSuccess);
  EXPECT_EQ(ppid, static_cast<uint64_t>(getpid()));

  Quorvel::QuorvelMap parentMap;
  ASSERT_EQ(process.GetMap("parent", parentMap), kStatusSuccess);
  ASSERT_EQ(parentMap.GetS64("pid", pid), kStatusSuccess) << parentMap.ToJsonString();
  EXPECT_EQ(pid, static_cast<int64_t>(getpid()));
  EXPECT_NE(TextAt(parentMap, "executable"), "<none>") << parentMap.ToJsonString();
  EXPECT_EQ(TextAt(parentMap, "name"),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_NE(TextAt(parentMap, "start"), "<none>");
  EXPECT_FALSE(parentMap.HasKey("parent"));
}

}  // namespace
