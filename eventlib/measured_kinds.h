// The kinds of work the performance monitor measures that the driver's
// records bring (events/queue/event_performance_monitor.h owns them: they
// index its per-kind totals, and its TypeToName names them). Here, below
// the monitor, so that the driver link's translation, which starts a
// record's measurement, names the same numbers.
#pragma once

#include <cstdint>

namespace EventPerformanceMonitor {

// The kind of measured work; indexes the per-kind totals.
using EventPerformanceType = int32_t;
inline constexpr EventPerformanceType kTypeRegistryEvents = 2;
inline constexpr EventPerformanceType kTypeNetworkEvents = 3;
inline constexpr EventPerformanceType kTypeProcessEvents = 4;
inline constexpr EventPerformanceType kTypeLibraryLoadEvents = 6;
inline constexpr EventPerformanceType kTypeFileEvents = 7;
inline constexpr EventPerformanceType kTypeVolumeDeviceEvents = 13;
inline constexpr EventPerformanceType kTypePipeEvents = 25;
inline constexpr EventPerformanceType kTypeFirewallAntiTamper = 26;

}  // namespace EventPerformanceMonitor
