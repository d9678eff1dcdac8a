/*
 * Builds the metrics document group by group: each Add function finds "Vodazere" > "metrics" for
 * itself, reads its owner's figures and writes them below it, so a group can be built alone or as
 * part of the whole. BuildMetricsDocument sets the header fields first and then runs the groups in
 * turn, while BuildLocalMetricsDocument reuses two of them. The groups return nothing: one that
 * fails gives up its own part and the next still runs. The rules engine's figures come through an
 * installed shared pointer, which a group takes once and holds while it reads, so they can be
 * replaced during a build.
 */
#include "host/metrics/metrics_document.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <utility>

#include "core/diagnostics/memory_scan_counts.h"
#include "core/diagnostics/performance_monitor.h"
#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "core/sync/thread.h"
#include "core/time/platform_time.h"
#include "document/text/text_conversion.h"
#include "driverlink/completion_port.h"
#include "driverlink/device_control.h"
#include "events/cache/process_cache.h"
#include "events/queue/event_performance_monitor.h"
#include "host/impact/impact_monitor.h"
#include "host/metadata/metadata_feature.h"
#include "host/metrics/document_volume_monitor.h"
#include "host/metrics/reputation_service_monitor.h"
#include "platform/generic_utils.h"
#include "platform/volume/volume_list.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/policy_lists.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/event_fields.h"
#include "rules/common_schema/internal/map_path.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volume_info.h"

namespace MetadataThread {
namespace {

// Lifetimes up to and including this many milliseconds are too short for a ratio: AddThreads
// leaves the mean out and AddMaliciousBehaviorRules writes 0. The same test keeps both from
// dividing by zero. 5000 still counts as short, 5001 does not.
constexpr uint64_t kShortLifeMs = 5000;

// Allocated on first use and never deleted, so a thread still running while the process exits does
// not meet a destroyed holder. The language makes the first initialisation of the static happen
// once, even with several callers.
Mutex::Installed<RulesEngineFigures>& Figures() {
  static auto* const installed = new Mutex::Installed<RulesEngineFigures>();
  return *installed;
}

// The returned pointer shares ownership: the figures live until the group that took them is done,
// even if UseRulesEngineFigures replaces them meanwhile.
std::shared_ptr<RulesEngineFigures> EngineFigures() { return Figures().Get(); }
std::atomic<bool> g_drive_logged{false};

// "Vodazere" > "metrics" of the document (created when absent).
bool Metrics(Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& metrics) {
  // The maps obtained here refer to the document's own content: callers write into `metrics` or a
  // map below it and never store it back.
  Quorvel::QuorvelMap vodazere;
  NimboStatus status = document.GetOrAddMap("Vodazere", vodazere);
  if (status == kStatusSuccess) status = vodazere.GetOrAddMap("metrics", metrics);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  return true;
}

// Reaches the nested map under `keys` for writing. It reports failure only by its result and
// traces nothing itself, so callers simply leave their group out.
bool Path(Quorvel::QuorvelMap& from, std::initializer_list<const char*> keys,
          Quorvel::QuorvelMap& out) {
  return Orx::internal::WalkMaps(from, keys, out) == kStatusSuccess;
}

// On the same scale as winemu::GetTickCount64(), from which the callers subtract it; a start tick
// taken from another clock would spoil every uptime.
uint64_t StartTick() { return Agent::State().startTick.Get(); }

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Compares byte by byte, so "C:\" equals "c:\". The casts are needed because std::tolower is
  // undefined for negative values other than EOF, which bytes of multi-byte UTF-8 characters
  // become where char is signed.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "yyyy-MM-dd HH:mm:ssZ" of a FILETIME in UTC.
NimboStatus FormatFileTime(uint64_t file_time, std::string& out) {
  // An earlier time would wrap in the unsigned subtraction below and come out as a date far in the
  // future. FILETIME counts units of 100 ns, ten million to the second: the epoch plus 15,000,000
  // gives 1 second, written "1970-01-01 00:00:01Z".
  if (file_time < winemu::kFileTimeUnixEpoch) return TK_FAIL(kStatusExternalFailure);
  const time_t seconds =
      static_cast<time_t>((file_time - winemu::kFileTimeUnixEpoch) / 10000000ULL);
  tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would share one buffer between threads.
  if (gmtime_r(&seconds, &parts) == nullptr) return TK_FAIL(kStatusExternalFailure);
  char text[32];
  const size_t written = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &parts);
  // strftime returns 0 when the text does not fit, and the buffer's content is then undefined, so
  // it must not reach `out`.
  if (written == 0) return TK_FAIL(kStatusExternalFailure);
  out.assign(text, written);
  return kStatusSuccess;
}

}  // namespace

std::shared_ptr<RulesEngineFigures> UseRulesEngineFigures(
    std::shared_ptr<RulesEngineFigures> figures) {
  return Figures().Use(std::move(figures));
}

void AddUptime(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap uptime;
  if (!Metrics(document, metrics) || !Path(metrics, {"uptime"}, uptime)) return;
  // One reading serves both values, so they belong to the same moment. Both are cut to whole
  // seconds: at tick 125,900 with a start at 5,000, "system" is 125 and "endpoint" is 120.
  const uint64_t now = winemu::GetTickCount64();
  (void)uptime.SetU64("system", now / 1000);
  (void)uptime.SetU64("endpoint", (now - StartTick()) / 1000);
}

void AddThreads(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  if (!Metrics(document, metrics)) return;
  ThreadSnapshot snapshot;
  const NimboStatus status = ThreadRegistry::Snapshot(&snapshot);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  struct Entry {
    std::string name;
    bool hasMean = false;
    double mean = 0;
  };
  std::vector<Entry> entries;
  const uint64_t now = winemu::GetTickCount64();
  // The snapshot holds shared pointers, which keep each ThreadInfo alive through the loop even if
  // its thread ends meanwhile.
  for (const std::shared_ptr<ThreadInfo>& info : snapshot.threads) {
    const ThreadStatistics& stats = info->statistics;
    // An end tick of 0 marks a thread that is still running; its lifetime is counted up to `now`,
    // the same reading for all of them.
    const uint64_t end = stats.endTick != 0 ? stats.endTick : now;
    const uint64_t lifetime = end - stats.startTick;
    Entry entry{info->name};
    if (lifetime > kShortLifeMs) {
      // User and kernel nanoseconds are added before the division, so their fractions are not cut
      // separately. With 1 s 600 ms of user and 700 ms of kernel time this gives 1000 + 1300 =
      // 2300 ms; over a lifetime of 10,000 ms the mean is 23.0, where 100 is one processor fully
      // used.
      const uint64_t ms =
          static_cast<uint64_t>(stats.userTime.tv_sec + stats.kernelTime.tv_sec) * 1000 +
          static_cast<uint64_t>(stats.userTime.tv_nsec + stats.kernelTime.tv_nsec) / 1000000;
      entry.hasMean = true;
      entry.mean = static_cast<double>(ms) * 100.0 / static_cast<double>(lifetime);
    }
    entries.push_back(std::move(entry));
  }
  // Two entries without a mean must compare as equal, which the final condition ensures; std::sort
  // needs a strict ordering. As std::sort is not stable, the order among equal entries is
  // unspecified.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.hasMean != b.hasMean) return a.hasMean;
    return a.hasMean && a.mean > b.mean;
  });
  for (const Entry& entry : entries) {
    Quorvel::QuorvelMap map;
    (void)map.SetString("name", entry.name);
    // A thread too young for a mean gets no "cpu" map at all, so a reader can tell it from an idle
    // one, whose mean is 0.
    if (entry.hasMean) {
      Quorvel::QuorvelMap cpu;
      (void)cpu.SetDouble("mean", entry.mean);
      (void)map.SetMap("cpu", cpu);
    }
    (void)metrics.AppendMap("threads", map);
  }
}

void AddCpuAndMemory(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap cpu;
  Quorvel::QuorvelMap memory;
  // Both paths are made before the monitor is asked, so "cpu" and "memory" are in the document
  // even while it has no figures yet.
  if (!Metrics(document, metrics) || !Path(metrics, {"cpu", "endpoint"}, cpu) ||
      !Path(metrics, {"memory", "endpoint", "private"}, memory)) {
    return;
  }
  PerformanceMonitor& monitor = Perfmon::Instance();
  if (!monitor.valid.load()) {
    TK_UNIT_LOG("Perfmon", kLogInfo, "Performance monitor is not queryable yet");
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return;
  }
  const RunningStatisticValues processor = monitor.metrics.cpu.processor.Snapshot();
  const RunningStatisticValues private_bytes = monitor.metrics.private_bytes.Snapshot();
  // Dividing by the processor count turns a load summed over the processors into a share of the
  // whole machine: 200 on 8 processors is written as 25. A count still at 0 is taken as 1 to avoid
  // dividing by zero.
  uint32_t processors = monitor.metrics.cpu.processor_count.load();
  if (processors == 0) processors = 1;
  (void)cpu.SetDouble("mean", processor.mean / processors);
  (void)cpu.SetDouble("latest", processor.last / processors);
  Quorvel::QuorvelMap histogram;
  // "counts" and "values" are parallel lists: the entry at index i of one belongs to index i of
  // the other, and both must be appended in the same pass. The values run 5, 10, 15 and so on.
  for (size_t i = 0; i < TrackingInfo::kHistogramBuckets; ++i) {
    (void)histogram.AppendU64("counts", monitor.metrics.cpu.histogram[i].load());
    (void)histogram.AppendU64("values", 5 * i + 5);
  }
  (void)cpu.SetMap("histogram", histogram);
  (void)memory.SetU64("mean", static_cast<uint64_t>(private_bytes.mean));
  (void)memory.SetU64("latest", static_cast<uint64_t>(private_bytes.last));
}

void AddDisks(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  if (!Metrics(document, metrics)) return;
  // Stays empty when the module path, its volume or the conversion fails; the volumes are then
  // still listed, with none marked as the agent's.
  std::string agent_volume;
  WString module;
  if (GenericUtils::GetModulePath(module) == kStatusSuccess) {
    // The buffer holds one unit more than the call is told, so the last one stays zero and the
    // length taken below always finds an end.
    std::u16string root(1024, u'\0');
    if (winemu::GetVolumePathNameW(module.c_str(), root.data(), 1023)) {
      // Cuts the unused zeros off; left in, they would become part of the string and it would
      // never equal a mount path.
      root.resize(std::char_traits<char16_t>::length(root.c_str()));
      if (StringLib::WideToUtf8(root, agent_volume) != kStatusSuccess) agent_volume.clear();
    }
  }
  std::vector<VolumeRecord> volumes;
  const NimboStatus listed = SystemLib::EnumerateDosDeviceMappings(&volumes);
  if (listed != kStatusSuccess) {
    TK_TRACE_CLEANUP(listed);
    return;
  }
  for (const VolumeRecord& volume : volumes) {
    Quorvel::QuorvelMap map;
    (void)map.SetString("mount", volume.mountPath);
    (void)map.SetString("device", volume.devicePath);
    (void)map.SetString("fstype", volume.fileSystem);
    (void)map.SetU64("total", volume.totalBytes);
    (void)map.SetU64("free", volume.freeBytes);
    if (!agent_volume.empty() && EqualIgnoringCase(agent_volume, volume.mountPath)) {
      (void)map.SetBool("endpoint_drive", true);
      // The exchange runs only after SetVodazereDriveOnce has returned true, so a refused call
      // does not use up the single log line.
      if (Metadata::SetVodazereDriveOnce(volume.mountPath) && !g_drive_logged.exchange(true)) {
        TK_LOG(kLogDebug, "Vodazere installed on drive: [%s]", volume.mountPath.c_str());
      }
    }
    // A failed append ends the list, but the volumes appended before it stay in the document.
    const NimboStatus appended = metrics.AppendMap("disks", map);
    if (appended != kStatusSuccess) {
      TK_TRACE_CLEANUP(appended);
      return;
    }
  }
}

void AddSystemImpact(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  if (!Metrics(document, metrics)) return;
  const NimboStatus status =
      SystemImpact::AddToMetrics(EventPerformanceMonitor::ExecutableTable(), metrics);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

void AddQueueMetrics(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  if (!Metrics(document, metrics)) return;
  DriverQueueStatistics kernel{};
  uint32_t returned = 0;
  const NimboStatus asked = KernelComms::GetDriverQueueStatistics(kernel, returned);
  // Without the driver's answer the whole group is left out, the user-side figures included.
  if (asked != kStatusSuccess) {
    TK_TRACE_CLEANUP(asked);
    return;
  }
  // A reply of another length would leave some fields filled and others not, so all kernel figures
  // go back to zero; the group is still written.
  if (returned != sizeof(kernel)) kernel = DriverQueueStatistics{};
  const uint64_t user_size = CompletionPort::AsyncQueueSize();
  const uint64_t user_drops = CompletionPort::DroppedFull();
  std::string drop_time;
  if (kernel.dropped != 0 && kernel.lastDropTime != 0) {
    const NimboStatus formatted = FormatFileTime(kernel.lastDropTime, drop_time);
    if (formatted != kStatusSuccess) {
      TK_TRACE_CLEANUP(formatted);
      return;
    }
  }
  Quorvel::QuorvelMap user_queue;
  Quorvel::QuorvelMap kernel_queue;
  // The maps are created only after the driver request and the time formatting have succeeded, so
  // neither failure leaves an empty "queue_metrics" behind.
  if (!Path(metrics, {"queue_metrics", "user", "async_kernel_event_queue"}, user_queue) ||
      !Path(metrics, {"queue_metrics", "kernel", "send_to_user_queue"}, kernel_queue)) {
    return;
  }
  (void)user_queue.SetU64("size", user_size);
  (void)user_queue.SetU64("drops", user_drops);
  (void)kernel_queue.SetU64("size", kernel.pending);
  (void)kernel_queue.SetU64("drops", kernel.dropped);
  if (!drop_time.empty()) (void)kernel_queue.SetString("last_drop_time_utc", drop_time);
}

void AddRulesEngineQueue(Quorvel::QuorvelMap& document) {
  const std::shared_ptr<RulesEngineFigures> engine = EngineFigures();
  RulesEngineQueue figures;
  // The engine is asked before the document is touched: a refusal leaves no "rules_engine" key
  // rather than an empty one.
  if (engine == nullptr || !engine->QueueFigures(figures)) return;
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap queue;
  if (!Metrics(document, metrics) || !Path(metrics, {"rules_engine", "event_queue"}, queue)) return;
  (void)queue.SetU64("size", figures.size);
  (void)queue.SetU64("capacity", figures.capacity);
  (void)queue.SetU64("drops", figures.drops);
  (void)queue.SetU64("skipped", figures.skipped);
}

void AddMemoryScanQueues(Quorvel::QuorvelMap& document) {
  // A reference to the live counters, not a copy: the two values are read one after the other and
  // may be from slightly different moments.
  const MemoryScanCounts::Counts& counts = MemoryScanCounts::Get();
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap queues;
  if (!Metrics(document, metrics) || !Path(metrics, {"memory_scan", "request_queues"}, queues)) {
    return;
  }
  (void)queues.SetU64("drops", counts.lost.load());
  (void)queues.SetU64("refused_by_design", counts.RefusedByDesign());
}

void AddMaliciousBehaviorRules(Quorvel::QuorvelMap& document) {
  const std::shared_ptr<RulesEngineFigures> engine = EngineFigures();
  std::vector<RuleTime> times;
  if (engine == nullptr || !engine->RuleTimes(times)) return;
  Quorvel::QuorvelMap metrics;
  if (!Metrics(document, metrics)) return;
  const uint64_t uptime = winemu::GetTickCount64() - StartTick();
  for (const RuleTime& rule : times) {
    Quorvel::QuorvelMap map;
    (void)map.SetString("id", rule.id);
    // The nanoseconds are cut to whole milliseconds first, so a rule below 1 ms shows 0. A rule
    // with 1,500,000,000 ns has 1500 ms, which over an uptime of 60,000 ms is 2.5 percent.
    const double percent =
        uptime <= kShortLifeMs
            ? 0.0
            : static_cast<double>(rule.nanoseconds / 1000000) / static_cast<double>(uptime) * 100.0;
    (void)map.SetDouble("endpoint_uptime_percent", percent);
    (void)metrics.AppendMap("malicious_behavior_rules", map);
  }
}

void AddEventFilter(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap filter;
  if (!Metrics(document, metrics) || !Path(metrics, {"event_filter"}, filter)) return;
  (void)filter.SetU64("active_user_count", EventFilterList::GetActiveCount(1));
  (void)filter.SetU64("active_global_count", EventFilterList::GetActiveCount(2));
  // Filled apart and attached only on success, so a failed count leaves the two active counts in
  // place and no half-filled "global".
  Quorvel::QuorvelMap global;
  const NimboStatus counted = EventFilterList::GetGlobalEntryCounts(global);
  if (counted == kStatusSuccess) {
    (void)filter.SetMap("global", global);
  } else {
    TK_TRACE_CLEANUP(counted);
  }
}

void AddExceptionList(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap list;
  if (!Metrics(document, metrics) || !Path(metrics, {"exception_list"}, list)) return;
  Quorvel::QuorvelMap global;
  const NimboStatus counted = Exceptionlist::GetGlobalEntryCounts(global);
  if (counted == kStatusSuccess) {
    (void)list.SetMap("global", global);
  } else {
    TK_TRACE_CLEANUP(counted);
  }
}

void AddEventsCache(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap trusted;
  if (!Metrics(document, metrics) ||
      !Path(metrics, {"events_cache", "trusted_ancestors"}, trusted)) {
    return;
  }
  (void)Events::Cache::ProcessCache::Instance().GetTrustedAncestorStatistics(trusted);
}

void BuildMetricsDocument(Quorvel::QuorvelMap& document) {
  // One time for both the timestamp and the created field, so they agree. A failed clock read is
  // traced and the build goes on.
  timespec now{};
  const NimboStatus timed = PlatformTime::GetCurrentTimespec(&now);
  if (timed != kStatusSuccess) TK_TRACE_CLEANUP(timed);
  (void)Orx::InitDocument(document, Orx::kDocMetrics);
  (void)Timestamp::SetTimestampField(document, now);
  (void)OrxEvent::SetCreated(document, now);
  (void)OrxEvent::SetId(document);
  AddUptime(document);
  AddThreads(document);
  AddCpuAndMemory(document);
  AddDisks(document);
  AddSystemImpact(document);
  AddQueueMetrics(document);
  AddRulesEngineQueue(document);
  AddMemoryScanQueues(document);
  Quorvel::QuorvelMap metrics;
  // The owners called directly from here take the "metrics" map itself, so it is looked up for
  // them; each lookup has its own check, and a failure skips just that owner.
  if (Metrics(document, metrics)) {
    const NimboStatus status = DocumentVolumeMonitor::Instance().AddToMetrics(metrics);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  AddMaliciousBehaviorRules(document);
  AddEventFilter(document);
  AddExceptionList(document);
  if (Metrics(document, metrics)) {
    const NimboStatus status = ReputationServiceMonitor::Instance().AddToMetrics(metrics);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  if (Metrics(document, metrics)) {
    const NimboStatus status = ImpactMonitor::Tracker().AddTopProcessTrees(metrics);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  AddEventsCache(document);
}

NimboStatus BuildLocalMetricsDocument(Quorvel::QuorvelMap& document) {
  AddSystemImpact(document);
  AddCpuAndMemory(document);
  // No header fields are set here, so whatever is in the document comes from the two groups or
  // from the caller.
  if (document.IsEmpty()) return TK_FAIL(kStatusNotFound);
  return kStatusSuccess;
}

}  // namespace MetadataThread

namespace KernelComms {

NimboStatus GetDriverQueueStatistics(MetadataThread::DriverQueueStatistics& out,
                                     uint32_t& returned) {
  // Cleared before the request, so nothing of an earlier call is left in either output. Success
  // alone does not mean a full structure: `returned` tells how many bytes came back, and
  // AddQueueMetrics compares it with the structure's size.
  out = MetadataThread::DriverQueueStatistics{};
  returned = 0;
  const NimboStatus status = DeviceControl::SendIoctl(MetadataThread::kQueueStatisticsIoctl,
                                                      nullptr, 0, &out, sizeof(out), &returned);
  if (status != kStatusSuccess) TK_UNIT_TRACE_SET("KernelComms", status);
  return status;
}

}  // namespace KernelComms
