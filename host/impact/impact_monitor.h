// The "impactMonitor" feature: finds the programs that make the agent do
// the most work. Its thread "ImpactMonitorThread" subscribes to the process
// cache's retirements ("ImpactMonitorCallback"), whose callback only queues
// the retired process, and folds the queue into the one noisy-process
// tracker; the section "impactMonitor" configures the tracker's windows and
// counts; every metrics document pulls the tracker's report.
//
// Thread-safety: Start and Stop run on the plugin core's thread, the
// callback on whichever thread retires a process, the section callback on
// the policy thread; the tracker guards itself.
#pragma once

#include <memory>

#include "core/status.h"
#include "host/impact/noisy_process_tracker.h"
#include "policy/policy_config.h"

namespace ImpactMonitor {

inline constexpr char kCallbackName[] = "ImpactMonitorCallback";

// The process's one tracker.
NoisyProcessTracker& Tracker();

const char* Name();
NimboStatus Start();
NimboStatus Stop();
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
void OnProcessRetired(const Events::Cache::ProcessCachePtr& entry);
uint32_t ThreadMain(void* context);

}  // namespace ImpactMonitor
