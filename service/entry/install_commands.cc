// The commands that change the installation: install (and install with
// --upgrade), uninstall in its forms, verify and the protected unprotect
// child, over the installer (install/installer/). Upgrade helpers and the
// version query run through the child-process launcher.
#include "service/entry/install_commands.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/signed_document.h"
#include "artifacts/validation.h"
#include "core/logging/logging.h"
#include "install/installer/install_flow.h"
#include "install/installer/installer_internals.h"
#include "install/installer/protection_settings.h"
#include "install/installer/resource_protection.h"
#include "install/services/elam_install.h"
#include "install/services/install_host.h"
#include "install/services/service_registration.h"
#include "policy/apply/signed_policy.h"
#include "service/child/exec.h"
#include "service/child/self_relaunch.h"
#include "service/entry/protected_uninstall.h"

namespace InstallCommands {

NimboStatus LaunchHelper(const WString& program, const WString& arguments, int64_t timeout_seconds,
                         InstallLib::HelperRun& run) {
  Exec::RunRequest request;
  request.path = program;
  request.arguments = arguments;
  request.timeoutSeconds = timeout_seconds;
  Exec::RunResult result;
  const NimboStatus status = Exec::Run(request, result, nullptr);
  if (status != kStatusSuccess) return status;
  run.started = true;
  run.timedOut = result.killed;
  run.exitCodeKnown = true;
  run.exitCode = result.exitCode;
  run.stdoutText = result.stdoutText;
  run.stderrText = result.stderrText;
  return kStatusSuccess;
}

namespace {

class ProgramHost final : public InstallLib::InstallHost {
 public:
  NimboStatus LaunchHelper(const WString& program, const WString& arguments,
                           int64_t timeout_seconds, InstallLib::HelperRun& run) override {
    return InstallCommands::LaunchHelper(program, arguments, timeout_seconds, run);
  }
  NimboStatus PrepareProtectedServiceForUninstall() override {
    return Util::PrepareProtectedServiceForUninstall();
  }
};

// The protected child releases the resources; then one more try.
NimboStatus UninstallOnce(const Options::CommandOptions& options, bool keep_state) {
  NimboStatus status = InstallLib::Uninstall(keep_state);
  if (status != kStatusAResourceIsUnexpectedlyProtected) return status;
  const NimboStatus relaunch = RelaunchHelpers::RunUnprotectChild(
      options.uninstallToken, options.uninstallTokenRaw, options.logLevel);
  if (relaunch != kStatusSuccess) return relaunch;
  return InstallLib::Uninstall(keep_state);
}

}  // namespace

void LoadPolicyVerificationKey() {
  std::vector<uint8_t> key;
  std::vector<std::string> token_hashes;
  if (InstallLib::LoadVerificationKey(key, token_hashes) == kStatusSuccess) {
    SignedPolicy::SetVerificationKey(std::move(key));
  }
}

std::shared_ptr<InstallLib::InstallHost> ProgramInstallHost() {
  static ProgramHost* const host = new ProgramHost();
  return std::shared_ptr<InstallLib::InstallHost>(std::shared_ptr<InstallLib::InstallHost>(), host);
}

NimboStatus Run(const Options::CommandOptions& options) {
  (void)InstallLib::UseHost(ProgramInstallHost());
  LoadPolicyVerificationKey();
  switch (options.command) {
    case Options::kCommandInstall: {
      TK_LOG(kLogInfo, "Executing install (%s)",
             options.protectedInstall ? "protected" : "unprotected");
      if (!InstallLib::ValidateUninstallToken(std::string(), std::string()) &&
          InstallLib::IsEndpointBinaryPresent()) {
        return kStatusInvalidUninstallToken284;
      }
      const bool preserve = Artifacts::ShouldPreserveInstalledArtifacts();
      return InstallLib::Install(options.resourcesPath, options.initialConfigPath,
                                 options.protectedInstall, preserve);
    }
    case Options::kCommandUpgrade: {
      TK_LOG(kLogInfo, "Upgrading existing installation (%s)",
             options.protectedInstall ? "protected" : "unprotected");
      const bool preserve = Artifacts::ShouldPreserveInstalledArtifacts();
      NimboStatus status =
          InstallLib::Upgrade(options.resourcesPath, options.protectedInstall, preserve);
      if (status == kStatusAResourceIsUnexpectedlyProtected &&
          RelaunchHelpers::RunUnprotectChild(std::string(), std::string(), options.logLevel) ==
              kStatusSuccess) {
        status = InstallLib::Upgrade(options.resourcesPath, options.protectedInstall, preserve);
      }
      if (status == kStatusInvalidUninstallToken284) {
        TK_LOG(kLogInfo,
               "Upgrade not possible due to tamper protection, issuing service starts "
               "irrespective of current service states");
        (void)Util::StartServices();
      }
      return status;
    }
    case Options::kCommandUninstall:
    case Options::kCommandUninstallKeepState:
    case Options::kCommandUninstallRollback: {
      const bool keep_state = options.command != Options::kCommandUninstall;
      if (options.command == Options::kCommandUninstallRollback) {
        TK_LOG(kLogWarning, "Rollback Uninstall is deprecated, remapping to --keepstate.");
      }
      if (keep_state) {
        TK_LOG(kLogInfo, "Executing uninstall with persisted state");
      } else {
        TK_LOG(kLogInfo, "Executing uninstall");
      }
      if (!InstallLib::ValidateUninstallToken(options.uninstallToken, options.uninstallTokenRaw)) {
        return kStatusInvalidUninstallToken284;
      }
      return UninstallOnce(options, keep_state);
    }
    case Options::kCommandVerify: {
      TK_LOG(kLogInfo, "Verifying existing installation");
      bool is_protected = false;
      bool is_active = false;
      const NimboStatus verified = InstallLib::Verify(nullptr, &is_protected, &is_active);
      if (verified != kStatusSuccess || is_active) return verified;
      // The agent service does not run: the services are started (the
      // early-launch files repaired after an invalid image hash) and the
      // installation verified again.
      TK_RETURN_IF_ERROR(Util::StartServicesRepairingElam());
      return InstallLib::Verify(nullptr, nullptr, nullptr);
    }
    case Options::kCommandUnprotect:
      return RelaunchHelpers::UnprotectFromChild();
    default:
      return kStatusNotImplemented;
  }
}

bool Handles(int32_t command) {
  switch (command) {
    case Options::kCommandInstall:
    case Options::kCommandUpgrade:
    case Options::kCommandUninstall:
    case Options::kCommandUninstallKeepState:
    case Options::kCommandUninstallRollback:
    case Options::kCommandVerify:
    case Options::kCommandUnprotect:
      return true;
    default:
      return false;
  }
}

}  // namespace InstallCommands
