// The volume and device event builders of the kernel-message translation:
// a `VolumeDeviceEvent` from the driver's volume attach and detach message
// (entry kind 6) and from a portable-device arrival or removal notification
// (kinds 7 and 8), the queueing of those notifications, and the reports of
// the removable volumes and portable devices already present when device
// control starts (opcode 1, action "already_mounted").
//
// Callers: the kernel-message thread runs the builders (the translation's
// builders of kinds 6, 7 and 8); the device-notification hook of the service host
// calls OnDeviceNotification; device control calls the two reports.
// Thread-safety: the builders and reports keep no state; every field is set
// through the record's own setters; the reports read a copy of the volume
// cache's list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/volume_device_event.h"

namespace Kernel {

// The device-notification event types, and the notification record's
// device-interface type.
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;
inline constexpr uint32_t kDeviceTypeInterface = 5;
// The record offset of a device interface's path.
inline constexpr size_t kInterfacePathOffset = 28;

// Kind 6. kStatusInvalidInput for a missing payload, kStatusProcessIsTrusted for a message of the
// service's own process, kStatusNotImplemented for an action other than attach (0) and detach (1).
[[nodiscard]] NimboStatus BuildVolumeEvent(const KernelQueueEntry& entry,
                                           std::shared_ptr<Event>& out);
// Kinds 7 and 8. kStatusInvalidInput for a missing payload; kStatusTheMessageIsIgnored for a record
// that is not a device interface, and for an arrival of a device whose type does not begin with
// "WPD" (or whose facts cannot be read); kStatusNotImplemented for another kind.
[[nodiscard]] NimboStatus BuildDeviceEvent(const KernelQueueEntry& entry,
                                           std::shared_ptr<Event>& out);

// Queues a device notification for the kernel-message thread: an arrival
// (0x8000) as kind 7, a removal (0x8004) as kind 8. kStatusNotImplemented for another event
// type, kStatusInvalidInput for missing data, kStatusFailureInAnExternalSoftwareComponent when the
// queue is full (logged).
[[nodiscard]] NimboStatus OnDeviceNotification(KernelMessageContext* context, uint32_t event_type,
                                               const void* data);

// Appends a report of every removable volume of the volume cache to `out`;
// the caller hands them on. kStatusInvalidOrUnpermittedStateEncountered
// without a cache, kStatusNotFound for an empty one; 0 otherwise.
[[nodiscard]] NimboStatus BuildMountedVolumeEvents(
    std::vector<std::shared_ptr<VolumeDeviceEvent>>& out);
// Appends a report of every present portable device to `out`; the device
// listing's failure is returned.
[[nodiscard]] NimboStatus BuildConnectedUsbDeviceEvents(
    std::vector<std::shared_ptr<VolumeDeviceEvent>>& out);

// The facts of a device from its interface path (or instance id) into the
// event: type (the setup class), vendor and product ids and names, serial
// number (each when not empty), the instance id as device name and whether
// the device is removable. kStatusInvalidInput for an empty instance id; the
// lookup's failure is returned and the event is left as it was.
[[nodiscard]] NimboStatus FillVolumeDeviceDetails(VolumeDeviceEvent& event,
                                                  const WString& instance_id);

}  // namespace Kernel
