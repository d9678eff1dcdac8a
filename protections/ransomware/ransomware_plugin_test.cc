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

#include "driverlink/translation/file_events.h"
#include "eventlib/file_event.h"
#include "events/plugin/event_callbacks.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/ransomware_task.h"
#include "testing/ransomware_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes.h"

namespace {

TEST(RansomwareArtifact, DecodingTable) {
  struct Case {
    const char* name;
    std::string json;
    NimboStatus status;
    const char* error;
    const char* version;
    const char* script;
  };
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

TEST(RansomwareArtifact, ValidatorRunsTheScript) {
  EXPECT_EQ(Ransomware::ValidateArtifact("other-artifact", Buffer("junk")), kStatusSuccess);
  EXPECT_EQ(Ransomware::ValidateArtifact(Ransomware::kProductionArtifact,
                                         Buffer(tktest::RansomwareFixtureArtifact())),
            kStatusSuccess);
  // Loads, but main raises an error.
  const std::string bad =
      R"({"version": "1", "base64_data": "ZnVuY3Rpb24gbWFpbigpIGVycm9yKCd4JykgZW5k"})";
  EXPECT_EQ(Ransomware::ValidateArtifact(Ransomware::kProductionArtifact, Buffer(bad)),
            kStatusLuaFailure);
}

std::shared_ptr<PolicyConfig::RansomwareSection> Section(const char* production,
                                                         const char* diagnostic) {
  auto section = std::make_shared<PolicyConfig::RansomwareSection>();
  section->production.mode = production;
  section->production.mbr = false;
  section->diagnostic.mode = diagnostic;
  section->diagnostic.mbr = false;
  return section;
}

std::string Apply(const std::shared_ptr<PolicyConfig::RansomwareSection>& section,
                  PolicyConfig::ArtifactMap& artifacts) {
  Quorvel::QuorvelMap response;
  EXPECT_EQ(Ransomware::OnConfiguration(section, artifacts, response), kStatusSuccess);
  return response.ToJsonString();
}

int SeenCount() {
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  if (state.production.state == nullptr) return -1;
  lua_State* L = state.production.state->lua();
  lua_getglobal(L, "seen_count");
  const int count = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return count;
}

std::string Seen(int index) {
  Ransomware::RansomwareState& state = Ransomware::State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  lua_State* L = state.production.state->lua();
  lua_getglobal(L, "seen");
  lua_geti(L, -1, index);
  std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 2);
  return text;
}

TEST(RansomwareConfiguration, PolicyStartsTheScriptsOnFileEvents) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("rw-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  PolicyConfig::ArtifactMap artifacts;
  artifacts[Ransomware::kProductionArtifact] = Buffer(tktest::RansomwareFixtureArtifact("9.9"));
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
  response = Apply(Section("detect", "off"), artifacts);
  EXPECT_EQ(response.find("\"failure\""), std::string::npos) << response;
  ASSERT_TRUE(tktest::WaitFor([] {
    Ransomware::RansomwareState& state = Ransomware::State();
    Mutex::SrwSharedGuard hold(state.config_lock);
    return state.subscribed;
  }));
  EXPECT_TRUE(Kernel::FileEntropyEnabled());
  const int base = SeenCount();
  ASSERT_GE(base, 1);  // the self-test's event
  // Files of this (running) process, dispatched out of order.
  const uint32_t pid = static_cast<uint32_t>(::getpid());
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
  ASSERT_TRUE(tktest::WaitFor([&] { return SeenCount() == base + 4; })) << SeenCount();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(Seen(base + 1 + i).find("f10" + std::to_string(i) + ".txt"), std::string::npos)
        << Seen(base + 1 + i);
  }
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
  EXPECT_EQ(SeenCount(), -1);
  std::filesystem::remove_all(root);
}

TEST(RansomwareConfiguration, NothingApplicableFails) {
  PolicyConfig::ArtifactMap none;
  const std::string response = Apply(Section("prevent", "off"), none);
  EXPECT_NE(response.find("Ransomware artifact not found"), std::string::npos) << response;
  EXPECT_NE(response.find("\"failure\""), std::string::npos);
  EXPECT_EQ(RansomwareTask::Stop(), kStatusSuccess);
}

}  // namespace
