/*
 * Runs rule responses against real sleeping child processes and checks what each job leaves
 * behind: the fields it writes into its alert, the state of the child, the notifications and the
 * pool's counters. A job gets in either through StartRuleResponse on a pool or, for the
 * table-driven cases, through ExecuteRuleResponse on the test thread. In both ways its alert ends
 * in the fixture's outbox, where the test finds a copy by name. A test that holds alerts at the
 * outbox gate must open it before it stops the pool, because the stop joins threads that may be
 * waiting there.
 */
#include "rules/engine/responses/response_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "rules/common_schema/event_fields.h"
#include "rules/engine/alerts/rule_alert.h"
#include "rules/engine/responses/response_services_test_util.h"
#include "rules/engine/responses/response_test_util.h"
#include "rules/engine/responses/rollback_executor.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace ResponseActions {
namespace {

using Events::Cache::ProcessCache;
using tktest::AlertNaming;
using tktest::CachedChildren;
using tktest::MakeAction;
using tktest::Running;

// What a job wrote into the event map of its alert.
struct Verdict {
  uint64_t risk = 0;
  uint64_t severity = 0;
  std::string outcome;
};

// A field that is absent fails its expectation but does not end the test. The default of 0 or an
// empty string then stays in the result, so the caller's comparison fails as well.
Verdict VerdictOf(const Quorvel::QuorvelMap& alert) {
  Verdict v;
  EXPECT_EQ(alert.GetU64ByPath("event.risk_score", v.risk), kStatusSuccess);
  EXPECT_EQ(alert.GetU64ByPath("event.severity", v.severity), kStatusSuccess);
  EXPECT_EQ(alert.GetStringByPath("event.outcome", v.outcome), kStatusSuccess);
  return v;
}

// An alert without a "Responses" list counts as 0, which is what a job that ran no action is
// compared with.
uint64_t ResponseCount(const Quorvel::QuorvelMap& alert) {
  uint64_t count = 0;
  return alert.GetVectorSize("Responses", count) == kStatusSuccess ? count : 0;
}

// Keeps a copy of every alert sent. An alert carrying "hold" waits inside
// the send until the gate opens, so that a test can keep pool threads busy.
class Outbox {
 public:
  // Runs on pool threads and, for refused or directly executed jobs, on the test thread. The copy
  // is made between the two locked sections, so a large alert does not keep other senders or the
  // test's queries waiting.
  NimboStatus Send(Quorvel::QuorvelMap& alert) {
    bool hold = false;
    if (alert.GetBool("hold", hold) == kStatusSuccess && hold) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted under the lock before the wait, so a test that reads Held() == 1 knows a thread is
      // inside the send. The count never goes down: it is the number of alerts that reached the
      // gate, not of those still waiting.
      ++held_;
      // The wait releases the mutex, which lets Held, Count and Open work meanwhile. Once the gate
      // is open, later alerts with "hold" pass straight through: of five on two threads, two wait
      // here and the other three do not.
      opened_.wait(lock, [this] { return open_; });
    }
    auto copy = std::make_shared<Quorvel::QuorvelMap>();
    EXPECT_EQ(copy->CopyFrom(alert), kStatusSuccess);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(copy);
    return kStatusSuccess;
  }
  // The gate does not close again. All waiters are woken because several pool threads can be held
  // at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Alerts still held at the gate are not included, as they are stored only after passing it.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  // The sent alert whose "name" is `name`; null when none.
  std::shared_ptr<Quorvel::QuorvelMap> Named(const std::string& name) {
    // The first match in sending order wins and nothing is removed between cases, so names must be
    // distinct within one test. The shared pointer keeps the copy usable after the lock is
    // released.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& alert : sent_) {
      std::string value;
      if (alert->GetString("name", value) == kStatusSuccess && value == name) return alert;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  size_t held_ = 0;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
};

// The rollback feature as a test stands it in: records what it was given.
struct RollbackSeen {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> calls;  // entity id, production
};
// The record is static, so it outlives the services that write to it and carries over from one
// test to the next until it is cleared.
RollbackSeen& Seen() {
  static RollbackSeen seen;
  return seen;
}
class RecordingRollback final : public Rollback::AlertRollback {
 public:
  // Reports success without touching the process, so a rollback that gets this far counts as done.
  NimboStatus RollbackForAlert(const Events::Cache::ProcessCachePtr& process,
                               const std::shared_ptr<Quorvel::QuorvelMap>&,
                               bool production) override {
    std::lock_guard<std::mutex> lock(Seen().mutex);
    Seen().calls.emplace_back(process->GetUniquePid(), production);
    return kStatusSuccess;
  }
};
class ScopedRollbackService {
 public:
  ScopedRollbackService() {
    {
      // Calls of an earlier test or case are dropped before the new service is installed, so
      // Calls() holds only what happened within this object's lifetime.
      std::lock_guard<std::mutex> lock(Seen().mutex);
      Seen().calls.clear();
    }
    previous_ = Rollback::UseAlertRollback(std::make_shared<RecordingRollback>());
  }
  // Puts back what was installed before, so objects of this class must be destroyed in the reverse
  // order of their creation.
  ~ScopedRollbackService() { (void)Rollback::UseAlertRollback(previous_); }
  std::vector<std::pair<std::string, bool>> Calls() {
    std::lock_guard<std::mutex> lock(Seen().mutex);
    return Seen().calls;
  }

 private:
  std::shared_ptr<Rollback::AlertRollback> previous_;
};

// The test's cache and outbox, a notification count, and a thread start
// that fails when the test says so.
class JobServices final : public tktest::TestResponseServices {
 public:
  JobServices(Events::Cache::ProcessCache& cache, SendRoutine send, std::atomic<int>& notified,
              NimboStatus start_failure)
      : TestResponseServices(cache, std::move(send)),
        notified_(notified),
        start_failure_(start_failure) {}
  NimboStatus Notify(const Quorvel::QuorvelMap&, bool prevented) override {
    notified_.fetch_add(1);
    if (prevented) prevented_.fetch_add(1);
    return kStatusSuccess;
  }
  int Prevented() const { return prevented_.load(); }
  // The failure is returned before the thread is touched, so the pool sees a failed start and no
  // routine runs.
  NimboStatus StartThread(Thread& thread, ThreadRoutine routine, void* context) override {
    if (start_failure_ != kStatusSuccess) return start_failure_;
    return TestResponseServices::StartThread(thread, routine, context);
  }

 private:
  // Refers to the fixture's counter, which all services of one test share. The count of prevented
  // notifications below belongs to this object and starts at 0 with each new one.
  std::atomic<int>& notified_;
  std::atomic<int> prevented_{0};
  const NimboStatus start_failure_;
};

class ResponseJobTest : public ::testing::Test {
 protected:
  // The send routine captures the fixture and the services refer to its cache and counter, so they
  // must not outlive the fixture.
  std::shared_ptr<ResponseServices> Services(NimboStatus start_failure = kStatusSuccess) {
    return std::make_shared<JobServices>(
        cache_, [this](Quorvel::QuorvelMap& alert) { return outbox_.Send(alert); }, notified_,
        start_failure);
  }

  // A pool whose thread starts fail with `start_failure` unless it is 0.
  std::unique_ptr<RuleResponsePool> MakePool(uint32_t threads, uint32_t capacity,
                                             NimboStatus start_failure = kStatusSuccess) {
    // The pool works on the fixture's own thread list, which lets a test look at the threads and
    // see that a stop has emptied it.
    ResponsePoolOptions options;
    options.threads = threads;
    options.queueCapacity = capacity;
    options.services = Services(start_failure);
    return std::make_unique<RuleResponsePool>(list_, std::move(options));
  }

  static std::shared_ptr<RulesEngine::BehaviorRule> Rule(RulesEngine::RulesetKind kind,
                                                         RulesEngine::RuleActionList actions) {
    auto rule = std::make_shared<RulesEngine::BehaviorRule>();
    rule->name = "response test rule";
    // The actions are filed under this kind alone, so the job has to be started with the same kind
    // to run them.
    rule->actions[kind] = std::move(actions);
    return rule;
  }

  // Changes the given alert and returns the same pointer. The name is the key for Outbox::Named,
  // and "hold" is set only when the alert is to wait at the gate.
  static std::shared_ptr<Quorvel::QuorvelMap> Marked(std::shared_ptr<Quorvel::QuorvelMap> alert,
                                                     const std::string& name, bool hold = false) {
    EXPECT_EQ(alert->SetString("name", name), kStatusSuccess);
    if (hold) {
      EXPECT_EQ(alert->SetBool("hold", true), kStatusSuccess);
    }
    return alert;
  }

  size_t ListSize() {
    Mutex::SrwExclusiveGuard guard(list_->lock);
    return list_->threads.size();
  }

  // Declared first: the cache and the kill waits read it.
  winemu::ScopedManualClock clock_;
  ProcessCache cache_;
  // Declared after the cache it refers to, so the children are ended while the cache still exists.
  CachedChildren children_{cache_, "rr"};
  Outbox outbox_;
  std::atomic<int> notified_{0};
  std::shared_ptr<ResponseThreadList> list_ = std::make_shared<ResponseThreadList>();
};

TEST_F(ResponseJobTest, ProductionJobKillsOnPoolThreadAndSucceeds) {
  std::string id;
  tktest::SleepingChild& child = children_.Spawn(id);
  auto pool = MakePool(2, 4);
  // The second kill of the same process is "already killed": no failure.
  auto rule =
      Rule(RulesEngine::Production, {MakeAction("kill_process"), MakeAction("kill_process")});
  // The pool may start two threads, but a single job needs only one, which the list check further
  // down relies on.
  ASSERT_EQ(
      StartRuleResponse(*pool, rule, RulesEngine::Production, Marked(AlertNaming({id}), "kill")),
      kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Count() == 1; }));
  // A killed child stays a zombie, state Z, until its parent reaps it. The test process is that
  // parent, so the state can be observed here.
  EXPECT_TRUE(child.WaitForState('Z'));

  auto sent = outbox_.Named("kill");
  ASSERT_NE(sent, nullptr);
  const Verdict v = VerdictOf(*sent);
  EXPECT_EQ(v.risk, kRespondedRiskScore);
  EXPECT_EQ(v.severity, kRespondedRiskScore);
  EXPECT_EQ(v.outcome, "success");
  // Each of the two kills leaves an entry, including the second one, which found the process
  // already killed.
  EXPECT_EQ(ResponseCount(*sent), 2u);
  EXPECT_EQ(notified_.load(), 1);

  {
    Mutex::SrwExclusiveGuard guard(list_->lock);
    ASSERT_EQ(list_->threads.size(), 1u);
    EXPECT_EQ(list_->threads[0]->name(), "RuleResponseThread");
    EXPECT_EQ(list_->threads[0]->GetPriority(), kThreadPriorityNormal);
  }
  StopRuleResponses(*pool);
  // No wait is needed, since the stop has joined the thread and taken it off the list before it
  // returns.
  EXPECT_EQ(ListSize(), 0u);
  EXPECT_EQ(pool->ThreadCount(), 0u);
}

// One job per case, run on the test thread as a pool thread runs it.
TEST_F(ResponseJobTest, OutcomeFollowsTheActions) {
  // One row is one job. In the second row, action one names event 1, whose id is not in the cache,
  // so that kill fails; action two still kills the child of event 0. The row therefore expects
  // score 99 and "failure" together with a child that no longer runs.
  struct Case {
    // Also becomes the alert's name in the outbox, so it must be unique among the rows.
    const char* name;
    RulesEngine::RulesetKind kind;
    std::vector<std::shared_ptr<RuleAction>> actions;
    bool rollbackService;
    // Score 73 needs a production job in which every action succeeded. A failed action gives 99
    // with "failure", and a diagnostic job gives 99 even though its outcome is "success".
    Verdict expect;
    int notified;
    bool childRuns;
    std::vector<std::pair<unsigned, std::string>> logs;  // level, fragment: once each
    std::vector<bool> rollbacks;                         // production flags seen
  };
  // Event 0 names the case's child, event 1 an id the cache never saw.
  const Case cases[] = {
      {"empty production list",
       RulesEngine::Production,
       {},
       false,
       {73, 73, "success"},
       1,
       true,
       {},
       {}},
      {"a failed kill, later actions still run",
       RulesEngine::Production,
       {MakeAction("kill_process", 1), MakeAction("kill_process", 0)},
       false,
       {99, 99, "failure"},
       1,
       false,
       {},
       {}},
      {"diagnostic kills do nothing",
       RulesEngine::Diagnostic,
       {MakeAction("kill_process", 0), MakeAction("kill_process", 0, /*tree=*/true)},
       false,
       {99, 99, "success"},
       0,
       true,
       {},
       {}},
      {"no rollback service; the second rollback is skipped",
       RulesEngine::Production,
       {MakeAction("rollback", 0), MakeAction("rollback", 0)},
       false,
       {99, 99, "failure"},
       1,
       true,
       {{kLogError, "Failed to rollback event 0's process"},
        {kLogInfo, "Skipping secondary rollback action"}},
       {}},
      {"rollback past the end of Events",
       RulesEngine::Production,
       {MakeAction("rollback", 5)},
       true,
       {99, 99, "failure"},
       1,
       true,
       {{kLogError, "Event 5 is not in alert"}},
       {}},
      {"rollback of an unknown process",
       RulesEngine::Production,
       {MakeAction("rollback", 1)},
       true,
       {99, 99, "failure"},
       1,
       true,
       {{kLogError, "Event 1's entity id cannot be mapped to a pid"}},
       {}},
      {"diagnostic rollback is a simulation",
       RulesEngine::Diagnostic,
       {MakeAction("rollback", 0)},
       true,
       {99, 99, "success"},
       0,
       true,
       {},
       {false}},
      {"production rollback and kill",
       RulesEngine::Production,
       {MakeAction("rollback", 0), MakeAction("kill_process", 0)},
       true,
       {73, 73, "success"},
       1,
       false,
       {},
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    tktest::SleepingChild& child = children_.Spawn(id);
    std::unique_ptr<ScopedRollbackService> service;
    if (c.rollbackService) service = std::make_unique<ScopedRollbackService>();
    // The counter belongs to the fixture and would otherwise add up over the rows.
    notified_.store(0);
    // The job stores a plain pointer to the services, so this owner has to stay alive until the
    // job has run.
    const std::shared_ptr<ResponseServices> services = Services();
    auto job = std::make_unique<RuleResponseJob>();
    job->rule = Rule(c.kind, c.actions);
    job->kind = c.kind;
    // NewId only makes up an id and enters nothing in the cache, which makes event 1 an unknown
    // process.
    job->alert = Marked(AlertNaming({id, children_.NewId(0)}), c.name);
    job->services = services.get();

    tktest::LogCapture log(kLogInfo);
    // The job is handed over with release, so it must not be used afterwards. The call succeeds
    // even in rows whose actions fail: such failures appear in the alert, not in this status.
    ASSERT_EQ(ExecuteRuleResponse(job.release()), kStatusSuccess);
    auto sent = outbox_.Named(c.name);
    ASSERT_NE(sent, nullptr);
    const Verdict v = VerdictOf(*sent);
    EXPECT_EQ(v.risk, c.expect.risk);
    EXPECT_EQ(v.severity, c.expect.severity);
    EXPECT_EQ(v.outcome, c.expect.outcome);
    EXPECT_EQ(notified_.load(), c.notified);
    if (c.childRuns) {
      EXPECT_TRUE(Running(child));
    } else {
      // The kill has been sent by now, but the child may take a moment to reach the zombie state.
      EXPECT_TRUE(child.WaitForState('Z'));
    }
    for (const auto& [level, fragment] : c.logs) {
      EXPECT_EQ(log.Count(level, fragment), 1u) << fragment;
    }
    if (service != nullptr) {
      const auto calls = service->Calls();
      // Rows that stop before the service, such as event 5 of a two-event alert, expect no calls
      // although one is installed.
      ASSERT_EQ(calls.size(), c.rollbacks.size());
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, id);
        EXPECT_EQ(calls[i].second, c.rollbacks[i]);
      }
    }
  }
}

// A prevention alert says it prevented only when an action ended or rolled
// back a process: a rule without actions, or a kill of a program that had
// already run to its end, is a detection.
TEST_F(ResponseJobTest, AlertSaysWhetherItsResponsesPrevented) {
  struct Case {
    const char* name;
    RulesEngine::RulesetKind kind;
    std::vector<std::shared_ptr<RuleAction>> actions;
    // The cache keeps the record that Spawn entered, so the kill and the rollback can still look
    // the process up.
    bool childEnded;  // the child ran to its end before the job
    bool prevented;
    // Independent of `prevented`: a failed kill followed by one that works has prevented
    // something, yet its outcome is "failure".
    const char* outcome;
  };
  const Case cases[] = {
      {"no action", RulesEngine::Production, {}, false, false, "success"},
      {"kill of a program that had ended",
       RulesEngine::Production,
       {MakeAction("kill_process", 0)},
       true,
       false,
       "failure"},
      {"kill of a running program",
       RulesEngine::Production,
       {MakeAction("kill_process", 0)},
       false,
       true,
       "success"},
      {"a failed kill, then one that ends it",
       RulesEngine::Production,
       {MakeAction("kill_process", 1), MakeAction("kill_process", 0)},
       false,
       true,
       "failure"},
      {"rollback of a program that had ended",
       RulesEngine::Production,
       {MakeAction("rollback", 0)},
       true,
       true,
       "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    tktest::SleepingChild& child = children_.Spawn(id);
    if (c.childEnded) child.Reap();
    ScopedRollbackService rollback;
    const std::shared_ptr<ResponseServices> services = Services();
    auto alert = Marked(AlertNaming({id, children_.NewId(0)}), c.name);
    // The alert starts out as a prevention in both message and type, so a row that expects a
    // detection passes only if the job rewrites both.
    ASSERT_EQ(alert->SetString(
                  "message", std::string(RulesEngine::kPreventionVerdict) + ": response test rule"),
              kStatusSuccess);
    ASSERT_EQ(OrxEvent::AddType(*alert, "denied"), kStatusSuccess);
    auto job = std::make_unique<RuleResponseJob>();
    job->rule = Rule(c.kind, c.actions);
    job->kind = c.kind;
    job->alert = alert;
    job->services = services.get();
    ASSERT_EQ(ExecuteRuleResponse(job.release()), kStatusSuccess);

    auto sent = outbox_.Named(c.name);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(VerdictOf(*sent).outcome, c.outcome);
    std::string message;
    ASSERT_EQ(sent->GetString("message", message), kStatusSuccess);
    // Only the verdict at the front may change; the rest of the message must be kept.
    EXPECT_EQ(message, std::string(c.prevented ? RulesEngine::kPreventionVerdict
                                               : RulesEngine::kDetectionVerdict) +
                           ": response test rule");
    Quorvel::QuorvelMap event;
    std::vector<std::string> types;
    ASSERT_EQ(sent->GetMap("event", event), kStatusSuccess);
    ASSERT_EQ(event.GetStringList("type", types), kStatusSuccess);
    // The whole list is compared, so "allowed" has to replace "denied" and not be added beside it.
    EXPECT_EQ(types, std::vector<std::string>{c.prevented ? "denied" : "allowed"});
    // The cast holds because Services() creates a JobServices. Each row has its own, so one
    // prevented notification means exactly 1.
    EXPECT_EQ(static_cast<JobServices&>(*services).Prevented(), c.prevented ? 1 : 0);
  }
}

TEST_F(ResponseJobTest, FullQueueCountsAndStillSends) {
  // One thread and one queue place: the first job occupies the thread, the second the queue, and
  // the third is refused.
  auto pool = MakePool(1, 1);
  auto rule = Rule(RulesEngine::Production, {});
  ASSERT_EQ(StartRuleResponse(*pool, rule, RulesEngine::Production,
                              Marked(AlertNaming({}), "running", /*hold=*/true)),
            kStatusSuccess);
  // Without this wait the first job could still be in the queue, and the second would be refused
  // in its place.
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Held() == 1; }));
  ASSERT_EQ(
      StartRuleResponse(*pool, rule, RulesEngine::Production, Marked(AlertNaming({}), "queued")),
      kStatusSuccess);
  EXPECT_EQ(pool->QueuedCount(), 1u);

  // The refused job's alert is sent before the call returns.
  EXPECT_EQ(
      StartRuleResponse(*pool, rule, RulesEngine::Production, Marked(AlertNaming({}), "refused")),
      kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(pool->RefusedCount(), 1u);
  // A refusal for lack of room and a failed thread start have separate counters.
  EXPECT_EQ(pool->UnstartedCount(), 0u);
  auto refused = outbox_.Named("refused");
  ASSERT_NE(refused, nullptr);
  const Verdict r = VerdictOf(*refused);
  EXPECT_EQ(r.risk, kFailedRiskScore);
  EXPECT_EQ(r.severity, kFailedRiskScore);
  EXPECT_EQ(r.outcome, "failure");
  // The held job has notified although its send is not finished, so the notification comes before
  // the send. The queued job has not run yet.
  EXPECT_EQ(notified_.load(), 1) << "only the running job notifies";

  outbox_.Open();
  // The refused alert is already there; the other two arrive once the gate is open.
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Count() == 3; }));
  auto queued = outbox_.Named("queued");
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(VerdictOf(*queued).outcome, "success");
  EXPECT_EQ(VerdictOf(*queued).risk, kRespondedRiskScore);
  StopRuleResponses(*pool);
  EXPECT_EQ(ListSize(), 0u);
}

TEST_F(ResponseJobTest, PoolIsBoundedAndStopDrainsAndJoinsIt) {
  // Five held jobs on two threads leave 5 - 2 = 3 in the queue, well below its capacity of 8.
  auto pool = MakePool(2, 8);
  auto rule = Rule(RulesEngine::Diagnostic, {});
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(StartRuleResponse(*pool, rule, RulesEngine::Diagnostic,
                                Marked(AlertNaming({}), "job" + std::to_string(i), true)),
              kStatusSuccess);
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Held() == 2; }));
  EXPECT_EQ(pool->ThreadCount(), 2u);
  EXPECT_EQ(ListSize(), 2u);
  EXPECT_EQ(pool->QueuedCount(), 3u);

  // The stop lets every queued job run before it joins the threads.
  outbox_.Open();
  StopRuleResponses(*pool);
  // Checked without a wait, so a stop that dropped queued jobs or returned early would show up
  // here.
  EXPECT_EQ(outbox_.Count(), 5u);
  EXPECT_EQ(ListSize(), 0u);
  EXPECT_EQ(pool->ThreadCount(), 0u);
  for (int i = 0; i < 5; ++i) {
    auto sent = outbox_.Named("job" + std::to_string(i));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(VerdictOf(*sent).risk, kFailedRiskScore) << "diagnostic";
    EXPECT_EQ(VerdictOf(*sent).outcome, "success");
  }

  // A stopped pool takes jobs again.
  ASSERT_EQ(
      StartRuleResponse(*pool, rule, RulesEngine::Diagnostic, Marked(AlertNaming({}), "after")),
      kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Named("after") != nullptr; }));
  EXPECT_EQ(ListSize(), 1u);
  // Destroying the pool without an explicit stop must also end its thread and clear the list.
  pool.reset();
  EXPECT_EQ(ListSize(), 0u);
}

// The pool grows to its bound while jobs hold its threads, and a thread
// idle for the pool's idle time ends: an idle engine keeps none, and the
// next job starts one again.
TEST_F(ResponseJobTest, PoolGrowsToItsBoundUnderLoadAndEndsIdleThreads) {
  auto pool = MakePool(2, 8);
  auto rule = Rule(RulesEngine::Diagnostic, {});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(StartRuleResponse(*pool, rule, RulesEngine::Diagnostic,
                                Marked(AlertNaming({}), "burst" + std::to_string(i), true)),
              kStatusSuccess);
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Held() == 2; }));
  EXPECT_EQ(pool->ThreadCount(), 2u);
  outbox_.Open();
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Count() == 3; }));

  // Both threads wait for a job on the installed clock before it moves.
  std::vector<uint32_t> ids;
  {
    Mutex::SrwExclusiveGuard guard(list_->lock);
    for (const auto& thread : list_->threads) ids.push_back(thread->GetId());
  }
  ASSERT_EQ(ids.size(), 2u);
  // The clock may move only when both threads have set their deadlines. A thread that began its
  // wait after the advance would count its idle time from the new time and never end, as nothing
  // moves the clock again.
  ASSERT_TRUE(tktest::WaitFor([&] {
    size_t waiting = 0;
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      const bool pool_thread = std::find(ids.begin(), ids.end(), waiter.thread_id) != ids.end();
      // A deadline of UINT64_MAX is a wait without a time limit, which no advance could end.
      if (pool_thread && waiter.deadline_ms != UINT64_MAX) ++waiting;
    }
    return waiting == 2;
  }));
  clock_->Advance(5000);
  ASSERT_TRUE(tktest::WaitFor([&] { return pool->ThreadCount() == 0; }));

  ASSERT_EQ(
      StartRuleResponse(*pool, rule, RulesEngine::Diagnostic, Marked(AlertNaming({}), "again")),
      kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return outbox_.Named("again") != nullptr; }));
  // The manual clock stands still from here on, so the new thread cannot end for being idle before
  // it is counted.
  EXPECT_EQ(pool->ThreadCount(), 1u);
  StopRuleResponses(*pool);
  EXPECT_EQ(ListSize(), 0u);
  EXPECT_EQ(pool->ThreadCount(), 0u);
}

TEST_F(ResponseJobTest, JobThatCannotStartStillSendsAsFailed) {
  std::string id;
  tktest::SleepingChild& child = children_.Spawn(id);
  auto pool = MakePool(2, 4, kStatusFailureInAnExternalSoftwareComponent);
  auto rule = Rule(RulesEngine::Production, {MakeAction("kill_process")});
  // The caller gets the very status with which the thread start failed.
  EXPECT_EQ(StartRuleResponse(*pool, rule, RulesEngine::Production,
                              Marked(AlertNaming({id}), "unstarted")),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(pool->UnstartedCount(), 1u);
  EXPECT_EQ(pool->RefusedCount(), 0u);
  // No wait is needed: the alert was sent before StartRuleResponse returned.
  auto sent = outbox_.Named("unstarted");
  ASSERT_NE(sent, nullptr);
  const Verdict v = VerdictOf(*sent);
  EXPECT_EQ(v.risk, kFailedRiskScore);
  EXPECT_EQ(v.outcome, "failure");
  EXPECT_EQ(ResponseCount(*sent), 0u);
  EXPECT_EQ(notified_.load(), 0);
  EXPECT_TRUE(Running(child)) << "no action ran";
  EXPECT_EQ(pool->ThreadCount(), 0u);
  EXPECT_EQ(ListSize(), 0u);
}

TEST_F(ResponseJobTest, ReapJoinsOnlyFinishedThreads) {
  // Each thread runs until its gate opens.
  std::promise<void> release_first;
  std::promise<void> release_second;
  std::shared_future<void> first = release_first.get_future().share();
  std::shared_future<void> second = release_second.get_future().share();
  // Has no captures and so converts to a plain routine. The gate comes in through the context
  // pointer, which is why both futures must outlive the threads.
  const ThreadRoutine wait_for_gate = [](void* context) -> uint32_t {
    static_cast<std::shared_future<void>*>(context)->wait();
    return 0;
  };
  auto waiting = std::make_shared<Thread>(kResponseThreadName);
  auto finishing = std::make_shared<Thread>(kResponseThreadName);
  ASSERT_EQ(waiting->Start(wait_for_gate, &first), kStatusSuccess);
  ASSERT_EQ(finishing->Start(wait_for_gate, &second), kStatusSuccess);
  {
    Mutex::SrwExclusiveGuard guard(list_->lock);
    // The thread that finishes first is placed in front, so the reap has to remove an entry and
    // keep the one behind it.
    list_->threads = {finishing, waiting};
  }
  // Joining a running thread here would block for good, because only this test thread can open the
  // gates.
  ReapResponseThreads(*list_);
  EXPECT_EQ(ListSize(), 2u) << "reaping before anything finished changes nothing";

  release_second.set_value();
  // Opening the gate merely lets the routine return; the thread reaches its finished state some
  // time later.
  ASSERT_TRUE(tktest::WaitFor([&] { return finishing->GetState() == ThreadState::kFinished; }));
  ReapResponseThreads(*list_);
  {
    Mutex::SrwExclusiveGuard guard(list_->lock);
    ASSERT_EQ(list_->threads.size(), 1u);
    EXPECT_EQ(list_->threads[0], waiting);
  }
  EXPECT_EQ(finishing->GetState(), ThreadState::kJoined);

  release_first.set_value();
  ASSERT_TRUE(tktest::WaitFor([&] { return waiting->GetState() == ThreadState::kFinished; }));
  ReapResponseThreads(*list_);
  EXPECT_EQ(ListSize(), 0u);
  EXPECT_EQ(waiting->GetState(), ThreadState::kJoined);
}

// The statuses of the rollback's steps, which the job only counts.
TEST_F(ResponseJobTest, RollbackStepStatuses) {
  std::string id;
  children_.Spawn(id);
  auto alert = AlertNaming({id});
  auto killed = std::make_shared<KilledProcessSet>();
  RollbackExecutor executor(cache_);
  // The alert has a single event, so index 1 is just past the end.
  EXPECT_EQ(executor.Execute(MakeAction("rollback", 1), alert, killed, true), kStatusOutOfRange);
  // Event 0 passes every lookup, so this status comes from the last step, where no service is
  // found.
  EXPECT_EQ(executor.Execute(MakeAction("rollback", 0), alert, killed, true), kStatusNotImplemented)
      << "no rollback service is installed";
  ScopedRollbackService service;
  // A simulated rollback reaches the service as well, with false as its production flag.
  EXPECT_EQ(executor.Execute(MakeAction("rollback", 0), alert, killed, false), kStatusSuccess);
  // The two failed attempts above never got to the service.
  EXPECT_EQ(service.Calls().size(), 1u);
}

}  // namespace
}  // namespace ResponseActions
