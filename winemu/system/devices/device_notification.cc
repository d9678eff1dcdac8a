#include "winemu/system/devices/device_notification.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "winemu/base/api_faults.h"

namespace winemu {
namespace {

struct Registry {
  std::mutex lock;
  std::vector<DeviceNotificationRegistration> registrations;
  uintptr_t next = 0x7000;
};

Registry& Registrations() {
  static Registry* const registry = new Registry();
  return *registry;
}

bool Fault(const char* call) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, "", &code)) return false;
  SetLastError(static_cast<DWORD>(code));
  return true;
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(uintptr_t recipient, const void* filter, DWORD flags) {
  if (Fault("RegisterDeviceNotification")) return nullptr;
  if (filter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DEV_BROADCAST_DEVICEINTERFACE_W header{};
  std::memcpy(&header, filter, 28);
  if (header.dbcc_size < 28 || header.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (recipient == 0 || recipient == ~uintptr_t{0}) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return nullptr;
  }
  Registry& registry = Registrations();
  std::lock_guard guard(registry.lock);
  DeviceNotificationRegistration entry;
  entry.handle = reinterpret_cast<HDEVNOTIFY>(++registry.next);
  entry.recipient = recipient;
  entry.interfaceClass = header.dbcc_classguid;
  registry.registrations.push_back(entry);
  return entry.handle;
}

bool UnregisterDeviceNotification(HDEVNOTIFY handle) {
  if (Fault("UnregisterDeviceNotification")) return false;
  Registry& registry = Registrations();
  std::lock_guard guard(registry.lock);
  auto& list = registry.registrations;
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) {
    return entry.handle == handle && handle != nullptr;
  });
  if (found == list.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  list.erase(found);
  return true;
}

std::vector<DeviceNotificationRegistration> DeviceNotificationRegistrations() {
  Registry& registry = Registrations();
  std::lock_guard guard(registry.lock);
  return registry.registrations;
}

}  // namespace winemu
