// What each unit of work done for an observed program costs the agent: a
// Measurement starts when a producer begins the work (a driver message, an
// ETW event, a file to score, a memory scan, a rule evaluation...), travels
// with the event record (Event::PerformanceEntry) through the queues, and
// switches its time between a processing and a queue-wait stopwatch at each
// hand-off. Finishing it adds both durations, in whole milliseconds, to the
// totals of the executable that caused the work, per kind of work and per
// day, in the executable performance table that the system-impact metrics
// read and rotate once a day.
//
// Callers: the event producers and queue workers (start, begin and end of a
// queue wait), the events queue thread and the queue entry (finish), the
// features that measure their own work, and the metrics feature (table,
// week totals, the daily rollover on "Cron" and the "system_impact" report
// of the 20 executables with the most processing time this week, each with
// its code signature).
//
// Thread-safety: a measurement's lock serialises its operations; the table
// has its own lock and each executable record its own. Lock order: the
// measurement's, then the table's, then the record's. A measurement let go
// unfinished is finished by its release, unless the global stop was asked.
// A report never holds two record locks at once: it copies each record's
// week under that record's lock, sorts the copies, and writes each record
// again under its own lock alone, so concurrent reports, recordings and
// rollovers cannot wait on each other in a cycle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "core/time/time_lib.h"
#include "document/values/quorvel_map.h"
#include "eventlib/measured_kinds.h"
#include "winemu/base/wstring.h"

namespace EventPerformanceMonitor {

// The kinds of measured work (the driver-fed ones in eventlib/measured_kinds.h).
inline constexpr int32_t kPerformanceTypeCount = 30;

// The name a kind is written under in the system-impact document;
// "invalid" (with a debug line) outside 0 to 29.
const char* TypeToName(EventPerformanceType type);

struct DaySlot {
  uint64_t processingMs = 0;
  uint64_t queueWaitMs = 0;
};
// Slot 0 is the current day, 1 to 6 the days before.
using WeekSlots = std::array<DaySlot, 7>;

// One signer of an executable as the system-impact report shows it.
struct CodeSignatureEntry {
  bool exists = false;
  bool trusted = false;
  std::string status;
  std::string subjectName;
};

// The totals of one executable.
class ExecutablePerformance {
 public:
  explicit ExecutablePerformance(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Adds the pair to day 0 of the kind's block and of the overall block.
  // kStatusInvalidParameter (nothing added) for a kind outside 0 to 29.
  NimboStatus Add(EventPerformanceType type, DaySlot pair);
  // The same for one measurement in microseconds: the whole milliseconds go
  // to day 0 and the rest is carried per block (kind and overall) to the
  // next measurement, so that events of a fraction of a millisecond each
  // add up instead of counting 0 each.
  NimboStatus AddMicroseconds(EventPerformanceType type, uint64_t processing_us,
                              uint64_t queue_wait_us);
  // Moves every block's days 0-5 to 1-6 (day 6 is dropped) and zeroes day 0.
  void RotateDays();
  WeekSlots Kind(EventPerformanceType type) const;
  WeekSlots Overall() const;
  // Every block at once (kinds 0 to 29, then overall), under one hold of
  // the record's lock.
  void Blocks(std::array<WeekSlots, kPerformanceTypeCount>& kinds, WeekSlots& overall) const;
  // The code signatures, empty until the first report that shows the record.
  std::vector<CodeSignatureEntry> Signatures() const;
  void SetSignatures(std::vector<CodeSignatureEntry> signatures);

 private:
  const std::string name_;
  mutable Mutex::SrwLock lock_;
  std::vector<CodeSignatureEntry> signatures_ TK_GUARDED_BY(lock_);
  std::array<WeekSlots, kPerformanceTypeCount> kinds_ TK_GUARDED_BY(lock_){};
  WeekSlots overall_ TK_GUARDED_BY(lock_){};
  // The microseconds below one millisecond not yet added, per block
  // (kinds 0 to 29, then overall): processing, queue wait.
  std::array<std::array<uint64_t, 2>, kPerformanceTypeCount + 1> carriedUs_ TK_GUARDED_BY(lock_){};
};

using ExecutableRef = std::shared_ptr<ExecutablePerformance>;

// The executable performance table: executable name (UTF-8) -> totals,
// bounded, least recently reported out first.
class ExecutableCache : public LruCache<std::string, ExecutableRef> {
 public:
  static constexpr uint64_t kCapacity = 1000;
  ExecutableCache() : LruCache(kCapacity) {}

  // The record of `name`, created and entered when absent, in one hold of
  // the table's lock, so that two first reports of one executable add to
  // the same record.
  ExecutableRef GetOrInsert(const std::string& name);
  // Every record, most recently reported first.
  std::vector<ExecutableRef> Records() const;
};

// The program's one table.
ExecutableCache& ExecutableTable();

struct Measurement {
  std::string processName;
  EventPerformanceType sourceId = -1;
  TimeLib::Stopwatch processing;
  TimeLib::Stopwatch queueWait;
  mutable Mutex::SrwLock lock;
  bool finished = false;

  // Processing -> waiting: pauses processing, resumes the queue wait.
  NimboStatus BeginQueueWait();
  // Waiting -> processing.
  NimboStatus EndQueueWait();
  // Stops both stopwatches and records their times; once only.
  void Finish();
  // Replaces the process name; kStatusInvalidInput for an empty one.
  NimboStatus SetProcessName(WStringView name);
  // Names the measurement after the cached process of `pid`: kStatusInvalidParameter for pid 0,
  // kStatusUnexpectedFailure when a name is already set; 0 whether or not a name was found.
  NimboStatus SetProcessFromPid(uint64_t pid);
  std::string GetProcessName() const;
  bool IsFinished() const;
  // The two elapsed values in whole milliseconds {processing, queue wait}.
  // Seam only tests drive: the program reads the times once, in Finish.
  DaySlot Elapsed() const;
};

using MeasurementRef = std::shared_ptr<Measurement>;

// A new measurement: processing runs, the queue wait is paused. Source id
// -1 traces kStatusUnexpectedFailure and still gives a measurement.
MeasurementRef StartMeasurement(EventPerformanceType source_id, std::string process_name);
MeasurementRef StartMeasurementForPid(EventPerformanceType source_id, uint32_t pid);

// The name a measurement of `pid`'s work is recorded under: the UTF-8 path
// of its cached process (live or retired), else the process name; empty
// for pid 0, without a process cache, or when the cache has neither.
std::string CachedProcessName(uint64_t pid);

// Adds the two times of a finished measurement, in microseconds
// (ExecutablePerformance::AddMicroseconds), to the executable of the
// measurement's process name ("unknown" when empty); Finish calls it with
// the measurement's lock held, so the name is read without taking it. A
// source id outside 0 to 29 is refused with kStatusInvalidParameter and
// nothing is written; otherwise 0.
NimboStatus RecordMeasurement(ExecutableCache& table, EventPerformanceType source_id,
                              const Measurement& measurement, uint64_t processing_us,
                              uint64_t queue_wait_us);

// Writes {"week_ms", "week_idle_ms"} (the sums of the 7 days) under `name`
// in the document; nothing when both are 0 unless `always`.
void AddWeekTotals(Quorvel::QuorvelMap& document, const std::string& name, const WeekSlots& days,
                   bool always);

}  // namespace EventPerformanceMonitor

class SignatureInfo;
struct SignatureEntry;

namespace SignatureInfoLib {
// True when the signer entry was summarised from a certificate and its
// status name is exactly "trusted".
bool IsSignerTrusted(const SignatureEntry& entry);
}  // namespace SignatureInfoLib

namespace SystemImpact {

// The code signature of a file for the report: 0 with `out` filled, or a
// failure (the report then shows the initial state). The metadata feature
// installs FileObjectSignature at its start; without a lookup every file has
// the initial state. Returns the lookup it replaces.
using SignatureLookup = NimboStatus (*)(const WString& path, SignatureInfo& out);
SignatureLookup SetSignatureLookup(SignatureLookup lookup);
// The agent's lookup: the signature information of the path's object in the
// process's file-object cache (loaded when not known yet). The cache's
// failure (kStatusInvalidFile for a file that is gone, kStatusInvalidState
// before the file cache feature made the cache), the load's, or
// kStatusNotFound when the information carries no signature.
NimboStatus FileObjectSignature(const WString& path, SignatureInfo& out);

// The "metrics rollover job" (a CronCallback; the context is unused): once
// 86,400,000 ms of the tick clock have passed since the last rollover (the
// first time: since boot), every record's days move on by one.
void RollOverDay(void* context);
// The last rollover tick back to 0 and the table emptied (records and
// counters): the metadata feature's start.
void ResetStore();

// Replaces "system_impact" in `metrics` by the report of the table: the 20
// records with the largest week of overall processing time, largest first,
// each {"process": {"executable", "code_signature": [...]}, <kind>:
// {"week_ms", "week_idle_ms"} for each kind with time, "overall" always}.
// Always 0.
NimboStatus AddToMetrics(EventPerformanceMonitor::ExecutableCache& table,
                         Quorvel::QuorvelMap& metrics);
// Empties `list` and fills it from the file's signature: one entry per
// signer, or one entry (exists false) with the status text when there is
// none. Always 0.
NimboStatus LoadCodeSignatures(const std::string& path,
                               std::vector<EventPerformanceMonitor::CodeSignatureEntry>& list);

}  // namespace SystemImpact
