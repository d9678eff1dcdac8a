#include "events/sources/driver_record_measurement.h"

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
      return kTypeRegistryEvents;
    case NetworkEvent::kEventType:
      return EventPerformanceMonitor::kTypeNetworkEvents;
    case ProcessEvent::kEventType:
      return EventPerformanceMonitor::kTypeProcessEvents;
    case ImageLoadEvent::kEventType:
      return kTypeLibraryLoadEvents;
    case FileEvent::kEventType:
      return static_cast<const FileEvent&>(event).HasPipeType()
                 ? kTypePipeEvents
                 : EventPerformanceMonitor::kTypeFileEvents;
    case VolumeDeviceEvent::kEventType:
      return kTypeVolumeDeviceEvents;
    default:
      return -1;
  }
}

void MeasureDriverRecord(Event& event, EventPerformanceMonitor::EventPerformanceType kind) {
  if (event.HasPerformanceEntry()) return;
  if (kind < 0) kind = DriverRecordKind(event);
  if (kind < 0) return;
  event.SetPerformanceEntryMove(
      event.HasPid() ? EventPerformanceMonitor::StartMeasurementForPid(kind, event.GetPid())
                     : EventPerformanceMonitor::StartMeasurement(kind, std::string()));
}

}  // namespace Events::Sources
