// The credential-access monitor: the record of one request (right names,
// handle types, the target's file name, the call stack's unbacked frames),
// which driver reports are of interest, the one consumer and its
// withdrawal, and, over the real driver sockets, a handle opened on a
// credential target that becomes a credential-access document in the file
// output through the event source, once however often the reporting was
// restarted.
#include "protections/credential/credential_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/owned/credential_access_event_source.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"

namespace {

using CredentialAccess::CredentialAccessRequest;
using Events::Sources::CredentialAccessEventSource;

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

TEST(CredentialAccessEvent, TheRecordOfARequest) {
  auto volumes = std::make_shared<VolumeDeviceInfoCache>();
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
    EXPECT_EQ(event->GetTargetProcessName(), u"lsass.exe");
    EXPECT_EQ(event->GetTargetProcessId(), 600u);
    EXPECT_EQ(event->GetPid(), 300u);
    EXPECT_EQ(event->GetTid(), 301u);
    EXPECT_EQ(event->GetTimestamp(), 0x01d9000000000077ull);
    EXPECT_EQ(event->GetEventProvider(), "ObjectCallback");
    EXPECT_EQ(event->GetProcessPath(), u"D:\\Tools\\dumper.exe");
    EXPECT_TRUE(event->GetCallStack().empty());
    EXPECT_FALSE(event->GetCallStackContainsUnbacked());
  }
  CredentialAccessRequest stacked = Request(1, 0x10);
  stacked.frames = {{u"Unbacked", 0x1000},
                    {u"\\Device\\HarddiskVolume3\\a.dll", 0x2000},
                    {u"\\Device\\HarddiskVolume99\\b.dll", 0x3000}};
  const auto event = CredentialAccess::BuildEvent(stacked);
  ASSERT_EQ(event->GetCallStack().size(), 3u);
  EXPECT_EQ(event->GetCallStack()[0].GetModulePath(), u"Unbacked");
  EXPECT_EQ(event->GetCallStack()[1].GetModulePath(), u"D:\\a.dll");
  EXPECT_EQ(event->GetCallStack()[1].GetInstructionPointer(), 0x2000u);
  // A volume nobody knows keeps the path as the driver sent it.
  EXPECT_EQ(event->GetCallStack()[2].GetModulePath(), u"\\Device\\HarddiskVolume99\\b.dll");
  EXPECT_TRUE(event->GetCallStackContainsUnbacked());
  VolumeDeviceInfoCache::SetInstance(nullptr);
}

TEST(CredentialAccessEvent, OnlyMonitoredRightsOnCredentialTargetsAreOfInterest) {
  struct Case {
    const char* name;
    uint32_t isProcess;
    uint32_t access;
    uint32_t reasons;
    bool interesting;
  };
  const Case cases[] = {
      {"memory read of a credential target", 1, 0x10, wire::kHandleReasonCredentialTarget, true},
      {"a thread context of a credential target", 0, 0x10, wire::kHandleReasonCredentialTarget,
       true},
      {"only a query", 1, 0x1000, wire::kHandleReasonCredentialTarget, false},
      {"a thread's rights without its context", 0, 0x08, wire::kHandleReasonCredentialTarget,
       false},
      {"not a credential target", 1, 0x10, wire::kHandleReasonProtectedTarget, false},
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

class CredentialAccessLinkTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    state_.settings.effectiveSourceWord.store(Events::kEventBitCredentialAccess);
    state_.settings.emitWord.store(Events::kEventBitCredentialAccess);
    state_.hooks.cpuLimitInForce = [] { return true; };
    cache_.Install(state_);
    enrich_.Install(state_, [this](const std::shared_ptr<Event>& event) {
      if (event->EventType != CredentialAccessEvent::kEventType) return kStatusSuccess;
      return CredentialAccessEventSource::EnrichEvent(
          state_, std::static_pointer_cast<CredentialAccessEvent>(event), nullptr);
    });
    (void)Configure(Connected());
    CredentialAccess::InstallReportingService();
    ASSERT_EQ(CredentialAccess::RegisterMessages(), kStatusSuccess);
    ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
    ASSERT_EQ(CreateAsync(7001, u"Tools\\dumper.exe").get(), kernelemu::STATUS_SUCCESS);
    ASSERT_EQ(CreateAsync(7002, u"Windows\\System32\\lsass.exe").get(), kernelemu::STATUS_SUCCESS);
    ASSERT_EQ(windriver::g_process_table.SetFlags(7002, windriver::kProcessCredentialTarget),
              kernelemu::STATUS_SUCCESS);
  }
  void TearDown() override {
    (void)CredentialAccessEventSource(state_).Stop();
    CredentialAccess::UnregisterMessages();
    CredentialAccess::InstallReportingService(false);
    (void)QueueThread::Stop(state_);
    output_.reset();
    DriverLinkFixture::TearDown();
  }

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

TEST_F(CredentialAccessLinkTest, AHandleOnACredentialTargetBecomesADocumentOnce) {
  const uint64_t word = Events::SourceMask(Events::kSourceCredentialAccess);
  // Restarts leave one consumer and one registration.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ConfigureWord(word), kStatusSuccess);
    ASSERT_EQ(ConfigureWord(word), kStatusSuccess);
    EXPECT_TRUE(CredentialAccess::HasConsumer());
    if (round < 2) {
      ASSERT_EQ(ConfigureWord(0), kStatusSuccess);
    }
  }
  // Another consumer cannot stop it.
  EXPECT_EQ(
      CredentialAccess::StopReporting([](const std::shared_ptr<Event>&) { return kStatusSuccess; }),
      kStatusInvalidOrUnloadableFunction);

  const uint64_t dispatched = CredentialAccess::EventsDispatched();
  OpenTarget(0x1F0FFF);
  ASSERT_TRUE(
      tktest::WaitFor([&] { return Documents(R"("name":"lsass.exe")") >= 1; }, MovingClock()));
  const std::string line = output_->Lines().back();
  EXPECT_NE(line.find(R"("name":"OpenProcess")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("desired_access":["PROCESS_ALL_ACCESS"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("handle_type":"process")"), std::string::npos) << line;
  // A query of the same target is of no interest; a second open is the
  // marker that everything before it is out.
  OpenTarget(0x1000);
  OpenTarget(0x10);
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return Documents(R"("desired_access":["PROCESS_VM_READ"])") == 1; }, MovingClock()));
  EXPECT_EQ(Documents(R"("name":"lsass.exe")"), 2u) << "each open once, the query not at all";
  EXPECT_EQ(CredentialAccess::EventsDispatched(), dispatched + 2);

  // Once stopped, opens are not reported.
  ASSERT_EQ(ConfigureWord(0), kStatusSuccess);
  EXPECT_FALSE(CredentialAccess::HasConsumer());
  EXPECT_TRUE(CredentialAccessEventSource(state_).IsStopped());
}

}  // namespace
