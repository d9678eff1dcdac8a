// The malware protection feature, plugin "fileScore": the process-wide
// state of file scoring (the production and diagnostic models with the
// switches and thresholds they were loaded with, the signature set, the
// score cache, the events and diagnostic-alert queues and their threads, the
// diagnostic one only while alerts wait),
// its start and stop, the reaction to each "fileScore" policy section or
// artifact set (OnConfigure), and the decision that acts on a classified
// file (ClassifyAndAct): exception and trust overrides, the diagnostic
// alert queued for "DiagnosticMalwareThread", the production alert handed
// to quarantine or sent, the termination of the processes running a
// convicted image found by the running-process scan. The two scan entries
// feed it: a running process's executable and one file on demand (the scan
// response action's classifier).
//
// Quarantine, rollback, the cloud exceptions, end-user notifications, the
// alerts' road out and the driver's write cache are the host's
// (file_score_host.h); without the features behind them each answers
// kStatusRequestedFeatureIsNotConfigured. The termination of a convicted
// image's processes is ProcessScan's; the driver's road (handlers, queue,
// thread, verdicts) is in
// kernel_handlers.h, event_queue.h, file_score_thread.h and
// process_verdict.h.
//
// Thread-safety: the model lock is taken shared by every classification and
// decision and exclusive to install models, switch callbacks, start and
// stop. Lock order: model lock before the score cache's, the process-scan
// and the diagnostic-queue locks; no two of the latter are held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "fileinfo/yara/yara_engine.h"
#include "policy/policy_config.h"
#include "protections/filescore/event_queue.h"
#include "protections/filescore/file_score_event.h"
#include "protections/filescore/model/malware_model.h"
#include "protections/filescore/score_cache.h"
#include "protections/filescore/write_suppression_cache.h"

namespace FileScore {

inline constexpr char kSectionName[] = "fileScore";
inline constexpr char kDiagnosticModelArtifact[] = "diagnostic-endpointpe-v4-model";
inline constexpr char kDiagnosticExceptionListArtifact[] = "diagnostic-endpointpe-v4-exceptionlist";
inline constexpr char kDiagnosticBlocklistArtifact[] = "diagnostic-endpointpe-v4-blocklist";
inline constexpr char kDiagnosticSignatureArtifact[] = "diagnostic-malware-signature-v1-windows";
inline constexpr uint64_t kEventsQueueCapacity = 500;
inline constexpr uint64_t kDiagnosticQueueCapacity = 100;
inline constexpr uint64_t kDefaultLargestScoredSize = 157286400;
// The driver command that makes the driver report the next write to every
// file again.
inline constexpr uint32_t kClearWriteCacheCommand = 20;

struct ProductionSwitches {
  bool detect = false;
  bool prevent = false;
  bool quarantine = false;
  bool userBlocklist = false;
  bool networkshare = false;
  friend bool operator==(const ProductionSwitches&, const ProductionSwitches&) = default;
};
struct DiagnosticSwitches {
  bool detect = false;
  bool sampleCapture = false;
  friend bool operator==(const DiagnosticSwitches&, const DiagnosticSwitches&) = default;
};

struct State {
  State();
  mutable Mutex::SrwLock modelLock;
  Mutex::SrwLock scoreCacheLock;
  FileScoreCache scoreCache;
  bool onWriteScan = false;
  std::atomic<bool> stopping{true};
  uint64_t batchSize = 12;

  // The files waiting for "FileScoreThread", and the recent writes.
  EventQueue eventQueue;
  WriteSuppressionCache writeSuppression;
  // "FileScoreThread" runs only while files wait: the first one queued
  // starts it and it ends once the queue and its retries are empty (or the
  // feature stops).
  std::mutex workerLock;
  std::condition_variable workerEnded;
  bool workerRunning = false;  // a worker takes the queue, or is being started
  bool workerStopped = true;   // the feature is not started: no worker starts
  uint64_t workersStarted = 0;
  Thread worker;
  std::atomic<uint64_t> scored{0};
  std::atomic<uint64_t> openFailuresDropped{0};
  std::atomic<uint64_t> suppressedWrites{0};
  std::atomic<uint64_t> replayedWrites{0};

  std::shared_ptr<MalwareModel> productionModel;
  std::string productionThreshold = "normal";
  ProductionSwitches productionSwitches;
  std::shared_ptr<MalwareModel> diagnosticModel;
  std::string diagnosticThreshold = "normal";
  DiagnosticSwitches diagnosticSwitches;
  YaraLib::RuleSetId signatureSetId;
  std::atomic<bool> alertMd5{false};
  std::atomic<bool> alertSha1{false};
  YaraLib::Engine* yaraEngine = nullptr;
  // Whether the kernel callbacks are on (at least one variant detects).
  bool callbacksOn = false;

  // The diagnostic alerts for "DiagnosticMalwareThread", a worker that
  // runs only while alerts wait (the first alert queued starts it).
  std::mutex diagnosticLock;
  std::condition_variable diagnosticWake;  // the worker ended
  std::deque<std::shared_ptr<Quorvel::QuorvelMap>> diagnosticQueue;
  uint64_t diagnosticCapacity = kDiagnosticQueueCapacity;
  bool diagnosticStopped = false;
  bool diagnosticRunning = false;  // a worker drains the queue, or is being started
  std::atomic<uint64_t> diagnosticRefused{0};
  Thread diagnosticThread;

  Mutex::CriticalSectionLock sampleLimiterLock;
  uint64_t sampleLimiter = 0;
  LruCache<std::string, bool> sampledFiles;
  std::atomic<uint64_t> largestScoredSize{kDefaultLargestScoredSize};

  Mutex::CriticalSectionLock processScanLock;
  bool processScanRequested = false;
  bool scanRunningProcesses = false;

  // Counts of the decision, for status.
  std::atomic<uint64_t> productionAlerts{0};
  std::atomic<uint64_t> diagnosticAlerts{0};
  std::atomic<uint64_t> classified{0};
};

// The process-wide state.
State& GetState();

const char* Name();
NimboStatus Start();
void Stop();
NimboStatus ClearCaches();

// The "fileScore" section's callback.
NimboStatus OnConfigure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                        PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

bool IsExceptionListed(const Quorvel::QuorvelMap& document);
NimboStatus ClassifyAndAct(std::shared_ptr<FileScoreEvent> event,
                           std::shared_ptr<Quorvel::QuorvelMap> document);
NimboStatus Enqueue(std::shared_ptr<FileScoreEvent> event);
// A running process's executable of the given file identity, judged by
// the signatures whatever its format (the running-process scan). With an
// open `image` (the file the process runs), its bytes are scored, not what
// `path` holds by now.
NimboStatus ScanRunningImage(const WString& path, uint64_t pid, uint64_t process_start_time,
                             uint64_t volume_serial, uint64_t file_index,
                             Vantrell::File* image = nullptr);
NimboStatus ScanFileOnDemand(const WString& path);
// Whether production or diagnostic detection is on.
bool DetectionEnabled();
NimboStatus ExtractQuarantineSample(const WString& path, const WString& destination,
                                    WString& entry_path, std::vector<std::string>& hashes);
// The rollback of the alert's "process.pid" (none for pid 0 or no pid)
// through the host, as the diagnostic alert thread does it; the
// quarantine worker calls it with production true on a result alert.
void RollbackAlertProcess(const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production);
// The host's answer whether production file rollback is on.
bool MalwareRollbackEnabled();

// Figures for the status command.
struct Figures {
  uint64_t classified = 0;
  uint64_t productionAlerts = 0;
  uint64_t diagnosticAlerts = 0;
  uint64_t diagnosticQueued = 0;
  uint64_t diagnosticRefused = 0;
  uint64_t scoreCacheEntries = 0;
  // The events queue: files queued, refused while full (then parked), the
  // parked ones dropped because the side set was full too, and duplicates.
  uint64_t queued = 0;
  uint64_t queueRefusedFull = 0;
  uint64_t queueParked = 0;
  uint64_t queueParkedDropped = 0;
  uint64_t queueDuplicates = 0;
  uint64_t scored = 0;
};
Figures GetFigures();

// Test seam: the diagnostic queue's capacity (restored by Start).
void TEST_SetDiagnosticCapacity(uint64_t capacity);

}  // namespace FileScore
