// The engine thread end to end: rules of our own loaded into a private
// engine state, events fed through the event callback (directly and through
// the process-wide subscriber registry), and the alerts caught by send
// routines of the test's own, one per delivery branch: detect (sent at
// once), prevent (a response job kills a real child process), diagnostic
// (handed to a response job) and suppressed by the exception list. Also the
// bounded queue's refusals and the thread's stop and restart.
#include "rules/engine/engine/engine_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_callbacks.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/engine/alerts/rule_notification_test_util.h"
#include "rules/engine/engine/engine_services_test_util.h"
#include "rules/engine/engine/evaluation.h"
#include "rules/engine/responses/response_job.h"
#include "rules/engine/responses/response_services_test_util.h"
#include "rules/engine/responses/response_test_util.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "rules/engine/rules/ruleset_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace RulesEngine {
namespace {

// Keeps a copy of every alert given to it.
class Outbox {
 public:
  NimboStatus Send(Quorvel::QuorvelMap& alert) {
    auto copy = std::make_shared<Quorvel::QuorvelMap>();
    EXPECT_EQ(copy->CopyFrom(alert), kStatusSuccess);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(copy);
    return kStatusSuccess;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  std::shared_ptr<Quorvel::QuorvelMap> At(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < sent_.size() ? sent_[index] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
};

std::string RuleJson(const std::string& id, const std::string& extra = "") {
  return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"Rule " + id +
         "\", \"version\": \"1\"}, \"query\": \"process where process.name == \\\"" + id +
         "\\\"\", \"max_endpoint_version\": null, \"min_endpoint_version\": null" + extra + "}";
}

constexpr char kKill[] =
    R"(, "actions": [{"action": "kill_process", "state": 0, "field": "process.entity_id"}])";

std::string RuleIdOf(const Quorvel::QuorvelMap& alert) {
  std::string id;
  EXPECT_EQ(alert.GetStringByPath("rule.id", id), kStatusSuccess);
  return id;
}

class EngineThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.services = std::make_shared<tktest::TestEngineServices>(
        [this](Quorvel::QuorvelMap& alert) { return direct_.Send(alert); }, &cache_, pool_.get());
    // Names unique to this process, so that concurrent runs never share one.
    tag_ = "r" + std::to_string(::getpid());
  }
  void TearDown() override {
    EXPECT_EQ(Stop(state_), kStatusSuccess);
    ResponseActions::StopRuleResponses(*pool_);
    PolicyLists::TEST_ResetAll();
  }

  std::unique_ptr<ResponseActions::RuleResponsePool> MakePool() {
    ResponseActions::ResponsePoolOptions options;
    options.threads = 2;
    options.queueCapacity = 8;
    options.services = std::make_shared<tktest::TestResponseServices>(
        cache_, [this](Quorvel::QuorvelMap& alert) { return responded_.Send(alert); });
    return std::make_unique<ResponseActions::RuleResponsePool>(
        std::make_shared<ResponseActions::ResponseThreadList>(), std::move(options));
  }

  void Load(RulesetKind kind, ProtectionMode mode, const std::vector<std::string>& rules) {
    RulesetResult result;
    result.status = Response::kActionSuccess;
    ASSERT_EQ(LoadRuleset(state_, tktest::RulesetArtifact(rules), kind, mode, result),
              kStatusSuccess);
  }

  std::shared_ptr<Event> ProcessNamed(const std::string& name, uint32_t pid = 4242,
                                      const std::string& entity = "") {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetProcessName(WString(name.begin(), name.end()));
    event->SetPid(pid);
    event->SetOpcode(1);
    if (!entity.empty()) event->SetUniquePid(entity);
    return event;
  }

  // Declared first: the process cache and the kill waits read it.
  winemu::ScopedManualClock clock_;
  Events::Cache::ProcessCache cache_;
  tktest::CachedChildren children_{cache_, "et"};
  Outbox direct_;
  Outbox responded_;
  std::unique_ptr<ResponseActions::RuleResponsePool> pool_ = MakePool();
  EngineState state_;
  std::string tag_;
};

TEST_F(EngineThreadTest, DetectModeAlertIsSentAtOnceWithTopScores) {
  const std::string id = tag_ + "detect";
  Load(Production, 1, {RuleJson(id)});
  tktest::RecordingRuleNotifier notifier;
  tktest::LogCapture log(kLogInfo);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  // Through the program's subscriber registry, as the events queue hands it.
  Events::Callbacks::Dispatch(ProcessNamed(id));
  ASSERT_TRUE(tktest::WaitFor([&] { return direct_.Count() == 1; }));
  ASSERT_TRUE(tktest::WaitFor([&] { return log.Count(kLogInfo, ", alert sent: true") == 1; }));
  auto alert = direct_.At(0);
  EXPECT_EQ(RuleIdOf(*alert), id);
  uint64_t risk = 0, severity = 0;
  EXPECT_EQ(alert->GetU64ByPath("event.risk_score", risk), kStatusSuccess);
  EXPECT_EQ(alert->GetU64ByPath("event.severity", severity), kStatusSuccess);
  EXPECT_EQ(risk, kDetectedRiskScore);
  EXPECT_EQ(severity, kDetectedRiskScore);
  EXPECT_EQ(log.Count(kLogInfo, "production rule match: id: " + id + ", name: "), 1u);
  EXPECT_EQ(log.Count(kLogInfo, ", trusted: false, alert sent: true"), 1u);
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_EQ(responded_.Count(), 0u);
  // The user is told of the detection, with the rule's name.
  const std::vector<RulePopup> popups = notifier.Popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].action, 1u);
  EXPECT_EQ(popups[0].pid, 4242u);
  EXPECT_EQ(popups[0].ruleName, "Rule " + id);
}

// The events of one pass of the events queue are queued without waking the
// engine; the pass's end wakes it, and each is evaluated.
TEST_F(EngineThreadTest, TheEventsOfAPassReachTheEngineWhenThePassEnds) {
  constexpr int kPasses = 3;
  const auto id = [&](int pass, int n) {
    return tag_ + "pass-" + std::to_string(pass) + "-" + std::to_string(n);
  };
  std::vector<std::string> rules;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int n = 0; n < 2; ++n) rules.push_back(RuleJson(id(pass, n)));
  }
  Load(Production, 1, rules);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  for (int pass = 0; pass < kPasses; ++pass) {
    SCOPED_TRACE(pass);
    {
      Events::CallbackRegistry::PassScope scope(Events::Callbacks::Registry());
      Events::Callbacks::Dispatch(ProcessNamed(id(pass, 0)));
      Events::Callbacks::Dispatch(ProcessNamed(id(pass, 1)));
    }
    ASSERT_TRUE(tktest::WaitFor([&] { return direct_.Count() == 2u * (pass + 1); }));
  }
  {
    // A pass without events ends as well.
    Events::CallbackRegistry::PassScope scope(Events::Callbacks::Registry());
  }
  EXPECT_EQ(Stop(state_), kStatusSuccess);
}

TEST_F(EngineThreadTest, PreventModeResponseKillsTheRealProcess) {
  const std::string id = tag_ + "prevent";
  std::string entity;
  tktest::SleepingChild& child = children_.Spawn(entity);
  Load(Production, 2, {RuleJson(id, kKill)});
  tktest::RecordingRuleNotifier notifier;
  tktest::LogCapture log(kLogInfo);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  OnEvent(ProcessNamed(id, child.pid(), entity), &state_);
  ASSERT_TRUE(tktest::WaitFor([&] { return responded_.Count() == 1; }));
  EXPECT_TRUE(child.WaitForState('Z'));
  // Told once, after the kill: prevented.
  const std::vector<RulePopup> popups = notifier.Popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].action, 2u);
  EXPECT_EQ(popups[0].pid, child.pid());
  EXPECT_EQ(popups[0].ruleName, "Rule " + id);
  EXPECT_EQ(RuleIdOf(*responded_.At(0)), id);
  ASSERT_TRUE(tktest::WaitFor([&] {
    return log.Count(kLogInfo, ", trusted: false, alert sent: pending response action") == 1;
  }));
  EXPECT_EQ(direct_.Count(), 0u);
}

TEST_F(EngineThreadTest, DiagnosticMatchGoesToAResponseJobWithoutTheProductionBlock) {
  const std::string id = tag_ + "diag";
  Load(Diagnostic, 1, {RuleJson(id)});
  tktest::RecordingRuleNotifier notifier;
  tktest::LogCapture log(kLogInfo);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  OnEvent(ProcessNamed(id), &state_);
  ASSERT_TRUE(tktest::WaitFor([&] { return responded_.Count() == 1; }));
  EXPECT_EQ(RuleIdOf(*responded_.At(0)), id);
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_EQ(direct_.Count(), 0u);
  EXPECT_EQ(log.Count(kLogInfo, "production rule match:"), 0u);
  EXPECT_TRUE(notifier.Popups().empty()) << "a diagnostic match is never shown";
}

TEST_F(EngineThreadTest, RuleInBothRulesetsGivesDiagnosticThenProductionAlert) {
  const std::string id = tag_ + "both";
  Load(Diagnostic, 1, {RuleJson(id)});
  Load(Production, 1, {RuleJson(id)});
  ASSERT_EQ(Start(state_), kStatusSuccess);
  OnEvent(ProcessNamed(id), &state_);
  ASSERT_TRUE(tktest::WaitFor([&] { return direct_.Count() == 1 && responded_.Count() == 1; }));
  std::string diagnostic, production;
  EXPECT_EQ(responded_.At(0)->GetStringByPath("rule.ruleset", diagnostic), kStatusSuccess);
  EXPECT_EQ(direct_.At(0)->GetStringByPath("rule.ruleset", production), kStatusSuccess);
  EXPECT_EQ(diagnostic, "diagnostic");
  EXPECT_EQ(production, "production");
}

TEST_F(EngineThreadTest, AlertCoveredByTheExceptionListIsNeitherSentNorResponded) {
  const std::string id = tag_ + "excepted";
  const std::string other = tag_ + "kept";
  Load(Production, 2, {RuleJson(id, kKill), RuleJson(other)});
  // Loaded after the rules, so that it suppresses the alert and not the rule.
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                tktest::ListFromJson(R"({"entries": [{"id": "e1", "field": "rule.id", "value": ")" +
                                     id + R"("}]})"),
                nullptr),
            kStatusSuccess);
  tktest::LogCapture log(kLogInfo);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  OnEvent(ProcessNamed(id), &state_);
  // A second event behind it in the queue: once its alert is out, the first
  // event was handled too.
  OnEvent(ProcessNamed(other), &state_);
  ASSERT_TRUE(tktest::WaitFor([&] { return responded_.Count() == 1; }));
  EXPECT_EQ(RuleIdOf(*responded_.At(0)), other);
  EXPECT_EQ(direct_.Count(), 0u);
  // The excepted match's line has no outcome: no alert went out.
  EXPECT_EQ(log.Count(kLogInfo, "production rule match: id: " + id + ", "), 1u);
  EXPECT_EQ(log.Count(kLogInfo, ", trusted: true"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, ", trusted: false"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, ", alert sent:"), 1u);
}

// A held driver load: its proceed event counts how often it was set.
struct CountedProceed final : ProceedEventHandle {
  void Set() override { ++sets; }
  std::atomic<int> sets{0};
};

std::shared_ptr<ImageLoadEvent> HeldDriverLoad(const std::shared_ptr<CountedProceed>& proceed) {
  auto event = std::make_shared<ImageLoadEvent>();
  event->SetPid(4242);
  event->SetImagePath(u"C:\\Drivers\\held.sys");
  event->SetIsDriver(true);
  event->SetProceedEvent(proceed);
  return event;
}

// The engine sets a held load's proceed event once it has evaluated the
// record, while the record lives on elsewhere, and at once for a load it
// will not evaluate (a full or stopped queue).
TEST_F(EngineThreadTest, AHeldDriverLoadGoesOnOnceTheEngineIsDoneWithIt) {
  Load(Production, 1, {RuleJson(tag_ + "-a")});
  ASSERT_EQ(Start(state_), kStatusSuccess);
  auto evaluated = std::make_shared<CountedProceed>();
  const auto record = HeldDriverLoad(evaluated);
  OnEvent(record, &state_);
  OnPassEnd(&state_);
  ASSERT_TRUE(tktest::WaitFor([&] { return evaluated->sets.load() == 1; }));
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  // Stopped: refused, and let go at once.
  auto refused = std::make_shared<CountedProceed>();
  OnEvent(HeldDriverLoad(refused), &state_);
  EXPECT_EQ(refused->sets.load(), 1);
  EXPECT_EQ(evaluated->sets.load(), 1);
}

TEST_F(EngineThreadTest, FullOrStoppedQueueRefusesAndCounts) {
  tktest::LogCapture log(kLogInfo);
  constexpr char kRefusedLine[] = "Rules engine queue refused an event";
  // The thread does not run, so nothing leaves the queue.
  for (uint64_t i = 0; i < kEngineQueueCapacity; ++i) OnEvent(ProcessNamed("x"), &state_);
  EXPECT_EQ(state_.eventQueue.Size(), kEngineQueueCapacity);
  EXPECT_EQ(RefusedEvents(state_), 0u);
  OnEvent(ProcessNamed("x"), &state_);
  EXPECT_EQ(state_.eventQueue.Size(), kEngineQueueCapacity);
  EXPECT_EQ(RefusedEvents(state_), 1u);
  // Stop empties the queue and leaves it refusing until the next start.
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_EQ(state_.eventQueue.Size(), 0u);
  OnEvent(ProcessNamed("x"), &state_);
  EXPECT_EQ(RefusedEvents(state_), 2u);
  EXPECT_EQ(state_.eventQueue.Size(), 0u);
  // One line per minute, whatever the number of refusals.
  EXPECT_EQ(log.Count(kLogInfo, kRefusedLine), 1u);
  clock_->Advance(61 * 1000);
  OnEvent(ProcessNamed("x"), &state_);
  EXPECT_EQ(RefusedEvents(state_), 3u);
  EXPECT_EQ(log.Count(kLogInfo, kRefusedLine), 2u);
}

// The engine's filter: from the loaded rules, the event types some rule
// can be changed by are queued; others never take room in the queue. Per
// rule set, which of a file, network, process start and registry event
// the callback queues.
TEST(EngineEventFilterTest, OnlyEventsSomeRuleCanMatchAreQueued) {
  const auto rule = [](const std::string& id, const std::string& query) {
    std::string quoted;
    for (char c : query) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "{\"rule\": {\"id\": \"" + id + "\", \"name\": \"" + id +
           "\", \"version\": \"1\"}, \"query\": \"" + quoted +
           "\", \"max_endpoint_version\": null, \"min_endpoint_version\": null}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> queries;
    bool file, network, process, registry;  // queued
  };
  const Case cases[] = {
      {"no rule", {}, false, false, false, false},
      {"process rule", {R"(process where process.name == "sh")"}, false, false, true, false},
      {"file rule", {R"(file where file.name == "f")"}, true, false, false, false},
      {"file rule under a process's lineage: its starts change it",
       {R"(file where file.name == "f" and descendant of [process where process.name == "sh"])"},
       true,
       false,
       true,
       false},
      {"sequence of a start and a connection",
       {R"(sequence by process.entity_id [process where event.type == "start"] )"
        R"([network where destination.port == 443])"},
       false,
       true,
       true,
       false},
      {"sequence with a window: the time of other events matches nothing",
       {R"(sequence with maxspan=30s [file where file.name == "a"] [file where file.name == "b"])"},
       true,
       false,
       false,
       false},
      {"two rule sets' worth of kinds",
       {R"(registry where registry.path : "*Run*")", R"(network where destination.port == 22)"},
       false,
       true,
       false,
       true},
      {"any event", {R"(any where process.pid == 1)"}, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineState state;
    std::vector<std::string> rules;
    for (size_t i = 0; i < c.queries.size(); ++i) {
      rules.push_back(rule("filter-" + std::to_string(i), c.queries[i]));
    }
    if (!rules.empty()) {
      RulesetResult result;
      result.status = Response::kActionSuccess;
      ASSERT_EQ(LoadRuleset(state, tktest::RulesetArtifact(rules), Production, 1, result),
                kStatusSuccess);
      ASSERT_EQ(state.environment->RuleCount(), rules.size()) << "every rule compiled";
    }
    // Until the configuration publishes the filter, nothing is left out.
    OnEvent(std::make_shared<RegistryEvent>(), &state);
    EXPECT_EQ(state.eventQueue.Size(), 1u);
    state.eventQueue.Clear();

    PublishEventFilter(state);
    const std::pair<std::shared_ptr<Event>, bool> events[] = {
        {std::make_shared<FileEvent>(), c.file},
        {std::make_shared<NetworkEvent>(true), c.network},
        {std::make_shared<ProcessEvent>(true), c.process},
        {std::make_shared<RegistryEvent>(), c.registry},
    };
    uint64_t queued = 0;
    for (const auto& [event, expected] : events) {
      event->SetPid(4242);
      const uint64_t before = state.eventQueue.Size();
      OnEvent(event, &state);
      EXPECT_EQ(state.eventQueue.Size() - before, expected ? 1u : 0u) << event->EventType;
      queued += expected ? 1 : 0;
    }
    EXPECT_EQ(state.skippedEvents.load(), 4 - queued);
    EXPECT_EQ(RefusedEvents(state), 0u);
  }
}

TEST_F(EngineThreadTest, StopJoinsAndANewStartWorks) {
  // Never started: nothing to join, twice.
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_FALSE(IsStarted(state_));

  const std::string id = tag_ + "again";
  Load(Production, 1, {RuleJson(id)});
  ASSERT_EQ(Start(state_), kStatusSuccess);
  EXPECT_TRUE(IsStarted(state_));
  EXPECT_EQ(Start(state_), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_TRUE(state_.callbackRegistered.load());
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_FALSE(IsStarted(state_));
  EXPECT_FALSE(state_.callbackRegistered.load());
  EXPECT_EQ(state_.engineThread.GetState(), ThreadState::kCreated);
  EXPECT_EQ(Stop(state_), kStatusSuccess);

  ASSERT_EQ(Start(state_), kStatusSuccess);
  OnEvent(ProcessNamed(id), &state_);
  ASSERT_TRUE(tktest::WaitFor([&] { return direct_.Count() == 1; }));
}

TEST(EngineEndpointTest, EndpointDocumentIsCopiedUnderItsKey) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  auto endpoint = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(endpoint->SetString("policy", "p1"), kStatusSuccess);
  EXPECT_EQ(AddEndpointObject(nullptr, endpoint), kStatusInvalidParameter);
  EXPECT_EQ(AddEndpointObject(alert, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(alert->Size(), 0u);
  ASSERT_EQ(AddEndpointObject(alert, endpoint), kStatusSuccess);
  // A copy: a later change of the rule's document leaves the alert alone.
  ASSERT_EQ(endpoint->SetString("policy", "p2"), kStatusSuccess);
  std::string value;
  EXPECT_EQ(alert->GetStringByPath("Vodazere.policy", value), kStatusSuccess);
  EXPECT_EQ(value, "p1");
}

}  // namespace
}  // namespace RulesEngine

namespace RulesEngine {
namespace {

// The reputation service as the engine reaches it: answers "block" for the
// rule ids in the set, records every lookup.
class FakeReputation final : public Alerts::ReputationLookup {
 public:
  int32_t Lookup(uint32_t source, const std::string& rule_id, const Quorvel::QuorvelMap&, bool,
                 const std::vector<Alerts::SampleCandidate>&, bool synchronous) override {
    std::lock_guard hold(lock);
    lookups.push_back(std::to_string(source) + ":" + rule_id + (synchronous ? ":sync" : ""));
    return blocked.count(rule_id) ? Alerts::kReputationBlock : Alerts::kReputationNone;
  }
  void RequestCollection(uint32_t source, const std::string& rule_id, const Quorvel::QuorvelMap&,
                         bool, const std::vector<Alerts::SampleCandidate>&) override {
    std::lock_guard hold(lock);
    collections.push_back(std::to_string(source) + ":" + rule_id);
  }

  std::mutex lock;
  std::set<std::string> blocked;
  std::vector<std::string> lookups;
  std::vector<std::string> collections;
};

TEST_F(EngineThreadTest, AReputationRuleAlertsOnlyWhenTheServiceAnswersBlock) {
  const std::string blocked = tag_ + "rep-block";
  const std::string unknown = tag_ + "rep-none";
  auto reputation = std::make_shared<FakeReputation>();
  reputation->blocked = {blocked};
  (void)Alerts::InstallReputationLookup(reputation);
  PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(true);
  state_.reputationService.store(true);
  GetEngineState().reputationService.store(true);  // the rule parse reads the process's state
  Load(
      Production, 1,
      {RuleJson(blocked, R"(, "reputation": true)"), RuleJson(unknown, R"(, "reputation": true)")});
  GetEngineState().reputationService.store(false);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  Events::Callbacks::Dispatch(ProcessNamed(unknown, 4301));
  Events::Callbacks::Dispatch(ProcessNamed(blocked, 4302));
  ASSERT_TRUE(tktest::WaitFor([&] { return direct_.Count() == 1; }));
  ASSERT_TRUE(tktest::WaitFor([&] {
    std::lock_guard hold(reputation->lock);
    return reputation->lookups.size() == 2;
  }));
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_EQ(direct_.Count(), 1u);
  EXPECT_EQ(RuleIdOf(*direct_.At(0)), blocked);
  {
    std::lock_guard hold(reputation->lock);
    std::vector<std::string> lookups = reputation->lookups;
    std::sort(lookups.begin(), lookups.end());
    EXPECT_EQ(lookups,
              (std::vector<std::string>{"0:" + blocked + ":sync", "0:" + unknown + ":sync"}));
  }
  (void)Alerts::InstallReputationLookup(nullptr);
  PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(false);
}

// A reputation rule loaded only for sample collection (the engine's lookup
// flag off) never alerts, but its alert is offered for an asynchronous
// "rules" lookup under its id, which is how its sample is collected.
TEST_F(EngineThreadTest, AReputationRuleLoadedForSampleCollectionOffersItsAlertAndSendsNothing) {
  const std::string collected = tag_ + "rep-collect";
  const std::string plain = tag_ + "rep-plain";
  auto reputation = std::make_shared<FakeReputation>();
  reputation->blocked = {collected};
  (void)Alerts::InstallReputationLookup(reputation);
  PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(true);
  state_.reputationService.store(false);
  GetEngineState().reputationService.store(true);  // the rule parse reads the process's state
  Load(Production, 1, {RuleJson(collected, R"(, "reputation": true)"), RuleJson(plain, "")});
  GetEngineState().reputationService.store(false);
  ASSERT_EQ(Start(state_), kStatusSuccess);
  Events::Callbacks::Dispatch(ProcessNamed(collected, 4311));
  Events::Callbacks::Dispatch(ProcessNamed(plain, 4312));
  ASSERT_TRUE(tktest::WaitFor([&] { return direct_.Count() == 1; }));
  ASSERT_TRUE(tktest::WaitFor([&] {
    std::lock_guard hold(reputation->lock);
    return reputation->collections.size() == 2;
  }));
  EXPECT_EQ(Stop(state_), kStatusSuccess);
  EXPECT_EQ(direct_.Count(), 1u);
  EXPECT_EQ(RuleIdOf(*direct_.At(0)), plain);
  {
    std::lock_guard hold(reputation->lock);
    std::vector<std::string> collections = reputation->collections;
    std::sort(collections.begin(), collections.end());
    EXPECT_EQ(collections, (std::vector<std::string>{"0:" + collected, "5:" + plain}));
    EXPECT_TRUE(reputation->lookups.empty());
  }
  (void)Alerts::InstallReputationLookup(nullptr);
  PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(false);
}

}  // namespace
}  // namespace RulesEngine
