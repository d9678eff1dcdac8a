#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::ReadSection;

std::string Limits(const std::string& body) {
  return R"({"inputs":[{"policy":{"windows":{"advanced":{"utilization_limits":{)" + body +
         "}}}}}]}";
}

TEST(UtilizationLimitsSection, ParsesCpuLimitText) {
  struct Case {
    const char* cpu;  // the JSON value of "cpu"
    uint32_t limit;
    const char* answer;  // load_config, "" when not answered
  };
  const std::vector<Case> cases = {
      {R"("50")", 50, ""},
      {R"("50abc")", 50, ""},
      {R"(" +30")", 30, ""},
      {"75", 75, ""},
      {R"("100")", 100, ""},
      {R"("abc")", 100, "warning: CPU limit invalid, ignoring."},
      {R"("")", 100, "warning: CPU limit invalid, ignoring."},
      {R"("-")", 100, "warning: CPU limit invalid, ignoring."},
      {R"("0")", 100, "warning: CPU limit out of valid range (0%), ignoring."},
      {R"("101")", 100, "warning: CPU limit out of valid range (101%), ignoring."},
      {R"("-5")", 100, "warning: CPU limit out of valid range (4294967291%), ignoring."},
      {R"("99999999999")", 100, "warning: CPU limit out of valid range (4294967295%), ignoring."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    const auto out = ReadSection<PolicyConfig::UtilizationLimitsSection>(
        Limits(std::string("\"cpu\":") + c.cpu));
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.section->cpuLimitPercent, c.limit);
    EXPECT_EQ(tktest::Answer(out.response, Response::kLoadConfig), c.answer);
    EXPECT_TRUE(out.Logged(kLogInfo, "    CPU: " + std::to_string(c.limit) + "%"));
  }
}

TEST(UtilizationLimitsSection, ReadsMemoryTargetAndLookups) {
  struct Case {
    const char* name;
    std::string json;
    uint64_t target;
    bool avoid_lookups;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"defaults", "{}", 0, false, "Resident memory target MB: unrestricted"},
      {"1 raised", Limits(R"("resident_memory_target_mb":1)"), 50, false,
       "Resident memory target MB: 50"},
      {"49 raised", Limits(R"("resident_memory_target_mb":49)"), 50, false,
       "Resident memory target MB: 50"},
      {"50 kept", Limits(R"("resident_memory_target_mb":50)"), 50, false,
       "Resident memory target MB: 50"},
      {"0 is no limit", Limits(R"("resident_memory_target_mb":0)"), 0, false,
       "Resident memory target MB: unrestricted"},
      {"large", Limits(R"("resident_memory_target_mb":8589934592)"), 8589934592ull, false,
       "Resident memory target MB: 8589934592"},
      {"wrong kind", Limits(R"("resident_memory_target_mb":"lots")"), 0, false,
       "Resident memory target MB: unrestricted"},
      {"avoid lookups", Limits(R"("avoid_authenticode_certificate_chain_network_lookups":true)"), 0,
       true, "Avoid Authenticode certificate chain network lookups: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<PolicyConfig::UtilizationLimitsSection>(c.json);
    EXPECT_EQ(out.section->residentMemoryTargetMb, c.target);
    EXPECT_EQ(out.section->avoidAuthenticodeNetworkLookups, c.avoid_lookups);
    EXPECT_EQ(out.section->cpuLimitPercent, 100u);
    EXPECT_TRUE(out.Logged(kLogInfo, c.line)) << out.Log();
  }
}

}  // namespace
