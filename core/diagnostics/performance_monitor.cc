#include "core/diagnostics/performance_monitor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "core/runtime_host.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace {

constexpr char kPlatformUnit[] = "PlatformPerfmon";
constexpr char kPerfmonUnit[] = "Perfmon";
constexpr char kTrackingUnit[] = "TrackingInfo";

// How old the host-metrics feature's system CPU information may be for an
// all-zero sample to count.
constexpr uint64_t kSystemCpuFreshnessMs = 10000;

constexpr int kRawArrayAttempts = 10;
constexpr uint32_t kRawArrayHeadroom = 8192;

const winemu::PDH_HCOUNTER kNoCounter = reinterpret_cast<winemu::PDH_HCOUNTER>(~uintptr_t{0});

struct CounterDefinition {
  uint32_t key;
  const char16_t* name;
};

constexpr CounterDefinition kCounters[] = {
    {kCounterProcessorTime, u"% Processor Time"},
    {kCounterUserTime, u"% User Time"},
    {kCounterPrivilegedTime, u"% Privileged Time"},
    {kCounterWorkingSet, u"Working Set"},
    {kCounterWorkingSetPrivate, u"Working Set - Private"},
    {kCounterWorkingSetPeak, u"Working Set Peak"},
    {kCounterPrivateBytes, u"Private Bytes"},
    {kCounterVirtualBytes, u"Virtual Bytes"},
    {kCounterVirtualBytesPeak, u"Virtual Bytes Peak"},
    {kCounterPoolPagedBytes, u"Pool Paged Bytes"},
    {kCounterPoolNonPagedBytes, u"Pool NonPaged Bytes"},
    {kCounterHandleCount, u"Handle Count"},
};

uint32_t MeasureProcessorCount() {
  winemu::SYSTEM_INFO info;
  winemu::GetSystemInfo(&info);
  return std::max<uint32_t>(info.dwNumberOfProcessors, 1);
}

// Closes the query and empties the counter map (the caller holds the lock).
void DropQuery(PerformanceMonitor& monitor) TK_REQUIRES(monitor.lock) {
  if (monitor.query != nullptr) {
    (void)winemu::PdhCloseQuery(monitor.query);
    monitor.query = nullptr;
  }
  monitor.counters.clear();
}

// A counter's value in one format; 0 for anything unusable (traced).
bool ReadCounter(PerformanceMonitor& monitor, uint32_t key, winemu::DWORD format,
                 winemu::PDH_FMT_COUNTERVALUE* value) TK_REQUIRES(monitor.lock) {
  auto it = monitor.counters.find(key);
  if (it == monitor.counters.end() || !it->second || it->second->handle == kNoCounter) {
    TK_UNIT_TRACE_CLEANUP(kPlatformUnit, kStatusNotFound);
    return false;
  }
  const winemu::PDH_STATUS status =
      winemu::PdhGetFormattedCounterValue(it->second->handle, format, nullptr, value);
  if (status != winemu::ERROR_SUCCESS) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kPlatformUnit, kStatusFailureInAnExternalSoftwareComponent, status);
    return false;
  }
  if (value->CStatus != winemu::PDH_CSTATUS_VALID_DATA &&
      value->CStatus != winemu::PDH_CSTATUS_NEW_DATA) {
    TK_UNIT_LOG(kPlatformUnit, kLogDebug, "Invalid cStatus returned: %d",
                static_cast<int>(value->CStatus));
    TK_UNIT_TRACE_CLEANUP(kPlatformUnit, kStatusFailureInAnExternalSoftwareComponent);
    return false;
  }
  return true;
}

double ReadDouble(PerformanceMonitor& monitor, uint32_t key) TK_REQUIRES(monitor.lock) {
  winemu::PDH_FMT_COUNTERVALUE value{};
  if (!ReadCounter(monitor, key, winemu::PDH_FMT_DOUBLE | winemu::PDH_FMT_NOCAP100, &value)) {
    return 0;
  }
  return value.doubleValue;
}

int64_t ReadLarge(PerformanceMonitor& monitor, uint32_t key) TK_REQUIRES(monitor.lock) {
  winemu::PDH_FMT_COUNTERVALUE value{};
  if (!ReadCounter(monitor, key, winemu::PDH_FMT_LARGE, &value)) return 0;
  return value.largeValue;
}

int32_t ReadLong(PerformanceMonitor& monitor, uint32_t key) TK_REQUIRES(monitor.lock) {
  winemu::PDH_FMT_COUNTERVALUE value{};
  if (!ReadCounter(monitor, key, winemu::PDH_FMT_LONG, &value)) return 0;
  return value.longValue;
}

void CollectOrWarn(PerformanceMonitor& monitor, bool record) TK_REQUIRES(monitor.lock) {
  const winemu::PDH_STATUS status = winemu::PdhCollectQueryData(monitor.query);
  if (status != winemu::ERROR_SUCCESS) {
    TK_UNIT_LOG(kPlatformUnit, kLogWarning, "PdhCollectQueryData failed with error %d",
                static_cast<int>(status));
    return;
  }
  if (record) {
    PlatformPerfmon::RecordSample(monitor);
    monitor.valid = true;
  }
}

}  // namespace

// ---- Statistics -----------------------------------------------------------------

void RunningStatistic::Update(double x) {
  Mutex::LockGuard hold(lock_);
  RunningStatisticValues& v = values_;
  const uint64_t n = v.count;
  v.count = n + 1;
  v.last = x;
  if (n == 0) {
    v.mean = v.max = v.min = x;
    v.m2 = 0;
    return;
  }
  v.max = std::max(v.max, x);
  v.min = std::min(v.min, x);
  const double new_mean = v.mean + (x - v.mean) / static_cast<double>(n + 1);
  v.m2 += (x - new_mean) * (x - v.mean);
  v.mean = new_mean;
}

RunningStatisticValues RunningStatistic::Snapshot() const {
  Mutex::LockGuard hold(lock_);
  return values_;
}

void RunningStatistic::Reset() {
  Mutex::LockGuard hold(lock_);
  values_ = RunningStatisticValues{};
}

NimboStatus TrackingInfo::AddSample(TrackingInfo& info, double processor, double privileged,
                                    double user) {
  if (processor <= 0 && privileged <= 0 && user <= 0) {
    // All zero may mean the counters stalled; the sample counts only while
    // the host-metrics feature vouches for the system CPU information.
    const std::shared_ptr<Core::RuntimeHost> host = Core::GetRuntimeHost();
    const uint64_t last_update = host != nullptr ? host->SystemCpuLastUpdate() : 0;
    const uint64_t now = winemu::GetTickCount64();
    if (now > last_update && now - last_update > kSystemCpuFreshnessMs) {
      TK_UNIT_LOG(kTrackingUnit, kLogDebug, "system cpu usage information is invalid");
      TK_UNIT_TRACE_CLEANUP(kTrackingUnit, kStatusInvalidOrUnpermittedStateEncountered);
      return kStatusInvalidOrUnpermittedStateEncountered;
    }
  }
  info.processor.Update(processor);
  info.privileged.Update(privileged);
  info.user.Update(user);
  const uint32_t processors = info.processor_count.load();
  if (processors == 0) {
    TK_UNIT_TRACE_CLEANUP(kTrackingUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  // The percentage is truncated to a whole number; a value that is not a
  // number or lies outside 0..2^32 would make that conversion undefined, so
  // it is clamped first.
  double whole = std::isnan(processor) ? 0 : std::clamp(processor, 0.0, 4294967295.0);
  const uint64_t bucket = std::min<uint64_t>(
      static_cast<uint32_t>(whole) / (uint64_t{processors} * 5), kHistogramBuckets - 1);
  info.histogram[bucket].fetch_add(1);
  return kStatusSuccess;
}

void TrackingInfo::Reset() {
  processor.Reset();
  privileged.Reset();
  user.Reset();
  processor_count = MeasureProcessorCount();
  for (auto& bucket : histogram) bucket = 0;
}

void PerformanceMetrics::Reset() {
  cpu.Reset();
  working_set.Reset();
  working_set_private.Reset();
  private_bytes.Reset();
  virtual_bytes.Reset();
  pool_paged_bytes.Reset();
  pool_nonpaged_bytes.Reset();
  working_set_peak = 0;
  virtual_bytes_peak = 0;
  handle_count.Reset();
}

// ---- The monitor ---------------------------------------------------------------------

PerformanceMonitor::PerformanceMonitor() { metrics.cpu.processor_count = MeasureProcessorCount(); }

PerformanceMonitor::~PerformanceMonitor() { Perfmon::StopAndReset(*this); }

namespace PlatformPerfmon {

NimboStatus GetProcessInstancePath(WString& out) {
  winemu::PDH_HQUERY query = nullptr;
  winemu::PDH_STATUS status = winemu::PdhOpenQueryW(nullptr, 0, &query);
  if (status != winemu::ERROR_SUCCESS) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kPlatformUnit, kStatusFailureInAnExternalSoftwareComponent, status);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  NimboStatus result = kStatusFailureInAnExternalSoftwareComponent;
  winemu::PDH_HCOUNTER counter = nullptr;
  std::vector<uint8_t> buffer;
  winemu::DWORD size = 0;
  winemu::DWORD count = 0;
  status = winemu::PdhAddEnglishCounterW(query, u"\\Process(*)\\ID Process", 0, &counter);
  if (status == winemu::ERROR_SUCCESS) status = winemu::PdhCollectQueryData(query);
  if (status == winemu::ERROR_SUCCESS) {
    // The instance list can grow between the calls, so the buffer gets some
    // room beyond what the system asked for, a bounded number of times.
    status = winemu::PdhGetRawCounterArrayW(counter, &size, &count, nullptr);
    for (int attempt = 1; status == winemu::PDH_MORE_DATA && attempt < kRawArrayAttempts;
         ++attempt) {
      buffer.assign(static_cast<size_t>(size) + kRawArrayHeadroom, 0);
      size = static_cast<winemu::DWORD>(buffer.size());
      status = winemu::PdhGetRawCounterArrayW(
          counter, &size, &count, reinterpret_cast<winemu::PDH_RAW_COUNTER_ITEM_W*>(buffer.data()));
    }
  }
  if (status != winemu::ERROR_SUCCESS) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kPlatformUnit, kStatusFailureInAnExternalSoftwareComponent, status);
  } else {
    result = kStatusNotFound;
    const auto* items = reinterpret_cast<const winemu::PDH_RAW_COUNTER_ITEM_W*>(buffer.data());
    const int64_t own_pid = winemu::GetCurrentProcessId();
    for (winemu::DWORD i = 0; i < count; ++i) {
      if (items[i].RawValue.CStatus == winemu::PDH_CSTATUS_VALID_DATA &&
          items[i].RawValue.FirstValue == own_pid) {
        out = winemu::Format(u"\\Process(%ls)", items[i].szName);
        result = kStatusSuccess;
        break;
      }
    }
    if (result != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kPlatformUnit, result);
  }
  (void)winemu::PdhCloseQuery(query);
  return result;
}

NimboStatus OpenQuery(PerformanceMonitor& monitor) {
  Mutex::LockGuard hold(monitor.lock);
  NimboStatus status = kStatusSuccess;
  WString instance;
  if (monitor.query != nullptr) {
    status = kStatusUnexpectedFailure;
    TK_UNIT_TRACE_CLEANUP(kPlatformUnit, status);
  } else if (const winemu::PDH_STATUS opened = winemu::PdhOpenQueryW(nullptr, 0, &monitor.query);
             opened != winemu::ERROR_SUCCESS) {
    monitor.query = nullptr;
    status = kStatusFailureInAnExternalSoftwareComponent;
    TK_UNIT_TRACE_SYSTEM_ERROR(kPlatformUnit, status, opened);
  } else if ((status = GetProcessInstancePath(instance)) != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kPlatformUnit, status);
  } else {
    for (const CounterDefinition& definition : kCounters) {
      auto counter = std::make_shared<PerfCounter>();
      counter->path = winemu::Format(u"%ls\\%ls", instance.c_str(), definition.name);
      monitor.counters[definition.key] = counter;
    }
    for (auto& [key, counter] : monitor.counters) {
      TK_UNIT_LOG(kPlatformUnit, kLogDebug, "Adding performance counter: %ls",
                  counter->path.c_str());
      winemu::PDH_HCOUNTER handle = nullptr;
      const winemu::PDH_STATUS added =
          winemu::PdhAddEnglishCounterW(monitor.query, counter->path.c_str(), 0, &handle);
      if (added != winemu::ERROR_SUCCESS) {
        status = kStatusInvalidPerformanceCounter;
        TK_UNIT_TRACE_SYSTEM_ERROR(kPlatformUnit, status, added);
        break;
      }
      counter->handle = handle;
    }
  }
  if (status != kStatusSuccess) DropQuery(monitor);
  return status;
}

void RecordSample(PerformanceMonitor& monitor) {
  PerformanceMetrics& m = monitor.metrics;
  const double processor = ReadDouble(monitor, kCounterProcessorTime);
  const double user = ReadDouble(monitor, kCounterUserTime);
  const double privileged = ReadDouble(monitor, kCounterPrivilegedTime);
  const int64_t working_set = ReadLarge(monitor, kCounterWorkingSet);
  const int64_t working_set_private = ReadLarge(monitor, kCounterWorkingSetPrivate);
  const int64_t working_set_peak = ReadLarge(monitor, kCounterWorkingSetPeak);
  const int64_t private_bytes = ReadLarge(monitor, kCounterPrivateBytes);
  const int64_t virtual_bytes = ReadLarge(monitor, kCounterVirtualBytes);
  const int64_t virtual_bytes_peak = ReadLarge(monitor, kCounterVirtualBytesPeak);
  const int64_t pool_paged = ReadLarge(monitor, kCounterPoolPagedBytes);
  const int64_t pool_nonpaged = ReadLarge(monitor, kCounterPoolNonPagedBytes);
  const int32_t handles = ReadLong(monitor, kCounterHandleCount);
  (void)TrackingInfo::AddSample(m.cpu, processor, privileged, user);
  m.working_set.Update(static_cast<double>(working_set));
  m.working_set_private.Update(static_cast<double>(working_set_private));
  m.private_bytes.Update(static_cast<double>(private_bytes));
  m.virtual_bytes.Update(static_cast<double>(virtual_bytes));
  m.pool_paged_bytes.Update(static_cast<double>(pool_paged));
  m.pool_nonpaged_bytes.Update(static_cast<double>(pool_nonpaged));
  m.handle_count.Update(static_cast<double>(handles));
  m.working_set_peak = working_set_peak;
  m.virtual_bytes_peak = virtual_bytes_peak;
}

NimboStatus TakeSample(PerformanceMonitor* monitor) {
  if (monitor == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kPlatformUnit, kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Mutex::LockGuard hold(monitor->lock);
  if (monitor->query == nullptr) {
    monitor->valid = false;
    TK_UNIT_TRACE_CLEANUP(kPlatformUnit, kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  CollectOrWarn(*monitor, true);
  return kStatusSuccess;
}

}  // namespace PlatformPerfmon

namespace Perfmon {

PerformanceMonitor& Instance() {
  static PerformanceMonitor monitor;
  return monitor;
}

NimboStatus Start(PerformanceMonitor& monitor) {
  if (monitor.IsStarted()) {
    TK_UNIT_TRACE_CLEANUP(kPerfmonUnit, kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  NimboStatus status = PlatformPerfmon::OpenQuery(monitor);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kPerfmonUnit, status);
    return status;
  }
  {
    // The first collection only sets the baseline of the rate counters.
    Mutex::LockGuard hold(monitor.lock);
    CollectOrWarn(monitor, false);
  }
  monitor.lastResult = kStatusSuccess;
  const uint32_t seconds = monitor.interval.load();
  if (seconds != 0) {
    SharedTimer::TaskId task = 0;
    PerformanceMonitor* sampled = &monitor;
    status = SharedTimer::Process().Add(
        "PerformanceMonitor", seconds * 1000u,
        [sampled] { sampled->lastResult = PlatformPerfmon::TakeSample(sampled); }, &task);
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kPerfmonUnit, status);
      return status;
    }
    monitor.task.store(task);
  }
  monitor.started = true;
  TK_UNIT_LOG(kPerfmonUnit, kLogInfo, "Performance monitor started successfully");
  return kStatusSuccess;
}

NimboStatus Stop(PerformanceMonitor& monitor) {
  if (!monitor.started.exchange(false)) return kStatusInvalidOrUnpermittedStateEncountered;
  // Waits for a sample in progress.
  const SharedTimer::TaskId task = monitor.task.exchange(0);
  if (task != 0) SharedTimer::Process().Remove(task);
  monitor.valid = false;
  const NimboStatus result = static_cast<NimboStatus>(monitor.lastResult.load());
  TK_UNIT_LOG(kPlatformUnit, kLogInfo,
              "Performance monitor worker thread shut down, result = %d %s",
              static_cast<int>(result), NimboStatusToString(result));
  TK_UNIT_LOG(kPerfmonUnit, kLogInfo, "Performance monitor stopped successfully");
  return kStatusSuccess;
}

void StopAndReset(PerformanceMonitor& monitor) {
  (void)Stop(monitor);
  Mutex::LockGuard hold(monitor.lock);
  DropQuery(monitor);
  monitor.metrics.Reset();
}

}  // namespace Perfmon
