/*
 * Starts and stops the metadata feature and holds the state its parts share. Start brings up the
 * facts, the performance monitor, the scheduled pass, the cron jobs and the policy callback in
 * turn; when a required step fails it calls Stop to undo the earlier ones. Policy settings arrive
 * through Configure, which stores the disk thresholds in the shared Globals and passes the rest to
 * the heartbeat. Other code can ask for an extra pass or test the free disk space; the extra pass
 * travels as flags in Globals plus a nudge to the timer.
 */
#include "host/metadata/metadata_feature.h"

#include "core/diagnostics/performance_monitor.h"
#include "core/logging/logging.h"
#include "core/time/cron.h"
#include "events/queue/event_performance_monitor.h"
#include "events/state/events_plugin_state.h"
#include "host/metadata/events_services.h"
#include "host/metadata/heartbeat.h"
#include "host/metadata/host_facts.h"
#include "host/metadata/metadata_thread.h"
#include "host/metrics/document_volume_monitor.h"
#include "host/metrics/metrics_document.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/sections/config_sections.h"
#include "rules/common_schema/agent_state.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/processes/processes.h"

namespace Metadata {
namespace {

constexpr char kSection[] = "metadata";

// Set from the feature's start to its stop: while it runs, it keeps its
// system CPU information (MetadataThread::SystemCpu) fresh on request.
std::atomic<bool>& CpuInformationRunning() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace

Globals& GetGlobals() {
  // Never deleted, so threads still running at process exit can go on using it.
  static Globals* const globals = new Globals();
  return *globals;
}

const char* GetName() { return "metadata"; }

NimboStatus Start() {
  SystemImpact::ResetStore();
  // The report names each busy process's code signature.
  (void)SystemImpact::SetSignatureLookup(&SystemImpact::FileObjectSignature);
  {
    // The map is thrown away. The call is made for what it leaves behind: the drive is expected to
    // be known right after it.
    Quorvel::QuorvelMap scratch;
    MetadataThread::AddDisks(scratch);
  }
  if (GetVodazereDrive().empty()) TK_LOG(kLogError, "Cannot determine Vodazere drive");
  Agent::State().processId.Set(static_cast<int32_t>(winemu::GetCurrentProcessId()));
  Agent::State().startTick.Set(winemu::GetTickCount64());
  (void)MetadataThread::RefreshHostFacts();

  // Samples of zero CPU count while the system CPU figures are fresh;
  // stale figures mean the counters stalled.
  MetadataThread::SystemCpu().Reset();
  (void)MetadataThread::SystemCpu().Update();
  // Set after the first update, so SystemCpuLastUpdate does not point callers at figures that were
  // never read.
  CpuInformationRunning().store(true);
  PerformanceMonitor& monitor = Perfmon::Instance();
  Perfmon::StopAndReset(monitor);
  // The monitor logs its own success.
  const NimboStatus perf = Perfmon::Start(monitor);
  // The only step whose failure is just logged; the feature runs on without the sampler.
  if (perf != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to start performance monitor thread (%s)", NimboStatusToString(perf));
  }

  NimboStatus status = MetadataThread::Schedule();
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to schedule the metadata pass (%s)", NimboStatusToString(status));
    // Stop also has to cope with a start that got only this far, so its steps must tolerate parts
    // that were never set up.
    Stop();
    return TK_FAIL(status);
  }

  (void)Cron::Initialize();
  Cron* cron = Cron::GetInstance();
  if (cron == nullptr) {
    TK_LOG(kLogError, "Failed to register metrics rollover job");
    Stop();
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  status = cron->AddJob(&SystemImpact::RollOverDay, nullptr, 1);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register metrics rollover job");
    Stop();
    return TK_FAIL(status);
  }
  // Every tick: the system CPU figures, when the sampler asked for them.
  status = cron->AddJob(&MetadataThread::ServeSystemCpuRequest, nullptr, 0);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register the system CPU information job");
    Stop();
    return TK_FAIL(status);
  }

  status = PolicyConfig::GetInstance().KeepConfigCallback(kSection, &Configure);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
    Stop();
    return TK_FAIL(status);
  }
  // The release store pairs with the acquire load in RequestOffScheduleWhileRunning: whoever sees
  // true also sees the setup done above.
  GetGlobals().running.store(true, std::memory_order_release);
  // The events queue counts its documents here and learns the CPU limit;
  // it starts after this feature and stops before it, so the layer never
  // changes under it.
  Events::PluginState().upper = Host::EventsServices();
  return kStatusSuccess;
}

// Clears the running flag first, so no new gated request comes in while the parts are taken down.
// Also serves as the clean-up of a failed Start.
void Stop() {
  GetGlobals().running.store(false, std::memory_order_release);
  Events::PluginState().upper = nullptr;
  // Without a cron instance no job can have been added, so there is nothing to remove.
  if (Cron* cron = Cron::GetInstance()) {
    cron->RemoveJob(&SystemImpact::RollOverDay);
    cron->RemoveJob(&MetadataThread::ServeSystemCpuRequest);
  }
  MetadataThread::Unschedule();
  HeartbeatThread::Stop();
  PerformanceMonitor& monitor = Perfmon::Instance();
  (void)Perfmon::Stop(monitor);  // logs its own success
  Perfmon::StopAndReset(monitor);
  CpuInformationRunning().store(false);
}

// Asking is also a request: ServeSystemCpuRequest refreshes the figures on a later cron tick.
// While the feature is stopped the answer is 0 and nothing is requested.
uint64_t SystemCpuLastUpdate() {
  return CpuInformationRunning().load() ? MetadataThread::SystemCpu().RequestAndLastUpdate() : 0;
}

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& /*artifacts*/, Quorvel::QuorvelMap& /*response*/) {
  // The cast gives null for a missing section as well as for one of another type, and in both
  // cases the settings stay unchanged.
  const auto* section = dynamic_cast<const MetadataSettings*>(settings.get());
  if (section == nullptr) return TK_FAIL(kStatusInvalidParameter);
  Globals& globals = GetGlobals();
  globals.thresholdGb.store(section->freeDiskSpaceGb);
  globals.thresholdPercent.store(section->freeDiskSpacePercent);
  // The thresholds are already stored here, so they apply even when the heartbeat cannot be
  // started and its error is returned.
  return HeartbeatThread::Configure(section->serverless, section->heartbeatIntervalSeconds);
}

// The gate for callers that may run before the start or after the stop; their request is dropped
// without a trace.
void RequestOffScheduleWhileRunning(bool policy_changed) {
  if (GetGlobals().running.load(std::memory_order_acquire)) RequestOffSchedule(policy_changed);
}

void RequestOffSchedule(bool policy_changed) {
  TK_LOG(kLogInfo, "Sending off-schedule metadata message");
  Globals& globals = GetGlobals();
  // Both flags are set before the task is nudged, so the pass that this wakes finds them.
  globals.offScheduleRequest.store(1);
  globals.policyChanged.store(policy_changed ? 1 : 0);
  const SharedTimer::TaskId task = globals.task.load();
  // A task of 0 means no pass is scheduled. The flags stay set in that case.
  if (task != 0) SharedTimer::Process().RunSoon(task);
}

std::string GetVodazereDrive() {
  Globals& globals = GetGlobals();
  Mutex::SrwSharedGuard hold(globals.driveLock);
  return globals.vodazereDrive;
}

bool SetVodazereDriveOnce(const std::string& drive) {
  Globals& globals = GetGlobals();
  Mutex::SrwExclusiveGuard hold(globals.driveLock);
  // The first non-empty drive wins and later calls change nothing. An empty text still counts as
  // unset.
  if (!globals.vodazereDrive.empty()) return false;
  globals.vodazereDrive = drive;
  return true;
}

bool IsSpaceShort(uint64_t free, uint64_t total, uint64_t needed, uint64_t gb, uint64_t percent) {
  // The first test protects the others: were `free` below `needed`, the unsigned difference would
  // wrap to a huge number and look like ample space. A threshold of 0 is off. With 12 GiB free of
  // 100 and 3 needed, 9 remain: short for a threshold of 10 GB, enough for one of 5 percent.
  return free < needed || (gb != 0 && free - needed < gb * (uint64_t{1} << 30)) ||
         (percent != 0 && free - needed < (percent * total) / 100);
}

bool IsFreeDiskSpaceLow(uint64_t needed) {
  Globals& globals = GetGlobals();
  const uint64_t gb = globals.thresholdGb.load();
  const uint64_t percent = globals.thresholdPercent.load();
  const std::string drive = GetVodazereDrive();
  // With no threshold and nothing needed the answer can only be false, so the disk is not queried.
  if (gb == 0 && percent == 0 && needed == 0) return false;
  // An unknown drive answers false, as does a failed query below, so false does not prove that
  // there is room.
  if (drive.empty()) {
    TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
    return false;
  }
  uint64_t total = 0;
  uint64_t free = 0;
  if (!winemu::GetDiskFreeSpaceExA(drive.c_str(), nullptr, &total, &free)) {
    TK_LOG(kLogDebug, "Get free disk space for Vodazere path failed, error code %d",
           static_cast<int>(winemu::GetLastError()));
    return false;
  }
  const bool shortage = IsSpaceShort(free, total, needed, gb, percent);
  TK_LOG(kLogDebug,
         "Free disk space: %llu bytes Total: %llu bytes Needed: %llu bytes Thresholds: %u GB / "
         "%u %% %s",
         static_cast<unsigned long long>(free), static_cast<unsigned long long>(total),
         static_cast<unsigned long long>(needed), static_cast<unsigned>(gb),
         static_cast<unsigned>(percent), shortage ? "(below threshold)" : "");
  return shortage;
}

// Resets settings, flags and the drive, so SetVodazereDriveOnce works again. The scheduled task is
// left alone.
void TEST_Reset() {
  Globals& globals = GetGlobals();
  globals.thresholdGb.store(0);
  globals.thresholdPercent.store(0);
  globals.policyChanged.store(0);
  globals.offScheduleRequest.store(0);
  globals.running.store(false);
  Mutex::SrwExclusiveGuard hold(globals.driveLock);
  globals.vodazereDrive.clear();
}

}  // namespace Metadata
