#include "protections/rollback/plugin/rollback_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/operation/qa_section.h"
#include "policy/sections/section_test_util.h"
#include "protections/rollback/rollback_test_util.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/registry/registry.h"

namespace Rollback {
namespace {

using namespace winemu;

std::shared_ptr<Quorvel::QuorvelMap> Json(const std::string& text) {
  auto map = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(map->FromJson(text, 0), kStatusSuccess) << text;
  return map;
}

// Every process whose path is known.
constexpr char kEveryProcess[] =
    R"({"entries": [{"type": "simple", "entries": [)"
    R"({"operator": "included", "field": "process.executable", "type": "regex_caseless",)"
    R"( "value": "^.*$"}, {"type": "exists", "operator": "exists",)"
    R"( "field": "process.executable"}]}]})";

// The feature on a live journaled C:, configured as the policy thread does,
// with the processes and their end given by the test.
class RollbackPluginTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the change journal needs root";
    SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/Users/Public/Documents");
    std::filesystem::create_directories(root_ + "/cache");
    ASSERT_TRUE(StartChangeJournal('C'));
    Environment env;
    env.installDirectory = u"C:\\Program Files\\Tarnvik\\Vodazere\\";
    env.quarantineDirectory = u"C:\\.viraruvurur\\";
    env.cacheDirectory = u"C:\\cache\\";
    env.collectProcesses = [this](std::vector<Events::Cache::ProcessCachePtr>& out) {
      out = processes_;
      return kStatusSuccess;
    };
    env.terminate = [this](const Events::Cache::ProcessCachePtr& p) {
      ended_.push_back(p->GetPid());
      return kStatusSuccess;
    };
    SetEnvironment(env);
    QA::Published().testRollback = true;  // the 20 s window
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    ShutDown();
    QA::Published().testRollback = false;
    SetEnvironment(Environment{});
    tkrollbacktest::PersistentSnapshot::DeleteAll();
    StopChangeJournal('C');
    SandboxFixture::TearDown();
  }

  // Applies a section with file (and process) rollback in the given modes.
  Quorvel::QuorvelMap Apply(bool diagnostic, bool production, bool registry = false) {
    auto section = std::make_shared<PolicyConfig::RollbackSection>();
    for (auto* mode : {&section->diagnostic, &section->production}) {
      mode->processRollbackEnabled = true;
      mode->processIncludeFilters = Json(kEveryProcess);
      mode->registryRollbackEnabled = registry;
      if (registry) {
        mode->registryIncludeFilters = Json(
            R"({"entries": [{"key": "\\Registry\\Machine\\SOFTWARE\\Vendor*", "include_values": ["*"]}]})");
        mode->registryExcludeFilters = Json(R"({"entries": []})");
      }
    }
    section->diagnostic.enabled = diagnostic;
    section->production.enabled = production;
    section->anyModeEnabled = diagnostic || production;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Configure(section, artifacts, response), kStatusSuccess);
    return response;
  }

  // The first snapshot is taken; then the window moves past it: the
  // journal sampler's oldest stamp in the window lies after the snapshot.
  void WaitForFirstSnapshot() {
    // The keeper waits for its next period once the snapshot's record is
    // written.
    ASSERT_TRUE(tktest::WaitFor([] {
      for (const auto& w : ManualClock::WaitersForTesting()) {
        if (w.deadline_ms == GetTickCount64() + 7200 * 1000) return true;
      }
      return false;
    }));
    ASSERT_EQ(ListShadowCopies().size(), 1u);
    ASSERT_TRUE(SyncChangeJournal('C', 10000));
    uint64_t last = 0;
    ASSERT_TRUE(tktest::WaitFor([&] {
      for (const auto& w : ManualClock::WaitersForTesting()) {
        if (w.deadline_ms == GetTickCount64() + 1000) last = std::max(last, w.serial);
      }
      return last != 0;
    }));
    clock_->Advance(21000);
    ASSERT_TRUE(tktest::WaitFor([&] {
      for (const auto& w : ManualClock::WaitersForTesting()) {
        if (w.serial > last && w.deadline_ms == GetTickCount64() + 1000) return true;
      }
      return false;
    }));
  }

  Events::Cache::ProcessCachePtr Process(uint32_t pid, const char* user, int64_t counter) {
    auto p = Events::Cache::ProcessCacheType::Create();
    p->SetPid(pid);
    p->SetProcessName(u"writer.exe");
    p->SetProcessPath(u"C:\\Users\\Public\\writer.exe");
    p->SetUserName(Utf8ToUtf16(user));
    p->SetUserSid(std::string("S-1-5-21-") + user);
    p->SetCreationTime(GetSystemTimeAsFileTime());
    p->SetCreationPerformanceCounter(static_cast<uint64_t>(counter));
    return p;
  }

  // The actions of the alert's "Responses", in order.
  static std::vector<std::string> Actions(const Quorvel::QuorvelMap& alert) {
    std::vector<std::string> out;
    uint64_t count = 0;
    if (alert.GetVectorSize("Responses", count) != kStatusSuccess) return out;
    for (uint64_t i = 0; i < count; ++i) {
      Quorvel::QuorvelMap entry, action;
      std::string name;
      EXPECT_EQ(alert.GetMapAt("Responses", i, entry), kStatusSuccess);
      EXPECT_EQ(entry.GetMap("action", action), kStatusSuccess);
      EXPECT_EQ(action.GetString("action", name), kStatusSuccess);
      out.push_back(name);
    }
    return out;
  }

  ScopedManualClock clock_;
  std::vector<Events::Cache::ProcessCachePtr> processes_;
  std::vector<uint32_t> ended_;
};

TEST_F(RollbackPluginTest, BothModesOffLeaveNothingRunningAndSaySo) {
  const Quorvel::QuorvelMap response = Apply(false, false);
  EXPECT_EQ(tktest::AnswerOf(response, Response::kConfigureRollback).message,
            "Rollback is disabled");
  EXPECT_EQ(tktest::AnswerOf(response, Response::kConfigureDiagnosticRollback).message,
            "Diagnostic rollback is disabled");
  EXPECT_FALSE(ProductionEnabled());
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(RunRollbackForAlert(Process(10, "alice", 100), alert, true), kStatusSuccess);
  EXPECT_TRUE(Actions(*alert).empty());
  EXPECT_TRUE(ListShadowCopies().empty());
}

TEST_F(RollbackPluginTest, AProductionAlertEndsTheUsersProcessesAndRevertsTheFiles) {
  WriteLinuxFile("Users/Public/Documents/a.txt", "original a");
  WriteLinuxFile("Users/Public/Documents/b.txt", "original b");
  const Quorvel::QuorvelMap response = Apply(false, true);
  EXPECT_EQ(tktest::AnswerOf(response, Response::kConfigureRollback).message,
            "Rollback is enabled");
  EXPECT_TRUE(ProductionEnabled());
  WaitForFirstSnapshot();
  WriteLinuxFile("Users/Public/Documents/a.txt", "locked a");
  WriteLinuxFile("Users/Public/Documents/b.txt", "locked b");
  WriteLinuxFile("Users/Public/Documents/note.txt", "pay");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));

  const int64_t now = QueryPerformanceCounter();
  const int64_t second = QueryPerformanceFrequency();
  const auto trigger = Process(20, "alice", now);
  processes_ = {Process(21, "alice", now - 10 * second),   // same user, just before: ended
                Process(22, "bob", now - 10 * second),     // another user
                Process(23, "alice", now - 400 * second),  // before the window
                Process(24, "alice", now + second)};       // after the alert process
  // Process records are opened as a check of their criticality: give them
  // this test's own pid.
  for (auto& p : processes_) p->SetPid(static_cast<uint32_t>(getpid()));
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(RunRollbackForAlert(trigger, alert, true), kStatusSuccess);
  EXPECT_EQ(ended_.size(), 1u);
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/a.txt"), "original a");
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/b.txt"), "original b");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Users/Public/Documents/note.txt"));
  const std::vector<std::string> actions = Actions(*alert);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "process_rollback");
  EXPECT_GE(std::count(actions.begin(), actions.end(), "file_rollback"), 3);
}

TEST_F(RollbackPluginTest, ADiagnosticAlertReportsASimulationAndChangesNothing) {
  WriteLinuxFile("Users/Public/Documents/a.txt", "original a");
  Apply(true, false);
  EXPECT_TRUE(DiagnosticEnabled());
  EXPECT_FALSE(ProductionEnabled());
  WaitForFirstSnapshot();
  WriteLinuxFile("Users/Public/Documents/a.txt", "locked a");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(RunRollbackForAlert(Process(30, "alice", QueryPerformanceCounter()), alert, true),
            kStatusFeatureIsDisabled);
  ASSERT_EQ(RunRollbackForAlert(Process(30, "alice", QueryPerformanceCounter()), alert, false),
            kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/a.txt"), "locked a");
  uint64_t count = 0;
  ASSERT_EQ(alert->GetVectorSize("Responses", count), kStatusSuccess);
  bool simulated = false;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string message;
    ASSERT_EQ(alert->GetMapAt("Responses", i, entry), kStatusSuccess);
    (void)entry.GetString("message", message);
    simulated = simulated || message == "Successful rollback simulation";
  }
  EXPECT_TRUE(simulated);
  EXPECT_TRUE(ended_.empty());
}

TEST_F(RollbackPluginTest, RegistryRollbackRemovesTheKeysWrittenInTheWindow) {
  HKEY kept = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &kept, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(kept);
  Apply(false, true, true);
  WaitForFirstSnapshot();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Run", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string data = u"payload.exe";
  ASSERT_EQ(RegSetValueExW(key, u"evil", 0, REG_SZ, data.c_str(),
                           static_cast<DWORD>((data.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(RunRollbackForAlert(Process(40, "alice", QueryPerformanceCounter()), alert, true),
            kStatusSuccess);
  HKEY gone = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Run", 0, KEY_QUERY_VALUE, &gone),
            ERROR_SUCCESS);
  const std::vector<std::string> actions = Actions(*alert);
  EXPECT_NE(std::find(actions.begin(), actions.end(), "registry_rollback"), actions.end());
}

TEST_F(RollbackPluginTest, ARegistryFilterWithoutEntriesFailsBothModes) {
  auto section = std::make_shared<PolicyConfig::RollbackSection>();
  for (auto* mode : {&section->diagnostic, &section->production}) {
    mode->enabled = true;
    mode->registryRollbackEnabled = true;
    mode->registryIncludeFilters = Json(R"({"keys": []})");
  }
  section->anyModeEnabled = true;
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  EXPECT_EQ(Configure(section, artifacts, response), kStatusSuccess);
  EXPECT_EQ(tktest::AnswerOf(response, Response::kConfigureRollback).message,
            "Failed to enable rollback");
  EXPECT_EQ(tktest::AnswerOf(response, Response::kConfigureDiagnosticRollback).message,
            "Failed to enable diagnostic rollback");
  EXPECT_FALSE(ProductionEnabled());
  EXPECT_FALSE(DiagnosticEnabled());
  EXPECT_TRUE(ListShadowCopies().empty());
}

}  // namespace
}  // namespace Rollback
