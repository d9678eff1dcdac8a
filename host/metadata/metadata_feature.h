// The "metadata" feature: the plugin that reports on the host and on the
// agent itself. Its start refreshes the host facts, starts the performance
// sampler (a task of the shared timer) and schedules the metadata pass
// (metadata_thread.h, a task of the shared timer that sends the endpoint
// metadata and metrics documents), registers the daily
// rollover of the system-impact statistics with "Cron" and the callback of
// the policy section "metadata"; the callback keeps the two free-disk-space
// thresholds and runs the serverless heartbeat. SendOffSchedule is how the
// policy manager, the management-agent link, the local command channel and
// the diagnostics bundle make the metadata pass send at once, and
// IsFreeDiskSpaceLow is the response actions' check of the agent's drive.
//
// Thread-safety: Start and Stop run on the plugin core's thread, Configure
// on the policy thread; the thresholds are atomics and the agent's drive is
// written once under its lock; everything else may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/time/shared_timer.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"

namespace Metadata {

using MetadataSettings = PolicyConfig::MetadataSection;

// The feature's process-wide state.
struct Globals {
  std::atomic<uint32_t> thresholdGb{0};
  std::atomic<uint32_t> thresholdPercent{0};
  // The root of the volume that holds the agent; written once.
  Mutex::SrwLock driveLock;
  std::string vodazereDrive TK_GUARDED_BY(driveLock);
  // The daily refresh interval in seconds.
  std::atomic<uint32_t> refreshIntervalSeconds{86400};
  // The metadata pass's task on the shared timer; 0 while unscheduled.
  std::atomic<SharedTimer::TaskId> task{0};
  // Written before the pass is brought forward; read and cleared together.
  std::atomic<uint8_t> policyChanged{0};
  std::atomic<uint8_t> offScheduleRequest{0};
  // True from the end of a successful start to the stop: off-schedule
  // requests reach the pass only then.
  std::atomic<bool> running{false};
};
Globals& GetGlobals();

const char* GetName();
NimboStatus Start();
// The tick count of the last update of the feature's system CPU
// information, as the performance sampler asks for it (through the
// program's runtime host, core/runtime_host.h), which also asks for fresh
// figures (the feature's cron job reads them within a tick); 0 while the
// feature does not run.
uint64_t SystemCpuLastUpdate();
// Safe after a partial start.
void Stop();
// The section callback (PolicyConfig::ConfigCallback).
NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
// Makes the metadata pass send at once; `policy_changed` names the reason.
void RequestOffSchedule(bool policy_changed);
// RequestOffSchedule while the feature runs, else nothing: the program's
// answer behind Metadata::SendOffSchedule (policy/interfaces/
// policy_outputs.h), which the other features call.
void RequestOffScheduleWhileRunning(bool policy_changed);
// True when writing `needed` bytes would leave the agent's drive short of
// space under the thresholds (see the free-disk-space check); false when
// it is sufficient or cannot be judged.
bool IsFreeDiskSpaceLow(uint64_t needed);

// The judgement of IsFreeDiskSpaceLow for given figures.
bool IsSpaceShort(uint64_t free, uint64_t total, uint64_t needed, uint64_t gb, uint64_t percent);

// The agent's drive ("" before it is known).
std::string GetVodazereDrive();
// Records the drive unless one is recorded; true when this call stored it.
bool SetVodazereDriveOnce(const std::string& drive);
// Test seam: thresholds 0, no drive, request bytes clear.
void TEST_Reset();

}  // namespace Metadata
