#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "install/installer/install_files.h"
#include "install/installer/install_flow.h"
#include "install/installer/install_test_util.h"
#include "install/installer/protection_test_util.h"
#include "install/services/install_host.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "protections/rollback/rollback_manager.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/registry/registry.h"

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// Starts the helper as a real child in the sandbox, its output captured,
// and ends it when its time limit passes on the installed clock.
NimboStatus RunChildOnClock(const std::string& root, const WString& program,
                            const WString& arguments, int64_t timeout_seconds,
                            InstallLib::HelperRun& run) {
  std::string path;
  if (!winemu::DosPathToLinux(program, &path)) return kStatusInvalidParameter;
  std::vector<std::string> words = {path};
  std::string word;
  for (char c : winemu::Utf16ToUtf8(arguments) + " ") {
    if (c != ' ') {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return kStatusIOError;
  const uint64_t deadline =
      winemu::GetTickCount64() + static_cast<uint64_t>(timeout_seconds) * 1000;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("TARNVIK_SANDBOX_ROOT", root.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (child < 0) return kStatusExternalFailure;
  run.started = true;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (winemu::GetTickCount64() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll the child and the clock
  }
  run.stdoutText = ReadAll(out[0]);
  run.stderrText = ReadAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  run.exitCodeKnown = WIFEXITED(status) || run.timedOut;
  run.exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1;
  return kStatusSuccess;
}

// The command line's host as the upgrade sees it: each helper a real child
// in the sandbox on the installed clock. What the installed version's own
// kept-state uninstall does, which the scripted helper only announces by
// its exit code, this host does after it. No protected service to prepare.
class ScriptedHelperHost final : public InstallLib::InstallHost {
 public:
  explicit ScriptedHelperHost(std::string root) : root_(std::move(root)) {}
  NimboStatus LaunchHelper(const WString& program, const WString& arguments, int64_t timeout,
                           InstallLib::HelperRun& run) override {
    const NimboStatus status = RunChildOnClock(root_, program, arguments, timeout, run);
    if (status == kStatusSuccess && run.exitCode == 0 && !run.timedOut &&
        arguments.find(u"uninstall --cleanup") == WString::npos &&
        arguments.find(u"uninstall") == 0) {
      EXPECT_EQ(InstallLib::Uninstall(true), kStatusSuccess);
    }
    return status;
  }
  NimboStatus PrepareProtectedServiceForUninstall() override { return kStatusSuccess; }

 private:
  const std::string root_;
};

class UpgradeTest : public tktest::InstallSandbox {
 public:
  void SetUp() override {
    InstallSandbox::SetUp();
    previous_host_ = InstallLib::UseHost(std::make_shared<ScriptedHelperHost>(root_));
  }
  void TearDown() override {
    (void)InstallLib::UseHost(previous_host_);
    SignedPolicy::SetVerificationKey({});
    InstallSandbox::TearDown();
  }
  std::shared_ptr<InstallLib::InstallHost> previous_host_;

  static WString ProgramMember() {
    for (const InstallLib::InstallFile* row : HostRows()) {
      if (row->targetName == Util::kEndpointProgramName) return row->sourceName;
    }
    return WString();
  }
  static WString ProgramPath() {
    for (const InstallLib::InstallFile* row : HostRows()) {
      if (row->targetName == Util::kEndpointProgramName) return row->targetPath;
    }
    return WString();
  }
  // An installed program that logs its arguments and answers the helper
  // command lines with the given exit codes ("hang": it never ends).
  std::string Program(const std::string& keepstate, const std::string& rollback = "1",
                      const std::string& version = Environment::GetVersionDescription()) {
    auto answer = [](const std::string& code) {
      return code == "hang" ? std::string("exec sleep 100000") : "exit " + code;
    };
    return "#!/bin/sh\necho \"$*\" >> '" + root_ + "/helper.log'\ncase \"$*\" in\n" +
           "  'uninstall --keepstate --log stdout') " + answer(keepstate) + " ;;\n" +
           "  'uninstall --rollback --log stdout') " + answer(rollback) + " ;;\n" +
           "  'uninstall --cleanup --log stdout') exit 0 ;;\n" +
           "  'version --log stdout') printf '%s\\n\\n' '" + version + "'; exit 0 ;;\n" +
           "esac\nexit 1\n";
  }
  void InstallOld(const std::string& program) {
    const WString zip =
        MakeZip("old.zip", {}, {}, {{winemu::Utf16ToUtf8(ProgramMember()), program}});
    ASSERT_EQ(InstallLib::Install(zip, WString(), false, false), kStatusSuccess);
    WriteLinuxFile("initial.yaml", "id: kept-policy\n");
    ASSERT_EQ(InstallLib::ApplyInitialConfiguration(u"C:\\initial.yaml"), kStatusSuccess);
  }
  WString NewZip() {
    return MakeZip("new.zip", {}, {}, {{winemu::Utf16ToUtf8(ProgramMember()), Program("0")}});
  }
  std::vector<std::string> HelperLog() {
    std::vector<std::string> lines;
    std::ifstream in(root_ + "/helper.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string StoredConfig() {
    std::string text;
    if (VaultConfig::ReadConfig(text) != kStatusSuccess) return "(none)";
    return text;
  }
};

TEST_F(UpgradeTest, KeptStateUninstallThenInstall) {
  InstallOld(Program("0"));
  ASSERT_EQ(InstallLib::Upgrade(NewZip(), false, false), kStatusSuccess);
  EXPECT_EQ(HelperLog(), std::vector<std::string>{"uninstall --keepstate --log stdout"});
  EXPECT_EQ(ReadDos(ProgramPath()), Program("0"));
  EXPECT_NE(StoredConfig().find("kept-policy"), std::string::npos);
  EXPECT_FALSE(LinuxExists(InstallLib::PreviousCopyDirectory()));
}

TEST_F(UpgradeTest, AnOlderVersionTakesTheRollbackFormAndCleansUp) {
  InstallOld(Program("3", "0"));
  ASSERT_EQ(InstallLib::Upgrade(NewZip(), false, false), kStatusSuccess);
  EXPECT_EQ(HelperLog(), (std::vector<std::string>{"uninstall --keepstate --log stdout",
                                                   "uninstall --rollback --log stdout",
                                                   "uninstall --cleanup --log stdout"}));
  EXPECT_FALSE(LinuxExists(InstallLib::PreviousCopyDirectory()));
}

TEST_F(UpgradeTest, AHelperRefusingItsTokenStopsTheUpgrade) {
  InstallOld(Program("284"));
  EXPECT_EQ(InstallLib::Upgrade(NewZip(), false, false), kStatusInvalidUninstallToken284);
  EXPECT_EQ(HelperLog(), std::vector<std::string>{"uninstall --keepstate --log stdout"});
  EXPECT_EQ(ReadDos(ProgramPath()), Program("284"));  // nothing installed over it
  EXPECT_FALSE(LinuxExists(InstallLib::PreviousCopyDirectory()));
}

// A helper that never ends is ended at its time limit (on the clock); the
// upgrade removes the agent whole and installs.
TEST_F(UpgradeTest, AHangingHelperIsEndedAndTheAgentRemovedWhole) {
  InstallOld(Program("hang"));
  winemu::ScopedManualClock manual;
  NimboStatus status = kStatusUndefinedError;
  {
    // The clock moves once the helper has begun (its log line is there).
    tktest::ClockPump pump(manual.clock(), 20000, [this] { return !HelperLog().empty(); });
    status = InstallLib::Upgrade(NewZip(), false, false);
  }
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(HelperLog(), std::vector<std::string>{"uninstall --keepstate --log stdout"});
  EXPECT_EQ(ReadDos(ProgramPath()), Program("0"));
  EXPECT_EQ(StoredConfig().find("kept-policy"), std::string::npos);  // full uninstall
}

// A helper failing for another reason falls back to the full uninstall,
// which tamper protection refuses without a token.
TEST_F(UpgradeTest, TheFallbackHonoursTamperProtection) {
  InstallOld(Program("1"));
  tktest::PolicySigner signer;
  tktest::StorePolicy(signer, {.tokens = {"the!token"}});
  EXPECT_EQ(InstallLib::Upgrade(NewZip(), false, false), kStatusInvalidUninstallToken284);
  EXPECT_EQ(ReadDos(ProgramPath()), Program("1"));
}

// The copy that runs is the installed program's: a copy whose bytes differ
// by the time it would run is refused.
TEST_F(UpgradeTest, TheCopyRunsFromTheProtectedStateTree) {
  InstallOld(Program("0"));
  InstallLib::UpgradeHelperRecord record;
  ASSERT_EQ(InstallLib::UninstallForUpgrade(record), kStatusSuccess);
  EXPECT_EQ(record.copyPath, InstallLib::PreviousCopyDirectory() + u"\\tarnvik-endpoint.exe");
  EXPECT_EQ(ReadDos(record.copyPath), Program("0"));
}

TEST_F(UpgradeTest, VerifyComparesTheInstalledVersion) {
  EXPECT_EQ(InstallLib::Verify(nullptr, nullptr, nullptr), kStatusUndefinedError);
  InstallOld(Program("0", "1", "Tarnvik Kovagard 1.0.0"));
  EXPECT_EQ(InstallLib::Verify(nullptr, nullptr, nullptr), kStatusInvalidParameter);
  ASSERT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
  VaultConfig::ResetForTesting();  // the vault went with the state tree
  Vault::ResetForTesting();
  InstallOld(Program("0"));
  WString path;
  bool is_protected = true;
  bool is_active = false;
  ASSERT_EQ(InstallLib::Verify(&path, &is_protected, &is_active), kStatusSuccess);
  EXPECT_EQ(path, ProgramPath());
  EXPECT_FALSE(is_protected);
  EXPECT_TRUE(is_active);
}

TEST_F(UpgradeTest, ProtectedToUnprotectedIsRefused) {
  winemu::SetProtectedProcessLightSupportedForTesting(true);
  Service::TEST_ResetProcessProtected();
  InstallOld(Program("0"));
  ASSERT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusSuccess);
  EXPECT_EQ(InstallLib::Upgrade(NewZip(), false, false),
            kStatusCannotUpgradeFromProtectedToUnprotected);
  EXPECT_TRUE(HelperLog().empty());
  winemu::SetProtectedProcessLightSupportedForTesting(std::nullopt);
  Service::TEST_ResetProcessProtected();
}

// The installed version with a rollback point: the change journal of C:
// runs (stopped at the tear-down, whatever the test's end), and the
// installed version's keeper took its first snapshot.
class UpgradeRollbackPointsTest : public UpgradeTest {
 public:
  static constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\services\\TarnvikEndpoint";

  void SetUp() override {
    UpgradeTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the change journal needs root";
    std::filesystem::create_directories(root_ + "/Users/Public");
    ASSERT_TRUE(winemu::StartChangeJournal('C'));
    journal_ = true;
    InstallOld(Program("0"));
    // The installed version's keeper takes its first snapshot at once.
    Rollback::RollbackManager keeper(u"\\\\?\\C:", kServiceKey, Rollback::kSnapshotPeriodSeconds);
    ASSERT_TRUE(keeper.Running());
    ASSERT_TRUE(tktest::WaitFor([&] { return Names(keeper).size() == 1; }));
    Rollback::SnapshotRecords records;
    keeper.ReadRecords(records, true);
    firstSnapshot_ = records.begin()->second.data.snapshotId;
  }
  void TearDown() override {
    if (journal_) winemu::StopChangeJournal('C');
    UpgradeTest::TearDown();
  }

  static std::vector<WString> Names(Rollback::RollbackManager& keeper) {
    Rollback::SnapshotRecords records;
    keeper.ReadRecords(records, true);
    std::vector<WString> out;
    for (const auto& [name, record] : records) out.push_back(name);
    return out;
  }
  // The keeper of the version installed now holds the first point and
  // numbers on after it.
  void ExpectTheFirstPointKeptAndNumberedOn() {
    Rollback::RollbackManager keeper(u"\\\\?\\C:", kServiceKey, Rollback::kSnapshotPeriodSeconds);
    ASSERT_TRUE(keeper.Running());
    ASSERT_TRUE(tktest::WaitFor([&] { return Names(keeper).size() == 2; }));
    EXPECT_EQ(Names(keeper), (std::vector<WString>{u"Snapshot00000000000000000001",
                                                   u"Snapshot00000000000000000002"}));
    EXPECT_EQ(keeper.GetSnapshotDevice(firstSnapshot_, nullptr), kStatusSuccess);
  }

  winemu::VSS_ID firstSnapshot_ = winemu::GUID_NULL;

 private:
  bool journal_ = false;
};

// The agent's rollback snapshots and their records are the user's rollback
// points: an upgrade keeps them for the new version's keeper, which numbers
// on after them; only a full uninstall takes them away.
TEST_F(UpgradeRollbackPointsTest, TheRollbackRecordsAndTheirSnapshotsOutliveAnUpgrade) {
  ASSERT_EQ(winemu::ListShadowCopies().size(), 1u);
  ASSERT_EQ(InstallLib::Upgrade(NewZip(), false, false), kStatusSuccess);
  EXPECT_EQ(winemu::ListShadowCopies().size(), 1u);
  ExpectTheFirstPointKeptAndNumberedOn();
  ASSERT_EQ(winemu::ListShadowCopies().size(), 2u);

  // A kept-state uninstall alone holds them too; the full one after it
  // takes the snapshots and every record.
  ASSERT_EQ(InstallLib::Uninstall(true), kStatusSuccess);
  EXPECT_EQ(winemu::ListShadowCopies().size(), 2u);
  ASSERT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
  EXPECT_TRUE(winemu::ListShadowCopies().empty());
  for (const char16_t* key : {kServiceKey, u"SOFTWARE\\Tarnvik\\Endpoint\\KeptRollback"}) {
    winemu::HKEY open = nullptr;
    EXPECT_EQ(winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, key, 0, winemu::KEY_READ, &open),
              winemu::ERROR_FILE_NOT_FOUND)
        << winemu::Utf16ToUtf8(key);
    if (open != nullptr) winemu::RegCloseKey(open);
  }
}

// An upgrade whose new services do not start is undone, but the rollback
// points it carried over stay: held with their snapshots, they come back
// with the next install, whose keeper numbers on after them.
TEST_F(UpgradeRollbackPointsTest, AnUpgradeThatFailsToStartKeepsTheRollbackPoints) {
  winemu::SetApiFault("StartService", "TarnvikEndpoint", 1064);
  EXPECT_NE(InstallLib::Upgrade(NewZip(), false, false), kStatusSuccess);
  winemu::ClearApiFaults();
  EXPECT_EQ(winemu::ListShadowCopies().size(), 1u);

  ASSERT_EQ(InstallLib::Install(NewZip(), WString(), false, false), kStatusSuccess);
  ExpectTheFirstPointKeptAndNumberedOn();
}

}  // namespace
