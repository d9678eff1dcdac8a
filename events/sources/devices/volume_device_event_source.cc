// The volume-device event source.
#include "events/sources/devices/volume_device_event_source.h"

#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "driverlink/completion_port.h"
#include "driverlink/translation/kernel_messages.h"
#include "driverlink/translation/volume_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "events/plugin/source_table.h"
#include "events/queue/process_image_facts.h"
#include "events/sources/process/process_event_source.h"
#include "events/sources/source_enrichment.h"
#include "events/state/device_notification.h"
#include "platform/system/system_facts.h"
#include "platform/system/users.h"
#include "winemu/base/utf_codec.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"
#include "winemu/system/devices/device_notification.h"

namespace Events::Sources {
namespace {

constexpr uint8_t kWorkstation = 1;

bool ValidRecipient(winemu::SERVICE_STATUS_HANDLE handle) {
  return handle != 0 && handle != ~winemu::SERVICE_STATUS_HANDLE{0};
}

void UnregisterNotification(DeviceNotification::State& hook) {
  if (hook.notification == nullptr) return;
  if (!winemu::UnregisterDeviceNotification(hook.notification)) {
    TK_LOG(kLogError, "Failed to unregister device notification, error code: %lu",
           static_cast<unsigned long>(winemu::GetLastError()));
  }
  hook.notification = nullptr;
}

// Registers the portable-device notification with the service host's hook.
NimboStatus RegisterNotification() {
  DeviceNotification::State& hook = DeviceNotification::GetState();
  Mutex::LockGuard hold(hook.lock);
  if (hook.callback != nullptr) {
    TK_LOG(kLogTrace, "A device event callback is registered already");
    return kStatusAlreadyExists;
  }
  if (hook.recipient == 0) {
    TK_LOG(kLogTrace, "No service status handle for device notifications");
    return kStatusObjectIsNotInitialized;
  }
  if (!ValidRecipient(hook.recipient)) {
    TK_LOG(kLogTrace, "The service status handle for device notifications is invalid");
    return kStatusObjectIsNotInitialized;
  }
  UnregisterNotification(hook);
  winemu::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = winemu::DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = VolumeDeviceEventSource::kPortableDeviceClass;
  const winemu::HDEVNOTIFY handle = winemu::RegisterDeviceNotificationW(
      hook.recipient, &filter, winemu::DEVICE_NOTIFY_SERVICE_HANDLE);
  if (handle == nullptr) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, winemu::GetLastError());
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  hook.callback = &VolumeDeviceEventSource::OnDeviceNotification;
  hook.notification = handle;
  return kStatusSuccess;
}

bool IsLocalSystem(const std::string& sid_text) {
  const std::u16string wide(sid_text.begin(), sid_text.end());
  winemu::PSID sid = nullptr;
  if (!winemu::ConvertStringSidToSidW(wide.c_str(), &sid)) return false;
  uint8_t system_sid[68] = {};
  winemu::DWORD size = sizeof system_sid;
  const bool same =
      winemu::CreateWellKnownSid(winemu::WinLocalSystemSid, nullptr, system_sid, &size) &&
      winemu::EqualSid(sid, system_sid);
  (void)winemu::LocalFree(sid);  // nothing to do about a failed free
  return same;
}

WString TextOr(bool present, WString value) { return present ? std::move(value) : WString(); }

}  // namespace

VolumeDeviceSourceRuntime& VolumeDeviceRuntime() {
  static VolumeDeviceSourceRuntime* const runtime = new VolumeDeviceSourceRuntime();
  return *runtime;
}

bool VolumeDeviceEventSource::IsStopped() { return !VolumeDeviceRuntime().registered.load(); }

void VolumeDeviceEventSource::OnDeviceNotification(uint32_t event_type, void* event_data) {
  (void)Kernel::OnDeviceNotification(&ProcessRuntime().kernel, event_type,
                                     event_data);  // refusals are logged there
}

NimboStatus VolumeDeviceEventSource::Start() {
  VolumeDeviceSourceRuntime& runtime = VolumeDeviceRuntime();
  bool registered_here = false;
  if (!runtime.registered.load()) {
    TK_RETURN_IF_ERROR(Kernel::SubscribeEntries(Kernel::kEntryVolume, &ProcessRuntime().kernel));
    runtime.registered.store(true);
    registered_here = true;
  }
  if (runtime.notificationRegistered.load()) return kStatusSuccess;
  const NimboStatus status = RegisterNotification();
  if (status == kStatusSuccess) {
    runtime.notificationRegistered.store(true);
    return kStatusSuccess;
  }
  TK_TRACE_CLEANUP(status);
  TK_TRACE_SET(status);
  if (registered_here) {
    // A failed start leaves nothing of its own behind.
    Kernel::UnsubscribeEntries(Kernel::kEntryVolume, &ProcessRuntime().kernel);
    runtime.registered.store(false);
  }
  return status;
}

NimboStatus VolumeDeviceEventSource::Stop() {
  VolumeDeviceSourceRuntime& runtime = VolumeDeviceRuntime();
  if (runtime.registered.load()) {
    Kernel::UnsubscribeEntries(Kernel::kEntryVolume, &ProcessRuntime().kernel);
    runtime.registered.store(false);
  }
  if (runtime.notificationRegistered.load()) {
    NimboStatus status = kStatusSuccess;
    {
      DeviceNotification::State& hook = DeviceNotification::GetState();
      Mutex::LockGuard hold(hook.lock);
      if (hook.callback != nullptr) {
        UnregisterNotification(hook);
        hook.callback = nullptr;
      } else {
        status = kStatusNotFound;
      }
    }
    if (status == kStatusSuccess) {
      runtime.notificationRegistered.store(false);
    } else {
      TK_TRACE_SET(status);
    }
  }
  return kStatusSuccess;
}

NimboStatus VolumeDeviceEventSource::Configure(const SourceSettings& settings,
                                               SourceStateReport& state) {
  const bool requested = (settings.requestedWord & SourceMask(kSourceVolumeDevice)) != 0;
  return ConfigureOwnBits(SourceMask(kSourceVolumeDevice), requested, kStartFailureText, state);
}

NimboStatus VolumeDeviceEventSource::EnrichEvent(EventsPluginState& state,
                                                 const std::shared_ptr<VolumeDeviceEvent>& event,
                                                 const Cache::ProcessCachePtr& process) {
  if (!event) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  TK_RETURN_IF_ERROR(CopyCachedProcessFacts(*event, process));
  EventUpdater::UpdateVolumeDeviceEvent(event.get());
  if (!event->HasProcessSignatureExists()) {
    EventsCache::SetProcessSignatureFields(state, event.get());
  }
  if (!event->HasOpcode() || event->GetOpcode() != 1 || !event->HasDeviceName()) {
    return kStatusSuccess;
  }
  const bool removable = event->HasRemovable() && event->GetRemovable();
  DeviceQuery query;
  query.serialNumber = TextOr(event->HasSerialNumber(), event->GetSerialNumber());
  query.vendorName = TextOr(event->HasDeviceVendorName(), event->GetDeviceVendorName());
  query.vendorIdentifier =
      TextOr(event->HasDeviceVendorIdentifier(), event->GetDeviceVendorIdentifier());
  query.productIdentifier =
      TextOr(event->HasDeviceProductIdentifier(), event->GetDeviceProductIdentifier());
  query.productName = TextOr(event->HasDeviceProductName(), event->GetDeviceProductName());
  query.deviceType = TextOr(event->HasDeviceType(), event->GetDeviceType());
  query.busType = TextOr(event->HasBusType(), event->GetBusType());

  if (process && process->HasUserName()) {
    OsVersionInfo os;
    const NimboStatus os_read = RegistryLib::GetOsInformation(os);
    query.userName = process->GetUserName();
    if (process->HasUserSid() && IsLocalSystem(process->GetUserSid()) &&
        os_read == kStatusSuccess && os.productType == kWorkstation) {
      WString name, domain;
      std::string sid;
      if (Users::GetConsoleUser(name, domain, sid) == kStatusSuccess && !name.empty() &&
          !domain.empty() && !sid.empty()) {
        query.userName = name;
        event->SetUserName(name);
        event->SetUserDomain(domain);
        event->SetUserSid(sid);
      }
    }
  }
  if (!removable) return kStatusSuccess;

  query.deviceName = event->GetDeviceName();
  uint32_t flags = 0;
  std::string mode;
  const std::shared_ptr<DeviceDecision> device_control =
      InstalledSources().OwnerAs<DeviceDecision>(SourceKind::kVolumeDevice);
  const NimboStatus decided =
      device_control ? device_control->Decide(query, flags, mode) : kStatusObjectIsNotInitialized;
  if (decided != kStatusSuccess) {
    TK_TRACE_SET(decided);
    return kStatusSuccess;
  }
  const std::string action = "mount_" + mode;
  if (action == "mount_deny_all") {
    event->InsertEventActionAt("mount_deny", 1);
    event->InsertEventTypeOrxAt("denied", 1);
    event->SetEventOutcomeMove("failure");
  } else {
    std::string allowed = action;
    event->InsertEventActionAt(std::move(allowed), 1);
    event->InsertEventTypeOrxAt("allowed", 1);
  }
  return kStatusSuccess;
}

}  // namespace Events::Sources
