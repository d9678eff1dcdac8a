#include "events/queue/event_performance_monitor.h"

#include <algorithm>
#include <atomic>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/process_event.h"
#include "events/state/events_plugin_state.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "platform/security/signature_info.h"
#include "winemu/base/clock.h"

namespace EventPerformanceMonitor {
namespace {

// The name a measurement's time is recorded under: its process's, else
// "unknown". A reference, so that a record's look-up copies no name.
const std::string& NameOrUnknown(const std::string& name) {
  static const std::string* const kUnknown = new std::string("unknown");
  return name.empty() ? *kUnknown : name;
}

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

NimboStatus ExecutablePerformance::AddMicroseconds(EventPerformanceType type,
                                                   uint64_t processing_us, uint64_t queue_wait_us) {
  if (!ValidType(type)) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const auto carry = [](std::array<uint64_t, 2>& carried, DaySlot& day, uint64_t processing,
                        uint64_t wait) {
    carried[0] += processing;
    carried[1] += wait;
    day.processingMs += carried[0] / 1000;
    day.queueWaitMs += carried[1] / 1000;
    carried[0] %= 1000;
    carried[1] %= 1000;
  };
  Mutex::SrwExclusiveGuard hold(lock_);
  carry(carriedUs_[kPerformanceTypeCount], overall_[0], processing_us, queue_wait_us);
  carry(carriedUs_[type], kinds_[type][0], processing_us, queue_wait_us);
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

void ExecutablePerformance::Blocks(std::array<WeekSlots, kPerformanceTypeCount>& kinds,
                                   WeekSlots& overall) const {
  Mutex::SrwSharedGuard hold(lock_);
  kinds = kinds_;
  overall = overall_;
}

std::vector<CodeSignatureEntry> ExecutablePerformance::Signatures() const {
  Mutex::SrwSharedGuard hold(lock_);
  return signatures_;
}

void ExecutablePerformance::SetSignatures(std::vector<CodeSignatureEntry> signatures) {
  Mutex::SrwExclusiveGuard hold(lock_);
  signatures_ = std::move(signatures);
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
  // Most events take well under a millisecond: recorded in microseconds, so
  // their time adds up rather than each counting 0. A kind outside the
  // blocks is traced there and adds nothing.
  (void)RecordMeasurement(ExecutableTable(), sourceId, *this, processing.ElapsedMicroseconds(),
                          queueWait.ElapsedMicroseconds());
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
  std::string name = CachedProcessName(pid);
  if (!name.empty()) {
    Mutex::SrwExclusiveGuard hold(lock);
    processName = std::move(name);
  }
  return kStatusSuccess;
}

std::string CachedProcessName(uint64_t pid) {
  std::string name;
  if (pid == 0) return name;
  Events::QueueCacheSteps* const cache = Events::PluginState().processCache.get();
  if (cache == nullptr) return name;
  Events::CachedProcess cached;
  if (cache->GetProcess(static_cast<uint32_t>(pid), Events::kLookupLiveAndRetired, cached) !=
          kStatusSuccess ||
      cached == nullptr) {
    return name;
  }
  if (cached->HasProcessPath()) {
    (void)StringLib::WideToUtf8(cached->GetProcessPath(), name);
  } else if (cached->HasProcessName()) {
    (void)StringLib::WideToUtf8(cached->GetProcessName(), name);
  }
  return name;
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

MeasurementRef StartMeasurement(EventPerformanceType source_id, std::string process_name) {
  auto* measurement = new Measurement();
  measurement->processName = std::move(process_name);
  measurement->sourceId = source_id;
  measurement->processing.Start();
  measurement->queueWait.Start();
  (void)measurement->queueWait.Pause();
  if (source_id == -1) TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
  return MeasurementRef(measurement, &Release);
}

MeasurementRef StartMeasurementForPid(EventPerformanceType source_id, uint32_t pid) {
  MeasurementRef measurement = StartMeasurement(source_id, std::string());
  (void)measurement->SetProcessFromPid(pid);  // attribution is best effort
  return measurement;
}

NimboStatus RecordMeasurement(ExecutableCache& table, EventPerformanceType source_id,
                              const Measurement& measurement, uint64_t processing_us,
                              uint64_t queue_wait_us) {
  // Refused before the table is touched: a kind outside the blocks has no
  // counters to add to.
  if (!ValidType(source_id)) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // The caller may hold the measurement's lock (Finish): read the name
  // without taking it again.
  const ExecutableRef record = table.GetOrInsert(NameOrUnknown(measurement.processName));
  return record->AddMicroseconds(source_id, processing_us, queue_wait_us);
}

void AddWeekTotals(Quorvel::QuorvelMap& document, const std::string& name, const WeekSlots& days,
                   bool always) {
  uint64_t processing = 0;
  uint64_t queue_wait = 0;
  for (const DaySlot& day : days) {
    processing += day.processingMs;
    queue_wait += day.queueWaitMs;
  }
  if (processing == 0 && queue_wait == 0 && !always) return;
  Quorvel::QuorvelMap totals;
  if (document.GetOrAddMap(name, totals) != kStatusSuccess) return;
  (void)totals.SetU64("week_ms", processing);
  (void)totals.SetU64("week_idle_ms", queue_wait);
}

}  // namespace EventPerformanceMonitor

namespace SignatureInfoLib {
bool IsSignerTrusted(const SignatureEntry& entry) {
  return entry.hasSigner && entry.statusName == WString(kSignatureTrustedStatusName);
}
}  // namespace SignatureInfoLib

namespace SystemImpact {
namespace {

constexpr uint64_t kDayMs = 86400000;
constexpr size_t kReportedRecords = 20;

std::atomic<SignatureLookup> g_signature_lookup{nullptr};
std::atomic<uint64_t> g_last_rollover_tick{0};

uint64_t WeekProcessing(const EventPerformanceMonitor::WeekSlots& days) {
  uint64_t sum = 0;
  for (const EventPerformanceMonitor::DaySlot& day : days) sum += day.processingMs;
  return sum;
}

}  // namespace

SignatureLookup SetSignatureLookup(SignatureLookup lookup) {
  return g_signature_lookup.exchange(lookup, std::memory_order_acq_rel);
}

NimboStatus FileObjectSignature(const WString& path, SignatureInfo& out) {
  std::shared_ptr<FileObject> file;
  TK_RETURN_IF_ERROR(FileObjectInMemoryCache::GetFileObject(path, file, 0));
  FileInformation information;
  TK_RETURN_IF_ERROR(file->GetInformation(FileInfoKinds::Signature, information, false));
  if (!information.signature.has_value()) return kStatusNotFound;
  out = std::move(*information.signature);
  return kStatusSuccess;
}

void RollOverDay(void* /*context*/) {
  const uint64_t now = winemu::GetTickCount64();
  if (now < g_last_rollover_tick.load(std::memory_order_acquire) + kDayMs) return;
  g_last_rollover_tick.store(winemu::GetTickCount64(), std::memory_order_release);
  for (const EventPerformanceMonitor::ExecutableRef& record :
       EventPerformanceMonitor::ExecutableTable().Records()) {
    record->RotateDays();
  }
}

void ResetStore() {
  g_last_rollover_tick.store(0, std::memory_order_release);
  EventPerformanceMonitor::ExecutableTable().Clear();
}

NimboStatus LoadCodeSignatures(const std::string& path,
                               std::vector<EventPerformanceMonitor::CodeSignatureEntry>& list) {
  list.clear();
  SignatureInfo info;
  const SignatureLookup lookup = g_signature_lookup.load(std::memory_order_acquire);
  WString wide;
  if (lookup != nullptr && StringLib::Utf8ToWide(path, wide) == kStatusSuccess) {
    SignatureInfo found;
    if (lookup(wide, found) == kStatusSuccess) info = std::move(found);
  }
  if (info.signatures.empty()) {
    EventPerformanceMonitor::CodeSignatureEntry entry;
    if (!info.statusText.empty()) (void)StringLib::WideToUtf8(info.statusText, entry.status);
    list.push_back(std::move(entry));
    return kStatusSuccess;
  }
  for (const SignatureEntry& signer : info.signatures) {
    EventPerformanceMonitor::CodeSignatureEntry entry;
    entry.exists = signer.hasSigner && !signer.signer.subjectName.empty();
    entry.trusted = SignatureInfoLib::IsSignerTrusted(signer);
    (void)StringLib::WideToUtf8(signer.signer.subjectName, entry.subjectName);
    (void)StringLib::WideToUtf8(signer.statusName, entry.status);
    list.push_back(std::move(entry));
  }
  return kStatusSuccess;
}

NimboStatus AddToMetrics(EventPerformanceMonitor::ExecutableCache& table,
                         Quorvel::QuorvelMap& metrics) {
  (void)metrics.Remove("system_impact");
  (void)metrics.EnsureVector("system_impact");
  struct Ranked {
    EventPerformanceMonitor::ExecutableRef record;
    uint64_t week = 0;
  };
  std::vector<Ranked> ranked;
  for (EventPerformanceMonitor::ExecutableRef& record : table.Records()) {
    const uint64_t week = WeekProcessing(record->Overall());
    ranked.push_back(Ranked{std::move(record), week});
  }
  const size_t shown = std::min(kReportedRecords, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown),
                    ranked.end(), [](const Ranked& a, const Ranked& b) { return a.week > b.week; });
  for (size_t i = 0; i < shown; ++i) {
    EventPerformanceMonitor::ExecutablePerformance& record = *ranked[i].record;
    std::vector<EventPerformanceMonitor::CodeSignatureEntry> signatures = record.Signatures();
    if (signatures.empty()) {
      (void)LoadCodeSignatures(record.name(), signatures);
      record.SetSignatures(signatures);
    }
    Quorvel::QuorvelMap entry;
    Quorvel::QuorvelMap process;
    (void)process.SetString("executable", record.name());
    for (const EventPerformanceMonitor::CodeSignatureEntry& signature : signatures) {
      Quorvel::QuorvelMap item;
      (void)item.SetBool("exists", signature.exists);
      if (signature.exists) {
        (void)item.SetString("subject_name", signature.subjectName);
        (void)item.SetBool("trusted", signature.trusted);
        (void)item.SetString("status", signature.status);
      } else if (!signature.status.empty()) {
        (void)item.SetString("status", signature.status);
      }
      (void)process.AppendMap("code_signature", item);
    }
    (void)entry.SetMap("process", process);
    std::array<EventPerformanceMonitor::WeekSlots, EventPerformanceMonitor::kPerformanceTypeCount>
        kinds{};
    EventPerformanceMonitor::WeekSlots overall{};
    record.Blocks(kinds, overall);
    for (int32_t type = 0; type < EventPerformanceMonitor::kPerformanceTypeCount; ++type) {
      EventPerformanceMonitor::AddWeekTotals(entry, EventPerformanceMonitor::TypeToName(type),
                                             kinds[static_cast<size_t>(type)], false);
    }
    EventPerformanceMonitor::AddWeekTotals(entry, "overall", overall, true);
    (void)metrics.AppendMap("system_impact", entry);
  }
  return kStatusSuccess;
}

}  // namespace SystemImpact
