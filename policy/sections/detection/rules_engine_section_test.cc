#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/detection/rules_engine_settings.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::PolicyJson;
using tktest::ReadSection;

constexpr const char* kConflict =
    "failure: Conflict: Reputation service enabled in policy, but disabled by advanced policy "
    "setting 'allow_cloud_features'";

TEST(RulesEngineSection, ParseModeIsByteExact) {
  EXPECT_EQ(PolicyRulesEngine::ParseMode("detect"), kBehaviorProtectionDetect);
  EXPECT_EQ(PolicyRulesEngine::ParseMode("prevent"), kBehaviorProtectionPrevent);
  for (const char* text : {"", "off", "Detect", "PREVENT", "true", "detect "}) {
    EXPECT_EQ(PolicyRulesEngine::ParseMode(text), kBehaviorProtectionOff) << text;
  }
}

TEST(RulesEngineSection, ReadsModesAndEnrichment) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    BehaviorProtectionMode production;
    BehaviorProtectionMode diagnostic;
    bool enabled;
    bool reputation;
    bool samples;
    std::vector<std::string> stripped;
    const char* answer;            // configure_malicious_behavior
    const char* diagnosticAnswer;  // configure_diagnostic_malicious_behavior
    bool infoBlock;
  };
  const char* kOk = "success: Successfully read behavior protection configuration";
  const char* kDiagOk = "success: Successfully read diagnostic behavior protection configuration";
  const std::vector<Case> cases = {
      {"defaults",
       {},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"prevent and detect",
       {{"W:behavior_protection.mode", R"("prevent")"},
        {"D:behavior_protection.mode", R"("detect")"}},
       kBehaviorProtectionPrevent,
       kBehaviorProtectionDetect,
       true,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"diagnostic prevent refused",
       {{"W:behavior_protection.mode", R"("prevent")"},
        {"D:behavior_protection.mode", R"("prevent")"}},
       kBehaviorProtectionPrevent,
       kBehaviorProtectionOff,
       true,
       false,
       false,
       {},
       kOk,
       "failure: Diagnostic behavior protection does not support prevent mode",
       true},
      {"supported, production off: diagnostic off",
       {{"D:behavior_protection.mode", R"("detect")"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"unsupported: diagnostic alone",
       {{"W:behavior_protection.supported", "false"},
        {"D:behavior_protection.mode", R"("detect")"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionDetect,
       true,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       false},
      {"capitalised mode is off",
       {{"W:behavior_protection.mode", R"("Detect")"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"unsupported cloud policy enriches",
       {{"W:behavior_protection.supported", "false"},
        {"M:cloud", "true"},
        {"G:reputation.stripped_fields", R"(["user.name","host.ip"])"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       true,
       true,
       {"user.name", "host.ip"},
       kOk,
       kDiagOk,
       false},
      {"samples need a cloud policy",
       {{"W:advanced.alerts.sample_collection", "true"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"cloud policy may refuse samples",
       {{"M:cloud", "true"}, {"W:advanced.alerts.sample_collection", "false"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       false,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"reputation conflict",
       {{"W:behavior_protection.mode", R"("detect")"},
        {"W:behavior_protection.reputation_service", "true"},
        {"W:advanced.allow_cloud_features", R"("malware-lookup,sample-collection")"}},
       kBehaviorProtectionDetect,
       kBehaviorProtectionOff,
       true,
       true,
       false,
       {},
       kConflict,
       kDiagOk,
       true},
      {"reputation allowed",
       {{"W:behavior_protection.mode", R"("detect")"},
        {"W:behavior_protection.reputation_service", "true"},
        {"W:advanced.allow_cloud_features", R"("reputation-lookup")"}},
       kBehaviorProtectionDetect,
       kBehaviorProtectionOff,
       true,
       true,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"reputation without a list",
       {{"W:behavior_protection.reputation_service", "true"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       true,
       false,
       {},
       kOk,
       kDiagOk,
       true},
      {"stripped fields of the wrong kind",
       {{"W:behavior_protection.reputation_service", "true"},
        {"G:reputation.stripped_fields", R"("user.name")"}},
       kBehaviorProtectionOff,
       kBehaviorProtectionOff,
       false,
       true,
       false,
       {},
       kOk,
       kDiagOk,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<PolicyConfig::RulesEngineSection>(PolicyJson(c.keys));
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(out.section->productionMode, c.production);
    EXPECT_EQ(out.section->diagnosticMode, c.diagnostic);
    EXPECT_EQ(out.section->enabled, c.enabled);
    EXPECT_EQ(out.section->reputationService, c.reputation);
    EXPECT_EQ(out.section->sampleCollection, c.samples);
    EXPECT_EQ(out.section->strippedFields, c.stripped);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureMaliciousBehavior), c.answer);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureDiagnosticMaliciousBehavior),
              c.diagnosticAnswer);
    EXPECT_EQ(out.Logged(kLogInfo, "Malicious Behavior config:"), c.infoBlock);
  }
}

TEST(RulesEngineSection, KeepsReputationCredentialOutOfTheLog) {
  const auto out = ReadSection<PolicyConfig::RulesEngineSection>(
      PolicyJson({{"W:behavior_protection.mode", R"("prevent")"},
                  {"W:behavior_protection.reputation_service", "true"},
                  {"W:advanced.alerts.reputation_url", R"("https://rep.lan/v1")"},
                  {"W:advanced.alerts.reputation_auth", R"("Bearer s3cr3t-t0ken")"}}));
  EXPECT_EQ(out.section->reputationUrl, "https://rep.lan/v1");
  EXPECT_EQ(out.section->reputationAuth, "Bearer s3cr3t-t0ken");
  EXPECT_TRUE(out.Logged(kLogInfo, "    Mode: prevent"));
  EXPECT_TRUE(out.Logged(kLogInfo, "    Reputation: yes"));
  EXPECT_EQ(out.Log().find("s3cr3t"), std::string::npos) << out.Log();

  // A snapshot carries the credential and outlives its reader.
  auto snapshot = std::make_unique<PolicyConfig::RulesEngineSection>(*out.section);
  EXPECT_EQ(snapshot->reputationAuth, "Bearer s3cr3t-t0ken");
  EXPECT_EQ(snapshot->productionMode, kBehaviorProtectionPrevent);
}

}  // namespace
