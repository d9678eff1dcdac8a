// Stands in for the device-interface notifications of the user-mode API:
// RegisterDeviceNotificationW with a device-interface broadcast filter and
// UnregisterDeviceNotification. Linux has no such broadcasts for a service
// handle, so a registration is emulation state: the recipient, the filter's
// interface class and flags. Delivery is the service control handler's
// SERVICE_CONTROL_DEVICEEVENT, which the service host forwards; tests read
// the registrations with DeviceNotificationRegistrations.
//
// Faults (winemu/base/api_faults.h): "RegisterDeviceNotification" (subject:
// empty) and "UnregisterDeviceNotification" (subject: empty) fail the call
// with the armed error code.
// Thread-safety: every call may be made from any thread; one lock guards
// the registrations.
#pragma once

#include <cstdint>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/wmi/com.h"

namespace winemu {

using HDEVNOTIFY = void*;

inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;

// The broadcast header and the device-interface record that follows it.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char16_t dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

// A handle for a registration of `filter` (a device-interface filter of at
// least 28 bytes) for `recipient`. Null with ERROR_INVALID_PARAMETER for a
// missing or malformed filter, ERROR_INVALID_HANDLE for recipient 0 or the
// invalid-handle value, ERROR_INVALID_FLAGS for flags other than a service
// handle's.
HDEVNOTIFY RegisterDeviceNotificationW(uintptr_t recipient, const void* filter, DWORD flags);
// False with ERROR_INVALID_HANDLE for a handle that is not registered.
bool UnregisterDeviceNotification(HDEVNOTIFY handle);

struct DeviceNotificationRegistration {
  HDEVNOTIFY handle = nullptr;
  uintptr_t recipient = 0;
  GUID interfaceClass{};
};
std::vector<DeviceNotificationRegistration> DeviceNotificationRegistrations();

}  // namespace winemu
