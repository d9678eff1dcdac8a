// The volume and device event builders: a volume message becomes a
// `VolumeDeviceEvent` with the names of its bus and file-system types,
// the service's own volume messages and unknown actions give none; a
// portable-device arrival gives one only for a portable device, a removal
// always; notifications are queued by kind; and the volumes and portable
// devices already present are reported as "already_mounted".
#include "driverlink/translation/volume_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/sandbox_fixture.h"
#include "winemu/system/devices/device_notification.h"
#include "winemu/system/devices/device_tree.h"

namespace {

template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), text.size() * 2);
}

// The entry the kernel-message dispatch makes of a volume body.
Kernel::KernelQueueEntry VolumeEntry(uint32_t action, uint32_t bus, uint32_t file_system,
                                     uint32_t pid = 4321) {
  wire::VolumeBody body{};
  body.head.type = wire::ASYNC_VOLUME_CHANGE;
  body.head.time_stamp = 0x01d9000000000042ull;
  body.process_id = pid;
  body.detached = action;
  SetText(body.dos_name, u"C:");
  SetText(body.real_device_name, u"\\Device\\HarddiskVolume77");
  SetText(body.vendor_id, u"Acme");
  SetText(body.product_id, u"Pocket Disk");
  SetText(body.serial_number, u"0042");
  body.volume_writable = 0;
  body.external_bus = 1;
  body.file_system_type = file_system;
  body.storage_bus_type = bus;
  body.volume_device_type = 7;
  Kernel::KernelQueueEntry entry;
  entry.kind = Kernel::kEntryVolume;
  entry.kernelTime = body.head.time_stamp;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
  // An entry holds the body from the end of its head.
  entry.payload.assign(bytes + sizeof(wire::BodyHead),
                       bytes + sizeof(wire::BodyHead) + Kernel::PayloadSize(Kernel::kEntryVolume));
  return entry;
}

// A device-interface notification record for `path`.
std::vector<uint8_t> Notification(const std::u16string& path, uint32_t device_type = 5) {
  std::vector<uint8_t> record(Kernel::kInterfacePathOffset + 2 * (path.size() + 1), 0);
  const auto size = static_cast<uint32_t>(record.size());
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &device_type, 4);
  std::memcpy(record.data() + Kernel::kInterfacePathOffset, path.data(), path.size() * 2);
  return record;
}

Kernel::KernelQueueEntry DeviceEntry(uint32_t kind, const std::vector<uint8_t>& record) {
  Kernel::KernelQueueEntry entry;
  entry.kind = kind;
  entry.kernelTime = 0x01d9000000000099ull;
  entry.payload.assign(record.begin(), record.end());
  return entry;
}

constexpr char16_t kPhone[] = u"USB\\VID_1234&PID_5678\\PHONE01";
constexpr char16_t kPhonePath[] =
    u"\\\\?\\USB#VID_1234&PID_5678#PHONE01#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
constexpr char16_t kCamera[] = u"USB\\VID_1234&PID_0002\\CAM01";
constexpr char16_t kCameraPath[] = u"\\\\?\\USB#VID_1234&PID_0002#CAM01#{6ac27878-a6fa}";
constexpr char16_t kDisk[] = u"USBSTOR\\DISK&VEN_ACME\\0042";
constexpr char16_t kDiskPath[] = u"\\\\?\\USBSTOR#DISK&VEN_ACME#0042#{6ac27878-a6fa-4155}";

class VolumeEventsTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ClearDeviceTreeForTesting();
    winemu::DeviceNode phone;
    phone.instance_id = kPhone;
    phone.properties = {{winemu::CM_DRP_CLASS, u"WPD"},
                        {winemu::CM_DRP_MFG, u"Acme"},
                        {winemu::CM_DRP_FRIENDLYNAME, u"Acme Phone"}};
    phone.status |= winemu::DN_REMOVABLE;
    winemu::AddDeviceNode(phone);
    winemu::DeviceNode disk;
    disk.instance_id = kDisk;
    disk.properties = {{winemu::CM_DRP_CLASS, u"DiskDrive"}};
    winemu::AddDeviceNode(disk);
  }
  void TearDown() override {
    winemu::ClearDeviceTreeForTesting();
    VolumeDeviceInfoCache::SetInstance(nullptr);
    SandboxFixture::TearDown();
  }
};

TEST_F(VolumeEventsTest, AVolumeMessageBecomesAnEventWithItsNamedTypes) {
  std::shared_ptr<Event> built;
  ASSERT_EQ(Kernel::BuildVolumeEvent(VolumeEntry(0, 7, 22), built), kStatusSuccess);
  auto* event = static_cast<VolumeDeviceEvent*>(built.get());
  EXPECT_EQ(event->EventType, VolumeDeviceEvent::kEventType);
  EXPECT_EQ(event->GetOpcode(), 1);
  EXPECT_EQ(event->GetTimestamp(), 0x01d9000000000042ull);
  EXPECT_TRUE(event->HasEventCreated());
  EXPECT_EQ(event->GetPid(), 4321u);
  EXPECT_EQ(event->GetBusType(), u"Usb");
  EXPECT_EQ(event->GetFileSystemType(), u"exFAT");
  EXPECT_EQ(event->GetDeviceType(), VolumeDeviceInfo::DeviceTypeToText(7));
  EXPECT_EQ(event->GetMountName(), u"C:");
  EXPECT_EQ(event->GetDeviceName(), u"\\Device\\HarddiskVolume77");
  EXPECT_EQ(event->GetSerialNumber(), u"0042");
  EXPECT_EQ(event->GetDeviceVendorName(), u"Acme");
  EXPECT_EQ(event->GetDeviceProductName(), u"Pocket Disk");
  EXPECT_FALSE(event->GetWritable());
  EXPECT_TRUE(event->GetRemovable());
  // C: is the sandbox: its size can be read.
  EXPECT_TRUE(event->HasSize());
  EXPECT_GT(event->GetSize(), 0u);
  // No disk of the device tree holds it: no device identity.
  EXPECT_FALSE(event->HasDeviceVendorIdentifier());

  struct Case {
    const char* name;
    Kernel::KernelQueueEntry entry;
    NimboStatus result;
    int32_t opcode;
    const char16_t* bus;
    const char16_t* fileSystem;
  };
  Kernel::KernelQueueEntry empty = VolumeEntry(0, 0, 0);
  empty.payload.clear();
  const Case cases[] = {
      {"a detach", VolumeEntry(1, 11, 2), kStatusSuccess, 2, u"Sata", u"NTFS"},
      {"types beyond the tables", VolumeEntry(0, 25, 40), kStatusSuccess, 1, u"Unknown",
       u"Unknown"},
      {"the last named types", VolumeEntry(0, 19, 30), kStatusSuccess, 1, u"Ufs", u"CImfs"},
      {"an unknown action", VolumeEntry(2, 7, 22), kStatusNotImplemented, 0, nullptr, nullptr},
      {"the service's own volume", VolumeEntry(0, 7, 22, static_cast<uint32_t>(getpid())),
       kStatusProcessIsTrusted, 0, nullptr, nullptr},
      {"no payload", empty, kStatusInvalidInput, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Event> out;
    EXPECT_EQ(Kernel::BuildVolumeEvent(c.entry, out), c.result);
    if (c.result != kStatusSuccess) {
      EXPECT_FALSE(out);
      continue;
    }
    auto* volume = static_cast<VolumeDeviceEvent*>(out.get());
    EXPECT_EQ(volume->GetOpcode(), c.opcode);
    EXPECT_EQ(volume->GetBusType(), c.bus);
    EXPECT_EQ(volume->GetFileSystemType(), c.fileSystem);
  }
}

TEST_F(VolumeEventsTest, OnlyPortableDevicesArriveButEveryRemovalIsReported) {
  // A portable device built into the machine: not removable.
  winemu::DeviceNode camera;
  camera.instance_id = kCamera;
  camera.properties = {{winemu::CM_DRP_CLASS, u"WPD"}};
  winemu::AddDeviceNode(camera);
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> record;
    NimboStatus result;
    int32_t opcode;
    const char16_t* deviceName;
    bool removable = false;
  };
  const Case cases[] = {
      {"a phone arrives", Kernel::kEntryDeviceArrival, Notification(kPhonePath), kStatusSuccess, 1,
       kPhone, true},
      {"a built-in camera arrives", Kernel::kEntryDeviceArrival, Notification(kCameraPath),
       kStatusSuccess, 1, kCamera, false},
      {"a storage device arrives", Kernel::kEntryDeviceArrival, Notification(kDiskPath),
       kStatusTheMessageIsIgnored, 0, nullptr},
      {"a device the tree does not know", Kernel::kEntryDeviceArrival,
       Notification(u"\\\\?\\USB#VID_9999&PID_0001#X#{6ac27878}"), kStatusTheMessageIsIgnored, 0,
       nullptr},
      {"the storage device is removed", Kernel::kEntryDeviceRemoval, Notification(kDiskPath),
       kStatusSuccess, 2, kDisk},
      {"not a device interface", Kernel::kEntryDeviceArrival, Notification(kPhonePath, 2),
       kStatusTheMessageIsIgnored, 0, nullptr},
      {"another kind", Kernel::kEntryVolume, Notification(kPhonePath), kStatusNotImplemented, 0,
       nullptr},
      {"no record", Kernel::kEntryDeviceArrival, {}, kStatusInvalidInput, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Event> out;
    EXPECT_EQ(Kernel::BuildDeviceEvent(DeviceEntry(c.kind, c.record), out), c.result);
    if (c.result != kStatusSuccess) {
      EXPECT_FALSE(out);
      continue;
    }
    auto* device = static_cast<VolumeDeviceEvent*>(out.get());
    EXPECT_EQ(device->GetOpcode(), c.opcode);
    EXPECT_EQ(device->GetDeviceName(), c.deviceName);
    EXPECT_EQ(device->GetBusType(), u"USB");
    EXPECT_EQ(device->GetPid(), 4u);
    EXPECT_EQ(device->GetTimestamp(), 0x01d9000000000099ull);
    if (c.opcode == 1) {
      EXPECT_TRUE(device->HasRemovable());
      EXPECT_EQ(device->GetRemovable(), c.removable);
    }
    if (c.opcode == 1 && c.deviceName == kPhone) {
      EXPECT_EQ(device->GetDeviceType(), u"WPD");
      EXPECT_EQ(device->GetDeviceVendorIdentifier(), u"1234");
      EXPECT_EQ(device->GetDeviceProductIdentifier(), u"5678");
      EXPECT_EQ(device->GetDeviceVendorName(), u"Acme");
      EXPECT_EQ(device->GetDeviceProductName(), u"Acme Phone");
      EXPECT_EQ(device->GetSerialNumber(), u"PHONE01");
    }
  }
}

TEST_F(VolumeEventsTest, NotificationsAreQueuedByKindAndAFullQueueDrops) {
  Kernel::KernelMessageContext context;
  const std::vector<uint8_t> record = Notification(kPhonePath);
  EXPECT_EQ(Kernel::OnDeviceNotification(&context, Kernel::kDeviceArrival, record.data()),
            kStatusSuccess);
  EXPECT_EQ(Kernel::OnDeviceNotification(&context, Kernel::kDeviceRemoveComplete, record.data()),
            kStatusSuccess);
  EXPECT_EQ(Kernel::OnDeviceNotification(&context, 0x8001, record.data()), kStatusNotImplemented);
  EXPECT_EQ(Kernel::OnDeviceNotification(&context, Kernel::kDeviceArrival, nullptr),
            kStatusInvalidInput);
  std::vector<std::shared_ptr<Kernel::KernelQueueEntry>> entries;
  ASSERT_TRUE(context.queue.PopManyFor(0, entries, 10));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->kind, Kernel::kEntryDeviceArrival);
  EXPECT_EQ(entries[1]->kind, Kernel::kEntryDeviceRemoval);
  EXPECT_EQ(std::vector<uint8_t>(entries[0]->payload.begin(), entries[0]->payload.end()), record);

  for (uint64_t i = 0; i < Kernel::KernelMessageQueue::kOrdinaryCapacity; ++i) {
    ASSERT_EQ(Kernel::OnDeviceNotification(&context, Kernel::kDeviceArrival, record.data()),
              kStatusSuccess);
  }
  EXPECT_NE(Kernel::OnDeviceNotification(&context, Kernel::kDeviceArrival, record.data()),
            kStatusSuccess);
  EXPECT_EQ(context.dropped.load(), 1u);
}

TEST_F(VolumeEventsTest, VolumesAndDevicesAlreadyPresentAreReportedAsMounted) {
  std::vector<std::shared_ptr<VolumeDeviceEvent>> sent;
  EXPECT_EQ(Kernel::BuildMountedVolumeEvents(sent), kStatusInvalidOrUnpermittedStateEncountered);
  auto cache = std::make_shared<VolumeDeviceInfoCache>();
  VolumeDeviceInfoCache::SetInstance(cache);
  EXPECT_EQ(Kernel::BuildMountedVolumeEvents(sent), kStatusNotFound);
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(cache->AddOrUpdateVolume(u"\\Device\\HarddiskVolume1", u"C:", u"", u"", u"", u"", 11, 2,
                                     true, true, false, 7, u"", u"", u""),
            kStatusSuccess);
  ASSERT_EQ(
      cache->AddOrUpdateVolume(u"\\Device\\HarddiskVolume8", u"C:", u"", u"Acme", u"Pocket Disk",
                               u"0042", 7, 22, true, true, true, 7, u"", u"", u""),
      kStatusSuccess);
  ASSERT_EQ(Kernel::BuildMountedVolumeEvents(sent), kStatusSuccess);
  ASSERT_EQ(sent.size(), 1u) << "only the removable volume";
  const VolumeDeviceEvent* volume = sent[0].get();
  EXPECT_EQ(volume->GetEventAction(), std::vector<std::string>{"already_mounted"});
  EXPECT_EQ(volume->GetOpcode(), 1);
  EXPECT_EQ(volume->GetPid(), 4u);
  EXPECT_EQ(volume->GetDeviceName(), u"\\Device\\HarddiskVolume8");
  EXPECT_EQ(volume->GetBusType(), u"Usb");
  EXPECT_EQ(volume->GetFileSystemType(), u"exFAT");
  EXPECT_EQ(volume->GetSerialNumber(), u"0042");
  EXPECT_TRUE(volume->GetRemovable());
  EXPECT_TRUE(volume->HasSize());

  sent.clear();
  ASSERT_EQ(Kernel::BuildConnectedUsbDeviceEvents(sent), kStatusSuccess);
  ASSERT_EQ(sent.size(), 1u) << "the phone, not the storage device";
  const VolumeDeviceEvent* phone = sent[0].get();
  EXPECT_EQ(phone->GetDeviceName(), kPhone);
  EXPECT_EQ(phone->GetDeviceType(), u"WPD");
  EXPECT_EQ(phone->GetBusType(), u"USB");
  EXPECT_EQ(phone->GetEventAction(), std::vector<std::string>{"already_mounted"});
}

// Every volume and device event carries the measurement of the volume and
// device source: a message's entry waits in the queue with it and its
// record takes it over; the start-up reports start their own.
TEST_F(VolumeEventsTest, VolumeAndDeviceEventsCarryTheirMeasurement) {
  tktest::RecordingIntake intake;
  intake.MeasureEntries();
  Kernel::KernelMessageContext context;
  Kernel::StartKernelMessageThread(&context);
  const Kernel::KernelQueueEntry model = VolumeEntry(0, 7, 22);
  std::vector<uint8_t> message(sizeof(wire::BodyHead) + model.payload.size(), 0);
  wire::Store(message.data(), wire::BodyHead{wire::ASYNC_VOLUME_CHANGE, 0, model.kernelTime});
  std::memcpy(message.data() + sizeof(wire::BodyHead), model.payload.data(), model.payload.size());
  message.resize(wire::kBodySize, 0);
  Kernel::OnAsyncMessage(message.data(), reinterpret_cast<uint64_t>(&context));
  const std::vector<uint8_t> arrival = Notification(kPhonePath);
  ASSERT_EQ(Kernel::OnDeviceNotification(&context, Kernel::kDeviceArrival, arrival.data()),
            kStatusSuccess);
  ASSERT_TRUE(intake.WaitForDelivered(2));
  Kernel::StopKernelMessageThread(&context);
  const auto measurements = intake.Measurements();
  ASSERT_EQ(measurements.size(), 2u);
  for (const auto& [token, id] : measurements) EXPECT_EQ(id, 13);
  const auto deliveries = intake.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& delivery : deliveries) {
    ASSERT_TRUE(delivery.event->HasPerformanceEntry());
    const void* carried = delivery.event->GetPerformanceEntry().get();
    EXPECT_TRUE(carried == measurements[0].first || carried == measurements[1].first);
    // Its wait began at the queueing and ended when the thread took it.
    const auto waits = intake.Waits();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), std::make_pair(carried, true)), 1);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), std::make_pair(carried, false)), 1);
  }

  intake.Clear();
  auto cache = std::make_shared<VolumeDeviceInfoCache>();
  VolumeDeviceInfoCache::SetInstance(cache);
  ASSERT_EQ(
      cache->AddOrUpdateVolume(u"\\Device\\HarddiskVolume8", u"C:", u"", u"Acme", u"Pocket Disk",
                               u"0042", 7, 22, true, true, true, 7, u"", u"", u""),
      kStatusSuccess);
  std::vector<std::shared_ptr<VolumeDeviceEvent>> sent;
  ASSERT_EQ(Kernel::BuildMountedVolumeEvents(sent), kStatusSuccess);
  ASSERT_EQ(Kernel::BuildConnectedUsbDeviceEvents(sent), kStatusSuccess);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(intake.Measurements().size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(intake.Measurements()[i].second, 13);
    EXPECT_EQ(sent[i]->GetPerformanceEntry().get(), intake.Measurements()[i].first);
  }
}

}  // namespace

// A device's facts: texts it lacks stay unset (the bare node has no setup
// class and no maker), the name and the removable flag are always set; a
// device without an identifier is refused and the event keeps what it had.
TEST_F(VolumeEventsTest, DeviceDetailsSetOnlyTheTextsTheDeviceHas) {
  VolumeDeviceEvent phone;
  ASSERT_EQ(Kernel::FillVolumeDeviceDetails(phone, kPhone), kStatusSuccess);
  EXPECT_EQ(phone.GetDeviceType(), u"WPD");
  EXPECT_EQ(phone.GetDeviceVendorName(), u"Acme");
  EXPECT_EQ(phone.GetDeviceProductName(), u"Acme Phone");
  EXPECT_EQ(phone.GetDeviceName(), kPhone);
  EXPECT_TRUE(phone.GetRemovable());

  winemu::DeviceNode bare;
  bare.instance_id = kCamera;
  winemu::AddDeviceNode(bare);
  VolumeDeviceEvent camera;
  ASSERT_EQ(Kernel::FillVolumeDeviceDetails(camera, kCamera), kStatusSuccess);
  EXPECT_FALSE(camera.HasDeviceType());
  EXPECT_FALSE(camera.HasDeviceVendorName());
  EXPECT_EQ(camera.GetDeviceName(), kCamera);
  EXPECT_FALSE(camera.GetRemovable());

  VolumeDeviceEvent none;
  none.SetDeviceName(u"kept");
  EXPECT_EQ(Kernel::FillVolumeDeviceDetails(none, u""), kStatusInvalidInput);
  EXPECT_EQ(none.GetDeviceName(), u"kept");
  EXPECT_FALSE(none.HasRemovable());
}
