// The metrics document (kind 12): how the agent itself is doing on the
// host. Under "Vodazere" > "metrics": uptime, per-thread CPU, the agent's
// CPU and private memory, the volumes (the agent's own marked), the
// system-impact report, the driver link's queues, the rules engine's
// queue, the document volumes,
// the behaviour rules' cost, the filter and exception list counters, the
// reputation lookups, the noisy process trees and the trusted-ancestor
// counters. Built by "MetadataThread" for every metadata send, by the
// diagnostics bundle and the staged rollout, and in part (processor and
// memory, system impact) for the local metrics request that `top` reads.
// A failing group is traced and never stops the document.
//
// Thread-safety: no state of its own but the hooks (atomics) and the
// agent's drive (written once under the feature's lock); every owner's data
// is copied out under that owner's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace MetadataThread {

void BuildMetricsDocument(Quorvel::QuorvelMap& document);

void AddUptime(Quorvel::QuorvelMap& document);
void AddThreads(Quorvel::QuorvelMap& document);
void AddCpuAndMemory(Quorvel::QuorvelMap& document);
void AddDisks(Quorvel::QuorvelMap& document);
void AddSystemImpact(Quorvel::QuorvelMap& document);
void AddQueueMetrics(Quorvel::QuorvelMap& document);
void AddMaliciousBehaviorRules(Quorvel::QuorvelMap& document);
void AddEventFilter(Quorvel::QuorvelMap& document);
void AddExceptionList(Quorvel::QuorvelMap& document);
void AddEventsCache(Quorvel::QuorvelMap& document);

// The document of the local metrics request: processor and memory, and
// the system-impact report. kStatusNotFound when it comes out empty.
NimboStatus BuildLocalMetricsDocument(Quorvel::QuorvelMap& document);

// The accumulated evaluation time of each behaviour rule, one entry per id
// in byte order. The rules engine installs its source; without one there
// is no rule environment and no "malicious_behavior_rules".
struct RuleTime {
  std::string id;
  uint64_t nanoseconds = 0;
};
using RuleTimesSource = bool (*)(std::vector<RuleTime>& out);
RuleTimesSource SetRuleTimesSource(RuleTimesSource source);

// The rules engine's event queue: "rules_engine" > "event_queue" with its
// "size", "capacity", "drops" (events the full or stopped queue refused,
// never evaluated) and "skipped" (events of types no installed rule can
// match, not queued). The service installs the source from the engine;
// without one, or while it answers false, the group is absent.
struct RulesEngineQueue {
  uint64_t size = 0;
  uint64_t capacity = 0;
  uint64_t drops = 0;
  uint64_t skipped = 0;
};
using RulesEngineQueueSource = bool (*)(RulesEngineQueue& out);
RulesEngineQueueSource SetRulesEngineQueueSource(RulesEngineQueueSource source);
void AddRulesEngineQueue(Quorvel::QuorvelMap& document);

// The driver's control request for its queue statistics.
inline constexpr uint32_t kQueueStatisticsIoctl = 0x222018;
// The queue statistics of the driver (its control request 0x222018).
struct DriverQueueStatistics {
  uint64_t lastDropTime = 0;  // FILETIME; 0 = never
  uint64_t dropped = 0;
  uint32_t pending = 0;
  uint32_t notWritten = 0;
};
static_assert(sizeof(DriverQueueStatistics) == 24);

}  // namespace MetadataThread

namespace KernelComms {
// Asks the driver for its queue statistics; the control device's status.
NimboStatus GetDriverQueueStatistics(MetadataThread::DriverQueueStatistics& out,
                                     uint32_t& returned);
}  // namespace KernelComms
