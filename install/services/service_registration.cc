#include "install/services/service_registration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "install/services/elam_install.h"
#include "install/services/install_host.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/service_manager.h"
#include "platform/security/service_protection.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_set_information.h"
#include "winemu/files/paths/find_files.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"
#include "winemu/system/services/service_manager.h"
#include "winemu/wmi/com.h"

namespace Util {
namespace {

constexpr uint32_t kDriverAccess = 0x10030;  // DELETE, SERVICE_START, SERVICE_STOP
constexpr uint32_t kEndpointStopSeconds = 120;
constexpr uint32_t kDriverStopSeconds = 30;
constexpr int kStateQueries = 11;
constexpr uint32_t kStateQueryPauseMs = 500;
constexpr uint32_t kAuthenticatedUsersAccess = 0xA0000000;  // GENERIC_READ | GENERIC_EXECUTE
constexpr char16_t kImageOptionsKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr char16_t kErrorReportingKey[] = u"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting";
constexpr char16_t kEndpointServiceKey[] = u"SYSTEM\\CurrentControlSet\\services\\TarnvikEndpoint";

// The rollback snapshot records of the agent service: below its key, one key
// per volume under "Rollback", each record a REG_BINARY value
// "Snapshot<index>" of 60 bytes whose first 4 bytes are zero, the snapshot id
// at offset 4.
constexpr char16_t kRollbackRecordsKey[] =
    u"SYSTEM\\CurrentControlSet\\services\\TarnvikEndpoint\\Rollback";
// Where a kept-state uninstall (an upgrade's) holds the records while no
// agent service, whose key holds them, exists: they are the user's rollback
// points, and the next install puts them back under the new service's key.
constexpr char16_t kKeptRollbackRecordsKey[] = u"SOFTWARE\\Tarnvik\\Endpoint\\KeptRollback";
constexpr char16_t kRecordPrefix[] = u"Snapshot";
constexpr winemu::DWORD kRecordSize = 60;

struct RollbackRecord {
  WString volume;  // the per-volume key's name
  WString name;    // "Snapshot<index>"
  std::array<uint8_t, kRecordSize> data{};
};

// The records below `path` (HKEY_LOCAL_MACHINE); values of another type,
// size or name, and records whose first 4 bytes are not zero, are no
// records.
std::vector<RollbackRecord> ReadRollbackRecords(const char16_t* path) {
  std::vector<RollbackRecord> records;
  winemu::HKEY rollback = nullptr;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, path, 0,
                            winemu::KEY_READ | winemu::KEY_WOW64_64KEY,
                            &rollback) != winemu::ERROR_SUCCESS) {
    return records;
  }
  for (winemu::DWORD index = 0;; ++index) {
    char16_t volume_name[256];
    winemu::DWORD volume_length = 256;
    const winemu::LSTATUS listed = winemu::RegEnumKeyExW(
        rollback, index, volume_name, &volume_length, nullptr, nullptr, nullptr, nullptr);
    if (listed == winemu::ERROR_NO_MORE_ITEMS) break;
    winemu::HKEY volume = nullptr;
    if (listed != winemu::ERROR_SUCCESS ||
        winemu::RegOpenKeyExW(rollback, volume_name, 0, winemu::KEY_READ | winemu::KEY_WOW64_64KEY,
                              &volume) != winemu::ERROR_SUCCESS) {
      continue;
    }
    for (winemu::DWORD value = 0;; ++value) {
      char16_t name[256];
      winemu::DWORD name_length = 256;
      winemu::DWORD type = 0;
      RollbackRecord record;
      winemu::DWORD size = kRecordSize;
      const winemu::LSTATUS read = winemu::RegEnumValueW(volume, value, name, &name_length, nullptr,
                                                         &type, record.data.data(), &size);
      if (read == winemu::ERROR_NO_MORE_ITEMS) break;
      if (read != winemu::ERROR_SUCCESS || type != winemu::REG_BINARY || size != kRecordSize ||
          WString(name, name_length).rfind(kRecordPrefix, 0) != 0) {
        continue;
      }
      uint32_t reserved = 0;
      std::memcpy(&reserved, record.data.data(), sizeof reserved);
      if (reserved != 0) continue;
      record.volume.assign(volume_name, volume_length);
      record.name.assign(name, name_length);
      records.push_back(std::move(record));
    }
    winemu::RegCloseKey(volume);
  }
  winemu::RegCloseKey(rollback);
  return records;
}

// Writes the records below `path`, each under its volume's key; false when
// one could not be written.
bool WriteRollbackRecords(const char16_t* path, const std::vector<RollbackRecord>& records) {
  bool written = true;
  for (const RollbackRecord& record : records) {
    const WString key_path = WString(path) + u"\\" + record.volume;
    winemu::HKEY volume = nullptr;
    if (winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr,
                                winemu::REG_OPTION_NON_VOLATILE,
                                winemu::KEY_SET_VALUE | winemu::KEY_WOW64_64KEY, nullptr, &volume,
                                nullptr) != winemu::ERROR_SUCCESS) {
      written = false;
      continue;
    }
    if (winemu::RegSetValueExW(volume, record.name.c_str(), 0, winemu::REG_BINARY,
                               record.data.data(), kRecordSize) != winemu::ERROR_SUCCESS) {
      written = false;
    }
    winemu::RegCloseKey(volume);
  }
  return written;
}

// The snapshots the records name. The records go with the service's key;
// the snapshots (whole copies of a volume) would outlive them with nothing
// left to name them.
std::vector<winemu::VSS_ID> SnapshotIds(const std::vector<RollbackRecord>& records) {
  std::vector<winemu::VSS_ID> ids;
  for (const RollbackRecord& record : records) {
    winemu::VSS_ID id;
    std::memcpy(&id, record.data.data() + 4, sizeof id);
    ids.push_back(id);
  }
  return ids;
}

// Puts the records a kept-state uninstall held back under the agent
// service's key, where its snapshot keeper finds them and numbers on; the
// held copy goes once every record is back.
void RestoreKeptRollbackRecords() {
  const std::vector<RollbackRecord> kept = ReadRollbackRecords(kKeptRollbackRecordsKey);
  if (kept.empty()) return;
  if (!WriteRollbackRecords(kRollbackRecordsKey, kept)) {
    TK_LOG(kLogWarning, "Unable to restore the kept rollback snapshot records");
    return;
  }
  (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, kKeptRollbackRecordsKey);
  TK_LOG(kLogInfo, "Restored %zu kept rollback snapshot records", kept.size());
}

// Deletes the snapshots; one that cannot be deleted is logged and left.
void DeleteRollbackSnapshots(const std::vector<winemu::VSS_ID>& ids) {
  if (ids.empty()) return;
  const winemu::HRESULT com = winemu::CoInitializeEx(nullptr, winemu::COINIT_MULTITHREADED);
  winemu::IVssBackupComponents* components = nullptr;
  winemu::HRESULT hr = winemu::CreateVssBackupComponents(&components);
  if (winemu::SUCCEEDED(hr)) hr = components->InitializeForBackup();
  if (winemu::SUCCEEDED(hr)) hr = components->SetContext(winemu::VSS_CTX_ALL);
  if (winemu::FAILED(hr)) {
    TK_LOG(kLogWarning, "Unable to delete the rollback snapshots: 0x%08x",
           static_cast<unsigned>(hr));
  } else {
    for (const winemu::VSS_ID& id : ids) {
      int32_t deleted = 0;
      winemu::VSS_ID not_deleted;
      hr = components->DeleteSnapshots(id, winemu::VSS_OBJECT_SNAPSHOT, 1, &deleted, &not_deleted);
      if (hr == winemu::VSS_E_OBJECT_NOT_FOUND) continue;  // gone already
      if (winemu::FAILED(hr) || deleted == 0) {
        TK_LOG(kLogWarning, "Unable to delete a rollback snapshot: 0x%08x",
               static_cast<unsigned>(hr));
      } else {
        TK_LOG(kLogInfo, "Deleted a rollback snapshot of the agent");
      }
    }
  }
  if (components != nullptr) components->Release();
  if (winemu::SUCCEEDED(com)) winemu::CoUninitialize();
}

StringLib::Unicode U(const char16_t* text) { return StringLib::Unicode(text); }

// The host's row of the install-file table named `name`; kStatusNotFound.
NimboStatus FindInstalledFilePath(const char16_t* name, WString& path) {
  InstallLib::InitializeInstallConfiguration();
  for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
    if (file.targetName == name && !file.targetPath.empty()) {
      path = file.targetPath;
      return kStatusSuccess;
    }
  }
  return TK_FAIL(kStatusNotFound);
}

// The whole file, at most `limit` bytes (kStatusTooBig beyond).
NimboStatus ReadWhole(const WString& path, uint64_t limit, std::vector<uint8_t>& bytes) {
  const winemu::HANDLE file =
      winemu::CreateFileW(path.c_str(), winemu::GENERIC_READ, winemu::FILE_SHARE_READ, nullptr,
                          winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE || file == nullptr) {
    return TK_FAIL(kStatusFailureToOpenFile);
  }
  int64_t size = 0;
  NimboStatus status = kStatusSuccess;
  if (!winemu::GetFileSizeEx(file, &size)) {
    status = kStatusFailedToReadFile;
  } else if (static_cast<uint64_t>(size) > limit) {
    status = kStatusTooBig;
  } else {
    bytes.assign(static_cast<size_t>(size), 0);
    winemu::DWORD got = 0;
    if (size > 0 &&
        (!winemu::ReadFile(file, bytes.data(), static_cast<winemu::DWORD>(size), &got, nullptr) ||
         got != static_cast<uint64_t>(size))) {
      status = kStatusFailedToReadFile;
    }
  }
  winemu::CloseHandle(file);
  return status == kStatusSuccess ? status : TK_FAIL(status);
}

uint32_t RecordedError() {
  int found = 0;
  const uint32_t code = Logging::GetThreadSystemStatus(&found);
  return found != 0 ? code : 0;
}

NimboStatus GrantAuthenticatedUsers(const WString& path) {
  const winemu::HANDLE file =
      winemu::CreateFileW(path.c_str(), winemu::WRITE_DAC | winemu::READ_CONTROL,
                          winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE, nullptr,
                          winemu::OPEN_EXISTING, 0, nullptr);
  if (file == winemu::INVALID_HANDLE_VALUE || file == nullptr) return TK_FAIL(kStatusInvalidFile);
  const NimboStatus status =
      PlatformFile::AddAuthenticatedUsersAce(file, kAuthenticatedUsersAccess);
  winemu::CloseHandle(file);
  return status;
}

// Steps 6 to 11 of an install, after the agent service was created; the
// services created on the way are noted for the undo.
NimboStatus ConfigureCreatedServices(bool protected_install, const WString& driver_path,
                                     bool& driver_created, bool& elam_created,
                                     const WString& endpoint_path) {
  TK_RETURN_IF_ERROR(SetServiceDescription(kEndpointServiceName,
                                           u"Tarnvik Vodazere protection and monitoring service"));
  TK_RETURN_IF_ERROR(SetEndpointRestartSettings());
  Service::ServiceConfig driver;
  driver.serviceName = U(kDriverServiceName);
  driver.displayName = U(u"Tarnvik Vodazere Driver");
  driver.desiredAccess = kDriverAccess;
  driver.serviceType = winemu::SERVICE_KERNEL_DRIVER;
  driver.startType = winemu::SERVICE_AUTO_START;
  driver.errorControl = winemu::SERVICE_ERROR_IGNORE;
  driver.binaryPath = StringLib::Unicode(driver_path);
  driver.dependencies = {u'B', 0, u'F', 0, u'E', 0, 0, 0, 0, 0};
  TK_RETURN_IF_ERROR(Service::CreateServiceFromConfig(driver, false));
  driver_created = true;
  TK_RETURN_IF_ERROR(SetServiceDescription(kDriverServiceName,
                                           u"Tarnvik Vodazere protection and monitoring driver"));
  if (Service::IsPplSupported()) {
    TK_RETURN_IF_ERROR(InstallElamDriverService(elam_created));
    if (elam_created) {
      TK_RETURN_IF_ERROR(SetEndpointServiceLaunchProtection(protected_install));
    }
  }
  return GrantAuthenticatedUsers(endpoint_path);
}

}  // namespace

NimboStatus CheckServicesAbsent() {
  bool exists = false;
  TK_RETURN_IF_ERROR(Service::ServiceExists(U(kEndpointServiceName), exists));
  if (exists) {
    TK_LOG(kLogDebug, "Vodazere service already in use.");
    return TK_FAIL(kStatusAlreadyExists);
  }
  TK_RETURN_IF_ERROR(Service::ServiceExists(U(kDriverServiceName), exists));
  if (exists) {
    TK_LOG(kLogDebug, "Vodazere driver service already in use.");
    return TK_FAIL(kStatusAlreadyExists);
  }
  return kStatusSuccess;
}

NimboStatus InstallServices(bool protected_install) {
  const struct {
    const char16_t* name;
    const char* checkFailed;
    const char* inUse;
  } checks[] = {
      {kEndpointServiceName, "Error checking whether Vodazere service exists",
       "Vodazere service already in use."},
      {kDriverServiceName, "Error checking whether Vodazere driver service exists",
       "Vodazere driver service already in use."},
      {kElamServiceName, "Error checking whether ELAM driver service exists",
       "ELAM driver service already in use."},
  };
  for (const auto& check : checks) {
    bool exists = false;
    const NimboStatus status = Service::ServiceExists(U(check.name), exists);
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "%s: %s", check.checkFailed, NimboStatusToString(status));
      return TK_FAIL(status);
    }
    if (exists) {
      TK_LOG(kLogError, "%s", check.inUse);
      return TK_FAIL(kStatusAlreadyExists);
    }
  }
  WString endpoint_path;
  if (FindInstalledFilePath(kEndpointProgramName, endpoint_path) != kStatusSuccess) {
    TK_LOG(kLogError, "Unable to find endpoint binary path.");
    return TK_FAIL(kStatusNotFound);
  }
  WString driver_path;
  TK_RETURN_IF_ERROR(FindInstalledFilePath(u"tarnvik-endpoint-driver.sys", driver_path));
  const WString command_line = u"\"" + endpoint_path + u"\" run";
  TK_LOG(kLogDebug, "Creating service to start %S", command_line.c_str());
  TK_RETURN_IF_ERROR(Service::CreateAutoStartService(
      StringLib::Unicode(command_line), U(kEndpointServiceName), U(u"Tarnvik Vodazere")));
  bool driver_created = false;
  bool elam_created = false;
  const NimboStatus configured = ConfigureCreatedServices(
      protected_install, driver_path, driver_created, elam_created, endpoint_path);
  if (configured != kStatusSuccess) {
    (void)Service::DeleteServiceByName(U(kEndpointServiceName));
    if (driver_created) (void)Service::DeleteServiceByName(U(kDriverServiceName));
    if (elam_created) (void)Service::DeleteServiceByName(U(kElamServiceName));
    return TK_FAIL(configured);
  }
  ConfigureCrashDumps();
  RestoreKeptRollbackRecords();
  return kStatusSuccess;
}

NimboStatus StartServices(uint32_t* altitude_out) {
  uint32_t altitude = kFirstAltitude;
  bool driver_started_here = false;
  for (;;) {
    TK_RETURN_IF_ERROR(SetupMinifilterRegistry(altitude));
    const NimboStatus started = Service::StartServiceAndWait(U(kDriverServiceName));
    if (started == kStatusSuccess) {
      driver_started_here = true;
      break;
    }
    if (started == kStatusAlreadyRunning) break;
    const uint32_t error = RecordedError();
    if (error == winemu::ERROR_FLT_INSTANCE_ALTITUDE_COLLISION) {
      if (++altitude > kLastAltitude) return TK_FAIL(kStatusRequiredDriverIsNotLoaded);
      continue;
    }
    if (error == winemu::ERROR_INVALID_IMAGE_HASH) return TK_FAIL(kStatusDriverSignatureIsInvalid);
    return TK_FAIL(kStatusFailedToLoadDriver);
  }
  if (altitude_out != nullptr) *altitude_out = altitude;
  DeleteImageFileExecutionOptions();
  winemu::HKEY options = nullptr;
  winemu::HKEY program = nullptr;
  if (winemu::RegCreateKeyExW(
          winemu::HKEY_LOCAL_MACHINE, kImageOptionsKey, 0, nullptr, 0,
          winemu::KEY_READ | winemu::KEY_CREATE_SUB_KEY | winemu::KEY_WOW64_64KEY, nullptr,
          &options, nullptr) != winemu::ERROR_SUCCESS ||
      winemu::RegCreateKeyExW(options, kEndpointProgramName, 0, nullptr, 0,
                              winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY, nullptr, &program,
                              nullptr) != winemu::ERROR_SUCCESS) {
    TK_TRACE_SET(kStatusFailedToOpenRegistryKey);
  }
  if (program != nullptr) winemu::RegCloseKey(program);
  if (options != nullptr) winemu::RegCloseKey(options);
  const NimboStatus agent = Service::StartServiceAndWait(U(kEndpointServiceName));
  if (agent == kStatusSuccess || agent == kStatusAlreadyRunning) return kStatusSuccess;
  if (driver_started_here) {
    (void)Service::StopServiceAndWait(U(kDriverServiceName), kDriverStopSeconds);
  }
  return TK_FAIL(agent);
}

namespace {

// Stops a running service; false when the stop failed.
bool StopIfRunning(const char16_t* name, uint32_t seconds) {
  winemu::SERVICE_STATUS_PROCESS status;
  if (Service::QueryStatusByName(U(name), status) != kStatusSuccess) return true;
  if (status.dwCurrentState != winemu::SERVICE_RUNNING) return true;
  return Service::StopServiceAndWait(U(name), seconds) == kStatusSuccess;
}

// Deletes a service; true when it is gone or scheduled for deletion (the
// reboot noted), false when it stays. Absent services count as gone.
bool DeleteOrSchedule(const char16_t* name, const char* scheduled, const char* failed,
                      bool& reboot_required) {
  bool exists = false;
  if (Service::ServiceExists(U(name), exists) == kStatusSuccess && !exists) return true;
  Logging::ClearThreadSystemStatus(winemu::GetCurrentThreadId());
  if (Service::DeleteServiceByName(U(name)) == kStatusSuccess) return true;
  if (RecordedError() == winemu::ERROR_SERVICE_MARKED_FOR_DELETE) {
    TK_LOG(kLogWarning, "%s", scheduled);
    reboot_required = true;
    return true;
  }
  TK_LOG(kLogError, "%s", failed);
  return false;
}

}  // namespace

NimboStatus UninstallServices(UninstallOutcome& outcome, bool keep_rollback_records) {
  outcome = UninstallOutcome{};
  const bool ppl = Service::IsPplSupported();
  bool endpoint_gone = false;
  bool exists = false;
  if (Service::ServiceExists(U(kEndpointServiceName), exists) != kStatusSuccess || !exists) {
    endpoint_gone = true;
  } else {
    if (ppl && InstallLib::Host()->PrepareProtectedServiceForUninstall() != kStatusSuccess) {
      TK_LOG(kLogWarning, "Error encountered while unprotecting service for uninstall");
    }
    if (!StopIfRunning(kEndpointServiceName, kEndpointStopSeconds)) {
      TK_LOG(kLogWarning, "Installed endpoint didn't respond to request to exit.");
    }
  }
  if (!StopIfRunning(kDriverServiceName, kDriverStopSeconds)) {
    TK_LOG(kLogWarning, "Installed endpoint driver didn't respond to request to unload.");
  }
  (void)DeleteStaleDriverCopies();
  // Read before the agent service's key (which holds the records) goes.
  std::vector<RollbackRecord> records = ReadRollbackRecords(kRollbackRecordsKey);
  const std::vector<RollbackRecord> held = ReadRollbackRecords(kKeptRollbackRecordsKey);
  const bool held_already = !held.empty();
  if (keep_rollback_records) {
    // Held before the key goes, so that the records are never nowhere.
    if (!records.empty() && !WriteRollbackRecords(kKeptRollbackRecordsKey, records)) {
      TK_LOG(kLogWarning, "Unable to keep the rollback snapshot records for the next install");
    }
  } else {
    // A full uninstall takes what an earlier kept-state one held, too.
    records.insert(records.end(), held.begin(), held.end());
  }
  if (!endpoint_gone) {
    Logging::ClearThreadSystemStatus(winemu::GetCurrentThreadId());
    if (Service::DeleteServiceByName(U(kEndpointServiceName)) == kStatusSuccess) {
      endpoint_gone = true;
    } else {
      const uint32_t error = RecordedError();
      if (error == winemu::ERROR_ACCESS_DENIED) {
        if (winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, kEndpointServiceKey) !=
            winemu::ERROR_SUCCESS) {
          TK_LOG(kLogError,
                 "Unable to delete Vodazere service key after failing to delete service through "
                 "SCM.");
        } else {
          TK_LOG(kLogWarning, "Vodazere service scheduled for deletion at next reboot.");
          outcome.rebootRequired = true;
          endpoint_gone = true;
        }
      } else if (error == winemu::ERROR_SERVICE_MARKED_FOR_DELETE) {
        TK_LOG(kLogWarning, "Vodazere service scheduled for deletion at next reboot.");
        outcome.rebootRequired = true;
        endpoint_gone = true;
      } else {
        TK_LOG(kLogError, "Vodazere service was unable to be deleted or scheduled for deletion.");
      }
    }
    if (!endpoint_gone) ++outcome.failures;
  }
  if (!endpoint_gone) {
    // The records stay where they were.
    if (keep_rollback_records && !records.empty() && !held_already) {
      (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, kKeptRollbackRecordsKey);
    }
  } else if (!keep_rollback_records) {
    DeleteRollbackSnapshots(SnapshotIds(records));
    (void)winemu::RegDeleteTreeW(winemu::HKEY_LOCAL_MACHINE, kKeptRollbackRecordsKey);
  }
  if (!DeleteOrSchedule(
          kDriverServiceName, "Vodazere driver service scheduled for deletion at next reboot.",
          "Vodazere driver service was unable to be deleted or scheduled for deletion.",
          outcome.rebootRequired)) {
    ++outcome.failures;
  }
  if (ppl && endpoint_gone) {
    if (!StopIfRunning(kElamServiceName, kDriverStopSeconds)) {
      TK_LOG(kLogWarning, "Installed ELAM driver didn't respond to request to unload.");
    }
    if (!DeleteOrSchedule(kElamServiceName,
                          "ELAM driver service scheduled for deletion at next reboot.",
                          "ELAM driver service was unable to be deleted or scheduled for deletion.",
                          outcome.rebootRequired)) {
      ++outcome.failures;
    }
  }
  winemu::HKEY reporting = nullptr;
  if (winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kErrorReportingKey, 0,
                            winemu::KEY_ALL_ACCESS | winemu::KEY_WOW64_64KEY,
                            &reporting) == winemu::ERROR_SUCCESS) {
    if (winemu::RegDeleteTreeW(reporting, u"LocalDumps\\tarnvik-endpoint.exe") !=
        winemu::ERROR_SUCCESS) {
      TK_TRACE_SET(kStatusFailedToDeleteRegistryKey);
    }
    winemu::RegCloseKey(reporting);
  }
  DeleteImageFileExecutionOptions();
  if (outcome.failures != 0) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  return kStatusSuccess;
}

NimboStatus DeleteStaleDriverCopies() {
  constexpr uint64_t kLargestCopy = 0xA00000;  // bytes; larger copies are no stale copies
  const WString directory = winemu::ExpandEnvironmentStringsW(u"%SYSTEMROOT%\\Temp\\");
  const WString pattern = directory + u"TarnvikEndpointDriver*.sys";
  WString installed;
  if (FindInstalledFilePath(u"tarnvik-endpoint-driver.sys", installed) != kStatusSuccess) {
    TK_LOG(kLogError, "Unable to find endpoint binary path.");
    return TK_FAIL(kStatusNotFound);
  }
  std::vector<uint8_t> image;
  TK_RETURN_IF_ERROR(ReadWhole(installed, 1ull << 30, image));
  winemu::WIN32_FIND_DATAW found{};
  const winemu::HANDLE find = winemu::FindFirstFileW(pattern.c_str(), &found);
  if (find == winemu::INVALID_HANDLE_VALUE || find == nullptr) return kStatusSuccess;
  do {
    const WString path = directory + found.cFileName;
    const winemu::HANDLE copy = winemu::CreateFileW(
        path.c_str(), winemu::GENERIC_READ | winemu::DELETE | winemu::SYNCHRONIZE,
        winemu::FILE_SHARE_READ, nullptr, winemu::OPEN_EXISTING,
        winemu::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (copy == winemu::INVALID_HANDLE_VALUE || copy == nullptr) continue;
    int64_t size = 0;
    if (winemu::GetFileSizeEx(copy, &size) && static_cast<uint64_t>(size) == image.size() &&
        static_cast<uint64_t>(size) <= kLargestCopy) {
      std::vector<uint8_t> bytes(image.size() + 1);
      winemu::DWORD got = 0;
      if (winemu::ReadFile(copy, bytes.data(), static_cast<winemu::DWORD>(bytes.size()), &got,
                           nullptr) &&
          got == image.size() && std::equal(image.begin(), image.end(), bytes.begin())) {
        // The name goes when this handle closes, whoever else holds the
        // file; a system without that form marks it the older way.
        winemu::FILE_DISPOSITION_INFO_EX posix{winemu::FILE_DISPOSITION_FLAG_DELETE |
                                               winemu::FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
        winemu::FILE_DISPOSITION_INFO disposition{true};
        if (!winemu::SetFileInformationByHandle(copy, winemu::FileDispositionInfoEx, &posix,
                                                sizeof posix) &&
            !winemu::SetFileInformationByHandle(copy, winemu::FileDispositionInfo, &disposition,
                                                sizeof disposition)) {
          TK_TRACE_SYSTEM_ERROR(kStatusFailedToDeleteFile, winemu::GetLastError());
        }
      }
    }
    winemu::CloseHandle(copy);
  } while (winemu::FindNextFileW(find, &found));
  winemu::FindClose(find);
  return kStatusSuccess;
}

NimboStatus CheckEndpointServiceState(bool& is_launch_protected, bool& is_active) {
  is_active = false;
  winemu::SC_HANDLE raw = nullptr;
  uint32_t protection = 0;
  TK_RETURN_IF_ERROR(GetEndpointServiceProtection(
      winemu::SERVICE_QUERY_STATUS | winemu::SERVICE_QUERY_CONFIG, raw, protection));
  is_launch_protected = protection == kLaunchProtectedAntimalwareLight;
  winemu::SERVICE_STATUS_PROCESS status;
  bool never_started = false;
  for (int query = 1;; ++query) {
    winemu::DWORD needed = 0;
    if (!winemu::QueryServiceStatusEx(raw, winemu::SC_STATUS_PROCESS_INFO,
                                      reinterpret_cast<uint8_t*>(&status), sizeof status,
                                      &needed)) {
      TK_LOG(kLogError, "Unable to query Vodazere Service status with: 0x%08x",
             static_cast<unsigned>(winemu::GetLastError()));
      winemu::CloseServiceHandle(raw);
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    const bool looks_unstarted =
        status.dwCurrentState == winemu::SERVICE_STOPPED &&
        (is_launch_protected ? status.dwWin32ExitCode == 0 && status.dwWaitHint == 2000
                             : status.dwWin32ExitCode == winemu::ERROR_SERVICE_NEVER_STARTED);
    if (!looks_unstarted) break;
    if (query == kStateQueries) {
      never_started = true;
      break;
    }
    winemu::Sleep(kStateQueryPauseMs);
  }
  winemu::CloseServiceHandle(raw);
  switch (status.dwCurrentState) {
    case winemu::SERVICE_STOPPED:
      if (never_started) {
        TK_LOG(kLogError, "Vodazere Service appears to have never started.");
        return TK_FAIL(kStatusVodazereIsNotYetFullyStarted);
      }
      if (status.dwWin32ExitCode == 0) {
        TK_LOG(kLogInfo, "Vodazere Service is stopped with no error.");
        return kStatusSuccess;
      }
      if (status.dwWin32ExitCode == winemu::ERROR_SERVICE_SPECIFIC_ERROR) {
        TK_LOG(kLogError, "Vodazere Service found stopped with service specific error: %lu",
               static_cast<unsigned long>(status.dwServiceSpecificExitCode));
      } else {
        TK_LOG(kLogError, "Vodazere Service found stopped with exit code: %lu",
               static_cast<unsigned long>(status.dwWin32ExitCode));
      }
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    case winemu::SERVICE_START_PENDING:
      is_active = true;
      TK_LOG(kLogInfo, "Vodazere Service is starting.");
      return kStatusSuccess;
    case winemu::SERVICE_STOP_PENDING:
      is_active = true;
      TK_LOG(kLogInfo, "Vodazere Service is stopping.");
      return kStatusSuccess;
    case winemu::SERVICE_RUNNING:
      is_active = true;
      TK_LOG(kLogInfo, "Vodazere Service is running.");
      return kStatusSuccess;
    case 5:  // continue pending
    case 6:  // pause pending
    case 7:  // paused
      is_active = true;
      TK_LOG(kLogError, "Vodazere Service found in pause related state: %lu",
             static_cast<unsigned long>(status.dwCurrentState));
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    default:
      TK_LOG(kLogError,
             "Unable to validate Vodazere Service state: %lu, error: 0x%08x specific error: 0x%08x",
             static_cast<unsigned long>(status.dwCurrentState),
             static_cast<unsigned>(status.dwWin32ExitCode),
             static_cast<unsigned>(status.dwServiceSpecificExitCode));
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
}

}  // namespace Util
