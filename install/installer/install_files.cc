#include "install/installer/install_files.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/string_lib.h"
#include "foundation/storage/vault_config.h"
#include "install/installer/installer_internals.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/files/yaml_file.h"
#include "platform/install_layout.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace InstallLib {
namespace {

constexpr const char* kActionKinds[] = {"get-file", "upload", "execute", "scan"};

bool IsHostRow(const InstallFile& file) {
  return HostArchitecture != kArchitectureNone && (file.architectures & HostArchitecture) != 0;
}

bool IsDirectory(const WString& path) {
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  return attributes != winemu::INVALID_FILE_ATTRIBUTES &&
         (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void RollBack() {
  for (const InstallFile& file : InstallFiles) {
    if (IsHostRow(file)) (void)Vantrell::File::DeleteFile(file.targetPath);
  }
}

// Write access, shared for reading, created when missing, written through;
// an existing file is cut to nothing.
NimboStatus OpenTruncated(const WString& path, Vantrell::File& file) {
  const winemu::HANDLE handle = winemu::CreateFileW(
      path.c_str(), winemu::GENERIC_WRITE, winemu::FILE_SHARE_READ, nullptr, winemu::CREATE_ALWAYS,
      winemu::FILE_ATTRIBUTE_NORMAL | winemu::FILE_FLAG_WRITE_THROUGH, nullptr);
  if (!winemu::IsValidHandleValue(handle)) return TK_FAIL(kStatusErrorCreatingFile);
  return file.Attach(handle);
}

}  // namespace

NimboStatus WriteInstallFiles(bool overwrite_artifacts) {
  InitializeInstallConfiguration();
  for (const WString* directory :
       {&InstallDirectory, &CacheDirectory, &StateDirectory, &StateArtifactsDirectory}) {
    TK_RETURN_IF_ERROR(CreateProtectedDirectory(*directory));
  }
  TK_RETURN_IF_ERROR(CreateProtectedDirectory(
      PlatformDir::JoinPath(StateArtifactsDirectory, u"global-artifacts")));
  TK_RETURN_IF_ERROR(CreateProtectedDirectory(ResourcesDirectory));

  WString artifacts;
  if (!overwrite_artifacts)
    artifacts = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\state\\artifacts\\");
  bool wrote = false;
  for (const InstallFile& row : InstallFiles) {
    if (!IsHostRow(row)) continue;
    if (!overwrite_artifacts && SamePath(row.targetDirectory, artifacts)) continue;
    if (PathExists(row.targetPath)) {
      TK_LOG(kLogInfo, "File already exists: %ws", row.targetPath.c_str());
    }
    Vantrell::File file;
    if (OpenTruncated(row.targetPath, file) != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to create file: %ws", row.targetPath.c_str());
      if (wrote) RollBack();
      return TK_FAIL(kStatusErrorCreatingFile);
    }
    const size_t size = row.contents != nullptr ? row.contents->size() : 0;
    if (size > 0) {
      const int64_t written = file.Write(row.contents->data(), size);
      if (written != static_cast<int64_t>(size)) {
        TK_LOG(kLogError, "Failure writing file: %ws", row.targetPath.c_str());
        file.Close();
        RollBack();
        return TK_FAIL(kStatusIOError);
      }
    }
    if (!file.IsOpen() || !winemu::FlushFileBuffers(file.handle)) {
      const NimboStatus status =
          file.IsOpen() ? kStatusFailureToFlushFile : kStatusInvalidOrUnpermittedStateEncountered;
      TK_TRACE_SET(status);
      TK_LOG(kLogError, "Failure flushing file: %ws", row.targetPath.c_str());
      file.Close();
      RollBack();
      return status;
    }
    wrote = true;
    TK_LOG(kLogInfo, "Wrote installation file: %ws", row.targetPath.c_str());
    file.Close();
    if (row.targetName.size() > 4 &&
        row.targetName.compare(row.targetName.size() - 4, 4, u".exe") == 0) {
      MarkProgramRunnable(row.targetPath);
    }
  }
  return kStatusSuccess;
}

void RemoveInstallation(bool keep_state, std::vector<WString>* left) {
  InitializeInstallConfiguration();
  std::vector<WString> remaining;
  for (int pass = 0; pass < kRemovalPasses; ++pass) {
    remaining.clear();
    for (const InstallFile& row : InstallFiles) {
      if (!IsHostRow(row) || row.isEarlyLaunchDriver || !PathExists(row.targetPath)) continue;
      if (Vantrell::File::DeleteFile(row.targetPath) != kStatusSuccess) {
        remaining.push_back(row.targetPath);
      }
    }
    if (remaining.empty()) break;
    if (pass + 1 < kRemovalPasses) winemu::Sleep(kRemovalPassPauseMs);
  }
  for (const WString& path : remaining) {
    TK_LOG(kLogError, "Unable to remove installed file: %ws", path.c_str());
  }

  if (IsDirectory(CacheDirectory)) {
    const NimboStatus status = PlatformFile::RemovePath(CacheDirectory);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  } else {
    TK_LOG(kLogTrace, "No cache directory to remove: %ws", CacheDirectory.c_str());
  }

  if (!keep_state) {
    if (!remaining.empty()) {
      (void)PlatformFile::RemovePath(PlatformDir::JoinPath(StateDirectory, kResponseActionsFolder));
      if (!IsDirectory(StateDirectory)) (void)CreateProtectedDirectory(StateDirectory);
      (void)PlatformFile::RemovePath(PlatformDir::JoinPath(StateDirectory, kActionsStateFolder));
    } else if (IsDirectory(StateDirectory)) {
      const NimboStatus status = PlatformFile::RemovePath(StateDirectory);
      if (status != kStatusSuccess) TK_TRACE_SET(status);
    }
    std::vector<WString> quarantine;
    if (GetQuarantineDirectories(quarantine) == kStatusSuccess) {
      for (const WString& directory : quarantine) {
        if (PathExists(directory)) (void)PlatformFile::RemovePath(directory);
      }
    }
  }

  for (const WString* directory : {&InstallDirectory, &RootDirectory}) {
    if (directory->empty() || !IsDirectory(*directory)) continue;
    if (!winemu::RemoveDirectoryW(directory->c_str())) {
      TK_LOG(kLogTrace, "Directory not removed (not empty or in use): %ws", directory->c_str());
    }
  }
  if (left != nullptr) {
    *left = remaining;
    if (!keep_state && IsDirectory(InstallDirectory)) left->push_back(InstallDirectory);
  }
}

NimboStatus ApplyInitialConfiguration(const WString& initial_config_path) {
  if (initial_config_path.empty()) return kStatusSuccess;
  Buffer json;
  TK_RETURN_IF_ERROR(YamlLib::FileToJson(initial_config_path, json));
  TK_RETURN_IF_ERROR(VaultConfig::StoreConfig(json.Text(), json.Size()));
  return kStatusSuccess;
}

void MigrateActionState() {
  const WString state = GetStateDirectory();
  const WString target_root = PlatformDir::JoinPath(state, kActionsStateFolder);
  for (const char* kind : kActionKinds) {
    if (!IsDirectory(state)) {
      const NimboStatus status = CreateProtectedDirectory(state);
      if (status != kStatusSuccess) TK_TRACE_SET(status);
    }
    const WString old_path = PlatformDir::JoinPath(state, StringLib::ToWide(kind));
    if (!PathExists(old_path)) continue;
    if (!IsDirectory(target_root) && !winemu::CreateDirectoryW(target_root.c_str(), nullptr) &&
        !IsDirectory(target_root)) {
      TK_LOG(kLogInfo, "Cannot migrate '%s' state, error: cannot create actions state dir %08x",
             kind, static_cast<unsigned>(winemu::GetLastError()));
      continue;
    }
    const NimboStatus moved = Vantrell::File::MoveFile(
        old_path, PlatformDir::JoinPath(target_root, StringLib::ToWide(kind)), 0);
    if (moved != kStatusSuccess) {
      TK_TRACE_SET(moved);
      TK_LOG(kLogInfo, "Cannot migrate '%s' state, error: %s", kind, NimboStatusToString(moved));
    }
  }
}

}  // namespace InstallLib
