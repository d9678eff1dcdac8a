#include "events/queue/event_queue_entry.h"

#include <gtest/gtest.h>

#include "eventlib/api_event.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/queue_test_util.h"

namespace {

using tktest::MakeFileEvent;
using tktest::MakeProcessEvent;

constexpr uint32_t kKnownPid = 5000;
constexpr uint32_t kUnknownPid = 5001;

class EventQueueEntryTest : public ::testing::Test {
 protected:
  // No pending start is registered, so a pid counts as ready here exactly when the cache knows it.
  void SetUp() override {
    cache_.Install(state_);
    cache_.Add(kKnownPid, u"C:\\known.exe");
    state_.sourcesRunning.store(1);
  }

  size_t Parked() {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    return state_.delayedEvents.size();
  }

  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
};

// Where each kind of event goes, with the process source on and off.
TEST_F(EventQueueEntryTest, EachEventIsQueuedParkedOrDiscardedByRule) {
  // Must not be 0 for the own-process rows: an event with pid 0 skips the comparison with the
  // agent's pid and would be queued.
  const uint32_t self = state_.context.agentPid;
  auto api = [](uint32_t pid) {
    auto event = std::make_shared<ApiEvent>();
    event->SetPid(pid);
    return std::shared_ptr<Event>(event);
  };
  auto targeted = [](uint32_t pid, uint32_t target) {
    auto event = MakeFileEvent(pid, u"C:\\t.txt");
    event->SetTargetProcessId(target);
    return std::shared_ptr<Event>(event);
  };
  // Queued and parked both 0 mean discarded by rule; the call returns true for all three outcomes,
  // so only these counts tell them apart.
  struct Case {
    const char* what;
    bool processSource;
    bool sourcesRunning;
    std::shared_ptr<Event> event;
    size_t queued;
    size_t parked;
  };
  // For "unknown target", pid 5000 passes the readiness check, then target 5001 fails it, so the
  // event is parked. Process events with opcode 1 skip both the own-pid and the readiness checks.
  const Case cases[] = {
      {"known process", true, true, MakeFileEvent(kKnownPid, u"C:\\a"), 1, 0},
      {"unknown process", true, true, MakeFileEvent(kUnknownPid, u"C:\\a"), 0, 1},
      {"pid 0", true, true, MakeFileEvent(0, u"C:\\a"), 1, 0},
      {"no pid", true, true, std::make_shared<FileEvent>(), 1, 0},
      {"own process", true, true, MakeFileEvent(self, u"C:\\a"), 0, 0},
      {"own process event", true, true, MakeProcessEvent(self, 1, u"C:\\me.exe"), 1, 0},
      {"unknown process event", true, true, MakeProcessEvent(kUnknownPid, 1, u"C:\\x"), 1, 0},
      {"api, sources stopped", true, false, api(kKnownPid), 0, 0},
      {"api, sources running", true, true, api(kKnownPid), 1, 0},
      {"unknown target", true, true, targeted(kKnownPid, kUnknownPid), 0, 1},
      {"known target", true, true, targeted(kKnownPid, kKnownPid), 1, 0},
      {"process source off: unknown", false, true, MakeFileEvent(kUnknownPid, u"C:\\a"), 1, 0},
      {"process source off: own", false, true, MakeFileEvent(self, u"C:\\a"), 1, 0},
      {"process source off: api", false, false, api(kKnownPid), 1, 0},
  };
  for (const Case& c : cases) {
    // The expected counts are absolute, so nothing may remain from the previous row.
    state_.eventsQueue.Clear();
    {
      Mutex::LockGuard hold(state_.delayedEventsLock);
      state_.delayedEvents.clear();
    }
    state_.settings.effectiveSourceWord.store(c.processSource ? Events::kInitialSourceWord : 0x2);
    state_.sourcesRunning.store(c.sourcesRunning ? 1 : 0);
    c.event->SetPerformanceEntry(EventPerformanceMonitor::StartMeasurement(7, "entry.exe"));
    // Held separately because a discard detaches the measurement from the event, which could then
    // no longer show that it was finished.
    const auto measurement = c.event->GetPerformanceEntry();
    EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, c.event)) << c.what;
    EXPECT_EQ(state_.eventsQueue.Size(), c.queued) << c.what;
    EXPECT_EQ(Parked(), c.parked) << c.what;
    // A discarded event's measurement is finished and detached; a queued or
    // parked one waits.
    const bool discarded = c.queued == 0 && c.parked == 0;
    EXPECT_EQ(measurement->IsFinished(), discarded) << c.what;
    EXPECT_EQ(c.event->GetPerformanceEntry() == nullptr, discarded) << c.what;
    measurement->Finish();
  }
  // Discarding by rule is not a drop; only a refusal by the queue raises this counter.
  EXPECT_EQ(state_.droppedEvents.load(), 0u);
}

// A full or stopped queue refuses: the result is false, the refusal is
// counted and the measurement reported.
TEST_F(EventQueueEntryTest, RefusalsAreCountedAndTheirMeasurementsReported) {
  // The known pid matters: with an unknown one these events would be parked and the queue would
  // never fill.
  for (uint64_t i = 0; i < Events::kEventsQueueSize; ++i) {
    ASSERT_TRUE(Events::Internal::EnqueueEvent(state_, MakeFileEvent(kKnownPid, u"C:\\f")));
  }
  auto refused = MakeFileEvent(kKnownPid, u"C:\\20001");
  refused->SetPerformanceEntry(EventPerformanceMonitor::StartMeasurement(7, "refused.exe"));
  const auto measurement = refused->GetPerformanceEntry();
  EXPECT_FALSE(Events::Internal::EnqueueEvent(state_, refused));
  EXPECT_TRUE(measurement->IsFinished());
  EXPECT_EQ(refused->GetPerformanceEntry(), nullptr);
  EXPECT_EQ(state_.droppedEvents.load(), 1u);

  state_.eventsQueue.Reset();
  // The queue is reset first, so the next refusals come from the stop and not from fullness.
  state_.eventsQueue.Stop(false);
  EXPECT_FALSE(Events::Internal::EnqueueEvent(state_, MakeFileEvent(kKnownPid, u"C:\\late")));
  EXPECT_FALSE(Events::Internal::EnqueueEvent(state_, MakeProcessEvent(1, 1, u"C:\\p.exe")));
  // One refusal when full plus two after the stop; the process event counts although its pid is
  // unknown, as it goes straight to the push.
  EXPECT_EQ(state_.droppedEvents.load(), 3u);
  EXPECT_FALSE(Events::Internal::EnqueueEvent(state_, nullptr));
  EXPECT_EQ(state_.droppedEvents.load(), 3u);  // nothing to count
}

}  // namespace
