#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::ReadSection;

TEST(AgentCommsSection, ReadsThresholdsAndRemediation) {
  struct Case {
    const char* name;
    const char* json;
    uint32_t threshold;
    uint32_t after_start;
    bool remediation;
  };
  const std::vector<Case> cases = {
      {"defaults", R"({})", 40, 20, false},
      {"after-start capped", R"({"global":{"windows":{"agent_comms":{"orphaned":
           {"failure_count_threshold":10,"failure_count_after_agent_start_threshold":30}}}}})",
       10, 10, false},
      {"zero threshold caps", R"({"global":{"windows":{"agent_comms":{"orphaned":
           {"failure_count_threshold":0,"failure_count_after_agent_start_threshold":5}}}}})",
       0, 0, false},
      {"threshold only", R"({"global":{"windows":{"agent_comms":{"orphaned":
           {"failure_count_threshold":50}}}}})",
       50, 20, false},
      {"wrong kind keeps default", R"({"global":{"windows":{"agent_comms":{"orphaned":
           {"failure_count_threshold":"many","failure_count_after_agent_start_threshold":-1}}}}})",
       40, 20, false},
      {"global remediation", R"({"global":{"windows":{"agent_comms":{"orphaned":
           {"attempt_to_start_agent":true}}}}})",
       40, 20, true},
      {"policy overrides global", R"({"global":{"windows":{"agent_comms":{"orphaned":
           {"attempt_to_start_agent":true}}}},
           "inputs":[{"policy":{"windows":{"advanced":{"agent":{"orphaned_remediation":false}}}}}]})",
       40, 20, false},
      {"policy alone",
       R"({"inputs":[{"policy":{"windows":{"advanced":{"agent":{"orphaned_remediation":true}}}}}]})",
       40, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<PolicyConfig::AgentCommsSection>(c.json);
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.section->failureCountThreshold, c.threshold);
    EXPECT_EQ(out.section->failureCountAfterAgentStartThreshold, c.after_start);
    EXPECT_EQ(out.section->orphanedRemediation, c.remediation);
    EXPECT_TRUE(out.Logged(kLogInfo, std::string("Orphaned Agent remediation: ") +
                                         (c.remediation ? "enabled" : "disabled")));
  }
}

}  // namespace
