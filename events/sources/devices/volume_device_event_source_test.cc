// The volume-device event source against the driver host over the real
// sockets: a volume the driver announces and a portable device the service
// host hears of become volume-device documents in the file output; a start
// that cannot register the device notification (a console run) withdraws
// the registration it made, and restarts neither double events nor leave
// notifications behind; the enrichment records device control's decision,
// the console user of a system mount on a workstation, and the trust of
// the mounting process; as root, a loop device the host finds and loses
// becomes a mount and an unmount document.
#include "events/sources/devices/volume_device_event_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Kernel/DriverHost/feeds/loop_volume_test_util.h"
#include "Kernel/DriverHost/feeds/volume_feed.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/translation/volume_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/plugin/source_owner.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/device_notification.h"
#include "events/state/events_hooks_test_util.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"
#include "winemu/registry/registry.h"
#include "winemu/security/accounts.h"
#include "winemu/security/sessions.h"
#include "winemu/system/devices/device_notification.h"
#include "winemu/system/devices/device_tree.h"

namespace {

using Events::SourceMask;
using Events::Sources::ProcessEventSource;
using Events::Sources::VolumeDeviceEventSource;
using Events::Sources::VolumeDeviceRuntime;

// Tests pass this handle to SetRecipient to run as a service. With recipient 0 the source's start
// fails, which is the console case.
constexpr winemu::SERVICE_STATUS_HANDLE kServiceHandle = 0x5151;
constexpr char16_t kPhone[] = u"USB\\VID_1234&PID_5678\\PHONE01";
// The interface path names the same device as kPhone: the instance id with each backslash written
// as '#', then the interface class in braces. Change the two together, or the path no longer leads
// to the node SetUp adds.
constexpr char16_t kPhonePath[] =
    u"\\\\?\\USB#VID_1234&PID_5678#PHONE01#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";

// Zero-fills the whole field and then copies the text, so the fill supplies the terminator as long
// as the text is shorter than N. Sizes are in bytes: u"S:" is 2 units, so 4 bytes are copied.
template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), text.size() * 2);
}

// The hook state is shared by the whole process, so the recipient is changed under the hook's own
// lock. A value set here lasts until TearDown puts it back to 0.
void SetRecipient(winemu::SERVICE_STATUS_HANDLE handle) {
  DeviceNotification::State& hook = DeviceNotification::GetState();
  Mutex::LockGuard hold(hook.lock);
  hook.recipient = handle;
}

// Counts registrations matching both the recipient and the portable-device interface class, so one
// made for another handle or class does not disturb the expected 0 or 1.
size_t NotificationsOf(winemu::SERVICE_STATUS_HANDLE handle) {
  size_t count = 0;
  for (const auto& entry : winemu::DeviceNotificationRegistrations()) {
    count += entry.recipient == handle &&
                     entry.interfaceClass == VolumeDeviceEventSource::kPortableDeviceClass
                 ? 1
                 : 0;
  }
  return count;
}

// Installs the enrichment but leaves the queue thread stopped. Tests that wait for documents start
// it themselves, while the others call EnrichEvent directly and need no thread. Sources are built
// afresh for each call, so what must last between calls lives in state_ and in the sources'
// process-wide runtime, not in the source object.
class VolumeDeviceEventSourceTest : public tktest::DriverLinkFixture {
 protected:
  void SetUp() override {
    DriverLinkFixture::SetUp();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    // state_ points into output_ without owning it, so output_ must live until the queue thread
    // has stopped.
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    // Volume-device events are the one kind switched on here.
    state_.settings.effectiveSourceWord.store(Events::kEventBitVolumeDevice);
    state_.upper = Events::CpuLimitedLayer();
    cache_.Install(state_);
    // The hook receives every event kind, so other kinds pass through with success. The result of
    // the process lookup is ignored on purpose: an event without a pid, or with one the cache does
    // not know, reaches EnrichEvent with an empty process, a case it accepts.
    enrich_.Install(state_, [this](const std::shared_ptr<Event>& event) {
      if (event->EventType != VolumeDeviceEvent::kEventType) return kStatusSuccess;
      Events::CachedProcess process;
      if (event->HasPid()) (void)cache_.cache().GetProcess(event->GetPid(), process);
      return VolumeDeviceEventSource::EnrichEvent(
          state_, std::static_pointer_cast<VolumeDeviceEvent>(event), process);
    });
    (void)Configure(Connected());
    // The tree is emptied before the phone is added and again in TearDown, so no test sees nodes
    // of another. The phone's class, WPD, is the type the portable-device documents are later
    // searched for.
    winemu::ClearDeviceTreeForTesting();
    winemu::DeviceNode phone;
    phone.instance_id = kPhone;
    phone.properties = {{winemu::CM_DRP_CLASS, u"WPD"}, {winemu::CM_DRP_FRIENDLYNAME, u"Phone"}};
    winemu::AddDeviceNode(phone);
  }
  void TearDown() override {
    (void)VolumeDeviceEventSource().Stop();
    (void)ProcessSource().Stop();
    // Both sources are stopped before the recipient is cleared, so the volume source still has the
    // handle it registered with when it unregisters.
    SetRecipient(0);
    (void)Events::RegisterSourceOwner(Events::SourceKind::kVolumeDevice, nullptr);
    winemu::ClearDeviceTreeForTesting();
    winemu::SetTerminalSessionsForTesting(std::nullopt);
    (void)QueueThread::Stop(state_);
    // Released after the queue thread has stopped, because until then the thread can still write
    // through state_.output.
    output_.reset();
    DriverLinkFixture::TearDown();
  }

  ProcessEventSource ProcessSource() { return ProcessEventSource(state_, cache_.cache()); }

  // One configuration pass of both sources with `word` requested, as the
  // on/off state runs it (process source first).
  NimboStatus ConfigureWord(uint64_t word, Events::SourceStateReport& report) {
    // The effective word starts equal to the requested one, and a source that fails to start takes
    // its own bit out. A request for volume plus file therefore comes back as file alone when the
    // volume start fails. The process source's status is dropped, so the returned status is the
    // volume source's.
    Events::SourceSettings settings;
    settings.requestedWord = word;
    report.effectiveWord = word;
    (void)ProcessSource().Configure(settings, report);
    return VolumeDeviceEventSource().Configure(settings, report);
  }

  // A volume attach the driver sends on its port.
  void Announce(std::u16string_view dos, std::u16string_view device) {
    // An ASSERT in this helper ends the helper, not the test that called it. A failed send then
    // shows up in the caller as a recorded failure followed by a wait that runs out.
    auto* body = reinterpret_cast<wire::VolumeBody*>(windriver::AllocateBody());
    ASSERT_NE(body, nullptr);
    std::memset(body, 0, sizeof *body);
    body->head.type = wire::ASYNC_VOLUME_CHANGE;
    body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
    SetText(body->dos_name, dos);
    SetText(body->real_device_name, device);
    SetText(body->serial_number, u"SER-1");
    body->external_bus = 1;
    // This bus type is the one the tests expect to read as "Usb" in the document.
    body->storage_bus_type = 7;
    body->file_system_type = 22;
    ASSERT_EQ(windriver::QueueAsyncMessage(body), kernelemu::STATUS_SUCCESS);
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

// Goes through the source's life in order: failed starts without a recipient, repeated starts and
// stops with one, a volume and a phone reported while it runs, and a final stop. The steps build
// on each other, because the source state and the output carry over from one to the next.
TEST_F(VolumeDeviceEventSourceTest, AConsoleRunFailsWithoutLeavingItsRegistrationBehind) {
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  // The file bit is requested as well, to show that a failed volume start removes its own bit and
  // leaves the others in the effective word.
  const uint64_t word = SourceMask(Events::kSourceVolumeDevice) | SourceMask(Events::kSourceFile);
  Events::SourceStateReport report;
  // Configure reports its own status for the failed start, while the direct Start further down
  // returns the underlying one, kStatusObjectIsNotInitialized.
  EXPECT_EQ(ConfigureWord(word, report), kStatusFailedToCreateAnEvent);
  EXPECT_EQ(report.message, VolumeDeviceEventSource::kStartFailureText);
  EXPECT_EQ(report.effectiveWord, SourceMask(Events::kSourceFile));
  EXPECT_TRUE(VolumeDeviceEventSource().IsStopped());
  EXPECT_FALSE(VolumeDeviceRuntime().notificationRegistered.load());
  // The start the source makes by itself withdraws its own registration.
  EXPECT_EQ(VolumeDeviceEventSource().Start(), kStatusObjectIsNotInitialized);
  EXPECT_TRUE(VolumeDeviceEventSource().IsStopped());

  // A volume announced now reaches the volume cache but no source.
  Announce(u"Q:", u"\\Device\\HarddiskVolume61");
  const auto volumes = VolumeDeviceInfoCache::Instance();
  // Waiting for the cache proves that the Q: message has been dispatched while no source was
  // registered. Without the wait it could still be on its way when the source starts below, and
  // the later check for zero Q: documents would depend on timing.
  ASSERT_TRUE(
      tktest::WaitFor([&] { return volumes->LookupVolume(u"Q:\\") != nullptr; }, MovingClock()));

  // Run as a service: the start registers once however often it runs.
  SetRecipient(kServiceHandle);
  // Three starts with two stops between them: rounds 0 and 1 end with a stop, and round 2 leaves
  // the source running for the events that follow.
  for (int round = 0; round < 3; ++round) {
    Events::SourceStateReport on;
    ASSERT_EQ(ConfigureWord(word, on), kStatusSuccess);
    EXPECT_TRUE(on.message.empty());
    EXPECT_EQ(NotificationsOf(kServiceHandle), 1u);
    if (round < 2) {
      Events::SourceStateReport off;
      // Requesting the file bit alone is what stops the volume source, since its own bit is now
      // absent.
      ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceFile), off), kStatusSuccess);
      EXPECT_EQ(NotificationsOf(kServiceHandle), 0u) << "a stop unregisters the notification";
    }
  }
  Announce(u"S:", u"\\Device\\HarddiskVolume62");
  ASSERT_TRUE(
      tktest::WaitFor([&] { return Documents(R"("mount_name":"S:")") == 1; }, MovingClock()));
  const std::string line = output_->Lines().back();
  EXPECT_NE(line.find(R"("action":["mount"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("bus_type":"Usb")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("serial_number":"SER-1")"), std::string::npos) << line;
  // The S: document was sent later and has already arrived, so a Q: document queued earlier would
  // be visible by now.
  EXPECT_EQ(Documents(R"("mount_name":"Q:")"), 0u) << "nothing was registered for it";

  // A portable device the service host hears of.
  const std::u16string path = kPhonePath;
  // The record holds its size at byte 0, its type at byte 4 and the path at kInterfacePathOffset.
  // Space for one more unit is reserved and left zero as the terminator: the path has 72
  // characters, so 2 * 73 = 146 bytes follow the offset.
  std::vector<uint8_t> record(Kernel::kInterfacePathOffset + 2 * (path.size() + 1), 0);
  const auto size = static_cast<uint32_t>(record.size());
  const uint32_t interface_type = 5;
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &interface_type, 4);
  std::memcpy(record.data() + Kernel::kInterfacePathOffset, path.data(), path.size() * 2);
  // Delivered straight to the notification hook, as no real device exists. The arrival should give
  // a mount document and the removal an unmount document, which is why two documents name PHONE01
  // below.
  DeviceNotification::Deliver(winemu::DBT_DEVICEARRIVAL, record.data());
  DeviceNotification::Deliver(winemu::DBT_DEVICEREMOVECOMPLETE, record.data());
  ASSERT_TRUE(tktest::WaitFor([&] { return Documents(R"("type":"WPD")") == 1; }, MovingClock()));
  ASSERT_TRUE(
      tktest::WaitFor([&] { return Documents(R"("action":["unmount"])") == 1; }, MovingClock()));
  EXPECT_EQ(Documents("PHONE01"), 2u);

  // A stop leaves neither the registration nor the notification.
  Events::SourceStateReport off;
  ASSERT_EQ(ConfigureWord(0, off), kStatusSuccess);
  EXPECT_TRUE(VolumeDeviceEventSource().IsStopped());
  EXPECT_EQ(NotificationsOf(kServiceHandle), 0u);
  // The callback must go along with the registration, or a late notification would still be handed
  // to a stopped source.
  EXPECT_EQ(DeviceNotification::GetState().callback, nullptr);
}

// Calls EnrichEvent directly with a registered decision object, so each result can be read from
// the event without the queue or the output.
TEST_F(VolumeDeviceEventSourceTest, TheEnrichmentRecordsDeviceControlsDecision) {
  std::string mode;
  NimboStatus decision = kStatusSuccess;
  Events::Sources::DeviceQuery asked;
  // Device control as the source sees it: the decision of the case.
  struct StandInDecision final : Events::Sources::DeviceDecision {
    // Holds references to the test's locals, so the loop changes the answer by assigning mode and
    // decision, with no new registration per case. Those locals must outlive every call to Decide.
    StandInDecision(const std::string& m, const NimboStatus& d, Events::Sources::DeviceQuery& a)
        : mode(m), decision(d), asked(a) {}
    NimboStatus Decide(const Events::Sources::DeviceQuery& query, uint32_t& flags,
                       std::string& out) override {
      // Keeps the latest query, so the test can check what the source passed to device control.
      asked = query;
      flags = 0;
      out = mode;
      return decision;
    }
    const std::string& mode;
    const NimboStatus& decision;
    Events::Sources::DeviceQuery& asked;
  };
  ASSERT_EQ(Events::RegisterSourceOwner(Events::SourceKind::kVolumeDevice,
                                        std::make_shared<StandInDecision>(mode, decision, asked)),
            kStatusSuccess);
  struct Case {
    const char* name;
    const char* mode;
    NimboStatus decision;
    int32_t opcode;
    bool removable;
    std::vector<std::string> actions;
    std::vector<std::string> types;
    const char* outcome;
  };
  // A decision adds its action and its allowed or denied type when three things hold together: the
  // event is a mount, the device is removable and the decision succeeded. The last three cases
  // break one condition each under deny_all and keep the plain action, the type "device" and the
  // outcome "unknown".
  const Case cases[] = {
      {"read only",
       "read_only",
       kStatusSuccess,
       1,
       true,
       {"mount", "mount_read_only"},
       {"device", "allowed"},
       "unknown"},
      {"deny all",
       "deny_all",
       kStatusSuccess,
       1,
       true,
       {"mount", "mount_deny"},
       {"device", "denied"},
       "failure"},
      {"allowlisted",
       "audit",
       kStatusSuccess,
       1,
       true,
       {"mount", "mount_audit"},
       {"device", "allowed"},
       "unknown"},
      {"not removable", "deny_all", kStatusSuccess, 1, false, {"mount"}, {"device"}, "unknown"},
      {"an unmount", "deny_all", kStatusSuccess, 2, true, {"unmount"}, {"device"}, "unknown"},
      {"no decision", "deny_all", kStatusShuttingDown, 1, true, {"mount"}, {"device"}, "unknown"},
  };
  Events::CachedProcess mounter = cache_.Add(900, u"C:\\Tools\\mounter.exe");
  mounter->SetUserName(u"carol");
  mounter->SetUserSid("S-1-5-21-1-2-3-1001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.mode;
    decision = c.decision;
    auto event = std::make_shared<VolumeDeviceEvent>();
    event->SetOpcode(c.opcode);
    event->SetPid(900);
    event->SetDeviceName(u"\\Device\\HarddiskVolume9");
    event->SetSerialNumber(u"SN9");
    event->SetRemovable(c.removable);
    EXPECT_EQ(VolumeDeviceEventSource::EnrichEvent(state_, event, mounter), kStatusSuccess);
    EXPECT_EQ(event->GetEventAction(), c.actions);
    EXPECT_EQ(event->GetEventTypeOrx(), c.types);
    EXPECT_EQ(event->GetEventOutcome(), c.outcome);
    // Checked in every case, so the process fields are copied even when no decision could be had.
    EXPECT_EQ(event->GetUserName(), u"carol");
    EXPECT_EQ(event->GetProcessPath(), u"C:\\Tools\\mounter.exe");
  }
  EXPECT_EQ(asked.userName, u"carol");
  EXPECT_EQ(asked.serialNumber, u"SN9");
  EXPECT_EQ(asked.deviceName, u"\\Device\\HarddiskVolume9");

  // Without a cache entry: no copied fields and no user for the decision.
  mode = "read_only";
  // The last case left kStatusShuttingDown here, which must be replaced for the decision to count
  // again.
  decision = kStatusSuccess;
  auto orphan = std::make_shared<VolumeDeviceEvent>();
  orphan->SetOpcode(1);
  orphan->SetDeviceName(u"\\Device\\HarddiskVolume9");
  orphan->SetRemovable(true);
  EXPECT_EQ(VolumeDeviceEventSource::EnrichEvent(state_, orphan, nullptr), kStatusSuccess);
  // The earlier queries carried carol, so an empty name also proves that device control was asked
  // again for this event.
  EXPECT_TRUE(asked.userName.empty());
  EXPECT_FALSE(orphan->HasUserName());

  // A trusted process: nothing at all.
  mounter->SetTrusted(true);
  auto trusted = std::make_shared<VolumeDeviceEvent>();
  trusted->SetOpcode(1);
  trusted->SetDeviceName(u"\\Device\\HarddiskVolume9");
  trusted->SetRemovable(true);
  EXPECT_EQ(VolumeDeviceEventSource::EnrichEvent(state_, trusted, mounter),
            kStatusProcessIsTrusted);
  // The trust check comes before any field is filled in, so the event has no action, although a
  // removable mount would otherwise get one.
  EXPECT_FALSE(trusted->HasEventAction());
  // The process is still marked trusted here, so this status shows that a missing event is
  // detected before trust is looked at.
  EXPECT_EQ(VolumeDeviceEventSource::EnrichEvent(state_, nullptr, mounter),
            kStatusUnexpectedFailure);
}

TEST_F(VolumeDeviceEventSourceTest, ASystemMountOnAWorkstationCarriesTheConsoleUser) {
  // Writes the product type that tells a workstation from a server. The terminator is part of the
  // stored REG_SZ data: u"WinNT" is 5 units plus 1, so 12 bytes.
  auto product = [](const char16_t* type) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE,
                                      u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                                      nullptr, 0, winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    const WString data = WString(type) + u'\0';
    ASSERT_EQ(winemu::RegSetValueExW(key, u"ProductType", 0, winemu::REG_SZ, data.data(),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
  };
  // An active console session for a user other than the cached process's user, so the two possible
  // results can be told apart. TearDown removes the override.
  winemu::SetTerminalSessionsForTesting(
      std::vector<winemu::TerminalSession>{
          {1, u"Console", u"nobody", winemu::ComputerName(), winemu::WTSActive}},
      1);
  // S-1-5-18 is the local system account, the user whose mounts are given to the console user on a
  // workstation.
  Events::CachedProcess system = cache_.Add(4, u"C:\\Windows\\System32\\svchost.exe");
  system->SetUserName(u"SYSTEM");
  system->SetUserDomain(u"NT AUTHORITY");
  system->SetUserSid("S-1-5-18");
  struct Case {
    const char* name;
    const char16_t* productType;
    const char16_t* user;
  };
  // The workstation comes first and the cached process is shared by the cases. If the enrichment
  // wrote the console user into the cache entry instead of the event, the two server cases would
  // read "nobody" and fail.
  const Case cases[] = {
      {"a workstation", u"WinNT", u"nobody"},
      {"a server", u"ServerNT", u"SYSTEM"},
      {"a domain controller", u"LanmanNT", u"SYSTEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    product(c.productType);
    auto event = std::make_shared<VolumeDeviceEvent>();
    event->SetOpcode(1);
    event->SetDeviceName(u"\\Device\\HarddiskVolume3");
    EXPECT_EQ(VolumeDeviceEventSource::EnrichEvent(state_, event, system), kStatusSuccess);
    EXPECT_EQ(event->GetUserName(), c.user);
    if (WString(c.user) == u"nobody") {
      EXPECT_EQ(event->GetUserDomain(), winemu::ComputerName());
      // The SID comes from the machine's own account for this user, so its exact value is not
      // fixed here. It must exist and must differ from the system account's.
      EXPECT_FALSE(event->GetUserSid().empty());
      EXPECT_NE(event->GetUserSid(), "S-1-5-18");
    } else {
      EXPECT_EQ(event->GetUserSid(), "S-1-5-18");
    }
  }
}

// The host watches the machine's own block devices and mounts.
class LiveVolumeDeviceEventSourceTest : public VolumeDeviceEventSourceTest {
 protected:
  bool LiveVolumes() const override { return true; }
};

// Needs root, the loop tools and a host able to watch live volumes, and skips when one is missing.
// The later skip, after the queue and source have started, is fine too, since TearDown still runs
// and stops them.
TEST_F(LiveVolumeDeviceEventSourceTest, ALoopDeviceMountedAndUnmountedBecomesTwoDocuments) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  if (!tktest::LoopToolsPresent()) GTEST_SKIP() << "losetup or mkfs.ext4 is missing";
  if (!host_error_.empty()) GTEST_SKIP() << "no live volumes here: " << host_error_;
  ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  SetRecipient(kServiceHandle);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureWord(SourceMask(Events::kSourceVolumeDevice), report), kStatusSuccess);

  // Attached after the source is running, so the device's appearance is a change the source gets
  // to see.
  tktest::LoopVolume loop(root_);
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached here";
  ASSERT_TRUE(loop.Mount()) << "mount " << loop.device() << ": " << std::strerror(errno);
  // Other runs' loop devices may come and go: only this one is counted.
  const std::u16string device = driverhost::LiveVolumeDeviceName(7, loop.device_minor());
  // Takes the part after the last backslash, as \Device\HarddiskVolume61 would give
  // HarddiskVolume61. Copying unit by unit to char suits names in plain ASCII.
  const std::string name(device.begin() + device.rfind(u'\\') + 1, device.end());
  // The closing quote ends the match at the full name. Without it, HarddiskVolume6 would also
  // count documents of HarddiskVolume61.
  const std::string ours = name + "\"";
  ASSERT_TRUE(tktest::WaitFor([&] { return Documents(ours) == 1; }, MovingClock()))
      << "no document for " << name;
  std::string mounted;
  for (const std::string& line : output_->Lines()) {
    if (line.find(ours) != std::string::npos) mounted = line;
  }
  EXPECT_NE(mounted.find(R"("action":["mount"])"), std::string::npos) << mounted;
  EXPECT_NE(mounted.find(R"("bus_type":"FileBackedVirtual")"), std::string::npos) << mounted;
  // Checks that a mount name is present and leaves its value open, as the host chooses it.
  EXPECT_NE(mounted.find(R"("mount_name":")"), std::string::npos) << mounted;

  loop.Unmount();
  ASSERT_TRUE(tktest::WaitFor([&] { return Documents(ours) == 2; }, MovingClock()))
      << "no unmount document";
  size_t unmounts = 0;
  for (const std::string& line : output_->Lines()) {
    // Each comparison adds 0 or 1. The device has two documents by now and the first was a mount,
    // so the unmount must be found once.
    unmounts += line.find(ours) != std::string::npos &&
                line.find(R"("action":["unmount"])") != std::string::npos;
  }
  EXPECT_EQ(unmounts, 1u);
}

}  // namespace
