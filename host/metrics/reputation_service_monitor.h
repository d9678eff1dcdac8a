// ReputationServiceMonitor: statistics of the cloud reputation lookups made
// for alerts, per kind of alert: how long they took in whole-second buckets
// (0 to 9) and how many timed out, for the life of the process. Written as
// "cloud_services.reputation_lookups" into every metrics document.
//
// Thread-safety: one lock serialises recording and the report, so a report
// is a consistent snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"

using ReputationAlertSource = int32_t;

struct ReputationLookupCounters {
  std::array<uint64_t, 10> rtt{};
  uint64_t timeoutCount = 0;
};

class ReputationServiceMonitor {
 public:
  static ReputationServiceMonitor& Instance();

  // Records a lookup that took `elapsed_ticks` of the performance counter
  // and ended with `status` (callers pass only 0 and kStatusTimeoutOccurred). A source of 6
  // or more is refused (traced).
  void RecordLookup(ReputationAlertSource source, int64_t elapsed_ticks, NimboStatus status);
  // Writes the looked-up sources under "cloud_services" >
  // "reputation_lookups" of the metrics map.
  NimboStatus AddToMetrics(Quorvel::QuorvelMap& metrics);
  // Test seam: every source forgotten.
  void TEST_Reset();

 private:
  Mutex::SrwLock lock_;
  std::map<ReputationAlertSource, ReputationLookupCounters> sources_ TK_GUARDED_BY(lock_);
};
