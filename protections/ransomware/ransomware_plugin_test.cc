// The "ransomware" configuration end to end: artifacts decoded or refused,
// the status texts, a policy that starts the protection with the fixture
// script and file events dispatched through the events registry reaching
// the script's main in monotonic order, the same policy again (no restart),
// and a policy that turns it off.
#include "protections/ransomware/ransomware_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <lua.hpp>

#include "core/sync/thread.h"
#include "driverlink/translation/file_events.h"
#include "eventlib/file_event.h"
#include "events/plugin/event_callbacks.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/ransomware_task.h"
#include "testing/ransomware_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// The error text is compared in every row, script and version only on success, because a failed
// call promises nothing about them.
TEST(RansomwareArtifact, DecodingTable) {
  struct Case {
    const char* name;
    std::string json;
    NimboStatus status;
    const char* error;
    const char* version;
    const char* script;
  };
  // The rows follow the order of the checks in ParseArtifact: JSON first, then the data's type and
  // length, then the version. The last row has good data, so it gets as far as the version getter
  // and returns that getter's kStatusNotFound.
  const std::vector<Case> cases = {
      {"good", R"({"version": "1.2", "base64_data": "eD0x"})", kStatusSuccess, "", "1.2", "x=1"},
      {"number version", R"({"version": 2, "base64_data": "eD0x"})", kStatusSuccess, "", "2",
       "x=1"},
      {"not json", "{", kStatusInvalidConfiguration,
       "Ransomware artifact could not be deserialized", "", ""},
      {"length not a multiple of 4", R"({"version": "1", "base64_data": "eD0"})",
       kStatusInvalidConfiguration, "Invalid ransomware artifact", "", ""},
      {"data not a string", R"({"version": "1", "base64_data": 5})", kStatusInvalidConfiguration,
       "Invalid ransomware artifact", "", ""},
      {"no version", R"({"base64_data": "eD0x"})", kStatusNotFound,
       "Invalid ransomware artifact version", "", ""},
  };
  for (const Case& c : cases) {
    std::string error, script, version;
    EXPECT_EQ(Ransomware::ParseArtifact(Buffer(c.json), error, script, version), c.status)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(version, c.version) << c.name;
      EXPECT_EQ(script, c.script) << c.name;
    }
  }
}

// The "off" row has both switches on to show that they are left out of its text. The "other" row
// pins the wording for a mode that is neither detect nor prevent.
TEST(RansomwareArtifact, StatusTexts) {
  struct Case {
    const char* mode;
    bool mbr;
    bool canary;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"off", true, true, "Successfully disabled ransomware protection"},
           {"detect", false, true,
            "Successfully enabled ransomware detection with mbr disabled and canaries enabled"},
           {"prevent", true, true,
            "Successfully enabled ransomware prevention with mbr enabled and canaries enabled"},
           {"other", false, false,
            "Successfully enabled ransomware protection with mbr disabled and canaries "
            "disabled"}}) {
    PolicyRansomware::RansomwareConfig settings;
    settings.mode = c.mode;
    settings.mbr = c.mbr;
    settings.canary = c.canary;
    EXPECT_EQ(Ransomware::DescribeSettings(settings), c.text);
  }
}

// Every artifact either configuration needs, with the fixture script.
PolicyConfig::ArtifactMap GoodSet() {
  PolicyConfig::ArtifactMap artifacts;
  for (const auto& [identifier, text] : tktest::RansomwareFixtureArtifacts("9.9")) {
    artifacts[identifier] = Buffer(text);
  }
  return artifacts;
}

// A production script that loads, but whose main raises an error.
constexpr char kFailingScript[] =
    R"({"version": "1", "base64_data": "ZnVuY3Rpb24gbWFpbigpIGVycm9yKCd4JykgZW5k"})";

// One way to alter the good set, with the status expected from each validator. In the table at
// most one of the two refuses, so a single reason is enough.
struct SetCase {
  const char* name;
  const char* remove;   // an artifact taken out of the good set, or null
  const char* replace;  // the production artifact's payload instead, or null
  NimboStatus global;
  NimboStatus user;
  const char* reason;  // of the first validator that refuses
};

// Neither validator asks for the diagnostic artifact, so taking it out still passes both. The
// replaced payloads touch production only: one fails at decoding, the other loads and fails when
// its main is run.
const SetCase kSetCases[] = {
    {"good set", nullptr, nullptr, kStatusSuccess, kStatusSuccess, ""},
    {"no global exception list", "global-exceptionlist-windows", nullptr, kStatusNotFound,
     kStatusSuccess, "Global exceptionlist not found"},
    {"no global trust list", "global-trustlist-windows-v1", nullptr, kStatusNotFound,
     kStatusSuccess, "Global trustlist not found"},
    {"no production script", Ransomware::kProductionArtifact, nullptr, kStatusNotFound,
     kStatusSuccess, "Production Ransomware artifact not found"},
    {"no diagnostic script", Ransomware::kDiagnosticArtifact, nullptr, kStatusSuccess,
     kStatusSuccess, ""},
    {"production not JSON", nullptr, "{", kStatusInvalidConfiguration, kStatusSuccess,
     "Ransomware artifact could not be deserialized"},
    {"production script fails its self-test", nullptr, kFailingScript, kStatusLuaFailure,
     kStatusSuccess, "Invalid ransomware script"},
    {"no user exception list", "endpoint-exceptionlist-windows-v1", nullptr, kStatusSuccess,
     kStatusNotFound, "User exceptionlist not found"},
    {"no user trust list", "endpoint-trustlist-windows-v1", nullptr, kStatusSuccess,
     kStatusNotFound, "User trustlist not found"},
};

// Starts from a fresh good set for each case, so one case's damage cannot leak into the next.
PolicyConfig::ArtifactMap SetOf(const SetCase& c) {
  PolicyConfig::ArtifactMap artifacts = GoodSet();
  if (c.remove != nullptr) artifacts.erase(c.remove);
  if (c.replace != nullptr) artifacts[Ransomware::kProductionArtifact] = Buffer(c.replace);
  return artifacts;
}

// Both validators run on every set, which also shows that damage to one group of artifacts leaves
// the other validator content.
TEST(RansomwareArtifact, ValidatorsTableOverWholeSets) {
  for (const SetCase& c : kSetCases) {
    SCOPED_TRACE(c.name);
    const PolicyConfig::ArtifactMap artifacts = SetOf(c);
    std::string global_reason;
    std::string user_reason;
    EXPECT_EQ(Ransomware::ValidateGlobalArtifacts(artifacts, global_reason), c.global);
    EXPECT_EQ(Ransomware::ValidateUserArtifacts(artifacts, user_reason), c.user);
    // For a set that both accept, this compares the user reason with the empty text, so a passing
    // check must not leave a message behind.
    EXPECT_EQ(c.global != kStatusSuccess ? global_reason : user_reason, c.reason);
  }
}

// The same table as above, but asked through the policy manager. This covers what Start registers,
// the required lists and the production script check, instead of calling the validators directly.
TEST(RansomwareArtifact, TheStartedPluginRefusesBrokenSetsThroughThePolicyManager) {
  PolicyConfig& policy = PolicyConfig::GetInstance();
  ASSERT_EQ(Ransomware::Start(), kStatusSuccess);
  for (const SetCase& c : kSetCases) {
    SCOPED_TRACE(c.name);
    const PolicyConfig::ArtifactMap artifacts = SetOf(c);
    std::string reason;
    EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestGlobal, artifacts, reason),
              c.global);
    if (c.global != kStatusSuccess) {
      EXPECT_EQ(reason, c.reason);
    }
    // The string is used for both runs; without the clear, a text left by the global run could be
    // taken for the user validator's.
    reason.clear();
    EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestUser, artifacts, reason), c.user);
    if (c.user != kStatusSuccess) {
      EXPECT_EQ(reason, c.reason);
    }
  }
  // Started again, the plugin is asked once; stopped, not at all.
  ASSERT_EQ(Ransomware::Start(), kStatusSuccess);
  // A single Stop after two starts has to remove everything, as validators are unregistered by
  // name.
  Ransomware::Stop();
  // An empty set would be refused with kStatusNotFound by either validator, so success for both
  // manifests means that neither is registered any more.
  PolicyConfig::ArtifactMap no_lists;
  std::string reason;
  EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestGlobal, no_lists, reason),
            kStatusSuccess);
  EXPECT_EQ(policy.RunArtifactValidators(Artifacts::kManifestUser, no_lists, reason),
            kStatusSuccess);
}

// Sets the modes and turns mbr off in both configurations. canary keeps its default, which the
// texts expected below show as disabled.
std::shared_ptr<PolicyConfig::RansomwareSection> Section(const char* production,
                                                         const char* diagnostic) {
  auto section = std::make_shared<PolicyConfig::RansomwareSection>();
  section->production.mode = production;
  section->production.mbr = false;
  section->diagnostic.mode = diagnostic;
  section->diagnostic.mbr = false;
  return section;
}

// The callback returns success even for a refused policy, so the outcome has to be read from the
// returned JSON. The response is new on each call and holds this policy's answers only.
std::string Apply(const std::shared_ptr<PolicyConfig::RansomwareSection>& section,
                  PolicyConfig::ArtifactMap& artifacts) {
  Quorvel::QuorvelMap response;
  EXPECT_EQ(Ransomware::OnConfiguration(section, artifacts, response), kStatusSuccess);
  return response.ToJsonString();
}

// A failed snapshot counts as "not running", so the caller's expectation fails instead of passing
// unchecked.
bool ThreadRuns(const std::string& name) {
  ThreadSnapshot snapshot;
  if (ThreadRegistry::Snapshot(&snapshot) != kStatusSuccess) return false;
  for (const auto& thread : snapshot.threads) {
    if (thread->name == name) return true;
  }
  return false;
}

// Reads the script's own counter. Exclusive access is needed even for reading, because
// lua_getglobal pushes onto the state's stack. The result is -1 without a production state, while
// a state whose counter is unset gives 0, so the two can be told apart.
int SeenCount() {
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  if (state.production.state == nullptr) return -1;
  lua_State* l = state.production.state->lua();
  lua_getglobal(l, "seen_count");
  const int count = static_cast<int>(lua_tointeger(l, -1));
  lua_pop(l, 1);
  return count;
}

// Reads one entry of the script's "seen" table. The production state must exist, which callers
// establish through SeenCount first.
std::string Seen(int index) {
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  lua_State* l = state.production.state->lua();
  lua_getglobal(l, "seen");
  lua_geti(l, -1, index);
  // The text is copied before the pop, since the pointer from lua_tostring is good only while the
  // value is on the Lua stack. The pop then removes two items, the entry and the table.
  std::string text = lua_isstring(l, -1) ? lua_tostring(l, -1) : "";
  lua_pop(l, 2);
  return text;
}

// Runs one protection through its life: a start with a broken diagnostic artifact, a clean
// restart, ordered events, a repeated policy and the switch to off. Each step relies on the state
// the one before it left.
TEST(RansomwareConfiguration, PolicyStartsTheScriptsOnFileEvents) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("rw-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  PolicyConfig::ArtifactMap artifacts = GoodSet();
  // The diagnostic artifact is broken: that configuration is reported as
  // the failure it is while production starts.
  artifacts[Ransomware::kDiagnosticArtifact] = Buffer("{");
  std::string response = Apply(Section("detect", "detect"), artifacts);
  EXPECT_NE(response.find("Successfully enabled ransomware detection with mbr disabled and "
                          "canaries disabled"),
            std::string::npos)
      << response;
  EXPECT_NE(response.find("Ransomware artifact could not be deserialized"), std::string::npos);
  EXPECT_NE(response.find("\"failure\""), std::string::npos);
  // Both artifacts good, diagnostic off.
  artifacts[Ransomware::kDiagnosticArtifact] = Buffer(tktest::RansomwareFixtureArtifact("9.9"));
  // Diagnostic goes from detect to off, which is a change, so production is stopped and started
  // again as well.
  response = Apply(Section("detect", "off"), artifacts);
  EXPECT_EQ(response.find("\"failure\""), std::string::npos) << response;
  // Waits for the subscription so that the events below are not dispatched before there is a
  // subscriber to receive them.
  ASSERT_TRUE(tktest::WaitFor([] {
    Ransomware::RansomwareState& state = Ransomware::State();
    Mutex::SrwSharedGuard hold(state.config_lock);
    return state.subscribed;
  }));
  EXPECT_TRUE(Kernel::FileEntropyEnabled());
  for (const char* name : {"RansomwareGlobalUserThread", "RansomwareProcessMonitorThread",
                           "RansomwareParseUnverifiedThread", "RansomwareLuaVerifiedThread"}) {
    EXPECT_TRUE(ThreadRuns(name)) << name;
  }
  // Later counts and indexes are taken relative to this, because the self-test has already added
  // to the script's counter.
  const int base = SeenCount();
  ASSERT_GE(base, 1);  // the self-test's event
  // Files of this (running) process, dispatched out of order. The clock
  // stands still meanwhile: on a slow machine (under the sanitizers) the
  // gap before the late id would otherwise pass its wait, and the task's
  // thread would let the held id go first, as it must for an id that never
  // comes.
  auto frozen = std::make_unique<winemu::ScopedManualClock>();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // 102 comes before 101 and has to be held back. Once 101 arrives the script should get 101 and
  // then 102, so it sees 100, 101, 102, 103.
  const std::vector<uint64_t> ids = {100, 102, 101, 103};
  for (uint64_t id : ids) {
    const std::filesystem::path file = root / ("f" + std::to_string(id) + ".txt");
    std::ofstream(file) << "x";
    auto event = std::make_shared<FileEvent>();
    event->SetPid(pid);
    event->SetFilePath(winemu::DrivePathOfLinuxPath(file.string()));
    event->SetFileSize(1);
    event->SetFileData("78");
    event->SetFileEntropy(7.9);
    event->SetMonotonicId(id);
    Events::Callbacks::Dispatch(event);
  }
  // Waits for all four events, as the script handles them on another thread. The order is checked
  // only after that.
  ASSERT_TRUE(tktest::WaitFor([&] { return SeenCount() == base + 4; })) << SeenCount();
  // Lua entries count from 1, so with a base of 1 the four events sit at 2 to 5 and must name f100
  // to f103 in turn.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(Seen(base + 1 + i).find("f10" + std::to_string(i) + ".txt"), std::string::npos)
        << Seen(base + 1 + i);
  }
  frozen.reset();
  // The state's pointer is remembered because the response cannot show a restart: an unchanged
  // policy is answered with the same texts. The lambda limits the lock to the read; held any
  // longer, it would block the next Apply, which takes scripts_lock itself.
  const auto state_before = [] {
    Mutex::SrwExclusiveGuard hold(Ransomware::State().scripts_lock);
    return Ransomware::State().production.state;
  }();
  // The same policy again changes nothing and restarts nothing.
  response = Apply(Section("detect", "off"), artifacts);
  {
    Mutex::SrwExclusiveGuard hold(Ransomware::State().scripts_lock);
    EXPECT_EQ(Ransomware::State().production.state, state_before);
    EXPECT_EQ(Ransomware::State().production.version, "9.9");
  }
  // Off: stopped, states dropped, unsubscribed.
  response = Apply(Section("off", "off"), artifacts);
  EXPECT_NE(response.find("Successfully disabled ransomware protection"), std::string::npos);
  {
    Ransomware::RansomwareState& state = Ransomware::State();
    Mutex::SrwSharedGuard hold(state.config_lock);
    EXPECT_FALSE(state.subscribed);
    EXPECT_EQ(state.task_thread, nullptr);
  }
  EXPECT_FALSE(Kernel::FileEntropyEnabled());
  // -1 means that the production state itself is gone, not just that its events have stopped.
  EXPECT_EQ(SeenCount(), -1);
  std::filesystem::remove_all(root);
}

// Each configuration checks both groups of lists, so one absent list fails production and
// diagnostic alike, although both scripts decode.
TEST(RansomwareConfiguration, ASetWithoutWhatTheProtectionNeedsIsReportedInTheResponse) {
  const struct {
    const char* remove;
    const char* message;
  } kCases[] = {
      {"endpoint-trustlist-windows-v1", "Required user artifacts are not available"},
      {"global-exceptionlist-windows", "Required global artifacts are not available"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remove);
    PolicyConfig::ArtifactMap artifacts = GoodSet();
    artifacts.erase(c.remove);
    Quorvel::QuorvelMap response;
    ASSERT_EQ(Ransomware::OnConfiguration(Section("detect", "detect"), artifacts, response),
              kStatusSuccess);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureRansomware), "failure");
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureDiagnosticRansomware),
              "failure");
    const std::string text = response.ToJsonString();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // Guards against a failure status that still carries the text for enabled protection.
    EXPECT_EQ(text.find("Successfully"), std::string::npos) << text;
    // Taken only after OnConfiguration has returned, since that call needs the lock too, and
    // released at the end of each round. No state may exist, because the callback gives up before
    // initializing one when neither configuration is applicable.
    Mutex::SrwExclusiveGuard hold(Ransomware::State().scripts_lock);
    EXPECT_EQ(Ransomware::State().production.state, nullptr);
  }
  // RansomwareState is shared by the tests of this process, so the task is left stopped for the
  // next one.
  EXPECT_EQ(RansomwareTask::Stop(), kStatusSuccess);
}

// A configuration that changes the protection keeps the applied-policy
// document the policy manager gave the section, which every alert carries
// under "Vodazere".
TEST(RansomwareConfiguration, TheAppliedPolicyDocumentIsKeptForTheAlerts) {
  // The policy has to differ from the stored one, because an unchanged policy returns before the
  // document is copied.
  PolicyConfig::ArtifactMap artifacts = GoodSet();
  std::shared_ptr<PolicyConfig::RansomwareSection> section = Section("detect", "off");
  auto applied = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(applied->SetStringByPath("policy.applied.id", true, "p-7"), kStatusSuccess);
  section->appliedPolicy = applied;
  (void)Apply(section, artifacts);
  std::string id;
  {
    Ransomware::RansomwareState& state = Ransomware::State();
    Mutex::SrwSharedGuard hold(state.config_lock);
    ASSERT_NE(state.endpoint_document, nullptr);
    // With a separate copy, later changes to the policy manager's document do not reach the one
    // kept for alerts.
    EXPECT_NE(state.endpoint_document.get(), applied.get()) << "a copy of its own";
    EXPECT_EQ(state.endpoint_document->GetStringByPath("policy.applied.id", id), kStatusSuccess);
  }
  EXPECT_EQ(id, "p-7");
  (void)Apply(Section("off", "off"), artifacts);
  EXPECT_EQ(RansomwareTask::Stop(), kStatusSuccess);
}

// With no artifacts at all, production fails because its mode is on. Diagnostic is off and needs
// none, so the failure looked for here is production's.
TEST(RansomwareConfiguration, NothingApplicableFails) {
  PolicyConfig::ArtifactMap none;
  const std::string response = Apply(Section("prevent", "off"), none);
  EXPECT_NE(response.find("Ransomware artifact not found"), std::string::npos) << response;
  EXPECT_NE(response.find("\"failure\""), std::string::npos);
  EXPECT_EQ(RansomwareTask::Stop(), kStatusSuccess);
}

}  // namespace
