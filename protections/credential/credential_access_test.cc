// The credential-access monitor: the record of one request (right names,
// handle types, the target's file name, the call stack's unbacked frames and
// first user module), which driver reports are of interest, the windowed
// decision on the manual clock, the one consumer and its withdrawal, and,
// over the real driver sockets, a handle opened on the protected process
// that becomes a credential-access document in the file output through the
// event source, once however often the monitoring was restarted; as root,
// real reads of a process's memory file through the host's handle-open feed.
#include "protections/credential/credential_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/log_capture_test_util.h"
#include "driverlink/driver_link_test_util.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/owned/credential_access_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"

namespace {

using CredentialAccess::CredentialAccessRequest;
using Events::Sources::CredentialAccessEventSource;

// The fixed part of a request: process 300, thread 301, opening process 600, with both images
// given as device paths on HarddiskVolume3. The expectations below name these values literally, so
// a change here has to be made there as well. No frames are set, which is why a plain request
// yields an empty call stack.
CredentialAccessRequest Request(uint32_t handle_type, uint32_t access) {
  CredentialAccessRequest request;
  request.time = 0x01d9000000000077ull;
  request.desiredAccess = access;
  request.sourcePid = 300;
  request.sourceTid = 301;
  request.targetPid = 600;
  request.sourceImage = u"\\Device\\HarddiskVolume3\\Tools\\dumper.exe";
  request.targetImage = u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe";
  request.handleType = handle_type;
  return request;
}

// Builds records straight from requests, with no driver, window or thread involved. The volume has
// to be installed first, because BuildEvent turns device paths into drive-letter ones through the
// process-wide volume cache.
TEST(CredentialAccessEvent, TheRecordOfARequest) {
  auto volumes = std::make_shared<VolumeDeviceInfoCache>();
  // Maps HarddiskVolume3 to D:, so that \Device\HarddiskVolume3\Tools\dumper.exe is expected back
  // as D:\Tools\dumper.exe. HarddiskVolume99 is left out on purpose for the last stack frame
  // below.
  ASSERT_EQ(volumes->AddOrUpdateVolume(u"\\Device\\HarddiskVolume3", u"D:", u"", u"", u"", u"", 0,
                                       2, true, true, false, 7, u"", u"", u""),
            kStatusSuccess);
  VolumeDeviceInfoCache::SetInstance(volumes);
  struct Case {
    const char* name;
    uint32_t handleType;
    uint32_t access;
    std::vector<std::string> names;
    const char* type;
    const char* api;  // nullptr: none
  };
  // The same bit has a different name per handle type: 0x10 is PROCESS_VM_READ on a process (1)
  // and THREAD_SET_CONTEXT on a thread (0). The full mask 0x1F0FFF gives its one combined name,
  // not a list of single rights. 0x10000010 splits into the named 0x10 and a remainder, written as
  // "10000000" without a prefix. Type 7 gives no names and no API name, while the number itself is
  // still kept.
  const Case cases[] = {
      {"all process rights", 1, 0x1F0FFF, {"PROCESS_ALL_ACCESS"}, "process", "OpenProcess"},
      {"a thread's context", 0, 0x10, {"THREAD_SET_CONTEXT"}, "thread", "OpenThread"},
      {"a bit no name covers",
       1,
       0x10000010,
       {"PROCESS_VM_READ", "10000000"},
       "process",
       "OpenProcess"},
      {"an unknown handle type", 7, 0x10, {}, "unknown", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = CredentialAccess::BuildEvent(Request(c.handleType, c.access));
    EXPECT_EQ(event->GetDesiredAccess(), c.names);
    EXPECT_EQ(event->GetDesiredAccessNumeric(), c.access);
    EXPECT_EQ(event->GetHandleType(), c.type);
    EXPECT_EQ(event->HasApiName(), c.api != nullptr);
    if (c.api != nullptr) {
      EXPECT_EQ(event->GetApiName(), c.api);
    }
    // The target is named by its bare file name, whereas the source below keeps its whole path in
    // drive-letter form.
    EXPECT_EQ(event->GetTargetProcessName(), u"lsass.exe");
    EXPECT_EQ(event->GetTargetProcessId(), 600u);
    EXPECT_EQ(event->GetPid(), 300u);
    EXPECT_EQ(event->GetTid(), 301u);
    EXPECT_EQ(event->GetTimestamp(), 0x01d9000000000077ull);
    EXPECT_EQ(event->GetEventProvider(), "ObjectCallback");
    EXPECT_EQ(event->GetProcessPath(), u"D:\\Tools\\dumper.exe");
    EXPECT_TRUE(event->GetCallStack().empty());
    EXPECT_FALSE(event->GetCallStackContainsUnbacked());
    EXPECT_FALSE(event->HasCallStackFinalUserModulePath());
  }
  CredentialAccessRequest stacked = Request(1, 0x10);
  // One frame for each outcome: no module at all, a system module, an ordinary module on the known
  // volume, and one on an unknown volume. The order matters to the last check: the first two must
  // be passed over for a.dll to be the first user module, and b.dll must not win although it
  // qualifies by its place outside the system directory.
  stacked.frames = {{u"Unbacked", 0x1000},
                    {u"\\Device\\HarddiskVolume3\\Windows\\System32\\ntdll.dll", 0x1800},
                    {u"\\Device\\HarddiskVolume3\\a.dll", 0x2000},
                    {u"\\Device\\HarddiskVolume99\\b.dll", 0x3000}};
  const auto event = CredentialAccess::BuildEvent(stacked);
  ASSERT_EQ(event->GetCallStack().size(), 4u);
  EXPECT_EQ(event->GetCallStack()[0].GetModulePath(), u"Unbacked");
  EXPECT_EQ(event->GetCallStack()[2].GetModulePath(), u"D:\\a.dll");
  EXPECT_EQ(event->GetCallStack()[2].GetInstructionPointer(), 0x2000u);
  // A volume nobody knows keeps the path as the driver sent it.
  EXPECT_EQ(event->GetCallStack()[3].GetModulePath(), u"\\Device\\HarddiskVolume99\\b.dll");
  EXPECT_TRUE(event->GetCallStackContainsUnbacked());
  // The first user module: neither the unbacked frame nor the system's.
  ASSERT_TRUE(event->HasCallStackFinalUserModulePath());
  EXPECT_EQ(event->GetCallStackFinalUserModulePath(), u"D:\\a.dll");
  // The cache instance is shared by the whole process, so it is taken out again and later tests do
  // not see this volume.
  VolumeDeviceInfoCache::SetInstance(nullptr);
}

// Each report passes two stages: ReadHandleRequest has to accept the wire body in every case, and
// ReadRequest alone then decides on interest. The uninteresting cases are therefore well-formed
// reports, refused for their rights or object type and not for their layout.
TEST(CredentialAccessEvent, OnlyMonitoredRightsAreOfInterest) {
  struct Case {
    const char* name;
    uint32_t isProcess;
    uint32_t access;
    uint32_t reasons;
    bool interesting;
  };
  // Interest follows from the object type and the rights, not from the reason bits: 0x10 with no
  // reason bit at all still counts, while 0x1000 on a credential target does not.
  const Case cases[] = {
      {"memory read of a credential target", 1, 0x10, wire::kHandleReasonCredentialTarget, true},
      {"a thread context of a credential target", 0, 0x10, wire::kHandleReasonCredentialTarget,
       true},
      {"only a query", 1, 0x1000, wire::kHandleReasonCredentialTarget, false},
      {"a thread's rights without its context", 0, 0x08, wire::kHandleReasonCredentialTarget,
       false},
      // Opens of every process count: they clear a program that opens them all.
      {"another process", 1, 0x10, 0, true},
      {"an unknown object type", 2, 0x10, wire::kHandleReasonCredentialTarget, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::HandleBody body{};
    body.head.type = wire::ASYNC_PROCESS_HANDLE;
    body.is_process = c.isProcess;
    body.requested_access = c.access;
    body.reason_bits = c.reasons;
    body.requester_process_id = 10;
    body.target_process_id = 20;
    // 30 bytes are the 14 UTF-16 characters of the path and its terminating zero, 15 times 2. A
    // different path needs a different length here.
    std::memcpy(body.target_image, u"C:\\x\\lsass.exe", 30);
    Kernel::HandleRequest message;
    ASSERT_TRUE(Kernel::ReadHandleRequest(reinterpret_cast<const uint8_t*>(&body), message));
    CredentialAccessRequest request;
    EXPECT_EQ(CredentialAccess::ReadRequest(message, request), c.interesting);
    if (c.interesting) {
      EXPECT_EQ(request.targetImage, u"C:\\x\\lsass.exe");
      EXPECT_EQ(request.handleType, c.isProcess);
    }
  }
}

// The report's requester parent and reason bits are read; no message, or one
// of another type, is refused with its status traced.
TEST(CredentialAccessEvent, TheReportsParentAndReasonsAreReadAndOtherMessagesRefused) {
  wire::HandleBody body{};
  body.head.type = wire::ASYNC_PROCESS_HANDLE;
  body.requester_process_id = 10;
  body.requester_parent_id = 9;
  body.reason_bits = wire::kHandleReasonCredentialTarget;
  Kernel::HandleRequest message;
  ASSERT_TRUE(Kernel::ReadHandleRequest(reinterpret_cast<const uint8_t*>(&body), message));
  EXPECT_EQ(message.requesterParentPid, 9u);
  EXPECT_EQ(message.flags, wire::kHandleReasonCredentialTarget);
  // The capture starts after the successful read, so the two counts below cover the refusals
  // alone. Each refusal is matched by its own status text.
  tktest::LogCapture log(kLogTrace);
  EXPECT_FALSE(Kernel::ReadHandleRequest(nullptr, message));
  EXPECT_EQ(log.Count(kLogTrace, "(Invalid parameter)"), 1u);
  // Nothing but the type changes from the body that was accepted above, so the refusal can come
  // from nothing else.
  body.head.type = wire::ASYNC_LOCAL_FILE;
  EXPECT_FALSE(Kernel::ReadHandleRequest(reinterpret_cast<const uint8_t*>(&body), message));
  EXPECT_EQ(log.Count(kLogTrace, "(Invalid type)"), 1u);
}

// Joins the emulated driver, the monitor, the events queue and a file output, so a test can inject
// a handle open at one end and read a document at the other. The event source switches the monitor
// on and off through the installed reporting service, which is why tests here configure the source
// and do not call Start themselves.
class CredentialAccessLinkTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    // The state keeps a pointer into `output_`, so the output has to outlive the queue thread that
    // works on this state; TearDown keeps to that order.
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    state_.settings.effectiveSourceWord.store(Events::kEventBitCredentialAccess);
    state_.settings.emitWord.store(Events::kEventBitCredentialAccess);
    state_.upper = Events::CpuLimitedLayer();
    cache_.Install(state_);
    // Credential-access events go through the enrichment of their own source. Events of other
    // types are let through as they are. The type check also guards the static cast, which is
    // valid for that one type only.
    enrich_.Install(state_, [this](const std::shared_ptr<Event>& event) {
      if (event->EventType != CredentialAccessEvent::kEventType) return kStatusSuccess;
      return CredentialAccessEventSource::EnrichEvent(
          state_, std::static_pointer_cast<CredentialAccessEvent>(event), nullptr);
    });
    (void)Configure(Connected());
    // The service comes before any test configures the source, since the source reaches Start and
    // Stop through it. The message handler is subscribed separately: without it, Start could
    // succeed and yet no report would reach the windows.
    CredentialAccess::InstallReportingService();
    ASSERT_EQ(CredentialAccess::RegisterMessages(), kStatusSuccess);
    ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
    // Both processes are created in the emulated kernel before any open: 7001 is the one that
    // opens, 7002 the one opened. The protected list is then set to 7002 by hand, in place of the
    // discovery at start-up.
    ASSERT_EQ(CreateAsync(7001, u"Tools\\dumper.exe").get(), kernelemu::STATUS_SUCCESS);
    ASSERT_EQ(CreateAsync(7002, u"Windows\\System32\\lsass.exe").get(), kernelemu::STATUS_SUCCESS);
    CredentialAccess::SetProtectedPids({7002});
  }
  // Takes the chain down from its producing end: the source stops the monitor, the handler is
  // withdrawn, and the queue thread ends before the output it writes to is freed. The protected
  // list outlives the fixture, so it is emptied for the next test.
  void TearDown() override {
    (void)CredentialAccessEventSource(state_).Stop();
    CredentialAccess::UnregisterMessages();
    CredentialAccess::InstallReportingService(false);
    CredentialAccess::SetProtectedPids({});
    (void)QueueThread::Stop(state_);
    output_.reset();
    DriverLinkFixture::TearDown();
  }

  // Puts the same word into the request and the report, as if nothing had limited what was asked
  // for. A word of 0 switches the source off.
  NimboStatus ConfigureWord(uint64_t word) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    Events::SourceStateReport report;
    report.effectiveWord = word;
    return CredentialAccessEventSource(state_).Configure(settings, report);
  }

  // The dumper opens the credential target for `access`.
  void OpenTarget(uint32_t access) {
    kernelemu::HandleOperation open;
    open.object_type = kernelemu::ObjectType::kProcess;
    open.target_process_id = 7002;
    open.desired_access = access;
    open.original_desired_access = access;
    (void)host_.InjectHandleOpen(open, 7001);
  }

  // The waits of these tests: 30 s of real time, moving the manual clock
  // 25 ms every 5 ms so that the output's flush timer runs.
  tktest::WaitBound MovingClock() {
    // A window of 5000 ms needs 200 steps of 25 ms, about one second of real time. An open is
    // decided with the window after its own, so a document can take two windows, roughly two
    // seconds, well within the 30.
    return {std::chrono::seconds(30), std::chrono::milliseconds(5),
            [this] { clock_->Advance(25); }};
  }
  size_t Documents(const std::string& text) {
    return tktest::CountContaining(output_->Lines(), text);
  }

  Events::EventsPluginState state_;
  tktest::EnrichmentFunction enrich_;
  tktest::StandInProcessCache cache_;
  std::unique_ptr<tktest::FileOutput> output_;
};

// Runs the whole way from an injected open to the written document, after several restarts. Were a
// restart to leave a second consumer or subscription behind, one open would give more than one
// document or dispatched event.
TEST_F(CredentialAccessLinkTest, AHandleOnTheProtectedProcessBecomesADocumentOnce) {
  const uint64_t word = Events::SourceMask(Events::kSourceCredentialAccess);
  // Off, on, off, on...: restarts leave one consumer and one registration,
  // and the events come back.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ConfigureWord(word), kStatusSuccess);
    // The second call with the same word meets a monitor that is already on and must change
    // nothing.
    ASSERT_EQ(ConfigureWord(word), kStatusSuccess);
    EXPECT_TRUE(CredentialAccess::IsStarted());
    // Rounds 0 and 1 end switched off and the last one stays on, so the opens below meet a running
    // monitor.
    if (round < 2) {
      ASSERT_EQ(ConfigureWord(0), kStatusSuccess);
    }
  }
  // Another consumer cannot stop it.
  EXPECT_EQ(CredentialAccess::Stop([](const std::shared_ptr<Event>&) { return kStatusSuccess; }),
            kStatusInvalidOrUnloadableFunction);

  // The monitor's counts run for the life of the program and are never set back, so tests compare
  // differences and not totals.
  const uint64_t dispatched = CredentialAccess::EventsDispatched();
  tktest::LogCapture trace(kLogTrace);
  OpenTarget(0x1F0FFF);
  ASSERT_TRUE(
      tktest::WaitFor([&] { return Documents(R"("name":"lsass.exe")") >= 1; }, MovingClock()));
  // An open of a credential store is traced as it arrives.
  EXPECT_EQ(trace.Count(kLogTrace, "Process Handle Access: SourcePID=7001, SourcePPID="), 1u);
  const std::string line = output_->Lines().back();
  EXPECT_NE(line.find(R"("name":"OpenProcess")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("desired_access":["PROCESS_ALL_ACCESS"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("handle_type":"process")"), std::string::npos) << line;
  // A query of the same target is of no interest; a second open is the
  // marker that everything before it is out.
  OpenTarget(0x1000);
  // This open differs from the first in its rights, so its document can be told apart by
  // PROCESS_VM_READ. Both are on the same protected process, so neither counts as an open of
  // another process against the other.
  OpenTarget(0x10);
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return Documents(R"("desired_access":["PROCESS_VM_READ"])") == 1; }, MovingClock()));
  EXPECT_EQ(Documents(R"("name":"lsass.exe")"), 2u) << "each open once, the query not at all";
  // Compares the dispatcher's own count with the two documents: an event that was dispatched but
  // never written, or the reverse, would show here.
  EXPECT_EQ(CredentialAccess::EventsDispatched(), dispatched + 2);

  // Once stopped, opens are not reported.
  ASSERT_EQ(ConfigureWord(0), kStatusSuccess);
  EXPECT_FALSE(CredentialAccess::IsStarted());
  EXPECT_TRUE(CredentialAccessEventSource(state_).IsStopped());
}

// The windowed decision, driven pass by pass on the manual clock: opens are
// handed to the monitor as the driver link would, one window at a time.
class CredentialAccessWindowTest : public CredentialAccessLinkTest {
 protected:
  // The pid that the base fixture creates as lsass.exe and puts on the protected list. The two
  // have to stay equal, or no case below would give an event.
  static constexpr uint32_t kLsa = 7002;
  // One open of a case. The defaults make it a memory read of a process, so a case spells out the
  // rights or the handle type only where they matter.
  struct OpenOf {
    uint32_t source;
    uint32_t tid;
    uint32_t target;
    uint32_t access = 0x10;  // PROCESS_VM_READ
    uint32_t handleType = 1;
  };

  // Called on the monitor's dispatcher thread while the test reads on its own, hence the lock.
  // Stop refuses a sink other than the installed one; a static function gives Start and Stop the
  // same callback each time.
  static NimboStatus Sink(const std::shared_ptr<Event>& event) {
    std::lock_guard guard(SinkLock());
    SinkEvents().push_back(std::static_pointer_cast<CredentialAccessEvent>(event));
    return kStatusSuccess;
  }
  static std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::shared_ptr<CredentialAccessEvent>>& SinkEvents() {
    static std::vector<std::shared_ptr<CredentialAccessEvent>> events;
    return events;
  }
  size_t SinkCount() {
    std::lock_guard guard(SinkLock());
    return SinkEvents().size();
  }
  // The monitor was started here with this class's own sink, so it is stopped with that sink
  // before the base class stops the event source. Stop returns 0 when nothing is installed, so a
  // test that already stopped it loses nothing. The events are cleared after Stop has joined the
  // dispatcher, which can then add no more.
  void TearDown() override {
    (void)CredentialAccess::Stop(&Sink);
    {
      std::lock_guard guard(SinkLock());
      SinkEvents().clear();
    }
    CredentialAccessLinkTest::TearDown();
  }

  // Hands a report straight to HandleMessage on the calling thread, skipping the wire and the
  // emulated driver, so the monitor's status comes back to the test. The image follows the pid:
  // kLsa gets lsass.exe, any other target other.exe.
  static NimboStatus Hand(const OpenOf& open) {
    Kernel::HandleRequest message;
    message.time = winemu::GetSystemTimeAsFileTime();
    message.requestedAccess = open.access;
    message.objectType = open.handleType;
    message.requesterPid = open.source;
    message.requesterTid = open.tid;
    message.targetPid = open.target;
    message.requesterImage.text = u"\\Device\\HarddiskVolume3\\Tools\\dumper.exe";
    message.targetImage.text = open.target == kLsa
                                   ? u"\\Device\\HarddiskVolume3\\Windows\\System32\\lsass.exe"
                                   : u"\\Device\\HarddiskVolume3\\Windows\\other.exe";
    return CredentialAccess::HandleMessage(message);
  }

  // Moves the clock past the classifier's wait and waits for its next pass.
  void NextPass() {
    // The count is read before the clock moves. Read afterwards, it could already include the
    // awaited pass, and the wait would run into its 30 s limit. One interval is enough, because a
    // pass is counted only after its next deadline is taken.
    const uint64_t passes = CredentialAccess::ClassifierPasses();
    clock_->Advance(CredentialAccess::kIntervalMs);
    ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::ClassifierPasses() > passes; },
                                std::chrono::seconds(30)));
  }
};

TEST_F(CredentialAccessWindowTest, AnAccessIsReportedOnlyWhenItsSourceOpensNothingElse) {
  struct Case {
    const char* name;
    // The windows before, of, after and two after the protected open.
    std::vector<OpenOf> windows[4];
    size_t events;
  };
  const OpenOf lsa{100, 1001, kLsa};
  // Another process clears the source at once in the same window, but in the window before or
  // after it takes two: one there still leaves 1 event. Two others in the fourth window come too
  // late, as the decision fell with the third. Rights are compared as given: 0x30 contains 0x10,
  // yet does not count against it. Reports are per thread, so two threads give 2 events and ten
  // opens by one thread give 1.
  const Case cases[] = {
      {"one read", {{}, {lsa}, {}, {}}, 1},
      {"another process in the same window", {{}, {lsa, {100, 1001, 555}}, {}, {}}, 0},
      {"two others in the next window", {{}, {lsa}, {{100, 1, 555}, {100, 1, 556}}, {}}, 0},
      {"one other in the next window", {{}, {lsa}, {{100, 1, 555}}, {}}, 1},
      {"two others two windows later", {{}, {lsa}, {}, {{100, 1, 555}, {100, 1, 556}}}, 1},
      {"two others in the window before", {{{100, 1, 555}, {100, 1, 556}}, {lsa}, {}, {}}, 0},
      {"one other in the window before", {{{100, 1, 555}}, {lsa}, {}, {}}, 1},
      {"other rights are judged apart", {{}, {lsa, {100, 1001, 555, 0x30}}, {}, {}}, 1},
      {"another source's opens do not count", {{}, {lsa, {200, 1, 555}, {200, 1, 556}}, {}, {}}, 1},
      {"two threads", {{}, {lsa, {100, 1002, kLsa}}, {}, {}}, 2},
      {"ten opens of one thread",
       {{}, {lsa, lsa, lsa, lsa, lsa, lsa, lsa, lsa, lsa, lsa}, {}, {}},
       1},
      {"THREAD_SET_CONTEXT on one of its threads", {{}, {{100, 1001, kLsa, 0x10, 0}}, {}, {}}, 1},
      {"THREAD_GET_CONTEXT alone", {{}, {{100, 1001, kLsa, 0x08, 0}}, {}, {}}, 0},
      {"PROCESS_QUERY_LIMITED_INFORMATION alone", {{}, {{100, 1001, kLsa, 0x1000}}, {}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before Start, because the first pass may already have run by the time Start returns.
    const uint64_t passes = CredentialAccess::ClassifierPasses();
    ASSERT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess);
    // The first pass runs at once; the next window starts with it.
    ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::ClassifierPasses() > passes; },
                                std::chrono::seconds(30)));
    const uint64_t handed = CredentialAccess::RequestsHandedOver();
    const uint64_t recorded = CredentialAccess::RequestsRecorded();
    uint64_t opened_at = 0;
    for (size_t w = 0; w < 4; ++w) {
      // Marks the start of the protected window on the emulated clock. Two passes of 5000 ms
      // follow before the decision is checked, which gives the bound of 10000 below.
      if (w == 1) opened_at = winemu::GetTickCount64();
      for (const OpenOf& open : c.windows[w]) ASSERT_EQ(Hand(open), kStatusSuccess);
      NextPass();
      // The access is decided with the window after it: 5 to 10 s later.
      if (w == 1) {
        // Holds for the reported cases too: after its own window closes, an access still waits for
        // the following one, which might clear it.
        EXPECT_EQ(CredentialAccess::RequestsHandedOver(), handed);
      }
      if (w == 2) {
        EXPECT_EQ(CredentialAccess::RequestsHandedOver() - handed, c.events);
        EXPECT_LE(winemu::GetTickCount64() - opened_at, 10000u);
      }
    }
    // Checked again after the fourth window: what is opened there must neither add a report nor
    // repeat one.
    EXPECT_EQ(CredentialAccess::RequestsHandedOver() - handed, c.events);
    // The hand-over count belongs to the classifier, while the sink is filled later by the
    // dispatcher thread, so it has to be waited for. With 0 expected events this passes at once,
    // and the proof that nothing was reported is the count above.
    ASSERT_TRUE(tktest::WaitFor([&] { return SinkCount() == c.events; }));
    if (c.events > 0) {
      std::lock_guard guard(SinkLock());
      EXPECT_EQ(SinkEvents()[0]->GetTargetProcessName(), u"lsass.exe");
      EXPECT_EQ(SinkEvents()[0]->GetTid(), 1001u);
      // Each event comes with its measurement running, as credential-access
      // work, for the events queue to finish.
      for (const auto& event : SinkEvents()) {
        ASSERT_TRUE(event->HasPerformanceEntry());
        const auto measurement = event->GetPerformanceEntry();
        ASSERT_NE(measurement, nullptr);
        EXPECT_EQ(measurement->sourceId, 8);
        EXPECT_FALSE(measurement->IsFinished());
      }
    }
    // The word "alone" in a case's name selects this check, so renaming such a case drops it.
    if (std::string(c.name).find("alone") != std::string::npos) {
      EXPECT_EQ(CredentialAccess::RequestsRecorded(), recorded) << "not recorded at all";
    }
    // Stop clears the windows. Without it, the opens of this case's last window would stand in the
    // window before the next case's opens and could change its result.
    ASSERT_EQ(CredentialAccess::Stop(&Sink), kStatusSuccess);
    std::lock_guard guard(SinkLock());
    SinkEvents().clear();
  }
}

TEST_F(CredentialAccessWindowTest, StartTellsTheDriverTheProtectedListAndAnEmptyOneRefuses) {
  ASSERT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess);
  EXPECT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess) << "a second start changes nothing";
  // Start is checked at both ends: the flag in the driver's process table and the host feed's
  // target list. Stop has to clear the two again.
  EXPECT_NE(windriver::g_process_table.TestFlags(kLsa, windriver::kProcessCredentialTarget), 0u);
  // The host watches the driver's credential targets for real opens.
  EXPECT_EQ(host_.handle_open_feed().targets(), std::vector<uint32_t>{kLsa});
  ASSERT_EQ(CredentialAccess::Stop(&Sink), kStatusSuccess);
  EXPECT_EQ(windriver::g_process_table.TestFlags(kLsa, windriver::kProcessCredentialTarget), 0u);
  EXPECT_TRUE(host_.handle_open_feed().targets().empty());
  EXPECT_EQ(Hand({100, 1001, kLsa}), kStatusObjectIsNotInitialized);

  CredentialAccess::SetProtectedPids({});
  EXPECT_EQ(CredentialAccess::Start(&Sink), kStatusInvalidParameter);
  EXPECT_FALSE(CredentialAccess::IsStarted());
  EXPECT_EQ(Hand({100, 1001, kLsa}), kStatusObjectIsNotInitialized);

  // While the plugin is stopped, reports are refused as shutting down.
  CredentialAccess::SetProtectedPids({kLsa});
  // Shutdown leaves the sink installed, so the refusal comes from the stopped flag. Stop still
  // works in that state and removes the sink. Enable then clears the flag, which turns the answer
  // into "not initialized" and also leaves the process-wide monitor usable for later tests.
  ASSERT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess);
  CredentialAccess::Shutdown();
  EXPECT_EQ(Hand({100, 1001, kLsa}), kStatusShuttingDown);
  ASSERT_EQ(CredentialAccess::Stop(&Sink), kStatusSuccess);
  CredentialAccess::Enable();
  EXPECT_EQ(Hand({100, 1001, kLsa}), kStatusObjectIsNotInitialized);
}

TEST_F(CredentialAccessWindowTest, AStopDuringABusyWindowEndsAndAStartAfterItWorks) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> handed{0};
  // Another thread keeps handing reports in while the monitor is switched.
  std::thread reports([&] {
    // Spreads the reports over threads 1 to 50, with every third one on the protected process and
    // the others on pids 800 to 806. The increment comes first: with tid 1 the report has thread 2
    // and, tid now being 2, target 802; the next has thread 3 and kLsa. The status is ignored,
    // since reports are refused while the monitor is off between rounds.
    uint32_t tid = 1;
    while (!done.load()) {
      (void)Hand({100, tid++ % 50 + 1, tid % 3 == 0 ? kLsa : 800 + tid % 7});
      handed.fetch_add(1);
    }
  });
  for (int round = 0; round < 5; ++round) {
    const uint64_t passes = CredentialAccess::ClassifierPasses();
    ASSERT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess);
    ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::ClassifierPasses() > passes; },
                                std::chrono::seconds(30)));
    // A hundred more reports after the first pass make sure the window is in use. Moving the clock
    // by a full interval then makes the classifier due just as Stop arrives, so Stop meets a
    // window being closed while reports still come in.
    const uint64_t before = handed.load();
    ASSERT_TRUE(tktest::WaitFor([&] { return handed.load() > before + 100; }));
    clock_->Advance(CredentialAccess::kIntervalMs);
    ASSERT_EQ(CredentialAccess::Stop(&Sink), kStatusSuccess);
    EXPECT_FALSE(CredentialAccess::IsStarted());
  }
  done.store(true);
  // The reporting thread is joined before the last part, so the read below is the one open handed
  // in.
  reports.join();
  // The windows were cleared: a lone read after a new start is reported.
  const uint64_t passes = CredentialAccess::ClassifierPasses();
  ASSERT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::ClassifierPasses() > passes; },
                              std::chrono::seconds(30)));
  // The sink is not emptied between the rounds above, so the new event is counted from whatever
  // they left.
  const size_t sunk = SinkCount();
  ASSERT_EQ(Hand({300, 3001, kLsa}), kStatusSuccess);
  // The first pass closes the window with the read, the second closes the one after it and
  // decides.
  NextPass();
  NextPass();
  ASSERT_TRUE(tktest::WaitFor([&] { return SinkCount() == sunk + 1; }));
}

// Real reads of another process's memory, raised by the host's handle-open
// feed (root, and a kernel that loads it), judged by the monitor.
class CredentialAccessLiveTest : public CredentialAccessWindowTest {
 protected:
  // The live feed is asked for only as root, the same condition under which SetUp goes on.
  driverhost::HostOptions HostOptionsForTest() override {
    driverhost::HostOptions options = CredentialAccessWindowTest::HostOptionsForTest();
    options.live_handle_opens = geteuid() == 0;
    return options;
  }
  // Without root the test is skipped before anything is built. A fatal failure in the base SetUp
  // returns only from that function, so it is checked here before the feed is used. GoogleTest
  // runs TearDown after a skip as well, so what is done there has to cope with a SetUp that ended
  // early.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory file needs root here";
    CredentialAccessWindowTest::SetUp();
    if (HasFatalFailure()) return;
    if (!host_.handle_open_feed().running()) GTEST_SKIP() << host_.live_feed_note();
  }
  void TearDown() override {
    // The children are killed and then reaped here and nowhere else, so until this point their
    // pids cannot pass to other processes.
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    CredentialAccessWindowTest::TearDown();
  }

  // A child that waits until it is killed (with the test).
  pid_t Waiter() {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    children_.push_back(child);
    return child;
  }
  // A child that reads 8 bytes of each target's memory file once, then
  // says so on the pipe and waits; true once it said so.
  bool ReadMemoryOf(const std::vector<pid_t>& targets) {
    int done[2];
    if (pipe(done) != 0) return false;
    // Prepared before the fork: the child only opens, reads and writes.
    std::vector<std::string> paths;
    for (pid_t target : targets) paths.push_back("/proc/" + std::to_string(target) + "/mem");
    // The address is valid in the targets as well, because they are forks of this process that
    // never call exec and so keep its memory layout. A target running another program could not be
    // read this way.
    const uint64_t address = reinterpret_cast<uint64_t>(&kMemoryWord);
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = 1;
      for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t word = 0;
        // A failed open or a short read clears `ok` but the loop goes on, so the remaining targets
        // are still tried and the parent learns of the failure through the byte.
        if (fd < 0 || pread(fd, &word, sizeof word, static_cast<off_t>(address)) != 8) ok = 0;
        if (fd >= 0) close(fd);
      }
      (void)!write(done[1], &ok, 1);
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking for good.
    close(done[1]);
    // The reader is added last; the live test takes children_.back() as the pid it expects in the
    // event.
    children_.push_back(child);
    char ok = 0;
    const bool said = read(done[0], &ok, 1) == 1 && ok == 1;
    close(done[0]);
    return said;
  }
  static inline const uint64_t kMemoryWord = 0x5eed;
  std::vector<pid_t> children_;
};

TEST_F(CredentialAccessLiveTest, AReadOfTheProtectedProcessAloneIsReported) {
  const pid_t store = Waiter();
  const pid_t other = Waiter();
  const pid_t third = Waiter();
  // The store is made known to the emulated kernel as lsass.exe under its real pid, and it
  // replaces 7002 on the protected list, so a real read and the protected process meet in one pid.
  ASSERT_EQ(CreateAsync(store, u"Windows\\System32\\lsass.exe").get(), kernelemu::STATUS_SUCCESS);
  CredentialAccess::SetProtectedPids({static_cast<uint32_t>(store)});
  struct Case {
    const char* name;
    std::vector<pid_t> targets;
    uint64_t opens;  // recorded in the window
    size_t events;
  };
  const Case cases[] = {
      {"its memory read once", {store}, 1, 1},
      {"it and two other processes within the window", {store, other, third}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t passes = CredentialAccess::ClassifierPasses();
    ASSERT_EQ(CredentialAccess::Start(&Sink), kStatusSuccess);
    ASSERT_TRUE(tktest::WaitFor([&] { return CredentialAccess::ClassifierPasses() > passes; },
                                std::chrono::seconds(30)));
    EXPECT_EQ(host_.handle_open_feed().targets(), std::vector<uint32_t>{uint32_t(store)});
    const uint64_t handed = CredentialAccess::RequestsHandedOver();
    const uint64_t recorded = CredentialAccess::RequestsRecorded();
    ASSERT_TRUE(ReadMemoryOf(c.targets));
    // Real opens arrive through the feed in their own time. The clock stands still until the
    // expected number is recorded, which keeps them in one window; moved earlier, it could split
    // the three opens and change the verdict.
    ASSERT_TRUE(
        tktest::WaitFor([&] { return CredentialAccess::RequestsRecorded() - recorded >= c.opens; },
                        std::chrono::seconds(30)));
    NextPass();
    NextPass();
    // The wait above accepted more than expected; this exact count shows that nothing further was
    // recorded during the two passes.
    EXPECT_EQ(CredentialAccess::RequestsRecorded() - recorded, c.opens);
    EXPECT_EQ(CredentialAccess::RequestsHandedOver() - handed, c.events);
    ASSERT_TRUE(tktest::WaitFor([&] { return SinkCount() == c.events; }));
    if (c.events > 0) {
      std::lock_guard guard(SinkLock());
      const auto& event = SinkEvents()[0];
      EXPECT_EQ(event->GetTargetProcessName(), u"lsass.exe");
      EXPECT_EQ(event->GetTargetProcessId(), uint32_t(store));
      // Opening the memory file for reading has to arrive as the right to read a process's memory,
      // and as that right alone.
      EXPECT_EQ(event->GetDesiredAccess(), std::vector<std::string>{"PROCESS_VM_READ"});
      EXPECT_EQ(event->GetPid(), uint32_t(children_.back()));
      EXPECT_FALSE(event->GetCallStack().empty()) << "the reader's stack";
    }
    ASSERT_EQ(CredentialAccess::Stop(&Sink), kStatusSuccess);
    EXPECT_TRUE(host_.handle_open_feed().targets().empty());
    std::lock_guard guard(SinkLock());
    SinkEvents().clear();
  }
}

}  // namespace
