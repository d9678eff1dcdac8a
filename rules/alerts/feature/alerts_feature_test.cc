/*
 * Exercises loading, apply, validation, start and stop of the alerts feature, mostly against a
 * fake signature engine whose handles spell out which rule sets and bytes went into them. The fake
 * holds the process's engine slot while it is in scope, so a test that wants no engine simply does
 * not create one. Published settings and the cached lookup client are process-wide too, which is
 * why the fixtures reset them around each test. Direct calls check the answers of single
 * functions, a fixture with its own cron, registry and queue checks start and stop, and the last
 * fixture signs a whole policy, applies it and reads the document that was sent.
 */
#include "rules/alerts/feature/alerts_feature.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "policy/apply/apply_test_util.h"
#include "policy/apply/stored_policy.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"
#include "rules/alerts/feature/cloud_lookup_client.h"
#include "rules/alerts/signatures/signature_rule_sets.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

using Alerts::RuleLoadingRequest;
using tktest::AnswerOf;

// The loader finds artifacts by these exact names, and the same text ends each expected report
// message.
constexpr const char* kProduction = Alerts::kProductionSignatureArtifact;
constexpr const char* kDiagnostic = Alerts::kDiagnosticSignatureArtifact;

// A signature engine that compiles nothing: a rule set is named after the
// rule-set names of its sources (joined with "+"), its version is the
// artifacts' bytes joined the same way, and it keeps the names it holds.
// An artifact whose bytes are "broken" fails to load.
class FakeEngine {
 public:
  // Installing hands back the engine that was in place, which has to be kept for the destructor to
  // put back.
  FakeEngine() : engine_(std::make_shared<Engine>()) {
    previous_ = YaraLib::InstallEngine(engine_);
  }
  // Puts the displaced engine back, so a fake made in one test or one loop pass does not answer
  // for the next.
  ~FakeEngine() { (void)YaraLib::InstallEngine(std::move(previous_)); }

  // Returns a copy taken under the lock, so callers can count and compare it without holding the
  // mutex.
  std::vector<YaraLib::RuleSetHandle> Held() {
    std::lock_guard<std::mutex> hold(engine_->mutex);
    return engine_->held;
  }

 private:
  // Keeps one entry in `held` for each successful load, not one for each distinct handle. Loading
  // the same source twice gives two equal entries, and each needs an unload of its own.
  struct Engine final : YaraLib::SignatureEngine {
    // Builds name and version from the sources in their order: production "P" and diagnostic "D"
    // give "memoryscan-production+memoryscan-diagnostic" with version "P+D". The handle is written
    // only after every source passed, so a failed load leaves it as the caller had it.
    NimboStatus Load(const std::vector<YaraLib::SignatureSource>& sources, const std::string& tag,
                     YaraLib::RuleSetHandle& handle, std::string& error) override {
      std::string name;
      std::string bytes;
      for (const YaraLib::SignatureSource& source : sources) {
        const std::string contents(source.artifact->View());
        // Returns before the lists or the handle are touched, so one bad source refuses the whole
        // load and nothing has to be unloaded for it.
        if (contents == "broken") {
          error = "rule compilation failed";
          return kStatusInvalidInput;
        }
        name += (name.empty() ? "" : "+") + source.ruleSetName;
        bytes += (bytes.empty() ? "" : "+") + contents;
      }
      // Name and bytes are local; the lock is needed only from here, where the shared lists
      // change.
      std::lock_guard<std::mutex> hold(mutex);
      tags.push_back(tag);
      handle = {name, bytes};
      held.push_back(handle);
      return kStatusSuccess;
    }
    // Takes out the first equal entry and stops, so two loads with equal handles need two unloads
    // before the list is empty. An unknown handle gives kStatusNotFound.
    NimboStatus Unload(const YaraLib::RuleSetHandle& handle) override {
      std::lock_guard<std::mutex> hold(mutex);
      for (auto it = held.begin(); it != held.end(); ++it) {
        if (*it == handle) {
          held.erase(it);
          return kStatusSuccess;
        }
      }
      return kStatusNotFound;
    }

    std::mutex mutex;
    std::vector<YaraLib::RuleSetHandle> held;
    std::vector<std::string> tags;
  };

  // Kept under the fake's own type, so that Held can read the list while the same object serves as
  // the installed engine.
  const std::shared_ptr<Engine> engine_;
  std::shared_ptr<YaraLib::SignatureEngine> previous_;
};

// The tag is filled in because a required request with an empty one is refused with
// kStatusInvalidParameter before its artifact is looked up. Both requests of a test share action
// 67 unless the test changes one of them.
RuleLoadingRequest Request(bool required, const char* artifact, const char* rule_set) {
  return {required, artifact, rule_set, "memory", Response::kConfigureYaraRuleLoading};
}

// The length comes from the string, so the buffer holds the text without a closing zero and the
// fake's comparison with "broken" can match it whole.
Buffer BytesOf(const std::string& text) {
  Buffer buffer;
  buffer.Assign(text.data(), text.size());
  return buffer;
}

// Publishes the settings of a new process with one flag changed.
void Publish(bool Alerts::PublishedSettings::*flag, bool value) {
  // Starts from a default record and replaces all that was published, so a flag set by an earlier
  // call does not survive the next one.
  Alerts::PublishedSettings settings;
  settings.*flag = value;
  Alerts::Settings().Publish(settings);
}

// Puts the published settings back as a new process has them.
class AlertsFeatureTest : public ::testing::Test {
 protected:
  // The settings outlive any single test, so they are reset before the test as well as after it.
  void SetUp() override { Alerts::Settings().Publish({}); }
  void TearDown() override {
    Alerts::Settings().Publish({});
    CloudLookup::ReleaseCachedClient();
  }
};

// The empty artifact map is no error here: a request that is not required is not looked up, and
// with no source collected the combined load is skipped as well.
TEST_F(AlertsFeatureTest, WithoutRequiredRulesBothRequestsAnswerSuccessAndNothingLoads) {
  FakeEngine engine;
  PolicyResponse response;
  Alerts::LoadedRuleSets loaded;
  PolicyConfig::ArtifactMap artifacts;
  EXPECT_EQ(Alerts::LoadMemoryScanRules(
                response, loaded, Request(false, kProduction, "memoryscan-production"),
                Request(false, kDiagnostic, "memoryscan-diagnostic"), artifacts),
            kStatusSuccess);
  // Both reports go to action 67; the second replaces the first's message.
  const tktest::ActionAnswer answer = AnswerOf(response, Response::kConfigureYaraRuleLoading);
  EXPECT_EQ(answer.status, "success");
  EXPECT_EQ(answer.message,
            std::string("No enabled features require memory scanning rules: ") + kDiagnostic);
  EXPECT_TRUE(loaded.production.empty());
  EXPECT_TRUE(loaded.diagnostic.empty());
  EXPECT_TRUE(loaded.combined.empty());
  EXPECT_TRUE(engine.Held().empty());
}

// Both requests report to action 67, production first. In the two failing rows the diagnostic
// request is not required and so reports a success after the production failure; the rows expect
// the failure to stand, which means a later success must not replace an earlier failure of the
// same action.
TEST_F(AlertsFeatureTest, EachRequestIsLoadedAndReportedOnItsOwn) {
  struct Case {
    const char* name;
    bool production_required;
    bool diagnostic_required;
    // Artifact name and contents; the contents become the version of the handle, and "broken"
    // makes the fake refuse the load.
    std::vector<std::pair<std::string, std::string>> artifacts;
    NimboStatus status;
    // The status and message of action 67 once both requests reported.
    const char* answer_status;
    std::string answer_message;
    // The handles' names (empty: none loaded).
    const char* production;
    const char* diagnostic;
    // With one required request the combined set has a single source, so its name equals that of
    // the set loaded on its own.
    const char* combined;
  };
  // The text Report puts between the load's error and the artifact name.
  const std::string missing = "; missing or invalid malware artifacts: ";
  const Case cases[] = {
      {"both required and present: each set and the combined one",
       true,
       true,
       {{kProduction, "P"}, {kDiagnostic, "D"}},
       kStatusSuccess,
       "success",
       std::string("Successfully loaded memory scan rules: ") + kDiagnostic,
       "memoryscan-production",
       "memoryscan-diagnostic",
       "memoryscan-production+memoryscan-diagnostic"},
      {"production required, its artifact missing",
       true,
       false,
       {{kDiagnostic, "D"}},
       kStatusNotFound,
       "failure",
       "Production malware signatures not found" + missing + kProduction,
       "",
       "",
       ""},
      {"only diagnostic required",
       false,
       true,
       {{kDiagnostic, "D"}},
       kStatusSuccess,
       "success",
       std::string("Successfully loaded memory scan rules: ") + kDiagnostic,
       "",
       "memoryscan-diagnostic",
       "memoryscan-diagnostic"},
      {"a production artifact whose rules do not compile",
       true,
       false,
       {{kProduction, "broken"}},
       kStatusInvalidInput,
       "failure",
       "rule compilation failed" + missing + kProduction,
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row, so the sets one row loads are not held in the next.
    FakeEngine engine;
    PolicyConfig::ArtifactMap artifacts;
    for (const auto& [name, bytes] : c.artifacts) artifacts.emplace(name, BytesOf(bytes));
    PolicyResponse response;
    Alerts::LoadedRuleSets loaded;
    EXPECT_EQ(
        Alerts::LoadMemoryScanRules(
            response, loaded, Request(c.production_required, kProduction, "memoryscan-production"),
            Request(c.diagnostic_required, kDiagnostic, "memoryscan-diagnostic"), artifacts),
        c.status);
    const tktest::ActionAnswer answer = AnswerOf(response, Response::kConfigureYaraRuleLoading);
    EXPECT_EQ(answer.status, c.answer_status);
    EXPECT_EQ(answer.message, c.answer_message);
    // A handle that was not written keeps its empty identifier, which is what the "" entries of
    // the table match.
    EXPECT_EQ(loaded.production.identifier, c.production);
    EXPECT_EQ(loaded.diagnostic.identifier, c.diagnostic);
    EXPECT_EQ(loaded.combined.identifier, c.combined);
  }
}

// A missing artifact fails the loading, and the apply then keeps neither
// set: the set that loaded on its own is reported with the failure too,
// never as loaded. Each request reports to an action of its own here.
TEST_F(AlertsFeatureTest, AMissingArtifactFailsTheReportOfTheSetThatLoadedToo) {
  const std::string missing = "; missing or invalid malware artifacts: ";
  const struct {
    const char* present;
    // The error of the artifact that is absent, expected in both reports and not only in the one
    // whose artifact is missing.
    std::string error;
  } kCases[] = {{kProduction, "Diagnostic malware signatures not found"},
                {kDiagnostic, "Production malware signatures not found"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.present);
    FakeEngine engine;
    PolicyConfig::ArtifactMap artifacts;
    artifacts.emplace(c.present, BytesOf("R"));
    PolicyResponse response;
    Alerts::LoadedRuleSets loaded;
    RuleLoadingRequest production = Request(true, kProduction, "memoryscan-production");
    RuleLoadingRequest diagnostic = Request(true, kDiagnostic, "memoryscan-diagnostic");
    // With a shared action the second report would hide the first, and the production answer could
    // not be checked.
    diagnostic.action = Response::kConfigureMemoryThreat;
    EXPECT_EQ(Alerts::LoadMemoryScanRules(response, loaded, production, diagnostic, artifacts),
              kStatusNotFound);
    const tktest::ActionAnswer production_answer =
        AnswerOf(response, Response::kConfigureYaraRuleLoading);
    EXPECT_EQ(production_answer.status, "failure");
    // With only the production artifact present, this reads "Diagnostic malware signatures not
    // found; missing or invalid malware artifacts: production-malware-signature-v1-windows": the
    // error is taken from the other request, the artifact name stays the request's own.
    EXPECT_EQ(production_answer.message, c.error + missing + kProduction);
    const tktest::ActionAnswer diagnostic_answer =
        AnswerOf(response, Response::kConfigureMemoryThreat);
    EXPECT_EQ(diagnostic_answer.status, "failure");
    EXPECT_EQ(diagnostic_answer.message, c.error + missing + kDiagnostic);
    // The combined load is skipped once either request failed. The set that did load still has its
    // handle in `loaded`, so unloading it is up to the caller, as ApplyConfig does.
    EXPECT_TRUE(loaded.combined.empty());
  }
}

// No FakeEngine is made here, and the test depends on the program having no engine installed. The
// loading still returns success, so an apply would go on to publish its other settings.
TEST_F(AlertsFeatureTest, WithoutASignatureEngineRequiredRulesAreAnsweredUnsupported) {
  PolicyConfig::ArtifactMap artifacts;
  // The artifact is present, so the "unsupported" answer comes from the lack of an engine and not
  // from a failed lookup.
  artifacts.emplace(kProduction, BytesOf("P"));
  PolicyResponse response;
  Alerts::LoadedRuleSets loaded;
  RuleLoadingRequest diagnostic = Request(false, kDiagnostic, "memoryscan-diagnostic");
  diagnostic.action = Response::kConfigureMemoryThreat;
  EXPECT_EQ(Alerts::LoadMemoryScanRules(response, loaded,
                                        Request(true, kProduction, "memoryscan-production"),
                                        diagnostic, artifacts),
            kStatusSuccess);
  const tktest::ActionAnswer production_answer =
      AnswerOf(response, Response::kConfigureYaraRuleLoading);
  EXPECT_EQ(production_answer.status, "unsupported");
  EXPECT_EQ(production_answer.message,
            std::string("Memory scanning rules are not supported, no signature engine is built "
                        "in: ") +
                kProduction);
  // A request that is not required needs no engine, so it gets its usual success even here.
  EXPECT_EQ(AnswerOf(response, Response::kConfigureMemoryThreat).status, "success");
  EXPECT_TRUE(loaded.production.empty());
  EXPECT_TRUE(loaded.combined.empty());
}

// The section record as the policy reader leaves it for one policy.
std::shared_ptr<PolicyConfig::AlertsSection> Section(bool production, bool diagnostic) {
  // Both rule sets are filled in whatever the flags say, because the report of a request that is
  // not required still names its artifact.
  auto section = std::make_shared<PolicyConfig::AlertsSection>();
  section->productionYaraRuleLoading = production;
  section->diagnosticYaraRuleLoading = diagnostic;
  // "memory" is the scan kind, which ProductionRequest hands on as the tag, so it must not be
  // empty when the production flag is set.
  section->productionRuleSet = {kProduction, "memoryscan-production", "memory",
                                Response::kConfigureYaraRuleLoading};
  section->diagnosticRuleSet = {kDiagnostic, "memoryscan-diagnostic", "memory",
                                Response::kConfigureYaraRuleLoading};
  return section;
}

TEST_F(AlertsFeatureTest, AnApplyPublishesEverySettingAtOnceAndAFailedOneKeepsThePrevious) {
  FakeEngine engine;
  PolicyConfig::ArtifactMap artifacts;
  artifacts.emplace(kProduction, BytesOf("P1"));
  auto section = Section(true, false);
  section->hashMd5 = true;
  section->checkDebugRegisters = false;
  section->cloudLookupEnabled = false;
  section->cloudLookupUrl = "https://lookup.example/v1/lookup";
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Alerts::ApplyConfig(section, artifacts, response), kStatusSuccess);
  const tktest::ActionAnswer answer = AnswerOf(response, Response::kConfigureAlerts);
  EXPECT_EQ(answer.status, "success");
  EXPECT_EQ(answer.message, "Successfully configured alerts");

  // A copy taken now, which the checks after the failed apply compare with.
  const Alerts::PublishedSettings published = Alerts::Settings().Get();
  EXPECT_TRUE(published.productionRulesRequired);
  EXPECT_FALSE(published.diagnosticRulesRequired);
  EXPECT_TRUE(published.hashMd5);
  EXPECT_FALSE(published.hashSha1);
  EXPECT_FALSE(published.checkDebugRegisters);
  EXPECT_EQ(published.productionRuleSet.identifier, "memoryscan-production");
  EXPECT_EQ(published.productionRuleSet.version, "P1");
  // Production is the only source, so the combined set has the same name and contents but was
  // loaded, and is held, separately.
  EXPECT_EQ(published.combinedRuleSet.identifier, "memoryscan-production");
  EXPECT_TRUE(published.diagnosticRuleSet.empty());
  EXPECT_FALSE(published.cloudLookup);
  EXPECT_EQ(published.cloudLookupUrl, "https://lookup.example/v1/lookup");

  // Diagnostic rules required now, their artifact missing: the apply fails,
  // what was published stays, no "configured" answer is given, and the
  // production set this apply loaded is not left in the engine.
  auto failing = Section(true, true);
  Quorvel::QuorvelMap failed_response;
  // The first apply left two entries, production and combined, with equal handles. The failing
  // apply loads production again, making three, and must unload that one to come back to two.
  const size_t held = engine.Held().size();
  EXPECT_EQ(Alerts::ApplyConfig(failing, artifacts, failed_response), kStatusNotFound);
  // An empty status means the action was not answered at all, neither as a success nor as a
  // failure.
  EXPECT_TRUE(AnswerOf(failed_response, Response::kConfigureAlerts).status.empty());
  EXPECT_EQ(Alerts::Settings().Get().productionRuleSet, published.productionRuleSet);
  EXPECT_TRUE(Alerts::Settings().Get().hashMd5);
  EXPECT_EQ(engine.Held().size(), held);

  // The cast of a null record gives null, so the apply returns before it loads anything or writes
  // to the response.
  EXPECT_EQ(Alerts::ApplyConfig(nullptr, artifacts, failed_response), kStatusInvalidParameter);
}

// The validator takes whether production rules are required from the published settings, not from
// the candidate, so the flag has to be published before each call.
TEST_F(AlertsFeatureTest, TheValidatorTriesTheCandidateProductionRulesAndLeavesNothingLoaded) {
  const auto set_of = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
    PolicyConfig::ArtifactMap set;
    for (const auto& [name, text] : entries) set.emplace(name, BytesOf(text));
    return set;
  };
  const PolicyConfig::ArtifactMap good = set_of({{kProduction, "P"}});
  const PolicyConfig::ArtifactMap broken = set_of({{kProduction, "broken"}});
  // A set without the production signatures (other artifacts only).
  const PolicyConfig::ArtifactMap without = set_of({{"endpoint-rules-v1-windows", "broken"}});
  std::string reason;
  // Without an engine nothing can check the rules: accepted.
  Publish(&Alerts::PublishedSettings::productionRulesRequired, true);
  EXPECT_EQ(Alerts::ValidateGlobalArtifacts(broken, reason), kStatusSuccess);
  EXPECT_EQ(Alerts::ValidateGlobalArtifacts(without, reason), kStatusSuccess);

  // Created only now, because the two calls above need a process without an engine.
  FakeEngine engine;
  const struct {
    const char* name;
    bool required;
    // A reference to one of the maps above, which must outlive the table.
    const PolicyConfig::ArtifactMap& set;
    NimboStatus status;
  } cases[] = {
      {"good rules", true, good, kStatusSuccess},
      {"broken rules", true, broken, kStatusInvalidInput},
      {"required rules missing from the set", true, without, kStatusNotFound},
      {"broken rules not required", false, broken, kStatusSuccess},
      {"missing rules not required", false, without, kStatusSuccess},
  };
  for (const auto& c : cases) {
    Publish(&Alerts::PublishedSettings::productionRulesRequired, c.required);
    EXPECT_EQ(Alerts::ValidateGlobalArtifacts(c.set, reason), c.status) << c.name;
    // Good rules are loaded twice in a trial, once on their own and once as the combined set, so
    // both handles must be unloaded for the list to be empty.
    EXPECT_TRUE(engine.Held().empty()) << c.name << ": the trial leaves nothing loaded";
  }
  EXPECT_TRUE(reason.empty()) << "the policy manager names the feature";
}

class AlertsFeatureStartTest : public AlertsFeatureTest {
 protected:
  // A cron that is never started: its job list is what the test reads.
  Cron cron_;
  PolicyConfig policy_;
  Alerts::DelayedEnrichmentQueue queue_{[](Quorvel::QuorvelMap&) { return kStatusSuccess; }};
  // Declared last because it refers to the policy manager, the cron and the queue above; members
  // are destroyed in reverse order, so it goes before them.
  Alerts::AlertsFeature feature_{policy_, &cron_, queue_};

  // Counts the expiry jobs in the cron and checks each one's settings on the way, so a caller only
  // compares the number.
  size_t ExpiryJobs() {
    size_t count = 0;
    for (const CronJob& job : cron_.GetJobs()) {
      if (job.callback == &CloudLookup::ExpireClient) {
        // The job must watch the very flag that Stop sets; with another context a stop would not
        // reach a job that is still listed.
        EXPECT_EQ(job.context, &Alerts::Settings().cronJobStopped);
        EXPECT_EQ(job.period, 1);
        ++count;
      }
    }
    return count;
  }

  // Stops the feature while its cron and queue still exist, then lets the base reset the shared
  // settings. Stopping again after a test already did so is allowed.
  void TearDown() override {
    feature_.Stop();
    AlertsFeatureTest::TearDown();
  }
};

// Follows one feature through a start, a refused second start, a new start and a stop, checking
// callback, queue, cron job and flag as they change.
TEST_F(AlertsFeatureStartTest, StartRegistersStartsAndSchedulesAndStopUndoesIt) {
  ASSERT_EQ(feature_.Start(), kStatusSuccess);
  PolicyConfig::ConfigCallback callback = nullptr;
  ASSERT_EQ(policy_.GetConfigCallback("alerts", callback), kStatusSuccess);
  EXPECT_EQ(callback, &Alerts::ApplyConfig);
  EXPECT_TRUE(queue_.Started());
  EXPECT_EQ(ExpiryJobs(), 1u);
  // Start clears the flag that an earlier Stop left set; otherwise the job would be listed but do
  // nothing.
  EXPECT_FALSE(Alerts::Settings().cronJobStopped.load());

  // A second start without a stop is refused and stops the feature.
  EXPECT_EQ(feature_.Start(), kStatusAlreadyExists);
  EXPECT_EQ(ExpiryJobs(), 0u);
  EXPECT_TRUE(Alerts::Settings().cronJobStopped.load());
  EXPECT_FALSE(queue_.Started());

  // The callback left in the registry counts as registered: the feature
  // starts again after a stop, once.
  ASSERT_EQ(feature_.Start(), kStatusSuccess);
  EXPECT_TRUE(queue_.Started());
  EXPECT_EQ(ExpiryJobs(), 1u);
  feature_.Stop();
  EXPECT_EQ(ExpiryJobs(), 0u);
}

TEST_F(AlertsFeatureStartTest, TheValidatorIsAskedOncePerStartedFeature) {
  FakeEngine engine;
  // Without this flag the validator's production request is not required, and it would accept both
  // sets even while the feature is started.
  Publish(&Alerts::PublishedSettings::productionRulesRequired, true);
  PolicyConfig::ArtifactMap broken;
  broken.emplace(kProduction, BytesOf("broken"));
  PolicyConfig::ArtifactMap without;
  without.emplace("endpoint-rules-v1-windows", BytesOf("R"));
  std::string reason;
  // Before the start no validator is registered for the section, so even rules that do not compile
  // are accepted.
  EXPECT_EQ(policy_.RunArtifactValidators(Artifacts::kManifestGlobal, broken, reason),
            kStatusSuccess);
  ASSERT_EQ(feature_.Start(), kStatusSuccess);
  EXPECT_EQ(policy_.RunArtifactValidators(Artifacts::kManifestGlobal, broken, reason),
            kStatusInvalidInput);
  // The validator leaves the reason untouched; this text comes from the policy manager, which
  // names the section.
  EXPECT_EQ(reason, "alerts refused the artifacts");
  EXPECT_EQ(policy_.RunArtifactValidators(Artifacts::kManifestGlobal, without, reason),
            kStatusNotFound)
      << "a set the apply would fail on for want of the production signatures";
  // Stop takes the validator out again, so the same broken set that was just refused is accepted
  // below.
  feature_.Stop();
  EXPECT_EQ(policy_.RunArtifactValidators(Artifacts::kManifestGlobal, broken, reason),
            kStatusSuccess);
}

TEST_F(AlertsFeatureStartTest, AStartWithoutACronFailsAndASectionHeldByAnotherCallbackToo) {
  // No process-wide cron is made in this test program.
  ASSERT_EQ(Cron::GetInstance(), nullptr);
  // A null cron makes the feature ask for the process-wide one, and that is null here as well.
  Alerts::AlertsFeature without_cron(policy_, nullptr, queue_);
  EXPECT_EQ(without_cron.Start(), kStatusUnexpectedFailure);
  PolicyConfig::ConfigCallback callback = nullptr;
  ASSERT_EQ(policy_.GetConfigCallback("alerts", callback), kStatusSuccess);
  // Start looks for a cron before it registers anything, so the failed start leaves the section
  // free for the callback registered next.
  EXPECT_EQ(callback, nullptr);

  // Another callback now holds the section, so the feature's own registration is refused and
  // neither the queue nor the job is started.
  ASSERT_EQ(policy_.RegisterConfigCallback("alerts", &tktest::RecordingCallback<0>),
            kStatusSuccess);
  EXPECT_EQ(feature_.Start(), kStatusAlreadyExists);
  EXPECT_EQ(ExpiryJobs(), 0u);
  EXPECT_FALSE(queue_.Started());
}

// Takes the conditions for a release one at a time: age, the stop flag and the lookup setting. The
// client must survive as long as any one of them is against it.
TEST_F(AlertsFeatureTest, TheExpiryReleasesAClientOlderThanItsLifetimeWhileLookupIsOn) {
  winemu::ScopedManualClock clock;
  // Stands in for the flag in the settings, which the feature passes as the context of its cron
  // job.
  std::atomic<bool> stopped{false};
  Publish(&Alerts::PublishedSettings::cloudLookup, true);
  // The last argument, 60, is the lifetime measured below: at 60000 on the clock the client is
  // kept, at 60001 it is due.
  CloudLookup::SetCachedClient(
      std::make_shared<CloudLookup::Client>("https://lookup.example", 30, 60));
  clock->Advance(60000);
  CloudLookup::ExpireClient(&stopped);
  EXPECT_NE(CloudLookup::CachedClient(), nullptr) << "not older than its lifetime yet";
  // From here on the client is past its lifetime and the clock stands still, so each later result
  // depends only on the flag or setting just changed.
  clock->Advance(1);
  stopped.store(true);
  CloudLookup::ExpireClient(&stopped);
  EXPECT_NE(CloudLookup::CachedClient(), nullptr) << "a stopped job does nothing";
  stopped.store(false);
  Publish(&Alerts::PublishedSettings::cloudLookup, false);
  CloudLookup::ExpireClient(&stopped);
  EXPECT_NE(CloudLookup::CachedClient(), nullptr) << "lookup off";
  Publish(&Alerts::PublishedSettings::cloudLookup, true);
  // Too old, not stopped and lookup on: the first call for which all conditions hold, so the
  // client is released.
  CloudLookup::ExpireClient(&stopped);
  EXPECT_EQ(CloudLookup::CachedClient(), nullptr);
  // A null context with no client left in the cache; the call only has to return.
  CloudLookup::ExpireClient(nullptr);
}

// Through a whole policy apply: the feature's callback answers actions 61
// and 67 in the policy-change document the apply sends.
template <size_t N>
void RegisterOneWithAlerts(PolicyConfig& config) {
  // The index is a template parameter because each section gets its own RecordingCallback<N>,
  // which needs a constant known at compile time; a run-time loop could not select it.
  const std::string& name = PolicyConfig::SeedingOrder()[N];
  const PolicyConfig::ConfigCallback callback =
      name == "alerts" ? &Alerts::ApplyConfig : &tktest::RecordingCallback<N>;
  EXPECT_EQ(config.RegisterConfigCallback(name, callback), kStatusSuccess) << name;
}
// Expands to one registration for each index, carried out from left to right and so in seeding
// order.
template <size_t... I>
void RegisterWithAlerts(PolicyConfig& config, std::index_sequence<I...>) {
  (RegisterOneWithAlerts<I>(config), ...);
}

// Runs the alerts callback inside a complete policy apply: the other sections get recording
// callbacks, artifacts come from a fake manager, and the answers are read from the captured
// document.
class AlertsPolicyApplyTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Alerts::Settings().Publish({});
    tktest::Recorder::Get().Reset();
    // The key must belong to `signer_`, which signs the policies of these tests.
    SignedPolicy::SetVerificationKey(signer_.PublicKeyDer());
    manager_ = std::make_shared<tktest::FakeManager>();
    config_ = std::make_unique<PolicyConfig>();
    config_->SetArtifactsManager(manager_);
    RegisterWithAlerts(*config_, std::make_index_sequence<PolicyConfig::kSectionCount>());
    AgentComms::agentConnected.store(true);
  }
  // Undoes the process-wide changes of SetUp, and drops the policy manager before the sandbox is
  // taken down.
  void TearDown() override {
    AgentComms::agentConnected.store(false);
    SignedPolicy::SetVerificationKey({});
    config_.reset();
    Alerts::Settings().Publish({});
    SandboxFixture::TearDown();
  }

  tktest::Signer signer_;
  std::shared_ptr<tktest::FakeManager> manager_;
  std::unique_ptr<PolicyConfig> config_;
  tktest::SentDocuments sent_;
};

TEST_F(AlertsPolicyApplyTest, ActionsSixtyOneAndSixtySevenAppearInThePolicyResponse) {
  winemu::ScopedManualClock clock;
  FakeEngine engine;
  manager_->InstallBoth();
  // One letter for each artifact, so the combined version "P+D" at the end proves that both were
  // loaded, and in which order.
  manager_->global[kProduction] = BytesOf("P");
  manager_->global[kDiagnostic] = BytesOf("D");
  // The default policy scans memory in production and diagnostic use.
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  // Changed before signing, because the signature has to cover the document as it is applied. The
  // value comes back at the end as `hashSha1`, after passing through the parsed section and the
  // published settings.
  ASSERT_EQ(policy.SetBoolByPath("inputs[0].policy.windows.advanced.alerts.hash.sha1", true, true),
            kStatusSuccess);
  signer_.SignPolicy(policy, tktest::SignedData(false));
  (void)config_->stored().ApplyStoredPolicy(policy, nullptr);
  // The whole apply is answered in one document, so both actions are looked up in the same one.
  ASSERT_EQ(sent_.Count(), 1u);
  const Quorvel::QuorvelMap document = sent_.Last();
  std::string message;
  EXPECT_EQ(tktest::SentActionStatus(document, Response::kConfigureAlerts, &message), "success");
  EXPECT_EQ(message, "Successfully configured alerts");
  EXPECT_EQ(tktest::SentActionStatus(document, Response::kConfigureYaraRuleLoading, &message),
            "success");
  // Production and diagnostic both report to this action; with both successful, the message of the
  // later report, the diagnostic one, is what remains.
  EXPECT_EQ(message, std::string("Successfully loaded memory scan rules: ") + kDiagnostic);
  const Alerts::PublishedSettings published = Alerts::Settings().Get();
  EXPECT_TRUE(published.hashSha1);
  EXPECT_EQ(published.combinedRuleSet.identifier, "memoryscan-production+memoryscan-diagnostic");
  EXPECT_EQ(published.combinedRuleSet.version, "P+D");
}

TEST_F(AlertsPolicyApplyTest, RequiredRulesWithoutTheirArtifactAnswerFailure) {
  winemu::ScopedManualClock clock;
  FakeEngine engine;
  // Unlike the test before, no signature artifacts are added to the global set, so the lookup of a
  // required rule set must fail.
  manager_->InstallBoth();
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  ASSERT_EQ(
      policy.SetBoolByPath("inputs[0].policy.windows.advanced.events.memory_scan", true, true),
      kStatusSuccess);
  signer_.SignPolicy(policy, tktest::SignedData(false));
  (void)config_->stored().ApplyStoredPolicy(policy, nullptr);
  ASSERT_EQ(sent_.Count(), 1u);
  std::string message;
  EXPECT_EQ(tktest::SentActionStatus(sent_.Last(), Response::kConfigureYaraRuleLoading, &message),
            "failure");
  // The search leaves out the first word, "Production" or "Diagnostic", and the artifact name at
  // the end, so it matches whichever request's failure the action keeps.
  EXPECT_NE(message.find("malware signatures not found; missing or invalid malware artifacts: "),
            std::string::npos)
      << message;
  // The failed apply returned before publishing, so the flag still has the value set up for the
  // test although the policy asked for the rules.
  EXPECT_FALSE(Alerts::Settings().Get().productionRulesRequired);
}

}  // namespace
