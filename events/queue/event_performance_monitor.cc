#include "events/queue/event_performance_monitor.h"

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/process_event.h"
#include "events/state/events_plugin_state.h"

namespace EventPerformanceMonitor {
namespace {

constexpr char kUnit[] = "EventPerformanceMonitor";

constexpr const char* kTypeNames[kPerformanceTypeCount] = {
    "malware",
    "authentication_events",
    "registry_events",
    "network_events",
    "process_events",
    "dns_events",
    "library_load_events",
    "file_events",
    "cred_access_events",
    "ransomware",
    "threat_intelligence_events",
    "win32k_events",
    "wmi_events",
    "volume_device_events",
    "process_injection",
    "memory_scan",
    "behavior_protection",
    "diagnostic_behavior_protection",
    "tcpip_events",
    "attack_surface_events",
    "amsi_events",
    "ldap_client_events",
    "kernel_api_events",
    "winhttp_events",
    "wininet_events",
    "pipe_events",
    "firewall_anti_tamper",
    "event_tracing_events",
    "threadpool_events",
    "kernel_process_events",
};

bool ValidType(EventPerformanceType type) { return type >= 0 && type < kPerformanceTypeCount; }

// Pauses `from` and resumes `to`: the one switch of both queue-wait calls.
NimboStatus Switch(TimeLib::Stopwatch& from, TimeLib::Stopwatch& to) {
  NimboStatus result = kStatusSuccess;
  const NimboStatus paused = from.Pause();
  if (paused != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, paused);
    result = paused;
  }
  const NimboStatus resumed = to.Resume();
  if (resumed != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, resumed);
    result = resumed;
  }
  return result;
}

// The release of a measurement's last owner.
void Release(Measurement* measurement) {
  if (!measurement->IsFinished() && !GlobalStop.IsStopRequested()) {
    measurement->Finish();
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  }
  delete measurement;
}

}  // namespace

const char* TypeToName(EventPerformanceType type) {
  if (!ValidType(type)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "TypeToName(EventPerformanceType:%d) = invalid", type);
    return "invalid";
  }
  return kTypeNames[type];
}

NimboStatus ExecutablePerformance::Add(EventPerformanceType type, DaySlot pair) {
  if (!ValidType(type)) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Mutex::SrwExclusiveGuard hold(lock_);
  overall_[0].processingMs += pair.processingMs;
  overall_[0].queueWaitMs += pair.queueWaitMs;
  kinds_[type][0].processingMs += pair.processingMs;
  kinds_[type][0].queueWaitMs += pair.queueWaitMs;
  return kStatusSuccess;
}

void ExecutablePerformance::RotateDays() {
  const auto rotate = [](WeekSlots& days) {
    for (size_t day = days.size() - 1; day > 0; --day) days[day] = days[day - 1];
    days[0] = DaySlot{};
  };
  Mutex::SrwExclusiveGuard hold(lock_);
  for (WeekSlots& days : kinds_) rotate(days);
  rotate(overall_);
}

WeekSlots ExecutablePerformance::Kind(EventPerformanceType type) const {
  if (!ValidType(type)) return WeekSlots{};
  Mutex::SrwSharedGuard hold(lock_);
  return kinds_[type];
}

WeekSlots ExecutablePerformance::Overall() const {
  Mutex::SrwSharedGuard hold(lock_);
  return overall_;
}

ExecutableRef ExecutableCache::GetOrInsert(const std::string& name) {
  Mutex::LockGuard hold(lock_);
  ExecutableRef found;
  if (GetLocked(name, found, true) == kStatusSuccess && found != nullptr) return found;
  auto created = std::make_shared<ExecutablePerformance>(name);
  // A failed store is traced by the cache; the record is still updated.
  (void)PutLocked(name, created, nullptr);
  return created;
}

std::vector<ExecutableRef> ExecutableCache::Records() const {
  Mutex::LockGuard hold(lock_);
  std::vector<ExecutableRef> records;
  records.reserve(list_.size());
  for (const auto& entry : list_) {
    if (entry.second != nullptr) records.push_back(entry.second);
  }
  return records;
}

ExecutableCache& ExecutableTable() {
  static ExecutableCache* const table = new ExecutableCache();
  return *table;
}

NimboStatus Measurement::BeginQueueWait() {
  Mutex::SrwExclusiveGuard hold(lock);
  return Switch(processing, queueWait);
}

NimboStatus Measurement::EndQueueWait() {
  Mutex::SrwExclusiveGuard hold(lock);
  return Switch(queueWait, processing);
}

void Measurement::Finish() {
  Mutex::SrwExclusiveGuard hold(lock);
  if (finished) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return;
  }
  // Only the running one stops; a paused one keeps its time.
  if (queueWait.state == TimeLib::Stopwatch::kRunning) (void)queueWait.Stop();
  if (processing.state == TimeLib::Stopwatch::kRunning) (void)processing.Stop();
  finished = true;
  const DaySlot pair{processing.ElapsedMilliseconds(), queueWait.ElapsedMilliseconds()};
  (void)RecordMeasurement(ExecutableTable(), sourceId, *this, pair);
}

NimboStatus Measurement::SetProcessName(WStringView name) {
  if (name.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  std::string utf8;
  if (StringLib::WideToUtf8(name, utf8) != kStatusSuccess) utf8.clear();
  Mutex::SrwExclusiveGuard hold(lock);
  processName = std::move(utf8);
  return kStatusSuccess;
}

NimboStatus Measurement::SetProcessFromPid(uint64_t pid) {
  if (pid == 0) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (!GetProcessName().empty()) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Events::QueueCacheSteps* const cache = Events::PluginState().processCache.get();
  if (cache == nullptr) return kStatusSuccess;
  Events::CachedProcess cached;
  if (cache->GetProcess(static_cast<uint32_t>(pid), Events::kLookupLiveAndRetired, cached) !=
          kStatusSuccess ||
      cached == nullptr) {
    return kStatusSuccess;
  }
  std::string name;
  if (cached->HasProcessPath()) {
    (void)StringLib::WideToUtf8(cached->GetProcessPath(), name);
  } else if (cached->HasProcessName()) {
    (void)StringLib::WideToUtf8(cached->GetProcessName(), name);
  }
  if (!name.empty()) {
    Mutex::SrwExclusiveGuard hold(lock);
    processName = std::move(name);
  }
  return kStatusSuccess;
}

std::string Measurement::GetProcessName() const {
  Mutex::SrwSharedGuard hold(lock);
  return processName;
}

bool Measurement::IsFinished() const {
  Mutex::SrwSharedGuard hold(lock);
  return finished;
}

DaySlot Measurement::Elapsed() const {
  Mutex::SrwSharedGuard hold(lock);
  return DaySlot{processing.ElapsedMilliseconds(), queueWait.ElapsedMilliseconds()};
}

MeasurementRef StartMeasurement(EventPerformanceType sourceId, std::string processName) {
  auto* measurement = new Measurement();
  measurement->processName = std::move(processName);
  measurement->sourceId = sourceId;
  measurement->processing.Start();
  measurement->queueWait.Start();
  (void)measurement->queueWait.Pause();
  if (sourceId == -1) TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return MeasurementRef(measurement, &Release);
}

MeasurementRef StartMeasurementForPid(EventPerformanceType sourceId, uint32_t pid) {
  MeasurementRef measurement = StartMeasurement(sourceId, std::string());
  (void)measurement->SetProcessFromPid(pid);  // attribution is best effort
  return measurement;
}

NimboStatus RecordMeasurement(ExecutableCache& table, EventPerformanceType sourceId,
                              const Measurement& measurement, DaySlot pair) {
  // Refused before the table is touched: a kind outside the blocks has no
  // counters to add to.
  if (!ValidType(sourceId)) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // The caller may hold the measurement's lock (Finish): read the name
  // without taking it again.
  const std::string& name = measurement.processName;
  const ExecutableRef record = table.GetOrInsert(name.empty() ? std::string("unknown") : name);
  return record->Add(sourceId, pair);
}

void AddWeekTotals(Quorvel::QuorvelMap& document, const std::string& name, const WeekSlots& days,
                   bool always) {
  uint64_t processing = 0;
  uint64_t queueWait = 0;
  for (const DaySlot& day : days) {
    processing += day.processingMs;
    queueWait += day.queueWaitMs;
  }
  if (processing == 0 && queueWait == 0 && !always) return;
  Quorvel::QuorvelMap totals;
  if (document.GetOrAddMap(name, totals) != kStatusSuccess) return;
  (void)totals.SetU64("week_ms", processing);
  (void)totals.SetU64("week_idle_ms", queueWait);
}

}  // namespace EventPerformanceMonitor
