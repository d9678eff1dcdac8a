// InstallLib: what the install, upgrade, verify and uninstall commands share
// on the install tree: the look-ups in the
// install-file table (where a program file goes, whether the agent's program
// file is there), the driver service's name, the extraction of the program
// files from the resources zip, the freeing of their target paths (renaming
// a file that cannot be deleted to "<path>.0" .. "<path>.99") and the
// per-volume quarantine directories.
// Callers: the command-line flows on one thread (the artifacts directory
// getters are the install layout's). Thread-safety: the table rows are written only by
// ExtractInstallArtifacts, in the single-threaded command-line flows.
#pragma once

#include <string_view>
#include <vector>

#include "core/status.h"
#include "platform/install_layout.h"
#include "winemu/base/wstring.h"

namespace InstallLib {

// What is known about a path on disk.
enum class PathState { kAbsent, kPresent, kUnknown };
// A regular file, directory or link is present; the "not found" family of
// errors means absent; any other error unknown.
PathState GetPathState(const WString& path);
bool PathExists(const WString& path);

// Paths compared element by element, "\" and "/" alike, runs of separators
// as one, case significant.
bool SamePath(const WString& a, const WString& b);

// The full target path of the first host row whose target name is
// `target_name`; kStatusNotFound (the output untouched).
[[nodiscard]] NimboStatus FindInstalledFilePath(const WString& target_name, WString& path);
// FindInstalledFilePath of "tarnvik-endpoint.exe".
[[nodiscard]] NimboStatus GetEndpointBinaryPath(WString& path);
// False only when the agent's program file is known to be absent.
bool IsEndpointBinaryPresent();
// "TarnvikEndpointDriver".
std::u16string_view GetDriverServiceName();

// Fills the contents of every host row from the zip's one member of the
// row's name (in any folder). kStatusInstallationUnableToLocateTheProvidedFile
// (-215) without the zip, kStatusFailureDecompressingPayload (-74) for a
// missing member or unreadable zip, kStatusInstallationFileArchiveIsEitherMissingOr
// (-216) for a name found twice.
[[nodiscard]] NimboStatus ExtractInstallArtifacts(const WString& resources_zip);

// Frees every host row's target path (ResolveFileCollision), skipping the
// rows of "state\artifacts\" when artifacts are preserved, and otherwise
// removes the cached "global-artifacts" directory.
// kStatusInstallationUnableToRemoveExistingFileWith (-213) when a target
// cannot be freed.
[[nodiscard]] NimboStatus PrepareInstallTargets(bool preserve_artifacts);

// "<path>.0" to "<path>.99".
std::vector<WString> MakeCollisionNames(const WString& path);
// 0 when nothing is at `path`, it could be deleted, or it was renamed to the
// first collision name that is free (or could be freed);
// kStatusFailureRenamingFile after the last candidate.
[[nodiscard]] NimboStatus ResolveFileCollision(const WString& path);

// Gives a program image written by the installer the execute bit the host
// needs to start it; failures are logged.
void MarkProgramRunnable(const WString& path);

// The quarantine directory (QuarantineFolderName) at the root of every volume
// with a drive path, in the order the volumes are listed.
[[nodiscard]] NimboStatus GetQuarantineDirectories(std::vector<WString>& directories);

}  // namespace InstallLib
