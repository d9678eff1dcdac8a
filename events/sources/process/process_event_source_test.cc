// The process event source against the driver host over the real sockets:
// injected process creations and exits become process documents in the
// file output; a failed start withdraws what it registered and a stop
// removes its handler, so restarts neither double events nor leak
// handlers; an event built without a unique process id takes the identity
// of a cached process only when it is the same process.
#include "events/sources/process/process_event_source.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake.h"
#include "driverlink/translation/process_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/ruleview/event_schema.h"
#include "events/cache/process_table_test_util.h"
#include "events/plugin/event_callbacks.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/state/events_hooks_test_util.h"
#include "testing/wait_for.h"
#include "tyq/engine/environment.h"
#include "tyq/event/data_element.h"
#include "winemu/security/accounts.h"

namespace {

using Events::SourceMask;
using Events::Sources::ProcessEventSource;
using Events::Sources::ProcessRuntime;

constexpr uint32_t kParentPid = 4100;

class ProcessEventSourceTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    // Process documents are written while the process bit is effective.
    state_.settings.effectiveSourceWord.store(Events::kEventBitProcess);
    state_.upper = Events::CpuLimitedLayer();
    enrich_.Install(state_, [](const std::shared_ptr<Event>& event) {
      if (event->EventType == ProcessEvent::kEventType)
        EventUpdater::UpdateProcessEvent(static_cast<ProcessEvent*>(event.get()));
      return kStatusSuccess;
    });
    // The machine's own processes stay out of these tests.
    ProcessRuntime().reportRunningOverride = [](const auto&) { return kStatusSuccess; };
    cache_.Install(state_);
    cache_.Add(kParentPid, u"C:\\Windows\\explorer.exe");
    (void)Configure(Connected());
  }
  void TearDown() override {
    ProcessRuntime().startThreadOverride = nullptr;
    (void)Source().Stop();
    ProcessRuntime().reportRunningOverride = nullptr;
    (void)QueueThread::Stop(state_);
    output_.reset();
    DriverLinkFixture::TearDown();
  }

  ProcessEventSource Source() { return ProcessEventSource(state_, cache_.cache()); }

  // One configuration pass of the source with `word` requested.
  NimboStatus ConfigureWord(uint64_t word, Events::SourceStateReport& report) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    report.effectiveWord = word;
    return Source().Configure(settings, report);
  }

  // A process creation raised through the driver's callback; the driver
  // waits for the verdict, so the call returns once it was given.
  kernelemu::NTSTATUS Create(uint64_t pid, const std::u16string& image) {
    return std::async(std::launch::async,
                      [this, pid, image] {
                        kernelemu::ProcessFacts facts;
                        facts.process_id = pid;
                        facts.parent_process_id = kParentPid;
                        facts.create_time = winemu::GetSystemTimeAsFileTime();
                        facts.image_path = u"\\Device\\HarddiskVolume3\\" + image;
                        kernelemu::CreateNotice notice;
                        notice.parent_process_id = kParentPid;
                        notice.image_file_name = facts.image_path;
                        notice.command_line = image + u" --mark";
                        return host_.InjectProcessCreate(facts, notice);
                      })
        .get();
  }

  // Output lines holding `text`, once at least `count` do. The manual
  // clock is moved on meanwhile, so the output's flush timer runs.
  size_t WaitForDocuments(const std::string& text, size_t count) {
    size_t found = 0;
    (void)tktest::WaitFor(
        [&] {
          found = tktest::CountContaining(output_->Lines(), text);
          return found >= count;
        },
        {std::chrono::seconds(30), std::chrono::milliseconds(5), [this] { clock_->Advance(25); }});
    return found;
  }

  Events::EventsPluginState state_;
  tktest::EnrichmentFunction enrich_;
  tktest::StandInProcessCache cache_;
  std::unique_ptr<tktest::FileOutput> output_;
};

TEST_F(ProcessEventSourceTest, AnyRequestedSourceRunsItAndCreationsBecomeDocuments) {
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  Events::SourceStateReport report;
  // Only the HTTP bit: the source still runs, for the kernel-message thread.
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceHttp), report), kStatusSuccess);
  EXPECT_FALSE(Source().IsStopped());
  EXPECT_TRUE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_PROCESS));
  // Already running: a further pass with the process bit changes nothing.
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  EXPECT_TRUE(report.message.empty());

  EXPECT_EQ(Create(5001, u"first-tool.exe"), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(WaitForDocuments("first-tool.exe --mark", 1), 1u);
  // The parent is the cached process that created it.
  EXPECT_EQ(WaitForDocuments(R"("parent":{"Ext":{"code_signature":[]},"args":[],"args_count":0,)"
                             R"("entity_id":"test-4100-1","pid":4100})",
                             1),
            1u);
  // The pre-callback entered the process into the cache with its identity.
  Events::CachedProcess entry;
  ASSERT_EQ(cache_.cache().GetProcess(5001, entry), kStatusSuccess);
  EXPECT_TRUE(entry->HasUniquePid());
  EXPECT_EQ(entry->GetPpid(), kParentPid);

  // The exit carries the identity of the process it ends.
  host_.InjectProcessExit(5001);
  EXPECT_EQ(WaitForDocuments(R"("action":["end"])", 1), 1u);
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "\"entity_id\":\"" + entry->GetUniquePid()),
            2u);

  // A zero word stops it and withdraws the registrations.
  ASSERT_EQ(ConfigureWord(0, report), kStatusSuccess);
  EXPECT_TRUE(Source().IsStopped());
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_PROCESS));
  EXPECT_FALSE(ProcessRuntime().kernel.processRegistered.load());
}

// The record the source makes of a creation, as a subscriber of the events
// queue receives it, converts to a rule document that a behaviour rule
// over its image, command line, parent and lifecycle matches.
TEST_F(ProcessEventSourceTest, ACreationsRecordMatchesARuleOverItsRuleDocument) {
  struct Seen {
    std::mutex lock;
    std::vector<std::shared_ptr<Event>> events;
  } seen;
  Events::CallbackRegistry subscribers;
  ASSERT_EQ(subscribers.Register(
                "RuleDocumentTest",
                [](const std::shared_ptr<Event>& event, void* context) {
                  auto* into = static_cast<Seen*>(context);
                  const std::lock_guard<std::mutex> hold(into->lock);
                  into->events.push_back(event);
                },
                &seen),
            kStatusSuccess);
  state_.subscribers = &subscribers;
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  EXPECT_EQ(Create(5003, u"rule-tool.exe"), kernelemu::STATUS_SUCCESS);
  ASSERT_EQ(WaitForDocuments("rule-tool.exe --mark", 1), 1u);
  std::shared_ptr<Event> creation;
  ASSERT_TRUE(tktest::WaitFor([&] {
    const std::lock_guard<std::mutex> hold(seen.lock);
    for (const auto& event : seen.events) {
      if (event->EventType == ProcessEvent::kEventType && event->GetPid() == 5003) creation = event;
    }
    return creation != nullptr;
  }));
  (void)QueueThread::Stop(state_);
  state_.subscribers = nullptr;

  std::shared_ptr<TyqLib::RuleEvent> rule;
  ASSERT_EQ(creation->ToRuleDocument(rule), kStatusSuccess);
  EXPECT_EQ(rule->pid, 5003u);
  EXPECT_EQ(rule->ppid, kParentPid);
  EXPECT_EQ(rule->processKind, TyqLib::kProcessStart);
  TyqLib::Environment environment(EventLib::BuildEventSchema());
  ASSERT_EQ(environment.AddRule(
                "process where event.action == \"start\" and process.name == \"rule-tool.exe\" "
                "and process.command_line : \"* --mark\" and process.parent.pid == 4100 and "
                "process.parent.entity_id == \"test-4100-1\"",
                "started-tool", "uuid-started-tool"),
            kStatusSuccess);
  ASSERT_EQ(
      environment.AddRule("process where process.name == \"other.exe\"", "other", "uuid-other"),
      kStatusSuccess);
  std::vector<TyqLib::RuleMatch> matches;
  environment.Ingest(rule, matches);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].uuid, "uuid-started-tool");
}

// A process that writes, connects and ends at once: its file event came
// before the driver's creation message (it waited for its process), its
// connection and its end come while its creation record still waits for
// the image facts. The subscribers (the rules engine among them) see its
// start first all the same, and the rest after it.
TEST_F(ProcessEventSourceTest, AProcesssOwnEventsReachTheSubscribersAfterItsStart) {
  constexpr uint32_t kPid = 5010;
  struct Seen {
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> events;  // type, opcode
  } seen;
  Events::CallbackRegistry subscribers;
  ASSERT_EQ(subscribers.Register(
                "OrderTest",
                [](const std::shared_ptr<Event>& event, void* context) {
                  if (!event->HasPid() || event->GetPid() != kPid) return;
                  auto* into = static_cast<Seen*>(context);
                  const std::lock_guard<std::mutex> hold(into->lock);
                  into->events.emplace_back(event->EventType,
                                            event->HasOpcode() ? event->GetOpcode() : -1);
                },
                &seen),
            kStatusSuccess);
  state_.subscribers = &subscribers;
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);

  // The image facts of the creation take until the gate opens.
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void Open() {
      const std::lock_guard<std::mutex> hold(lock);
      open = true;
      opened.notify_all();
    }
    ~Gate() { Open(); }
  };
  auto gate = std::make_shared<Gate>();
  // The source's own intake, with the image facts held at the gate.
  struct SlowImageFacts final : Kernel::EventsIntake {
    Kernel::EventsIntake* source = Kernel::InstalledEventsIntake();
    std::shared_ptr<Gate> gate;
    ~SlowImageFacts() override { Kernel::SetEventsIntake(source); }
    void Enqueue(std::shared_ptr<Event> event) override { source->Enqueue(std::move(event)); }
    void EnqueueEntered(std::shared_ptr<Event> event) override {
      source->EnqueueEntered(std::move(event));
    }
    NimboStatus CacheNewProcess(const std::shared_ptr<ProcessEvent>& event) override {
      return source->CacheNewProcess(event);
    }
    bool ReportedAsRunning(uint32_t pid, uint64_t creation_time) override {
      return source->ReportedAsRunning(pid, creation_time);
    }
    void AddImageFileFacts(ProcessEvent& event, const WString& path, uint32_t pid) override {
      {
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->opened.wait(hold, [&] { return gate->open; });
      }
      source->AddImageFileFacts(event, path, pid);
    }
  };
  SlowImageFacts slow;
  ASSERT_NE(slow.source, nullptr);
  slow.gate = gate;
  Kernel::SetEventsIntake(&slow);

  ASSERT_TRUE(Events::Internal::EnqueueEvent(
      state_, tktest::MakeFileEvent(kPid, u"Z:\\tmp\\f", 1)));  // waits for its process
  EXPECT_EQ(Create(kPid, u"sh.exe"), kernelemu::STATUS_SUCCESS);
  ASSERT_TRUE(Events::Internal::EnqueueEvent(
      state_, tktest::MakeNetworkEvent(kPid, 12, u"10.0.0.1", 40000, u"1.2.3.4", 443)));
  auto exit = tktest::MakeProcessEvent(kPid, 2, u"C:\\sh.exe");
  ProcessEventSource::DeliverEvent(state_, cache_.cache(), exit);
  gate->Open();

  std::vector<std::pair<int32_t, int32_t>> order;
  ASSERT_TRUE(tktest::WaitFor([&] {
    const std::lock_guard<std::mutex> hold(seen.lock);
    order = seen.events;
    return order.size() >= 4;
  }));
  (void)QueueThread::Stop(state_);
  Kernel::SetEventsIntake(slow.source);
  state_.subscribers = nullptr;
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], std::make_pair(ProcessEvent::kEventType, 1)) << "the start comes first";
  const std::vector<std::pair<int32_t, int32_t>> rest(order.begin() + 1, order.end());
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {FileEvent::kEventType, 1}, {NetworkEvent::kEventType, 12}, {ProcessEvent::kEventType, 2}};
  EXPECT_EQ(rest, expected);
}

TEST_F(ProcessEventSourceTest, RestartsNeitherDoubleEventsNorLeaveHandlersBehind) {
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  Events::SourceStateReport report;
  std::vector<KernelComms::HandlerId> handlers;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
    handlers.push_back(ProcessRuntime().kernel.processHandler);
    ASSERT_EQ(ConfigureWord(0, report), kStatusSuccess);
  }
  // Every stopped round's handler is gone from the manager, not disabled.
  for (const KernelComms::HandlerId& id : handlers) {
    EXPECT_EQ(
        KernelComms::SyncKernelMessageManager::SetHandlerEnabled(wire::SYNC_PROCESS, id, false),
        kStatusNotFound);
  }
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  EXPECT_EQ(Create(5002, u"once-tool.exe"), kernelemu::STATUS_SUCCESS);
  // The marker comes after on the same road: once it is out, a doubled
  // event of the first process would be out too.
  EXPECT_EQ(Create(5003, u"marker-tool.exe"), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(WaitForDocuments("marker-tool.exe --mark", 1), 1u);
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "once-tool.exe --mark"), 1u);
}

TEST_F(ProcessEventSourceTest, AFailedStartWithdrawsItsRegistrationsAndTheNextStartWorks) {
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  KernelComms::HandlerId during{};
  bool registered_during = false;
  ProcessRuntime().startThreadOverride = [&] {
    during = ProcessRuntime().kernel.processHandler;
    registered_during = ProcessRuntime().kernel.processRegistered.load();
    return kStatusFailedToCreateAThread;
  };
  Events::SourceStateReport report;
  const uint64_t word = SourceMask(Events::kSourceProcess) | SourceMask(Events::kSourceFile);
  EXPECT_EQ(ConfigureWord(word, report), kStatusFailedToCreateAnEvent);
  EXPECT_EQ(report.message, ProcessEventSource::kStartFailureText);
  EXPECT_EQ(report.effectiveWord, SourceMask(Events::kSourceFile));
  EXPECT_TRUE(Source().IsStopped());
  ASSERT_TRUE(registered_during);
  EXPECT_EQ(
      KernelComms::SyncKernelMessageManager::SetHandlerEnabled(wire::SYNC_PROCESS, during, false),
      kStatusNotFound);
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_PROCESS));
  EXPECT_FALSE(ProcessRuntime().kernel.processRegistered.load());
  // Nothing registered: a creation is not entered into the cache.
  EXPECT_EQ(Create(5004, u"unseen-tool.exe"), kernelemu::STATUS_SUCCESS);
  Events::CachedProcess entry;
  EXPECT_NE(cache_.cache().GetProcess(5004, entry), kStatusSuccess);

  ProcessRuntime().startThreadOverride = nullptr;
  Events::SourceStateReport again;
  ASSERT_EQ(ConfigureWord(word, again), kStatusSuccess);
  EXPECT_TRUE(again.message.empty());
  EXPECT_EQ(Create(5005, u"later-tool.exe"), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(WaitForDocuments("later-tool.exe --mark", 1), 1u);
}

// A creation whose record the full kernel-message queue refused: the
// process stays as its verdict entered it, and its events go on at once
// rather than waiting out the start wait for a record that never comes.
TEST_F(ProcessEventSourceTest, TheEventsOfACreationWhoseRecordTheFullQueueRefusedGoOnAtOnce) {
  constexpr uint32_t kPid = 5030;
  // The kernel-message thread does not run, so its queue fills, with
  // process records to the last place.
  ProcessRuntime().startThreadOverride = [] { return kStatusSuccess; };
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  Kernel::KernelMessageContext& kernel = ProcessRuntime().kernel;
  for (;;) {
    auto filler = std::make_shared<Kernel::KernelQueueEntry>();
    filler->kind = Kernel::kEntryProcess;
    if (!kernel.queue.TryPush(std::move(filler))) break;
  }
  const uint64_t dropped = kernel.dropped.load();
  ASSERT_TRUE(Events::Internal::EnqueueEvent(
      state_, tktest::MakeFileEvent(kPid, u"Z:\\tmp\\f", 1)));  // waits for its process
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
  EXPECT_EQ(Create(kPid, u"sh.exe"), kernelemu::STATUS_SUCCESS);
  EXPECT_EQ(kernel.dropped.load(), dropped + 1) << "the creation's record was refused";
  Events::CachedProcess entry;
  EXPECT_EQ(cache_.cache().GetProcess(kPid, entry), kStatusSuccess) << "its verdict entered it";
  // No time has passed: the start wait would hold the event 10 s more.
  EXPECT_EQ(state_.eventsQueue.Size(), 1u) << "the process's event went on";
  kernel.queue.Clear();
}

// An exit built without a unique process id, against a cached process of
// the same pid that has start key 77 and creation time 1000.
TEST_F(ProcessEventSourceTest, AReusedPidNeverTakesTheIdentityOfAnEndedProcess) {
  struct Case {
    const char* name;
    int64_t startKey;  // 0: none
    uint64_t created;  // 0: none
    bool inherits;
  };
  const Case cases[] = {
      {"same start key", 77, 0, true},
      {"same creation time, no start key", 0, 1000, true},
      {"other start key, same creation time", 78, 1000, false},
      {"other creation time", 0, 2000, false},
      {"nothing that names the process", 0, 0, false},
  };
  constexpr uint32_t kPid = 6100;
  Events::CachedProcess ended = cache_.Add(kPid, u"C:\\Tools\\ended.exe", 1000);
  ended->SetProcessStartKey(77);
  ended->SetTrusted(true);
  const std::string ended_id = ended->GetUniquePid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exit = tktest::MakeProcessEvent(kPid, 2, u"C:\\Tools\\new.exe");
    if (c.startKey != 0) exit->SetProcessStartKey(c.startKey);
    if (c.created != 0) exit->SetCreationTime(c.created);
    ProcessEventSource::DeliverEvent(state_, cache_.cache(), exit);
    EXPECT_EQ(exit->HasUniquePid() && exit->GetUniquePid() == ended_id, c.inherits);
  }
}

// An exec without a fork: the new image is entered under the pid while the
// end of the image it replaced is still on its way. That end takes the
// identity of its own, now retired, image, never the new one's.
TEST_F(ProcessEventSourceTest, TheEndOfAnImageReplacedByAnExecKeepsItsIdentity) {
  constexpr uint32_t kPid = 6200;
  Events::CachedProcess old_image = cache_.Add(kPid, u"Z:\\usr\\bin\\env", 1000);
  const std::string old_id = old_image->GetUniquePid();
  Events::CachedProcess new_image = cache_.Add(kPid, u"Z:\\tmp\\tool", 2000);
  ASSERT_NE(new_image->GetUniquePid(), old_id);
  auto exit = tktest::MakeProcessEvent(kPid, 2, u"Z:\\usr\\bin\\env");
  exit->SetCreationTime(1000);
  ProcessEventSource::DeliverEvent(state_, cache_.cache(), exit);
  ASSERT_TRUE(exit->HasUniquePid());
  EXPECT_EQ(exit->GetUniquePid(), old_id);
  Events::CachedProcess live;
  ASSERT_EQ(cache_.cache().GetProcess(kPid, live), kStatusSuccess);
  EXPECT_EQ(live->GetUniquePid(), new_image->GetUniquePid());
}

// A held exec is answered without waiting for the open of its process:
// its entry is made before the answer, unopened, and the process is opened
// when the creation's record is delivered. Here the open is held until the
// answer has come: an open made while the exec waits would never let it
// be answered.
TEST_F(ProcessEventSourceTest, AHeldExecIsAnsweredBeforeItsProcessIsOpened) {
  constexpr uint32_t kPid = 5020;
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  tktest::TestProcessTable table;
  Events::Cache::ProcessCache cache(table);
  ProcessEventSource::InstallIntake(state_, cache);
  table.HoldOpenOf(kPid);
  auto answered = std::async(std::launch::async, [&] { return Create(kPid, u"held.exe"); });
  const bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool open_held = table.WaitForHeldOpen();
  table.ReleaseOpen();
  ASSERT_TRUE(in_time) << "the exec waited for the open of its process";
  EXPECT_EQ(answered.get(), kernelemu::STATUS_SUCCESS);
  EXPECT_TRUE(open_held) << "the process is opened once its record is delivered";
  Events::Cache::ProcessCachePtr entry;
  ASSERT_EQ(cache.GetProcess(kPid, entry), kStatusSuccess);
  EXPECT_EQ(entry->GetProcessName(), u"held.exe");
  // Nothing may deliver into this test's cache once it is gone.
  (void)Source().Stop();
}

// A process that ended before its token was read: its user is the one of
// the logon session its creation names (the system's for root, one per
// user otherwise); a user read from the token is kept, and an unknown
// session names none.
TEST(ProcessUserFromLogonId, TheSessionNamesTheUserOfAnEndedProcess) {
  ProcessEvent root(true);
  root.SetAuthenticationId(0x3E7);
  Events::Sources::CompleteUserFromLogonId(root);
  EXPECT_EQ(root.GetUserSid(), "S-1-5-18");
  EXPECT_EQ(root.GetUserName(), u"SYSTEM");
  EXPECT_EQ(root.GetUserDomain(), u"NT AUTHORITY");

  ProcessEvent user(true);
  user.SetAuthenticationId(0x10000 + 1000);
  Events::Sources::CompleteUserFromLogonId(user);
  std::string expected;
  ASSERT_TRUE(winemu::ConvertSidToStringSidA(winemu::SidForUserUid(1000).data(), &expected));
  EXPECT_EQ(user.GetUserSid(), expected);

  ProcessEvent known(true);
  known.SetAuthenticationId(0x3E7);
  known.SetUserSid("S-1-5-21-1-2-3-1001");
  Events::Sources::CompleteUserFromLogonId(known);
  EXPECT_EQ(known.GetUserSid(), "S-1-5-21-1-2-3-1001");

  for (int64_t logon : {int64_t{0}, int64_t{0x3E5}, int64_t{0x9999}}) {
    ProcessEvent other(true);
    other.SetAuthenticationId(logon);
    Events::Sources::CompleteUserFromLogonId(other);
    EXPECT_FALSE(other.HasUserSid()) << logon;
  }
}

}  // namespace
