/*
 * Runs an `EventsPlugin` against a state, policy manager, source table and subscriber registry
 * owned by each test, with fake sources and a file-backed output in place of the real ones. The
 * lifecycle tests start the plugin, enqueue events by hand and wait until a subscriber, called on
 * the queue thread, has seen them; they then check the output, the thread state and what the stop
 * undid. The configuration tests call `Configure` directly, without a started queue thread, and
 * read back the published settings, the fakes' records and the response lines. Policy lists, cron,
 * lineage hooks, symbol source and fluctuation settings are process-wide, so tests that change
 * them put them back.
 */
#include "events/plugin/events_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_plugin.h"
#include "core/logging/log_capture_test_util.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/arm64/arm64_test_util.h"
#include "events/arm64/stealth_call_stack.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "events/plugin/events_configuration.h"
#include "events/plugin/fake_source_test_util.h"
#include "events/plugin/on_off_state.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/queue_test_util.h"
#include "events/sources/call_stack_fields.h"
#include "events/state/events_hooks_test_util.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/section_test_util.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "tyq/filters/filter_list.h"
#include "tyq/filters/raw_query.h"
#include "tyq/vm/machine.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/debug/dbghelp.h"

namespace {

using Events::SourceKind;
using Events::SourceMask;

// The fixture caches this pid under the image path that its process events carry, so event and
// cached process agree.
constexpr uint32_t kPid = 4242;

// A subscriber that counts what it is handed; a test waits on it.
struct Subscriber {
  // Guards `seen`, which the queue thread fills while the test thread waits on it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Event>> seen;

  // Static because the registry takes a plain function and a context pointer; the context is the
  // `Subscriber` itself and must live as long as events can still reach it. Keeping the shared
  // pointer lets a test inspect the event after the queue is done with it.
  static void Callback(const std::shared_ptr<Event>& event, void* context) {
    auto* self = static_cast<Subscriber*>(context);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->seen.push_back(event);
    self->changed.notify_all();
  }
  // Waits (real time, at most 30 s) until `count` events were seen.
  size_t WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    // The count is cumulative, and the result is what was really seen, not whether the wait
    // succeeded. `WaitFor(3)` after only two events returns 2 once the 30 s are over, so callers
    // compare the result with the count they expect.
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen.size() >= count; });
    return seen.size();
  }
};

// Fills the "events" slot of the policy manager with a callback that is not the plugin's. Its
// address is what counts; the test using it does not depend on it being called.
NimboStatus OtherCallback(std::shared_ptr<const PolicyConfig::ConfigSection>,
                          PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  return kStatusSuccess;
}

// Owns everything the plugin holds references to, so a test can look at both sides of a call. The
// plugin is built but not started here: each test decides when to start it and whether to connect
// a process cache.
class EventsPluginTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    // The policy lists outlive a single test, so they are emptied before and after it; otherwise
    // entries of an earlier test could influence this one.
    PolicyLists::TEST_ResetAll();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    // With an output in the state the queue sends there; without it, it would fall back to the
    // program's output.
    state_.output = &output_->context();
    state_.upper = Events::CpuLimitedLayer();
    // The categoriser stands in for the enrichment, so process documents
    // carry their kind as in the program.
    enrich_.Install(state_, [](const std::shared_ptr<Event>& event) {
      // The type check is what makes the downcast valid. Events of other types pass through
      // unchanged.
      if (event->EventType == ProcessEvent::kEventType)
        EventUpdater::UpdateProcessEvent(static_cast<ProcessEvent*>(event.get()));
      return kStatusSuccess;
    });
    cache_.Install(state_);
    cache_.Add(kPid, u"C:\\Tools\\app.exe");
    // A fake for every source kind lets a configuration switch any of them without a real source
    // being started.
    fakes_.InstallInto(table_, tktest::AllSourceKinds());
  }

  void TearDown() override {
    // The stop comes first because the queue thread sends to the output, which the state knows
    // only by raw pointer; the thread must be joined before the output is destroyed. Tests that
    // already stopped the plugin are unaffected, as a second stop changes nothing.
    plugin_.Stop();
    output_.reset();
    PolicyLists::TEST_ResetAll();
    SandboxFixture::TearDown();
  }

  // Feeds a process event and waits until the subscriber saw `expected`.
  void FeedProcessEvent(Subscriber& subscriber, size_t expected) {
    // A failed assertion here leaves only this helper, not the calling test. `expected` is the
    // subscriber's total since it was created, not the number added by this call.
    ASSERT_TRUE(Events::Internal::EnqueueEvent(
        state_, tktest::MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe --run")));
    EXPECT_EQ(subscriber.WaitFor(expected), expected);
  }

  Events::EventsPluginState state_;
  tktest::EnrichmentFunction enrich_;
  PolicyConfig policy_;
  tktest::FakeSources fakes_;
  Events::SourceTable table_;
  Events::CallbackRegistry subscribers_;
  // Declared after the four objects it refers to, so it is constructed after them and destroyed
  // before them.
  Events::EventsPlugin plugin_{state_, policy_, table_, subscribers_};
  tktest::StandInProcessCache cache_;
  std::unique_ptr<tktest::FileOutput> output_;
};

// A subscriber that holds the queue thread inside its first event until the
// test lets it go.
struct HoldingSubscriber {
  // Guards both flags below. The wait in the callback gives it up, which is what lets the test
  // thread read `entered` and set `released`.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  // `released` stays true once set, so only calls made before the release block; the events after
  // it pass straight through the wait.
  static void Callback(const std::shared_ptr<Event>&, void* context) {
    auto* self = static_cast<HoldingSubscriber*>(context);
    std::unique_lock<std::mutex> hold(self->mutex);
    self->entered = true;
    self->changed.notify_all();
    self->changed.wait(hold, [self] { return self->released; });
  }
  // Returns false when no event arrived within 30 s, so a queue that does not run fails the test
  // instead of hanging it.
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
    changed.notify_all();
  }
};

// The output stops before the events feature (as the program's plugins
// stop in name order): what the events queue still holds is carried to the
// output's intake first, not refused by a closed intake.
TEST_F(EventsPluginTest, AnOutputThatStopsFirstStillTakesEveryQueuedEvent) {
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  HoldingSubscriber holder;
  ASSERT_EQ(
      subscribers_.Register(Events::kRulesEngineSubscriber, &HoldingSubscriber::Callback, &holder),
      kStatusSuccess);
  constexpr size_t kEvents = 200;
  for (size_t i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(Events::Internal::EnqueueEvent(
        state_,
        tktest::MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe",
                                 u"app.exe --queued " + winemu::Utf8ToUtf16(std::to_string(i)))));
    // Waiting after event 0 makes sure the queue thread is inside the callback before the rest is
    // enqueued. The other 199 events then pile up behind it.
    if (i == 0) {
      ASSERT_TRUE(holder.WaitEntered());
    }
  }
  std::atomic<bool> stopped{false};
  // The stop needs its own thread: it joins the queue thread, which stays blocked in the callback
  // until this thread releases it. Called here directly, it would wait for a release that could
  // not come.
  std::thread stop([&] {
    Comms::Stop(output_->context());
    stopped.store(true);
  });
  // The output's stop has reached the events feature (or, without that,
  // has closed the intake already) while the queue still holds its events.
  ASSERT_TRUE(tktest::WaitFor([&] { return state_.Stopping() || stopped.load(); },
                              std::chrono::seconds(30)));
  // Released only now that the stop is under way. An earlier release could let the queue drain
  // before the stop, and the test would no longer show that a stop carries waiting events to the
  // output.
  holder.Release();
  stop.join();
  // The held event plus the 199 behind it: all 200 must have been taken by the output.
  EXPECT_EQ(output_->Taken(), kEvents);
  // The created state, rather than the finished one, shows that the thread was joined and re-armed
  // for another start.
  EXPECT_EQ(state_.queueThread.GetState(), ThreadState::kCreated);
}

// A source hands on what it still holds while it stops (the process
// source's kernel-message thread builds every entry it took, hundreds on a
// busy host), after the plugin's stop has set the stopping flag: the queue
// thread carries those to the output too, instead of ending at its first
// pass under the flag and leaving them in the queue.
TEST_F(EventsPluginTest, WhatASourceHandsOnWhileItStopsStillReachesTheOutput) {
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  Events::SourceSettings settings;
  settings.requestedWord = SourceMask(Events::kSourceProcess);
  Events::SourceStateReport report;
  // Switches the process source on without going through `Configure`. The plugin's stop then finds
  // a running source and stops it, which is when the fake calls `onStop`.
  ASSERT_EQ(Events::OnOffState(table_, state_.stateLock, state_.settings.effectiveSourceWord,
                               state_.sourcesRunning)
                .Apply(settings, report),
            kStatusSuccess);
  constexpr size_t kHandedOn = 50;
  auto event = [](size_t i) {
    return tktest::MakeProcessEvent(
        kPid, 1, u"C:\\Tools\\app.exe",
        u"app.exe --handed-on " + winemu::Utf8ToUtf16(std::to_string(i)));
  };
  // Runs inside the plugin's stop, between the setting of the stopping flag and the stop of the
  // queue, which is the window this test is about.
  fakes_[SourceKind::kProcess].onStop = [&] {
    ASSERT_TRUE(state_.Stopping());
    // The first one wakes the queue thread under the flag; once it took
    // it, the thread has either ended or waits in the queue again (a wait
    // seen after the take is a new one).
    auto ended = [&] { return state_.queueThread.GetState() == ThreadState::kFinished; };
    ASSERT_TRUE(Events::Internal::EnqueueEvent(state_, event(0)));
    ASSERT_TRUE(tktest::WaitFor([&] { return ended() || state_.eventsQueue.Size() == 0; },
                                std::chrono::seconds(30)));
    ASSERT_TRUE(
        tktest::WaitFor([&] { return ended() || state_.eventsQueue.SleepingWaiters() == 1; },
                        std::chrono::seconds(30)));
    // Starts at 1 because event 0 went in above; together they make 50. Had the queue thread ended
    // after event 0, these 49 would stay in the queue and the counts below would show it.
    for (size_t i = 1; i < kHandedOn; ++i) {
      EXPECT_TRUE(Events::Internal::EnqueueEvent(state_, event(i)));
    }
  };
  // The queue thread is in its loop, waiting for events, when the stop
  // comes.
  ASSERT_TRUE(tktest::WaitFor([&] { return state_.eventsQueue.SleepingWaiters() == 1; },
                              std::chrono::seconds(30)));
  Comms::Stop(output_->context());
  // The handler captures this test's locals by reference and must not outlive them, since
  // `TearDown` stops the plugin again.
  fakes_[SourceKind::kProcess].onStop = nullptr;
  EXPECT_EQ(fakes_[SourceKind::kProcess].stops, 1);
  // The three counts belong together: 50 taken, none left in the queue and none dropped account
  // for every event handed on.
  EXPECT_EQ(output_->Taken(), kHandedOn);
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
  EXPECT_EQ(state_.droppedEvents.load(), 0u);
}

TEST_F(EventsPluginTest, AStartedPluginCarriesEventsToSubscribersAndOutputAndItsStopUndoesIt) {
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  EXPECT_EQ(state_.queueThread.GetState(), ThreadState::kRunning);
  PolicyConfig::ConfigCallback registered = nullptr;
  ASSERT_EQ(policy_.GetConfigCallback("events", registered), kStatusSuccess);
  // The registered callback is the free function that serves `Program()`, not this plugin object.
  // The tests therefore call `Configure` on `plugin_` themselves instead of applying a policy.
  EXPECT_EQ(registered, &Events::OnConfiguration);

  Subscriber rules;
  ASSERT_EQ(subscribers_.Register(Events::kRulesEngineSubscriber, &Subscriber::Callback, &rules),
            kStatusSuccess);
  FeedProcessEvent(rules, 1);
  // The subscriber having seen the event does not mean its line is written yet, so the output gets
  // a wait of its own. The command line identifies the event in the text.
  const std::vector<std::string> lines = output_->WaitForLines(1);
  EXPECT_EQ(tktest::CountContaining(lines, "app.exe --run"), 1u);

  // Sources the configuration started are stopped too.
  Events::SourceSettings settings;
  settings.requestedWord = SourceMask(Events::kSourceFile) | SourceMask(Events::kSourceProcess);
  Events::SourceStateReport report;
  // Uses the same table, lock and published words as the plugin, so the plugin's stop sees these
  // sources as running.
  ASSERT_EQ(Events::OnOffState(table_, state_.stateLock, state_.settings.effectiveSourceWord,
                               state_.sourcesRunning)
                .Apply(settings, report),
            kStatusSuccess);
  ASSERT_TRUE(fakes_[SourceKind::kFile].running);

  plugin_.Stop();
  EXPECT_EQ(state_.queueThread.GetState(), ThreadState::kCreated);
  EXPECT_EQ(subscribers_.Size(), 0u);
  EXPECT_FALSE(fakes_[SourceKind::kFile].running);
  EXPECT_FALSE(fakes_[SourceKind::kProcess].running);
  EXPECT_EQ(state_.sourcesRunning.load(), 0u);
  EXPECT_EQ(state_.subscribers, nullptr);
  // A stopped plugin refuses new events, as no thread is left to carry them.
  EXPECT_FALSE(Events::Internal::EnqueueEvent(
      state_, tktest::MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe")));
  // The registration stays for the next start.
  ASSERT_EQ(policy_.GetConfigCallback("events", registered), kStatusSuccess);
  EXPECT_EQ(registered, &Events::OnConfiguration);
}

TEST_F(EventsPluginTest, ASecondStartWhileRunningRegistersNothingAgainAndARestartRuns) {
  // The sweep job is added to the process-wide cron, so this test sets the cron up itself and
  // tears it down only after the last stop has removed the job.
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  // The cache is what the sweep works on. The enrichment may be absent, hence the null pointer.
  plugin_.ConnectProcessCache(&cache_.cache(), nullptr);
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  std::vector<CronJob> jobs = Cron::GetInstance()->GetJobs();
  // One job after two starts: the second start found the queue thread running and added nothing.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].period, Events::kMissedTerminationsPeriod);

  plugin_.Stop();
  EXPECT_TRUE(Cron::GetInstance()->GetJobs().empty());

  // A start after a stop finds its own registrations in place and runs.
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  EXPECT_EQ(Cron::GetInstance()->GetJobs().size(), 1u);
  Subscriber rules;
  // The stop emptied the registry, so subscribers have to be registered again after every restart.
  ASSERT_EQ(subscribers_.Register(Events::kRulesEngineSubscriber, &Subscriber::Callback, &rules),
            kStatusSuccess);
  FeedProcessEvent(rules, 1);
  plugin_.Stop();
  Cron::Teardown();
}

TEST_F(EventsPluginTest, AStartThatCannotRegisterItsSectionFailsLogsAndLeavesThePluginStopped) {
  // Taking the slot beforehand makes the plugin's own registration fail, a step that comes after
  // the queue thread was started. The test thus covers a start that has to undo work already done.
  ASSERT_EQ(policy_.RegisterConfigCallback("events", &OtherCallback), kStatusSuccess);
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(plugin_.Start(), kStatusAlreadyExists);
  // Two lines are expected, one from the failed registration and one from the start as a whole.
  // Both print `kStatusAlreadyExists` as -21.
  EXPECT_EQ(log.Count(kLogError, "Failed to register configuration callback for events: -21"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to initialize the Events plugin, error [-21]"), 1u);
  // The failed start ran the stop, so the thread is back in its created state and the enqueue
  // below is refused.
  EXPECT_EQ(state_.queueThread.GetState(), ThreadState::kCreated);
  EXPECT_FALSE(Events::Internal::EnqueueEvent(
      state_, tktest::MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe")));
}

TEST_F(EventsPluginTest, OverTheProcessCacheTheQueueCountsEnrichesAndForgetsItsStepsAtStop) {
  // The cache and the enrichment are locals here, so the plugin is stopped explicitly further
  // down, before they go out of scope; the queue thread uses both while it runs.
  tktest::TestProcessTable table;
  Events::Cache::ProcessCache cache(table);
  Events::NativeEnrichment enrichment(cache);
  plugin_.ConnectProcessCache(&cache, &enrichment);
  tktest::EntryFacts facts;
  facts.pid = kPid;
  facts.unique_pid = "u-4242";
  const Events::Cache::ProcessCachePtr entry = tktest::MakeEntry(facts);
  ASSERT_EQ(cache.AddProcess(kPid, entry), kStatusSuccess);

  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  EXPECT_EQ(state_.enrichment, &enrichment);
  ASSERT_NE(state_.processCache, nullptr);
  // The state holds a wrapper around the cache, so the addresses of the caches are compared and
  // not the wrapper itself.
  EXPECT_EQ(&state_.processCache->cache(), &cache);
  Subscriber rules;
  ASSERT_EQ(subscribers_.Register(Events::kRulesEngineSubscriber, &Subscriber::Callback, &rules),
            kStatusSuccess);
  auto event = std::make_shared<FileEvent>();
  event->SetPid(kPid);
  event->SetFilePath(u"C:\\Data\\a.txt");
  event->SetOpcode(0);
  // Pid and unique pid both equal those of the cached entry, so the event is counted for that
  // process.
  event->SetUniquePid("u-4242");
  event->SetTimestamp(winemu::GetSystemTimeAsFileTime());
  // Set by hand because no configuration has started a source in this test.
  state_.sourcesRunning.store(1);
  ASSERT_TRUE(Events::Internal::EnqueueEvent(state_, event));
  ASSERT_EQ(rules.WaitFor(1), 1u);
  // The native enrichment ran: the creation time comes from the time stamp.
  EXPECT_TRUE(rules.seen[0]->HasEventCreated());
  // The count follows the subscribers; wait for it.
  (void)tktest::WaitFor([&] { return entry->GetTotalEventCount() != 0; });
  EXPECT_EQ(entry->GetEventCountOfType(2), 1u);

  plugin_.Stop();
  EXPECT_EQ(state_.enrichment, nullptr);
  EXPECT_EQ(state_.processCache, nullptr);

  PolicyEvents::EventsSettings settings;
  settings.hashMd5 = true;
  settings.captureCommandLine = true;
  PolicyResponse response;
  // The stop has already cleared the state's enrichment pointer, yet the settings still arrive:
  // `Configure` works through the pointer given to `ConnectProcessCache`, which a stop leaves in
  // place.
  ASSERT_EQ(plugin_.Configure(&settings, response), kStatusSuccess);
  EXPECT_TRUE(enrichment.settings().hash_md5);
  EXPECT_TRUE(enrichment.settings().capture_command_line);
  // Not requested above, so it must stay false; this shows that the switches are carried over one
  // by one.
  EXPECT_FALSE(enrichment.settings().hash_sha256);
}

// A filter list of one filter, an entry of `type` ("descendent_of" or
// "not_descendent_of") whose matcher is the process of entity id "shell".
FilterLib::FilterList LineageList(const char* type) {
  FilterLib::FilterList out;
  const auto document = tktest::ListFromJson(
      std::string(R"({"entries":[{"type":"simple","id":"under-shell","entries":[{"type":")") +
      type +
      R"(","value":{"entries":[{"type":"simple","id":"shell","entries":[{"type":"exact",)"
      R"("field":"process.entity_id","operator":"included","value":"shell"}]}]}}]}]})");
  EXPECT_EQ(out.Load(*document, "Test"), kStatusSuccess);
  return out;
}

// Once the plugin has started, a filter list takes "descendent_of" and
// "not_descendent_of" entries: their matchers go to the process cache, and
// a process that descends from a match is told apart from one that does not.
TEST_F(EventsPluginTest, AStartedPluginLetsFilterListsTestTheLineageOfCachedProcesses) {
  tktest::TestProcessTable table;
  Events::Cache::ProcessCache cache(table);
  Events::NativeEnrichment enrichment(cache);
  plugin_.ConnectProcessCache(&cache, &enrichment);
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);

  const FilterLib::FilterList under = LineageList("descendent_of");
  const FilterLib::FilterList not_under = LineageList("not_descendent_of");
  ASSERT_TRUE(cache.HasDescendantFilters()) << "the matcher went to the plugin's cache";

  ASSERT_EQ(cache.AddProcess(10, tktest::MakeEntry({10, "shell", "", 0, 100})), kStatusSuccess);
  // No creation event is fed for the shell, so its match is computed by hand. It has to be there
  // before the child's event, because the child inherits from the parent's match.
  cache.UpdateDescendantMatches();
  {
    Events::Cache::ProcessCachePtr shell;
    ASSERT_EQ(cache.GetProcess(10, shell, 0), kStatusSuccess);
    ASSERT_TRUE(shell->HasDescendentOfDirectMatches()) << "the parent matched the matcher";
  }
  // Names "shell" as its parent, and its creation time of 200 is repeated in the creation event
  // below. The "stranger" entry has no parent and so nothing to inherit.
  const Events::Cache::ProcessCachePtr kid = tktest::MakeEntry({12, "kid", "shell", 0, 200});
  ASSERT_EQ(cache.AddProcess(12, kid), kStatusSuccess);
  ASSERT_EQ(cache.AddProcess(13, tktest::MakeEntry({13, "stranger"})), kStatusSuccess);
  // The queue thread hands the child its parent's match.
  Subscriber rules;
  ASSERT_EQ(subscribers_.Register(Events::kRulesEngineSubscriber, &Subscriber::Callback, &rules),
            kStatusSuccess);
  auto creation = tktest::MakeProcessEvent(12, 1, u"C:\\Tools\\kid.exe");
  creation->SetUniquePid("kid");
  creation->SetUniqueParentPid("shell");
  creation->SetPpid(10);
  creation->SetCreationTime(200);
  state_.sourcesRunning.store(1);
  ASSERT_TRUE(Events::Internal::EnqueueEvent(state_, creation));
  ASSERT_EQ(rules.WaitFor(1), 1u);
  // Checked before the lists are queried: without the inherited match, a wrong answer below could
  // not be told from a missing inheritance.
  ASSERT_TRUE(kid->HasDescendentOfInherited());

  // Builds a document with the two fields that identify a process for the lineage test. The pid
  // finds the cached entry and the entity id confirms that it is still the same process.
  const auto process = [](uint32_t pid, const char* entity_id) {
    return tktest::ListFromJson("{\"process\":{\"pid\":" + std::to_string(pid) +
                                ",\"entity_id\":\"" + entity_id + "\"}}");
  };
  EXPECT_TRUE(under.Match(*process(12, "kid")));
  EXPECT_FALSE(not_under.Match(*process(12, "kid")));
  EXPECT_FALSE(under.Match(*process(13, "stranger")));
  EXPECT_TRUE(not_under.Match(*process(13, "stranger")));
  // A pid reused by another process, or one not cached, answers neither.
  EXPECT_FALSE(under.Match(*process(12, "impostor")));
  EXPECT_FALSE(not_under.Match(*process(12, "impostor")));
  EXPECT_FALSE(not_under.Match(*process(99, "unknown")));
  // The queue thread stops before the cache it counts events in goes.
  plugin_.Stop();
}

// Stand-ins for the lineage hooks: a start that wrote the hooks again would
// put its own back over them.
NimboStatus StandInConverter(const Quorvel::QuorvelMap&, std::string&) {
  // Only the address of this function and of the next one matters to the test. Their status would
  // make a list with a lineage entry fail to load if they were left in place.
  return kStatusNotSupported;
}
NimboStatus StandInService(uint64_t, const std::string&, const std::vector<std::string>&, bool&) {
  return kStatusNotSupported;
}

// The lineage hooks are set once, as their headers say: a later start (after
// a stop, over another cache) writes neither of them again, and the lists
// loaded after it reach that start's cache through them.
TEST_F(EventsPluginTest, TheLineageHooksAreSetOnceAndALaterStartOnlyChangesTheirCache) {
  tktest::TestProcessTable table;
  Events::Cache::ProcessCache first(table);
  Events::Cache::ProcessCache second(table);
  Events::NativeEnrichment first_enrichment(first);
  Events::NativeEnrichment second_enrichment(second);
  // Connects before starting, the order the plugin requires.
  const auto start_over = [this](Events::Cache::ProcessCache& cache,
                                 Events::NativeEnrichment& enrichment) {
    plugin_.ConnectProcessCache(&cache, &enrichment);
    return plugin_.Start();
  };
  ASSERT_EQ(start_over(first, first_enrichment), kStatusSuccess);
  const RawQuery::DescendentOfConverterFunction converter = RawQuery::DescendentOfConverter;
  const TyqLib::VM::DescendantOfFunction service = TyqLib::VM::DescendantOfService;
  ASSERT_NE(converter, nullptr);
  ASSERT_NE(service, nullptr);
  plugin_.Stop();

  RawQuery::DescendentOfConverter = &StandInConverter;
  TyqLib::VM::DescendantOfService = &StandInService;
  ASSERT_EQ(start_over(second, second_enrichment), kStatusSuccess);
  EXPECT_EQ(RawQuery::DescendentOfConverter, &StandInConverter) << "written again";
  EXPECT_EQ(TyqLib::VM::DescendantOfService, &StandInService) << "written again";
  // The real hooks must be back before the next list is loaded, as it reaches the cache through
  // them.
  RawQuery::DescendentOfConverter = converter;
  TyqLib::VM::DescendantOfService = service;

  const FilterLib::FilterList under = LineageList("descendent_of");
  // The hooks were installed by the start over `first`, yet the matcher lands in `second`, so they
  // look up the connected cache when called instead of keeping the one they were installed with.
  // `first` has no filters because no list was loaded while it was connected.
  EXPECT_TRUE(second.HasDescendantFilters()) << "the later start's cache";
  EXPECT_FALSE(first.HasDescendantFilters());
  plugin_.Stop();
}

#ifdef TK_PE_FIXTURE_DIR
// Once the plugin has started, the symbol handler names the frames of a
// captured thread stack by the exports of the image mapped there.
TEST_F(EventsPluginTest, AStartedPluginNamesStackFramesByTheExportsOfTheirImage) {
  const std::string fixture = std::string(TK_PE_FIXTURE_DIR) + "/fixture_arm64.dll";
  std::ifstream in(fixture, std::ios::binary);
  if (!in) GTEST_SKIP() << "no PE fixtures were built";
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  // The expected address is read from the fixture's own exports, so rebuilding the fixture with
  // another layout does not break the test.
  PeSymbolicator reference;
  ASSERT_EQ(reference.Load(bytes.data(), bytes.size()), kStatusSuccess);
  uint32_t alpha = 0;
  for (const auto& symbol : reference.Symbols) {
    if (symbol.name == "Alpha") alpha = symbol.rva;
  }
  // Zero stands for "not found" here, as `alpha` starts out that way.
  ASSERT_NE(alpha, 0u);
  tktest::Arm64TestProcess target;
  WString dos;
  ASSERT_TRUE(winemu::LinuxPathToDos(fixture, &dos));
  winemu::EmulatedRegion image;
  image.base = 0x40000000;
  // The mapped bytes are all zero, so the export names cannot come from the target's memory; they
  // have to come from the file that `mappedName` leads to.
  image.bytes.assign(0x10000, 0);
  image.protect = 0x20;
  image.type = winemu::MEM_IMAGE;
  ASSERT_TRUE(winemu::DosPathToDevicePath(dos, &image.mappedName));
  winemu::AddEmulatedRegionForTesting(target.pid(), image);
  // Cleared first, so that the naming below can only work through a source installed by the start.
  winemu::SetSymbolSource(nullptr);

  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  ASSERT_EQ(StealthCallStack::InitializeSymbols(target.process()), kStatusSuccess);
  StackFrame frame;
  // Four bytes past the export. If "Alpha" were at 0x1000, the frame would be at 0x40001004 and be
  // named "Alpha" with a displacement of 4.
  frame.address = 0x40000000 + alpha + 4;
  ASSERT_EQ(StealthCallStack::SymbolizeFrame(target.process(), frame), kStatusSuccess);
  EXPECT_EQ(frame.symbol, u"Alpha");
  EXPECT_EQ(frame.displacement, 4u);
  ASSERT_EQ(StealthCallStack::CleanupSymbols(target.process()), kStatusSuccess);
  // The symbol source is process-wide and is removed again for later tests.
  winemu::SetSymbolSource(nullptr);
}
#endif

// A subscriber that holds the queue thread in its first call until let go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  // Only calls made before `Open` block. Afterwards `open` stays true and the wait returns at
  // once.
  static void Callback(const std::shared_ptr<Event>&, void* context) {
    auto* self = static_cast<Gate*>(context);
    std::unique_lock<std::mutex> hold(self->mutex);
    self->entered = true;
    self->changed.notify_all();
    self->changed.wait(hold, [self] { return self->open; });
  }
  // Has no time limit, unlike the wait in `HoldingSubscriber`.
  void WaitEntered() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST_F(EventsPluginTest, ASecondStartWhileRunningKeepsTheEventsWaitingInTheQueue) {
  ASSERT_EQ(plugin_.Start(), kStatusSuccess);
  Gate gate;
  Subscriber rules;
  ASSERT_EQ(subscribers_.Register("A", &Gate::Callback, &gate), kStatusSuccess);
  // Counting is done by a second subscriber, so the result shows what the queue delivered and not
  // merely what passed the gate.
  ASSERT_EQ(subscribers_.Register("B", &Subscriber::Callback, &rules), kStatusSuccess);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Events::Internal::EnqueueEvent(
        state_, tktest::MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe")));
    if (i == 0) gate.WaitEntered();  // the thread holds the first; two wait
  }
  // The start happens while two events are still waiting. Had it reset the queue, only the held
  // event would arrive and the wait below would return 1 after 30 s instead of 3.
  EXPECT_EQ(plugin_.Start(), kStatusSuccess);
  gate.Open();
  EXPECT_EQ(rules.WaitFor(3), 3u);
}

// These tests do not start the plugin, as `Configure` needs no queue thread. `settings_` keeps its
// values between calls within a test, so a second call differs from the first only in what was
// changed in between.
class EventsConfigureTest : public EventsPluginTest {
 protected:
  PolicyEvents::EventsSettings settings_;
  PolicyResponse response_;
};

TEST_F(EventsConfigureTest, AMissingSectionFailsWithUnexpectedFailure) {
  EXPECT_EQ(plugin_.Configure(nullptr, response_), kStatusUnexpectedFailure);
}

TEST_F(EventsConfigureTest, EveryCaptureOffStopsAllSourcesAndEachLineSaysDisabled) {
  settings_.fileCapture = true;
  settings_.processCapture = true;
  settings_.networkCapture = true;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_TRUE(fakes_[SourceKind::kFile].running);
  EXPECT_EQ(tktest::AnswerOf(response_, static_cast<Response::Action>(26)).message,
            "Success enabling file events; current state is enabled");

  // A fresh response keeps the answers of the first configuration from being found in place of the
  // second's.
  PolicyResponse second;
  const PolicyEvents::EventsSettings off;
  ASSERT_EQ(plugin_.Configure(&off, second), kStatusSuccess);
  // Covers every kind, including those the first configuration did not turn on.
  for (size_t i = 0; i < Events::kSourceKindCount; ++i) EXPECT_FALSE(fakes_.records[i].running);
  EXPECT_EQ(state_.settings.effectiveSourceWord.load(), 0u);
  for (const Events::Configuration::SourceKindLine& kind : Events::Configuration::SourceKinds()) {
    // A kind with a negative action has no response line. The others report success in disabling
    // even if they were not running before.
    if (kind.action < 0) continue;
    EXPECT_EQ(tktest::AnswerOf(second, static_cast<Response::Action>(kind.action)).message,
              std::string("Success disabling ") + kind.name + " events; current state is disabled");
  }
}

TEST_F(EventsConfigureTest, DisabledCallsLeaveTheirIdsOutOfTheKernelApiAndKeyboardFilters) {
  settings_.disabledApis[PolicyEvents::kApiOpenProcess] = true;
  settings_.disabledApis[PolicyEvents::kApiRegisterRawInputDevices] = true;
  settings_.disabledApis[PolicyEvents::kApiSetWindowsHookEx] = true;
  settings_.disabledApis[PolicyEvents::kApiGetAsyncKeyState] = true;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  // One disabled kernel call sets a single bit, 0x20, while the three keyboard calls together set
  // the lowest three: 1 + 2 + 4 = 0x7.
  EXPECT_EQ(state_.settings.kernelApiExclusionMask.load(), 0x20u);
  EXPECT_EQ(state_.settings.keyboardExclusionMask.load(), 0x7u);
  // A later configuration without them takes the ids back in.
  PolicyResponse second;
  const PolicyEvents::EventsSettings none;
  ASSERT_EQ(plugin_.Configure(&none, second), kStatusSuccess);
  EXPECT_EQ(state_.settings.kernelApiExclusionMask.load(), 0u);
  EXPECT_EQ(state_.settings.keyboardExclusionMask.load(), 0u);
}

TEST_F(EventsConfigureTest, OnlyAChangeOfTheTrustedAncestorsSwitchRecomputesTrust) {
  // The cache reports each recomputation in the log.
  tktest::StandInProcessCache cache;
  plugin_.ConnectProcessCache(&cache.cache(), nullptr);
  tktest::LogCapture log(kLogInfo);
  // The count covers the whole capture, so it stays at 1 as long as no further recomputation is
  // logged.
  auto recomputed = [&] { return log.Count(kLogInfo, "updated process trust status"); };
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);  // true, as before
  EXPECT_EQ(recomputed(), 0u);
  settings_.trustedAncestors = false;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_EQ(recomputed(), 1u);
  // The same value again: the switch is compared with the published one, and without a difference
  // the trust marks are left alone.
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_EQ(recomputed(), 1u);
  EXPECT_FALSE(state_.settings.trustedAncestors.load());
}

TEST_F(EventsConfigureTest, TheNetworkImagesSwitchReachesTheCallStackDecoder) {
  settings_.callStacksIncludeNetworkImages = false;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_FALSE(EventsUtils::NetworkImagesInCallStacks());
  // Both values are tried, so the test cannot pass merely because the flag already had the
  // expected value.
  settings_.callStacksIncludeNetworkImages = true;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_TRUE(EventsUtils::NetworkImagesInCallStacks());
}

TEST_F(EventsConfigureTest, TheFluctuationSettingsReachTheMemoryMap) {
  settings_.apiFluctuationWindowSeconds = 5;
  settings_.executeFluctuationThreshold = 2;
  settings_.writeFluctuationThreshold = 3;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  const MemoryMap::FluctuationSettings applied = MemoryMap::GetFluctuationSettings();
  // The policy gives the window in seconds and the memory map keeps milliseconds: 5 becomes 5000.
  // The thresholds are passed on unchanged.
  EXPECT_EQ(applied.windowMs, 5000u);
  EXPECT_EQ(applied.executeThreshold, 2u);
  EXPECT_EQ(applied.writeThreshold, 3u);
  MemoryMap::SetFluctuationSettings({});
}

TEST_F(EventsConfigureTest, TurningNetworkDeduplicationOffClearsEveryLiveProcesssState) {
  tktest::TestProcessTable table;
  Events::Cache::ProcessCache cache(table);
  Events::NativeEnrichment enrichment(cache);
  plugin_.ConnectProcessCache(&cache, &enrichment);
  std::vector<Events::Cache::ProcessCachePtr> entries;
  for (uint32_t pid : {100u, 200u}) {
    tktest::EntryFacts facts;
    facts.pid = pid;
    facts.unique_pid = "u-" + std::to_string(pid);
    entries.push_back(tktest::MakeEntry(facts));
    ASSERT_EQ(cache.AddProcess(pid, entries.back()), kStatusSuccess);
  }
  auto fill = [&] {
    for (const Events::Cache::ProcessCachePtr& entry : entries) {
      // The state pointer is only touched under the entry's own lock, both here and in `filled`.
      Mutex::LockGuard hold(entry->DeduplicationLock);
      // An empty cache is enough, since `filled` only asks whether the pointer is set.
      entry->DeduplicationState = std::make_shared<LruCache<std::string, uint32_t>>(4);
    }
  };
  auto filled = [&] {
    size_t count = 0;
    for (const Events::Cache::ProcessCachePtr& entry : entries) {
      Mutex::LockGuard hold(entry->DeduplicationLock);
      count += entry->DeduplicationState != nullptr ? 1 : 0;
    }
    return count;
  };
  fill();
  settings_.deduplicateNetworkEvents = true;
  settings_.deduplicateNetworkEventsBelowBytes = 1048576;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_EQ(filled(), 2u);  // turning it on touches nothing
  EXPECT_EQ(state_.settings.deduplicateBelowBytes.load(), 1048576);

  settings_.deduplicateNetworkEvents = false;
  // Going from on to off drops the state of both entries, so `filled` falls from 2 to 0.
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_EQ(filled(), 0u);
  // Filled once more, so that the next call can show that it is the change to off, and not the off
  // value itself, that clears the states.
  fill();
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  EXPECT_EQ(filled(), 2u);  // it was off already
}

TEST_F(EventsConfigureTest, AConfigurationPublishesItsSettingsWordsAndRules) {
  settings_.processCapture = true;
  settings_.processSend = true;
  settings_.fileCapture = true;
  settings_.emitDiagnosticFields = true;
  settings_.apiVerbose = true;
  settings_.apiFluctuationWindowSeconds = 30;
  settings_.processAncestryLength = 9;
  settings_.hashSha256 = true;
  settings_.disabledApis[PolicyEvents::kApiOpenProcess] = true;
  settings_.disabledSecurityEvents[1] = true;
  settings_.aggregateProcessEvents = true;
  PolicyConfig::EventDeduplicationRule rule;
  rule.limit = 2;
  rule.history = 10;
  rule.fields = {"process.name"};
  settings_.deduplicationRules = {rule};
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);

  const Events::PublishedSettings& out = state_.settings;
  // Capturing and sending are separate: file events are captured but not sent, so the file bit is
  // in the effective word and missing from the emit word.
  EXPECT_EQ(out.effectiveSourceWord.load(), Events::kEventBitProcess | Events::kEventBitFile);
  EXPECT_EQ(out.emitWord.load(), Events::kEventBitProcess);
  // Reads 1 although two kinds are on, so it is a flag and not a count of kinds.
  EXPECT_EQ(state_.sourcesRunning.load(), 1u);
  EXPECT_TRUE(out.emitDiagnosticFields.load());
  EXPECT_TRUE(out.apiVerbose.load());
  EXPECT_EQ(MemoryMap::GetFluctuationSettings().windowMs, 30000u);
  MemoryMap::SetFluctuationSettings({});
  EXPECT_EQ(out.processAncestryLength.load(), 9u);
  EXPECT_TRUE(out.hashSha256.load());
  EXPECT_FALSE(out.hashMd5.load());
  EXPECT_EQ(out.kernelApiExclusionMask.load(), 0x20u);
  // Index 1 of the disabled security events becomes bit 1: 1 << 1 = 0x2.
  EXPECT_EQ(out.securityEventSelection.load(), 0x2u);
  EXPECT_TRUE(out.aggregateProcess.load());
  EXPECT_FALSE(out.aggregateNetwork.load());
  // The rules are a vector and not an atomic like the settings above, so they are read under their
  // own lock.
  Mutex::LockGuard hold(state_.uniqueRulesLock);
  ASSERT_EQ(state_.uniqueRules.size(), 1u);
  EXPECT_EQ(state_.uniqueRules[0].fields, rule.fields);
}

class ProgramWithoutEtwTest : public EventsConfigureTest {
 protected:
  void SetUp() override {
    EventsConfigureTest::SetUp();
    // Must follow the base `SetUp`, which installs a fake for every kind. The null entry then
    // replaces one of them, and the table has no source for that kind.
    table_.Install(SourceKind::kEtwController, nullptr);
  }
};

TEST_F(ProgramWithoutEtwTest, AKindWhoseSourceIsNotBuiltInIsAnsweredUnsupported) {
  settings_.apiProviders[PolicyEvents::kProviderThreadPool] = {true, true};
  settings_.dnsCapture = true;
  settings_.fileCapture = true;
  ASSERT_EQ(plugin_.Configure(&settings_, response_), kStatusSuccess);
  const tktest::ActionAnswer thread_pool = tktest::AnswerOf(
      response_, static_cast<Response::Action>(Events::Configuration::kThreadPoolAction));
  EXPECT_EQ(thread_pool.status, "unsupported");
  EXPECT_EQ(thread_pool.message,
            "diagnostic ThreadPool api events require Threat-Intelligence events");
  const tktest::ActionAnswer dns = tktest::AnswerOf(response_, static_cast<Response::Action>(29));
  EXPECT_EQ(dns.status, "unsupported");
  EXPECT_EQ(dns.message, "dns events are not supported on this platform");
  // File events do not depend on the removed source, so they are still enabled and answered with
  // success in the same configuration.
  EXPECT_EQ(tktest::AnswerOf(response_, static_cast<Response::Action>(26)).status, "success");
  EXPECT_TRUE(fakes_[SourceKind::kFile].running);
}

}  // namespace
