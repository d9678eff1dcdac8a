#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::ReadSection;

TEST(MetadataSection, ReadsHeartbeatAndDiskLimits) {
  struct Case {
    const char* name;
    const char* json;
    bool serverless;
    uint32_t heartbeat;
    uint32_t gb;
    uint32_t percent;
  };
  const std::vector<Case> cases = {
      {"defaults", R"({})", false, 1200, 0, 0},
      {"below the minimum", R"({"inputs":[{"policy":{"meta":{"heartbeatinterval":30}}}]})", false,
       60, 0, 0},
      {"at the minimum", R"({"inputs":[{"policy":{"meta":{"heartbeatinterval":60}}}]})", false, 60,
       0, 0},
      {"serverless with interval",
       R"({"inputs":[{"policy":{"meta":{"serverless":true,"heartbeatinterval":3600}}}]})", true,
       3600, 0, 0},
      {"wrong kinds keep defaults",
       R"({"inputs":[{"policy":{"meta":{"serverless":"yes","heartbeatinterval":"soon"}}}]})", false,
       1200, 0, 0},
      {"negative interval keeps default",
       R"({"inputs":[{"policy":{"meta":{"heartbeatinterval":-5}}}]})", false, 1200, 0, 0},
      {"disk limits",
       R"({"inputs":[{"policy":{"windows":{"advanced":{"utilization_limits":
           {"free_disk_space_gb":5,"free_disk_space_percent":250}}}}}]})",
       false, 1200, 5, 250},
      {"disk limit out of range",
       R"({"inputs":[{"policy":{"windows":{"advanced":{"utilization_limits":
           {"free_disk_space_gb":-1,"free_disk_space_percent":"ten"}}}}}]})",
       false, 1200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<PolicyConfig::MetadataSection>(c.json);
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.section->serverless, c.serverless);
    EXPECT_EQ(out.section->heartbeatIntervalSeconds, c.heartbeat);
    EXPECT_EQ(out.section->freeDiskSpaceGb, c.gb);
    EXPECT_EQ(out.section->freeDiskSpacePercent, c.percent);
  }
}

TEST(MetadataSection, StrictModeReportsMissingMetaKeys) {
  const auto out =
      ReadSection<PolicyConfig::MetadataSection>(R"({"inputs":[{"policy":{"strict":"normal"}}]})");
  const std::string answer = tktest::Answer(out.response, Response::kLoadConfig);
  EXPECT_NE(answer.find("warning: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("inputs[0].policy.meta.heartbeatinterval"), std::string::npos) << answer;
  // The advanced keys are exempt from strict mode "normal".
  EXPECT_EQ(answer.find("free_disk_space"), std::string::npos) << answer;
}

}  // namespace
