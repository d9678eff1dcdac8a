#include "install/installer/install_flow.h"

#include <string>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "install/installer/install_files.h"
#include "install/installer/installer_internals.h"
#include "install/installer/protection_settings.h"
#include "install/installer/resource_protection.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"

namespace InstallLib {
namespace {

constexpr NimboStatus kStatusHelperUnknownArguments = kStatusInvalidInput;

NimboStatus Launch(const WString& program, const WString& arguments, int64_t timeout_seconds,
                   HelperRun& run) {
  return Host()->LaunchHelper(program, arguments, timeout_seconds, run);
}

// Lower-case hex SHA-256 of a file's bytes; empty when it cannot be read.
std::string FileSha256(const WString& path) {
  Buffer bytes;
  if (Vantrell::File::ReadWholeFile(path, bytes, false, 0x40000000) != kStatusSuccess) return {};
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  std::string hex;
  if (context == nullptr ||
      PlatformHash::Update(*context, bytes.Data(), static_cast<uint32_t>(bytes.Size())) !=
          kStatusSuccess ||
      PlatformHash::FinishAsHex(*context, hex) != kStatusSuccess) {
    return {};
  }
  for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 0x20 : c);
  return hex;
}

bool StillProtected() {
  bool found = false;
  return Util::FindTrustLabelledResources(found) == kStatusSuccess && found;
}

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

NimboStatus Install(const WString& resources_zip, const WString& initial_config_path,
                    bool protected_install, bool preserve_artifacts) {
  TK_LOG(kLogInfo, "Installing from %S", resources_zip.c_str());
  NimboStatus status = ExtractInstallArtifacts(resources_zip);
  if (status == kStatusSuccess) status = Util::CheckServicesAbsent();
  if (status == kStatusSuccess) status = PrepareInstallTargets(preserve_artifacts);
  if (status == kStatusSuccess) status = WriteInstallFiles(!preserve_artifacts);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  status = ApplyInitialConfiguration(initial_config_path);
  if (status == kStatusSuccess) {
    MigrateActionState();
    status = Util::InstallServices(protected_install);
    if (status == kStatusSuccess) {
      status = Util::StartServices();
      if (status == kStatusSuccess) return kStatusSuccess;
      // The rollback records a kept-state uninstall held went back under the
      // new service's key; they are the user's rollback points, and a start
      // that failed (an upgrade's, too) holds them again, with their
      // snapshots, for the next install.
      Util::UninstallOutcome outcome;
      (void)Util::UninstallServices(outcome, true);
      if (outcome.rebootRequired) {
        TK_LOG(kLogWarning, "System reboot required to finish uninstallation of services");
      }
    }
  }
  RemoveInstallation(false);
  TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus Uninstall(bool keep_state, std::vector<WString>* left) {
  Util::UninstallOutcome outcome;
  // The rollback records are state the user keeps, as the configuration.
  (void)Util::UninstallServices(outcome, keep_state);
  std::vector<WString> remaining;
  RemoveInstallation(keep_state, &remaining);
  if (StillProtected()) {
    TK_LOG(kLogWarning, "At least one resources was found to still be protected after Uninstall()");
    return TK_FAIL(kStatusAResourceIsUnexpectedlyProtected);
  }
  if (outcome.rebootRequired) TK_LOG(kLogWarning, "System reboot required to finish uninstall");
  if (left != nullptr) *left = remaining;
  if (!remaining.empty()) {
    for (const WString& path : remaining) {
      TK_LOG(kLogError, "Uninstall left behind: %ws", path.c_str());
    }
    return TK_FAIL(kStatusIOError);
  }
  return kStatusSuccess;
}

NimboStatus RunUpgradeHelper(const WString& program, const WString& arguments) {
  TK_LOG(kLogInfo, "Running [%S] [%S]", program.c_str(), arguments.c_str());
  if (program.empty()) return TK_FAIL(kStatusInvalidParameter);
  HelperRun run;
  const NimboStatus launched = Launch(program, arguments, kUpgradeHelperTimeoutSeconds, run);
  if (launched != kStatusSuccess) return TK_FAIL(launched);
  if (!run.started) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (!run.exitCodeKnown) return TK_FAIL(kStatusExternalFailure);
  if (run.exitCode == 0 && !run.timedOut) {
    TK_LOG(kLogInfo, "Upgrade helper succeeded with output %s", run.stdoutText.c_str());
    return kStatusSuccess;
  }
  TK_LOG(kLogError,
         "Upgrade helper process with arguments %S failed. Exit code: %d StdOut: %s StdErr: %s",
         arguments.c_str(), static_cast<int>(run.exitCode), run.stdoutText.c_str(),
         run.stderrText.c_str());
  // A helper its time limit ended has failed, whatever code it ended with.
  if (run.timedOut) return TK_FAIL(kStatusHelperProcessUsedByUpgradeExitedWith);
  // This host keeps the low 8 bits of an exit code: 284 arrives as 28.
  const uint32_t code = run.exitCode;
  if (code == 3) return kStatusHelperUnknownArguments;
  if (code == 284 || code == (284 & 0xFF)) return TK_FAIL(kStatusInvalidUninstallToken284);
  return TK_FAIL(kStatusHelperProcessUsedByUpgradeExitedWith);
}

WString PreviousCopyDirectory() {
  InitializeInstallConfiguration();
  return PlatformDir::JoinPath(StateDirectory, u"previous");
}

NimboStatus UninstallForUpgrade(UpgradeHelperRecord& record) {
  WString installed;
  if (FindInstalledFilePath(Util::kEndpointProgramName, installed) != kStatusSuccess) {
    return TK_FAIL(kStatusNotFound);
  }
  if (installed.empty()) return TK_FAIL(kStatusInvalidParameter);
  // The copy runs with administrator rights: it lies in a directory only
  // administrators may write, and it runs only while its bytes are those of
  // the installed program.
  const WString directory = PreviousCopyDirectory();
  (void)CreateProtectedDirectory(directory);
  const WString copy = PlatformDir::JoinPath(directory, Util::kEndpointProgramName);
  const std::string expected = FileSha256(installed);
  if (expected.empty() || Vantrell::File::CopyFile(installed, copy, true) != kStatusSuccess) {
    return TK_FAIL(kStatusFailedToCopyAFile);
  }
  record.copyPath = copy;
  PreviousInstallCopyPath = copy;
  MarkProgramRunnable(copy);
  if (FileSha256(copy) != expected) {
    TK_LOG(kLogError, "The copy of the installed program at '%S' does not match it; not run",
           copy.c_str());
    return TK_FAIL(kStatusFailedToCopyAFile);
  }
  NimboStatus status = RunUpgradeHelper(copy, u"uninstall --keepstate --log stdout");
  if (status == kStatusHelperUnknownArguments) {
    status = RunUpgradeHelper(copy, u"uninstall --rollback --log stdout");
    if (status == kStatusSuccess) record.oldSyntax = true;
  }
  return status;
}

NimboStatus Upgrade(const WString& resources_zip, bool protected_install, bool preserve_artifacts) {
  if (!protected_install) {
    bool launch_protected = false;
    if (Util::IsEndpointServiceLaunchProtected(launch_protected) == kStatusSuccess &&
        launch_protected) {
      TK_LOG(kLogInfo, "Disallowing upgrade from protected install to unprotected install");
      return TK_FAIL(kStatusCannotUpgradeFromProtectedToUnprotected);
    }
  }
  TK_LOG(kLogInfo, "Attempting uninstall with preserved state for upgrade");
  UpgradeHelperRecord record;
  NimboStatus result = UninstallForUpgrade(record);
  bool install = false;
  if (result == kStatusInvalidUninstallToken284) {
    TK_LOG(kLogError,
           "Previous installation remains protected against uninstall after UninstallForUpgrade()");
  } else if (result == kStatusAResourceIsUnexpectedlyProtected) {
    TK_LOG(kLogError, "A resource unexpectedly remains protected after UninstallForUpgrade()");
  } else if (result == kStatusSuccess) {
    install = true;
  } else if (!ValidateUninstallToken(std::string(), std::string()) && IsEndpointBinaryPresent()) {
    TK_LOG(kLogError, "Upgrade forbidded by Tamper Protection");
    result = TK_FAIL(kStatusInvalidUninstallToken284);
  } else {
    TK_LOG(kLogInfo, "Failed to uninistall with preserved state, attempting full uninstall");
    Util::UninstallOutcome outcome;
    (void)Util::UninstallServices(outcome);
    RemoveInstallation(false);
    if (StillProtected()) {
      TK_LOG(kLogWarning,
             "At least one resources was found to still be protected after Uninstall()");
      TK_LOG(kLogError,
             "A resource unexpectedly remains protected after full Uninstall with no persisted "
             "state");
      result = TK_FAIL(kStatusAResourceIsUnexpectedlyProtected);
    } else {
      if (outcome.rebootRequired) {
        TK_LOG(kLogWarning, "System reboot required to finish uninstall");
      }
      TK_LOG(kLogInfo, "Proceeding with install");
      install = true;
    }
  }
  if (install) result = Install(resources_zip, WString(), protected_install, preserve_artifacts);
  if (!record.copyPath.empty()) {
    if (record.oldSyntax) {
      const NimboStatus cleanup =
          RunUpgradeHelper(record.copyPath, u"uninstall --cleanup --log stdout");
      if (cleanup != kStatusSuccess) result = cleanup;
    }
    if (Vantrell::File::DeleteFile(record.copyPath) != kStatusSuccess) {
      TK_LOG(kLogWarning, "Removal of temporary copy of previous install located at '%S' failed.",
             record.copyPath.c_str());
    }
    (void)winemu::RemoveDirectoryW(PreviousCopyDirectory().c_str());
    PreviousInstallCopyPath.clear();
  }
  return result;
}

NimboStatus Verify(WString* installed_path, bool* service_protected, bool* service_active) {
  WString installed;
  if (FindInstalledFilePath(Util::kEndpointProgramName, installed) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to determine where endpoint installs to");
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (GetPathState(installed) != PathState::kPresent) {
    TK_LOG(kLogInfo, "Vodazere is not installed");
    return kStatusUndefinedError;
  }
  const WString arguments = u"version --log stdout";
  TK_LOG(kLogInfo, "Running [%S] [%S]", installed.c_str(), arguments.c_str());
  HelperRun run;
  if (Launch(installed, arguments, kVersionQueryTimeoutSeconds, run) != kStatusSuccess ||
      !run.started) {
    TK_LOG(kLogError, "Unable to start endpoint to check version");
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (!run.exitCodeKnown || run.exitCode != 0 || run.timedOut) {
    TK_LOG(kLogError, "'endpoint version' failed with exitcode: %d, stdout: [%s], stderr: [%s]",
           run.exitCodeKnown ? static_cast<int>(run.exitCode) : -1, run.stdoutText.c_str(),
           run.stderrText.c_str());
    return TK_FAIL(kStatusInvalidParameter);
  }
  const std::string found = Trimmed(run.stdoutText);
  const std::string expected = Environment::GetVersionDescription();
  if (found != expected) {
    TK_LOG(kLogNotice, "Installed endpoint is a different version; found: [%s], expected: [%s]",
           found.c_str(), expected.c_str());
    return TK_FAIL(kStatusInvalidParameter);
  }
  TK_LOG(kLogInfo, "Installed endpoint is expected version (%s)", expected.c_str());
  bool is_protected = false;
  bool is_active = false;
  if (Util::CheckEndpointServiceState(is_protected, is_active) != kStatusSuccess) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  if (installed_path != nullptr) *installed_path = installed;
  if (service_protected != nullptr) *service_protected = is_protected;
  if (service_active != nullptr) *service_active = is_active;
  return kStatusSuccess;
}

}  // namespace InstallLib
