// The install, upgrade, uninstall, verify and unprotect commands of the
// command line. The exit code is the negated status: 284 for a refused
// uninstall token (an install over a protected agent included), 260 for a
// resource that stays protected, 247, 231, 215, 216, 213, 74 from the
// installer. Runs on the command-line process's main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "install/installer/install_flow.h"
#include "install/services/install_host.h"
#include "service/entry/command_options.h"

namespace InstallCommands {

// The helper launcher of the program's installer host: the program
// through the child-process launcher, output captured, ended at its time
// limit.
[[nodiscard]] NimboStatus LaunchHelper(const WString& program, const WString& arguments,
                                       int64_t timeout_seconds, InstallLib::HelperRun& run);

// The program's installer host, which Run installs: helpers through
// LaunchHelper, the protected service prepared for its removal through
// Util::PrepareProtectedServiceForUninstall (protected_uninstall.h). Lives as
// long as the process.
std::shared_ptr<InstallLib::InstallHost> ProgramInstallHost();

// The command line checks tokens as the service does: with the key that
// the stored policy's signed section names (the vault is the endpoint's own
// store), installed as the policy verification key.
void LoadPolicyVerificationKey();

bool Handles(int32_t command);
[[nodiscard]] NimboStatus Run(const Options::CommandOptions& options);

}  // namespace InstallCommands
