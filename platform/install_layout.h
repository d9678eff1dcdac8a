// InstallLib: where the agent lives on disk and how its directories come
// into existence. It holds the host architecture that selects the
// per-architecture files of the install package, the directory tree under
// %ProgramFiles%\Tarnvik\ (root, install, cache, state and their fixed
// subdirectories), the table of every file the installer places, and the
// accessors the rest of the system calls for its directories. Directories
// made through CreateProtectedDirectory (the cache and state trees among
// them) receive the product's protected descriptor (SYSTEM, Administrators,
// TrustedInstaller and the creator owner only; on Linux root-owned, mode
// 0700), except the maker folder and the install directory, which keep the
// security inherited from %ProgramFiles%.
//
// Callers: the process entry, the installer and artifacts installer, the
// vault (state directory), the file caches (cache directory), quarantine and
// the response actions (per-action and response-actions directories).
//
// Thread-safety: InitializeInstallConfiguration runs once while the process
// starts (a static initializer of this unit calls it; every accessor makes
// sure it ran), before any feature thread exists; afterwards the values are
// read-only and every accessor may be called from any thread. The one
// exception is OverrideStateDirectory, which tests call before they start
// any thread that reads the layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace InstallLib {

// Bit set of the architectures a file of the install package applies to.
using ArchitectureMask = uint32_t;
inline constexpr ArchitectureMask kArchitectureNone = 0;
inline constexpr ArchitectureMask kArchitectureX86 = 1;
inline constexpr ArchitectureMask kArchitectureX64 = 2;
inline constexpr ArchitectureMask kArchitectureArm64 = 4;
inline constexpr ArchitectureMask kArchitectureAll = 7;

// The architecture name this build was made for ("arm64" for the ARM64
// target; the Linux builds name their own machine: "arm64" on aarch64,
// "x64" on x86-64).
const char* BuildArchitectureName();

// One row of the install file table.
struct InstallFile {
  WString sourceName;       // name inside the install package
  WString targetDirectory;  // destination directory (expanded for the host's rows)
  WString targetName;       // file name at the destination
  WString targetPath;       // full destination path; empty for other architectures
  std::shared_ptr<std::vector<uint8_t>> contents;  // filled by the installer
  ArchitectureMask architectures = kArchitectureNone;
  bool isEarlyLaunchDriver = false;
};

// The number of rows of InstallFiles; always walked in table order.
inline constexpr size_t kInstallFileCount = 31;

// The layout values. Every directory value ends in a backslash. Set by
// InitializeInstallConfiguration; read-only afterwards.
extern ArchitectureMask HostArchitecture;
extern WString RootDirectory;            // %ProgramFiles%\Tarnvik\ (inherited security)
extern WString InstallDirectory;         // ...\Tarnvik\Vodazere\ (inherited security)
extern WString CacheDirectory;           // ...\Vodazere\cache\ (protected)
extern WString StateDirectory;           // ...\Vodazere\state\ (protected)
extern WString StateArtifactsDirectory;  // ...\Vodazere\state\artifacts\ (protected)
extern WString CacheArtifactsDirectory;  // ...\Vodazere\cache\artifacts\ (protected)
extern WString QuarantineFolderName;     // ".viraruvurur": a name, not a path
extern WString ResourcesDirectory;  // ...\Vodazere\cache\resources\ (protected, everyone reads)
extern WString PreviousInstallCopyPath;  // empty until the upgrade logic sets it
extern std::vector<InstallFile> InstallFiles;

// The fixed subdirectory names below the state directory.
inline constexpr char16_t kActionsStateFolder[] = u"actions_state";
inline constexpr char16_t kResponseActionsFolder[] = u"response_actions";
inline constexpr char16_t kVaultFolder[] = u"vault";

// Computes the host architecture, every layout value and the file table
// (see the .cc for the order). Runs once; later calls do nothing.
void InitializeInstallConfiguration();

// Expands %NAME% references; on failure logs at level 6 and returns what the
// expansion produced (empty when it produced nothing).
WString ExpandPath(WString text);

// CacheDirectory / StateDirectory, made with CreateProtectedDirectory first
// when they do not exist (or their status cannot be read); a creation
// failure is only traced: the path is returned in every case.
WString GetCacheDirectory();
WString GetStateDirectory();
// StateDirectory and CacheDirectory without touching the disk.
WString GetStateDirectoryPath();
WString GetCacheDirectoryPath();
WString GetQuarantineFolderName();
// StateArtifactsDirectory / CacheArtifactsDirectory, made with
// CreateProtectedDirectory first when they do not exist (or their state
// cannot be read); empty, the failure traced, when that creation fails.
// The artifact manifests and the diagnostics bundle take them from here.
WString GetStateArtifactsDirectory();
WString GetCacheArtifactsDirectory();

// Creates every missing directory of `path` (environment references
// expanded, repeated separators folded, no trailing separator): the root
// and install directories with inherited security, every other one with the
// protected descriptor; then, unless the target is RootDirectory, gives the
// target the protected DACL with an explicit SYSTEM entry
// (PlatformFile::GrantSystemFullAccess), readable by everyone exactly when
// the target is ResourcesDirectory. This last step runs also when the
// target existed already.
// Returns 0; kStatusInstallationUnableToCreateRequiredDirectoriesTo when a directory cannot be
// created (also when a non-directory stands in the way) or its permissions cannot be set; the
// status of PlatformFile::CreateProtectedSecurityDescriptor when the
// descriptor cannot be built. Takes no lock: two callers creating the same
// tree at once may make the slower one fail with
// kStatusInstallationUnableToCreateRequiredDirectoriesTo.
[[nodiscard]] NimboStatus CreateProtectedDirectory(const WString& path);

// StateDirectory\actions_state\<action_name>, every missing element created
// with ordinary inherited security. When the creation fails, logs "Cannot
// make '%s' state directory %08x" and waits on GlobalStop for up to 120 s
// (skipped when a stop or wake is pending), then tries again, until it
// succeeds or a stop is requested; the path is returned in every case.
WString GetActionStateDirectory(std::string_view action_name);

// StateDirectory\response_actions. With `create` and the directory absent,
// creates it and opens it to unprotected processes
// (UnprotectResponseActionsDirectory); when that fails the failure is
// logged and the (empty) directory removed. The path is returned in every
// case.
WString GetResponseActionsDirectory(bool create);

// Makes sure the response-actions directory exists (kStatusIOError when it cannot be
// made) and, when this process runs protected (Service::IsProcessProtected),
// replaces its process trust label by the permissive one (mask 0x1F01FF).
// kStatusNotFound when the directory carries no trust label; the failure status of the
// label read or write otherwise.
[[nodiscard]] NimboStatus UnprotectResponseActionsDirectory();

// Replaces StateDirectory (a backslash is appended when missing). Seam only
// tests drive, before any thread reads the layout: they keep their state in
// a directory of their own.
void OverrideStateDirectory(const WString& path);

}  // namespace InstallLib
