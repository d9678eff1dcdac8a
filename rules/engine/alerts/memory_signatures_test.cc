// The memory-region signatures of rule alerts with the real signature
// engine: the alerts feature's memory-scan rules load through the installed
// engine, and a region whose bytes match carries "malware_signature".
#include <gtest/gtest.h>

#include <string>

#include "document/buffer.h"
#include "document/values/quorvel_map.h"
#include "fileinfo/yara/yara_engine.h"
#include "policy/apply/policy_response.h"
#include "rules/alerts/feature/alerts_feature.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/signatures/signature_rule_sets.h"
#include "rules/engine/alerts/api_event_memory.h"

namespace {

// A signature artifact of ours whose one memory rule matches a marker.
constexpr const char* kArtifact = R"({"version": "5", "yara_rules": [
  {"scan_context": ["memory"], "arch_context": ["arm64"],
   "yara_rule_data": "rule MemoryMarker { meta: id = \"m-1\" fingerprint = \"ab12\" strings: $m = \"tk-memory-marker\" condition: $m }"},
  {"scan_context": ["file"], "arch_context": ["arm64"],
   "yara_rule_data": "rule FileOnly { condition: true }"}]})";

// The signature engine and the alerts settings are shared by the whole program, so the fixture
// replaces both before a test and resets the settings after it.
class MemorySignaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken out before the new engine goes in; afterwards the call would hand back the test's
    // engine and not the earlier one.
    previous_ = YaraLib::InstallEngine(nullptr);
    ASSERT_EQ(YaraLib::InstallYaraEngine(), kStatusSuccess);
    // Default settings name no rule set, the state in which the first scan below must fail.
    Alerts::Settings().Publish({});
  }
  void TearDown() override {
    Alerts::Settings().Publish({});
    (void)YaraLib::InstallEngine(std::move(previous_));
    YaraLib::DestroyEngine();
  }
  std::shared_ptr<YaraLib::SignatureEngine> previous_;
};

// Follows one rule set through its life: loaded but not named by the settings, published, matched,
// then unloaded while the settings still name it.
TEST_F(MemorySignaturesTest, ARegionMatchingTheProductionRulesCarriesTheSignatureSection) {
  PolicyConfig::ArtifactMap artifacts;
  Buffer artifact;
  artifact.Assign(kArtifact, std::char_traits<char>::length(kArtifact));
  // The diagnostic artifact is left out of the map; loading must succeed with the production one
  // alone.
  artifacts.emplace(Alerts::kProductionSignatureArtifact, artifact);
  PolicyResponse response;
  Alerts::LoadedRuleSets loaded;
  ASSERT_EQ(Alerts::LoadMemoryScanRules(
                response, loaded,
                {true, Alerts::kProductionSignatureArtifact, "memoryscan-production", "memory",
                 Response::kConfigureYaraRuleLoading},
                {false, Alerts::kDiagnosticSignatureArtifact, "memoryscan-diagnostic", "memory",
                 Response::kConfigureYaraRuleLoading},
                artifacts),
            kStatusSuccess);
  EXPECT_EQ(loaded.production.identifier, "memoryscan-production");
  // The loaded version is the set's identifier and the artifact's "version" joined by a colon; the
  // alert section below carries the bare "5".
  EXPECT_EQ(loaded.production.version, "memoryscan-production:5");

  // Before the settings name the set, the production alert's scan finds no
  // loaded set.
  Quorvel::QuorvelMap scratch, region;
  Buffer bytes;
  // The marker starts at offset 100 of 166 bytes (100 + 16 + 50), so a match needs a search
  // through the content and not a look at its start.
  const std::string content = std::string(100, '.') + "tk-memory-marker" + std::string(50, '.');
  bytes.Assign(content.data(), content.size());
  EXPECT_EQ(RulesEngine::PopulateYaraInfo(scratch, region, bytes, true), kStatusNotFound);

  // Loading alone does not make a set usable for alerts: the scan finds its set through the
  // published settings.
  Alerts::PublishedSettings settings;
  settings.productionRulesRequired = true;
  settings.productionRuleSet = loaded.production;
  settings.combinedRuleSet = loaded.combined;
  Alerts::Settings().Publish(settings);
  ASSERT_EQ(RulesEngine::PopulateYaraInfo(scratch, region, bytes, true), kStatusSuccess);
  std::string text;
  ASSERT_EQ(region.GetStringByPath("malware_signature.primary.signature.name", text),
            kStatusSuccess);
  EXPECT_EQ(text, "MemoryMarker");
  ASSERT_EQ(region.GetStringByPath("malware_signature.identifier", text), kStatusSuccess);
  EXPECT_EQ(text, "production-malware-signature-v1-windows");
  ASSERT_EQ(region.GetStringByPath("malware_signature.version", text), kStatusSuccess);
  EXPECT_EQ(text, "5");
  // The rule's id, from its "id" meta entry, goes to `scratch`, while the signature section goes
  // to `region`.
  ASSERT_EQ(scratch.GetStringByPath("rule.id", text), kStatusSuccess);
  EXPECT_EQ(text, "m-1");

  // Bytes that match nothing write nothing.
  Quorvel::QuorvelMap other;
  // FileOnly's condition is true for any content, so an empty result here also shows that the file
  // rule was left out of the memory set.
  Buffer plain;
  plain.Assign("plain", 5);
  EXPECT_EQ(RulesEngine::PopulateYaraInfo(scratch, other, plain, true), kStatusSuccess);
  EXPECT_FALSE(other.HasKey("malware_signature"));
  // One artifact gives the combined set the production set's identity: one
  // set, unloaded once.
  EXPECT_EQ(loaded.combined, loaded.production);
  // The settings still name the set, so the scan gets past the lookup and fails with another
  // status than the kStatusNotFound of an unnamed set.
  EXPECT_EQ(YaraLib::UnloadRuleSet(loaded.production), kStatusSuccess);
  EXPECT_EQ(RulesEngine::PopulateYaraInfo(scratch, other, bytes, true),
            kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(MemorySignaturesTest, WithoutTheEngineTheScanIsNotInitialised) {
  // Removes the engine SetUp installed. The settings name no set either, so the status expected
  // below shows that the missing engine is reported first.
  YaraLib::DestroyEngine();
  Quorvel::QuorvelMap scratch, region;
  Buffer bytes;
  bytes.Assign("x", 1);
  EXPECT_EQ(RulesEngine::PopulateYaraInfo(scratch, region, bytes, false),
            kStatusObjectIsNotInitialized);
}

}  // namespace
