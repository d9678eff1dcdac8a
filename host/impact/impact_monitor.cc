#include "host/impact/impact_monitor.h"

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "policy/sections/config_sections.h"

namespace ImpactMonitor {
namespace {

constexpr char kSection[] = "impactMonitor";

Thread& MonitorThread() {
  static Thread* const thread = new Thread("ImpactMonitorThread", kThreadPriorityNormal);
  return *thread;
}

}  // namespace

NoisyProcessTracker& Tracker() {
  static const std::shared_ptr<NoisyProcessTracker> tracker =
      std::make_shared<NoisyProcessTracker>();
  return *tracker;
}

const char* Name() { return "impactMonitor"; }

void OnProcessRetired(const Events::Cache::ProcessCachePtr& entry) {
  (void)Tracker().Enqueue(entry);
}

uint32_t ThreadMain(void* /*context*/) {
  NoisyProcessTracker& tracker = Tracker();
  Events::Cache::ProcessCache& cache = tracker.cache();
  const NimboStatus registered = cache.RegisterTerminationCallback(
      kCallbackName,
      [](const Events::Cache::ProcessCachePtr& entry, void*) { OnProcessRetired(entry); });
  if (registered != kStatusSuccess) {
    TK_TRACE_CLEANUP(registered);
    return static_cast<uint32_t>(registered);
  }
  while (tracker.ProcessBatch() != kStatusShuttingDown) {
  }
  TK_LOG(kLogDebug, "ImpactMonitorThread is stopping");
  cache.UnregisterTerminationCallback(kCallbackName);
  return 0;
}

NimboStatus Start() {
  Tracker().Start();
  Thread& thread = MonitorThread();
  (void)thread.Rearm();
  NimboStatus status = thread.Start(&ThreadMain, nullptr);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to start impact monitor thread (%s)", NimboStatusToString(status));
  } else {
    status = PolicyConfig::GetInstance().KeepConfigCallback(kSection, &OnConfiguration);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
             static_cast<int>(status));
    }
  }
  if (status == kStatusSuccess) return kStatusSuccess;
  TK_LOG(kLogError, "ImpactMonitor StartUp Failed: %s", NimboStatusToString(status));
  Tracker().Stop();
  if (thread.IsStarted()) (void)thread.Join();
  return status;
}

NimboStatus Stop() {
  Tracker().Stop();
  Thread& thread = MonitorThread();
  if (thread.IsStarted()) return thread.Join();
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
