#include "protections/rollback/plugin/rollback_plugin.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "events/cache/process_cache.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/qa_section.h"
#include "policy/sections/section_test_util.h"
#include "protections/rollback/rollback_test_util.h"
#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/live_process_query.h"
#include "winemu/registry/registry.h"
#include "winemu/security/accounts.h"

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

// Runs the registry tool on the test's own C: drive, as another process of
// the system does (the demonstration's shell, an operator): its exit code
// (-1 when it did not end by itself) and what it printed on either stream.
int RunRegistryTool(const std::string& root, const std::vector<std::string>& args,
                    std::string* output = nullptr) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> argv_text = {TK_REGTOOL_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"TARNVIK_SANDBOX_ROOT=" + root};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TARNVIK_SANDBOX_ROOT=", 21) != 0) env_text.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  tktest::ForkedChild child = tktest::ForkedChild::Fork([&] {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::execve(TK_REGTOOL_PATH, argv.data(), env.data());
    ::_exit(127);
  });
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  const std::optional<int> status = child.WaitForExit();
  if (output != nullptr) *output = text;
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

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
    env.processes = std::make_shared<TestProcesses>(*this, false);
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
      // As the section reader keeps the filters a policy does not give (the
      // run's gives none of these): empty documents.
      mode->processExcludeFilters = std::make_shared<Quorvel::QuorvelMap>();
      mode->fileExcludeFilters = std::make_shared<Quorvel::QuorvelMap>();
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
    // Every thread that waits a second (the journal sampler, and the
    // registry's unload thread when registry rollback is on): each has to
    // wait again after the move, the sampler with a sample of the new time.
    std::map<uint32_t, uint64_t> second_waiters;
    ASSERT_TRUE(tktest::WaitFor([&] {
      for (const auto& w : ManualClock::WaitersForTesting()) {
        if (w.deadline_ms == GetTickCount64() + 1000) second_waiters[w.thread_id] = w.serial;
      }
      return !second_waiters.empty();
    }));
    clock_->Advance(21000);
    ASSERT_TRUE(tktest::WaitFor([&] {
      size_t waitedAgain = 0;
      for (const auto& [thread, serial] : second_waiters) {
        for (const auto& w : ManualClock::WaitersForTesting()) {
          if (w.thread_id == thread && w.serial > serial &&
              w.deadline_ms == GetTickCount64() + 1000) {
            ++waitedAgain;
            break;
          }
        }
      }
      return waitedAgain == second_waiters.size();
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

  // The processes of a rollback are the test's `processes_`; a chosen one
  // is ended for real with `real_end`, else only kept in `ended_`.
  class TestProcesses : public CacheProcessHost {
   public:
    TestProcesses(RollbackPluginTest& test, bool real_end) : test_(test), realEnd_(real_end) {}
    NimboStatus RunningProcesses(std::vector<Events::Cache::ProcessCachePtr>& out) override {
      out = test_.processes_;
      return kStatusSuccess;
    }
    NimboStatus Terminate(const Events::Cache::ProcessCachePtr& process) override {
      if (realEnd_) return CacheProcessHost::Terminate(process);
      test_.ended_.push_back(process->GetPid());
      return kStatusSuccess;
    }

   private:
    RollbackPluginTest& test_;
    bool realEnd_;
  };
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

// A protection that alerts on a process that has ended already (a fast
// encryptor ends before its verdict) still has its files reverted, and the
// alert lists them: the process is found among the ended ones of the
// process cache.
TEST_F(RollbackPluginTest, TheRollbackOfAPidThatEndedRevertsItsFilesAndListsThem) {
  WriteLinuxFile("Users/Public/Documents/a.txt", "original a");
  (void)Apply(false, true);
  WaitForFirstSnapshot();
  WriteLinuxFile("Users/Public/Documents/a.txt", "locked a");
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  constexpr uint32_t kPid = 4242;
  auto ended = Process(kPid, "alice", QueryPerformanceCounter());
  ended->SetUniquePid("{ended-writer-4242}");
  Events::Cache::ProcessCache& cache = Events::Cache::ProcessCache::Instance();
  ASSERT_EQ(cache.AddProcessUnopened(kPid, ended), kStatusSuccess);
  ASSERT_EQ(cache.RetireProcess(kPid), kStatusSuccess);
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(RollbackOfPid(kPid, alert, true), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("Users/Public/Documents/a.txt"), "original a");
  const std::vector<std::string> actions = Actions(*alert);
  EXPECT_GE(std::count(actions.begin(), actions.end(), "file_rollback"), 1);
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

// The covered volume is the drive of the Windows directory: a directory
// that cannot be read, or one on no drive, fails the configuration.
TEST_F(RollbackPluginTest, TheSystemVolumeIsTheDriveOfTheWindowsDirectory) {
  WString saved;
  const bool had = GetEnvironmentVariableW(u"SystemRoot", &saved);
  const struct {
    const char* what;
    const char16_t* systemRoot;
    bool fault;
    const char* answer;
  } kCases[] = {
      {"unreadable", u"C:\\Windows", true, "Failed to enable rollback"},
      {"on no drive", u"\\\\server\\share\\Windows", false, "Failed to enable rollback"},
      {"on C:", u"C:\\Windows", false, "Rollback is enabled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ShutDown();
    const WString root = c.systemRoot;
    SetEnvironmentVariableW(u"SystemRoot", &root);
    if (c.fault) SetApiFault("GetWindowsDirectory", "", 5);
    const Quorvel::QuorvelMap response = Apply(false, true);
    ClearApiFaults();
    EXPECT_EQ(tktest::AnswerOf(response, Response::kConfigureRollback).message, c.answer);
    EXPECT_EQ(ProductionEnabled(), std::string(c.answer) == "Rollback is enabled");
  }
  SetEnvironmentVariableW(u"SystemRoot", had ? &saved : nullptr);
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

// As the run does it: the snapshot keeper's record is read by another
// process, and the values that process writes below HKLM\SOFTWARE\Vendor
// after the snapshot are gone after the alert's rollback, each key listed
// as "registry_rollback".
TEST_F(RollbackPluginTest, AnotherProcessSeesTheRecordAndItsRegistryWritesAreRolledBack) {
  // The tool stamps its writes with the host's clock: the test's clock runs
  // just behind it, and is moved past the writes before the rollback.
  const auto host_now = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kFileTimeUnixEpoch +
           static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
  };
  clock_->SetSystemTime(host_now() - 25 * 10000000ULL);
  Apply(false, true, true);
  WaitForFirstSnapshot();
  const std::string records =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TarnvikEndpoint\\Rollback";
  std::string listed;
  ASSERT_EQ(RunRegistryTool(root_, {"list", records}, &listed), 0);
  ASSERT_FALSE(listed.empty());
  const std::string volume = listed.substr(0, listed.find('\n'));
  std::string values;
  ASSERT_EQ(RunRegistryTool(root_, {"query", records + "\\" + volume}, &values), 0);
  EXPECT_EQ(values.rfind("Snapshot00000000000000000001\tREG_BINARY\t", 0), 0u) << values;

  ASSERT_EQ(RunRegistryTool(root_, {"add", "HKLM\\SOFTWARE\\Vendor"}), 0);
  ASSERT_EQ(RunRegistryTool(root_, {"set", "HKLM\\SOFTWARE\\Vendor", "Encrypted", "REG_SZ", "yes"}),
            0);
  ASSERT_EQ(RunRegistryTool(
                root_, {"set", "HKLM\\SOFTWARE\\Vendor\\Run", "Ransom", "REG_SZ", "pay 1 coin"}),
            0);
  ASSERT_TRUE(SyncChangeJournal('C', 10000));
  const uint64_t written = host_now();
  if (written >= GetSystemTimeAsFileTime()) {
    clock_->AdvanceMicroseconds((written - GetSystemTimeAsFileTime()) / 10 + 1000000);
  }
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(RunRollbackForAlert(Process(50, "alice", QueryPerformanceCounter()), alert, true),
            kStatusSuccess);
  std::string after;
  EXPECT_NE(RunRegistryTool(root_, {"query", "HKLM\\SOFTWARE\\Vendor"}, &after), 0) << after;
  std::vector<std::string> keys;
  uint64_t count = 0;
  ASSERT_EQ(alert->GetVectorSize("Responses", count), kStatusSuccess);
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string action, path;
    ASSERT_EQ(alert->GetMapAt("Responses", i, entry), kStatusSuccess);
    if (entry.GetStringByPath("action.action", action) != kStatusSuccess ||
        action != "registry_rollback") {
      continue;
    }
    ASSERT_EQ(entry.GetStringByPath("action.key.path", path), kStatusSuccess);
    keys.push_back(path);
  }
  EXPECT_NE(std::find_if(keys.begin(), keys.end(),
                         [](const std::string& k) {
                           return k.find("SOFTWARE\\Vendor") != std::string::npos;
                         }),
            keys.end())
      << ::testing::PrintToString(keys);
}

// The quarantine's result alert asks for a rollback only while production
// file rollback is on: what ProductionEnabled answers follows each policy.
TEST_F(RollbackPluginTest, ProductionEnabledFollowsOnlyTheProductionMode) {
  ASSERT_EQ(Start(), kStatusSuccess);
  EXPECT_FALSE(ProductionEnabled());
  Apply(true, false);
  EXPECT_FALSE(ProductionEnabled());
  Apply(false, true);
  EXPECT_TRUE(ProductionEnabled());
  Apply(false, false);
  EXPECT_FALSE(ProductionEnabled());
}

// What a user sees: an unprivileged user's process started just before the
// alert's is ended for real by the process rollback (the feature's own
// end, checked against its creation time and name). The same for root's
// processes, which are SYSTEM's here (as the demonstration's shells were
// when it ran them as root), ends none.
TEST_F(RollbackPluginTest, AnUnprivilegedUsersProcessIsEndedAndSystemsAreNot) {
  Environment env;
  env.installDirectory = u"C:\\Program Files\\Tarnvik\\Vodazere\\";
  env.quarantineDirectory = u"C:\\.viraruvurur\\";
  env.cacheDirectory = u"C:\\cache\\";
  env.processes = std::make_shared<TestProcesses>(*this, true);
  SetEnvironment(env);  // ended by the feature itself
  Apply(false, true);
  WaitForFirstSnapshot();
  struct Case {
    uid_t uid;
    const char* user;
    bool ended;
  };
  for (const Case& c : {Case{0, "SYSTEM", false}, Case{65534, "nobody", true}}) {
    SCOPED_TRACE(c.user);
    WString sid;
    const std::vector<uint8_t> sid_bytes = SidForUserUid(c.uid);
    ASSERT_TRUE(ConvertSidToStringSidW(sid_bytes.data(), &sid));
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    tktest::ForkedChild child = tktest::ForkedChild::Fork([&] {
      ::close(hold[1]);
      if (c.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(c.uid, c.uid, c.uid) != 0 ||
                         ::setresuid(c.uid, c.uid, c.uid) != 0)) {
        ::_exit(2);
      }
      char byte;
      (void)!::read(hold[0], &byte, 1);  // until the test lets go or it is ended
    });
    ::close(hold[0]);
    ASSERT_GT(child.pid(), 0);
    LiveProcessFacts facts;
    ASSERT_TRUE(tktest::WaitFor([&] {
      return QueryLiveProcess(static_cast<DWORD>(child.pid()), 0, &facts) &&
             facts.owner_uid == static_cast<int64_t>(c.uid);
    }));
    const int64_t now = QueryPerformanceCounter();
    auto shell = Events::Cache::ProcessCacheType::Create();
    shell->SetPid(static_cast<uint32_t>(child.pid()));
    shell->SetProcessName(facts.image_path.substr(facts.image_path.rfind(u'\\') + 1));
    shell->SetProcessPath(facts.image_path);
    shell->SetUserName(Utf8ToUtf16(c.user));
    shell->SetUserSid(Utf16ToUtf8(sid));
    shell->SetCreationTime(facts.create_time);
    shell->SetCreationPerformanceCounter(
        static_cast<uint64_t>(now - 10 * QueryPerformanceFrequency()));
    processes_ = {shell};
    auto trigger = Process(60, c.user, now);
    trigger->SetUserSid(Utf16ToUtf8(sid));
    auto alert = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(RunRollbackForAlert(trigger, alert, true), kStatusSuccess);
    const std::vector<std::string> actions = Actions(*alert);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "process_rollback"), c.ended ? 1 : 0);
    if (c.ended) {
      Quorvel::QuorvelMap entry;
      int64_t result = -1;
      ASSERT_EQ(alert->GetMapAt("Responses", 0, entry), kStatusSuccess);
      ASSERT_EQ(entry.GetS64("result", result), kStatusSuccess);
      EXPECT_EQ(result, 0);
      const std::optional<int> status = child.WaitForExit();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    } else {
      EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), 0) << "a SYSTEM process was ended";
    }
    ::close(hold[1]);
  }
}

}  // namespace
}  // namespace Rollback
