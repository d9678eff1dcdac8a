// The memory scan: process memory scanned with the memory-signature rules
// when a process starts (5 s and 120 s after), on selected network,
// image-load and API events, and once for every process that already ran
// when scanning was switched on. Requests wait in a throttled pending queue
// (4,096 entries, several per process, 90 s throttle), move on the cron
// tick to a one-per-process ready queue (4,096) that "MemoryScanThread"
// drains (a process is a pid and its unique pid: an exec without a fork
// starts another); each scan walks the process's suspicious memory in
// 32 MiB windows (32 KiB overlap, a 20 ms pause after each), keeps the
// matches of the production and diagnostic rule sets and up to 4 MiB of
// compressed bytes around the first match of each, and then decides:
// trust, exceptions and a 5-minute memory of the same names per process
// keep alerts quiet; a production match in prevention ends the process.
//
// Callers: the memory protection feature (Start, Stop, Configure writes the
// settings), the events queue (OnEvent, "memoryProtection"), the cron (Tick).
// Thread-safety: the settings are guarded by the settings lock, never held
// while a queue lock is taken; each queue has its own lock; the alert
// history its own; the stop flag is atomic. Scans run one at a time on the
// scan thread; a ScanContext is used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"
#include "fileinfo/yara/rule_match.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_reader.h"
#include "protections/memory/process_queue.h"
#include "rules/alerts/builder/alert_builder.h"
#include "winemu/base/handles.h"

class Event;

namespace MemoryProtection::MemoryScan {

inline constexpr uint64_t kWindowLimit = 0x2000000;
inline constexpr uint64_t kWindowOverlap = 0x8000;
inline constexpr uint32_t kPauseMs = 20;
inline constexpr uint64_t kKeptBytesLimit = 4194304;
inline constexpr uint64_t kQueueCapacity = 4096;
inline constexpr uint32_t kPendingThrottleMs = 90000;
inline constexpr uint64_t kStartScanDelayMs = 5000;
inline constexpr uint64_t kLateScanDelayMs = 120000;
inline constexpr uint64_t kRepeatWindowMs = 300000;
inline constexpr uint64_t kSeedDelaySeconds = 30;
inline constexpr uint64_t kSeedStaggerMs = 1000;
inline constexpr uint32_t kVirusInfectedExitCode = 0xC0000906;
inline constexpr const char* kProductionNamespace = "memoryscan-production";
inline constexpr const char* kDiagnosticNamespace = "memoryscan-diagnostic";
inline constexpr const char* kSubscriberName = "memoryProtection";
inline constexpr const char* kThreadName = "MemoryScanThread";

// The run-time settings, written by the feature's configure step.
struct Settings {
  bool diagnosticEnabled = false;
  bool configured = false;
  bool productionEnabled = false;
  bool productionPrevent = false;
  bool collectSamples = false;
  bool scanOnNetworkEvent = false;
  bool scanOnApiEvent = false;
  bool scanOnImageLoadEvent = false;
  bool backgroundScan = false;
  bool scanRunningProcesses = false;
  // Seeding of already-running processes.
  std::atomic<bool> seedPending{false};
  std::atomic<uint64_t> seedRequestedAt{0};
  uint64_t seedGeneration = 0;
  std::unordered_set<std::string> seededSet;
  std::shared_ptr<Quorvel::QuorvelMap> configObject;
};

// The settings lock and the settings it guards.
Mutex::CriticalSectionLock& SettingsLock();
Settings& GetSettings() TK_REQUIRES(SettingsLock());

// The two request queues.
ProcessQueue& PendingQueue();
ProcessQueue& ReadyQueue();

// Counts of the module, for `status` and tests.
struct Counters {
  std::atomic<uint64_t> scans{0};
  std::atomic<uint64_t> productionAlerts{0};
  std::atomic<uint64_t> diagnosticAlerts{0};
  std::atomic<uint64_t> kills{0};
  std::atomic<uint64_t> failedKills{0};
  // The requests lost and refused by design are in MemoryScanCounts
  // (core/diagnostics/memory_scan_counts.h), which the metrics document
  // reads too.
};
Counters& GetCounters();
// Counts a refused request of a queue in MemoryScanCounts: a full queue's
// as lost, a process waiting already as refused by design.
void CountRefusal(ProcessQueue::Admission admission);
// The figures for the service's status: "running", "scans", "alerts"
// (production, diagnostic), "kills", "failed_kills", "dropped" (requests
// lost to a full queue), "refused" (requests refused by design: "waiting",
// of a process with one waiting already, and "throttled", of a process
// scanned less than the throttle's window ago), the depth of both queues
// and the thread monitor's figures under "thread_monitor". 0 or the first
// failing write.
NimboStatus WriteStatusFacts(Quorvel::QuorvelMap& out);

// One scan of one process.
struct ScanContext {
  ScanContext() = default;
  ~ScanContext();
  ScanContext(const ScanContext&) = delete;
  ScanContext& operator=(const ScanContext&) = delete;

  bool diagnosticEnabled = false;
  bool productionEnabled = false;
  std::shared_ptr<Event> event;
  YaraLib::RuleMatches diagnosticMatches;
  YaraLib::RuleMatches productionMatches;
  std::string ruleSetName;
  std::string ruleSetText;
  std::shared_ptr<Quorvel::QuorvelMap> diagnosticRegion;
  std::shared_ptr<Quorvel::QuorvelMap> productionRegion;
  // The scanned process's own fields (the process, its parent, the user)
  // go into its alerts too: the scans the scheduler runs. The thread
  // monitor's inline scan lends only the scan's fields to its own alert.
  bool withProcessFields = false;
  bool productionPrevent = false;
  std::shared_ptr<Quorvel::QuorvelMap> configObject;
  winemu::HANDLE processHandle = nullptr;
  bool backgroundScan = false;
  // Bytes read from the process in this scan (for benchmarks and tests).
  uint64_t bytesScanned = 0;
};

// Flags of ScanProcess.
inline constexpr uint32_t kPauseBetweenWindows = 1;
// Test seam: the ScanProcess flags of the scan thread (kPauseBetweenWindows;
// tests under a manual clock scan without the pause); returns the previous.
uint32_t TEST_SetScanFlags(uint32_t flags);

// Scans the whole process; always 0, the results stay in the context.
NimboStatus ScanProcess(ScanContext& context, uint32_t flags);
NimboStatus ScanWindow(ScanContext& context, const std::shared_ptr<ByteWindow>& window,
                       const MemoryRegionInfo& info);
// Keeps up to 4 MiB around the first match of a kind (0 diagnostic, 1
// production), compressed, with the facts of its region.
NimboStatus KeepRegionBytes(ScanContext& context, const std::shared_ptr<ByteWindow>& window,
                            const MemoryRegionInfo& info, int kind);
// The range KeepRegionBytes saves of a window of `size` bytes around a match
// at `offset` of `length` bytes: 0 with start and count, kStatusInvalidParameter
// or kStatusOutOfRange.
NimboStatus RangeAround(uint64_t size, uint64_t offset, uint64_t length, uint64_t& start,
                        uint64_t& count);
std::shared_ptr<MemoryIterator> CreateRegionIterator(ScanContext& context);
// The background-processing guard of the calling thread: empty when the
// mode could not be entered; the last owner's release ends it.
std::shared_ptr<void> EnterBackgroundMode();

// The verdict on one scanned process: alerts, suppression, kill, rollback,
// the popup of a production alert, reputation lookups. 0.
NimboStatus EvaluateMatches(ScanContext& context);
// Whether the process (pid and unique pid) had an alert of the same names
// within 5 minutes.
bool WasAlreadyAlerted(uint32_t pid, const std::string& unique_pid, const std::string& names,
                       bool production);
NimboStatus GetSignatureNames(const Quorvel::QuorvelMap& alert, std::string& out);
NimboStatus PopulateAlertFields(ScanContext& context, std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                bool production);
// Builds the production or diagnostic alert of the scanned process into
// `alert` (made when null): the process fields when the context asks for
// them, then PopulateAlertFields. The builder's status.
NimboStatus BuildScanAlert(ScanContext& context, bool production,
                           std::shared_ptr<Quorvel::QuorvelMap>& alert);
// Ends the scanned process unless it is critical; a kill that failed or was
// refused marks the alert's outcome "failure" with risk score and severity
// 99. Either way the popup's action becomes 2 (prevention attempted). 0.
NimboStatus KillMaliciousProcess(ScanContext& context, std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                 MemoryPopup& popup);
// Copies the endpoint map under "Vodazere"; kStatusInvalidParameter when
// either is missing.
NimboStatus AddEndpointMap(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                           const std::shared_ptr<Quorvel::QuorvelMap>& endpoint);
// Erases history entries older than 5 minutes (the tick does this).
void AgeAlertHistory();
void ClearAlertHistoryForTesting();

// Start and stop of the module (the tick, the subscription; the scan
// thread runs only while the tick has moved requests to the ready queue).
NimboStatus Start();
void Stop();
// Whether the scan thread runs now (tests).
bool ScanThreadRunningForTesting();
bool IsSubscribed();
void ClearSubscribed();
NimboStatus OnEvent(const std::shared_ptr<Event>& event);
void Tick();
// One seeding pass; 0 when every candidate was queued.
NimboStatus SeedAlreadyRunning();
bool RulesLoaded(bool production, bool diagnostic);
bool SeededSetInsert(const std::string& unique_pid);
// Requests (on) or cancels (off) seeding; REQUIRES the settings lock.
void RequestSeeding(Settings& settings) TK_REQUIRES(SettingsLock());
void CancelSeeding(Settings& settings) TK_REQUIRES(SettingsLock());
// Runs one scan of the event's process on the calling thread as the scan
// thread would (the body of one turn of its loop).
void ScanRequest(const std::shared_ptr<Event>& event);
// Clears the stop flag, the queues, the history and the reported names
// without starting the thread (tests drive the steps themselves).
void ResetForTesting();

}  // namespace MemoryProtection::MemoryScan
