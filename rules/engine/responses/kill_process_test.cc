#include "rules/engine/responses/kill_process.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "platform/process/process_test_util.h"
#include "rules/engine/responses/response_test_util.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace ResponseActions {
namespace {

using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using Events::Cache::ProcessCacheType;

using tktest::AlertNaming;
using tktest::CreationTime;
using tktest::Running;

// One "Responses" entry as read back from the alert.
struct Response {
  std::string action;
  std::string name;
  uint64_t pid = 0;
  std::string entityId;
  std::string message;
  int64_t result = 1;
  bool hasTimestamp = false;
};

std::vector<Response> Responses(const Quorvel::QuorvelMap& alert) {
  std::vector<Response> out;
  uint64_t count = 0;
  if (alert.GetVectorSize("Responses", count) != kStatusSuccess) return out;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    EXPECT_EQ(alert.GetMapAt("Responses", i, entry), kStatusSuccess);
    Response r;
    EXPECT_EQ(entry.GetStringByPath("action.action", r.action), kStatusSuccess);
    EXPECT_EQ(entry.GetStringByPath("process.name", r.name), kStatusSuccess);
    EXPECT_EQ(entry.GetU64ByPath("process.pid", r.pid), kStatusSuccess);
    EXPECT_EQ(entry.GetStringByPath("process.entity_id", r.entityId), kStatusSuccess);
    EXPECT_EQ(entry.GetString("message", r.message), kStatusSuccess);
    EXPECT_EQ(entry.GetS64("result", r.result), kStatusSuccess);
    std::string timestamp;
    r.hasTimestamp =
        entry.GetString("@timestamp", timestamp) == kStatusSuccess && !timestamp.empty();
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> EntityIds(const std::vector<Response>& responses) {
  std::vector<std::string> ids;
  for (const Response& r : responses) ids.push_back(r.entityId);
  return ids;
}

// Runs one executor on a thread of its own, as the response job does, so
// that the test can drive the manual clock while the action waits on it.
class JobThread {
 public:
  JobThread(winemu::ManualClock& clock, std::function<NimboStatus()> run)
      : clock_(clock), thread_([this, run = std::move(run)] {
          tid_.store(static_cast<uint32_t>(::gettid()));
          status_.store(run());
          done_.store(true);
        }) {}
  // A job that a failed assertion left waiting is driven to its end.
  ~JobThread() {
    if (!done_.load()) {
      tktest::ClockPump pump(clock_, 1000);
      (void)tktest::WaitFor([this] { return done_.load(); }, std::chrono::seconds(60));
    }
    thread_.join();
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  bool done() const { return done_.load(); }
  NimboStatus status() const { return status_.load(); }
  bool WaitDone() {
    return tktest::WaitFor([this] { return done(); });
  }

  // The serial of the clock wait the thread is in now, 0 for none.
  uint64_t CurrentWait() const {
    const uint32_t tid = tid_.load();
    uint64_t serial = 0;
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (tid != 0 && waiter.thread_id == tid) serial = std::max(serial, waiter.serial);
    }
    return serial;
  }
  bool InNewWait() const { return CurrentWait() > seen_; }
  void MarkWaitSeen() { seen_ = CurrentWait(); }

 private:
  winemu::ManualClock& clock_;
  std::atomic<uint32_t> tid_{0};
  std::atomic<NimboStatus> status_{kStatusUndefinedError};
  std::atomic<bool> done_{false};
  uint64_t seen_ = 0;  // test thread only
  std::thread thread_;
};

class KillProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every child is ended and reaped, whatever the test left running.
    children_.clear();
  }

  // Starts a sleeping child and enters it into the cache as a child of
  // `parent` (none when empty). The record carries what the process event
  // source records: pid, unique pid, parent unique pid, creation time, name.
  tktest::SleepingChild& Spawn(std::string& id, const std::string& parent = {}) {
    children_.push_back(std::make_unique<tktest::SleepingChild>());
    tktest::SleepingChild& child = *children_.back();
    id = NewId(child.pid());
    ProcessCachePtr record = MakeRecord(child.pid(), id, parent);
    record->SetCreationTime(CreationTime(child.pid()));
    EXPECT_EQ(cache_.AddProcess(child.pid(), record), kStatusSuccess);
    return child;
  }

  std::string NewId(uint32_t pid) {
    return "kp-" + std::to_string(::getpid()) + "-" + std::to_string(pid) + "-" +
           std::to_string(++ids_);
  }

  static ProcessCachePtr MakeRecord(uint32_t pid, const std::string& id,
                                    const std::string& parent) {
    ProcessCachePtr record = ProcessCacheType::Create();
    record->SetPid(pid);
    record->SetUniquePid(id);
    if (!parent.empty()) record->SetUniqueParentPid(parent);
    record->SetProcessName(u"sleep");
    return record;
  }

  static std::shared_ptr<RuleAction> Action(bool tree, uint32_t state = 0) {
    auto entry = std::make_shared<Quorvel::QuorvelMap>();
    const std::string json = std::string(R"({"action":"kill_process","tree":)") +
                             (tree ? "true" : "false") + R"(,"state":)" + std::to_string(state) +
                             R"(,"field":"process.entity_id","note":"from the rule"})";
    EXPECT_EQ(entry->FromJson(json, 0), kStatusSuccess);
    auto action = std::make_shared<RuleAction>();
    EXPECT_EQ(ParseRuleAction(*action, entry), kStatusSuccess);
    return action;
  }

  NimboStatus Kill(const std::shared_ptr<Quorvel::QuorvelMap>& alert, uint32_t state = 0,
                   bool production = true) {
    auto a = alert;
    return KillProcessExecutor(cache_).Execute(Action(false, state), a, killed_, production);
  }

  std::unique_ptr<JobThread> StartTree(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                       std::shared_ptr<KilledProcessSet> killed) {
    return std::make_unique<JobThread>(clock_.clock(), [this, alert, killed]() mutable {
      auto a = alert;
      return KillProcessTreeExecutor(cache_).Execute(Action(true), a, killed, true);
    });
  }

  // Moves the clock one wait step on, once every job that still runs has
  // begun a wait it had not begun at the last step.
  bool Step(const std::vector<JobThread*>& jobs) {
    const bool waiting = tktest::WaitFor([&] {
      return std::all_of(jobs.begin(), jobs.end(),
                         [](JobThread* job) { return job->done() || job->InNewWait(); });
    });
    if (!waiting) return false;
    for (JobThread* job : jobs) job->MarkWaitSeen();
    clock_->Advance(kKillTreeWaitStepMs);
    return true;
  }

  // Steps until the job ends; the number of steps it took, -1 when it did
  // not end.
  int StepToEnd(JobThread& job) {
    for (int steps = 0; steps <= 70; ++steps) {
      if (!tktest::WaitFor([&] { return job.done() || job.InNewWait(); })) return -1;
      if (job.done()) return steps;
      if (!Step({&job})) return -1;
    }
    return -1;
  }

  // Declared first: the cache and the jobs read it.
  winemu::ScopedManualClock clock_;
  ProcessCache cache_;
  std::shared_ptr<KilledProcessSet> killed_ = std::make_shared<KilledProcessSet>();
  std::vector<std::unique_ptr<tktest::SleepingChild>> children_;
  uint64_t ids_ = 0;
};

TEST_F(KillProcessTest, KillsOnlyTheNamedProcessAndOnlyOncePerJob) {
  std::string root, kid;
  tktest::SleepingChild& root_child = Spawn(root);
  tktest::SleepingChild& kid_child = Spawn(kid, root);
  auto alert = AlertNaming({root, kid});

  ASSERT_EQ(Kill(alert, 1), kStatusSuccess);
  EXPECT_TRUE(kid_child.WaitForState('Z'));
  EXPECT_TRUE(Running(root_child)) << "the parent is no target of a single kill";
  std::vector<Response> responses = Responses(*alert);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].action, "kill_process");
  EXPECT_EQ(responses[0].name, "sleep");
  EXPECT_EQ(responses[0].pid, kid_child.pid());
  EXPECT_EQ(responses[0].entityId, kid);
  EXPECT_EQ(responses[0].message, "Success");
  EXPECT_EQ(responses[0].result, 0);
  EXPECT_TRUE(responses[0].hasTimestamp);
  EXPECT_TRUE(killed_->Contains(kid));

  // The entry carries a copy of the rule's own entry, keys it does not
  // interpret included.
  Quorvel::QuorvelMap first;
  ASSERT_EQ(alert->GetMapAt("Responses", 0, first), kStatusSuccess);
  std::string note;
  EXPECT_EQ(first.GetStringByPath("action.note", note), kStatusSuccess);
  EXPECT_EQ(note, "from the rule");

  tktest::LogCapture log(kLogInfo);
  EXPECT_EQ(Kill(alert, 1), kStatusProcessWasAlreadyKilled);
  EXPECT_EQ(log.Count(kLogInfo, "UniquePid " + kid + " was already killed"), 1u);
  responses = Responses(*alert);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].entityId, kid);
  EXPECT_EQ(responses[1].message, "Process was already killed");
  EXPECT_EQ(responses[1].result, 0);
}

TEST_F(KillProcessTest, LookupFailuresLeaveNoEntry) {
  std::string kept;
  tktest::SleepingChild& kept_child = Spawn(kept);

  // An id the cache does not know, an event past the end of "Events" (the
  // id stays empty), and a pid that now belongs to a newer process.
  auto alert = AlertNaming({"kp-never-seen-" + std::to_string(::getpid())});
  EXPECT_EQ(Kill(alert, 0), kStatusNotFound);
  EXPECT_EQ(Kill(alert, 5), kStatusNotFound);

  const std::string older = NewId(kept_child.pid());
  // The older record under the pid is retired when the newer one is added;
  // its tree node keeps the pid.
  ProcessCache reused;
  ASSERT_EQ(reused.AddProcess(kept_child.pid(), MakeRecord(kept_child.pid(), older, {})),
            kStatusSuccess);
  ProcessCachePtr newer = MakeRecord(kept_child.pid(), NewId(kept_child.pid()), {});
  newer->SetCreationTime(CreationTime(kept_child.pid()));
  ASSERT_EQ(reused.AddProcess(kept_child.pid(), newer), kStatusSuccess);
  EXPECT_EQ(KillProcessByEntityId(reused, older, Action(false), alert, killed_), kStatusNotFound);

  EXPECT_TRUE(Responses(*alert).empty());
  EXPECT_FALSE(alert->HasKey("Responses"));
  EXPECT_TRUE(Running(kept_child));
}

// Every refused attempt has its entry; none of them terminates anything.
TEST_F(KillProcessTest, RefusedAttemptsAreRecorded) {
  std::string id;
  tktest::SleepingChild& child = Spawn(id);
  const uint64_t creation = CreationTime(child.pid());

  struct Case {
    const char* name;
    std::function<ProcessCachePtr()> record;
    NimboStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"no record", [] { return ProcessCachePtr(); }, kStatusInvalidParameter, "Invalid parameter"},
      {"this program",
       [&] {
         auto r = MakeRecord(winemu::GetCurrentProcessId(), NewId(0), {});
         r->SetCreationTime(creation);
         return r;
       },
       kStatusFailedToKillProcess, "Failed to kill process"},
      {"no creation time", [&] { return MakeRecord(child.pid(), NewId(child.pid()), {}); },
       kStatusInvalidParameter, "Invalid parameter"},
      {"another image",
       [&] {
         auto r = MakeRecord(child.pid(), NewId(child.pid()), {});
         r->SetProcessName(u"sleeper");
         r->SetCreationTime(creation);
         return r;
       },
       kStatusThereWasANameMismatch, nullptr},
      {"another start second",
       [&] {
         auto r = MakeRecord(child.pid(), NewId(child.pid()), {});
         r->SetCreationTime(creation + 20000000ull);
         return r;
       },
       kStatusTimestampMismatch, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alert = AlertNaming({});
    ProcessCachePtr record = c.record();
    EXPECT_EQ(KillCachedProcess(record, Action(false), alert, killed_), c.status);
    const std::vector<Response> responses = Responses(*alert);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].message, c.message ? c.message : NimboStatusToString(c.status));
    EXPECT_EQ(responses[0].result, c.status);
    if (record == nullptr) {
      EXPECT_EQ(responses[0].name, "");
      EXPECT_EQ(responses[0].pid, 0u);
      EXPECT_EQ(responses[0].entityId, "");
    } else {
      EXPECT_EQ(responses[0].pid, record->GetPid());
      EXPECT_EQ(responses[0].entityId, record->GetUniquePid());
      EXPECT_FALSE(killed_->Contains(record->GetUniquePid()));
    }
  }
  EXPECT_TRUE(Running(child));
}

// A process that still runs when the terminate's 5-second wait ends has not
// been killed: its entry says so, it stays out of the killed set, and a later
// action of the same job tries again.
TEST_F(KillProcessTest, AProcessThatOutlivesTheWaitIsNotKilled) {
  std::string id;
  tktest::SleepingChild& child = Spawn(id);
  auto alert = AlertNaming({id});
  {
    // The signal is refused as Linux refuses it for a process that is
    // already ending, so the terminate waits for an end that never comes.
    winemu::ScopedApiFault refuse("TerminateProcess", std::to_string(child.pid()),
                                  winemu::ERROR_ACCESS_DENIED);
    JobThread job(clock_.clock(), [&] { return Kill(alert); });
    tktest::ClockPump pump(clock_.clock(), 100);
    ASSERT_TRUE(job.WaitDone());
    EXPECT_EQ(job.status(), kStatusProcessStillActiveAfterTermination);
  }
  EXPECT_TRUE(Running(child));
  EXPECT_FALSE(killed_->Contains(id));
  std::vector<Response> responses = Responses(*alert);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].message, "Process still active after termination");
  EXPECT_EQ(responses[0].result, kStatusProcessStillActiveAfterTermination);

  ASSERT_EQ(Kill(alert), kStatusSuccess);
  EXPECT_TRUE(child.WaitForState('Z'));
  responses = Responses(*alert);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].message, "Success");
}

TEST_F(KillProcessTest, DiagnosticJobsTouchNothing) {
  std::string id;
  tktest::SleepingChild& child = Spawn(id);
  auto alert = AlertNaming({id});
  const std::string before = alert->ToJsonString();
  EXPECT_EQ(Kill(alert, 0, false), kStatusSuccess);
  auto a = alert;
  EXPECT_EQ(KillProcessTreeExecutor(cache_).Execute(Action(true), a, killed_, false),
            kStatusSuccess);
  EXPECT_EQ(alert->ToJsonString(), before);
  EXPECT_TRUE(Running(child));
}

TEST_F(KillProcessTest, KillTreeEndsTheWholeTreeAndNothingElse) {
  std::string root, a, b, grandkid, stranger, strangers_kid;
  tktest::SleepingChild& root_child = Spawn(root);
  tktest::SleepingChild& a_child = Spawn(a, root);
  tktest::SleepingChild& b_child = Spawn(b, root);
  tktest::SleepingChild& grand_child = Spawn(grandkid, a);
  tktest::SleepingChild& stranger_child = Spawn(stranger);
  tktest::SleepingChild& strangers_kid_child = Spawn(strangers_kid, stranger);
  auto alert = AlertNaming({root});

  auto job = StartTree(alert, killed_);
  for (tktest::SleepingChild* c : {&root_child, &a_child, &b_child, &grand_child}) {
    EXPECT_TRUE(c->WaitForState('Z')) << c->pid();
  }
  // The last kill came before the first step; the watch ends at the first
  // check more than 5 s after it.
  EXPECT_EQ(StepToEnd(*job), 6);
  EXPECT_EQ(job->status(), kStatusSuccess);
  EXPECT_TRUE(Running(stranger_child));
  EXPECT_TRUE(Running(strangers_kid_child));

  const std::vector<Response> responses = Responses(*alert);
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].entityId, root) << "the root first";
  std::vector<std::string> ids = EntityIds(responses);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {root, a, b, grandkid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  for (const Response& r : responses) {
    EXPECT_EQ(r.message, "Success");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.action, "kill_process");
  }
}

// A child that starts while the watch still runs is killed and keeps the
// watch going; once 5 quiet seconds have passed, a new child is left alone.
TEST_F(KillProcessTest, KillTreeWatchesForChildrenUntilQuiet) {
  std::string root;
  tktest::SleepingChild& root_child = Spawn(root);
  auto alert = AlertNaming({root});
  auto job = StartTree(alert, killed_);
  ASSERT_TRUE(root_child.WaitForState('Z'));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Step({job.get()}));

  // 3 s after the root's kill.
  std::string late;
  tktest::SleepingChild& late_child = Spawn(late, root);
  EXPECT_TRUE(late_child.WaitForState('Z'));
  EXPECT_EQ(StepToEnd(*job), 6) << "the late kill restarted the quiet time";
  EXPECT_EQ(job->status(), kStatusSuccess);

  // 7 s after the last kill.
  clock_->Advance(kKillTreeWaitStepMs);
  std::string too_late;
  tktest::SleepingChild& too_late_child = Spawn(too_late, late);
  EXPECT_TRUE(Running(too_late_child));
  EXPECT_EQ(EntityIds(Responses(*alert)), (std::vector<std::string>{root, late}));
}

// The processes that ended before or during a watch are kept past their
// retention while it lasts; once it has ended they have a fresh retention,
// so the late events of the tree still find them.
TEST_F(KillProcessTest, AKillTreeWatchGivesRetiredProcessesAFreshRetentionWhenItEnds) {
  constexpr uint32_t kGonePid = 4194400;  // above every pid the host gives
  ASSERT_EQ(cache_.AddProcess(kGonePid, MakeRecord(kGonePid, NewId(kGonePid), {})), kStatusSuccess);
  ASSERT_EQ(cache_.RetireProcess(kGonePid), kStatusSuccess);
  std::string root;
  tktest::SleepingChild& root_child = Spawn(root);
  auto alert = AlertNaming({root});
  auto job = StartTree(alert, killed_);
  ASSERT_TRUE(root_child.WaitForState('Z'));
  ASSERT_TRUE(tktest::WaitFor([&] { return job->done() || job->InNewWait(); }));
  // The watch outlasts the retention and ends quiet.
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000 + 1);
  ASSERT_TRUE(job->WaitDone());
  EXPECT_EQ(job->status(), kStatusSuccess);
  ProcessCachePtr gone;
  EXPECT_EQ(cache_.GetProcess(kGonePid, gone, Events::Cache::kIncludeRetired), kStatusSuccess);
  cache_.CheckMissedTerminations();
  EXPECT_EQ(cache_.GetProcess(kGonePid, gone, Events::Cache::kIncludeRetired), kStatusSuccess)
      << "the sweep keeps what the refresh renewed";
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000 + 1);
  EXPECT_NE(cache_.GetProcess(kGonePid, gone, Events::Cache::kIncludeRetired), kStatusSuccess);
}

// Children that keep coming keep the watch going, but not past 60 s after
// the initial report.
TEST_F(KillProcessTest, KillTreeWatchEndsAtTheCap) {
  std::string root;
  tktest::SleepingChild& root_child = Spawn(root);
  auto alert = AlertNaming({root});
  auto job = StartTree(alert, killed_);
  ASSERT_TRUE(root_child.WaitForState('Z'));
  std::string parent = root;
  size_t kills = 1;
  for (int step = 1; step < 60; ++step) {
    ASSERT_TRUE(Step({job.get()}));
    if (step % 4 != 0) continue;
    std::string kid;
    tktest::SleepingChild& kid_child = Spawn(kid, parent);
    ASSERT_TRUE(kid_child.WaitForState('Z')) << step;
    ++kills;
    parent = kid;
  }
  ASSERT_FALSE(job->done()) << "4 s between kills never let the watch go quiet";
  EXPECT_EQ(StepToEnd(*job), 1);
  EXPECT_EQ(job->status(), kStatusSuccess);
  EXPECT_EQ(Responses(*alert).size(), kills);

  std::string after;
  tktest::SleepingChild& after_child = Spawn(after, parent);
  EXPECT_TRUE(Running(after_child));
}

// A tree in which nothing could be taken up is not watched; a root the
// process tree does not know, or an event that is not there, kills nothing.
TEST_F(KillProcessTest, KillTreeThatCannotStart) {
  std::string kept;
  tktest::SleepingChild& kept_child = Spawn(kept);
  struct Case {
    const char* name;
    std::vector<std::string> events;
    uint32_t state;
    NimboStatus status;
  };
  const Case cases[] = {
      {"unknown root", {"kp-gone-" + std::to_string(::getpid())}, 0, kStatusNotFound},
      {"event past the end", {kept}, 1, kStatusOutOfRange},
      {"no Events", {}, 0, kStatusNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alert = c.events.empty() ? std::make_shared<Quorvel::QuorvelMap>() : AlertNaming(c.events);
    auto a = alert;
    EXPECT_EQ(KillProcessTreeExecutor(cache_).Execute(Action(true, c.state), a, killed_, true),
              c.status);
    EXPECT_FALSE(alert->HasKey("Responses"));
  }
  EXPECT_TRUE(Running(kept_child));

  // The root's record has gone (its node stays): nothing to take up, so
  // the run returns at once, without waiting on the clock.
  ProcessCache cache;
  const std::string ghost = NewId(kept_child.pid());
  ASSERT_EQ(cache.AddProcess(kept_child.pid(), MakeRecord(kept_child.pid(), ghost, {})),
            kStatusSuccess);
  ASSERT_EQ(cache.RetireProcess(kept_child.pid()), kStatusSuccess);
  clock_->Advance(ProcessCache::kRetiredRetentionSeconds * 1000 + 1);
  auto alert = AlertNaming({ghost});
  auto a = alert;
  EXPECT_EQ(KillProcessTreeExecutor(cache).Execute(Action(true), a, killed_, true), kStatusSuccess);
  EXPECT_FALSE(alert->HasKey("Responses"));
  EXPECT_TRUE(Running(kept_child));
}

TEST_F(KillProcessTest, KillTreeAfterTheRootWasKilledByTheSameJob) {
  std::string root, kid;
  tktest::SleepingChild& root_child = Spawn(root);
  tktest::SleepingChild& kid_child = Spawn(kid, root);
  auto alert = AlertNaming({root});
  ASSERT_EQ(Kill(alert), kStatusSuccess);
  ASSERT_TRUE(root_child.WaitForState('Z'));
  EXPECT_TRUE(Running(kid_child));

  auto job = StartTree(alert, killed_);
  EXPECT_TRUE(kid_child.WaitForState('Z'));
  EXPECT_EQ(StepToEnd(*job), 6);
  EXPECT_EQ(job->status(), kStatusSuccess);
  const std::vector<Response> responses = Responses(*alert);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].entityId, root);
  EXPECT_EQ(responses[0].message, "Success");
  EXPECT_EQ(responses[1].entityId, root);
  EXPECT_EQ(responses[1].message, "Process was already killed");
  EXPECT_EQ(responses[1].result, 0);
  EXPECT_EQ(responses[2].entityId, kid);
  EXPECT_EQ(responses[2].message, "Success");
}

// Two jobs run a kill tree for the same root. The first to finish removes
// only its own observer: a child that starts afterwards is still killed by
// the other run.
TEST_F(KillProcessTest, TwoRunsForOneRootKeepTheirOwnObservers) {
  std::string root;
  tktest::SleepingChild& root_child = Spawn(root);
  auto first_alert = AlertNaming({root});
  auto second_alert = AlertNaming({root});

  auto first = StartTree(first_alert, std::make_shared<KilledProcessSet>());
  ASSERT_TRUE(root_child.WaitForState('Z'));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Step({first.get()}));
  // The second run's initial report takes the root up again (its own job
  // has not killed it); its attempt restarts its quiet time.
  auto second = StartTree(second_alert, std::make_shared<KilledProcessSet>());
  for (int steps = 0; steps < 10; ++steps) {
    ASSERT_TRUE(tktest::WaitFor(
        [&] { return first->done() || (first->InNewWait() && second->InNewWait()); }));
    if (first->done()) break;
    ASSERT_TRUE(Step({first.get(), second.get()}));
  }
  ASSERT_TRUE(first->done());
  EXPECT_EQ(first->status(), kStatusSuccess);
  ASSERT_FALSE(second->done());

  std::string kid;
  tktest::SleepingChild& kid_child = Spawn(kid, root);
  EXPECT_TRUE(kid_child.WaitForState('Z'));
  EXPECT_GT(StepToEnd(*second), 0);
  EXPECT_EQ(second->status(), kStatusSuccess);
  EXPECT_EQ(EntityIds(Responses(*first_alert)), (std::vector<std::string>{root}));
  EXPECT_EQ(EntityIds(Responses(*second_alert)), (std::vector<std::string>{root, kid}));
}

TEST(KillTreeObserverNameTest, EveryRunHasItsOwnName) {
  const std::string a = MakeKillTreeObserverName("root");
  const std::string b = MakeKillTreeObserverName("root");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("KillProcessTree_root_", 0), 0u);
}

}  // namespace
}  // namespace ResponseActions
