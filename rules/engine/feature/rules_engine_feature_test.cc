// The "rulesEngine" feature over an engine state of the test's own: when a
// policy apply reloads the rulesets (a table over what changed), what
// actions 58 and 59 answer, the engine thread started and stopped by the
// configuration, the exception list changing which loaded rules are disabled
// and the re-apply it asks for, and the plugin's start and stop on a policy
// manager of the test's own.
#include "rules/engine/feature/rules_engine_feature.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/section_test_util.h"
#include "rules/common_schema/vodazere_fields.h"
#include "rules/engine/engine/engine_services_test_util.h"
#include "rules/engine/engine/engine_thread.h"
#include "rules/engine/engine/evaluation.h"
#include "rules/engine/rules/ruleset_test_util.h"

namespace RulesEngine {
namespace {

std::string RuleJson(const std::string& id, const std::string& version) {
  return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"Rule " + id + "\", \"version\": \"" +
         version +
         "\"}, \"query\": \"process where process.name == \\\"sh\\\"\", "
         "\"max_endpoint_version\": null, \"min_endpoint_version\": null}";
}

Buffer Artifact(const std::vector<std::string>& ids, const std::string& version = "1") {
  std::vector<std::string> rules;
  for (const std::string& id : ids) rules.push_back(RuleJson(id, version));
  return tktest::RulesetArtifact(rules);
}

constexpr char kProductionMessage[] = "Enabled 1 out of 1 malicious behavior rules";

struct Settings {
  uint32_t production = kBehaviorProtectionDetect;
  uint32_t diagnostic = kBehaviorProtectionOff;
  std::string reputationUrl = "https://reputation.test";
  std::vector<std::string> stripped = {"a", "b"};

  std::shared_ptr<const RulesEngineConfig> Make() const {
    auto config = std::make_shared<RulesEngineConfig>();
    config->productionMode = static_cast<BehaviorProtectionMode>(production);
    config->diagnosticMode = static_cast<BehaviorProtectionMode>(diagnostic);
    config->enabled = production != 0 || diagnostic != 0;
    config->reputationUrl = reputationUrl;
    config->strippedFields = stripped;
    // As the policy manager makes it for every section it read (through the
    // installed document builder).
    auto applied = std::make_shared<Quorvel::QuorvelMap>();
    EXPECT_EQ(Vodazere::BuildPolicyApplied("p1", "Policy One", "3", "7", *applied), kStatusSuccess);
    config->appliedPolicy = applied;
    return config;
  }
};

class RulesEngineFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.services = std::make_shared<tktest::TestEngineServices>(
        [](Quorvel::QuorvelMap&) { return kStatusSuccess; });
  }
  void TearDown() override {
    EXPECT_EQ(Stop(state), kStatusSuccess);
    PolicyLists::TEST_ResetAll();
  }

  // One apply of the section; the policy response it answered.
  Quorvel::QuorvelMap Apply(const Settings& settings, PolicyConfig::ArtifactMap artifacts) {
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Configure(state, settings.Make(), artifacts, response), kStatusSuccess);
    return response;
  }

  static void ExpectAnswer(const Quorvel::QuorvelMap& response, Response::Action action,
                           const std::string& status, const std::string& message) {
    const tktest::ActionAnswer answer = tktest::AnswerOf(response, action);
    EXPECT_EQ(answer.status, status) << Response::ActionToString(action);
    EXPECT_EQ(answer.message, message) << Response::ActionToString(action);
  }

  std::set<std::string> InstalledKeys() {
    Mutex::SrwSharedGuard hold(state.lock);
    std::set<std::string> keys;
    for (const auto& [key, rule] : state.rules) keys.insert(key);
    return keys;
  }
  std::set<std::string> DisabledIds() {
    Mutex::SrwSharedGuard hold(state.lock);
    return state.disabledRuleIds;
  }

  EngineState state;
};

TEST_F(RulesEngineFeatureTest, ReloadOnlyWhenSomethingThatMattersChanged) {
  const PolicyConfig::ArtifactMap base = {{kProductionRulesArtifact, Artifact({"r1"})}};
  struct Case {
    const char* name;
    std::function<void(Settings&, PolicyConfig::ArtifactMap&)> change;
    bool reload;
  } cases[] = {
      {"same policy and artifacts", [](Settings&, PolicyConfig::ArtifactMap&) {}, false},
      {"new production artifact in detect",
       [](Settings&, PolicyConfig::ArtifactMap& a) {
         a[kProductionRulesArtifact] = Artifact({"r1"}, "2");
       },
       true},
      {"new diagnostic artifact, diagnostic off",
       [](Settings&, PolicyConfig::ArtifactMap& a) {
         a[kDiagnosticRulesArtifact] = Artifact({"d1"});
       },
       false},
      {"diagnostic mode on",
       [](Settings& s, PolicyConfig::ArtifactMap& a) {
         s.diagnostic = kBehaviorProtectionDetect;
         a[kDiagnosticRulesArtifact] = Artifact({"d1"});
       },
       true},
      {"production prevent", [](Settings& s, PolicyConfig::ArtifactMap&) { s.production = 2; },
       true},
      {"reputation url", [](Settings& s, PolicyConfig::ArtifactMap&) { s.reputationUrl += "/x"; },
       true},
      {"stripped fields reordered",
       [](Settings& s, PolicyConfig::ArtifactMap&) {
         s.stripped = {"b", "a"};
       },
       true},
      {"stripped field added",
       [](Settings& s, PolicyConfig::ArtifactMap&) { s.stripped.push_back("c"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetEnvironment(state);
    const Quorvel::QuorvelMap first = Apply(Settings(), base);
    ExpectAnswer(first, Response::kConfigureMaliciousBehavior, "success", kProductionMessage);
    ASSERT_EQ(state.productionResult.status, Response::kActionSuccess);

    Settings settings;
    PolicyConfig::ArtifactMap artifacts = base;
    c.change(settings, artifacts);
    RulesetResult diagnostic;
    RulesetResult production;
    tktest::LogCapture log(kLogDebug);
    EXPECT_EQ(NeedsReconfiguration(state, *settings.Make(), artifacts, diagnostic, production),
              c.reload);
    if (c.reload) {
      // Interrupted from here on, the next configuration retries.
      EXPECT_EQ(state.productionResult.status, Response::kActionFailure);
      EXPECT_EQ(state.diagnosticResult.status, Response::kActionFailure);
    } else {
      EXPECT_EQ(log.Count(kLogDebug,
                          "Rules engine configuration and artifact have not changed, not "
                          "continuing configuration"),
                1u);
      EXPECT_EQ(production.action, Response::kConfigureMaliciousBehavior);
      EXPECT_EQ(production.status, Response::kActionSuccess);
      EXPECT_EQ(production.message, kProductionMessage);
      EXPECT_EQ(diagnostic.action, Response::kConfigureDiagnosticMaliciousBehavior);
      EXPECT_EQ(diagnostic.message, "Diagnostic rules not enabled");
    }
  }
}

TEST_F(RulesEngineFeatureTest, TheSamePolicyTwiceKeepsRulesAndThreadAndAnswersAgain) {
  const PolicyConfig::ArtifactMap artifacts = {{kProductionRulesArtifact, Artifact({"r1"})}};
  const Quorvel::QuorvelMap first = Apply(Settings(), artifacts);
  ExpectAnswer(first, Response::kConfigureMaliciousBehavior, "success", kProductionMessage);
  ExpectAnswer(first, Response::kConfigureDiagnosticMaliciousBehavior, "success",
               "Diagnostic rules not enabled");
  ASSERT_TRUE(IsStarted(state));
  std::shared_ptr<BehaviorRule> installed;
  {
    Mutex::SrwSharedGuard hold(state.lock);
    installed = state.rules.at("r1-1");
    // The alerts of a rule loaded now carry this configuration's policy.
    ASSERT_NE(installed->endpoint, nullptr);
    std::string id;
    EXPECT_EQ(installed->endpoint->GetStringByPath("policy.applied.id", id), kStatusSuccess);
    EXPECT_EQ(id, "p1");
    // Placed under "Vodazere" in the alert: Vodazere.policy.applied, with
    // the artifacts block.
    auto alert = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(AddEndpointObject(alert, installed->endpoint), kStatusSuccess);
    EXPECT_EQ(alert->GetStringByPath("Vodazere.policy.applied.id", id), kStatusSuccess);
    EXPECT_EQ(id, "p1");
    Quorvel::QuorvelMap artifacts_block;
    EXPECT_EQ(alert->GetMapByPath("Vodazere.policy.applied.artifacts.global", artifacts_block),
              kStatusSuccess);
    Quorvel::QuorvelMap vodazere;
    ASSERT_EQ(alert->GetMap("Vodazere", vodazere), kStatusSuccess);
    EXPECT_FALSE(vodazere.HasKey("Vodazere"));
  }

  tktest::LogCapture log(kLogDebug);
  const Quorvel::QuorvelMap second = Apply(Settings(), artifacts);
  EXPECT_EQ(log.Count(kLogDebug, "Rules engine configuration and artifact have not changed"), 1u);
  ExpectAnswer(second, Response::kConfigureMaliciousBehavior, "success", kProductionMessage);
  ExpectAnswer(second, Response::kConfigureDiagnosticMaliciousBehavior, "success",
               "Diagnostic rules not enabled");
  EXPECT_TRUE(IsStarted(state));
  Mutex::SrwSharedGuard hold(state.lock);
  EXPECT_EQ(state.rules.at("r1-1"), installed);
}

TEST_F(RulesEngineFeatureTest, ANewProductionArtifactReloadsWhileTheEngineRuns) {
  (void)Apply(Settings(), {{kProductionRulesArtifact, Artifact({"r1"})}});
  ASSERT_TRUE(IsStarted(state));
  const Quorvel::QuorvelMap response =
      Apply(Settings(), {{kProductionRulesArtifact, Artifact({"r1", "r2"}, "2")}});
  ExpectAnswer(response, Response::kConfigureMaliciousBehavior, "success",
               "Enabled 2 out of 2 malicious behavior rules");
  EXPECT_EQ(InstalledKeys(), (std::set<std::string>{"r1-2", "r2-2"}));
  EXPECT_TRUE(IsStarted(state));
}

TEST_F(RulesEngineFeatureTest, BothModesOffStopsTheEngine) {
  (void)Apply(Settings(), {{kProductionRulesArtifact, Artifact({"r1"})}});
  ASSERT_TRUE(IsStarted(state));
  Settings off;
  off.production = kBehaviorProtectionOff;
  const Quorvel::QuorvelMap response = Apply(off, {{kProductionRulesArtifact, Artifact({"r1"})}});
  ExpectAnswer(response, Response::kConfigureMaliciousBehavior, "success",
               "Rules engine is stopped");
  ExpectAnswer(response, Response::kConfigureDiagnosticMaliciousBehavior, "success",
               "Rules engine is stopped");
  EXPECT_FALSE(IsStarted(state));
  EXPECT_TRUE(InstalledKeys().empty());
}

TEST_F(RulesEngineFeatureTest, RulesetOutcomesInThePolicyResponse) {
  struct Case {
    const char* name;
    Settings settings;
    PolicyConfig::ArtifactMap artifacts;
    std::string productionStatus, productionMessage, diagnosticStatus, diagnosticMessage;
    bool started;
  };
  Settings production_only;
  Settings both;
  both.diagnostic = kBehaviorProtectionDetect;
  Settings diagnostic_only;
  diagnostic_only.production = kBehaviorProtectionOff;
  diagnostic_only.diagnostic = kBehaviorProtectionDetect;
  const Case cases[] = {
      {"production on without its artifact",
       production_only,
       {{kDiagnosticRulesArtifact, Artifact({"d1"})}},
       "failure",
       "Production rules requested, but artifact not present",
       "success",
       "Diagnostic rules not enabled",
       false},
      {"diagnostic without its artifact, production loads",
       both,
       {{kProductionRulesArtifact, Artifact({"r1"})}},
       "success",
       kProductionMessage,
       "failure",
       "Diagnostic rules requested, but artifact not present",
       true},
      {"diagnostic only",
       diagnostic_only,
       {{kDiagnosticRulesArtifact, Artifact({"d1"})}},
       "success",
       "Rules not enabled",
       "success",
       "Enabled 1 out of 1 diagnostic malicious behavior rules",
       true},
      {"an artifact that cannot be read fails the whole configuration",
       both,
       {{kProductionRulesArtifact, Buffer("not json")},
        {kDiagnosticRulesArtifact, Artifact({"d1"})}},
       "failure",
       "Failed to process behavior protection artifact json",
       "failure",
       "Failed to configure rules engine",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Stop(state), kStatusSuccess);
    ResetEnvironment(state);
    const Quorvel::QuorvelMap response = Apply(c.settings, c.artifacts);
    ExpectAnswer(response, Response::kConfigureMaliciousBehavior, c.productionStatus,
                 c.productionMessage);
    ExpectAnswer(response, Response::kConfigureDiagnosticMaliciousBehavior, c.diagnosticStatus,
                 c.diagnosticMessage);
    EXPECT_EQ(IsStarted(state), c.started);
    // A failed configuration is stored failed: the same policy again loads again.
    if (c.productionStatus == "failure" || c.diagnosticStatus == "failure") {
      RulesetResult diagnostic;
      RulesetResult production;
      EXPECT_TRUE(
          NeedsReconfiguration(state, *c.settings.Make(), c.artifacts, diagnostic, production));
    }
  }
}

TEST_F(RulesEngineFeatureTest, NullSettingsAnswerFailureAndSaveNothing) {
  PolicyConfig::ArtifactMap artifacts = {{kProductionRulesArtifact, Artifact({"r1"})}};
  Quorvel::QuorvelMap response;
  EXPECT_EQ(Configure(state, nullptr, artifacts, response), kStatusSuccess);
  ExpectAnswer(response, Response::kConfigureMaliciousBehavior, "failure",
               "Successfully configured rules engine");
  ExpectAnswer(response, Response::kConfigureDiagnosticMaliciousBehavior, "failure",
               "Successfully configured rules engine");
  EXPECT_FALSE(IsStarted(state));
  Mutex::SrwSharedGuard hold(state.lock);
  EXPECT_EQ(state.configuration, nullptr);
  EXPECT_TRUE(state.productionDigest.empty());
}

TEST_F(RulesEngineFeatureTest, AnExceptionForALoadedRuleSchedulesAReloadThatDisablesIt) {
  const PolicyConfig::ArtifactMap artifacts = {{kProductionRulesArtifact, Artifact({"r1", "r2"})}};
  (void)Apply(Settings(), artifacts);
  ASSERT_EQ(InstalledKeys(), (std::set<std::string>{"r1-1", "r2-1"}));
  EXPECT_FALSE(ExceptionFilteringChanged(state));
  int requests = 0;
  const auto request = [&requests] { ++requests; };
  EXPECT_EQ(OnTrustListChange(state, request), kStatusSuccess);
  EXPECT_EQ(requests, 0);

  ASSERT_EQ(
      Exceptionlist::LoadExceptionLists(
          tktest::ListFromJson(R"({"entries": [{"id": "e1", "field": "rule.id", "value": "r2"}]})"),
          nullptr),
      kStatusSuccess);
  EXPECT_TRUE(ExceptionFilteringChanged(state));
  {
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(OnTrustListChange(state, request), kStatusSuccess);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(log.Count(kLogInfo,
                        "Trust/exception list change affects installed rules, "
                        "scheduling policy reload"),
              1u);
  }
  // The re-apply: same policy, the filtering change is what reloads.
  {
    tktest::LogCapture log(kLogDebug);
    (void)Apply(Settings(), artifacts);
    EXPECT_EQ(log.Count(kLogDebug, "Rules engine exception/trust list filtering has changed"), 1u);
  }
  EXPECT_EQ(InstalledKeys(), (std::set<std::string>{"r1-1"}));
  EXPECT_EQ(DisabledIds(), (std::set<std::string>{"r2"}));
  EXPECT_FALSE(ExceptionFilteringChanged(state));

  // Removed again: the next re-apply enables the rule once more.
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(tktest::ListFromJson(R"({"entries": []})"), nullptr),
            kStatusSuccess);
  EXPECT_EQ(OnTrustListChange(state, request), kStatusSuccess);
  EXPECT_EQ(requests, 2);
  (void)Apply(Settings(), artifacts);
  EXPECT_EQ(InstalledKeys(), (std::set<std::string>{"r1-1", "r2-1"}));
  EXPECT_TRUE(DisabledIds().empty());
}

TEST_F(RulesEngineFeatureTest, PluginStartRegistersStopClearsAndAStartAgainLoadsAgain) {
  PolicyConfig policy;
  ASSERT_EQ(PluginStart(policy, state), kStatusSuccess);
  PolicyConfig::ConfigCallback callback = nullptr;
  ASSERT_EQ(policy.GetConfigCallback(kRulesEngineSection, callback), kStatusSuccess);
  EXPECT_EQ(callback, static_cast<PolicyConfig::ConfigCallback>(&Configure));

  const PolicyConfig::ArtifactMap artifacts = {{kProductionRulesArtifact, Artifact({"r1"})}};
  Settings settings;
  (void)Apply(settings, artifacts);
  ASSERT_TRUE(IsStarted(state));

  // The registered trust subscriber asks the lists on a change.
  ASSERT_EQ(
      Exceptionlist::LoadExceptionLists(
          tktest::ListFromJson(R"({"entries": [{"id": "e1", "field": "rule.id", "value": "r1"}]})"),
          nullptr),
      kStatusSuccess);
  {
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(Trust::NotifyTrustChanged(), kStatusSuccess);
    EXPECT_EQ(log.Count(kLogInfo, "scheduling policy reload"), 1u);
  }
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(tktest::ListFromJson(R"({"entries": []})"), nullptr),
            kStatusSuccess);

  state.reputationService.store(true);
  PluginStop(state);
  EXPECT_FALSE(IsStarted(state));
  EXPECT_TRUE(InstalledKeys().empty());
  EXPECT_FALSE(state.reputationService.load());
  EXPECT_EQ(state.productionResult.status, Response::kActionFailure);

  // Its own callback and subscriber, still registered, count as registered.
  ASSERT_EQ(PluginStart(policy, state), kStatusSuccess);
  (void)Apply(settings, artifacts);
  EXPECT_TRUE(IsStarted(state));
  EXPECT_EQ(InstalledKeys(), (std::set<std::string>{"r1-1"}));
}

TEST_F(RulesEngineFeatureTest, PluginStartFailsWhenAnotherSubscriberHoldsTheName) {
  ASSERT_EQ(Trust::RegisterTrustCallback(kRulesEngineSection, [](int) { return kStatusSuccess; }),
            kStatusSuccess);
  PolicyConfig policy;
  // A state on the stack: never the pair an earlier test registered.
  EngineState other;
  other.reputationService.store(true);
  EXPECT_EQ(PluginStart(policy, other), kStatusAlreadyExists);
  EXPECT_FALSE(other.reputationService.load());
  // The section callback registered before the failure stays.
  PolicyConfig::ConfigCallback callback = nullptr;
  ASSERT_EQ(policy.GetConfigCallback(kRulesEngineSection, callback), kStatusSuccess);
  EXPECT_NE(callback, nullptr);
}

}  // namespace
}  // namespace RulesEngine
