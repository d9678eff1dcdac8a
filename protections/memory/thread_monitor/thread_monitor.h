// ThreadMonitor: the half of the "memoryProtection" feature that watches
// thread creation. The driver reports a new thread with a suspicious start
// (SYNC_THREAD 0x90000003) and waits; the pre-callback holds the thread
// suspended (or dispatches the context-manipulation phases), the
// post-callback evaluates it after the reply and releases it, which resumes
// it unless the evaluation ended it.
//
// Configure keeps a snapshot of the section's switches and registers the
// handler while shellcode protection (production or diagnostic) is on, once
// the four list artifacts are there. Start (the feature's) finds the thread
// entry points, adds the alert queue's flush job, starts the
// context-manipulation workers and looks for the Control Flow Guard bitmap.
//
// Callers: the memory protection feature (Start, Stop, Configure, from its
// own), the synchronous-message manager (the callbacks).
// Thread-safety: the state's lock guards the handler id and the snapshot;
// the callbacks take it shared for the snapshot only. The registration is
// changed by one caller at a time and never under the state's lock: the
// manager's unregistration waits for running callbacks, which take that
// lock.
#pragma once

#include <memory>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "protections/memory/thread_monitor/thread_monitor_records.h"

namespace ThreadMonitor {

inline constexpr uint32_t kSyncThreadType = Kernel::kSyncThreadMessageType;
inline constexpr const char* kHandlerName = "memoryProtection";
inline constexpr int32_t kPerformanceSourceId = 14;

// The feature start's part: steps of ntdll, the flush job, the workers and
// the bitmap. kStatusExternalFailure without the entry points,
// kStatusInvalidState without the cron, the workers' status.
[[nodiscard]] NimboStatus Start();
void Stop();
// Always 0; the outcome goes into the policy response.
NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
NimboStatus SetSyncHandler(ThreadMonitorState& state, bool enable);
bool IsHandlerRegistered();

// The callbacks, over the parsed report.
NimboStatus OnThreadNotification(ThreadMonitorState& state, ThreadMessage* message,
                                 std::unique_ptr<PendingThread>* out);
NimboStatus OnThreadNotificationDone(ThreadMonitorState& state, ThreadMessage* message,
                                     std::unique_ptr<PendingThread> thread);

// Threads held and released, for `status` and benchmarks.
struct Counters {
  uint64_t held = 0;
  uint64_t skipped = 0;
  uint64_t openFailures = 0;
};
Counters GetCounters();
// "held", "skipped", "open_failures", "alerts" (production, diagnostic),
// "terminated", "failed_terminations", the queue's facts and the pending
// captures; 0 or the first failing write.
NimboStatus WriteStatusFacts(Quorvel::QuorvelMap& out);

}  // namespace ThreadMonitor
