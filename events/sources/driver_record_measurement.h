// The measurement of the agent's work on a record the driver fed: a record
// the kernel-message road hands to the events feature (registry, network,
// process, library-load, file, pipe and volume-device records) or the
// firewall anti-tamper feed gives it carries one from then on, of its kind
// and attributed to its process, so that the system-impact figures and
// `top` show the work of each kind. A record that carries a measurement
// already (started when its message was taken) keeps it.
//
// Callers: the process source's intake of the kernel-message road and the
// firewall anti-tamper source, before they hand a record to the events
// queue. Thread-safety: any thread; the record takes its own lock.
#pragma once

#include <memory>

#include "eventlib/event.h"
#include "events/queue/event_performance_monitor.h"

namespace Events::Sources {

// The measured kind of a driver-fed record, as the translation measures
// its driver report (Kernel::MeasurementIdOf of the record's report kind);
// -1 for a record of another kind.
EventPerformanceMonitor::EventPerformanceType DriverRecordKind(const Event& event);

// Starts the record's measurement of `kind` (the record's own kind when -1)
// unless it carries one, or its kind is not driver-fed. The process it is
// attributed to is named when it finishes (the queue thread takes the
// record's own process then), not looked up here.
void MeasureDriverRecord(Event& event, EventPerformanceMonitor::EventPerformanceType kind = -1);

}  // namespace Events::Sources
