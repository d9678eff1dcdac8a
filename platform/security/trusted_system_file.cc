#include "platform/security/trusted_system_file.h"

#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/string_lib.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/process_trust.h"

namespace PlatformFile {
namespace {

constexpr winemu::ACCESS_MASK kDirectoryAccess =
    winemu::GENERIC_READ | winemu::GENERIC_EXECUTE | winemu::SYNCHRONIZE;  // 0xA0100000
constexpr winemu::DWORD kDirectoryOptions = winemu::FILE_DIRECTORY_FILE |
                                            winemu::FILE_SYNCHRONOUS_IO_NONALERT |
                                            winemu::FILE_OPEN_FOR_BACKUP_INTENT;  // 0x4021
constexpr winemu::ACCESS_MASK kLastAccess = winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES;
constexpr winemu::DWORD kLastOptions = winemu::FILE_OPEN_REPARSE_POINT |
                                       winemu::FILE_OPEN_FOR_BACKUP_INTENT |
                                       winemu::FILE_SYNCHRONOUS_IO_NONALERT;  // 0x204020
constexpr WStringView kVolumeDevicePrefix = u"\\Device\\HarddiskVolume";

struct PrefixCache {
  Mutex::CriticalSectionLock lock;
  WString prefix;  // guarded by lock
};

PrefixCache& Cache() {
  static PrefixCache* cache = new PrefixCache;
  return *cache;
}

struct ScopedHandle {
  winemu::HANDLE handle = nullptr;
  ~ScopedHandle() {
    if (winemu::IsValidHandleValue(handle)) winemu::CloseHandle(handle);
  }
};

}  // namespace

bool IsTrustedSystemFile(winemu::HANDLE handle, const WString& expected_path) {
  if (expected_path.size() < 3 || expected_path.compare(0, 3, u"C:\\") != 0) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return false;
  }
  // The emulated system is a build beyond 14393, so the silo query applies.
  winemu::SILOOBJECT_BASIC_INFORMATION silo{};
  if (winemu::NT_SUCCESS(winemu::NtQueryInformationJobObject(
          nullptr, winemu::JobObjectSiloBasicInformation, &silo, sizeof(silo), nullptr)) &&
      silo.SiloId != 0) {
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return false;
  }
  if (winemu::CurrentProcessIdentity().app_container) {
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return false;
  }
  WString actual;
  if (GetFinalPathWithoutPrefix(handle, actual) != kStatusSuccess) return false;
  const bool under = actual.size() >= expected_path.size() &&
                     actual.compare(0, expected_path.size(), expected_path) == 0;
  if (!under && actual + u"\\" != expected_path) {
    TK_LOG(kLogError, "Path '%ws' is not under '%ws'", actual.c_str(), expected_path.c_str());
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  WString device;
  if (GetSystemVolumeDevicePrefix(device) != kStatusSuccess) return false;
  ScopedHandle root;
  const winemu::NTSTATUS status =
      winemu::NtOpenFile(&root.handle, kDirectoryAccess, nullptr, device, winemu::FILE_SHARE_READ,
                         winemu::FILE_DIRECTORY_FILE | winemu::FILE_WRITE_THROUGH);
  if (!winemu::NT_SUCCESS(status)) {
    root.handle = nullptr;
    TK_LOG(kLogError, "Failed with NTSTATUS %08x opening: %ws", static_cast<unsigned>(status),
           device.c_str());
    return false;
  }
  ScopedHandle second;
  if (OpenRelativeByComponents(root.handle, actual.substr(3), &second.handle) != kStatusSuccess) {
    second.handle = nullptr;
    return false;
  }
  WString reopened;
  if (GetFinalPathWithoutPrefix(second.handle, reopened) != kStatusSuccess) return false;
  if (reopened != actual) {
    TK_LOG(kLogError, "Path '%ws' != '%ws'", reopened.c_str(), actual.c_str());
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return false;
  }
  return VerifySameFile(handle, second.handle) == kStatusSuccess;
}

NimboStatus GetSystemVolumeDevicePrefix(WString& prefix) {
  PrefixCache& cache = Cache();
  Mutex::LockGuard guard(cache.lock);
  if (!cache.prefix.empty()) {
    prefix = cache.prefix;
    return kStatusSuccess;
  }
  // The system volume is the one the system drive stands on.
  const auto volume = winemu::FindVolume('C');
  if (!volume || volume->device_name.size() <= kVolumeDevicePrefix.size() ||
      volume->device_name.compare(0, kVolumeDevicePrefix.size(), kVolumeDevicePrefix) != 0) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return kStatusInvalidValue;
  }
  cache.prefix = volume->device_name + u"\\";
  prefix = cache.prefix;
  return kStatusSuccess;
}

NimboStatus OpenRelativeByComponents(winemu::HANDLE root, const WString& relative_path,
                                     winemu::HANDLE* handle) {
  if (relative_path.empty()) return kStatusSuccess;
  std::vector<WString> components;
  if (relative_path.find(u'\\') != WString::npos) {
    const NimboStatus status = StringLib::SplitWide(relative_path, '\\', components);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  } else {
    components.push_back(relative_path);
  }
  winemu::HANDLE parent = root;
  std::vector<winemu::HANDLE> opened;
  NimboStatus result = kStatusSuccess;
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    winemu::HANDLE next = nullptr;
    const winemu::NTSTATUS status =
        winemu::NtOpenFile(&next, last ? kLastAccess : kDirectoryAccess, parent, components[i],
                           winemu::FILE_SHARE_READ, last ? kLastOptions : kDirectoryOptions);
    if (!winemu::NT_SUCCESS(status)) {
      result = kStatusExternalFailure;
      TK_TRACE_CLEANUP(result);
      break;
    }
    opened.push_back(next);
    parent = next;
  }
  if (result == kStatusSuccess) {
    *handle = opened.back();
    opened.pop_back();
  }
  for (winemu::HANDLE h : opened) winemu::CloseHandle(h);
  return result;
}

NimboStatus GetFinalPathWithoutPrefix(winemu::HANDLE handle, WString& path) {
  const winemu::DWORD needed = winemu::GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
  if (needed == 0) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  std::vector<char16_t> buffer(needed);
  if (winemu::GetFinalPathNameByHandleW(handle, buffer.data(), needed, 0) != needed - 1) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  WString result(buffer.data(), needed - 1);
  if (result.size() > 3 && result.compare(0, 4, u"\\\\?\\") == 0) result.erase(0, 4);
  path = result;
  return kStatusSuccess;
}

NimboStatus VerifySameFile(winemu::HANDLE first, winemu::HANDLE second) {
  winemu::BY_HANDLE_FILE_INFORMATION id_a, id_b;
  if (!winemu::GetFileInformationByHandle(first, &id_a) ||
      !winemu::GetFileInformationByHandle(second, &id_b) ||
      id_a.dwVolumeSerialNumber != id_b.dwVolumeSerialNumber ||
      id_a.nFileIndexHigh != id_b.nFileIndexHigh || id_a.nFileIndexLow != id_b.nFileIndexLow) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  winemu::FILE_STANDARD_INFO std_a, std_b;
  if (!winemu::GetFileInformationByHandleEx(first, winemu::FileStandardInfo, &std_a,
                                            sizeof(std_a)) ||
      !winemu::GetFileInformationByHandleEx(second, winemu::FileStandardInfo, &std_b,
                                            sizeof(std_b)) ||
      std_a.DeletePending || std_b.DeletePending || std_a.NumberOfLinks != 1 ||
      std_b.NumberOfLinks != 1 || std_a.AllocationSize != std_b.AllocationSize ||
      std_a.EndOfFile != std_b.EndOfFile || std_a.Directory != std_b.Directory) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  winemu::FILE_BASIC_INFO basic_a, basic_b;
  if (!winemu::GetFileInformationByHandleEx(first, winemu::FileBasicInfo, &basic_a,
                                            sizeof(basic_a)) ||
      !winemu::GetFileInformationByHandleEx(second, winemu::FileBasicInfo, &basic_b,
                                            sizeof(basic_b)) ||
      (basic_a.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) ||
      (basic_b.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT)) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  return kStatusSuccess;
}

}  // namespace PlatformFile
