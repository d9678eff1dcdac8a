#include "events/queue/events_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/queue_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "winemu/base/clock.h"

namespace {

using tktest::MakeFileEvent;
using tktest::MakeProcessEvent;

// The delayed-events timeline runs on the manual clock.
class DelayedEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.Install(state_);
    state_.sourcesRunning.store(1);
  }

  std::shared_ptr<FileEvent> Park(uint32_t pid, uint32_t target = 0) {
    auto event = MakeFileEvent(pid, u"C:\\parked.txt");
    if (target != 0) event->SetTargetProcessId(target);
    event->SetPerformanceEntry(EventPerformanceMonitor::StartMeasurement(7, "parked.exe"));
    EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, event));
    return event;
  }

  size_t Parked() {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    return state_.delayedEvents.size();
  }

  winemu::ScopedManualClock clock_;
  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
};

TEST_F(DelayedEventsTest, AParkedEventFollowsItsProcessIntoTheQueue) {
  auto event = Park(5000);
  const auto measurement = event->GetPerformanceEntry();
  EXPECT_EQ(Parked(), 1u);
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
  // Another process's release leaves it parked.
  cache_.Add(5002, u"C:\\other.exe");
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 5002), kStatusSuccess);
  EXPECT_EQ(Parked(), 1u);
  clock_->Advance(3000);
  cache_.Add(5000, u"C:\\late.exe");
  {
    // The process source adds the process and releases under one hold.
    Mutex::LockGuard hold(state_.delayedEventsLock);
    ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 5000), kStatusSuccess);
  }
  EXPECT_EQ(Parked(), 0u);
  ASSERT_EQ(state_.eventsQueue.Size(), 1u);
  // Its time in the list counts as queue wait.
  EXPECT_FALSE(measurement->IsFinished());
  EXPECT_GE(measurement->Elapsed().queueWaitMs, 2999u);
  measurement->Finish();
}

// A process the cache took before its creation record was queued: its
// events wait for that record (an exec's later image holds them behind its
// own), and a record that never comes holds them no longer than its wait.
TEST_F(DelayedEventsTest, EventsOfAProcessWaitForItsCreationRecord) {
  constexpr uint32_t kPid = 5100;
  cache_.Add(kPid, u"C:\\sh.exe");
  EventsCache::HoldEventsUntilStart(state_, kPid, 1000);
  Park(kPid);
  auto end = MakeProcessEvent(kPid, 2, u"C:\\sh.exe");
  EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, end));
  EXPECT_EQ(Parked(), 2u) << "known to the cache, but its start is not queued yet";
  // An exec without a fork entered a later image before the first record
  // was queued: the first record's release leaves the events behind the
  // later one.
  EventsCache::HoldEventsUntilStart(state_, kPid, 2000);
  EventsCache::ReleaseAfterStart(state_, kPid, 1000);
  EXPECT_EQ(Parked(), 2u);
  EventsCache::ReleaseAfterStart(state_, kPid, 2000);
  EXPECT_EQ(Parked(), 0u);
  EXPECT_EQ(state_.eventsQueue.Size(), 2u);
  state_.eventsQueue.Clear();

  // The record was refused on its way: the periodic pass lets the events go
  // once the wait is over, not before.
  EventsCache::HoldEventsUntilStart(state_, kPid, 3000);
  Park(kPid);
  clock_->Advance(EventsCache::kPendingStartWaitMs - 1);
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 0), kStatusSuccess);
  EXPECT_EQ(Parked(), 1u);
  clock_->Advance(1);
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 0), kStatusSuccess);
  EXPECT_EQ(Parked(), 0u);
  EXPECT_EQ(state_.eventsQueue.Size(), 1u);
  state_.eventsQueue.Clear();
}

// Expiry: more than 20 seconds after its creation an unattributed event is
// dropped, with its JSON in the debug log.
TEST_F(DelayedEventsTest, AnEventWhoseProcessNeverComesExpiresAfterTwentySeconds) {
  tktest::LogCapture log(kLogDebug);
  auto event = Park(6000);
  const auto measurement = event->GetPerformanceEntry();
  clock_->Advance(20000);
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 0), kStatusSuccess);
  EXPECT_EQ(Parked(), 1u);  // 20 s old: not older than 20
  clock_->Advance(1000);
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 0), kStatusSuccess);
  EXPECT_EQ(Parked(), 0u);
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
  EXPECT_TRUE(measurement->IsFinished());
  EXPECT_EQ(log.Count(kLogDebug, "Unable to attribute event to process.  Dropping: {"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "parked.txt"), 1u);

  // A clock before 1970 leaves the list alone.
  Park(6001);
  clock_->SetSystemTime(winemu::kFileTimeUnixEpoch - 1);
  EXPECT_EQ(EventsCache::ReleaseDelayedEvents(state_, 0), kStatusInvalidParameter);
  EXPECT_EQ(Parked(), 1u);
}

// The release of a process none of the parked events names still drops
// what any walk of the list drops (an expired event), and leaves the others
// in their order, still waiting: their queue wait runs on until their own
// process comes.
TEST_F(DelayedEventsTest, AnotherProcesssReleaseExpiresOldEventsAndKeepsTheRestWaiting) {
  auto old_event = Park(9100);
  const auto old_measurement = old_event->GetPerformanceEntry();
  clock_->Advance(21000);
  auto first = Park(9200);
  auto second = Park(9300, 9200);
  const auto waiting = first->GetPerformanceEntry();
  cache_.Add(9400, u"C:\\unrelated.exe");
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 9400), kStatusSuccess);
  EXPECT_TRUE(old_measurement->IsFinished()) << "expired at the first walk after its time";
  EXPECT_EQ(state_.sourceCounts.Of(*old_event).unattributed.load(), 1u);
  clock_->Advance(1500);
  cache_.Add(9500, u"C:\\unrelated-too.exe");
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 9500), kStatusSuccess);
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    ASSERT_EQ(state_.delayedEvents.size(), 2u);
    EXPECT_EQ(state_.delayedEvents[0], first);
    EXPECT_EQ(state_.delayedEvents[1], second);
  }
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
  clock_->Advance(1000);
  cache_.Add(9200, u"C:\\own.exe");
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 9200), kStatusSuccess);
  EXPECT_EQ(Parked(), 1u) << "the targeted one waits for its own process too";
  ASSERT_EQ(state_.eventsQueue.Size(), 1u);
  EXPECT_FALSE(waiting->IsFinished());
  EXPECT_GE(waiting->Elapsed().queueWaitMs, 2500u);
  waiting->Finish();
  EXPECT_EQ(state_.sourceCounts.Of(*first).unattributed.load(), 1u) << "the old one only";
  state_.eventsQueue.Clear();
}

TEST_F(DelayedEventsTest, TargetedEventsNeedBothProcessesAndBadEntriesGoOnTheirOwn) {
  tktest::LogCapture log(kLogDebug);
  Park(5000, 6000);  // neither known
  cache_.Add(5000, u"C:\\a.exe");
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 5000), kStatusSuccess);
  EXPECT_EQ(Parked(), 1u);  // 6000 still unknown
  cache_.Add(6000, u"C:\\b.exe");
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 6000), kStatusSuccess);
  EXPECT_EQ(Parked(), 0u);
  EXPECT_EQ(state_.eventsQueue.Size(), 1u);

  // A bad time stamp, a pid of 0 and two entries that are never parked
  // (a process event, an event without Pid): each goes alone, the good
  // event behind them stays.
  auto bad_time = MakeFileEvent(7000, u"C:\\bad-time.txt");
  bad_time->SetEventCreated(5);
  auto pid_zero = MakeFileEvent(0, u"C:\\pid-zero.txt");
  auto process = MakeProcessEvent(7001, 1, u"C:\\p.exe");
  auto no_pid = std::make_shared<FileEvent>();
  auto good = MakeFileEvent(7002, u"C:\\good.txt");
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    for (std::shared_ptr<Event> e :
         std::initializer_list<std::shared_ptr<Event>>{bad_time, pid_zero, process, no_pid, good}) {
      state_.delayedEvents.push_back(e);
    }
  }
  EXPECT_EQ(EventsCache::ReleaseDelayedEvents(state_, 9999), kStatusUnexpectedFailure);
  Mutex::LockGuard hold(state_.delayedEventsLock);
  ASSERT_EQ(state_.delayedEvents.size(), 1u);
  EXPECT_EQ(state_.delayedEvents.front(), good);
  EXPECT_EQ(log.Count(kLogDebug, "because timestamp is bad."), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "because pid is bad."), 1u);
}

// An event parked while the release walks the list (by a producer on the
// same thread: the lock is re-entrant) is kept, after the events that stayed.
TEST_F(DelayedEventsTest, AnEventParkedDuringTheReleaseIsKept) {
  cache_.Add(8000, u"C:\\a.exe");
  cache_.Add(8200, u"C:\\c.exe");
  auto stays = Park(8100);
  auto released = MakeFileEvent(8200, u"C:\\released.txt");
  released->SetTargetProcessId(8000);
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    state_.delayedEvents.push_back(released);
  }
  auto parked_during = MakeFileEvent(8300, u"C:\\during.txt");
  bool parked = false;
  cache_.Watch(state_).getProcess = [&](uint32_t pid, uint32_t flags, Events::CachedProcess& out) {
    if (!parked) {
      parked = true;
      EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, parked_during));
    }
    return cache_.cache().GetProcess(pid, out, flags);
  };
  ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 8000), kStatusSuccess);
  EXPECT_TRUE(parked);
  EXPECT_EQ(state_.eventsQueue.Size(), 1u);  // released: it targets 8000
  Mutex::LockGuard hold(state_.delayedEventsLock);
  ASSERT_EQ(state_.delayedEvents.size(), 2u);
  EXPECT_EQ(state_.delayedEvents[0], stays);
  EXPECT_EQ(state_.delayedEvents[1], parked_during);
}

// A burst of creations with many events parked: each release finds its own
// events among the others wherever they stand (parked before or after the
// releases that left the list as it was, in place of another entry), the
// others' age still counts at every release, and the events a release
// lets go are not held by the list any longer.
TEST_F(DelayedEventsTest, EachReleaseFindsItsEventsAmongManyParkedOnes) {
  constexpr uint32_t kFirst = 7000;
  constexpr size_t kMany = 50;
  const auto park = [&](uint32_t pid, uint32_t target = 0) {
    auto event = MakeFileEvent(pid, u"C:\\burst.txt");
    if (target != 0) event->SetTargetProcessId(target);
    EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, event));
    return event;
  };
  const auto release = [&](uint32_t pid) {
    cache_.Add(pid, u"C:\\burst.exe");
    Mutex::LockGuard hold(state_.delayedEventsLock);
    EXPECT_EQ(EventsCache::ReleaseDelayedEvents(state_, pid), kStatusSuccess);
  };
  for (uint32_t pid = kFirst; pid < kFirst + kMany; ++pid) park(pid);
  cache_.Add(7600, u"C:\\known.exe");
  auto targeted = park(7600, 7700);  // its own process known, its target not
  ASSERT_EQ(Parked(), kMany + 1);

  // Releases that take none leave every event where it was.
  release(7999);
  release(7998);
  EXPECT_EQ(Parked(), kMany + 1);
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);

  std::weak_ptr<FileEvent> let_go;
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    let_go = std::static_pointer_cast<FileEvent>(state_.delayedEvents[25]);
  }
  release(kFirst + 25);
  EXPECT_EQ(Parked(), kMany);
  EXPECT_EQ(state_.eventsQueue.Size(), 1u);

  // Parked after the releases looked at the list.
  park(7800);
  release(7997);
  EXPECT_EQ(Parked(), kMany + 1);
  release(7800);
  EXPECT_EQ(Parked(), kMany);
  EXPECT_EQ(state_.eventsQueue.Size(), 2u);

  // The event of the target's process.
  release(7700);
  EXPECT_EQ(Parked(), kMany - 1);
  EXPECT_EQ(state_.eventsQueue.Size(), 3u);
  targeted.reset();

  // An entry given another event is looked at anew.
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    state_.delayedEvents[0] = MakeFileEvent(7900, u"C:\\replaced.txt");
  }
  release(7996);
  EXPECT_EQ(Parked(), kMany - 1);
  release(7900);
  EXPECT_EQ(Parked(), kMany - 2);
  EXPECT_EQ(state_.eventsQueue.Size(), 4u);

  state_.eventsQueue.Clear();
  EXPECT_TRUE(let_go.expired()) << "a released event is held by the list no longer";

  // Their age counts at another process's release as at the first one.
  clock_->Advance((EventsCache::kDelayedEventMaxAgeSeconds + 1) * 1000);
  release(7995);
  EXPECT_EQ(Parked(), 0u);
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
}

TEST(OrderByStartTime, AParentWithTheSameStartTimeComesFirst) {
  tktest::LogCapture log(kLogDebug);
  std::vector<ProcessInfo> list(3);
  list[0].pid = 10, list[0].parentPid = 4, list[0].creationTime = 100, list[0].name = u"a.exe";
  list[1].pid = 20, list[1].parentPid = 30, list[1].creationTime = 200, list[1].name = u"child.exe";
  list[2].pid = 30, list[2].parentPid = 10, list[2].creationTime = 200,
  list[2].name = u"parent.exe";
  ASSERT_EQ(EventsUtilities::OrderByStartTime(list), kStatusSuccess);
  EXPECT_EQ(list[0].pid, 10u);
  EXPECT_EQ(list[1].pid, 30u);
  EXPECT_EQ(list[2].pid, 20u);
  EXPECT_EQ(
      log.Count(kLogDebug, "Swapping child.exe with parent.exe, because of process start times"),
      1u);
  std::vector<ProcessInfo> empty;
  EXPECT_EQ(EventsUtilities::OrderByStartTime(empty), kStatusInvalidInput);
}

}  // namespace

namespace {

// A driver message body of `type` naming `pid` (and `second`) where its
// type keeps them.
std::vector<uint8_t> MessageBody(uint32_t type, size_t pid_at, uint32_t pid, size_t second_at = 0,
                                 uint32_t second = 0) {
  std::vector<uint8_t> body(256, 0);
  std::memcpy(body.data(), &type, sizeof type);
  std::memcpy(body.data() + pid_at, &pid, sizeof pid);
  if (second_at != 0) std::memcpy(body.data() + second_at, &second, sizeof second);
  return body;
}

// The process notification: creation or exit of pid, child of ppid.
std::vector<uint8_t> ProcessBody(uint32_t pid, uint32_t ppid, bool creation, uint64_t created) {
  std::vector<uint8_t> body = MessageBody(0x80000002u, 24, pid, 28, ppid);
  body[45] = creation ? 1 : 0;
  std::memcpy(body.data() + 48, &created, sizeof created);
  const uint64_t key = 9000 + pid;
  std::memcpy(body.data() + 16, &key, sizeof key);
  return body;
}

class KernelMessageSuppressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PolicyLists::TEST_ResetAll();
    cache_.Install(state_);
  }
  void TearDown() override { PolicyLists::TEST_ResetAll(); }
  // The user ancestor trust list trusts the process of one unique pid and
  // its descendants.
  static void TrustAncestor(const std::string& unique_pid) {
    const std::string json =
        "{\"entries\":[{\"id\":\"a\",\"field\":\"process.entity_id\","
        "\"value\":\"" +
        unique_pid + "\",\"trust_descendants\":true}]}";
    ASSERT_EQ(Trust::LoadTrustLists(tktest::ListFromJson(json), nullptr), kStatusSuccess);
  }

  winemu::ScopedManualClock clock_;
  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
};

// The messages of a trusted ancestor's new child are skipped before any
// dispatch: its creation marks it, its file, thread and network messages
// (by their process or, for a file, by its second process) follow, and its
// exit retires it; a stranger's messages, an unknown type and everything
// while the list is empty pass.
TEST_F(KernelMessageSuppressionTest, ATrustedAncestorsChildIsSkippedByTheMessageItself) {
  cache_.Add(70, u"C:\\ancestor.exe");
  cache_.Add(71, u"C:\\stranger.exe");
  EXPECT_FALSE(EventsCache::IsKernelMessageSuppressed(state_, ProcessBody(72, 70, true, 5).data()))
      << "no ancestor list, nothing is skipped";
  TrustAncestor("test-70-1");
  cache_.cache().UpdateTrustStatus();
  EXPECT_TRUE(EventsCache::IsKernelMessageSuppressed(state_, ProcessBody(72, 70, true, 5).data()));
  Events::CachedProcess child;
  ASSERT_EQ(cache_.cache().GetProcess(72, child), kStatusSuccess);
  EXPECT_TRUE(child->DescendantTrusted.load()) << "the creation entered the child, marked";

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool skipped;
  };
  const Case cases[] = {
      {"the child's file message", MessageBody(0x80000001u, 16, 72), true},
      {"a file message naming the child second", MessageBody(0x80000001u, 16, 0, 20, 72), true},
      {"the child's thread", MessageBody(0x80000003u, 36, 72), true},
      {"the child's connection", MessageBody(0x80000009u, 24, 72), true},
      {"the stranger's file message", MessageBody(0x80000001u, 16, 71), false},
      {"a stranger's child", ProcessBody(73, 71, true, 6), false},
      {"an unknown type", MessageBody(0x80000077u, 16, 72), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventsCache::IsKernelMessageSuppressed(state_, c.body.data()), c.skipped);
  }

  EXPECT_TRUE(EventsCache::IsKernelMessageSuppressed(state_, ProcessBody(72, 70, false, 5).data()));
  EXPECT_NE(cache_.cache().GetProcess(72, child), kStatusSuccess) << "its exit retired it";

  // The port's check answers through the state it was given.
  EXPECT_FALSE(EventsCache::IsKernelMessageSuppressed(MessageBody(0x80000001u, 16, 72).data()));
  EventsCache::UseStateForKernelMessages(&state_);
  EXPECT_TRUE(EventsCache::IsKernelMessageSuppressed(MessageBody(0x80000001u, 16, 72).data()));
  EventsCache::UseStateForKernelMessages(nullptr);
}

}  // namespace

namespace {

// The host's answer for a process of which no creation came reads its
// files: the periodic pass asks it without the delayed events' lock, so
// the events that the driver link's threads bring to the queue's entry
// meanwhile (and the other callbacks of those threads behind them) do not
// wait for it.
TEST_F(DelayedEventsTest, TheHostIsAskedForAWaitingProcessWithoutHoldingTheEntry) {
  constexpr uint32_t kSilent = 5300;
  constexpr uint32_t kKnown = 5301;
  cache_.Add(kKnown, u"C:\\known.exe");
  std::mutex lock;
  std::condition_variable changed;
  bool asking = false;
  bool entered = false;
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    state_.attributeProcess = [&](uint32_t pid, bool) -> NimboStatus {
      std::unique_lock<std::mutex> guard(lock);
      asking = true;
      changed.notify_all();
      // Bounded, so that a pass that holds the entry fails the test
      // instead of hanging it.
      const bool seen = changed.wait_for(guard, std::chrono::seconds(30), [&] { return entered; });
      if (!seen) return kStatusNotFound;
      cache_.Add(pid, u"C:\\silent.exe");
      return kStatusSuccess;
    };
  }
  Park(kSilent);
  clock_->Advance((EventsCache::kAttributeAfterSeconds + 1) * 1000);
  std::thread pass([&] { (void)EventsCache::ReleaseDelayedEvents(state_, 0); });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return asking; });
  }
  // The queue's entry takes an event of a known process while the host is
  // asked.
  auto event = MakeFileEvent(kKnown, u"C:\\written.txt");
  EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, event));
  {
    std::lock_guard<std::mutex> guard(lock);
    entered = true;
  }
  changed.notify_all();
  pass.join();
  EXPECT_EQ(Parked(), 0u) << "the waiting event followed its process";
  EXPECT_EQ(state_.eventsQueue.Size(), 2u);
  Mutex::LockGuard hold(state_.delayedEventsLock);
  state_.attributeProcess = nullptr;
  state_.eventsQueue.Clear();
}

}  // namespace
