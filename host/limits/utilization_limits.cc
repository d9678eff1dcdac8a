/*
 * Turns a policy section into limits on the running process. Start registers OnConfiguration for
 * the section; that callback stores the network switch, sets the working-set bounds and passes the
 * CPU percent to JobRestrictions::ApplyCpuLimit, which converts it with CpuRate and sets it on the
 * job object. The job is made by the first application that gets that far and reused by later
 * ones. State is kept in file-level variables, so it is shared by the whole process. Failures to
 * apply a limit are logged and do not reach the caller of OnConfiguration.
 */
#include "host/limits/utilization_limits.h"

#include <algorithm>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "policy/sections/config_sections.h"
#include "winemu/processes/launch/job_objects.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/job_limits.h"

namespace UtilizationLimits {
namespace {

constexpr char kSection[] = "utilizationLimits";
constexpr uint64_t kMinimumWorkingSet = 52428800;  // 50 MiB

std::atomic<bool> g_avoid_network_lookups{false};
// Held while the percent is recorded and applied, so that two configurations cannot interleave and
// leave the recorded percent of one with the cap of the other.
Mutex::SrwLock g_feature_lock;
uint32_t g_last_percent TK_GUARDED_BY(g_feature_lock) = 0;

}  // namespace

const char* Name() { return "utilizationLimits"; }

NimboStatus Start() {
  const NimboStatus status =
      PolicyConfig::GetInstance().KeepConfigCallback(kSection, &OnConfiguration);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

void Stop() {}

bool AvoidChainNetworkLookups() { return g_avoid_network_lookups.load(); }

// A seam only tests drive: they read the percent a section asked for.
uint32_t LastRequestedCpuPercent() {
  Mutex::SrwSharedGuard hold(g_feature_lock);
  return g_last_percent;
}

// The steps do not depend on each other: a refused working set is logged and the CPU limit is
// still applied.
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& /*artifacts*/,
                            Quorvel::QuorvelMap& /*response*/) {
  TK_LOG(kLogInfo, "Configuring Utilization Limits");
  // A null section and one of another type both give null here, and the return below comes before
  // any setting is touched, so the earlier limits stay in force.
  const auto* section = dynamic_cast<const PolicyConfig::UtilizationLimitsSection*>(settings.get());
  if (section == nullptr) {
    TK_LOG(kLogDebug, "Utilization Limits configuration is invalid");
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusSuccess;
  }
  g_avoid_network_lookups.store(section->avoidAuthenticodeNetworkLookups);
  // A target of 0 means none is set, and the working set is left alone.
  if (section->residentMemoryTargetMb != 0) {
    // The ULL factor keeps the product in 64 bits; a target of 200 gives 209715200 bytes.
    const uint64_t maximum = section->residentMemoryTargetMb * 1048576ULL;
    if (winemu::SetProcessWorkingSetSizeEx(winemu::GetCurrentProcess(), kMinimumWorkingSet,
                                           static_cast<size_t>(maximum), 0)) {
      TK_LOG(kLogDebug, "Successfully applied working set size limit of %llu bytes",
             static_cast<unsigned long long>(maximum));
    } else {
      TK_LOG(kLogError, "Failed to apply working set size limit of %llu bytes",
             static_cast<unsigned long long>(maximum));
    }
  }
  Mutex::SrwExclusiveGuard hold(g_feature_lock);
  // Recorded before the limit is applied, so it is the percent the policy asked for even when the
  // cap is refused or the floor raises it.
  g_last_percent = section->cpuLimitPercent;
  const NimboStatus status = JobRestrictions::ApplyCpuLimit(section->cpuLimitPercent);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_LOG(kLogWarning, "Failed to apply aggregate CPU usage limit of: %u with error: %s",
           section->cpuLimitPercent, NimboStatusToString(status));
  } else {
    TK_LOG(kLogInfo, "Successfully applied aggregate CPU usage limit of: %u",
           section->cpuLimitPercent);
  }
  return kStatusSuccess;
}

}  // namespace UtilizationLimits

namespace JobRestrictions {
namespace {

Mutex::CriticalSectionLock g_job_lock;
winemu::HANDLE g_job TK_GUARDED_BY(g_job_lock) = nullptr;

}  // namespace

// The rate is in hundredths of a percent of the whole machine. Example for 1 % on 33 processors:
// the floor is 20 x 32 = 640, the share is max(33, 640) = 640, and 64000 / 33 rounds up to 1940.
uint64_t CpuRate(uint32_t percent, uint32_t processors) {
  if (processors == 0) return 0;
  const uint64_t n = processors;
  const uint64_t floor_share = 20 * std::min<uint64_t>(n, 32);
  const uint64_t share = std::max<uint64_t>(static_cast<uint64_t>(percent) * n, floor_share);
  // Adding n - 1 rounds the division up, so the cap is not cut below the share.
  const uint64_t rate = (share * 100 + n - 1) / n;
  // For percents up to 100 the rate cannot pass 10000; the bound matters to direct callers with a
  // larger percent.
  return std::min<uint64_t>(10000, rate);
}

NimboStatus ApplyCpuLimit(uint32_t percent) {
  if (percent > 100) return TK_FAIL(kStatusInvalidParameter);
  // Read on each application, so a changed processor count is taken into account the next time a
  // policy is applied.
  const uint32_t processors = winemu::GetActiveProcessorCount(winemu::ALL_PROCESSOR_GROUPS);
  if (processors == 0) return TK_FAIL(kStatusExternalFailure);
  const uint64_t rate = CpuRate(percent, processors);
  TK_LOG(kLogInfo, "CPU limit of %u%% on %u logical CPUs, effective CpuRate %lu/10000", percent,
         processors, static_cast<unsigned long>(rate));
  // Held from the null check to the rate change, so two callers cannot both find no job and create
  // one each.
  Mutex::LockGuard hold(g_job_lock);
  if (g_job == nullptr) {
    winemu::HANDLE job = winemu::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return TK_FAIL(kStatusExternalFailure);
    winemu::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With silent breakaway, child processes start outside the job, so the cap does not spread to
    // them.
    limits.BasicLimitInformation.LimitFlags = winemu::JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    // The breakaway flag is set before the process joins, so no child can be started into the job
    // in between. If either call fails the handle is closed and g_job stays null, which lets a
    // later call try again.
    if (!winemu::SetInformationJobObject(job, winemu::JobObjectExtendedLimitInformation, &limits,
                                         sizeof(limits)) ||
        !winemu::AssignSelfToJobObject(job)) {
      (void)winemu::CloseHandle(job);
      return TK_FAIL(kStatusExternalFailure);
    }
    g_job = job;
  }
  // The job stays whatever the outcome: the process is in it for good, and
  // a later configuration must be able to change (or lift) its cap rather
  // than put the process into a second job.
  winemu::JOBOBJECT_CPU_RATE_CONTROL_INFORMATION control{};
  control.ControlFlags =
      winemu::JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | winemu::JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  control.CpuRate = static_cast<winemu::DWORD>(rate);
  if (!winemu::SetInformationJobObject(g_job, winemu::JobObjectCpuRateControlInformation, &control,
                                       sizeof(control))) {
    // Read straight after the failed call, before another call can replace it.
    const winemu::DWORD error = winemu::GetLastError();
    if (error == winemu::ERROR_INVALID_PARAMETER) return TK_FAIL(kStatusNotSupported);
    return TK_FAIL(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

// The handle stays owned by g_job; callers must not close it.
void* JobHandle() {
  Mutex::LockGuard hold(g_job_lock);
  return g_job;
}

void TEST_Reset() {
  Mutex::LockGuard hold(g_job_lock);
  if (g_job != nullptr) (void)winemu::CloseHandle(g_job);
  // With the handle null again, the next ApplyCpuLimit goes through the creation path.
  g_job = nullptr;
}

}  // namespace JobRestrictions
