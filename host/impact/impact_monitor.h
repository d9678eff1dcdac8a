// The "impactMonitor" feature: finds the programs that make the agent do
// the most work. It subscribes to the process cache's retirements
// ("ImpactMonitorCallback"), whose callback only queues the retired process;
// the shared timer's task "ImpactMonitorThread", scheduled while processes
// wait, folds the queue every gathering step (NoisyProcessTracker::kGatherMs
// of the installed clock) into the one noisy-process tracker and goes once
// the queue is empty; the section "impactMonitor" configures the tracker's
// windows and counts; every metrics document pulls the tracker's report.
//
// Thread-safety: Start and Stop run on the plugin core's thread, the
// callback on whichever thread retires a process, the batch on the shared
// timer's thread, the section callback on the policy thread; the tracker
// guards itself.
#pragma once

#include <memory>

#include "core/status.h"
#include "host/impact/noisy_process_tracker.h"
#include "policy/policy_config.h"

namespace ImpactMonitor {

inline constexpr char kCallbackName[] = "ImpactMonitorCallback";
inline constexpr char kTaskName[] = "ImpactMonitorThread";

// The process's one tracker.
NoisyProcessTracker& Tracker();

const char* Name();
NimboStatus Start();
NimboStatus Stop();
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
void OnProcessRetired(const Events::Cache::ProcessCachePtr& entry);
// Whether the batch task is scheduled now (tests).
bool BatchScheduledForTesting();

}  // namespace ImpactMonitor
