// The volume and device event builders.
#include "driverlink/translation/volume_events.h"

#include <cstring>
#include <utility>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "driverlink/translation/entry_body.h"
#include "platform/volume/configuration_management.h"
#include "platform/volume/storage_device_identity.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/processes/processes.h"

namespace Kernel {
namespace {

constexpr char kAlreadyMounted[] = "already_mounted";

// The volume body as copied into an entry (its first 16 bytes left out).
bool ReadVolumeBody(const KernelQueueEntry& entry, wire::VolumeBody& body) {
  if (entry.payload.size() < PayloadSize(kEntryVolume)) return false;
  body = EntryBody<wire::VolumeBody>(entry.payload);
  return true;
}

// The total size of the volume mounted at `mount_name`, when it can be read.
void SetVolumeSize(VolumeDeviceEvent& event, const WString& mount_name) {
  if (mount_name.empty()) return;
  std::string root = winemu::Utf16ToUtf8(mount_name);
  if (root.back() != '\\') root += '\\';
  uint64_t total = 0;
  if (winemu::GetDiskFreeSpaceExA(root.c_str(), nullptr, &total, nullptr)) event.SetSize(total);
}

// The identity of the disk that holds the volume: its vendor and product
// ids and, when one is found, its serial number.
void SetDeviceIdentity(VolumeDeviceEvent& event, const WString& device_name,
                       const WString& mount_name) {
  StringLib::Unicode instance;
  bool found = false;
  for (const WString& name :
       {device_name, WString(u"\\\\?") + device_name, WString(u"\\\\.\\") + mount_name}) {
    if (System::GetDeviceInstanceIdForVolume(StringLib::Unicode(WStringView(name)), instance) ==
        kStatusSuccess) {
      found = true;
      break;
    }
  }
  if (!found) return;
  WString vid, pid;
  if (System::GetUsbVidPidForDeviceInstance(instance, vid, pid) == kStatusSuccess) {
    event.SetDeviceVendorIdentifierMove(std::move(vid));
    event.SetDeviceProductIdentifierMove(std::move(pid));
  }
  WString serial;
  if (System::GetSerialNumberForDeviceInstance(instance.GetWide(StringLib::Unicode::kConvertStrict),
                                               serial) == kStatusSuccess &&
      !serial.empty()) {
    event.SetSerialNumberMove(std::move(serial));
  }
}

// The device record of an entry of kind 7 or 8: {size, type, reserved,
// class GUID, path}.
struct DeviceRecord {
  uint32_t deviceType = 0;
  WString interfacePath;
};

bool ReadDeviceRecord(const EntryPayload& payload, DeviceRecord& record) {
  if (payload.size() < 12) return false;
  std::memcpy(&record.deviceType, payload.data() + 4, 4);
  if (payload.size() > kInterfacePathOffset) {
    const size_t chars = (payload.size() - kInterfacePathOffset) / 2;
    std::u16string text(chars, u'\0');
    std::memcpy(text.data(), payload.data() + kInterfacePathOffset, chars * 2);
    const size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    record.interfacePath = std::move(text);
  }
  return true;
}

std::shared_ptr<VolumeDeviceEvent> StartupReport(uint64_t now) {
  auto event = std::make_shared<VolumeDeviceEvent>();
  // The report's measurement, of the volume and device source.
  if (EventsIntake* const intake = InstalledEventsIntake()) {
    PerformanceEntryRef measurement = intake->StartMeasurement(MeasurementIdOf(kEntryVolume));
    if (measurement) event->SetPerformanceEntry(std::move(measurement));
  }
  event->SetTimestamp(now);
  event->SetEventCreated(now);
  event->SetEventAction({kAlreadyMounted});
  event->SetOpcode(1);
  event->SetPid(4);
  return event;
}

}  // namespace

NimboStatus BuildVolumeEvent(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  wire::VolumeBody body;
  if (!ReadVolumeBody(entry, body)) return TK_FAIL(kStatusInvalidInput);
  if (body.process_id == winemu::GetCurrentProcessId()) return TK_FAIL(kStatusProcessIsTrusted);
  if (body.detached > 1) return TK_FAIL(kStatusNotImplemented);
  auto event = std::make_shared<VolumeDeviceEvent>();
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetTimestamp(entry.kernelTime);
  event->SetOpcode(body.detached == 0 ? 1 : 2);
  event->SetBusTypeMove(VolumeDeviceInfo::BusTypeToText(body.storage_bus_type));
  event->SetFileSystemTypeMove(VolumeDeviceInfo::FileSystemTypeToText(body.file_system_type));
  event->SetDeviceTypeMove(VolumeDeviceInfo::DeviceTypeToText(body.volume_device_type));
  event->SetPid(body.process_id);
  const WString mount_name = FieldText(body.dos_name);
  const WString device_name = FieldText(body.real_device_name);
  event->SetSerialNumberMove(FieldText(body.serial_number));
  event->SetDeviceVendorNameMove(FieldText(body.vendor_id));
  event->SetDeviceProductNameMove(FieldText(body.product_id));
  event->SetMountName(mount_name);
  event->SetDeviceName(device_name);
  event->SetWritable(body.volume_writable != 0);
  event->SetRemovable(body.external_bus != 0);
  SetVolumeSize(*event, mount_name);
  if (entry.measurement) event->SetPerformanceEntry(entry.measurement);
  SetDeviceIdentity(*event, device_name, mount_name);
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus FillVolumeDeviceDetails(VolumeDeviceEvent& event, const WString& instance_id) {
  if (instance_id.empty()) return TK_FAIL(kStatusInvalidInput);
  WString device_class, vid, pid, serial, manufacturer, name;
  bool started = false, disableable = false, removable = false, disabled = false;
  TK_RETURN_IF_ERROR(ConfigurationManagement::GetDeviceData(instance_id, device_class, vid, pid,
                                                            serial, manufacturer, name, started,
                                                            disableable, removable, disabled));
  if (!device_class.empty()) event.SetDeviceTypeMove(std::move(device_class));
  if (!vid.empty()) event.SetDeviceVendorIdentifierMove(std::move(vid));
  if (!pid.empty()) event.SetDeviceProductIdentifierMove(std::move(pid));
  if (!serial.empty()) event.SetSerialNumberMove(std::move(serial));
  if (!manufacturer.empty()) event.SetDeviceVendorNameMove(std::move(manufacturer));
  if (!name.empty()) event.SetDeviceProductNameMove(std::move(name));
  event.SetDeviceName(instance_id);
  event.SetRemovable(removable);
  return kStatusSuccess;
}

NimboStatus BuildDeviceEvent(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  DeviceRecord record;
  if (!ReadDeviceRecord(entry.payload, record)) return TK_FAIL(kStatusInvalidInput);
  if (record.deviceType != kDeviceTypeInterface) return TK_FAIL(kStatusTheMessageIsIgnored);
  TK_LOG(kLogDebug, "Processing device event with path: %S", record.interfacePath.c_str());
  auto event = std::make_shared<VolumeDeviceEvent>();
  const WString instance_id = ConfigurationManagement::InstanceIdFromPath(record.interfacePath);
  switch (entry.kind) {
    case kEntryDeviceArrival: {
      event->SetOpcode(1);
      if (FillVolumeDeviceDetails(*event, instance_id) != kStatusSuccess ||
          !event->HasDeviceType() || event->GetDeviceType().rfind(u"WPD", 0) != 0) {
        return TK_FAIL(kStatusTheMessageIsIgnored);
      }
      break;
    }
    case kEntryDeviceRemoval:
      // The device is gone: its name comes from the notification itself.
      event->SetOpcode(2);
      event->SetDeviceName(instance_id);
      break;
    default:
      return TK_FAIL(kStatusNotImplemented);
  }
  if (entry.measurement) event->SetPerformanceEntry(entry.measurement);
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetTimestamp(entry.kernelTime);
  event->SetBusType(u"USB");
  event->SetPid(4);
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus OnDeviceNotification(KernelMessageContext* context, uint32_t event_type,
                                 const void* data) {
  uint32_t kind = kEntryNone;
  if (event_type == kDeviceArrival) {
    kind = kEntryDeviceArrival;
  } else if (event_type == kDeviceRemoveComplete) {
    kind = kEntryDeviceRemoval;
  } else {
    return TK_FAIL(kStatusNotImplemented);
  }
  if (data == nullptr || context == nullptr) return TK_FAIL(kStatusInvalidInput);
  uint32_t size = 0;
  std::memcpy(&size, data, sizeof size);
  if (size < 12) return TK_FAIL(kStatusInvalidInput);
  auto entry = std::make_shared<KernelQueueEntry>();
  entry->kind = kind;
  entry->kernelTime = winemu::GetSystemTimeAsFileTime();
  const auto* bytes = static_cast<const uint8_t*>(data);
  entry->payload = PayloadFrom(bytes, size);
  BeginEntryMeasurement(*entry);
  if (!context->queue.TryPush(entry)) {
    ++context->dropped;
    TK_LOG(kLogInfo, "Events queue is full. Dropping device %s event.",
           kind == kEntryDeviceArrival ? "connect" : "disconnect");
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return kStatusSuccess;
}

NimboStatus BuildMountedVolumeEvents(std::vector<std::shared_ptr<VolumeDeviceEvent>>& out) {
  const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
  if (!cache) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  const std::vector<std::shared_ptr<const VolumeDeviceInfo>> volumes = cache->Volumes();
  if (volumes.empty()) return TK_FAIL(kStatusNotFound);
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  for (const std::shared_ptr<const VolumeDeviceInfo>& volume : volumes) {
    if (!volume->RemovableBus) continue;
    TK_LOG(kLogDebug, "Found already mounted volume: %S", volume->DosName.c_str());
    std::shared_ptr<VolumeDeviceEvent> event = StartupReport(now);
    event->SetBusType(volume->BusTypeText);
    event->SetFileSystemType(volume->FileSystemTypeText);
    event->SetDeviceType(volume->DeviceTypeText);
    if (!volume->SerialNumber.empty()) event->SetSerialNumber(volume->SerialNumber);
    if (!volume->VendorId.empty()) event->SetDeviceVendorName(volume->VendorId);
    if (!volume->ProductId.empty()) event->SetDeviceProductName(volume->ProductId);
    event->SetMountName(volume->DosName);
    event->SetDeviceName(volume->NtDeviceName);
    event->SetWritable(volume->Writable);
    event->SetRemovable(volume->RemovableBus);
    SetVolumeSize(*event, volume->DosName);
    SetDeviceIdentity(*event, volume->NtDeviceName, volume->DosName);
    out.push_back(std::move(event));
  }
  return kStatusSuccess;
}

NimboStatus BuildConnectedUsbDeviceEvents(std::vector<std::shared_ptr<VolumeDeviceEvent>>& out) {
  std::vector<std::shared_ptr<WString>> devices;
  TK_RETURN_IF_ERROR(ConfigurationManagement::ListWpdDevices(devices));
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  for (const std::shared_ptr<WString>& device : devices) {
    if (!device) return TK_FAIL(kStatusUnexpectedFailure);
    TK_LOG(kLogDebug, "Found already connected portable USB device: %S", device->c_str());
    std::shared_ptr<VolumeDeviceEvent> event = StartupReport(now);
    event->SetBusType(u"USB");
    (void)FillVolumeDeviceDetails(*event, *device);  // a device without facts is still reported
    out.push_back(std::move(event));
  }
  return kStatusSuccess;
}

}  // namespace Kernel
