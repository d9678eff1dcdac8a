#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/protection/ransomware_settings.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::PolicyJson;
using tktest::ReadSection;

struct Expected {
  const char* mode;
  bool mbr;
  bool canary;
  bool dump;
};

void ExpectConfig(const PolicyRansomware::RansomwareConfig& config, const Expected& expected) {
  EXPECT_EQ(config.mode, expected.mode);
  EXPECT_EQ(config.mbr, expected.mbr);
  EXPECT_EQ(config.canary, expected.canary);
  EXPECT_EQ(config.dumpProcess, expected.dump);
}

TEST(RansomwareSection, ReadsProductionAndDiagnosticSettings) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    Expected production;
    Expected diagnostic;
    bool enabled;
    const char* answer;  // configure_ransomware
  };
  const std::vector<Case> cases = {
      {"absent mode is off",
       {},
       {"off", false, false, false},
       {"off", false, false, false},
       false,
       "success: Successfully read ransomware off configuration"},
      {"prevent with defaults",
       {{"W:ransomware.mode", R"("prevent")"}},
       {"prevent", true, true, true},
       {"off", false, false, false},
       true,
       "success: Successfully read ransomware prevent configuration"},
      {"global vetoes process dumps",
       {{"W:ransomware.mode", R"("prevent")"}, {"G:ransomware.dump_process", "false"}},
       {"prevent", true, true, false},
       {"off", false, false, false},
       true,
       "success: Successfully read ransomware prevent configuration"},
      {"policy vetoes process dumps",
       {{"W:ransomware.mode", R"("detect")"},
        {"W:advanced.ransomware.dump_process", "false"},
        {"G:ransomware.dump_process", "true"}},
       {"detect", true, true, false},
       {"off", false, false, false},
       true,
       "success: Successfully read ransomware detect configuration"},
      {"no canary, no dumps",
       {{"W:ransomware.mode", R"("detect")"},
        {"W:advanced.ransomware.canary", "false"},
        {"W:advanced.ransomware.dump_process", "true"}},
       {"detect", true, false, false},
       {"off", false, false, false},
       true,
       "success: Successfully read ransomware detect configuration"},
      {"off forces switches off",
       {{"W:ransomware.mode", R"("off")"},
        {"W:advanced.ransomware.canary", "true"},
        {"W:advanced.ransomware.mbr", "true"},
        {"W:advanced.ransomware.dump_process", "true"}},
       {"off", false, false, false},
       {"off", false, false, false},
       false,
       "success: Successfully read ransomware off configuration"},
      {"false means off",
       {{"W:ransomware.mode", R"("false")"}},
       {"off", false, false, false},
       {"off", false, false, false},
       false,
       "success: Successfully read ransomware off configuration"},
      {"unknown mode keeps creation values",
       {{"W:ransomware.mode", R"("Detect")"}, {"W:advanced.ransomware.canary", "true"}},
       {"off", true, false, false},
       {"off", false, false, false},
       false,
       "failure: Unknown ransomware configuration mode: Detect"},
      {"boolean mode is unknown",
       {{"W:ransomware.mode", "true"}},
       {"off", true, false, false},
       {"off", false, false, false},
       false,
       "failure: Unknown ransomware configuration mode: true"},
      {"supported, production off: diagnostic not read",
       {{"D:ransomware.mode", R"("detect")"}},
       {"off", false, false, false},
       {"off", false, false, false},
       false,
       "success: Successfully read ransomware off configuration"},
      {"unsupported, production off: diagnostic runs",
       {{"W:ransomware.supported", "false"},
        {"D:ransomware.mode", R"("detect")"},
        {"D:ransomware.canary", "false"}},
       {"off", false, false, false},
       {"detect", true, false, false},
       true,
       "success: Successfully read ransomware off configuration"},
      {"unknown production mode, unsupported: diagnostic alone",
       {{"W:ransomware.mode", R"("Detect")"},
        {"W:ransomware.supported", "false"},
        {"D:ransomware.mode", R"("detect")"}},
       {"off", true, false, false},
       {"detect", true, true, false},
       true,
       "failure: Unknown ransomware configuration mode: Detect"},
      {"diagnostic follows production switches",
       {{"W:ransomware.mode", R"("detect")"},
        {"W:advanced.ransomware.mbr", "false"},
        {"D:ransomware.mode", R"("detect")"},
        {"D:ransomware.mbr", "true"}},
       {"detect", false, true, true},
       {"detect", false, true, false},
       true,
       "success: Successfully read ransomware detect configuration"},
      {"diagnostic prevent means off",
       {{"W:ransomware.mode", R"("prevent")"}, {"D:ransomware.mode", R"("prevent")"}},
       {"prevent", true, true, true},
       {"off", false, false, false},
       true,
       "success: Successfully read ransomware prevent configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<PolicyConfig::RansomwareSection>(PolicyJson(c.keys));
    EXPECT_EQ(out.status, kStatusSuccess);
    ExpectConfig(out.section->production, c.production);
    ExpectConfig(out.section->diagnostic, c.diagnostic);
    EXPECT_EQ(out.section->enabled, c.enabled);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureRansomware), c.answer);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureDiagnosticRansomware), "");
  }
}

TEST(RansomwareSection, UnknownModeStopsProductionReading) {
  const Quorvel::QuorvelMap policy = tktest::PolicyFromJson(
      PolicyJson({{"W:ransomware.mode", R"("block")"}, {"W:advanced.ransomware.mbr", "false"}}));
  Quorvel::QuorvelMap response;
  PolicyRansomware::RansomwareConfig production;
  tktest::LogCapture capture;
  EXPECT_EQ(PolicyRansomware::ReadProductionConfig(policy, response, production),
            kStatusInvalidInput);
  EXPECT_EQ(production.mode, "off");
  EXPECT_TRUE(production.mbr);  // the key was not read
  EXPECT_EQ(capture.Count(kLogInfo, "Read ransomware production config:"), 0u);
  EXPECT_EQ(capture.Count(kLogDebug, "advanced.ransomware"), 0u);
}

TEST(RansomwareSection, LogsBothBlocks) {
  const auto out = ReadSection<PolicyConfig::RansomwareSection>(
      PolicyJson({{"W:ransomware.mode", R"("prevent")"}, {"D:ransomware.mode", R"("detect")"}}));
  EXPECT_TRUE(out.Logged(kLogInfo, "    Overall protection mode:             prevent"));
  EXPECT_TRUE(out.Logged(kLogInfo, "    Enable process dumping with Canary:  yes"));
  EXPECT_TRUE(out.Logged(kLogInfo, "    Overall protection mode: detect"));
  EXPECT_TRUE(out.Logged(kLogInfo, "    Canary file detection:   yes"));
}

}  // namespace
