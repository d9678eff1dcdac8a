// The proof of the credential store's process.
#include "protections/credential/lsa_process.h"

#include <mutex>

#include "core/logging/logging.h"
#include "platform/process/process_image_paths.h"
#include "protections/credential/credential_access.h"
#include "protections/credential/credential_hardening.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"

namespace CredentialProtection {
namespace {

constexpr char16_t kLsaKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Lsa";
constexpr char16_t kLsaPidValue[] = u"LsaPid";

// The volume serial and file index of a path; false when it cannot be
// opened (missing, or not readable).
struct Identity {
  uint32_t volume = 0;
  uint64_t index = 0;
  // Both members must match, because a file index is unique only within its volume.
  bool operator==(const Identity&) const = default;
};
// Writes out only on success, so a caller must not use it after false.
bool ReadIdentity(const WString& path, Identity& out) {
  // Asks for attributes alone and shares read, write and delete, so the open does not clash with
  // others that have the file in use, such as the loader of a running image.
  winemu::HANDLE file = winemu::CreateFileW(
      path.c_str(), winemu::FILE_READ_ATTRIBUTES,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!winemu::IsValidHandleValue(file)) return false;
  winemu::BY_HANDLE_FILE_INFORMATION info;
  const bool read = winemu::GetFileInformationByHandle(file, &info);
  (void)winemu::CloseHandle(file);
  if (!read) return false;
  out.volume = info.dwVolumeSerialNumber;
  // The index arrives in two 32-bit halves; high 1 and low 2 give 0x100000002. The high half is
  // widened before the shift, which would otherwise lose it.
  out.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// kStatusNotFound when `actual` does not exist, kStatusInvalidValue when it is not the file at
// `expected`.
NimboStatus SameFile(const WString& actual, const WString& expected) {
  Identity have;
  // The actual file is read first, so its absence has a status of its own; an expected file that
  // cannot be read counts as a mismatch.
  if (!ReadIdentity(actual, have)) return TK_FAIL(kStatusNotFound);
  Identity want;
  if (!ReadIdentity(expected, want) || !(have == want)) return TK_FAIL(kStatusInvalidValue);
  return kStatusSuccess;
}

// Gives the id as the registry holds it, with no check that such a process exists; GetLsaPid does
// the proving. pid is written only on success.
NimboStatus ReadPublishedPid(uint32_t& pid) {
  winemu::HKEY key = nullptr;
  // Names the 64-bit registry view, so a 32-bit build reads the same key instead of a redirected
  // one.
  winemu::LSTATUS error =
      winemu::RegOpenKeyExW(winemu::HKEY_LOCAL_MACHINE, kLsaKey, 0,
                            winemu::KEY_QUERY_VALUE | winemu::KEY_WOW64_64KEY, &key);
  if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND) {
    return TK_FAIL(kStatusInvalidFile);
  }
  if (error != 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToOpenRegistryKey, static_cast<uint32_t>(error));
    return kStatusFailedToOpenRegistryKey;
  }
  uint32_t value = 0;
  winemu::DWORD size = sizeof value;
  winemu::DWORD type = 0;
  error = winemu::RegQueryValueExW(key, kLsaPidValue, nullptr, &type, &value, &size);
  (void)winemu::RegCloseKey(key);
  if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND) {
    return TK_FAIL(kStatusInvalidFile);
  }
  // The size test catches a value shorter than four bytes, which the query returns without an
  // error; a longer one fails the query itself.
  if (error != 0 || size != sizeof value) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToGetRegistryValue, static_cast<uint32_t>(error));
    return kStatusFailedToGetRegistryValue;
  }
  pid = value;
  return kStatusSuccess;
}

// Takes the parent id the system recorded when the process was created. It is only a number, so
// the caller still has to check the image behind it.
NimboStatus ParentOf(uint32_t pid, uint32_t& parent) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (!winemu::IsValidHandleValue(process)) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  winemu::PROCESS_BASIC_INFORMATION info{};
  const winemu::NTSTATUS status = winemu::NtQueryInformationProcess(
      process, winemu::ProcessBasicInformation, &info, sizeof info, nullptr);
  (void)winemu::CloseHandle(process);
  if (status != 0) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  parent = static_cast<uint32_t>(info.InheritedFromUniqueProcessId);
  return kStatusSuccess;
}

}  // namespace

NimboStatus GetLsaPid(uint32_t& pid) {
  // Cleared first and set again only after the last check, so each early return leaves 0.
  pid = 0;
  uint32_t published = 0;
  TK_RETURN_IF_ERROR(ReadPublishedPid(published));

  const WString system = winemu::ExpandEnvironmentStringsW(u"%SystemRoot%\\System32");
  const winemu::DWORD attributes = winemu::GetFileAttributesW(system.c_str());
  // Tested before any process is opened, so a missing system directory gives kStatusNotFound and
  // not the mismatch SameFile would report.
  if (system.empty() || attributes == winemu::INVALID_FILE_ATTRIBUTES ||
      (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return TK_FAIL(kStatusNotFound);
  }
  TK_LOG(kLogDebug, "path = %S", system.c_str());

  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, published);
  if (!winemu::IsValidHandleValue(process)) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  WString image;
  // The status is kept rather than returned at once, so that the handle is closed on failure too.
  const NimboStatus read = PlatformProcesses::GetProcessImagePath(process, image);
  (void)winemu::CloseHandle(process);
  TK_RETURN_IF_ERROR(read);
  TK_RETURN_IF_ERROR(SameFile(image, system + u"\\lsass.exe"));

  uint32_t parent = 0;
  TK_RETURN_IF_ERROR(ParentOf(published, parent));
  WString parent_image;
  TK_RETURN_IF_ERROR(PlatformProcesses::GetProcessImagePathByPid(parent, parent_image));
  TK_RETURN_IF_ERROR(SameFile(parent_image, system + u"\\wininit.exe"));
  pid = published;
  return kStatusSuccess;
}

std::vector<uint32_t> InitProtectedProcesses() {
  static std::once_flag once;
  static std::vector<uint32_t> pids;
  // Concurrent first callers wait here until the list is complete. A failed proof also counts as
  // done: it is not tried again, and later calls return the same empty list.
  std::call_once(once, [] {
    uint32_t pid = 0;
    const NimboStatus status = GetLsaPid(pid);
    if (status == kStatusSuccess && pid != 0) {
      pids.push_back(pid);
      TK_LOG(kLogInfo, "Credential protection guards the credential store's process %u", pid);
    } else {
      TK_LOG(kLogInfo,
             "No credential store process was proved (%s); credential protection guards none",
             NimboStatusToString(status));
    }
    // Runs after a failure as well, so both halves receive the same list, empty or with one id.
    CredentialAccess::SetProtectedPids(pids);
    CredentialHardening::SetProtectedPids(pids);
  });
  return pids;
}

}  // namespace CredentialProtection
