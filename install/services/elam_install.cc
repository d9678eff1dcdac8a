#include "install/services/elam_install.h"

#include <cstdio>
#include <cstring>

#include "core/logging/logging.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/api_utils.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_set_information.h"
#include "winemu/processes/modules/resources.h"
#include "winemu/registry/registry.h"
#include "winemu/system/services/service_manager.h"

namespace Util {
namespace {

constexpr char16_t kEarlyLaunchKey[] = u"SYSTEM\\CurrentControlSet\\Control\\EarlyLaunch";
constexpr uint32_t kElamAccess = 0x10030;  // DELETE, SERVICE_START, SERVICE_STOP

uint32_t LastError() { return winemu::GetLastError(); }

// The installed early-launch driver path (the host's first row of that
// target name).
NimboStatus InstalledElamPath(WString& path) {
  InstallLib::InitializeInstallConfiguration();
  for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
    if ((file.architectures & InstallLib::HostArchitecture) != 0 &&
        file.targetName == kElamFileName && !file.targetPath.empty()) {
      path = file.targetPath;
      return kStatusSuccess;
    }
  }
  TK_LOG(kLogError, "Unable to find endpoint binary path.");
  return TK_FAIL(kStatusNotFound);
}

// The embedded image: its bytes, or the failing step's status.
NimboStatus EmbeddedImage(const uint8_t** data, uint32_t* size) {
  const winemu::HRSRC found =
      winemu::FindResourceW(nullptr, winemu::MAKEINTRESOURCEW(kElamResourceId), winemu::RT_RCDATA);
  if (found == nullptr) {
    TK_LOG(kLogError, "Failed to find ELAM resource while repairing files: 0x%08x", LastError());
    return TK_FAIL(kStatusErrorLocatingResource);
  }
  *size = winemu::SizeofResource(nullptr, found);
  if (*size == 0) {
    TK_LOG(kLogError, "Invalid ELAM resource size while repairing files: 0x%08x", LastError());
    return TK_FAIL(kStatusDataSizeIsIncorrect);
  }
  const winemu::HGLOBAL loaded = winemu::LoadResource(nullptr, found);
  if (loaded == nullptr) {
    TK_LOG(kLogError, "Failed to load ELAM resource while repairing files: 0x%08x", LastError());
    return TK_FAIL(kStatusLoadFailure);
  }
  *data = static_cast<const uint8_t*>(winemu::LockResource(loaded));
  if (*data == nullptr) {
    TK_LOG(kLogError, "Failed to lock ELAM resource while repairing files: 0x%08x", LastError());
    return TK_FAIL(kStatusErrorLockingResource);
  }
  return kStatusSuccess;
}

bool IsHandle(winemu::HANDLE file) {
  return file != nullptr && file != winemu::INVALID_HANDLE_VALUE;
}

}  // namespace

NimboStatus InstallElamCertificateFromFile(winemu::HANDLE file) {
  void* address = nullptr;
  const NimboStatus resolved = WinApi::GetProcAddressCached(
      WinApi::ProcAddressCache::Instance(), "Kernel32.dll", "InstallELAMCertificateInfo", &address);
  if (resolved != kStatusSuccess) return TK_FAIL(resolved);
  const auto install = reinterpret_cast<bool (*)(winemu::HANDLE)>(address);
  if (!install(file)) {
    const uint32_t error = LastError();
    TK_LOG(kLogError, "InstallELAMCertificateInfo() failed: 0x%08x", error);
    (void)Logging::SetThreadSystemStatus(error);
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

NimboStatus GetElamBackupFilePath(WString& path) {
  char16_t value[1024] = {};
  winemu::DWORD size = sizeof value - sizeof(char16_t);
  const winemu::LSTATUS read = winemu::RegGetValueW(
      winemu::HKEY_LOCAL_MACHINE, kEarlyLaunchKey, u"BackupPath",
      winemu::RRF_RT_REG_SZ | winemu::RRF_SUBKEY_WOW6464KEY, nullptr, value, &size);
  if (read != winemu::ERROR_SUCCESS) {
    const NimboStatus status = read == winemu::ERROR_FILE_NOT_FOUND
                                   ? kStatusNotFound
                                   : kStatusFailureInAnExternalSoftwareComponent;
    TK_LOG(kLogError, "Failed to retrieve EarlyLaunch BackupPath from registry with: %s",
           NimboStatusToString(status));
    return TK_FAIL(status);
  }
  const WString directory(value);
  const winemu::DWORD attributes = winemu::GetFileAttributesW(directory.c_str());
  if (attributes == winemu::INVALID_FILE_ATTRIBUTES ||
      (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    TK_LOG(kLogWarning, "EarlyLaunch BackupPath did not exist, attempting creation: %S",
           directory.c_str());
    NimboStatus status = kStatusSuccess;
    if (directory.empty()) {
      status = kStatusInvalidParameter;
    } else if (!winemu::CreateDirectoryW(directory.c_str(), nullptr)) {
      (void)Logging::SetThreadSystemStatus(LastError());
      status = kStatusFailureInAnExternalSoftwareComponent;
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to create EarlyLaunch BackupPath with: %s",
             NimboStatusToString(status));
      return TK_FAIL(status);
    }
  }
  path = directory + u"\\" + kElamFileName;
  return kStatusSuccess;
}

NimboStatus DropElamResourceToTempFile(winemu::HANDLE& file) {
  const winemu::HRSRC found =
      winemu::FindResourceW(nullptr, winemu::MAKEINTRESOURCEW(kElamResourceId), winemu::RT_RCDATA);
  if (found == nullptr) {
    TK_LOG(kLogError, "Failed to find ELAM resource: 0x%08x", LastError());
    return TK_FAIL(kStatusErrorLocatingResource);
  }
  const winemu::DWORD size = winemu::SizeofResource(nullptr, found);
  if (size == 0) {
    TK_LOG(kLogError, "Invalid ELAM resource size: 0x%08x", LastError());
    return TK_FAIL(kStatusDataSizeIsIncorrect);
  }
  char16_t directory[260] = {};
  if (winemu::GetTempPathW(260, directory) == 0) {
    TK_LOG(kLogError, "Unable to get tempory path: 0x%08x", LastError());
    return TK_FAIL(kStatusFailedToCreatingOrFindingTemporaryFile);
  }
  // As GetTempFileNameW names it for a given unique number: "Ela", the low
  // 16 bits of the number in hexadecimal, ".TMP"; no file is made.
  const uint32_t unique = static_cast<uint32_t>(winemu::GetSystemTimeAsFileTime()) & 0xFFFF;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", unique == 0 ? 1 : unique);
  WString name = directory;
  if (!name.empty() && name.back() != u'\\') name += u"\\";
  name += u"Ela" + WString(hex, hex + std::strlen(hex)) + u".TMP";
  const void* data = winemu::LockResource(winemu::LoadResource(nullptr, found));
  if (data == nullptr) {
    TK_LOG(kLogError, "Failed to lock ELAM resource: 0x%08x", LastError());
    return TK_FAIL(kStatusErrorLockingResource);
  }
  const winemu::HANDLE written =
      winemu::CreateFileW(name.c_str(), winemu::GENERIC_WRITE | winemu::DELETE, 0, nullptr,
                          winemu::CREATE_NEW, winemu::FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (!IsHandle(written)) {
    TK_LOG(kLogError, "Failed to create temporary ELAM file: 0x%08x", LastError());
    return TK_FAIL(kStatusErrorCreatingFile);
  }
  winemu::DWORD done = 0;
  const bool wrote = winemu::WriteFile(written, data, size, &done, nullptr);
  if (!wrote || done != size) {
    const uint32_t error = LastError();
    if (!wrote) {
      TK_LOG(kLogError, "Failed to write temporary ELAM file: 0x%08x", error);
    } else {
      TK_LOG(kLogError, "Wrote incorrect ELAM size: 0x%08x", error);
    }
    winemu::FILE_DISPOSITION_INFO disposition{true};
    (void)winemu::SetFileInformationByHandle(written, winemu::FileDispositionInfo, &disposition,
                                             sizeof disposition);
    winemu::CloseHandle(written);
    return TK_FAIL(wrote ? kStatusDataSizeIsIncorrect : kStatusFileWriteFailed);
  }
  winemu::CloseHandle(written);
  file = winemu::CreateFileW(name.c_str(), winemu::GENERIC_READ, 0, nullptr, winemu::OPEN_EXISTING,
                             winemu::FILE_FLAG_DELETE_ON_CLOSE | winemu::FILE_ATTRIBUTE_TEMPORARY,
                             nullptr);
  if (!IsHandle(file)) {
    const uint32_t error = LastError();
    (void)winemu::DeleteFileW(name.c_str());
    TK_LOG(kLogError, "Failed to open temporary ELAM file: 0x%08x", error);
    file = nullptr;
    return TK_FAIL(kStatusFailureToOpenFile);
  }
  return kStatusSuccess;
}

NimboStatus InstallEmbeddedElamCertificate() {
  winemu::HANDLE file = nullptr;
  NimboStatus status = DropElamResourceToTempFile(file);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to drop temporary ELAM file with: %s", NimboStatusToString(status));
  } else {
    status = InstallElamCertificateFromFile(file);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to install ELAM certificate from temporary file: %s",
             NimboStatusToString(status));
    }
  }
  if (IsHandle(file)) winemu::CloseHandle(file);
  return status;
}

NimboStatus ReplaceFileViaTemporary(const WString& target, const Buffer& contents) {
  const WString temporary = target + u".tmp";
  (void)winemu::DeleteFileW(temporary.c_str());
  NimboStatus status = kStatusSuccess;
  const winemu::HANDLE file =
      winemu::CreateFileW(temporary.c_str(), winemu::GENERIC_WRITE, 0, nullptr, winemu::CREATE_NEW,
                          winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsHandle(file)) {
    status = winemu::GetLastError() == winemu::ERROR_FILE_EXISTS ? kStatusAlreadyExists
                                                                 : kStatusFileWriteFailed;
  } else {
    winemu::DWORD done = 0;
    const bool wrote = winemu::WriteFile(
        file, contents.Data(), static_cast<winemu::DWORD>(contents.Size()), &done, nullptr);
    winemu::CloseHandle(file);
    if (!wrote || done != contents.Size()) status = kStatusIOError;
  }
  if (status != kStatusSuccess) {
    (void)winemu::DeleteFileW(temporary.c_str());
    TK_LOG(kLogError, "Failed to write temporary ELAM file %ws: %s", temporary.c_str(),
           NimboStatusToString(status));
    return TK_FAIL(status);
  }
  if (!winemu::MoveFileExW(temporary.c_str(), target.c_str(), winemu::MOVEFILE_REPLACE_EXISTING)) {
    status = kStatusFailureInAnExternalSoftwareComponent;
    (void)winemu::DeleteFileW(temporary.c_str());
    TK_LOG(kLogError, "Failed to move temporary ELAM file over %ws: %s", target.c_str(),
           NimboStatusToString(status));
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

NimboStatus RepairElamFiles() {
  WString installed;
  TK_RETURN_IF_ERROR(InstalledElamPath(installed));
  WString backup;
  TK_RETURN_IF_ERROR(GetElamBackupFilePath(backup));
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  TK_RETURN_IF_ERROR(EmbeddedImage(&data, &size));
  Buffer image;
  image.Assign(data, size);
  for (const WString& target : {installed, backup}) {
    if (ReplaceFileViaTemporary(target, image) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to restore ELAM file %ws", target.c_str());
    }
  }
  const NimboStatus status = InstallEmbeddedElamCertificate();
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to install repaired ELAM certificate for the current boot");
    return TK_FAIL(status);
  }
  TK_LOG(kLogNotice, "Installed ELAM certificate information for the current boot");
  return kStatusSuccess;
}

NimboStatus InstallElamDriverService(bool& created) {
  WString installed;
  TK_RETURN_IF_ERROR(InstalledElamPath(installed));
  const winemu::HANDLE file =
      winemu::CreateFileW(installed.c_str(), winemu::FILE_READ_DATA, winemu::FILE_SHARE_READ,
                          nullptr, winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsHandle(file)) return TK_FAIL(kStatusInvalidFile);
  const auto finish = [file](NimboStatus status) {
    winemu::CloseHandle(file);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    return status;
  };
  NimboStatus status = InstallElamCertificateFromFile(file);
  if (status != kStatusSuccess) return finish(status);
  WString backup;
  status = GetElamBackupFilePath(backup);
  if (status != kStatusSuccess) return finish(status);
  for (int attempt = 1; !winemu::CopyFileW(installed.c_str(), backup.c_str(), false); ++attempt) {
    const uint32_t error = LastError();
    if (error != winemu::ERROR_SHARING_VIOLATION || attempt == kElamCopyAttempts) {
      (void)Logging::SetThreadSystemStatus(error);
      return finish(kStatusFailedToCopyAFile);
    }
    TK_LOG(kLogDebug, "The ELAM backup %ws is held by another program; copying again",
           backup.c_str());
    winemu::Sleep(kElamCopyRetryMs);
  }
  Service::ServiceConfig config;
  config.serviceName = StringLib::Unicode(kElamServiceName);
  config.displayName = StringLib::Unicode(u"Tarnvik ELAM Driver");
  config.desiredAccess = kElamAccess;
  config.serviceType = winemu::SERVICE_KERNEL_DRIVER;
  config.startType = winemu::SERVICE_BOOT_START;
  config.errorControl = winemu::SERVICE_ERROR_NORMAL;
  config.binaryPath = StringLib::Unicode(installed);
  config.loadOrderGroup = StringLib::Unicode(u"Early-Launch");
  status = Service::CreateServiceFromConfig(config, false);
  if (status != kStatusSuccess) return finish(status);
  created = true;
  status =
      SetServiceDescription(kElamServiceName, u"Tarnvik Vodazere protection and monitoring driver");
  if (status != kStatusSuccess) {
    const NimboStatus deleted = Service::DeleteServiceByName(StringLib::Unicode(kElamServiceName));
    if (deleted != kStatusSuccess) {
      TK_LOG(kLogWarning, "Failed to Uninstall ELAM Driver service with: %s",
             NimboStatusToString(deleted));
    }
    return finish(status);
  }
  return finish(kStatusSuccess);
}

}  // namespace Util
