#include "core/sync/event_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/held_gate.h"
#include "testing/wait_for.h"
#include "winemu/base/event.h"

namespace {

// An event handle that is closed at the end of the test.
class Event {
 public:
  explicit Event(bool manual_reset = false)
      : handle_(winemu::CreateEventW(nullptr, manual_reset, false, nullptr)) {}
  ~Event() {
    if (handle_ != nullptr) (void)winemu::CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  winemu::HANDLE get() const { return handle_; }
  void Set() const { ASSERT_TRUE(winemu::SetEvent(handle_)); }
  void Close() {
    (void)winemu::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  winemu::HANDLE handle_;
};

TEST(EventWaiterTest, EachSignalRunsItsCallbackOnce) {
  EventWaiter waiter("WaiterTest");
  struct Case {
    bool manual_reset;
    int sets;
  } cases[] = {{false, 1}, {false, 3}, {false, 0}, {true, 2}};
  std::vector<std::unique_ptr<Event>> events;
  std::vector<std::atomic<int>> runs(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    events.push_back(std::make_unique<Event>(cases[i].manual_reset));
    const winemu::HANDLE handle = events[i]->get();
    const bool manual = cases[i].manual_reset;
    auto* count = &runs[i];
    ASSERT_EQ(waiter.Register(
                  "case", handle,
                  [count, handle, manual] {
                    // A manual-reset event stays signalled until its callback resets it.
                    if (manual) (void)winemu::ResetEvent(handle);
                    ++*count;
                  },
                  nullptr),
              kStatusSuccess);
  }
  EXPECT_EQ(waiter.RegisteredForTesting(), std::size(cases));
  EXPECT_EQ(waiter.ThreadsForTesting(), 1u);
  int total = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (int set = 1; set <= cases[i].sets; ++set) {
      events[i]->Set();
      ++total;
      ASSERT_TRUE(tktest::WaitFor([&] { return runs[i].load() >= set; })) << i;
    }
  }
  ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RunsForTesting() >= uint64_t(total); }));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(runs[i].load(), cases[i].sets) << i;
  EXPECT_EQ(waiter.RunsForTesting(), uint64_t(total));
}

TEST(EventWaiterTest, AThrowingCallbackIsLoggedAndStaysRegistered) {
  tktest::LogCapture capture;
  EventWaiter waiter("WaiterTest");
  Event event;
  std::atomic<int> runs{0};
  ASSERT_EQ(waiter.Register(
                "Thrower", event.get(),
                [&runs] {
                  ++runs;
                  throw std::runtime_error("broken");
                },
                nullptr),
            kStatusSuccess);
  for (int set = 1; set <= 2; ++set) {
    event.Set();
    ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RunsForTesting() >= uint64_t(set); }));
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(capture.Count(kLogError, "Wait callback Thrower failed: broken"), 2u);
}

TEST(EventWaiterTest, BadRegistrationsAreRefused) {
  EventWaiter waiter("WaiterTest");
  Event event;
  Event closed;
  const winemu::HANDLE stale = closed.get();
  closed.Close();
  const auto noop = [] {};
  struct Case {
    const char* what;
    winemu::HANDLE handle;
    EventWaiter::Callback callback;
  } cases[] = {
      {"no callback", event.get(), nullptr},
      {"no handle", nullptr, noop},
      {"a closed handle", stale, noop},
  };
  for (const Case& c : cases) {
    EventWaiter::WaitId id = 77;
    EXPECT_EQ(waiter.Register(c.what, c.handle, c.callback, &id), kStatusInvalidParameter)
        << c.what;
    EXPECT_EQ(id, 77u) << c.what;
  }
  EXPECT_EQ(waiter.RegisteredForTesting(), 0u);
  EXPECT_EQ(waiter.ThreadsForTesting(), 0u);  // nothing registered: no thread
  waiter.Stop();
  EXPECT_EQ(waiter.Register("late", event.get(), noop, nullptr),
            kStatusInvalidOrUnpermittedStateEncountered);
}

// An event that stays signalled (a manual-reset event its callback does not
// reset) runs again and again, but in turn with the others.
TEST(EventWaiterTest, ABusyEventStarvesNoOther) {
  EventWaiter waiter("WaiterTest");
  Event busy(true);
  Event quiet;
  std::atomic<int> busy_runs{0};
  std::atomic<int> quiet_runs{0};
  EventWaiter::WaitId busy_id = 0;
  ASSERT_EQ(waiter.Register(
                "busy", busy.get(), [&] { ++busy_runs; }, &busy_id),
            kStatusSuccess);
  ASSERT_EQ(waiter.Register(
                "quiet", quiet.get(), [&] { ++quiet_runs; }, nullptr),
            kStatusSuccess);
  busy.Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return busy_runs.load() >= 3; }));
  for (int set = 1; set <= 3; ++set) {
    quiet.Set();
    ASSERT_TRUE(tktest::WaitFor([&] { return quiet_runs.load() >= set; })) << set;
  }
  waiter.Unregister(busy_id);
  const int after = busy_runs.load();
  quiet.Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return quiet_runs.load() >= 4; }));
  EXPECT_EQ(busy_runs.load(), after);
}

// Unregister waits for the callback that runs, and the callback never starts
// again, though its event is signalled once more.
TEST(EventWaiterTest, UnregisterDuringACallbackWaitsForIt) {
  EventWaiter waiter("WaiterTest");
  Event held_event;
  Event other_event;
  tktest::HeldGate hold;
  std::atomic<int> held_runs{0};
  std::atomic<int> other_runs{0};
  EventWaiter::WaitId held_id = 0;
  ASSERT_EQ(waiter.Register(
                "held", held_event.get(),
                [&] {
                  ++held_runs;
                  hold.Pass();
                },
                &held_id),
            kStatusSuccess);
  ASSERT_EQ(waiter.Register(
                "other", other_event.get(), [&] { ++other_runs; }, nullptr),
            kStatusSuccess);
  held_event.Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return hold.Entered(); }));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    waiter.Unregister(held_id);
    returned = true;
  });
  // The registration is gone at once; the call returns only with the run.
  ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RegisteredForTesting() == 1; }));
  EXPECT_FALSE(returned.load());
  hold.Open();
  stopper.join();
  EXPECT_EQ(held_runs.load(), 1);

  // The waiter serves its events in turn, so a registered "held" would run
  // between the two runs of "other".
  held_event.Set();
  for (int set = 1; set <= 2; ++set) {
    other_event.Set();
    ASSERT_TRUE(tktest::WaitFor([&] { return other_runs.load() >= set; }));
  }
  EXPECT_EQ(held_runs.load(), 1);
  waiter.Unregister(held_id);  // unknown by now: ignored
}

TEST(EventWaiterTest, ACallbackMayUnregisterItself) {
  EventWaiter waiter("WaiterTest");
  Event event;
  Event other_event;
  std::atomic<int> runs{0};
  std::atomic<int> other_runs{0};
  EventWaiter::WaitId id = 0;
  ASSERT_EQ(waiter.Register(
                "self", event.get(),
                [&] {
                  ++runs;
                  waiter.Unregister(id);
                },
                &id),
            kStatusSuccess);
  ASSERT_EQ(waiter.Register(
                "other", other_event.get(), [&] { ++other_runs; }, nullptr),
            kStatusSuccess);
  event.Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RegisteredForTesting() == 1; }));
  event.Set();
  for (int set = 1; set <= 2; ++set) {
    other_event.Set();
    ASSERT_TRUE(tktest::WaitFor([&] { return other_runs.load() >= set; }));
  }
  EXPECT_EQ(runs.load(), 1);
}

size_t ThreadsNamed(const std::string& name) {
  ThreadSnapshot snapshot;
  EXPECT_EQ(ThreadRegistry::Snapshot(&snapshot), kStatusSuccess);
  size_t count = 0;
  for (const auto& info : snapshot.threads) count += info->name == name;
  return count;
}

// A thread lives only while it has registrations: the last Unregister ends
// it and leaves no handle open; a callback that unregisters the last one
// ends it too, and a new registration starts another.
TEST(EventWaiterTest, TheLastRegistrationTakesTheThreadAlong) {
  EventWaiter waiter("WaiterIdleTest");
  Event event;
  const size_t handles = winemu::OpenHandleCount();
  std::atomic<int> runs{0};
  EventWaiter::WaitId id = 0;
  for (bool from_callback : {false, true, false}) {
    SCOPED_TRACE(from_callback ? "from the callback" : "from outside");
    ASSERT_EQ(waiter.Register(
                  "idle", event.get(),
                  [&, from_callback] {
                    ++runs;
                    if (from_callback) waiter.Unregister(id);
                  },
                  &id),
              kStatusSuccess);
    EXPECT_EQ(waiter.ThreadsForTesting(), 1u);
    const int before = runs.load();
    event.Set();
    ASSERT_TRUE(tktest::WaitFor([&] { return runs.load() == before + 1; }));
    if (!from_callback) waiter.Unregister(id);
    ASSERT_TRUE(tktest::WaitFor([&] { return waiter.ThreadsForTesting() == 0; }));
    EXPECT_EQ(waiter.RegisteredForTesting(), 0u);
    if (!from_callback) {
      // Joined by the Unregister: nothing of it is left.
      EXPECT_EQ(winemu::OpenHandleCount(), handles);
      EXPECT_EQ(ThreadsNamed("WaiterIdleTest"), 0u);
    }
  }
  waiter.Stop();
  EXPECT_EQ(winemu::OpenHandleCount(), handles);
  EXPECT_EQ(ThreadsNamed("WaiterIdleTest"), 0u);
}

// More events than one wait takes: each thread waits for its share, and a
// slow callback delays only the events of its own thread, by its own run.
TEST(EventWaiterTest, ManyEventsAndASlowCallback) {
  EventWaiter waiter("WaiterTest");
  constexpr size_t kCount = 2 * EventWaiter::kEventsPerThread + 10;
  std::vector<std::unique_ptr<Event>> events;
  std::vector<std::atomic<int>> runs(kCount);
  tktest::HeldGate hold;
  std::vector<EventWaiter::WaitId> ids(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    events.push_back(std::make_unique<Event>());
    ASSERT_EQ(waiter.Register(
                  "many", events[i]->get(),
                  [&, i] {
                    ++runs[i];
                    if (i == 0) hold.Pass();
                  },
                  &ids[i]),
              kStatusSuccess);
  }
  EXPECT_EQ(waiter.ThreadsForTesting(), 3u);
  EXPECT_EQ(waiter.RegisteredForTesting(), kCount);

  events[0]->Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return hold.Entered(); }));
  // The first thread is held: its other events wait (signalled), the other
  // threads' events run meanwhile.
  for (size_t i = 1; i < kCount; ++i) events[i]->Set();
  ASSERT_TRUE(tktest::WaitFor([&] {
    for (size_t i = EventWaiter::kEventsPerThread; i < kCount; ++i) {
      if (runs[i].load() != 1) return false;
    }
    return true;
  }));
  for (size_t i = 1; i < EventWaiter::kEventsPerThread; ++i) EXPECT_EQ(runs[i].load(), 0) << i;
  hold.Open();
  ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RunsForTesting() == kCount; }));
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;

  // A registration made after some ended fills the place they left.
  for (size_t i = 0; i < 5; ++i) waiter.Unregister(ids[i]);
  Event late;
  std::atomic<bool> late_ran{false};
  ASSERT_EQ(waiter.Register(
                "late", late.get(), [&] { late_ran = true; }, nullptr),
            kStatusSuccess);
  EXPECT_EQ(waiter.ThreadsForTesting(), 3u);
  late.Set();
  EXPECT_TRUE(tktest::WaitFor([&] { return late_ran.load(); }));
}

// An event closed while registered ends its registration; the others keep
// being served.
TEST(EventWaiterTest, AClosedEventDropsOnlyItsRegistration) {
  tktest::LogCapture capture;
  EventWaiter waiter("WaiterTest");
  Event doomed;
  Event kept;
  std::atomic<int> kept_runs{0};
  ASSERT_EQ(waiter.Register(
                "doomed", doomed.get(), [] {}, nullptr),
            kStatusSuccess);
  ASSERT_EQ(waiter.Register(
                "kept", kept.get(), [&] { ++kept_runs; }, nullptr),
            kStatusSuccess);
  doomed.Close();
  kept.Set();  // a wait that begins now finds the closed handle
  ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RegisteredForTesting() == 1; }));
  ASSERT_TRUE(tktest::WaitFor([&] { return kept_runs.load() == 1; }));
  kept.Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return kept_runs.load() == 2; }));
  EXPECT_EQ(capture.Count(kLogError, "The event of wait doomed was closed while registered"), 1u);
}

TEST(EventWaiterTest, StopWaitsForACallbackAndEndsTheThreads) {
  EventWaiter waiter("WaiterTest");
  Event event;
  tktest::HeldGate hold;
  ASSERT_EQ(waiter.Register(
                "held", event.get(), [&] { hold.Pass(); }, nullptr),
            kStatusSuccess);
  event.Set();
  ASSERT_TRUE(tktest::WaitFor([&] { return hold.Entered(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    waiter.Stop();
    stopped = true;
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return waiter.RegisteredForTesting() == 0; }));
  EXPECT_FALSE(stopped.load());
  hold.Open();
  stopper.join();
  EXPECT_EQ(waiter.ThreadsForTesting(), 0u);
  EXPECT_EQ(ThreadsNamed("WaiterTest"), 0u);
  waiter.Stop();  // a second stop is harmless
}

}  // namespace
