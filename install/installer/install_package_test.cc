// The build's own resources zip installed into a fresh sandbox: the real
// agent program lands where the install-file table puts it, runs there as
// the agent service (a real child) and as commands, and is removed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "install/installer/install_flow.h"
#include "install/installer/install_test_util.h"
#include "install/installer/protection_test_util.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "service/entry/install_commands.h"
#include "testing/agent_peer.h"
#include "testing/agent_peer/local_run_setup.h"
#include "testing/wait_for.h"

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
    InstallLib::SetHelperLauncher(&InstallCommands::LaunchHelper);
    WriteLinuxFile("resources.zip", ReadFile(TK_RESOURCES_ZIP));
  }
  void TearDown() override {
    if (!set_up_) return;
    InstallLib::SetHelperLauncher(nullptr);
    InstallSandbox::TearDown();
  }
  bool set_up_ = false;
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

// The install starts the installed agent as a real child through the
// service layer, beside a local management agent: its policy response
// reaches the local file output, and the uninstall stops it and leaves
// nothing behind.
TEST_F(InstallPackageTest, TheInstalledServiceRunsAndReportsItsPolicy) {
  WriteLinuxFile("initial.yaml", "revision: 0\ninputs:\n  - name: initial\n    revision: 0\n");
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
  const std::string output = root_ + "/Program Files/Tarnvik/Vodazere/state/local-output.ndjson";
  const bool reported = tktest::WaitFor(
      [&] { return ReadFile(output).find("\"endpoint.policy\"") != std::string::npos; },
      std::chrono::seconds(120));
  EXPECT_TRUE(reported);
  ASSERT_EQ(InstallLib::Uninstall(false), kStatusSuccess);
  EXPECT_NE(kill(static_cast<pid_t>(status.dwProcessId), 0), 0) << "the agent still runs";
  EXPECT_FALSE(LinuxExists(InstallLib::RootDirectory));
  peer.Stop();
}

}  // namespace
