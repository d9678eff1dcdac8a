// VolumeDeviceEventSource: the event source of volume mounts and unmounts
// and of portable-device arrivals and removals (`VolumeDeviceEvent`, event
// type 15). It builds no records: while it runs, the driver's volume
// messages (0x80000005) reach the kernel-message thread through the driver
// link's asynchronous callback, and the service host's device-notification
// hook hands the portable-device notifications (the WPD interface class)
// to the same thread; the translation builds the records.
//
// What it adds to every volume-device event is EnrichEvent, run by the
// native enrichment on the queue thread: the acting process's user, path
// and code-signature fields from the process cache, the categorisation,
// the console user in place of the local system account on a workstation,
// and device control's decision for removable media in the event's action,
// type and outcome; device control registers that decision as the owner of
// this kind in the source table (events/plugin/source_owner.h).
//
// A start that fails withdraws the registration it made itself, so a
// failed start leaves the source stopped and a later start registers once;
// a stop removes the registration and the notification it holds.
//
// Callers: the on/off state (Configure, Stop) on the thread that applies
// the events configuration; EnrichEvent on "EventsQueueThread".
// Thread-safety: the two flags are atomics; the registration list of the
// driver link and the notification hook have their own locks.
#pragma once

#include <atomic>
#include <memory>

#include "core/status.h"
#include "eventlib/volume_device_event.h"
#include "events/cache/process_cache_type.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"
#include "winemu/wmi/com.h"

namespace Events::Sources {

// The process-wide running state of the volume-device source.
struct VolumeDeviceSourceRuntime {
  std::atomic<bool> registered{false};
  std::atomic<bool> notificationRegistered{false};
};
VolumeDeviceSourceRuntime& VolumeDeviceRuntime();

class VolumeDeviceEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start removable device events. ";
  // The portable-device interface class {6AC27878-A6FA-4155-BA85-F98F491D4F33}.
  static constexpr winemu::GUID kPortableDeviceClass = {
      0x6AC27878, 0xA6FA, 0x4155, {0xBA, 0x85, 0xF9, 0x8F, 0x49, 0x1D, 0x4F, 0x33}};

  VolumeDeviceEventSource() = default;

  bool IsStopped() override;
  // 0; kStatusAlreadyExists when another device-event callback holds the hook,
  // kStatusObjectIsNotInitialized when the program does not run as a service,
  // kStatusFailureInAnExternalSoftwareComponent when the notification cannot be registered (the
  // registration this start made is withdrawn again).
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // kStatusUnexpectedFailure without an event; kStatusProcessIsTrusted for a trusted process
  // (nothing else done); 0 otherwise, whatever the optional steps gave.
  [[nodiscard]] static NimboStatus EnrichEvent(EventsPluginState& state,
                                               const std::shared_ptr<VolumeDeviceEvent>& event,
                                               const Cache::ProcessCachePtr& process);

  // The device-event callback of the notification hook.
  static void OnDeviceNotification(uint32_t event_type, void* event_data);
};

}  // namespace Events::Sources
