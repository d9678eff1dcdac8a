// InstallLib: the install, uninstall, upgrade and verify commands.
// Install: the program files from the resources zip, the initial
// configuration into the vault, the action state of an older install
// migrated, the three services registered and started; a failure after the
// files were written takes away what this run wrote and registered; the
// rollback records (and their snapshots) stay held for the next install.
// Uninstall: the services, the program files and (unless kept) the state;
// it fails when a resource stays protected or a file stays behind.
// Upgrade: the installed program is copied into the protected cache tree,
// checked, and run there as "uninstall --keepstate" (older versions:
// "--rollback", later "--cleanup"); when that fails for another reason than
// tamper protection the agent is removed whole; then the ordinary install.
// Verify: the installed program's version and the agent service's state.
// Callers: the command-line dispatcher, on its main thread.
// Thread-safety: none; one command at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "install/services/install_host.h"
#include "winemu/base/wstring.h"

namespace InstallLib {

[[nodiscard]] NimboStatus Install(const WString& resources_zip, const WString& initial_config_path,
                                  bool protected_install, bool preserve_artifacts);

// 0; kStatusAResourceIsUnexpectedlyProtected (-260) when a resource is still
// protected; kStatusIOError when files stay behind (they are logged and, when
// `left` is given, handed out).
[[nodiscard]] NimboStatus Uninstall(bool keep_state, std::vector<WString>* left = nullptr);

// Helpers (the upgrade's uninstall of the installed version, the version
// query of verify) run through the installed host (install_host.h); with
// none installed, no helper can start.
inline constexpr int64_t kUpgradeHelperTimeoutSeconds = 600;
inline constexpr int64_t kVersionQueryTimeoutSeconds = 120;

// 0 for exit code 0; -3 for 3 (the installed version does not know the
// arguments), -284 for 284 (28 where the host keeps 8 bits of it),
// kStatusHelperProcessUsedByUpgradeExitedWith
// (-231) for any other exit code and for a helper ended by its time limit.
[[nodiscard]] NimboStatus RunUpgradeHelper(const WString& program, const WString& arguments);

struct UpgradeHelperRecord {
  WString copyPath;        // the checked copy of the installed program
  bool oldSyntax = false;  // taken apart with "--rollback": "--cleanup" follows
};
// The directory the installed program is copied into before it runs
// ("previous" in the cache tree, protected).
WString PreviousCopyDirectory();
[[nodiscard]] NimboStatus UninstallForUpgrade(UpgradeHelperRecord& record);

[[nodiscard]] NimboStatus Upgrade(const WString& resources_zip, bool protected_install,
                                  bool preserve_artifacts);

// 0 when the installed program answers this program's version and the
// agent service's state could be read; -1 when nothing is installed; -2
// otherwise. The outputs are set only on success.
[[nodiscard]] NimboStatus Verify(WString* installed_path, bool* service_protected,
                                 bool* service_active);

}  // namespace InstallLib
