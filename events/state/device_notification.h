// DeviceNotification: the service host's device-notification hook, shared
// with the volume-device event source. The service main stores the service
// status handle (`recipient`) when the program runs as a Windows service;
// the event source registers the portable-device interface notification
// for that handle, keeps the notification handle and fills the callback
// slot; the service control handler forwards each SERVICE_CONTROL_DEVICEEVENT
// through Deliver.
//
// Thread-safety: every field is guarded by `lock`, which Deliver holds
// while the callback runs, so a notification never reaches a callback that
// is being unregistered. The service host takes its status lock before
// this one.
#pragma once

#include <cstdint>

#include "core/sync/mutex.h"
#include "winemu/system/devices/device_notification.h"
#include "winemu/system/services/service_control.h"

namespace DeviceNotification {

struct State {
  Mutex::CriticalSectionLock lock;
  void (*callback)(uint32_t event_type, void* event_data) = nullptr;
  // The service status handle; 0 (or the invalid-handle value) when the
  // program does not run as a service.
  winemu::SERVICE_STATUS_HANDLE recipient = 0;
  winemu::HDEVNOTIFY notification = nullptr;
};
State& GetState();

// Calls the registered callback, if any, under the hook's lock.
void Deliver(uint32_t event_type, void* event_data);

}  // namespace DeviceNotification
