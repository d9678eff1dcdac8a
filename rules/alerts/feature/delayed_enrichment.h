// The delayed enrichment of alerts: the protection features that raise
// alerts outside the rules engine (malware, quarantine, memory and thread
// protection, ransomware) hand each finished alert to EnrichAndSend instead
// of the output intake. An alert is often raised before the events pipeline
// has recorded the process it names, so its process maps may still lack the
// entity id of the process or its parent, or the process ancestry (an alert
// whose process is recorded does not wait for a parent that was not). While the
// queue is started, an alert waits up to one second (and at most one 500 ms
// wait more) while a "DelayedAlertEnrichment" worker completes its process
// identity from the process cache and refreshes the digests and signatures of
// its modules, and is sent once complete, once too old, or when a full queue
// pushes it out. The worker exists only while alerts wait: a hand-over that
// finds none starts it, and it ends after the pass that left nothing waiting.
// While the queue is not started, an alert gets one attempt and is sent at
// once.
//
// The alerts feature starts and stops the process-wide queue
// (EnrichmentQueue()); a test or benchmark owns a queue of its own with its
// own send routine.
//
// Stopping sends: every alert still waiting when the queue stops gets one
// last attempt and is sent, oldest first, and a hand-over that meets a stop
// in progress is sent at once; nothing handed over is dropped. The queue's
// lock is never held across an enrichment attempt or a send, so a producer
// never waits behind a slow output.
//
// Thread-safety: EnrichAndSend may be called from any thread; once handed
// over, the document belongs to the queue (the caller must not touch the map
// again). Only the enrichment worker consumes the pending alerts.
// StartDelayedEnrichment and StopDelayedEnrichment are serialised by the
// queue's control lock and may be called from any thread but the enrichment
// worker itself (a send routine must not stop its own queue). Lock order:
// the control lock, then the queue lock; the process cache's and the
// output's locks are taken with neither held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"

namespace Alerts {

// One waiting alert.
struct PendingAlert {
  uint64_t queuedTick = 0;  // the tick count (ms) at hand-over
  std::shared_ptr<Quorvel::QuorvelMap> document;
};

// Gives one alert to the output; its status is not examined.
using AlertSendRoutine = std::function<NimboStatus(Quorvel::QuorvelMap& document)>;

class DelayedEnrichmentQueue;

// Hands an alert over to the process-wide queue.
void EnrichAndSend(const std::shared_ptr<Quorvel::QuorvelMap>& document);
// Hands an alert over to `queue`: queued while it is started (starting its
// worker when none runs), else enriched once and sent before the call
// returns (also when no worker can start). A null document is traced
// (kStatusUnexpectedFailure) and dropped. Waits at most for the queue lock,
// which no enrichment attempt or send holds.
void EnrichAndSend(DelayedEnrichmentQueue& queue,
                   const std::shared_ptr<Quorvel::QuorvelMap>& document);

// One enrichment attempt: completes "process" (with ancestry) and its
// "parent", and "Target.process" and its "parent" (their results are not
// used). True when the process and its parent are complete, or when the
// process's record is in hand and the parent it names is known to neither
// the process cache nor the process tree (a parent created before the
// recorded process that was not recorded then never comes: a shell's fork
// that ran no program); false for a null document (traced) or anything
// still missing.
bool EnrichAlertDocument(std::shared_ptr<Quorvel::QuorvelMap> document);

// Completes one process map in place: the module signatures, then
// "entity_id" (written when missing) and, when `want_ancestry`, the list
// "Ext.ancestry" (created empty, appended to when empty) from the process
// cache's record of "pid" (retired records that have not expired count), or
// the entity id the process tree keeps for the pid. True when nothing asked
// for is missing.
bool CompleteProcessIdentity(Quorvel::QuorvelMap& process_map, bool want_ancestry);

// The worker routine; `context` is the queue. Returns 0 after the pass that
// began with the stop set, or when no alert is left waiting.
uint32_t DelayedEnrichmentThread(void* context);

// Stops a started queue, then gives every alert it left one last attempt
// and sends it (see the file comment); starts the queue again from a stopped
// or never-started state (no worker runs until an alert is handed over).
NimboStatus StartDelayedEnrichment(DelayedEnrichmentQueue& queue);
// Asks the worker to stop, waits for its final pass, joins it and sends what
// is still pending. Does nothing more when the queue is not started.
void StopDelayedEnrichment(DelayedEnrichmentQueue& queue);

// The process-wide queue, sending through Comms::SendDocument; built on first
// use, never destroyed (the alerts feature stops it before exit).
DelayedEnrichmentQueue& EnrichmentQueue();

class DelayedEnrichmentQueue {
 public:
  // The most alerts kept waiting.
  static constexpr uint64_t kCapacity = 500;
  // How long an alert may wait for its identity.
  static constexpr uint64_t kMaxDelaySeconds = 1;
  // The worker's sleep while alerts wait.
  static constexpr uint32_t kPendingWaitMs = 500;

  // A queue whose alerts go to `send`; an empty routine sends through the
  // process-wide output intake (Comms::SendDocument with flags 0).
  explicit DelayedEnrichmentQueue(AlertSendRoutine send = {});
  // Stops the thread (sending what is pending).
  ~DelayedEnrichmentQueue();
  DelayedEnrichmentQueue(const DelayedEnrichmentQueue&) = delete;
  DelayedEnrichmentQueue& operator=(const DelayedEnrichmentQueue&) = delete;

  // The number of alerts waiting between two passes (those a pass in
  // progress holds are not counted).
  size_t PendingCount();
  // Whether hand-overs are queued (started and not stopped). Seam only tests
  // drive: they check the feature's start and stop of the queue.
  bool Started();
  // The enrichment worker's state and its system thread id.
  ThreadState GetThreadState() { return thread.GetState(); }
  uint32_t GetThreadId() { return thread.GetId(); }
  // Under a manual clock: the tick at which the worker's sleep ends, where
  // it sleeps for waiting alerts and nothing (a hand-over, a stop) woke it
  // since the sleep began, so that a clock move now reaches that sleep; 0
  // where it does not sleep so. For tests.
  uint64_t UnwokenSleepDeadlineForTesting();

  // One pass over the waiting alerts as the thread makes it (every alert
  // ready, past its deadline or beyond the capacity is sent, oldest first;
  // the others keep their places, ahead of the hand-overs made during the
  // pass), at tick `now`. For the thread, and for tests and benchmarks that
  // drive a queue whose thread does not run (never alongside the thread).
  // Returns the number of alerts sent.
  size_t RunPass(uint64_t now);
  // Appends an alert (stamped with the current tick) as a hand-over to a
  // running thread does, whatever the thread's state; for tests and
  // benchmarks that drive passes themselves. A null document is ignored.
  void Enqueue(const std::shared_ptr<Quorvel::QuorvelMap>& document);

  const uint64_t capacity = kCapacity;
  const uint64_t maxDelaySeconds = kMaxDelaySeconds;

 private:
  friend void EnrichAndSend(DelayedEnrichmentQueue& queue,
                            const std::shared_ptr<Quorvel::QuorvelMap>& document);
  friend uint32_t DelayedEnrichmentThread(void* context);
  friend NimboStatus StartDelayedEnrichment(DelayedEnrichmentQueue& queue);
  friend void StopDelayedEnrichment(DelayedEnrichmentQueue& queue);

  // Appends under the lock held by the caller and wakes the thread.
  void AppendLocked(const std::shared_ptr<Quorvel::QuorvelMap>& document) TK_REQUIRES(wakeup.lock);
  // Starts the worker (joining one that ended); false when it cannot start.
  bool StartWorkerLocked() TK_REQUIRES(wakeup.lock);
  // Sends one alert through the send routine.
  void Send(Quorvel::QuorvelMap& document);
  // Stop without the control lock (the caller holds it).
  void StopLocked() TK_REQUIRES(controlLock_);

  // Serialises starts and stops. Taken before wakeup.lock.
  Mutex::SrwLock controlLock_;
  // The thread's sleep; its lock guards `pending`, `stop` (written) and
  // `handedOver_`.
  Mutex::ConditionRecord wakeup;
  // The alerts waiting, oldest first.
  std::vector<PendingAlert> pending TK_GUARDED_BY(wakeup.lock);
  Thread thread{"DelayedAlertEnrichment", kThreadPriorityNormal};
  // Set by a stop; written under wakeup.lock, read at the top of each pass.
  std::atomic<bool> stop{false};
  // Hand-overs are queued (a start; a stop clears it).
  bool started_ TK_GUARDED_BY(wakeup.lock) = false;
  // A worker runs, or is started and has not yet seen an empty queue.
  bool workerBusy_ TK_GUARDED_BY(wakeup.lock) = false;
  // Set by a hand-over since the thread last took the pending alerts, so
  // that a hand-over made while a pass runs is not left to the next timed
  // wake-up.
  bool handedOver_ TK_GUARDED_BY(wakeup.lock) = false;
  const AlertSendRoutine send_;
};

}  // namespace Alerts
