#include "service/entry/install_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/logging/log_capture_test_util.h"
#include "install/installer/install_test_util.h"
#include "install/installer/protection_test_util.h"
#include "install/services/service_settings.h"
#include "platform/security/service_protection.h"
#include "policy/apply/signed_policy.h"
#include "service/entry/command_line.h"
#include "service/service_comms.h"
#include "testing/policy_signer.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/security/process_identity.h"
#include "winemu/system/services/early_launch.h"
#include "winemu/system/services/service_control.h"
#include "winemu/system/services/service_manager.h"

namespace {

// Standard input replaced by a pipe holding `text` and then closed, as the
// parent of the protected child hands its token over.
class ScopedHandedOverInput {
 public:
  explicit ScopedHandedOverInput(const std::string& text) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    saved_ = ::dup(0);
    ::dup2(ends[0], 0);
    ::close(ends[0]);
  }
  ~ScopedHandedOverInput() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class InstallCommandsTest : public tktest::InstallSandbox {
 protected:
  void TearDown() override {
    SignedPolicy::SetVerificationKey({});
    Service::TEST_ResetProcessProtected();
    InstallSandbox::TearDown();
  }
  static Options::CommandOptions Unprotect(const std::string& token) {
    Options::CommandOptions options;
    options.command = Options::kCommandUnprotect;
    if (!token.empty()) {
      options.uninstallTokenRaw = token;
      options.uninstallToken = Options::PrepareUninstallToken(token);
    }
    return options;
  }
  tktest::PolicySigner signer_;
};

// Tamper protection is lifted only with the uninstall token: in the process
// a person runs and in the protected child, whatever it was started with.
// The token is checked before any step of the work: without it the first
// step is never reached (the early-launch certificate, in the process a
// person runs; the check of the parent, in the protected child), while the
// same process with the token reaches it and stops there.
TEST_F(InstallCommandsTest, UnprotectChecksTheUninstallTokenFirst) {
  tktest::StorePolicy(signer_, {.tokens = {"the!token"}});
  const struct {
    const char* name;
    bool is_protected;
    std::string token;
    std::string handed_over;
    bool passes;
  } cases[] = {
      {"no token", false, "", "", false},
      {"a wrong token", false, "not-it", "", false},
      {"the token", false, "the!token", "", true},
      {"the protected child without a token", true, "", "", false},
      {"the protected child handed a wrong token", true, "", "not-it\n", false},
      {"the protected child typed a wrong token", true, "not-it", "the!token\n", false},
      {"the protected child handed the token", true, "", "the!token\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<winemu::ScopedProcessIdentity> service;
    if (c.is_protected) service.emplace(winemu::ProtectedServiceIdentity());
    Service::TEST_ResetProcessProtected();
    ASSERT_EQ(Service::IsProcessProtected(), c.is_protected);
    ScopedHandedOverInput input(c.handed_over);
    // The certificate step ends the work once it is reached, so that no
    // child starts: the program's early-launch resource is not found (this
    // test program carries none), or its installation fails.
    winemu::ResetElamCertificates();
    winemu::SetApiFault("InstallELAMCertificateInfo", "", 5, 1);
    tktest::LogCapture log(kLogError);
    const NimboStatus status = InstallCommands::Run(Unprotect(c.token));
    const bool certificate_reached =
        log.Count(kLogError, "Failed to find ELAM resource") != 0 || !winemu::AnyApiFaults();
    winemu::ClearApiFaults();
    EXPECT_TRUE(winemu::InstalledElamCertificateFiles().empty());
    if (!c.passes) {
      EXPECT_EQ(status, kStatusInvalidUninstallToken284);
      EXPECT_FALSE(certificate_reached);
    } else if (c.is_protected) {
      EXPECT_EQ(status, kStatusInvalidValue) << "the parent check (the test's parent is none)";
    } else {
      EXPECT_NE(status, kStatusInvalidUninstallToken284);
      EXPECT_NE(status, kStatusSuccess);
      EXPECT_TRUE(certificate_reached);
    }
  }
}

// With the token the protected child does the work, which it does only for
// a parent of its own image (the test's parent is none).
TEST_F(InstallCommandsTest, TheProtectedChildWithTheTokenUnprotectsForItsOwnImageOnly) {
  tktest::StorePolicy(signer_, {.tokens = {"the!token"}});
  winemu::ScopedProcessIdentity service(winemu::ProtectedServiceIdentity());
  Service::TEST_ResetProcessProtected();
  ASSERT_TRUE(Service::IsProcessProtected());
  EXPECT_EQ(InstallCommands::Run(Unprotect("the!token")), kStatusInvalidValue);
  ScopedHandedOverInput input("the!token\n");
  EXPECT_EQ(InstallCommands::Run(Unprotect("")), kStatusInvalidValue);
}

// An installed program that answers the version query as this build; its
// bare "version" (the protected start's proof) exits with `protected_code`.
std::string VersionProgram(int protected_code = 0) {
  return std::string("#!/bin/sh\ncase \"$*\" in\n  'version --log stdout') printf '%s\\n' '") +
         Environment::GetVersionDescription() + "'; exit 0 ;;\n  'version') exit " +
         std::to_string(protected_code) + " ;;\nesac\nexit 1\n";
}

// The agent as an install leaves it: the program at its installed path
// and the agent service, running.
void PlaceAgent(const std::string& program) {
  WString path;
  for (const InstallLib::InstallFile* row : tktest::InstallSandbox::HostRows()) {
    if (row->targetName == Util::kEndpointProgramName) path = row->targetPath;
  }
  ASSERT_FALSE(path.empty());
  const std::filesystem::path linux = tktest::InstallSandbox::Linux(path);
  std::filesystem::create_directories(linux.parent_path());
  std::ofstream(linux, std::ios::trunc) << program;
  std::filesystem::permissions(linux, std::filesystem::perms::owner_all);
  winemu::SC_HANDLE manager =
      winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  winemu::SC_HANDLE service = winemu::CreateServiceW(
      manager, Util::kEndpointServiceName, u"agent", winemu::SERVICE_ALL_ACCESS,
      winemu::SERVICE_WIN32_OWN_PROCESS, winemu::SERVICE_DEMAND_START, winemu::SERVICE_ERROR_NORMAL,
      path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(service, nullptr);
  if (service != nullptr) winemu::CloseServiceHandle(service);
  winemu::CloseServiceHandle(manager);
  winemu::SetEmulatedServiceState(Util::kEndpointServiceName, winemu::SERVICE_RUNNING);
}

// A verified installation ends with the running service's health check,
// whose answer is the command's.
TEST_F(InstallCommandsTest, VerifyEndsWithTheServicesHealthCheck) {
  PlaceAgent(VersionProgram());
  static std::atomic<int> asked{0};
  asked = 0;
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::kCommandHealthCheck,
                                          [](const std::string&, std::string&) {
                                            ++asked;
                                            return kStatusNotPermitted;
                                          }),
            kStatusSuccess);
  ASSERT_EQ(ServiceComms::PluginStart(), kStatusSuccess);
  Options::CommandOptions options;
  options.command = Options::kCommandVerify;
  EXPECT_EQ(InstallCommands::Run(options), kStatusNotPermitted);
  EXPECT_EQ(asked.load(), 1);
  ServiceComms::PluginStop();
  (void)ServiceComms::UnregisterHandler(ServiceComms::kCommandHealthCheck);
}

// A launch-protected service that does not run: the installed program
// must prove that it starts protected before the health check; one that
// cannot fails the verification.
TEST_F(InstallCommandsTest, VerifyOfAStoppedProtectedServiceProvesAProtectedStart) {
  // The command runs protected itself here, so its protected child needs no
  // handover of standard handles (which a script does not take).
  winemu::ScopedProcessIdentity identity(winemu::ProtectedServiceIdentity());
  Service::TEST_ResetProcessProtected();
  static std::atomic<int> asked{0};
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::kCommandHealthCheck,
                                          [](const std::string&, std::string&) {
                                            ++asked;
                                            return kStatusSuccess;
                                          }),
            kStatusSuccess);
  ASSERT_EQ(ServiceComms::PluginStart(), kStatusSuccess);
  const struct {
    const char* name;
    int protected_code;
    NimboStatus want;
    int asked;
  } cases[] = {
      {"starts protected", 0, kStatusSuccess, 1},
      {"cannot start protected", 5, kStatusInvalidParameter, 0},
  };
  PlaceAgent(VersionProgram());
  EXPECT_EQ(Util::SetEndpointServiceLaunchProtection(true), kStatusSuccess);
  const std::string program = Linux(InstallLib::InstallDirectory + Util::kEndpointProgramName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    std::ofstream(program, std::ios::trunc) << VersionProgram(c.protected_code);
    winemu::SetEmulatedServiceState(Util::kEndpointServiceName, winemu::SERVICE_STOPPED);
    Options::CommandOptions options;
    options.command = Options::kCommandVerify;
    EXPECT_EQ(InstallCommands::Run(options), c.want);
    EXPECT_EQ(asked.load(), c.asked);
  }
  ServiceComms::PluginStop();
  (void)ServiceComms::UnregisterHandler(ServiceComms::kCommandHealthCheck);
}

}  // namespace
