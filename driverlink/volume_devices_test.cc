// The volume device names: the driver's volume list (with its second,
// larger request and its limit) and the attach and detach messages enter
// and forget volumes in the volume cache; the volume owner's user; and, over
// the real sockets, a volume message the driver sends reaches the cache
// through the completion port's own registration, as do the attach and
// detach of a volume the host's driver is given.
#include "driverlink/volume_devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/WinDriver/port/port.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/driver_state.h"
#include "platform/system/users.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"
#include "winemu/security/accounts.h"
#include "winemu/security/sessions.h"

namespace {

template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), text.size() * 2);
}

wire::VolumeBody Volume(uint32_t action, std::u16string_view dos, std::u16string_view device,
                        uint32_t pid = 0) {
  wire::VolumeBody body{};
  body.head.type = wire::ASYNC_VOLUME_CHANGE;
  body.head.time_stamp = 0x01d9000000000001ull;
  body.process_id = pid;
  body.detached = action;
  SetText(body.dos_name, dos);
  SetText(body.real_device_name, device);
  SetText(body.vendor_id, u"Vendor");
  SetText(body.product_id, u"Stick");
  SetText(body.serial_number, u"SN-FROM-DRIVER");
  body.device_information_present = 1;
  body.volume_writable = 1;
  body.external_bus = 1;
  body.file_system_type = 22;  // exFAT
  body.storage_bus_type = 7;   // Usb
  body.volume_device_type = 7;
  return body;
}

wire::VolumeRecord Record(uint32_t index) {
  wire::VolumeRecord record{};
  if (index < 26)
    SetText(record.dos_name, std::u16string{static_cast<char16_t>(u'A' + index), u':'});
  const std::string number = std::to_string(index + 1);
  SetText(record.real_device_name,
          u"\\Device\\HarddiskVolume" + std::u16string(number.begin(), number.end()));
  SetText(record.serial_number, u"SN");
  record.storage_bus_type = 11;
  record.file_system_type = 2;
  record.external_bus = index % 2;
  return record;
}

class VolumeDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Highreed::State().stopping = false;
    cache_ = std::make_shared<VolumeDeviceInfoCache>();
    VolumeDeviceInfoCache::SetInstance(cache_);
  }
  void TearDown() override {
    VolumeDeviceHandler::SetVolumeQuery(nullptr);
    VolumeDeviceInfoCache::SetInstance(nullptr);
    winemu::SetTerminalSessionsForTesting(std::nullopt);
  }
  std::shared_ptr<VolumeDeviceInfoCache> cache_;
};

// A driver that holds `volumes` lettered volumes, or that grows to `later`
// between the two requests.
struct FakeDriver {
  uint32_t volumes = 0;
  uint32_t later = 0;
  int calls = 0;
  NimboStatus failure = kStatusSuccess;
  NimboStatus operator()(wire::VolumeRecord* records, uint32_t& count) {
    ++calls;
    if (failure != kStatusSuccess) return failure;
    const uint32_t held = calls > 1 && later != 0 ? later : volumes;
    if (held > count) {
      count = held;
      return kStatusAProvidedBufferIsTooSmall;
    }
    for (uint32_t i = 0; i < held; ++i) records[i] = Record(i);
    count = held;
    return kStatusSuccess;
  }
};

TEST_F(VolumeDevicesTest, TheVolumeListIsAskedAgainOnceAndBoundedAt130) {
  struct Case {
    const char* name;
    FakeDriver driver;
    NimboStatus result;
    int calls;
    size_t entered;
  };
  const Case cases[] = {
      {"no volume", {0}, kStatusSuccess, 1, 0},
      {"26 fit the first request", {26}, kStatusSuccess, 1, 26},
      {"27 need the second request", {27}, kStatusSuccess, 2, 27},
      {"130 is the most", {130}, kStatusSuccess, 2, 130},
      {"131 are too many", {131}, kStatusTooManyDevices, 1, 0},
      {"the second request is too small too", {27, 40}, kStatusTooManyDevices, 2, 0},
      {"the driver's failure", {0, 0, 0, kStatusNotFound}, kStatusNotFound, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_ = std::make_shared<VolumeDeviceInfoCache>();
    VolumeDeviceInfoCache::SetInstance(cache_);
    auto driver = std::make_shared<FakeDriver>(c.driver);
    VolumeDeviceHandler::SetVolumeQuery([driver](wire::VolumeRecord* records, uint32_t& count) {
      return (*driver)(records, count);
    });
    EXPECT_EQ(VolumeDeviceHandler::LoadVolumeDevices(), c.result);
    EXPECT_EQ(driver->calls, c.calls);
    EXPECT_EQ(cache_->TEST_Map().size(), c.entered);
  }
  // The last case's first request entered nothing; a listed volume carries
  // its record's facts.
  cache_ = std::make_shared<VolumeDeviceInfoCache>();
  VolumeDeviceInfoCache::SetInstance(cache_);
  auto driver = std::make_shared<FakeDriver>(FakeDriver{2});
  VolumeDeviceHandler::SetVolumeQuery(
      [driver](wire::VolumeRecord* records, uint32_t& count) { return (*driver)(records, count); });
  ASSERT_EQ(VolumeDeviceHandler::LoadVolumeDevices(), kStatusSuccess);
  const auto second = cache_->LookupVolume(u"B:\\x");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->NtDeviceName, u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(second->SerialNumber, u"SN");
  EXPECT_EQ(second->BusTypeText, u"Sata");
  EXPECT_TRUE(second->RemovableBus);
  // Nobody mounted a volume that was there before: no user.
  EXPECT_TRUE(second->UserName.empty());
  VolumeDeviceInfoCache::SetInstance(nullptr);
  EXPECT_EQ(VolumeDeviceHandler::LoadVolumeDevices(), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(VolumeDevicesTest, AttachAndDetachMessagesEnterAndForgetVolumes) {
  const wire::VolumeBody attach = Volume(0, u"E:", u"\\Device\\HarddiskVolume9");
  ASSERT_EQ(VolumeDeviceHandler::HandleVolumeMessage(reinterpret_cast<const uint8_t*>(&attach)),
            kStatusSuccess);
  const auto entered = cache_->LookupVolume(u"E:\\photos");
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->NtDeviceName, u"\\Device\\HarddiskVolume9");
  EXPECT_EQ(entered->SerialNumber, u"SN-FROM-DRIVER");
  EXPECT_EQ(entered->VendorId, u"Vendor");
  EXPECT_EQ(entered->BusTypeText, u"Usb");
  EXPECT_EQ(entered->FileSystemTypeText, u"exFAT");
  EXPECT_TRUE(entered->RemovableBus);
  EXPECT_TRUE(entered->Writable);

  struct Case {
    const char* name;
    wire::VolumeBody body;
    NimboStatus result;
    bool stillThere;
  };
  wire::VolumeBody other_type = Volume(1, u"E:", u"\\Device\\HarddiskVolume9");
  other_type.head.type = wire::ASYNC_PROCESS;
  const Case cases[] = {
      {"a path, not a drive", Volume(1, u"E:\\", u"\\Device\\HarddiskVolume9"),
       kStatusInvalidParameter, true},
      {"two letters", Volume(1, u"EF:", u"\\Device\\HarddiskVolume9"), kStatusInvalidParameter,
       true},
      {"another device under the letter", Volume(1, u"E:", u"\\Device\\HarddiskVolume4"),
       kStatusNotFound, true},
      {"an unknown action", Volume(2, u"E:", u"\\Device\\HarddiskVolume9"), kStatusInvalidParameter,
       true},
      {"another message type", other_type, kStatusInvalidParameter, true},
      {"the lower-case letter of the volume", Volume(1, u"e:", u"\\Device\\HarddiskVolume9"),
       kStatusSuccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VolumeDeviceHandler::HandleVolumeMessage(reinterpret_cast<const uint8_t*>(&c.body)),
              c.result);
    EXPECT_EQ(cache_->LookupVolume(u"E:\\photos") != nullptr, c.stillThere);
  }
  EXPECT_TRUE(cache_->TEST_Map().empty());
}

TEST_F(VolumeDevicesTest, ADetachHandledBeforeTheAttachItFollowsLeavesNoVolume) {
  // Two consumer threads took the messages of one mount and its unmount;
  // the unmount's came first.
  wire::VolumeBody attach = Volume(0, u"F:", u"\\Device\\HarddiskVolume31");
  wire::VolumeBody detach = Volume(1, u"F:", u"\\Device\\HarddiskVolume31");
  attach.head.time_stamp = 0x01da000000000100ull;
  detach.head.time_stamp = attach.head.time_stamp + 1;
  const auto handle = [](const wire::VolumeBody& body) {
    return VolumeDeviceHandler::HandleVolumeMessage(reinterpret_cast<const uint8_t*>(&body));
  };
  EXPECT_EQ(handle(detach), kStatusNotFound);
  EXPECT_EQ(handle(attach), kStatusSuccess);
  EXPECT_EQ(cache_->LookupVolume(u"F:\\"), nullptr) << "the stale attach was entered";
  // The next mount is newer than both.
  attach.head.time_stamp = detach.head.time_stamp + 1;
  EXPECT_EQ(handle(attach), kStatusSuccess);
  EXPECT_NE(cache_->LookupVolume(u"F:\\"), nullptr);
  // A listing of the driver while a detach is handled keeps the detach.
  VolumeDeviceHandler::SetVolumeQuery([&](wire::VolumeRecord* records, uint32_t& count) {
    detach.head.time_stamp = 5;  // a new connection's clock starts anew
    EXPECT_EQ(handle(detach), kStatusSuccess);
    wire::VolumeRecord record{};
    SetText(record.dos_name, u"F:");
    SetText(record.real_device_name, u"\\Device\\HarddiskVolume31");
    records[0] = record;
    count = 1;
    return kStatusSuccess;
  });
  EXPECT_EQ(VolumeDeviceHandler::LoadVolumeDevices(), kStatusSuccess);
  EXPECT_EQ(cache_->LookupVolume(u"F:\\"), nullptr) << "the listing outlived the detach";
}

TEST_F(VolumeDevicesTest, TheVolumeOwnerIsTheProcessUserOrForTheSystemTheConsoleUser) {
  const auto pid = static_cast<uint32_t>(getpid());
  if (geteuid() == 0) {
    // A root process is the local system account: the console's user when
    // one is logged on, else the account's own name.
    winemu::SetTerminalSessionsForTesting(
        std::vector<winemu::TerminalSession>{
            {1, u"Console", u"alice", winemu::ComputerName(), winemu::WTSActive}},
        1);
    WString user;
    ASSERT_EQ(VolumeDeviceHandler::GetProcessUserName(pid, u"E:", u"\\Device\\X", user),
              kStatusSuccess);
    EXPECT_EQ(user, u"alice");
    winemu::SetTerminalSessionsForTesting(std::vector<winemu::TerminalSession>{}, 0xFFFFFFFF);
    ASSERT_EQ(VolumeDeviceHandler::GetProcessUserName(pid, u"E:", u"\\Device\\X", user),
              kStatusSuccess);
    EXPECT_EQ(user, u"SYSTEM");
  } else {
    WString user;
    ASSERT_EQ(VolumeDeviceHandler::GetProcessUserName(pid, u"E:", u"\\Device\\X", user),
              kStatusSuccess);
    EXPECT_FALSE(user.empty());
    EXPECT_NE(user, u"SYSTEM");
  }
  // A process that cannot be opened leaves the user as it was.
  WString none = u"kept";
  EXPECT_EQ(VolumeDeviceHandler::GetProcessUserName(0, u"E:", u"\\Device\\X", none),
            kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(none, u"kept");
}

class VolumeDevicesLinkTest : public tktest::DriverLinkFixture {};

TEST_F(VolumeDevicesLinkTest, AVolumeTheDriverAnnouncesReachesTheCache) {
  (void)Configure(Connected());
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  ASSERT_TRUE(cache) << "the port makes the cache when it connects";
  auto* body = reinterpret_cast<wire::VolumeBody*>(windriver::AllocateBody());
  ASSERT_NE(body, nullptr);
  *body = Volume(0, u"R:", u"\\Device\\HarddiskVolume42", 0);
  ASSERT_EQ(windriver::QueueAsyncMessage(body), kernelemu::STATUS_SUCCESS);
  (void)tktest::WaitFor([&] { return cache->LookupVolume(u"R:\\") != nullptr; });
  const auto volume = cache->LookupVolume(u"R:\\");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->NtDeviceName, u"\\Device\\HarddiskVolume42");
  // The driver's volume list is asked with a capacity the driver accepts
  // and answered by the driver with the volumes attached to it (the host's
  // own; the announced one was never attached).
  wire::VolumeRecord records[26];
  uint32_t count = 26;
  ASSERT_EQ(KernelComms::QueryVolumeRecords(records, count), kStatusSuccess);
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 26u);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_NE(std::u16string_view(records[i].dos_name), u"R:");
  }
  uint32_t none = 0;
  EXPECT_EQ(KernelComms::QueryVolumeRecords(records, none), kStatusInvalidInput);
  EXPECT_EQ(KernelComms::QueryVolumeRecords(nullptr, count), kStatusInvalidInput);
}

TEST_F(VolumeDevicesLinkTest, AVolumeTheSystemAttachesIsCachedAndItsDetachForgotten) {
  (void)Configure(Connected());
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  ASSERT_TRUE(cache);
  kernelemu::VolumeFacts stick;
  stick.device_name = u"\\Device\\HarddiskVolume77";
  stick.dos_name = u"Q:";
  stick.bus_type = kernelemu::BusTypeUsb;
  stick.vendor_id = "Tarnvik";
  stick.product_id = "Stick";
  stick.serial_number = "SN-77";
  ASSERT_EQ(host_.InjectVolumeAttach(stick), kernelemu::STATUS_SUCCESS);
  const auto wait_for = [&](bool present) {
    return tktest::WaitFor(
        [&] { return static_cast<bool>(cache->LookupVolume(u"Q:\\")) == present; });
  };
  ASSERT_TRUE(wait_for(true)) << "the driver's attach message enters the volume";
  EXPECT_EQ(cache->LookupVolume(u"Q:\\")->NtDeviceName, u"\\Device\\HarddiskVolume77");
  // The driver's volume list holds it with its facts, as a reconnection
  // would read it.
  wire::VolumeRecord records[26];
  uint32_t count = 26;
  ASSERT_EQ(KernelComms::QueryVolumeRecords(records, count), kStatusSuccess);
  size_t listed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::u16string_view(records[i].dos_name) != u"Q:") continue;
    ++listed;
    EXPECT_EQ(std::u16string_view(records[i].real_device_name), u"\\Device\\HarddiskVolume77");
    EXPECT_EQ(std::u16string_view(records[i].serial_number), u"SN-77");
    EXPECT_EQ(records[i].storage_bus_type, kernelemu::BusTypeUsb);
    EXPECT_EQ(records[i].external_bus, 1u);
  }
  EXPECT_EQ(listed, 1u);
  ASSERT_EQ(host_.InjectVolumeDetach(stick.device_name), kernelemu::STATUS_SUCCESS);
  EXPECT_TRUE(wait_for(false)) << "the driver's detach message forgets the volume";
}

}  // namespace
