// The service's watch on its own resource use. One process-wide
// PerformanceMonitor (Perfmon::Instance), through a task of the shared timer
// ("PerformanceMonitor", core/time/shared_timer.h), samples twelve
// performance counters of the service's own process every 5 seconds of the
// installed clock through the PDH interface and
// folds each sample into running statistics: CPU use with a histogram,
// memory sizes and the handle count. The host-metadata feature starts and
// stops the monitor (always resetting it before a start) and reads the
// statistics into its metrics documents.
//
// Thread-safety: a sample holds the monitor's lock while it collects and
// records, and Perfmon::StopAndReset takes it to drop the query. Each
// RunningStatistic has its own lock, so a reader copies one quantity
// (Snapshot) without the monitor's lock; the two peak values and the
// histogram counters are atomic. The metrics mean something only while
// `valid` is true. Perfmon::Stop removes the task, waiting for a sample in
// progress; none is taken after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "core/time/shared_timer.h"
#include "winemu/base/wstring.h"
#include "winemu/system/info/pdh.h"

// The values of a RunningStatistic at one moment.
struct RunningStatisticValues {
  double m2 = 0;  // sum of squared deviations from the mean
  double mean = 0;
  uint64_t count = 0;
  double max = 0;
  double min = 0;
  double last = 0;
  uint64_t reserved1 = 0;  // kept at zero
  uint64_t reserved2 = 0;  // kept at zero
};

// One measured quantity, updated by Welford's method.
class RunningStatistic {
 public:
  RunningStatistic() = default;
  RunningStatistic(const RunningStatistic&) = delete;
  RunningStatistic& operator=(const RunningStatistic&) = delete;

  // Adds a value: count + 1, last = x; the first value sets mean, max and
  // min to x and m2 to 0; later ones widen max and min and move mean and
  // m2.
  void Update(double x);
  RunningStatisticValues Snapshot() const;
  void Reset();

 private:
  mutable Mutex::CriticalSectionLock lock_;
  RunningStatisticValues values_ TK_GUARDED_BY(lock_);
};

// CPU use, in percent as the counters give them.
struct TrackingInfo {
  static constexpr size_t kHistogramBuckets = 20;

  RunningStatistic processor;
  RunningStatistic privileged;
  RunningStatistic user;
  // The active processors of all groups, at least 1.
  std::atomic<uint32_t> processor_count{1};
  // Bucket b counts samples whose processor percentage fell in
  // [5 b, 5 (b + 1)) percent of the whole machine; the last bucket takes
  // everything from 95 percent on.
  std::atomic<uint32_t> histogram[kHistogramBuckets] = {};

  // Folds one sample in. When all three values are 0 or less the sample is
  // kept only if the host-metrics feature updated its system CPU
  // information within the last 10,000 ms (the program's runtime host is
  // asked, core/runtime_host.h; without a host the information counts as
  // never updated): else
  // kStatusInvalidOrUnpermittedStateEncountered and nothing changes. kStatusUnexpectedFailure
  // (statistics updated, no histogram) when the processor count is 0.
  static NimboStatus AddSample(TrackingInfo& info, double processor, double privileged,
                               double user);

  void Reset();
};

struct PerformanceMetrics {
  TrackingInfo cpu;
  RunningStatistic working_set;          // bytes
  RunningStatistic working_set_private;  // bytes
  RunningStatistic private_bytes;
  RunningStatistic virtual_bytes;
  RunningStatistic pool_paged_bytes;
  RunningStatistic pool_nonpaged_bytes;
  std::atomic<int64_t> working_set_peak{0};    // last value read
  std::atomic<int64_t> virtual_bytes_peak{0};  // last value read
  RunningStatistic handle_count;

  // Every number back to zero and the processor count measured again.
  void Reset();
};

// One counter of the query.
struct PerfCounter {
  // All ones: no counter.
  winemu::PDH_HCOUNTER handle = reinterpret_cast<winemu::PDH_HCOUNTER>(~uintptr_t{0});
  WString path;
};

// The counter keys (the order in which the counters are added).
enum PerfCounterKey : uint32_t {
  kCounterProcessorTime = 0,
  kCounterUserTime = 1,
  kCounterPrivilegedTime = 2,
  kCounterWorkingSet = 3,
  kCounterWorkingSetPrivate = 4,
  kCounterWorkingSetPeak = 5,
  kCounterPrivateBytes = 6,
  kCounterVirtualBytes = 7,
  kCounterVirtualBytesPeak = 8,
  kCounterPoolPagedBytes = 9,
  kCounterPoolNonPagedBytes = 10,
  kCounterHandleCount = 11,
};

class PerformanceMonitor {
 public:
  // Interval 5 s, no query, fresh metrics, not started.
  PerformanceMonitor();
  // Stops and resets the monitor (Perfmon::StopAndReset).
  ~PerformanceMonitor();
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  // From Perfmon::Start to Perfmon::Stop.
  bool IsStarted() const { return started.load(); }

  Mutex::CriticalSectionLock lock;  // guards the query and the counter map
  PerformanceMetrics metrics;
  std::atomic<bool> valid{false};
  std::atomic<uint32_t> interval{5};  // seconds, read at the start; 0 takes no samples
  std::atomic<bool> started{false};
  // The sampling task on the shared timer; 0 while none is scheduled.
  std::atomic<SharedTimer::TaskId> task{0};
  // The status of the last sample (logged by the stop).
  std::atomic<int32_t> lastResult{kStatusSuccess};
  winemu::PDH_HQUERY query TK_GUARDED_BY(lock) = nullptr;
  std::map<uint32_t, std::shared_ptr<PerfCounter>> counters TK_GUARDED_BY(lock);
};

namespace PlatformPerfmon {

// "\Process(<instance>)" of the service's own process, found among the
// instances of "\Process(*)\ID Process". kStatusNotFound when no instance has our
// process id, kStatusFailureInAnExternalSoftwareComponent when a query call fails (system status
// recorded).
NimboStatus GetProcessInstancePath(WString& out);
// Opens the monitor's query with its twelve counters. kStatusUnexpectedFailure when a query is
// already open; kStatusFailureInAnExternalSoftwareComponent when the query cannot be opened;
// kStatusInvalidPerformanceCounter when the system refuses a counter; the instance path's status.
// Every failure leaves no query open and no counters.
NimboStatus OpenQuery(PerformanceMonitor& monitor);
// One sample (the sampling task's turn): kStatusInvalidParameter for a null
// monitor, kStatusInvalidOrUnpermittedStateEncountered without a query (the
// metrics stop being valid), else 0 (a failed collection is logged and keeps
// the previous statistics).
NimboStatus TakeSample(PerformanceMonitor* monitor);
// Reads every counter into the metrics (under the monitor's lock).
void RecordSample(PerformanceMonitor& monitor) TK_REQUIRES(monitor.lock);

}  // namespace PlatformPerfmon

namespace Perfmon {

// The process-wide monitor.
PerformanceMonitor& Instance();
// kStatusInvalidOrUnpermittedStateEncountered when the monitor is started; the status of
// OpenQuery or of the shared timer; else 0 with the rate counters' baseline taken and a sample
// scheduled every interval.
NimboStatus Start(PerformanceMonitor& monitor);
// kStatusInvalidOrUnpermittedStateEncountered (without a trace) when the monitor is not started;
// else 0 with no sample in progress or to come, ready to start again.
NimboStatus Stop(PerformanceMonitor& monitor);
// Stops, then drops the query, the counters and the statistics.
void StopAndReset(PerformanceMonitor& monitor);

}  // namespace Perfmon
