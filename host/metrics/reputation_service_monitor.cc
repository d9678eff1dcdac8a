/*
 * Turns performance-counter ticks into per-source histograms and writes them into a metrics map.
 * RecordLookup does its arithmetic before taking the lock and creates a source's entry at its
 * first accepted lookup, so AddToMetrics lists only sources seen since the start or the last
 * reset. A source number is both the map key and the index into the name table, so the range check
 * on recording also keeps the report's indexing in bounds.
 */
#include "host/metrics/reputation_service_monitor.h"

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "winemu/base/clock.h"

namespace {
// Indexed by source number: the order is part of the report, and kSourceCount must equal the
// number of names.
constexpr const char* kSourceNames[] = {"reputation_rule",  "malware_score", "shell_code",
                                        "memory_signature", "ransomware",    "behavior"};
constexpr ReputationAlertSource kSourceCount = 6;
}  // namespace

// The instance is never deleted, so it stays usable while other static objects are destroyed at
// exit.
ReputationServiceMonitor& ReputationServiceMonitor::Instance() {
  static ReputationServiceMonitor* const monitor = new ReputationServiceMonitor();
  return *monitor;
}

void ReputationServiceMonitor::RecordLookup(ReputationAlertSource source, int64_t elapsed_ticks,
                                            NimboStatus status) {
  // The type is signed, so negative sources are refused as well.
  if (source < 0 || source >= kSourceCount) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  const int64_t overhead = TimeLib::PerformanceCounterOverhead();
  // Clamped at zero, since a negative count would become a huge value in the unsigned conversion
  // below.
  const int64_t ticks = elapsed_ticks > overhead ? elapsed_ticks - overhead : 0;
  const int64_t frequency = TimeLib::PerformanceCounterFrequency();
  // The product is formed in double because ticks * 1000000 could overflow 64-bit integers for a
  // long interval. A frequency of zero gives 0 microseconds, hence bucket 0.
  const uint64_t microseconds = frequency > 0
                                    ? static_cast<uint64_t>(static_cast<double>(ticks) * 1000000.0 /
                                                            static_cast<double>(frequency))
                                    : 0;
  const uint64_t seconds = microseconds / 1000000;
  Mutex::SrwExclusiveGuard hold(lock_);
  ReputationLookupCounters& counters = sources_[source];
  // Lookups of 10 seconds or more enter no bucket, so the bucket sum can be lower than the number
  // of lookups.
  if (seconds < counters.rtt.size()) counters.rtt[seconds] += 1;
  if (status == kStatusTimeoutOccurred) counters.timeoutCount += 1;
}

NimboStatus ReputationServiceMonitor::AddToMetrics(Quorvel::QuorvelMap& metrics) {
  Mutex::SrwSharedGuard hold(lock_);
  Quorvel::QuorvelMap cloud;
  NimboStatus status = metrics.GetOrAddMap("cloud_services", cloud);
  Quorvel::QuorvelMap lookups;
  if (status == kStatusSuccess) status = cloud.GetOrAddMap("reputation_lookups", lookups);
  // Nothing has been written for any source at this point.
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  for (const auto& [source, counters] : sources_) {
    Quorvel::QuorvelMap map;
    (void)lookups.GetOrAddMap(kSourceNames[source], map);
    (void)map.Remove("rtt");
    // The old vector is removed first because appending to one left by an earlier report would
    // give twenty elements instead of ten.
    for (uint64_t bucket : counters.rtt) (void)map.AppendU64("rtt", bucket);
    (void)map.SetU64("timeout_count", counters.timeoutCount);
  }
  return kStatusSuccess;
}

void ReputationServiceMonitor::TEST_Reset() {
  Mutex::SrwExclusiveGuard hold(lock_);
  sources_.clear();
}
