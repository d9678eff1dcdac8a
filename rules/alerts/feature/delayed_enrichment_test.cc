// The delayed enrichment of alerts on a manual clock, with a queue of the
// test's own whose send routine records the documents: the direct path
// while the thread does not run, the send rule of a pass (ready, past the
// deadline, over capacity) driven by RunPass, the identity completion from a
// private process cache and its tree, and on the real thread the first-pass
// send, the deadline, the stop that sends what is left, and the restart.
#include "rules/alerts/feature/delayed_enrichment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "rules/alerts/alerts_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using Alerts::DelayedEnrichmentQueue;
using Events::Cache::ProcessCache;
using Quorvel::QuorvelMap;

// Only a fault (a lost wake-up, a deadlock) reaches this bound.
constexpr auto kHangLimit = std::chrono::seconds(60);

// Pids of the test's private process cache (none is opened).
constexpr uint32_t kAncestorPid = 3001;  // live, with an entity id and ancestry
constexpr uint32_t kBarePid = 3002;      // live, with an entity id, no ancestry
constexpr uint32_t kTreeOnlyPid = 3003;  // retired and expired: only the tree knows it
// (3004 is known to neither the cache nor the tree.)
constexpr uint32_t kLatePid = 3005;  // recorded while an alert about it waits

// One document the send routine was given.
struct SentAlert {
  uint64_t seq = 0;
  std::string json;
  std::thread::id thread;
};

// The send routine of the test's queues: keeps what it is given.
class Recorder {
 public:
  Alerts::AlertSendRoutine Routine() {
    return [this](QuorvelMap& document) {
      SentAlert alert;
      (void)document.GetU64("seq", alert.seq);
      alert.json = document.ToJsonString();
      alert.thread = std::this_thread::get_id();
      std::function<void(QuorvelMap&)> during;
      {
        std::lock_guard<std::mutex> hold(lock_);
        sent_.push_back(std::move(alert));
        during = during_;
      }
      changed_.notify_all();
      if (during) during(document);
      return kStatusSuccess;
    };
  }
  // Run (outside the recorder's lock) inside every send from now on.
  void During(std::function<void(QuorvelMap&)> action) {
    std::lock_guard<std::mutex> hold(lock_);
    during_ = std::move(action);
  }
  std::vector<SentAlert> Sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  std::vector<uint64_t> Seqs() {
    std::vector<uint64_t> seqs;
    for (const SentAlert& alert : Sent()) seqs.push_back(alert.seq);
    return seqs;
  }
  size_t Count() { return Sent().size(); }
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kHangLimit, [&] { return sent_.size() >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SentAlert> sent_;
  std::function<void(QuorvelMap&)> during_;
};

std::shared_ptr<QuorvelMap> Alert(uint64_t seq, const std::string& process_json) {
  auto document = std::make_shared<QuorvelMap>();
  EXPECT_EQ(document->FromJson(process_json, 0), kStatusSuccess) << process_json;
  EXPECT_EQ(document->SetU64("seq", seq), kStatusSuccess);
  return document;
}

// An alert whose identity is complete already.
std::shared_ptr<QuorvelMap> CompleteAlert(uint64_t seq) {
  return Alert(seq, R"({"process":{"pid":1,"entity_id":"e1","Ext":{"ancestry":["e0"]},)"
                    R"("parent":{"pid":0,"entity_id":"e0"}}})");
}

// An alert that can never become complete (its process has no pid).
std::shared_ptr<QuorvelMap> HopelessAlert(uint64_t seq) {
  return Alert(seq, R"({"process":{"name":"x","parent":{"pid":1,"entity_id":"e0"}}})");
}

std::string Text(const QuorvelMap& map, const char* path) {
  std::string text;
  (void)map.GetStringByPath(path, text);
  return text;
}

class DelayedEnrichmentTest : public ::testing::Test {
 protected:
  DelayedEnrichmentTest() : cache_(table_, 64) {
    auto ancestor = tktest::MakeEntry({kAncestorPid, "entity-3001", "entity-1"});
    ancestor->SetProcessAncestry({"entity-1", "entity-0"});
    EXPECT_EQ(cache_.AddProcess(kAncestorPid, ancestor), kStatusSuccess);
    EXPECT_EQ(cache_.AddProcess(kBarePid, tktest::MakeEntry({kBarePid, "entity-3002"})),
              kStatusSuccess);
    EXPECT_EQ(cache_.AddProcess(kTreeOnlyPid, tktest::MakeEntry({kTreeOnlyPid, "entity-3003"})),
              kStatusSuccess);
    EXPECT_EQ(cache_.RetireProcess(kTreeOnlyPid), kStatusSuccess);
    clock_->Advance(uint64_t{ProcessCache::kRetiredRetentionSeconds} * 1000);
    Events::Cache::ProcessCachePtr record;
    EXPECT_NE(cache_.GetProcess(kTreeOnlyPid, record, Events::Cache::kIncludeRetired),
              kStatusSuccess);
  }

  // Waits until the queue's thread sleeps in its timed wait (alerts are
  // waiting), begun since the clock last moved and not woken by a hand-over
  // since: a clock move after this reaches that wait, and no pass holds the
  // alerts meanwhile.
  bool WaitForTimedWait(DelayedEnrichmentQueue& queue) {
    return tktest::WaitFor(
        [&] {
          return queue.UnwokenSleepDeadlineForTesting() ==
                 clock_->TickCount64() + DelayedEnrichmentQueue::kPendingWaitMs;
        },
        kHangLimit);
  }

  winemu::ScopedManualClock clock_;
  tktest::TestProcessTable table_;
  ProcessCache cache_;
  tktest::AlertHostScope host_{std::make_shared<tktest::TestAlertHost>(&cache_)};
  Recorder recorder_;
  DelayedEnrichmentQueue queue_{recorder_.Routine()};
};

TEST_F(DelayedEnrichmentTest, CompletesProcessIdentityFromTheCacheAndTheTree) {
  struct Case {
    const char* name;
    const char* process;
    bool wantAncestry;
    bool complete;
    const char* after;  // the map afterwards
  };
  const Case cases[] = {
      {"complete already: no lookup needed", R"({"entity_id":"given","Ext":{"ancestry":["a"]}})",
       true, true, R"({"Ext":{"ancestry":["a"]},"entity_id":"given"})"},
      {"entity id given, no ancestry wanted", R"({"entity_id":"given"})", false, true,
       R"({"Ext":{},"entity_id":"given"})"},
      {"no pid", R"({"name":"x"})", true, false, R"({"Ext":{},"name":"x"})"},
      {"record with entity id and ancestry", R"({"pid":3001})", true, true,
       R"({"Ext":{"ancestry":["entity-1","entity-0"]},"entity_id":"entity-3001","pid":3001})"},
      {"the given entity id is kept", R"({"pid":3001,"entity_id":"given"})", true, true,
       R"({"Ext":{"ancestry":["entity-1","entity-0"]},"entity_id":"given","pid":3001})"},
      {"record without ancestry", R"({"pid":3002})", true, false,
       R"({"Ext":{"ancestry":[]},"entity_id":"entity-3002","pid":3002})"},
      {"parent: ancestry not wanted", R"({"pid":3002})", false, true,
       R"({"Ext":{},"entity_id":"entity-3002","pid":3002})"},
      {"only the tree knows the pid", R"({"pid":3003})", true, false,
       R"({"Ext":{"ancestry":[]},"entity_id":"entity-3003","pid":3003})"},
      {"nobody knows the pid", R"({"pid":3004})", false, false, R"({"Ext":{},"pid":3004})"},
      {"pid beyond 32 bits", R"({"pid":4294970297})", false, false,
       R"({"Ext":{},"pid":4294970297})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelMap map;
    ASSERT_EQ(map.FromJson(c.process, 0), kStatusSuccess);
    EXPECT_EQ(Alerts::CompleteProcessIdentity(map, c.wantAncestry), c.complete);
    EXPECT_EQ(map.ToJsonString(), c.after);
  }
}

TEST_F(DelayedEnrichmentTest, EnrichesTheProcessItsParentAndTheTarget) {
  auto document = Alert(1, R"({"process":{"pid":3001,"parent":{"pid":3002}},)"
                           R"("Target":{"process":{"pid":3003,"parent":{"pid":3001}}}})");
  EXPECT_TRUE(Alerts::EnrichAlertDocument(document));
  EXPECT_EQ(Text(*document, "process.entity_id"), "entity-3001");
  EXPECT_EQ(Text(*document, "process.parent.entity_id"), "entity-3002");
  EXPECT_EQ(Text(*document, "Target.process.entity_id"), "entity-3003");
  EXPECT_EQ(Text(*document, "Target.process.parent.entity_id"), "entity-3001");
  QuorvelMap target_ext;
  ASSERT_EQ(document->GetMapByPath("Target.process.Ext", target_ext), kStatusSuccess);
  EXPECT_FALSE(target_ext.HasKey("ancestry")) << "the target's ancestry is not asked for";

  // The target does not decide readiness; the process and its parent do.
  EXPECT_TRUE(
      Alerts::EnrichAlertDocument(Alert(2, R"({"process":{"pid":3001,"parent":{"pid":3002}},)"
                                           R"("Target":{"process":{"pid":3004}}})")));
  EXPECT_FALSE(Alerts::EnrichAlertDocument(Alert(3, R"({"process":{"pid":3001}})")));
  EXPECT_FALSE(Alerts::EnrichAlertDocument(Alert(4, R"({"name":"no process"})")));
  EXPECT_FALSE(Alerts::EnrichAlertDocument(nullptr));
}

// An alert whose process is recorded does not wait for a parent that
// neither the cache nor the tree knows: the parent was created before the
// process and would have been recorded before it (a shell's fork that ran
// no program never is), and the process's ancestry, taken from its parent
// when it was recorded, stays as it is. An alert whose process is not
// recorded yet still waits.
TEST_F(DelayedEnrichmentTest, AnAlertDoesNotWaitForAParentThatNeverComes) {
  struct Case {
    const char* name;
    const char* alert;
    bool ready;
  };
  const Case cases[] = {
      {"recorded process without ancestry", R"({"process":{"pid":3002,"parent":{"pid":3004}}})",
       true},
      {"recorded process with ancestry", R"({"process":{"pid":3001,"parent":{"pid":3004}}})", true},
      {"process only the tree knows", R"({"process":{"pid":3003,"parent":{"pid":3004}}})", false},
      {"process nobody knows", R"({"process":{"pid":3004,"parent":{"pid":3006}}})", false},
      {"a parent the tree knows, no ancestry", R"({"process":{"pid":3002,"parent":{"pid":3003}}})",
       false},
      {"no parent named", R"({"process":{"pid":3002}})", false},
  };
  tktest::LogCapture log(kLogDebug);
  const uint64_t t0 = clock_->TickCount64();
  uint64_t seq = 0;
  std::vector<uint64_t> ready;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Alerts::EnrichAlertDocument(Alert(100 + seq, c.alert)), c.ready);
    queue_.Enqueue(Alert(++seq, c.alert));
    if (c.ready) ready.push_back(seq);
  }
  // The first pass sends them at once, ready; the others wait.
  EXPECT_EQ(queue_.RunPass(t0), ready.size());
  EXPECT_EQ(recorder_.Seqs(), ready);
  EXPECT_EQ(log.Count(kLogDebug, "Sending alert because ready=true expired=false capacity=false"),
            ready.size());
  QuorvelMap first;
  ASSERT_EQ(first.FromJson(recorder_.Sent()[0].json, 0), kStatusSuccess);
  EXPECT_EQ(Text(first, "process.entity_id"), "entity-3002");
  EXPECT_EQ(Text(first, "process.parent.entity_id"), "");
  EXPECT_EQ(queue_.PendingCount(), std::size(cases) - ready.size());
}

TEST_F(DelayedEnrichmentTest, WithoutTheThreadAnAlertIsEnrichedAndSentAtOnce) {
  ASSERT_EQ(queue_.GetThreadState(), ThreadState::kCreated);
  Alerts::EnrichAndSend(queue_, Alert(1, R"({"process":{"pid":3001,"parent":{"pid":3002}}})"));
  Alerts::EnrichAndSend(queue_, HopelessAlert(2));
  const std::vector<SentAlert> sent = recorder_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].thread, std::this_thread::get_id());
  QuorvelMap first;
  ASSERT_EQ(first.FromJson(sent[0].json, 0), kStatusSuccess);
  EXPECT_EQ(Text(first, "process.entity_id"), "entity-3001");
  EXPECT_EQ(Text(first, "process.parent.entity_id"), "entity-3002");
  EXPECT_EQ(sent[1].seq, 2u);
  EXPECT_EQ(queue_.PendingCount(), 0u);
}

TEST_F(DelayedEnrichmentTest, ANullDocumentIsDropped) {
  tktest::LogCapture log;
  Alerts::EnrichAndSend(queue_, nullptr);
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  Alerts::EnrichAndSend(queue_, nullptr);
  EXPECT_EQ(queue_.PendingCount(), 0u);
  Alerts::StopDelayedEnrichment(queue_);
  EXPECT_EQ(recorder_.Count(), 0u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending"), 0u);
}

TEST_F(DelayedEnrichmentTest, APassSendsWhatIsReadyOrExpiredAndKeepsTheOrderOfTheRest) {
  tktest::LogCapture log(kLogDebug);
  const uint64_t t0 = clock_->TickCount64();
  queue_.Enqueue(HopelessAlert(1));
  queue_.Enqueue(CompleteAlert(2));
  queue_.Enqueue(Alert(3, R"({"process":{"pid":3003,"parent":{"pid":3001}}})"));
  queue_.Enqueue(CompleteAlert(4));

  // At the deadline itself nothing has expired yet.
  EXPECT_EQ(queue_.RunPass(t0 + 1000), 2u);
  EXPECT_EQ(recorder_.Seqs(), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(log.Count(kLogDebug, "Sending alert because ready=true expired=false capacity=false"),
            2u);
  EXPECT_EQ(queue_.PendingCount(), 2u);
  EXPECT_EQ(queue_.RunPass(t0 + 1000), 0u);

  // Past the deadline, the rest go, oldest first, each enriched once more
  // (the tree gave the third one its entity id; its ancestry stays empty).
  EXPECT_EQ(queue_.RunPass(t0 + 1001), 2u);
  EXPECT_EQ(recorder_.Seqs(), (std::vector<uint64_t>{2, 4, 1, 3}));
  EXPECT_EQ(log.Count(kLogDebug, "Sending alert because ready=false expired=true capacity=false"),
            2u);
  QuorvelMap third;
  ASSERT_EQ(third.FromJson(recorder_.Sent()[3].json, 0), kStatusSuccess);
  EXPECT_EQ(Text(third, "process.entity_id"), "entity-3003");
  EXPECT_EQ(Text(third, "process.parent.entity_id"), "entity-3001");
  uint64_t ancestry = 99;
  QuorvelMap ext;
  ASSERT_EQ(third.GetMapByPath("process.Ext", ext), kStatusSuccess);
  ASSERT_EQ(ext.GetVectorSize("ancestry", ancestry), kStatusSuccess);
  EXPECT_EQ(ancestry, 0u);
  EXPECT_EQ(queue_.PendingCount(), 0u);
}

TEST_F(DelayedEnrichmentTest, AFullQueuePushesOutItsOldestAlert) {
  tktest::LogCapture log(kLogDebug);
  const uint64_t t0 = clock_->TickCount64();
  const uint64_t total = DelayedEnrichmentQueue::kCapacity + 1;
  for (uint64_t seq = 1; seq <= total; ++seq) queue_.Enqueue(HopelessAlert(seq));

  EXPECT_EQ(queue_.RunPass(t0), 1u);
  EXPECT_EQ(recorder_.Seqs(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(log.Count(kLogDebug, "Sending alert because ready=false expired=false capacity=true"),
            1u);
  EXPECT_EQ(queue_.PendingCount(), DelayedEnrichmentQueue::kCapacity);
  EXPECT_EQ(queue_.RunPass(t0 + 1000), 0u);

  EXPECT_EQ(queue_.RunPass(t0 + 1001), DelayedEnrichmentQueue::kCapacity);
  const std::vector<uint64_t> seqs = recorder_.Seqs();
  ASSERT_EQ(seqs.size(), total);
  for (uint64_t i = 0; i < total; ++i) EXPECT_EQ(seqs[i], i + 1);
}

// A producer is never held up by a pass: a hand-over made while a send is
// in progress returns at once, and lands behind the alerts the pass keeps.
TEST_F(DelayedEnrichmentTest, HandOversDuringAPassDoNotWaitAndQueueBehindTheKeptAlerts) {
  const uint64_t t0 = clock_->TickCount64();
  queue_.Enqueue(HopelessAlert(1));
  queue_.Enqueue(CompleteAlert(2));
  queue_.Enqueue(HopelessAlert(3));
  bool producer_returned = false;
  recorder_.During([&](QuorvelMap&) {
    recorder_.During(nullptr);
    auto producer = std::async(std::launch::async, [&] { queue_.Enqueue(HopelessAlert(4)); });
    producer_returned = producer.wait_for(kHangLimit) == std::future_status::ready;
  });
  EXPECT_EQ(queue_.RunPass(t0), 1u);
  EXPECT_TRUE(producer_returned);
  EXPECT_EQ(queue_.PendingCount(), 3u);
  EXPECT_EQ(queue_.RunPass(t0 + 1001), 3u);
  EXPECT_EQ(recorder_.Seqs(), (std::vector<uint64_t>{2, 1, 3, 4}));
}

TEST_F(DelayedEnrichmentTest, TheThreadSendsACompleteAlertOnItsFirstPass) {
  tktest::LogCapture log(kLogDebug);
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  ASSERT_TRUE(queue_.Started());
  Alerts::EnrichAndSend(queue_, CompleteAlert(1));
  ASSERT_TRUE(recorder_.WaitForCount(1));
  EXPECT_NE(recorder_.Sent()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(log.Count(kLogDebug, "Sending alert because ready=true expired=false capacity=false"),
            1u);
  Alerts::StopDelayedEnrichment(queue_);
  EXPECT_EQ(recorder_.Count(), 1u);
}

TEST_F(DelayedEnrichmentTest, TheThreadSendsAnIncompleteAlertOnceItsDeadlinePassed) {
  tktest::LogCapture log(kLogDebug);
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  Alerts::EnrichAndSend(queue_, HopelessAlert(1));
  ASSERT_TRUE(WaitForTimedWait(queue_));
  EXPECT_EQ(recorder_.Count(), 0u);

  // One wait period later the alert is still young enough to wait.
  clock_->Advance(DelayedEnrichmentQueue::kPendingWaitMs);
  ASSERT_TRUE(WaitForTimedWait(queue_));
  EXPECT_EQ(recorder_.Count(), 0u);

  clock_->Advance(DelayedEnrichmentQueue::kPendingWaitMs + 1);
  ASSERT_TRUE(recorder_.WaitForCount(1));
  EXPECT_EQ(log.Count(kLogDebug, "Sending alert because ready=false expired=true capacity=false"),
            1u);
  Alerts::StopDelayedEnrichment(queue_);
  EXPECT_EQ(recorder_.Count(), 1u);
}

TEST_F(DelayedEnrichmentTest, StopSendsEveryPendingAlertAndHandOversDuringTheStop) {
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  Alerts::EnrichAndSend(queue_, HopelessAlert(1));
  Alerts::EnrichAndSend(queue_, Alert(2, R"({"process":{"pid":3005,"parent":{"pid":3001}}})"));
  Alerts::EnrichAndSend(queue_, Alert(3, R"({"process":{"pid":3002,"parent":{"pid":3001}}})"));
  ASSERT_TRUE(WaitForTimedWait(queue_));
  ASSERT_EQ(queue_.PendingCount(), 3u);
  EXPECT_EQ(recorder_.Count(), 0u);

  // The second alert's process is recorded now: the final pass finds it
  // ready and sends it on the thread, while the stop is under way.
  auto late = tktest::MakeEntry({kLatePid, "entity-3005"});
  late->SetProcessAncestry({"entity-3001"});
  ASSERT_EQ(cache_.AddProcess(kLatePid, late), kStatusSuccess);

  // Each of these sends hands one more alert over: one made while the stop
  // is under way is sent at once, not left behind in the queue.
  recorder_.During([&](QuorvelMap& document) {
    uint64_t seq = 0;
    (void)document.GetU64("seq", seq);
    if (seq < 10) Alerts::EnrichAndSend(queue_, HopelessAlert(seq + 10));
  });
  Alerts::StopDelayedEnrichment(queue_);
  EXPECT_EQ(queue_.GetThreadState(), ThreadState::kJoined);
  // The ready one went in the final pass; the rest, oldest first, after it.
  EXPECT_EQ(recorder_.Seqs(), (std::vector<uint64_t>{2, 12, 1, 11, 3, 13}));
  EXPECT_EQ(queue_.PendingCount(), 0u);
  const std::vector<SentAlert> sent = recorder_.Sent();
  EXPECT_NE(sent[0].thread, std::this_thread::get_id());
  EXPECT_EQ(sent[1].thread, sent[0].thread) << "sent directly during the final pass";
  EXPECT_EQ(sent[2].thread, std::this_thread::get_id());
  QuorvelMap third;
  ASSERT_EQ(third.FromJson(sent[4].json, 0), kStatusSuccess);
  EXPECT_EQ(Text(third, "process.entity_id"), "entity-3002") << "one last attempt before the send";

  // After the stop, hand-overs take the direct path again.
  recorder_.During(nullptr);
  Alerts::EnrichAndSend(queue_, HopelessAlert(20));
  EXPECT_EQ(recorder_.Count(), 7u);
}

TEST_F(DelayedEnrichmentTest, TheThreadStartsAgainAfterAStop) {
  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
    ASSERT_TRUE(queue_.Started());
    Alerts::EnrichAndSend(queue_, CompleteAlert(round));
    ASSERT_TRUE(recorder_.WaitForCount(round));
    EXPECT_NE(recorder_.Sent().back().thread, std::this_thread::get_id());
    Alerts::StopDelayedEnrichment(queue_);
    EXPECT_EQ(queue_.GetThreadState(), ThreadState::kJoined);
  }
  // A start while running restarts cleanly; what waited is sent first.
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  Alerts::EnrichAndSend(queue_, HopelessAlert(7));
  ASSERT_TRUE(WaitForTimedWait(queue_));
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  EXPECT_EQ(recorder_.Count(), 4u);
  EXPECT_EQ(recorder_.Seqs().back(), 7u);
  EXPECT_TRUE(queue_.Started());
  Alerts::StopDelayedEnrichment(queue_);
  EXPECT_FALSE(queue_.Started());
}

// The worker runs only while alerts wait: none at idle, one started by a
// hand-over, gone once the queue is empty, and a new one for the next alert.
TEST_F(DelayedEnrichmentTest, TheWorkerRunsOnlyWhileAlertsWait) {
  ASSERT_EQ(Alerts::StartDelayedEnrichment(queue_), kStatusSuccess);
  EXPECT_EQ(queue_.GetThreadState(), ThreadState::kCreated) << "no worker at idle";
  const auto worker_ended = [&] {
    return tktest::WaitFor([&] { return queue_.GetThreadState() == ThreadState::kFinished; },
                           kHangLimit);
  };
  Alerts::EnrichAndSend(queue_, CompleteAlert(1));
  ASSERT_TRUE(recorder_.WaitForCount(1));
  ASSERT_TRUE(worker_ended());
  const std::thread::id first = recorder_.Sent()[0].thread;
  EXPECT_NE(first, std::this_thread::get_id());

  // Alerts that wait keep the worker until their deadline sends them.
  Alerts::EnrichAndSend(queue_, HopelessAlert(2));
  Alerts::EnrichAndSend(queue_, HopelessAlert(3));
  ASSERT_TRUE(WaitForTimedWait(queue_));
  EXPECT_EQ(queue_.GetThreadState(), ThreadState::kRunning);
  EXPECT_EQ(recorder_.Count(), 1u);
  // The clock moves on until both went, whichever wait the worker is in.
  ASSERT_TRUE(tktest::WaitFor([&] { return recorder_.Count() == 3; },
                              tktest::WaitBound(kHangLimit, std::chrono::milliseconds(1), [&] {
                                clock_->Advance(DelayedEnrichmentQueue::kPendingWaitMs);
                              })));
  ASSERT_TRUE(worker_ended());
  EXPECT_EQ(recorder_.Seqs(), (std::vector<uint64_t>{1, 2, 3}));
  const std::vector<SentAlert> sent = recorder_.Sent();
  EXPECT_EQ(sent[1].thread, sent[2].thread) << "one worker for the alerts that waited together";
  EXPECT_NE(sent[1].thread, std::this_thread::get_id());

  // After the worker ended, the queue is still started: a hand-over queues
  // and starts another worker rather than taking the direct path.
  ASSERT_TRUE(queue_.Started());
  Alerts::EnrichAndSend(queue_, CompleteAlert(4));
  ASSERT_TRUE(recorder_.WaitForCount(4));
  EXPECT_NE(recorder_.Sent().back().thread, std::this_thread::get_id());
  Alerts::StopDelayedEnrichment(queue_);
  EXPECT_EQ(queue_.GetThreadState(), ThreadState::kJoined);
}

}  // namespace
