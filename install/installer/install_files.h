// InstallLib: the file side of install and uninstall, and the two install
// steps that carry data over from what was there before: writing the
// program files of the host's rows (rolled back whole when one fails),
// removing an installation (program files, the cache tree and, unless the
// state is kept, the state tree and the quarantine directories), storing the
// initial configuration (YAML) in the vault, and moving the response-action
// state of an older install into "actions_state".
// Callers: the install, upgrade and uninstall flows, on one thread.
// Thread-safety: none of its own; the table rows are only read.
#pragma once

#include <functional>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace InstallLib {

// Creates the install tree's directories and writes every host row's
// extracted contents to its target, replacing what was there (an existing
// file is truncated first, so no tail of an older, longer file stays).
// Rows of "state\artifacts\" are skipped unless `overwrite_artifacts`.
// kStatusErrorCreatingFile (-75) when a target cannot be opened,
// kStatusIOError (-12) for a short write, kStatusFailureToFlushFile (-291)
// when the flush fails; after a failure every host row's target is deleted
// (after a failed open only when this call wrote a file already).
[[nodiscard]] NimboStatus WriteInstallFiles(bool overwrite_artifacts);

// The removal passes wait this long between them (a test may shorten it);
// at most kRemovalPasses passes.
inline constexpr int kRemovalPasses = 100;
inline constexpr uint32_t kRemovalPassPauseMs = 1000;

// Removes the program files (not the early-launch driver's), retrying what
// cannot be deleted for up to 100 passes, the cache tree and, without
// `keep_state`, the state tree (only its response-action directories when a
// program file is left), the quarantine directories and the empty install
// and maker directories. The paths still there afterwards (program files
// that could not be deleted, and the install directory when it had to be
// removed but could not) go to *left when given.
void RemoveInstallation(bool keep_state, std::vector<WString>* left = nullptr);

// Reads the YAML file, converts it to JSON and stores it as the endpoint
// configuration. 0 for an empty path (nothing changes); the read,
// conversion or store status.
[[nodiscard]] NimboStatus ApplyInitialConfiguration(const WString& initial_config_path);

// Moves "get-file", "upload", "execute" and "scan" from the state directory
// into its "actions_state" directory; failures are logged, never returned.
void MigrateActionState();

}  // namespace InstallLib
