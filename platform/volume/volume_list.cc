#include "platform/volume/volume_list.h"

#include <cstring>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volume_info.h"

namespace {

constexpr size_t kPathBuffer = 261;

// The target of a DOS device name, or empty when the query fails.
std::string DosDeviceTarget(const std::string& name) {
  char target[kPathBuffer] = {};
  if (winemu::QueryDosDeviceA(name.c_str(), target, sizeof(target)) == 0) return std::string();
  return std::string(target);
}

}  // namespace

namespace SystemLib {

NimboStatus AddVolumeRecord(std::string mount_path, std::string device_path, bool keep_mount_path,
                            std::vector<VolumeRecord>* volumes) {
  if (volumes == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  char file_system[kPathBuffer] = {};
  if (!winemu::GetVolumeInformationA(mount_path.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                     file_system, sizeof(file_system))) {
    file_system[0] = 0;
  }
  uint64_t total = 0;
  uint64_t total_free = 0;
  if (!winemu::GetDiskFreeSpaceExA(mount_path.c_str(), nullptr, &total, &total_free)) {
    total = 0;
    total_free = 0;
  }
  VolumeRecord record;
  if (keep_mount_path) record.mountPath = std::move(mount_path);
  record.devicePath = std::move(device_path);
  record.fileSystem.assign(file_system, strnlen(file_system, sizeof(file_system)));
  record.freeBytes = total_free;
  record.totalBytes = total;
  volumes->push_back(std::move(record));
  return kStatusSuccess;
}

NimboStatus EnumerateDosDeviceMappings(std::vector<VolumeRecord>* volumes) {
  if (volumes == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const winemu::DWORD needed = winemu::GetLogicalDriveStringsA(0, nullptr);
  if (needed == 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  Buffer drives;
  drives.Resize(static_cast<size_t>(needed) + 1);
  std::memset(drives.Data(), 0, drives.Size());
  const winemu::DWORD written = winemu::GetLogicalDriveStringsA(
      static_cast<winemu::DWORD>(drives.Size()), reinterpret_cast<char*>(drives.Data()));
  if (written == 0 || written > drives.Size()) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  // The buffer is followed by zero bytes, so the walk stops at its end.
  for (const char* drive = drives.Text(); *drive != 0; drive += std::strlen(drive) + 1) {
    std::string name = drive;
    if (!name.empty() && name.back() == '\\') name.pop_back();
    (void)AddVolumeRecord(drive, DosDeviceTarget(name), true, volumes);
  }

  char volume[kPathBuffer] = {};
  winemu::HANDLE find = winemu::FindFirstVolumeA(volume, sizeof(volume));
  if (find != winemu::INVALID_HANDLE_VALUE) {
    do {
      std::string name = volume;
      if (name.rfind("\\\\?\\", 0) != 0 || name.size() < 5 || name.back() != '\\') continue;
      name.pop_back();
      const std::string target = DosDeviceTarget(name.substr(4));
      if (target.empty()) continue;
      name.push_back('\\');
      char paths[128] = {};
      winemu::DWORD returned = 0;
      // Only a volume without any mount point: drives were listed above,
      // and volumes mounted at a folder are left out.
      if (winemu::GetVolumePathNamesForVolumeNameA(name.c_str(), paths, sizeof(paths), &returned) &&
          returned == 1) {
        (void)AddVolumeRecord(name, target, false, volumes);
      }
    } while (winemu::FindNextVolumeA(find, volume, sizeof(volume)));
    winemu::FindVolumeClose(find);
  }
  return kStatusSuccess;
}

}  // namespace SystemLib

namespace System {

bool IsSolidStateVolume(const std::string& device_path) {
  WString wide;
  if (StringLib::Utf8ToWide(device_path, wide) != kStatusSuccess || wide.empty()) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  winemu::HANDLE volume = nullptr;
  constexpr winemu::DWORD kOptions = winemu::FILE_DIRECTORY_FILE |
                                     winemu::FILE_SYNCHRONOUS_IO_NONALERT |
                                     winemu::FILE_OPEN_FOR_BACKUP_INTENT;  // 0x4021
  const winemu::NTSTATUS opened = winemu::NtCreateFile(
      &volume, winemu::SYNCHRONIZE, wide, nullptr, 0,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE,
      winemu::FILE_OPEN, kOptions);
  if (!winemu::NT_SUCCESS(opened)) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  winemu::STORAGE_PROPERTY_QUERY query;
  query.PropertyId = winemu::StorageDeviceSeekPenaltyProperty;
  query.QueryType = winemu::PropertyStandardQuery;
  winemu::DEVICE_SEEK_PENALTY_DESCRIPTOR descriptor;
  winemu::DWORD returned = 0;
  const bool answered =
      winemu::QueryStorageProperty(wide, &query, &descriptor, sizeof(descriptor), &returned);
  winemu::CloseHandle(volume);
  if (!answered) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  return descriptor.IncursSeekPenalty == 0;
}

}  // namespace System
