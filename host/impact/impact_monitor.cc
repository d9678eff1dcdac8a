#include "host/impact/impact_monitor.h"

#include <mutex>

#include "core/logging/logging.h"
#include "core/time/shared_timer.h"
#include "policy/sections/config_sections.h"

namespace ImpactMonitor {
namespace {

constexpr char kSection[] = "impactMonitor";

// The batch task on the shared timer: scheduled by the first retirement
// queued while none is, it folds the queue every kGatherMs and unschedules
// itself once it finds the queue empty, so an idle host has no task and no
// wake-up. The lock orders the task's look at the queue with the intake's
// scheduling: a process queued before the look keeps the task, one queued
// after it schedules a new one.
struct BatchTask {
  std::mutex lock;
  SharedTimer::TaskId id = 0;  // under lock; 0: not scheduled
  bool running = false;        // under lock: between Start and Stop
};

BatchTask& Batch() {
  static auto* const batch = new BatchTask;
  return *batch;
}

void RunBatch() {
  NoisyProcessTracker& tracker = Tracker();
  (void)tracker.FoldQueued();
  BatchTask& batch = Batch();
  std::lock_guard hold(batch.lock);
  if (tracker.QueuedCount() != 0 || batch.id == 0) return;
  // From inside the task this only unschedules it.
  SharedTimer::Process().Remove(batch.id);
  batch.id = 0;
}

void ScheduleBatch() {
  BatchTask& batch = Batch();
  std::lock_guard hold(batch.lock);
  if (!batch.running) return;
  if (batch.id != 0) {
    // A full batch is folded now rather than at the end of the gathering.
    if (Tracker().QueuedCount() >= NoisyProcessTracker::kBatchSize) {
      SharedTimer::Process().RunSoon(batch.id);
    }
    return;
  }
  SharedTimer::TaskId id = 0;
  const NimboStatus status = SharedTimer::Process().Add(
      kTaskName, NoisyProcessTracker::kGatherMs, [] { RunBatch(); }, &id);
  if (status != kStatusSuccess) {
    // What stays queued is folded by the next retirement's task or the stop.
    TK_TRACE_CLEANUP(status);
    return;
  }
  batch.id = id;
}

}  // namespace

NoisyProcessTracker& Tracker() {
  static const std::shared_ptr<NoisyProcessTracker> tracker =
      std::make_shared<NoisyProcessTracker>();
  return *tracker;
}

const char* Name() { return "impactMonitor"; }

void OnProcessRetired(const Events::Cache::ProcessCachePtr& entry) {
  if (Tracker().Enqueue(entry)) ScheduleBatch();
}

// A seam only tests drive: they watch the batch task come and go.
bool BatchScheduledForTesting() {
  BatchTask& batch = Batch();
  std::lock_guard hold(batch.lock);
  return batch.id != 0;
}

NimboStatus Start() {
  NoisyProcessTracker& tracker = Tracker();
  tracker.Start();
  {
    BatchTask& batch = Batch();
    std::lock_guard hold(batch.lock);
    batch.running = true;
  }
  NimboStatus status = tracker.cache().RegisterTerminationCallback(
      kCallbackName,
      [](const Events::Cache::ProcessCachePtr& entry, void*) { OnProcessRetired(entry); });
  if (status == kStatusSuccess) {
    status = PolicyConfig::GetInstance().KeepConfigCallback(kSection, &OnConfiguration);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
             static_cast<int>(status));
    }
  }
  if (status == kStatusSuccess) return kStatusSuccess;
  TK_LOG(kLogError, "ImpactMonitor StartUp Failed: %s", NimboStatusToString(status));
  (void)Stop();
  return status;
}

NimboStatus Stop() {
  NoisyProcessTracker& tracker = Tracker();
  tracker.Stop();
  // After the unregistration no retirement is queued any more.
  tracker.cache().UnregisterTerminationCallback(kCallbackName);
  SharedTimer::TaskId id = 0;
  {
    BatchTask& batch = Batch();
    std::lock_guard hold(batch.lock);
    batch.running = false;
    id = batch.id;
    batch.id = 0;
  }
  // Waits for a batch in progress; what it left is folded here.
  if (id != 0) SharedTimer::Process().Remove(id);
  (void)tracker.FoldQueued();
  TK_LOG(kLogDebug, "ImpactMonitorThread is stopping");
  return kStatusSuccess;
}

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& /*response*/) {
  const auto* section = dynamic_cast<const PolicyConfig::ImpactMonitorSection*>(settings.get());
  if (section == nullptr) return TK_FAIL(kStatusInvalidConfiguration);
  NoisyProcessTrackerConfig config;
  config.reportWindowSeconds = section->reportWindowSeconds;
  config.maxNoisyProcessCount = section->maxNoisyProcessCount;
  config.minimumEventCount = section->minimumEventCount;
  config.maxTrackedProcessAgeSeconds = section->maxTrackedProcessAgeSeconds;
  config.maxTrackedProcessCount = section->maxTrackedProcessCount;
  Tracker().Configure(config);
  return kStatusSuccess;
}

}  // namespace ImpactMonitor
