// The metrics document (kind 12): how the agent itself is doing on the
// host. Under "Vodazere" > "metrics": uptime, per-thread CPU, the agent's
// CPU and private memory, the volumes (the agent's own marked), the
// system-impact report, the driver link's queues, the rules engine's
// queue, the memory scan's request queues, the document volumes,
// the behaviour rules' cost, the filter and exception list counters, the
// reputation lookups, the noisy process trees and the trusted-ancestor
// counters. Built by the metadata pass for every metadata send, by the
// diagnostics bundle and the staged rollout, and in part (processor and
// memory, system impact) for the local metrics request that `top` reads.
// A failing group is traced and never stops the document.
//
// Thread-safety: no state of its own but the rules engine's figures (under
// their own lock) and the
// agent's drive (written once under the feature's lock); every owner's data
// is copied out under that owner's lock.
#pragma once

#include <cstdint>
#include <memory>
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
// in byte order ("malicious_behavior_rules").
struct RuleTime {
  std::string id;
  uint64_t nanoseconds = 0;
};

// The rules engine's event queue: "rules_engine" > "event_queue" with its
// "size", "capacity", "drops" (events the full or stopped queue refused,
// never evaluated) and "skipped" (events of types no installed rule can
// match, not queued).
struct RulesEngineQueue {
  uint64_t size = 0;
  uint64_t capacity = 0;
  uint64_t drops = 0;
  uint64_t skipped = 0;
};

// What the metrics document reads of the rules engine, which sits beside
// this library: the program implements it once over the engine and installs
// it while the engine is loaded; a test installs a small one of its own.
// Without one both groups are absent. May be called from any thread.
class RulesEngineFigures {
 public:
  virtual ~RulesEngineFigures() = default;
  // The per-rule evaluation times (empty while the engine has no rule
  // environment); false leaves "malicious_behavior_rules" out.
  virtual bool RuleTimes(std::vector<RuleTime>& out) = 0;
  // The engine queue's figures; false leaves the group out.
  virtual bool QueueFigures(RulesEngineQueue& out) = 0;
};
// Replaces the figures in use (null: none); returns the previous ones. A
// document already being built keeps the figures it took.
std::shared_ptr<RulesEngineFigures> UseRulesEngineFigures(
    std::shared_ptr<RulesEngineFigures> figures);
void AddRulesEngineQueue(Quorvel::QuorvelMap& document);
// The memory scan's request queues: "memory_scan" > "request_queues" with
// "drops" (requests lost to a full queue) and "refused_by_design" (requests
// of a process with one waiting already or scanned less than the
// throttle's window ago), both since the service started.
void AddMemoryScanQueues(Quorvel::QuorvelMap& document);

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
