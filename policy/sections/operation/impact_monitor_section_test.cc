#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"

namespace {

using Section = PolicyConfig::ImpactMonitorSection;

std::vector<uint32_t> Values(const Section& s) {
  return {s.reportWindowSeconds, s.maxNoisyProcessCount, s.minimumEventCount,
          s.maxTrackedProcessAgeSeconds, s.maxTrackedProcessCount};
}

TEST(ImpactMonitorSection, ReadsGlobalMetricsAndKeepsTrackingNoShorterThanReporting) {
  struct Case {
    const char* name;
    const char* metrics;  // body of global.windows.metrics
    std::vector<uint32_t> values;
    const char* warning;  // "" none
  };
  const std::vector<Case> cases = {
      {"defaults", "", {43200, 10, 100, 86400, 1000}, ""},
      {"all set",
       R"("noisy_process_reporting_window_seconds":600,"noisy_process_reporting_max_count":5,
          "noisy_process_reporting_minimum_event_count":7,
          "noisy_process_tracking_window_seconds":900,"noisy_process_tracking_max_count":50)",
       {600, 5, 7, 900, 50},
       ""},
      {"reporting beyond the default tracking window",
       R"("noisy_process_reporting_window_seconds":90000)",
       {90000, 10, 100, 90000, 1000},
       "Invalid noisy process tracking window (86400), must be greater than or equal to the "
       "reporting window (90000), setting tracking window to equal reporting window"},
      {"equal windows",
       R"("noisy_process_reporting_window_seconds":500,"noisy_process_tracking_window_seconds":500)",
       {500, 10, 100, 500, 1000},
       ""},
      {"bad values keep defaults",
       R"("noisy_process_reporting_max_count":-3,"noisy_process_reporting_minimum_event_count":"nine",
          "noisy_process_tracking_max_count":4294967296)",
       {43200, 10, 100, 86400, 1000},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json =
        std::string(R"({"global":{"windows":{"metrics":{)") + c.metrics + "}}}}";
    const auto out = tktest::ReadWith<Section>(json);
    EXPECT_EQ(Values(out.section), c.values);
    if (*c.warning != '\0') {
      EXPECT_TRUE(out.Logged(c.warning)) << out.log;
    } else {
      EXPECT_FALSE(out.Logged("Invalid noisy process tracking window"));
    }
    uint64_t actions = 0;
    EXPECT_NE(out.response.GetVectorSize("actions", actions), kStatusSuccess);
  }
}

// The global keys are not exempt in normal strict mode: each miss is a
// load_config warning.
TEST(ImpactMonitorSection, MissingKeysReachStrictMode) {
  const auto out = tktest::ReadWith<Section>(R"({"inputs":[{"policy":{"strict":"normal"}}]})");
  const tktest::ActionAnswer answer = tktest::AnswerOf(out.response, Response::kLoadConfig);
  EXPECT_EQ(answer.status, "warning");
  EXPECT_NE(
      answer.message.find(
          "Strict mode failure, missing global.windows.metrics.noisy_process_tracking_max_count"),
      std::string::npos)
      << answer.message;
}

}  // namespace
