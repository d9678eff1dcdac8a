/*
 * Counts documents and their bytes, sent or suppressed, by kind and by source, and writes the
 * totals into a metrics map. RecordDocument checks the kind, passes the figures to AddDocument and
 * then counts alerts of non-stable manifests in a separate rollout record. Sources sit in fixed
 * tables that are filled without a lock, so threads can record while AddToMetrics reads. Reporting
 * leaves the counters as they are, so the volume figures go on growing from one report to the
 * next.
 */
#include "host/metrics/document_volume_monitor.h"

#include <cstring>
#include <map>

#include "core/logging/logging.h"

namespace {

// Indexed by the kind's number, so the order must follow the enum; kinds start at 1 and slot 0 is
// only a filler.
constexpr const char* kKindNames[] = {
    nullptr,           "file_events",    "registry_events",      "network_events",
    "process_events",  "library_events", "volume_device_events", "dns_events",
    "security_events", "alerts",         "diagnostic_alerts",    "api_events",
    "overall"};

// Relaxed order is enough, since these are plain sums and no other data is published through them.
void Add(VolumeCounters& counters, uint64_t bytes, bool suppressed) {
  if (suppressed) {
    counters.suppressedCount.fetch_add(1, std::memory_order_relaxed);
    counters.suppressedBytes.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    counters.sentCount.fetch_add(1, std::memory_order_relaxed);
    counters.sentBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
}

// A plain copy of four counters loaded one after another; taken while documents arrive, it may
// hold a document's count without its bytes.
struct Totals {
  uint64_t sentCount = 0;
  uint64_t sentBytes = 0;
  uint64_t suppressedCount = 0;
  uint64_t suppressedBytes = 0;
  void Add(const VolumeCounters& counters) {
    sentCount += counters.sentCount.load(std::memory_order_relaxed);
    sentBytes += counters.sentBytes.load(std::memory_order_relaxed);
    suppressedCount += counters.suppressedCount.load(std::memory_order_relaxed);
    suppressedBytes += counters.suppressedBytes.load(std::memory_order_relaxed);
  }
  void Write(Quorvel::QuorvelMap& map) const {
    (void)map.SetU64("sent_count", sentCount);
    (void)map.SetU64("sent_bytes", sentBytes);
    (void)map.SetU64("suppressed_count", suppressedCount);
    (void)map.SetU64("suppressed_bytes", suppressedBytes);
  }
};

void AddRollout(StagedRolloutAlertCounters::Pair& pair, bool suppressed) {
  if (suppressed) {
    pair.suppressedLastInterval.fetch_add(1);
    pair.suppressedCumulative.fetch_add(1);
  } else {
    pair.sentLastInterval.fetch_add(1);
    pair.sentCumulative.fetch_add(1);
  }
}

}  // namespace

// A seam only tests drive: the monitor names its kinds from the table itself.
const char* DocumentVolumeKindName(DocumentVolumeKind kind) {
  if (kind < 1 || kind > 12) return nullptr;
  return kKindNames[kind];
}

StagedRolloutAlertCounters& StagedRolloutAlertCounters::Instance() {
  // Never deleted, so threads that still count during process exit find it intact.
  static StagedRolloutAlertCounters* const counters = new StagedRolloutAlertCounters();
  return *counters;
}

DocumentVolumeMonitor::DocumentVolumeMonitor() = default;

DocumentVolumeMonitor::~DocumentVolumeMonitor() {
  for (Kind& kind : kinds_) {
    for (std::atomic<Source*>& slot : kind.sources) delete slot.load();
  }
}

DocumentVolumeMonitor& DocumentVolumeMonitor::Instance() {
  static DocumentVolumeMonitor* const monitor = new DocumentVolumeMonitor();
  return *monitor;
}

DocumentVolumeMonitor::Source* DocumentVolumeMonitor::FindSource(Kind& kind, const char* name) {
  // Open addressing over the name's hash; an empty slot is claimed with a
  // compare-and-swap, so a name is entered once and never moves.
  const size_t length = std::strlen(name);
  // The hash only picks the slot where probing starts. Names are compared in full below, so two
  // names with one hash merely cost a further probe.
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(name[i])) * 1099511628211ull;
  }
  // Built at the first empty slot and kept for later probes; it is freed if the name turns out to
  // be present or no slot can be claimed.
  Source* created = nullptr;
  for (size_t probe = 0; probe < kSourceSlots; ++probe) {
    std::atomic<Source*>& slot = kind.sources[(hash + probe) % kSourceSlots];
    Source* current = slot.load(std::memory_order_acquire);
    if (current == nullptr) {
      if (created == nullptr) {
        created = new Source();
        created->name.assign(name, length);
      }
      // On failure the exchange puts the winner's pointer into `current`, and control falls
      // through to the name check. If the other thread entered the same name, its entry is used;
      // if not, probing goes on.
      if (slot.compare_exchange_strong(current, created, std::memory_order_acq_rel)) {
        return created;
      }
    }
    if (current->name.size() == length && std::memcmp(current->name.data(), name, length) == 0) {
      delete created;
      return current;
    }
  }
  // No slot was free or held this name; null makes AddDocument count in the kind's otherSources.
  delete created;
  return nullptr;
}

void DocumentVolumeMonitor::AddDocument(DocumentVolumeKind kind, uint64_t bytes, bool suppressed,
                                        const char* source, bool diagnostic) {
  if (kind < 1 || kind > static_cast<DocumentVolumeKind>(kKinds)) return;
  Kind& entry = kinds_[static_cast<size_t>(kind - 1)];
  // A diagnostic document with a source counts for that source alone: 500 bytes from "a" go to "a"
  // and not to the kind. A non-diagnostic one adds its 500 to both.
  if (source == nullptr || !diagnostic) {
    entry.diagnostic.store(diagnostic, std::memory_order_relaxed);
    Add(entry.counters, bytes, suppressed);
  }
  if (source != nullptr) {
    Source* found = FindSource(entry, source);
    Add(found != nullptr ? found->counters : entry.otherSources, bytes, suppressed);
  }
}

void DocumentVolumeMonitor::RecordDocument(DocumentVolumeKind kind, uint64_t bytes, bool suppressed,
                                           const char* source, bool diagnostic,
                                           const std::string& manifest_type) {
  // kOverall is refused as well, being a sum that AddToMetrics works out from the other kinds.
  if (kind <= 0 || kind >= kOverall) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  AddDocument(kind, bytes, suppressed, source, diagnostic);
  if (manifest_type.empty()) {
    if (kind == kAlerts) TK_LOG(kLogDebug, "Unknown alert manifest type");
    if (kind == kDiagnosticAlerts) TK_LOG(kLogDebug, "Unknown diagnostic alert manifest type");
    return;
  }
  if (manifest_type == "stable") return;
  StagedRolloutAlertCounters& rollout = StagedRolloutAlertCounters::Instance();
  if (kind == kAlerts) AddRollout(rollout.production, suppressed);
  if (kind == kDiagnosticAlerts) AddRollout(rollout.diagnostic, suppressed);
}

NimboStatus DocumentVolumeMonitor::AddToMetrics(Quorvel::QuorvelMap& metrics) const {
  Quorvel::QuorvelMap group;
  const NimboStatus got = metrics.GetOrAddMap("documents_volume", group);
  if (got != kStatusSuccess) {
    TK_TRACE_CLEANUP(got);
    return got;
  }
  Totals overall;
  for (size_t index = 0; index + 1 < kKinds; ++index) {
    const Kind& kind = kinds_[index];
    Totals totals;
    totals.Add(kind.counters);
    // The flag is the one stored last for the kind. A diagnostic kind still gets its own entry but
    // stays out of the overall sum.
    if (!kind.diagnostic.load(std::memory_order_relaxed)) {
      overall.sentCount += totals.sentCount;
      overall.sentBytes += totals.sentBytes;
      overall.suppressedCount += totals.suppressedCount;
      overall.suppressedBytes += totals.suppressedBytes;
    }
    Quorvel::QuorvelMap map;
    (void)group.GetOrAddMap(kKindNames[index + 1], map);
    totals.Write(map);
    // The map brings the sources into name order, whatever slots their hashes chose.
    std::map<std::string, const VolumeCounters*> sources;
    for (const std::atomic<Source*>& slot : kind.sources) {
      // Acquire pairs with the release in FindSource's exchange, so the name is complete once the
      // pointer is seen.
      if (const Source* source = slot.load(std::memory_order_acquire)) {
        sources.emplace(source->name, &source->counters);
      }
    }
    (void)map.Remove("sources");
    // The old list is gone by now, so a second call on the same metrics map replaces the entries
    // and does not double them.
    for (const auto& [name, counters] : sources) {
      Quorvel::QuorvelMap item;
      (void)item.SetString("source", name);
      Totals source_totals;
      source_totals.Add(*counters);
      source_totals.Write(item);
      (void)map.AppendMap("sources", item);
    }
  }
  Quorvel::QuorvelMap overall_map;
  (void)group.GetOrAddMap("overall", overall_map);
  overall.Write(overall_map);
  return kStatusSuccess;
}
