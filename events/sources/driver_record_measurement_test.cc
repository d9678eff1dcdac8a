// The measurement of driver-fed records: each kind is measured under its
// own name in the system-impact figures, attributed to its process; a
// record that carries a measurement keeps it, and other kinds get none.
#include "events/sources/driver_record_measurement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "eventlib/api_event.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "eventlib/volume_device_event.h"

namespace {

using Events::Sources::MeasureDriverRecord;

// Starts a measurement on a fresh record of each kind and compares the name its sourceId maps to.
// An API event then shows that an unlisted type gets none.
TEST(DriverRecordMeasurement, EachDriverFedKindIsMeasuredUnderItsName) {
  auto pipe = std::make_shared<FileEvent>();
  // The pipe type is all that separates this record from the plain file event below, yet it must
  // be measured as "pipe_events".
  pipe->SetPipeType(u"NamedPipe");
  struct Case {
    std::shared_ptr<Event> record;
    int32_t kind;  // -1: the record's own
    const char* name;
  } cases[] = {
      {std::make_shared<RegistryEvent>(), -1, "registry_events"},
      {std::make_shared<NetworkEvent>(true), -1, "network_events"},
      {std::make_shared<ProcessEvent>(true), -1, "process_events"},
      {std::make_shared<ImageLoadEvent>(), -1, "library_load_events"},
      {std::make_shared<FileEvent>(), -1, "file_events"},
      {pipe, -1, "pipe_events"},
      {std::make_shared<VolumeDeviceEvent>(), -1, "volume_device_events"},
      {std::make_shared<NetworkEvent>(true), EventPerformanceMonitor::kTypeFirewallAntiTamper,
       "firewall_anti_tamper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasureDriverRecord(*c.record, c.kind);
    ASSERT_TRUE(c.record->HasPerformanceEntry());
    const auto measurement = c.record->GetPerformanceEntry();
    ASSERT_NE(measurement, nullptr);
    EXPECT_STREQ(EventPerformanceMonitor::TypeToName(measurement->sourceId), c.name);
    // Finished by hand, since no queue thread runs here to do it.
    measurement->Finish();
  }
  auto api = std::make_shared<ApiEvent>();
  MeasureDriverRecord(*api);
  EXPECT_FALSE(api->HasPerformanceEntry()) << "not a driver-fed kind";
}

TEST(DriverRecordMeasurement, AMeasurementStartedEarlierIsKept) {
  auto record = std::make_shared<FileEvent>();
  // Uses the kind a file event would get anyway, so the name could not reveal a replacement. The
  // test therefore compares the measurement objects themselves.
  auto earlier = EventPerformanceMonitor::StartMeasurement(EventPerformanceMonitor::kTypeFileEvents,
                                                           "earlier.exe");
  record->SetPerformanceEntry(earlier);
  MeasureDriverRecord(*record);
  EXPECT_EQ(record->GetPerformanceEntry(), earlier);
  earlier->Finish();
}

}  // namespace
