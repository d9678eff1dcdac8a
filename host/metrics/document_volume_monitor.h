// DocumentVolumeMonitor: counts the documents the agent produces, by kind
// and by source, sent and suppressed, in number and in bytes, for the life
// of the process, and writes them as "documents_volume" into every metrics
// document. The events queue records every event document; the output
// intake every alert it queued. Alerts produced under an artifact manifest
// other than "stable" also feed the staged-rollout alert counters.
//
// Counting is lock-free: every kind has fixed atomic counters, and a
// source's counters are found in a small per-kind table of atomically
// published entries (each source name is copied once, when it is first
// seen), so producers on many threads never wait for each other or for a
// report. A report reads every counter once; counters only grow, so
// successive reports never show smaller values.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

using DocumentVolumeKind = int32_t;

struct VolumeCounters {
  std::atomic<uint64_t> sentCount{0};
  std::atomic<uint64_t> sentBytes{0};
  std::atomic<uint64_t> suppressedCount{0};
  std::atomic<uint64_t> suppressedBytes{0};
};

// The staged-rollout health telemetry's alert counters.
struct StagedRolloutAlertCounters {
  struct Pair {
    std::atomic<uint64_t> sentLastInterval{0};
    std::atomic<uint64_t> sentCumulative{0};
    std::atomic<uint64_t> suppressedLastInterval{0};
    std::atomic<uint64_t> suppressedCumulative{0};
  };
  Pair production;
  Pair diagnostic;
  // The process's counters.
  static StagedRolloutAlertCounters& Instance();
};

class DocumentVolumeMonitor {
 public:
  static constexpr DocumentVolumeKind kFirstKind = 1;
  static constexpr DocumentVolumeKind kAlerts = 9;
  static constexpr DocumentVolumeKind kDiagnosticAlerts = 10;
  static constexpr DocumentVolumeKind kOverall = 12;

  DocumentVolumeMonitor();
  ~DocumentVolumeMonitor();
  DocumentVolumeMonitor(const DocumentVolumeMonitor&) = delete;
  DocumentVolumeMonitor& operator=(const DocumentVolumeMonitor&) = delete;

  // The process's monitor.
  static DocumentVolumeMonitor& Instance();

  // Kinds 0, 12 and any outside 1..11 are refused (traced, nothing
  // counted). Counts the document, then feeds the staged-rollout counters
  // for alerts whose manifest type is neither empty nor "stable".
  void RecordDocument(DocumentVolumeKind kind, uint64_t bytes, bool suppressed, const char* source,
                      bool diagnostic, const std::string& manifest_type);
  // The counting step: a document without a source, or not diagnostic,
  // counts at the kind level (and sets the kind's diagnostic mark to
  // `diagnostic`); a document with a source counts under it.
  void AddDocument(DocumentVolumeKind kind, uint64_t bytes, bool suppressed, const char* source,
                   bool diagnostic);
  // Writes "documents_volume" into the metrics map: the twelve kinds with
  // their four counters ("overall" the sum of the kinds whose mark is
  // clear) and, where seen, "sources" in byte order of their names.
  NimboStatus AddToMetrics(Quorvel::QuorvelMap& metrics) const;

 private:
  static constexpr size_t kKinds = 12;
  static constexpr size_t kSourceSlots = 1024;
  struct Source {
    std::string name;
    VolumeCounters counters;
  };
  struct Kind {
    std::atomic<bool> diagnostic{false};
    VolumeCounters counters;
    std::array<std::atomic<Source*>, kSourceSlots> sources{};
    // Sources beyond the table (more than 1024 names for one kind) are
    // counted here and not listed.
    VolumeCounters otherSources;
  };
  Source* FindSource(Kind& kind, const char* name);

  std::array<Kind, kKinds> kinds_;
};

// The key of a kind in the document; null outside 1..12.
const char* DocumentVolumeKindName(DocumentVolumeKind kind);
