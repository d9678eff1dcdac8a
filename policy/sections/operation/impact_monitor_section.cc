// The "impactMonitor" section reader: the windows and counts of the
// noisy-process tracking, from the global configuration.

#include <cstdint>
#include <string>

#include "core/logging/logging.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"

namespace {

struct WindowRow {
  uint32_t PolicyConfig::ImpactMonitorSection::*field;
  const char* key;
};

// In reading order.
constexpr WindowRow kRows[] = {
    {&PolicyConfig::ImpactMonitorSection::reportWindowSeconds,
     "metrics.noisy_process_reporting_window_seconds"},
    {&PolicyConfig::ImpactMonitorSection::maxNoisyProcessCount,
     "metrics.noisy_process_reporting_max_count"},
    {&PolicyConfig::ImpactMonitorSection::minimumEventCount,
     "metrics.noisy_process_reporting_minimum_event_count"},
    {&PolicyConfig::ImpactMonitorSection::maxTrackedProcessAgeSeconds,
     "metrics.noisy_process_tracking_window_seconds"},
    {&PolicyConfig::ImpactMonitorSection::maxTrackedProcessCount,
     "metrics.noisy_process_tracking_max_count"},
};

}  // namespace

std::string PolicyConfig::ImpactMonitorSection::Name() const { return "impactMonitor"; }

NimboStatus PolicyConfig::ImpactMonitorSection::Read(const Quorvel::QuorvelMap& policy,
                                                     Quorvel::QuorvelMap& response, PolicyState&,
                                                     ArtifactMap&) {
  for (const WindowRow& row : kRows) {
    (void)PolicyMetadata::GetGlobalU32(policy, response, row.key, this->*row.field);
  }
  // A record must live at least as long as the window it is reported over.
  if (maxTrackedProcessAgeSeconds < reportWindowSeconds) {
    TK_LOG(kLogWarning,
           "Invalid noisy process tracking window (%u), must be greater than or equal to the "
           "reporting window (%u), setting tracking window to equal reporting window",
           maxTrackedProcessAgeSeconds, reportWindowSeconds);
    maxTrackedProcessAgeSeconds = reportWindowSeconds;
  }
  return kStatusSuccess;
}
