/*
 * Maps a driver-fed record to the measurement kind of its driver report and starts a measurement
 * on it. MeasureDriverRecord asks DriverRecordKind when the caller gives no kind, and leaves the
 * record unchanged if it already carries a measurement or has no driver-fed kind.
 */
#include "events/sources/driver_record_measurement.h"

#include "driverlink/translation/kernel_messages.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "eventlib/volume_device_event.h"

namespace Events::Sources {

EventPerformanceMonitor::EventPerformanceType DriverRecordKind(const Event& event) {
  switch (event.EventType) {
    case RegistryEvent::kEventType:
      return Kernel::MeasurementIdOf(Kernel::kEntryRegistry);
    case NetworkEvent::kEventType:
      return Kernel::MeasurementIdOf(Kernel::kEntryNetwork);
    case ProcessEvent::kEventType:
      return Kernel::MeasurementIdOf(Kernel::kEntryProcess);
    case ImageLoadEvent::kEventType:
      return Kernel::MeasurementIdOf(Kernel::kEntryImageLoad);
    case FileEvent::kEventType:
      // Pipe records are file events with a pipe type set, so the event type alone cannot tell
      // them apart. The cast is valid because the case has matched the type.
      return Kernel::MeasurementIdOf(static_cast<const FileEvent&>(event).HasPipeType()
                                         ? Kernel::kEntryPipe
                                         : Kernel::kEntryFile);
    case VolumeDeviceEvent::kEventType:
      return Kernel::MeasurementIdOf(Kernel::kEntryVolume);
    default:
      return -1;
  }
}

void MeasureDriverRecord(Event& event, EventPerformanceMonitor::EventPerformanceType kind) {
  if (event.HasPerformanceEntry()) return;
  if (kind < 0) kind = DriverRecordKind(event);
  // Still negative means the lookup found no driver-fed kind.
  if (kind < 0) return;
  event.SetPerformanceEntryMove(EventPerformanceMonitor::StartMeasurement(kind, std::string()));
}

}  // namespace Events::Sources
