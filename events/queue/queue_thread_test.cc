#include "events/queue/queue_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/stop_sequence.h"
#include "eventlib/categoriser/categorise_test_util.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/events_cache.h"
#include "events/queue/queue_test_util.h"
#include "events/state/events_hooks_test_util.h"
#include "platform/process/own_programs.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/processes/modules/modules.h"

namespace {

using tktest::CountContaining;
using tktest::MakeFileEvent;
using tktest::MakeNetworkEvent;
using tktest::MakeProcessEvent;

constexpr uint32_t kPid = 4100;

class QueueThreadTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    cache_.Install(state_);
    cache_.Add(kPid, u"C:\\Tools\\app.exe");
    // The categoriser as the enrichment step, so documents carry their
    // category, type and action as they do in the program.
    enrich_.Install(state_, &tktest::CategoriseByKind);
    state_.upper = Events::CpuLimitedLayer();
    subscriber_.Install(state_, [this](const std::shared_ptr<Event>& event) {
      std::lock_guard<std::mutex> hold(seenMutex_);
      seen_.push_back(event);
    });
  }

  void TearDown() override {
    (void)QueueThread::Stop(state_);
    output_.reset();
    EndpointCore::UninstallInProgress.store(false);
    PolicyLists::TEST_ResetAll();
    OwnPrograms::ResetForTesting();
    SandboxFixture::TearDown();
  }

  void StartThread() { ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess); }

  void Enqueue(std::shared_ptr<Event> event) {
    ASSERT_TRUE(Events::Internal::EnqueueEvent(state_, std::move(event)));
  }

  // Enqueues a marker file event after the others and waits for its line,
  // so that everything queued before it has been handled.
  std::vector<std::string> Settle(size_t expected_before) {
    Enqueue(MakeFileEvent(kPid, u"C:\\marker.txt"));
    std::vector<std::string> lines = output_->WaitForLines(expected_before + 1);
    EXPECT_EQ(CountContaining(lines, "marker.txt"), 1u);
    return lines;
  }

  size_t SeenCount() {
    std::lock_guard<std::mutex> hold(seenMutex_);
    return seen_.size();
  }

  Events::EventsPluginState state_;
  tktest::EnrichmentFunction enrich_;
  tktest::SubscriberFunction subscriber_;
  tktest::StandInProcessCache cache_;
  std::unique_ptr<tktest::FileOutput> output_;
  std::mutex seenMutex_;
  std::vector<std::shared_ptr<Event>> seen_;
};

TEST_F(QueueThreadTest, ProcessFileAndNetworkEventsReachTheFileOutput) {
  StartThread();
  Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe --run"));
  Enqueue(MakeFileEvent(kPid, u"C:\\Data\\report.docx"));
  Enqueue(MakeNetworkEvent(kPid, 12, u"10.0.0.1", 50000, u"8.8.8.8", 443));
  const std::vector<std::string> lines = output_->WaitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(CountContaining(lines, "app.exe --run"), 1u);
  EXPECT_EQ(CountContaining(lines, "report.docx"), 1u);
  EXPECT_EQ(CountContaining(lines, "8.8.8.8"), 1u);
  // Every event reached the subscribers too, and each measurement was
  // finished and detached on the way.
  EXPECT_EQ(SeenCount(), 3u);
  std::lock_guard<std::mutex> hold(seenMutex_);
  for (const auto& event : seen_) EXPECT_EQ(event->GetPerformanceEntry(), nullptr);
}

// A burst of the three kinds, with the thread pausing between passes as it
// does without a CPU limit: every document arrives once, in queue order.
TEST_F(QueueThreadTest, ABurstOfMixedEventsReachesTheOutputWholeAndInQueueOrder) {
  state_.upper = Events::CpuLimitedLayer(false);
  std::vector<std::string> markers;
  for (int i = 0; i < 600; ++i) {
    const std::string number = std::to_string(1000 + i);
    const WString wide(number.begin(), number.end());
    switch (i % 3) {
      case 0:
        markers.push_back("--job " + number);
        Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe --job " + wide));
        break;
      case 1:
        markers.push_back("report-" + number + ".docx");
        Enqueue(MakeFileEvent(kPid, u"C:\\Data\\report-" + wide + u".docx"));
        break;
      default:
        markers.push_back("8.8.8.8");
        Enqueue(MakeNetworkEvent(kPid, 12, u"10.0.0.1", 20000 + static_cast<uint32_t>(i),
                                 u"8.8.8.8", 443));
        break;
    }
  }
  StartThread();
  const std::vector<std::string> lines = output_->WaitForLines(markers.size());
  ASSERT_EQ(lines.size(), markers.size());
  for (size_t i = 0; i < markers.size(); ++i) {
    EXPECT_NE(lines[i].find(markers[i]), std::string::npos) << "line " << i << ": " << lines[i];
  }
  EXPECT_EQ(SeenCount(), markers.size());
}

// Without a trust list, the process document still reaches the descendant
// matches.
TEST_F(QueueThreadTest, DescendantMatchesGetTheProcessDocumentWithoutTrustLists) {
  std::mutex mutex;
  std::vector<std::string> documents;
  cache_.Watch(state_).inheritDescendantMatches = [&](const std::shared_ptr<Event>&,
                                                      const Quorvel::QuorvelMap& document) {
    std::lock_guard<std::mutex> hold(mutex);
    documents.push_back(document.ToJsonString());
  };
  // The cache's own answer: a creation is read while a filter is stored.
  std::string filter_name;
  ASSERT_EQ(cache_.cache().AddDescendantFilter(
                *tktest::ListFromJson(R"({"entries":[{"id":"f","field":"process.name",
                                         "value":"nothing.exe"}]})"),
                filter_name),
            kStatusSuccess);
  StartThread();
  Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe --inherit"));
  Settle(1);
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_NE(documents[0].find("app.exe --inherit"), std::string::npos) << documents[0];
}

TEST_F(QueueThreadTest, DescendantMatchesGetAnEmptyDocumentWhenTheyReadNone) {
  std::mutex mutex;
  std::vector<std::string> documents;
  tktest::WatchedCacheSteps& steps = cache_.Watch(state_);
  steps.inheritDescendantMatches = [&](const std::shared_ptr<Event>&,
                                       const Quorvel::QuorvelMap& document) {
    std::lock_guard<std::mutex> hold(mutex);
    documents.push_back(document.IsEmpty() ? "" : document.ToJsonString());
  };
  steps.descendantMatchesReadDocument = [](const std::shared_ptr<Event>& event) {
    return event->GetCommandLine() == u"app.exe --read";
  };
  StartThread();
  Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe --read"));
  Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe --unread"));
  const std::vector<std::string> lines = Settle(2);
  EXPECT_EQ(CountContaining(lines, "app.exe --unread"), 1u) << "the event is sent all the same";
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_NE(documents[0].find("app.exe --read"), std::string::npos) << documents[0];
  EXPECT_EQ(documents[1], "");
}

TEST_F(QueueThreadTest, UnsentNetworkOpcodesReachSubscribersButNeverTheOutput) {
  StartThread();
  const int32_t opcodes[] = {17, 18, 19, 20, 21, 59, 60, 61, 62, 63};
  for (int32_t opcode : opcodes) {
    Enqueue(MakeNetworkEvent(kPid, opcode, u"10.0.0.1", 50000, u"8.8.8.8", 53));
  }
  const std::vector<std::string> lines = Settle(0);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(SeenCount(), std::size(opcodes) + 1);
}

TEST_F(QueueThreadTest, LocalTrafficIsDroppedOnlyWhenBothSidesArePrivateIpv4) {
  state_.settings.networkEventsExcludeLocal.store(true);
  StartThread();
  Enqueue(MakeNetworkEvent(kPid, 12, u"10.1.2.3", 1, u"192.168.0.5", 445));  // dropped
  Enqueue(MakeNetworkEvent(kPid, 12, u"10.1.2.3", 2, u"8.8.8.8", 446));
  Enqueue(MakeNetworkEvent(kPid, 12, u"10.1.2.3", 3, u"fe80::1", 447));
  const std::vector<std::string> lines = Settle(2);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(CountContaining(lines, "192.168.0.5"), 0u);
  EXPECT_EQ(CountContaining(lines, "8.8.8.8"), 1u);
  EXPECT_EQ(CountContaining(lines, "fe80::1"), 1u);
}

TEST_F(QueueThreadTest, TrustListSendsTrustedProcessEventsWithoutSubscribersAndDropsOthers) {
  ASSERT_EQ(Trust::LoadTrustLists(nullptr, tktest::ListFromJson(
                                               R"({"entries":[{"id":"t","field":"process.name",
                                                  "value":"trusted.exe"}]})")),
            kStatusSuccess);
  StartThread();
  auto process = MakeProcessEvent(kPid, 1, u"C:\\Tools\\trusted.exe");
  process->SetProcessName(u"trusted.exe");
  Enqueue(process);
  auto file = MakeFileEvent(kPid, u"C:\\trusted-write.txt");
  file->SetProcessName(u"trusted.exe");
  Enqueue(file);
  const std::vector<std::string> lines = Settle(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(CountContaining(lines, "trusted-write.txt"), 0u);
  EXPECT_EQ(CountContaining(lines, "\"trusted\":true"), 1u);
  EXPECT_TRUE(process->GetTrusted());
  EXPECT_EQ(SeenCount(), 1u);  // the marker alone
}

// The agent's own programs (the service's executable, which the command
// line runs too, its driver host, the management agent) are the agent
// itself: without any trust list their events are sent but never reach the
// subscribers (the rules engine, the protections), wherever the programs
// lie; another program of the same tree is an ordinary process.
TEST_F(QueueThreadTest, TheAgentsOwnProgramsNeverReachTheSubscribers) {
  char16_t self[4096] = {};
  ASSERT_GT(winemu::GetModuleFileNameW(nullptr, self, 4096), 0u);
  const WString peer = u"Z:\\tmp\\tree\\build\\testing\\tarnvik-agent-peer";
  ASSERT_TRUE(OwnPrograms::AddSelf());
  OwnPrograms::Add(peer);
  StartThread();
  auto status = MakeProcessEvent(kPid, 1, self);  // "tarnvik-endpoint status"
  Enqueue(status);
  cache_.Add(kPid + 1, u"z:\\TMP\\tree\\build\\testing\\tarnvik-agent-peer");
  auto write = MakeFileEvent(kPid + 1, u"C:\\own-write.txt");
  write->SetProcessPath(u"z:\\TMP\\tree\\build\\testing\\tarnvik-agent-peer");
  Enqueue(write);
  auto other = MakeProcessEvent(kPid + 2, 1, u"Z:\\tmp\\tree\\build\\other-tool");
  Enqueue(other);
  const std::vector<std::string> lines = Settle(3);
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(CountContaining(lines, "own-write.txt"), 1u) << "sent all the same";
  std::lock_guard<std::mutex> hold(seenMutex_);
  ASSERT_EQ(seen_.size(), 2u);  // the other tool and the marker
  EXPECT_EQ(seen_[0], other);
}

// With a trust list in force, the queue builds an event's whole document
// only when its send reads the map (an event filter is loaded): then once,
// at the check after the enrichment, and the send takes that one. A send of
// text alone has it never built: the checks build only what the list reads.
TEST_F(QueueThreadTest, WithATrustListTheWholeDocumentIsBuiltOnlyForASendThatReadsIt) {
  ASSERT_EQ(Trust::LoadTrustLists(tktest::ListFromJson(
                                      R"({"entries":[{"id":"t","field":"process.name",
                                         "value":"trusted.exe"}]})"),
                                  nullptr),
            kStatusSuccess);
  StartThread();
  for (const bool filter : {false, true}) {
    SCOPED_TRACE(filter);
    if (filter) {
      ASSERT_EQ(EventFilterList::LoadEventFilterList(
                    tktest::ListFromJson(R"({"entries":[{"id":"f","field":"file.path",
                                            "value":"C:\\filtered.txt"}]})"),
                    EventFilterList::kUser),
                kStatusSuccess);
    }
    auto trusted = MakeFileEvent(kPid, filter ? u"C:\\trusted-1.txt" : u"C:\\trusted-0.txt");
    trusted->SetProcessName(u"trusted.exe");
    auto sent = MakeFileEvent(kPid, filter ? u"C:\\sent-1.txt" : u"C:\\sent-0.txt");
    sent->SetProcessName(u"other.exe");
    Enqueue(trusted);
    Enqueue(sent);
    // A marker of each pass after the pair: all before it was handled.
    Enqueue(MakeFileEvent(kPid, filter ? u"C:\\pass-1.txt" : u"C:\\pass-0.txt"));
    const std::vector<std::string> lines = output_->WaitForLines(filter ? 4 : 2);
    EXPECT_EQ(CountContaining(lines, filter ? "pass-1.txt" : "pass-0.txt"), 1u);
    EXPECT_EQ(CountContaining(lines, filter ? "trusted-1.txt" : "trusted-0.txt"), 0u);
    EXPECT_EQ(CountContaining(lines, filter ? "sent-1.txt" : "sent-0.txt"), 1u);
    EXPECT_EQ(trusted->RebuildCount(), 0u);
    EXPECT_EQ(sent->RebuildCount(), filter ? 1u : 0u);
  }
}

// The lists are matched on the event's own document: a caller that does not
// read the document gets none, and the event's document is not built again
// for the next reader; one that reads it gets the matched document.
TEST_F(QueueThreadTest, TrustMatchGivesTheDocumentOnlyToACallerThatReadsIt) {
  ASSERT_EQ(Trust::LoadTrustLists(nullptr, tktest::ListFromJson(
                                               R"({"entries":[{"id":"t","field":"process.name",
                                                  "value":"trusted.exe"}]})")),
            kStatusSuccess);
  struct Case {
    const char16_t* name;
    bool wantDocument;
    bool trusted;
  };
  for (const Case& c : {Case{u"trusted.exe", false, true}, Case{u"trusted.exe", true, true},
                        Case{u"other.exe", false, false}, Case{u"other.exe", true, false}}) {
    SCOPED_TRACE(testing::Message() << c.wantDocument << " " << c.trusted);
    auto file = MakeFileEvent(kPid, u"C:\\write.txt");
    file->SetProcessName(c.name);
    std::shared_ptr<Event> event = file;
    Quorvel::QuorvelMap document;
    bool cached_trust = true;
    const uint64_t before = event->RebuildCount();
    EXPECT_EQ(QueueThread::IsEventTrusted(state_, event, document, cached_trust, c.wantDocument),
              c.trusted);
    EXPECT_FALSE(cached_trust);
    const uint64_t built = event->RebuildCount();
    EXPECT_EQ(built, before + 1);
    Quorvel::QuorvelMap again;
    ASSERT_EQ(event->GetDocument(again, false, false, false), kStatusSuccess);
    EXPECT_EQ(event->RebuildCount(), built);
    std::string text;
    std::string expected;
    ASSERT_EQ(again.ToJson(expected), kStatusSuccess);
    if (c.wantDocument) {
      ASSERT_EQ(document.ToJson(text), kStatusSuccess);
      EXPECT_EQ(text, expected);
    } else {
      EXPECT_TRUE(document.IsEmpty());
    }
  }
}

TEST_F(QueueThreadTest, EnrichmentFailureDropsTheEventWithAMessageUnlessItIsAQuietStatus) {
  enrich_.Install(state_, [](const std::shared_ptr<Event>& event) -> NimboStatus {
    if (event->HasOpcode() && event->GetOpcode() == 1) return kStatusProcessIsTrusted;
    if (event->HasOpcode() && event->GetOpcode() == 2) return kStatusUnexpectedFailure;
    return tktest::CategoriseByKind(event);
  });
  tktest::LogCapture log(kLogDebug);
  StartThread();
  Enqueue(MakeFileEvent(kPid, u"C:\\quiet.txt", 1));
  Enqueue(MakeFileEvent(kPid, u"C:\\loud.txt", 2));
  const std::vector<std::string> lines = Settle(0);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Failed to enrich event natively (-37), dropping it. type=2"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Failed to enrich event natively (-172)"), 0u);
}

TEST_F(QueueThreadTest, DuringUninstallOnlyTheAgentsOwnUninstallGoesThrough) {
  EndpointCore::UninstallInProgress.store(true);
  int64_t flushed_before = 0;
  {
    Mutex::SrwSharedGuard hold(EndpointCore::FlushWaitState.mutex);
    flushed_before = EndpointCore::FlushWaitState.lastFlushTime;
  }
  StartThread();
  Enqueue(MakeFileEvent(kPid, u"C:\\during-uninstall.txt"));
  Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Program Files\\Tarnvik\\Uninstall.exe",
                           u"tarnvik-endpoint.exe Uninstall"));
  Enqueue(MakeProcessEvent(kPid, 1, u"C:\\Program Files\\Tarnvik\\tarnvik-endpoint.exe",
                           u"tarnvik-endpoint.exe uninstall --force"));
  const std::vector<std::string> lines = output_->WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(CountContaining(lines, "uninstall --force"), 1u);
  // The own uninstall's document is the flush point of the uninstall wait,
  // whose delivery the output reports.
  std::unique_lock<Mutex::SrwLock> hold(EndpointCore::FlushWaitState.mutex);
  EXPECT_TRUE(winemu::WaitForMs(EndpointCore::FlushWaitState.condition, hold, 30000, [&] {
    return EndpointCore::FlushWaitState.lastFlushTime != flushed_before;
  }));
}

TEST(QueueThreadHelpers, SelfUninstallNeedsTheStemAndALowerCaseUninstall) {
  struct Case {
    const char16_t* path;
    const char16_t* commandLine;
    bool expected;
  };
  const Case cases[] = {
      {u"C:\\Tarnvik\\tarnvik-endpoint.exe", u"x uninstall", true},
      {u"C:\\Tarnvik\\brackwater.exe", u"uninstall", true},
      {u"C:\\Tarnvik\\tarnvik-endpoint.exe", u"x Uninstall", false},
      {u"C:\\Tarnvik\\Tarnvik-Endpoint.exe", u"uninstall", false},
      {u"C:\\Tarnvik\\tarnvik-endpoint2.exe", u"uninstall", false},
      {u"tarnvik-endpoint", u"uninstall", true},
  };
  for (const Case& c : cases) {
    auto event = MakeProcessEvent(1, 1, c.path, c.commandLine);
    EXPECT_EQ(QueueThread::IsSelfUninstallEvent(*event), c.expected) << winemu::Utf16ToUtf8(c.path);
  }
  EXPECT_FALSE(
      QueueThread::IsSelfUninstallEvent(*MakeFileEvent(1, u"C:\\Tarnvik\\tarnvik-endpoint.exe")));
  EXPECT_EQ(QueueThread::Run(nullptr), kStatusInvalidParameter);
}

// The stop ends the thread after the batch in hand has been carried through:
// every event the thread took is sent, and an aggregated start that waits
// for its end leaves at the stop.
TEST_F(QueueThreadTest, AStopFinishesTheBatchInHandAndDrainsTheAggregators) {
  state_.aggregation.Configure(true, false);
  std::atomic<int> subscriber_calls{0};
  std::atomic<bool> release{false};
  // The first event's subscriber call holds the thread while the test asks
  // for the stop; the rest of its batch is still to be handled then.
  subscriber_.Install(state_, [&](const std::shared_ptr<Event>&) {
    if (subscriber_calls.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto start = MakeProcessEvent(kPid, 1, u"C:\\Tools\\app.exe", u"app.exe held");
  start->SetUniquePid("held-process");
  Enqueue(start);
  for (int i = 0; i < 5; ++i) {
    Enqueue(MakeFileEvent(kPid, u"C:\\late-" + winemu::Utf8ToUtf16(std::to_string(i)) + u".txt"));
  }
  // All six are queued before the thread starts, so its first pop takes
  // them as one batch.
  StartThread();
  while (subscriber_calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(state_.eventsQueue.Size(), 0u);
  state_.pluginStopping.store(1);
  release.store(true);
  ASSERT_EQ(QueueThread::Stop(state_), kStatusSuccess);
  const std::vector<std::string> lines = output_->WaitForLines(6);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(CountContaining(lines, "late-"), 5u);
  // The held process start left at the stop.
  EXPECT_EQ(CountContaining(lines, "app.exe held"), 1u);
  // A stopped queue refuses, and the refusal is counted.
  EXPECT_FALSE(Events::Internal::EnqueueEvent(state_, MakeFileEvent(kPid, u"C:\\after.txt")));
  EXPECT_EQ(state_.droppedEvents.load(), 1u);
}

// The driver's messages are taken by several threads, so a connection's
// disconnect may come before its opening: it waits for the opening and then
// joins it, as the two would have in order. A disconnect of a connection
// the process never made is still suppressed.
TEST_F(QueueThreadTest, ADisconnectThatOvertookItsConnectionJoinsItWhenItComes) {
  state_.settings.deduplicateNetworkEvents.store(true);
  state_.aggregation.Configure(false, true);
  Enqueue(MakeNetworkEvent(kPid, 13, u"10.0.0.1", 50000, u"8.8.8.8", 443));
  Enqueue(MakeNetworkEvent(kPid, 13, u"10.0.0.1", 50001, u"9.9.9.9", 443));  // never connected
  Enqueue(MakeNetworkEvent(kPid, 12, u"10.0.0.1", 50000, u"8.8.8.8", 443));
  StartThread();
  const std::vector<std::string> lines = Settle(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(CountContaining(lines, "9.9.9.9"), 0u);
  ASSERT_EQ(CountContaining(lines, "8.8.8.8"), 1u);
  for (const std::string& line : lines) {
    if (line.find("8.8.8.8") == std::string::npos) continue;
    EXPECT_NE(line.find("connection_attempted"), std::string::npos) << line;
    EXPECT_NE(line.find("disconnect_received"), std::string::npos) << line;
  }
  Mutex::LockGuard hold(state_.earlyClosesLock);
  EXPECT_EQ(state_.earlyCloses.size(), 1u);  // the one never connected, until its wait ends
}

// A file event of a process the cache does not know yet waits, and follows
// the process into the output once the process source adds it.
TEST_F(QueueThreadTest, AnEventOfANewProcessWaitsForItAndIsThenSent) {
  StartThread();
  Enqueue(MakeFileEvent(5000, u"C:\\early.txt"));
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    EXPECT_EQ(state_.delayedEvents.size(), 1u);
    cache_.Add(5000, u"C:\\new.exe");
    ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 5000), kStatusSuccess);
  }
  const std::vector<std::string> lines = Settle(1);
  EXPECT_EQ(CountContaining(lines, "early.txt"), 1u);
}

// A state of the thread alone: the test's process cached, sources running,
// nothing sent (no output needed).
void PrepareBareState(Events::EventsPluginState& state, tktest::StandInProcessCache& cache) {
  cache.Install(state);
  cache.Add(kPid, u"C:\\Tools\\app.exe");
  state.sourcesRunning.store(1);
  state.settings.emitWord.store(0);
}

// The thread expires the delayed events every 5 s of the (manual) clock.
// The pause between passes is for an idle queue: events already waiting
// are carried at once, also while the clock stands still.
TEST(QueueThreadPause, EventsWaitingAreCarriedWithoutThePause) {
  winemu::ScopedManualClock clock;
  Events::EventsPluginState state;
  tktest::SubscriberFunction subscriber;
  tktest::StandInProcessCache cache;
  PrepareBareState(state, cache);
  state.upper = Events::CpuLimitedLayer(false);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Event>> seen;
  subscriber.Install(state, [&](const std::shared_ptr<Event>& event) {
    std::lock_guard<std::mutex> hold(mutex);
    seen.push_back(event);
    changed.notify_all();
  });
  std::vector<std::shared_ptr<Event>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(MakeFileEvent(kPid, u"C:\\Data\\waiting.txt"));
    ASSERT_TRUE(Events::Internal::EnqueueEvent(state, queued.back()));
  }
  ASSERT_EQ(QueueThread::Start(state), kStatusSuccess);
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen.size() == 3; }));
    EXPECT_TRUE(seen == queued);  // the same events, in queue order
  }
  ASSERT_EQ(QueueThread::Stop(state), kStatusSuccess);
}

// An event a subscriber evaluates as it comes (a prompt type: the rules
// engine's, or one a subscriber registered with, as ransomware protection
// does its file events) ends the pause of an idle queue after a short
// gathering, not its whole 200 ms; the clock stands still but for that
// gathering.
class QueueThreadPromptPause : public ::testing::TestWithParam<bool> {};

TEST_P(QueueThreadPromptPause, APromptEventEndsThePauseAfterAShortGathering) {
  const bool by_subscriber = GetParam();
  winemu::ScopedManualClock clock;
  Events::EventsPluginState state;
  tktest::SubscriberFunction subscriber;
  tktest::StandInProcessCache cache;
  PrepareBareState(state, cache);
  state.upper = Events::CpuLimitedLayer(false);
  const uint64_t file_events = uint64_t{1} << FileEvent::kEventType;
  if (!by_subscriber) state.promptTypes.store(file_events);
  std::mutex mutex;
  std::vector<std::shared_ptr<Event>> seen;
  subscriber.Install(
      state,
      [&](const std::shared_ptr<Event>& event) {
        std::lock_guard<std::mutex> hold(mutex);
        seen.push_back(event);
      },
      by_subscriber ? file_events : 0);
  ASSERT_EQ(QueueThread::Start(state), kStatusSuccess);
  // A wait on the clock ending `ms` from now.
  const auto waiting_for = [](uint64_t ms) {
    return tktest::WaitFor([ms] {
      const uint64_t due = winemu::GetTickCount64() + ms;
      for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
        if (waiter.deadline_ms == due) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(waiting_for(QueueThread::kIdlePauseMs)) << "the thread pauses on the idle queue";
  ASSERT_TRUE(state.idlePausing.load());
  const auto event = MakeFileEvent(kPid, u"C:\\Data\\prompt.txt");
  ASSERT_TRUE(Events::Internal::EnqueueEvent(state, event));
  ASSERT_TRUE(waiting_for(QueueThread::kPromptGatherMs)) << "the pause ends in a gathering";
  clock->Advance(QueueThread::kPromptGatherMs);
  EXPECT_TRUE(tktest::WaitFor([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return seen.size() == 1 && seen.front() == event;
  }));
  ASSERT_EQ(QueueThread::Stop(state), kStatusSuccess);
}

INSTANTIATE_TEST_SUITE_P(RulesEngineOrSubscriber, QueueThreadPromptPause, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BySubscriber" : "ByRulesEngine";
                         });

// An event still waiting for its process when the thread stops is
// counted as unattributed, like one that expired.
TEST_F(QueueThreadTest, AnEventStillWaitingForItsProcessAtTheStopIsCounted) {
  StartThread();
  const auto event = MakeFileEvent(5001, u"C:\\never.txt");
  Enqueue(event);
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    ASSERT_EQ(state_.delayedEvents.size(), 1u);
  }
  ASSERT_EQ(QueueThread::Stop(state_), kStatusSuccess);
  EXPECT_EQ(state_.sourceCounts.Of(*event).unattributed.load(), 1u);
  EXPECT_EQ(state_.sourceCounts.Dropped(), 1u);
  Mutex::LockGuard hold(state_.delayedEventsLock);
  EXPECT_TRUE(state_.delayedEvents.empty());
}

// A file or network event of a process of which no creation came (it ran
// from a place the exec watch does not cover) is attributed, once it has
// waited kAttributeAfterSeconds for a creation reported late, from what the
// host tells of the process while it still runs, instead of waiting to be
// dropped; a process the host no longer lists is tried once however many of
// its events wait. At the stop, the events still waiting whose process the
// host can tell now are sent; the rest are counted as unattributed.
TEST_F(QueueThreadTest, AnEventOfAProcessWithoutCreationIsAttributedFromTheHost) {
  std::atomic<int> asked{0};
  std::atomic<bool> late_known{false};
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    state_.attributeProcess = [&](uint32_t pid, bool) -> NimboStatus {
      asked.fetch_add(1);
      if (pid == 7001 || (pid == 7003 && late_known.load())) {
        cache_.Add(pid, pid == 7001 ? u"Z:\\usr\\lib\\gcc\\cc1plus" : u"Z:\\usr\\bin\\ld");
        return kStatusSuccess;
      }
      return kStatusNotFound;
    };
  }
  // The thread starts after the first expiry pass below, which the test
  // makes itself (the thread's own first pass comes at its start).
  const uint64_t waited =
      winemu::GetSystemTimeAsFileTime() - (EventsCache::kAttributeAfterSeconds + 1) * 10000000ull;
  for (const auto& [pid, path] :
       std::vector<std::pair<uint32_t, const char16_t*>>{{7001, u"C:\\built.o"},
                                                         {7002, u"C:\\gone-1.o"},
                                                         {7002, u"C:\\gone-2.o"},
                                                         {7003, u"C:\\late.o"},
                                                         {7004, u"C:\\fresh.o"}}) {
    auto event = MakeFileEvent(pid, path);
    if (pid != 7004) event->SetEventCreated(waited);
    Enqueue(event);
  }
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    EXPECT_EQ(state_.delayedEvents.size(), 5u) << "each waits first for a creation";
    EXPECT_EQ(asked.load(), 0);
    ASSERT_EQ(EventsCache::ReleaseDelayedEvents(state_, 0), kStatusSuccess);
    EXPECT_EQ(asked.load(), 3) << "7001 once, 7002 once for its two events, 7003 once";
    EXPECT_EQ(state_.delayedEvents.size(), 4u);
  }
  StartThread();
  const std::vector<std::string> lines = Settle(1);
  EXPECT_EQ(CountContaining(lines, "built.o"), 1u);
  late_known.store(true);
  tktest::LogCapture capture(kLogWarning);
  ASSERT_EQ(QueueThread::Stop(state_), kStatusSuccess);
  const std::vector<std::string> all = output_->WaitForLines(lines.size() + 1);
  EXPECT_EQ(CountContaining(all, "late.o"), 1u) << "attributed at the stop";
  EXPECT_EQ(CountContaining(all, "gone-"), 0u);
  EXPECT_EQ(state_.sourceCounts.Dropped(), 3u);
  EXPECT_EQ(capture.Count(kLogWarning, "Dropped 3 events at the stop whose process had ended"), 1u);
  Mutex::LockGuard hold(state_.delayedEventsLock);
  state_.attributeProcess = nullptr;
}

TEST(QueueThreadExpiry, TheThreadDropsUnattributedEventsOnceTheyAreOlderThanTwentySeconds) {
  winemu::ScopedManualClock clock;
  Events::EventsPluginState state;
  tktest::StandInProcessCache cache;
  cache.Install(state);
  state.upper = Events::CpuLimitedLayer();
  auto orphan = MakeFileEvent(6000, u"C:\\orphan.txt");
  ASSERT_TRUE(Events::Internal::EnqueueEvent(state, orphan));
  ASSERT_EQ(QueueThread::Start(state), kStatusSuccess);
  auto parked = [&] {
    Mutex::LockGuard hold(state.delayedEventsLock);
    return state.delayedEvents.size();
  };
  // Each expiry pass stamps its tick; wait for the pass after each move.
  auto pass_at = [&](uint64_t tick) {
    return tktest::WaitFor([&] { return state.lastDelayedExpiryTick.load() >= tick; });
  };
  // The clock moves only while the thread waits on it: a move between a
  // pass and the thread's next wait would set that wait's deadline past
  // every later tick.
  auto advance = [&](uint64_t ms) {
    ASSERT_TRUE(tktest::WaitFor([] { return !winemu::ManualClock::WaitersForTesting().empty(); }))
        << "the thread never waited on the clock";
    clock->Advance(ms);
  };
  ASSERT_TRUE(pass_at(winemu::GetTickCount64()));
  advance(15001);
  ASSERT_TRUE(pass_at(winemu::GetTickCount64()));
  EXPECT_EQ(parked(), 1u);  // 15 s old
  advance(6000);
  ASSERT_TRUE(pass_at(winemu::GetTickCount64()));
  EXPECT_EQ(parked(), 0u);  // 21 s old: dropped
  ASSERT_EQ(QueueThread::Stop(state), kStatusSuccess);
  EXPECT_EQ(state.eventsQueue.Size(), 0u);
}

TEST(QueueThreadExpiry, ADisconnectWhoseConnectionNeverComesIsDroppedAfterItsWait) {
  winemu::ScopedManualClock clock;
  Events::EventsPluginState state;
  tktest::StandInProcessCache cache;
  PrepareBareState(state, cache);
  state.settings.deduplicateNetworkEvents.store(true);
  state.upper = Events::CpuLimitedLayer();
  ASSERT_TRUE(Events::Internal::EnqueueEvent(
      state, MakeNetworkEvent(kPid, 13, u"10.0.0.1", 50000, u"8.8.8.8", 443)));
  ASSERT_EQ(QueueThread::Start(state), kStatusSuccess);
  auto kept = [&] {
    Mutex::LockGuard hold(state.earlyClosesLock);
    return state.earlyCloses.size();
  };
  ASSERT_TRUE(tktest::WaitFor([&] { return kept() == 1; }));
  // As in the test above: the clock moves only while the thread waits on it.
  ASSERT_TRUE(tktest::WaitFor([] { return !winemu::ManualClock::WaitersForTesting().empty(); }));
  clock->Advance(QueueThread::kDelayedExpiryEveryMs + 1);
  const uint64_t moved = winemu::GetTickCount64();
  ASSERT_TRUE(tktest::WaitFor([&] { return state.lastDelayedExpiryTick.load() >= moved; }));
  ASSERT_TRUE(tktest::WaitFor([&] { return kept() == 0; }));
  ASSERT_EQ(QueueThread::Stop(state), kStatusSuccess);
}

}  // namespace
