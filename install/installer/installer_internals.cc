#include "install/installer/installer_internals.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "foundation/compression/compress_lib.h"
#include "install/services/service_settings.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "platform/volume/volume_list.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace InstallLib {
namespace {

constexpr winemu::DWORD kErrorNetnameDeleted = 64;
constexpr char16_t kEndpointProgram[] = u"tarnvik-endpoint.exe";
constexpr char16_t kStateArtifactsText[] = u"%ProgramFiles%\\Tarnvik\\Vodazere\\state\\artifacts\\";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::vector<WString> Elements(const WString& path) {
  std::vector<WString> out;
  WString name;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (!name.empty()) out.push_back(name);
      name.clear();
    } else {
      name.push_back(path[i]);
    }
  }
  return out;
}

bool IsHostRow(const InstallFile& file) {
  return HostArchitecture != kArchitectureNone && (file.architectures & HostArchitecture) != 0;
}

}  // namespace

PathState GetPathState(const WString& path) {
  if (path.empty()) return PathState::kAbsent;
  if (winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    return PathState::kPresent;
  }
  switch (winemu::GetLastError()) {
    case winemu::ERROR_FILE_NOT_FOUND:
    case winemu::ERROR_PATH_NOT_FOUND:
    case winemu::ERROR_BAD_NETPATH:
    case kErrorNetnameDeleted:
    case winemu::ERROR_INVALID_NAME:
    case winemu::ERROR_BAD_PATHNAME:
    case winemu::ERROR_DIRECTORY:
      return PathState::kAbsent;
    default:
      return PathState::kUnknown;
  }
}

bool PathExists(const WString& path) { return GetPathState(path) == PathState::kPresent; }

bool SamePath(const WString& a, const WString& b) { return Elements(a) == Elements(b); }

NimboStatus FindInstalledFilePath(const WString& target_name, WString& path) {
  InitializeInstallConfiguration();
  for (const InstallFile& file : InstallFiles) {
    if (!IsHostRow(file) || !SamePath(file.targetName, target_name)) continue;
    path = file.targetPath;
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "Unable to find endpoint binary path.");
  return TK_FAIL(kStatusNotFound);
}

NimboStatus GetEndpointBinaryPath(WString& path) {
  return FindInstalledFilePath(kEndpointProgram, path);
}

bool IsEndpointBinaryPresent() {
  WString path;
  if (GetEndpointBinaryPath(path) != kStatusSuccess) return true;
  if (winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) return true;
  const winemu::DWORD error = winemu::GetLastError();
  return error != winemu::ERROR_FILE_NOT_FOUND && error != winemu::ERROR_PATH_NOT_FOUND;
}

std::u16string_view GetDriverServiceName() { return Util::kDriverServiceName; }

NimboStatus ExtractInstallArtifacts(const WString& resources_zip) {
  InitializeInstallConfiguration();
  TK_LOG(kLogInfo, "Extracting installation artifacts");
  if (!PathExists(resources_zip)) return TK_FAIL(kStatusInstallationUnableToLocateTheProvidedFile);
  for (InstallFile& file : InstallFiles) {
    if (!IsHostRow(file)) continue;
    std::vector<std::shared_ptr<Buffer>> members;
    const NimboStatus read =
        CompressLib::ExtractEntriesFromFile(resources_zip, file.sourceName, members);
    // Members in any folder count; an unreadable zip counts as missing.
    std::vector<std::shared_ptr<Buffer>> exact;
    if (read == kStatusSuccess) exact = std::move(members);
    if (exact.empty()) {
      TK_LOG(kLogError, "Unable to locate %S in install zip", file.sourceName.c_str());
      return TK_FAIL(kStatusFailureDecompressingPayload);
    }
    if (exact.size() > 1) {
      TK_LOG(kLogError, "Multiple files named %S found in install zip", file.sourceName.c_str());
      return TK_FAIL(kStatusInstallationFileArchiveIsEitherMissingOr);
    }
    file.contents = std::make_shared<std::vector<uint8_t>>(exact[0]->Data(),
                                                           exact[0]->Data() + exact[0]->Size());
    file.targetPath = PlatformDir::JoinPath(file.targetDirectory, file.targetName);
  }
  return kStatusSuccess;
}

std::vector<WString> MakeCollisionNames(const WString& path) {
  std::vector<WString> names;
  names.reserve(100);
  for (int i = 0; i < 100; ++i) names.push_back(path + u"." + StringLib::ToWide(std::to_string(i)));
  return names;
}

NimboStatus ResolveFileCollision(const WString& path) {
  if (GetPathState(path) != PathState::kPresent) return kStatusSuccess;
  if (Vantrell::File::DeleteFile(path) == kStatusSuccess) return kStatusSuccess;
  for (const WString& candidate : MakeCollisionNames(path)) {
    TK_LOG(kLogDebug, "Attempting to resolve file collision on %ws with %ws", path.c_str(),
           candidate.c_str());
    if (GetPathState(candidate) == PathState::kAbsent ||
        Vantrell::File::DeleteFile(candidate) == kStatusSuccess) {
      if (Vantrell::File::MoveFile(path, candidate, 0) == kStatusSuccess) {
        TK_LOG(kLogDebug, "Existing file %ws renamed to %ws", path.c_str(), candidate.c_str());
        return kStatusSuccess;
      }
      TK_LOG(kLogDebug, "Failed to move %ws to %ws", path.c_str(), candidate.c_str());
      continue;
    }
    TK_LOG(kLogDebug, "Path %ws exists and could not be removed", candidate.c_str());
  }
  return TK_FAIL(kStatusFailureRenamingFile);
}

NimboStatus PrepareInstallTargets(bool preserve_artifacts) {
  InitializeInstallConfiguration();
  const WString artifacts = ExpandPath(kStateArtifactsText);
  for (const InstallFile& file : InstallFiles) {
    if (!IsHostRow(file)) continue;
    if (preserve_artifacts && SamePath(file.targetDirectory, artifacts)) continue;
    if (GetPathState(file.targetPath) != PathState::kPresent) continue;
    if (ResolveFileCollision(file.targetPath) != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to overwrite %ws during installation.", file.targetPath.c_str());
      return TK_FAIL(kStatusInstallationUnableToRemoveExistingFileWith);
    }
  }
  if (!preserve_artifacts) {
    const WString global = PlatformDir::JoinPath(StateArtifactsDirectory, u"global-artifacts");
    if (GetPathState(global) == PathState::kPresent &&
        PlatformFile::RemovePath(global) != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to clean previously cached global artifacts");
    }
  }
  return kStatusSuccess;
}

void MarkProgramRunnable(const WString& path) {
  std::string linux_path;
  std::error_code ec;
  if (winemu::DosPathToLinux(path, &linux_path)) {
    std::filesystem::permissions(
        linux_path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
        std::filesystem::perm_options::add, ec);
  }
  if (ec || linux_path.empty()) TK_LOG(kLogWarning, "Unable to mark %ws runnable", path.c_str());
}

NimboStatus GetQuarantineDirectories(std::vector<WString>& directories) {
  InitializeInstallConfiguration();
  directories.clear();
  std::vector<VolumeRecord> volumes;
  const NimboStatus status = SystemLib::EnumerateDosDeviceMappings(&volumes);
  if (status != kStatusSuccess) return TK_FAIL(status);
  for (const VolumeRecord& volume : volumes) {
    if (volume.mountPath.empty()) continue;
    WString root = StringLib::ToWide(volume.mountPath);
    const bool bare_drive = root.size() == 2 && root[1] == u':';
    if (!bare_drive && !IsSeparator(root.back())) root += u"\\";
    directories.push_back(root + QuarantineFolderName);
  }
  return kStatusSuccess;
}

}  // namespace InstallLib
