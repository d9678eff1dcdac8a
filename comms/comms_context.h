// Comms::CommsContext: the state of the output pipeline. One process-wide
// instance (Comms::Context()) exists from first use to process exit; tests
// and benchmarks build their own and drive it through the same functions
// (intake, consumers, configuration) with their own document-log link and
// client factory.
//
// Lock order: sendSignal.lock (exclusive), then clientLock (shared for the
// intake and the bulk consumer, exclusive for the configuration), then a
// queue's own lock. backoffLock is taken alone or inside those two; the
// diagnostic-alert limiter's state (diagnosticAlertLimiter, hitsPer*,
// maxPer*) is used only under sendSignal.lock. flushMutex is taken alone,
// and EndpointCore::FlushWaitState's mutex only after it was released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "comms/client_iface.h"
#include "comms/document_log/document_log_link.h"
#include "comms/intake/data_stream_document.h"
#include "core/caches/rate_limiter.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "core/time/shared_timer.h"
#include "policy/sections/operation/comms_settings.h"

namespace Comms {

using DocumentQueue = Vantrell::MaxQueue<DataStreamDocument>;

// Builds the client of one output type from the configuration; 0 with
// `out` set, or a failure with `out` empty.
using ClientCreator = NimboStatus (*)(const PolicyComms::CommsSettings& settings,
                                      std::shared_ptr<ClientIface>& out);

// Applies the stored policy again (the storage-limit thread's request).
using ReapplyPolicyFn = NimboStatus (*)();

// Counts an alert the intake queued into the document-volume monitor of the
// features above: `kind` 9 (alert) or 10 (diagnostic alert), the document's
// data size, and its "Vodazere.policy.applied.artifacts.global.manifest_type"
// text (empty when the document has none). Called outside every lock of the
// output state.
using AlertVolumeRecorder = void (*)(int32_t kind, uint64_t bytes,
                                     const std::string& manifest_type);

inline constexpr uint64_t kDirectQueueCapacity = 800;
inline constexpr uint64_t kMemoryQueueCapacity = 3200;
// The most logs documents kept in memory for the replay (see
// CommsContext::recent).
inline constexpr size_t kRecentCapacity = kMemoryQueueCapacity;

// A logs document the intake handed to the log, with the identifier of the
// one it handed to the log just before, when known.
struct LoggedDocument {
  static constexpr size_t kIdSize = 24;
  bool previousKnown = false;
  std::array<char, kIdSize> previousId{};
  DocumentHandle document;

  // The document handed to the log before this one is `id`.
  bool Follows(const std::string& id) const {
    return previousKnown && id.size() == kIdSize &&
           std::memcmp(id.data(), previousId.data(), kIdSize) == 0;
  }
};

struct CommsContext {
  // `log` is the document-log road; null takes the feature's own log.
  explicit CommsContext(std::shared_ptr<DocumentLogLink> log = nullptr);
  CommsContext(const CommsContext&) = delete;
  CommsContext& operator=(const CommsContext&) = delete;

  // Set by the plugin's stop; the intake then refuses with kStatusCanceled.
  std::atomic<bool> shutdown{false};
  Thread bulkConsumerThread{"BulkConsumerThread", kThreadPriorityNormal};
  // Documents that are not logs (metrics, heartbeat, metadata, responses).
  DocumentQueue directQueue{kDirectQueueCapacity};
  // Documents replayed from the document log.
  DocumentQueue memoryQueue{kMemoryQueueCapacity};
  // Alerts pushed into memoryQueue so far: a partial batch the bulk
  // consumer gathers goes as soon as an alert joins it, not after the
  // gathering's wait (bulk events still gather).
  std::atomic<uint64_t> alertsQueued{0};
  std::atomic<uint32_t> memEvents{3200};
  std::atomic<uint32_t> flushMinEvents{1600};
  std::atomic<uint64_t> flushTimeoutMs{10000};
  Thread replayThread{"DocumentLoggingConsumerThread", kThreadPriorityNormal};
  // Both consumers sleep on it; only the stop sets it.
  Mutex::WakeableWait consumerWait;
  Mutex::SrwLock clientLock;
  std::shared_ptr<ClientIface> client TK_GUARDED_BY(clientLock);
  std::atomic<uint64_t> maxResponseBytes{0};
  // The intake's lock; its wake starts the replay consumer early.
  Mutex::ConditionRecord sendSignal;
  // Period of the replay consumer (under sendSignal.lock).
  uint32_t replayWaitMs TK_GUARDED_BY(sendSignal.lock) = 30000;
  // Identifier of the newest document handed to the log (under
  // sendSignal.lock).
  std::string lastLoggedId TK_GUARDED_BY(sendSignal.lock);
  // While it has nothing to replay the replay consumer sleeps without a
  // time limit (replayIdle set): the first logs document handed to the log
  // since wakes it (clearing the mark), and it then waits for the turn its
  // period would have given the document had it kept waking. replayNow: a
  // wake that ends the period's wait at once (an alert, a direct document,
  // the configuration, the stop); the replay clears it at each pass. Both
  // under sendSignal.lock.
  bool replayIdle TK_GUARDED_BY(sendSignal.lock) = false;
  bool replayNow TK_GUARDED_BY(sendSignal.lock) = false;
  // The client is the local run's file output, installed at the start
  // before any policy was applied: it stands in for an output no policy has
  // named yet. Documents an earlier run left in the log were logged for the
  // output its policy named, which the stored policy names again a moment
  // later; the replay holds them (and what this run logs after them) until
  // a policy configures the output (replayAwaitsPolicy while it does). Both
  // under sendSignal.lock.
  bool standInBeforePolicy TK_GUARDED_BY(sendSignal.lock) = false;
  bool replayAwaitsPolicy TK_GUARDED_BY(sendSignal.lock) = false;
  // The logs documents handed to the log lately, oldest first, at most
  // kRecentCapacity (the oldest goes first), and the identifier of the last
  // one added: the replay sends these from memory instead of reading their
  // records back, once the log can read them (under recentLock; the intake
  // adds, the replay takes, the start empties it).
  Mutex::CriticalSectionLock recentLock;
  std::deque<LoggedDocument> recent TK_GUARDED_BY(recentLock);
  std::string recentLastId TK_GUARDED_BY(recentLock);
  Mutex::SrwLock flushMutex;
  std::string flushTargetId TK_GUARDED_BY(flushMutex);
  // The documents directory is at or over its limit.
  std::atomic<bool> storageFull{false};
  // The limit check's task on the shared timer ("DocumentLoggingLimit");
  // 0 while stopped.
  std::atomic<SharedTimer::TaskId> limitTask{0};
  // The output's health as the limit check last saw it (its task only).
  bool limitSawDegraded = false;

  // Diagnostic-alert limit (under sendSignal.lock). The configuration
  // replaces the limiter (capacity and period both change) and starts a new
  // window.
  std::unique_ptr<RateLimiter> diagnosticAlertLimiter TK_GUARDED_BY(sendSignal.lock) =
      std::make_unique<RateLimiter>(100, 3600);
  std::map<std::string, uint8_t> hitsPerCode TK_GUARDED_BY(sendSignal.lock);
  std::map<std::string, uint8_t> hitsPerRule TK_GUARDED_BY(sendSignal.lock);
  uint8_t maxPerCode TK_GUARDED_BY(sendSignal.lock) = 70;
  uint8_t maxPerRule TK_GUARDED_BY(sendSignal.lock) = 10;

  // Connection back-off and the last document-store connection settings.
  Mutex::CriticalSectionLock backoffLock;
  std::atomic<uint64_t> backoffMaxMs{3600000};
  std::atomic<uint64_t> backoffUntilTick{0};
  std::atomic<uint64_t> backoffSteps{12};
  std::atomic<uint64_t> backoffFailures{0};
  std::string lastApiKey TK_GUARDED_BY(backoffLock);
  std::string lastHosts TK_GUARDED_BY(backoffLock);
  std::string lastProxies TK_GUARDED_BY(backoffLock);
  // The outage of the output last warned of (NoteOutage); empty while the
  // output answers.
  std::string outageReported TK_GUARDED_BY(backoffLock);
  bool outageOfCheck TK_GUARDED_BY(backoffLock) = false;

  // Server-error retry delay (bulk consumer thread only).
  uint64_t retryInitialMs = 1000;
  uint64_t retryMaxMs = 30000;
  uint64_t retryDelayMs = 0;
  uint64_t retryAtTick = 0;
  std::mt19937_64 retryRandom;

  // ---- Wiring of this context ------------------------------------------

  std::shared_ptr<DocumentLogLink> log;
  // Client creators by output type (index 1..4); a null entry means that
  // output's client is not available in this build.
  ClientCreator clientCreators[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ReapplyPolicyFn reapplyPolicy = nullptr;
  // Writes the status page's figures anew (UX::RefreshStatusPageFigures),
  // at each limit check and each status command; null for none.
  ReapplyPolicyFn refreshStatusPage = nullptr;
  // How the intake encodes the record of a logs document
  // (EncodeDocumentRecord). A seam only tests replace, to make the encoding fail.
  NimboStatus (*encodeRecord)(const DataStreamDocument& document, std::string& out);
  // Documents of the direct road that the bulk consumer still held when it
  // stopped; the stop hands them to the document log (under spillLock).
  Mutex::SrwLock spillLock;
  std::vector<DocumentHandle> spill TK_GUARDED_BY(spillLock);
  // Documents delivered since the context was created (statistics).
  std::atomic<uint64_t> documentsSent{0};
  // The same by output, as DescribeClient names it ("the Lodestack output
  // at http://host:9200", "the file /path"), in the order of each one's
  // first delivery: a run whose output changed says where its documents
  // went (under acknowledgedLock).
  Mutex::CriticalSectionLock acknowledgedLock;
  std::vector<std::pair<std::string, uint64_t>> acknowledgedBy TK_GUARDED_BY(acknowledgedLock);
  // What the intake refused since the context was created, by cause: the
  // direct queue was full (or stopped), the document log's queue was full,
  // the documents directory was over its limit, the document was too big
  // to be stored, the document could not be built (no data stream) or
  // encoded; and
  // what the output gave up for good (a document the client removed from a
  // batch without delivering it).
  std::atomic<uint64_t> droppedDirectFull{0};
  std::atomic<uint64_t> droppedLogFull{0};
  std::atomic<uint64_t> droppedStorageFull{0};
  std::atomic<uint64_t> droppedTooBig{0};
  std::atomic<uint64_t> droppedRejected{0};
  std::atomic<uint64_t> droppedByOutput{0};

  // Where the intake counts the alerts it queued (SetAlertVolumeRecorder);
  // none: they are not counted.
  std::atomic<AlertVolumeRecorder> alertVolume{nullptr};

  // The stop of the feature that feeds the intake from queues of its own
  // (Comms::SetFeederStop); Stop takes it out and runs it first.
  Mutex::CriticalSectionLock feederLock;
  const void* feederOwner TK_GUARDED_BY(feederLock) = nullptr;
  std::function<void()> feederStop TK_GUARDED_BY(feederLock);
};

// Ends the replay consumer's wait at once (the caller holds sendSignal.lock).
inline void WakeReplayNow(CommsContext& context) TK_REQUIRES(context.sendSignal.lock) {
  context.replayNow = true;
  context.sendSignal.WakeOne();
}

// A logs document was handed to the log: a replay consumer asleep with
// nothing to replay wakes to wait for its period's turn (the caller holds
// sendSignal.lock).
inline void WakeIdleReplay(CommsContext& context) TK_REQUIRES(context.sendSignal.lock) {
  if (!context.replayIdle) return;
  context.replayIdle = false;
  context.sendSignal.WakeOne();
}

// The process-wide output state; created on first use, which also installs
// the intake behind the policy manager's output hook.
CommsContext& Context();

// Installs the count of queued alerts (null withdraws it); the program
// installs the host's document-volume monitor before the output starts.
void SetAlertVolumeRecorder(CommsContext& context, AlertVolumeRecorder recorder);
void SetAlertVolumeRecorder(AlertVolumeRecorder recorder);

// Ends a running connection back-off (no log line; callers log why).
void ClearBackoff(CommsContext& context);
void ClearBackoff();

}  // namespace Comms
