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
#include "platform/security/service_protection.h"
#include "policy/apply/signed_policy.h"
#include "service/child/exec.h"
#include "service/child/self_relaunch.h"
#include "service/commands/local_commands.h"
#include "service/entry/command_line.h"
#include "service/entry/protected_uninstall.h"
#include "winemu/processes/processes.h"
#include "winemu/system/services/service_manager.h"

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

// The verify command's last step: the running service answers the health
// check; one that cannot be reached has the services started and is asked
// once more.
NimboStatus HealthCheckStartingServices() {
  TK_LOG(kLogInfo, "Vodazere health check");
  NimboStatus status = ServiceComms::SendHealthCheck();
  if (status != kStatusUnreachable) return status;
  TK_LOG(kLogInfo, "Attempting to start services");
  (void)Util::StartServices();
  status = ServiceComms::SendHealthCheck();
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to start endpoint services: %s", NimboStatusToString(status));
  }
  return status;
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
      if (status == kStatusAResourceIsUnexpectedlyProtected) {
        // As for the uninstall: a failed unprotect ends the upgrade with its
        // own status.
        const NimboStatus unprotected =
            RelaunchHelpers::RunUnprotectChild(std::string(), std::string(), options.logLevel);
        if (unprotected != kStatusSuccess) return unprotected;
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
      WString installed;
      bool is_protected = false;
      bool is_active = false;
      const NimboStatus verified = InstallLib::Verify(&installed, &is_protected, &is_active);
      if (is_protected && !is_active) {
        // A launch-protected service that does not run: the installed
        // program must start protected. An invalid image hash (577) is
        // mended by repairing the early-launch files and starting the
        // services.
        Logging::ClearThreadSystemStatus(winemu::GetCurrentThreadId());
        const NimboStatus startable = RelaunchHelpers::VerifyStartableAsPpl(installed);
        int found = 0;
        const uint32_t error = Logging::GetThreadSystemStatus(&found);
        if (startable != kStatusSuccess && found != 0 &&
            error == winemu::ERROR_INVALID_IMAGE_HASH &&
            Util::RepairElamFiles() == kStatusSuccess && Util::StartServices() == kStatusSuccess) {
          TK_RETURN_IF_ERROR(InstallLib::Verify(nullptr, nullptr, nullptr));
        } else if (verified != kStatusSuccess) {
          return verified;
        } else if (startable != kStatusSuccess) {
          return TK_FAIL(kStatusInvalidParameter);
        }
      } else if (verified != kStatusSuccess) {
        return verified;
      }
      return HealthCheckStartingServices();
    }
    case Options::kCommandUnprotect: {
      TK_LOG(kLogInfo, "Executing unprotect");
      std::string prepared = options.uninstallToken;
      std::string typed = options.uninstallTokenRaw;
      // The protected child gets its parent's token on standard input,
      // never on its command line; it is checked here again, so that no
      // process that could be started protected lifts tamper protection
      // without it.
      const bool is_protected = Service::IsProcessProtected();
      if (is_protected && typed.empty()) {
        typed = RelaunchHelpers::ReadHandedOverToken();
        prepared = typed.empty() ? std::string() : Options::PrepareUninstallToken(typed);
      }
      if (!InstallLib::ValidateUninstallToken(prepared, typed)) {
        return kStatusInvalidUninstallToken284;
      }
      if (is_protected) return RelaunchHelpers::UnprotectFromChild();
      return RelaunchHelpers::RunUnprotectChild(prepared, typed, options.logLevel);
    }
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
