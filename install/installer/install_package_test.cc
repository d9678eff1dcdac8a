// The build's own resources zip installed into a fresh sandbox: the real
// agent program lands where the install-file table puts it, runs there as
// the agent service (a real child) and as commands, and is removed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/installer/install_flow.h"
#include "install/installer/install_test_util.h"
#include "install/installer/installer_internals.h"
#include "install/installer/protection_test_util.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "service/entry/install_commands.h"
#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
#include "testing/wait_for.h"
#include "winemu/registry/registry.h"

namespace {

class InstallPackageTest : public tktest::InstallSandbox {
 public:
  void SetUp() override {
    // A sanitizer build's program is some 700 MB (a 157 MB package), which the installer's
    // in-memory extraction does not take; the release build's is tens of MB.
    std::error_code ec;
    const auto zip = std::filesystem::file_size(TK_RESOURCES_ZIP, ec);
    if (!ec && zip > (96ull << 20)) {
      GTEST_SKIP() << "the package is " << (zip >> 20) << " MiB (a sanitizer build)";
    }
    // The install starts the installed agent as the agent service, which
    // runs only with administrator rights.
    if (geteuid() != 0) GTEST_SKIP() << "the installed agent service needs root";
    set_up_ = true;
    InstallSandbox::SetUp();
    previous_host_ = InstallLib::UseHost(InstallCommands::ProgramInstallHost());
    WriteLinuxFile("resources.zip", ReadFile(TK_RESOURCES_ZIP));
  }
  void TearDown() override {
    if (!set_up_) return;
    (void)InstallLib::UseHost(previous_host_);
    InstallSandbox::TearDown();
  }
  bool set_up_ = false;
  std::shared_ptr<InstallLib::InstallHost> previous_host_;
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(InstallPackageTest, TheBuildsZipInstallsVerifiesAndUninstalls) {
  ASSERT_EQ(InstallLib::Install(u"C:\\resources.zip", WString(), false, false), kStatusSuccess);
  WString installed;
  bool is_protected = true;
  bool is_active = false;
  ASSERT_EQ(InstallLib::Verify(&installed, &is_protected, &is_active), kStatusSuccess);
  EXPECT_EQ(installed, InstallLib::InstallDirectory + Util::kEndpointProgramName);
  EXPECT_TRUE(is_active);
  EXPECT_EQ(ReadDos(installed).substr(1, 3), "ELF");
  ASSERT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
  EXPECT_FALSE(LinuxExists(InstallLib::RootDirectory));
}

// Under tamper protection the installed program refuses an uninstall
// without the token (284, of which the host keeps 28) and, with it, leaves
// nothing behind but the early-launch driver file.
TEST_F(InstallPackageTest, TheInstalledProgramUninstallsOnlyWithItsToken) {
  ASSERT_EQ(InstallLib::Install(u"C:\\resources.zip", WString(), false, false), kStatusSuccess);
  // The agent service runs as this test's child; the commands below are
  // other processes, which see its records but not its run.
  ASSERT_EQ(Service::StopServiceAndWait(StringLib::Unicode(Util::kEndpointServiceName), 60),
            kStatusSuccess);
  tktest::PolicySigner signer;
  tktest::StorePolicy(signer, {.tokens = {"the!token"}});
  const WString program = InstallLib::InstallDirectory + Util::kEndpointProgramName;
  InstallLib::HelperRun refused;
  ASSERT_EQ(InstallCommands::LaunchHelper(program, u"uninstall --log stdout", 120, refused),
            kStatusSuccess);
  EXPECT_EQ(refused.exitCode, 284u & 0xFF) << refused.stdoutText;
  EXPECT_TRUE(LinuxExists(program));
  // Nor can an install go over it.
  InstallLib::HelperRun over;
  ASSERT_EQ(
      InstallCommands::LaunchHelper(program, u"install --resources C:\\resources.zip", 120, over),
      kStatusSuccess);
  EXPECT_EQ(over.exitCode, 284u & 0xFF) << over.stdoutText;
  InstallLib::HelperRun permitted;
  ASSERT_EQ(InstallCommands::LaunchHelper(
                program, u"uninstall --uninstall-token the!token --log stdout", 120, permitted),
            kStatusSuccess);
  EXPECT_EQ(permitted.exitCode, 0u) << permitted.stdoutText;
  EXPECT_FALSE(LinuxExists(InstallLib::RootDirectory));
  bool exists = true;
  ASSERT_EQ(Service::ServiceExists(StringLib::Unicode(Util::kEndpointServiceName), exists),
            kStatusSuccess);
  EXPECT_FALSE(exists);
}

// Every path below `root`, relative to it.
std::set<std::string> TreeOf(const std::string& root) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    paths.insert(std::filesystem::relative(it->path(), root, ec).string());
  }
  return paths;
}

// The emulated system's own state, which the agent's use changes but which
// is not the agent's: the registry, WMI and certificate stores, the data
// protection keys (made when a process of the agent first protects data as
// its user, which may come late in its run), the pipe and trace
// directories, the snapshot store's table (a snapshot's copy is the
// taker's, and is checked apart), and folders every Windows has (the
// service manager's control-socket folder, whose sockets would be left, and
// the system folders and libraries the run's peer lays as Windows has them).
bool IsSystemState(const std::string& path) {
  static const char* const kPrefixes[] = {"Windows/System32/config",
                                          "ProgramData/Microsoft",
                                          "ProgramData/TarnvikKovagard/dpapi",
                                          "pipes",
                                          "etw-",
                                          "System Volume Information/Snapshots/snapshots"};
  for (const char* prefix : kPrefixes) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  const std::string_view library(path);
  if (library.rfind("Windows/System32/", 0) == 0 && library.size() > 4 &&
      library.substr(library.size() - 4) == ".dll" &&
      library.find('/', sizeof("Windows/System32/") - 1) == std::string_view::npos) {
    return true;
  }
  static const std::set<std::string> kFolders = {"Windows/SysWOW64",
                                                 "Windows/system",
                                                 "Windows/TEMP",
                                                 "Windows/system32",
                                                 "System Volume Information",
                                                 "System Volume Information/Snapshots",
                                                 "ProgramData",
                                                 "ProgramData/TarnvikKovagard",
                                                 "Program Files",
                                                 ".services",
                                                 "Users",
                                                 "Users/Default",
                                                 "Users/Default/Documents"};
  return kFolders.count(path) != 0;
}

bool KeyExists(const char16_t* path) {
  winemu::HKEY key = nullptr;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0,
                            winemu::KEY_READ | winemu::KEY_WOW64_64KEY,
                            &key) != winemu::ERROR_SUCCESS) {
    return false;
  }
  winemu::RegCloseKey(key);
  return true;
}

// The installed agent as a real child through the service layer, beside a
// local management agent whose policy turns rollback on: it starts the
// installed driver host, reports its policy HEALTHY (a driver that did not
// start reports DEGRADED), takes its rollback snapshot, and its policy
// response reaches the local file output. The uninstall then stops it and
// leaves nothing of the agent in the sandbox but what stays by design: the
// early-launch driver file and its backup copy.
TEST_F(InstallPackageTest, TheInstalledServiceRunsHealthyAndItsUninstallLeavesNothing) {
  WriteLinuxFile("initial.yaml", ReadFile(TK_INITIAL_CONFIG));
  const std::set<std::string> before = TreeOf(root_);
  tktest::LocalRunArtifacts artifacts;
  ASSERT_TRUE(artifacts.ok());
  tktest::PolicySigner signer;
  tktest::AgentPeer peer;
  ASSERT_TRUE(peer.Start());
  peer.SetExpected(
      tktest::LocalRunExpected(signer, artifacts, tktest::kLocalRunOutputPath, proto::INFO));
  ASSERT_EQ(InstallLib::Install(u"C:\\resources.zip", u"C:\\initial.yaml", false, false),
            kStatusSuccess);
  ASSERT_TRUE(tktest::InstallLocalRunArtifacts(artifacts));
  winemu::SERVICE_STATUS_PROCESS status{};
  ASSERT_EQ(Service::QueryStatusByName(StringLib::Unicode(Util::kEndpointServiceName), status),
            kStatusSuccess);
  EXPECT_EQ(status.dwCurrentState, winemu::SERVICE_RUNNING);
  ASSERT_GT(status.dwProcessId, 0u);
  EXPECT_NE(status.dwProcessId, static_cast<winemu::DWORD>(getpid()));
  // The input's state once the run's policy (configuration 1) was applied.
  proto::UnitObserved input;
  const bool applied = peer.WaitFor(
      [&](const std::vector<proto::CheckinObserved>& observed, const auto&) {
        for (const proto::CheckinObserved& checkin : observed) {
          for (const proto::UnitObserved& unit : checkin.units()) {
            if (unit.id() == "endpoint-local-run" && unit.config_state_idx() == 1 &&
                unit.state() != proto::STARTING && unit.state() != proto::CONFIGURING) {
              input = unit;
              return true;
            }
          }
        }
        return false;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(applied);
  EXPECT_EQ(input.state(), proto::HEALTHY) << input.message();
  const std::string output = root_ + "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson";
  EXPECT_TRUE(tktest::WaitFor(
      [&] { return ReadFile(output).find("\"endpoint.policy\"") != std::string::npos; },
      std::chrono::seconds(120)));
  // The rollback snapshot: a copy of the volume in the snapshot store.
  const std::string store = root_ + "/System Volume Information/Snapshots";
  const auto snapshot_copies = [&] {
    std::vector<std::string> copies;
    for (const std::string& path : TreeOf(store)) {
      if (path.rfind('{', 0) == 0 && path.find('/') == std::string::npos) copies.push_back(path);
    }
    return copies;
  };
  EXPECT_TRUE(
      tktest::WaitFor([&] { return !snapshot_copies().empty(); }, std::chrono::seconds(120)));
  ASSERT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
  EXPECT_NE(kill(static_cast<pid_t>(status.dwProcessId), 0), 0) << "the agent still runs";
  peer.Stop();
  EXPECT_FALSE(LinuxExists(InstallLib::RootDirectory));
  EXPECT_EQ(snapshot_copies(), std::vector<std::string>());
  std::vector<std::string> left;
  for (const std::string& path : TreeOf(root_)) {
    if (before.count(path) == 0 && !IsSystemState(path)) left.push_back(path);
  }
  // The early-launch driver file stays, and so does its backup copy where
  // the early-launch service was registered.
  WString elam;
  ASSERT_EQ(InstallLib::FindInstalledFilePath(u"TarnvikElam.sys", elam), kStatusSuccess);
  const std::string elam_file = Linux(elam).substr(root_.size() + 1);
  std::vector<std::string> kept = {elam_file};
  if (std::filesystem::exists(root_ + "/Windows/ELAMBKUP/TarnvikElam.sys")) {
    kept = {"Windows/ELAMBKUP", "Windows/ELAMBKUP/TarnvikElam.sys", elam_file};
  }
  EXPECT_EQ(left, kept);
  for (const char16_t* key :
       {u"SYSTEM\\CurrentControlSet\\Services\\TarnvikEndpoint",
        u"SYSTEM\\CurrentControlSet\\Services\\TarnvikEndpointDriver",
        u"SYSTEM\\CurrentControlSet\\Services\\TarnvikELAMDriver",
        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
        u"Options\\tarnvik-endpoint.exe",
        u"SOFTWARE\\Microsoft\\Windows\\Windows Error "
        u"Reporting\\LocalDumps\\tarnvik-endpoint.exe"}) {
    EXPECT_FALSE(KeyExists(key)) << winemu::Utf16ToUtf8(key);
  }
}

}  // namespace
