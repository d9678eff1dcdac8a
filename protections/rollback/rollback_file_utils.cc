// The file routines of the restore.
#include "protections/rollback/rollback_file_utils.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "driverlink/kernel_commands.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_by_id.h"
#include "winemu/files/file_set_information.h"

using namespace winemu;

namespace {

constexpr char kUnit[] = "RollbackUtils";
constexpr uint32_t kLockCommand = 0x35;
constexpr uint32_t kUnlockCommand = 0x36;

// The commands in use; null: the driver's.
Mutex::Installed<RollbackUtils::ReparseLockCommands>& Installed() {
  static auto* const installed = new Mutex::Installed<RollbackUtils::ReparseLockCommands>();
  return *installed;
}

// Sends the lock (an id) or the release (null): the command's status.
NimboStatus SendLock(const FILE_ID_INFO* id) {
  const std::shared_ptr<RollbackUtils::ReparseLockCommands> commands = Installed().Get();
  if (commands != nullptr) return id == nullptr ? commands->Unlock() : commands->Lock(*id);
  if (id == nullptr) return KernelComms::SendCommand(kUnlockCommand);
  return KernelComms::SendCommandWithPayload(kLockCommand, id, sizeof(*id), 16 + sizeof(*id));
}

// The process-wide lock: one directory at a time, as the driver holds one.
std::recursive_mutex& ReparseSection() {
  static std::recursive_mutex section;
  return section;
}

HANDLE OpenForLock(const WString& directory) {
  return CreateFileW(directory.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

WString ByHandle_GetFilePath(HANDLE handle, uint32_t flags) {
  if (flags == VOLUME_NAME_NONE) {
    WString path;
    if (!GetVolumeRelativePathByHandle(handle, &path)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "GetFinalPathNameByHandleW failed: %u", GetLastError());
      return WString();
    }
    return path;
  }
  const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
  if (needed == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFinalPathNameByHandleW failed: %u", GetLastError());
    return WString();
  }
  WString path(needed, u'\0');
  const DWORD got = GetFinalPathNameByHandleW(handle, path.data(), needed, flags);
  if (got == 0 || got >= needed) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFinalPathNameByHandleW failed: %u", GetLastError());
    return WString();
  }
  path.resize(got);
  return path;
}

NimboStatus ByHandle_DeleteFile(HANDLE handle) {
  // Linux removes the name at once whatever other handles do (the POSIX
  // semantics); the name is removed only while it still leads to this file.
  if (DeleteFileByHandle(handle)) return kStatusSuccess;
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = true;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition))) {
    return kStatusSuccess;
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "SetFileInformationByHandle FileDispositionInfo failed: %u",
              GetLastError());
  return TK_UNIT_FAIL(kUnit, kStatusFailedToDeleteFile);
}

namespace RollbackUtils {

// Tests and benchmarks only (see the header).
std::shared_ptr<ReparseLockCommands> UseReparseLockCommands(
    std::shared_ptr<ReparseLockCommands> commands) {
  return Installed().Use(std::move(commands));
}

void LockReparseData(SReparseLock& lock, const WString& directory) {
  UnlockReparseDataNoThrow(lock);
  lock = SReparseLock{};
  lock.directory = OpenForLock(directory);
  if (lock.directory == INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateFileW for locking reparse data failed: %u for file: %S",
                GetLastError(), directory.c_str());
    return;
  }
  WString actual = ByHandle_GetFilePath(lock.directory, 0);
  if (actual.empty()) {
    UnlockReparseDataNoThrow(lock);
    return;
  }
  if (actual != directory) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Path changed:%S -> %S", directory.c_str(), actual.c_str());
    UnlockReparseDataNoThrow(lock);
    return;
  }
  if (!GetFileInformationByHandleEx(lock.directory, FileIdInfo, &lock.id, sizeof(lock.id))) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFileInformationByHandleEx FileIdInfo failed: %u for file: %S",
                GetLastError(), directory.c_str());
    UnlockReparseDataNoThrow(lock);
    return;
  }
  ReparseSection().lock();
  lock.held = true;
  if (SendLock(&lock.id) != kStatusSuccess) {
    ReparseSection().unlock();
    lock.held = false;
    UnlockReparseDataNoThrow(lock);
    return;
  }
  lock.locked = true;
  // The directory may have been replaced between the open and the lock.
  HANDLE again = OpenForLock(directory);
  if (again == INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateFileW for locking reparse data failed: %u for file: %S",
                GetLastError(), directory.c_str());
    UnlockReparseDataNoThrow(lock);
    return;
  }
  actual = ByHandle_GetFilePath(again, 0);
  CloseHandle(again);
  if (actual != directory) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Path changed:%S -> %S", directory.c_str(), actual.c_str());
    UnlockReparseDataNoThrow(lock);
  }
}

NimboStatus UnlockReparseData(SReparseLock& lock) {
  NimboStatus status = kStatusSuccess;
  if (lock.locked) {
    status = SendLock(nullptr);
    lock.locked = false;
  }
  if (lock.held) {
    lock.held = false;
    ReparseSection().unlock();
  }
  if (lock.directory != INVALID_HANDLE_VALUE) {
    CloseHandle(lock.directory);
    lock.directory = INVALID_HANDLE_VALUE;
  }
  return status;
}

void UnlockReparseDataNoThrow(SReparseLock& lock) noexcept {
  try {
    (void)UnlockReparseData(lock);
  } catch (...) {
  }
}

NimboStatus DeleteFileByPath(const WString& path) {
  HANDLE h = CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateFileW for deletion failed: %u for file: %S",
                GetLastError(), path.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailureToOpenFile);
  }
  NimboStatus status = ByHandle_DeleteFile(h);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "ByHandle_DeleteFile failed for file: %S", path.c_str());
  }
  if (!CloseHandle(h)) {
    TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for file: %S", GetLastError(),
                path.c_str());
  }
  return status;
}

NimboStatus DeleteFileIfSameId(const WString& path, const Rollback::SUsnFileEntry& entry) {
  HANDLE h = CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateFileW for delete failed: %u for file: %S", GetLastError(),
                path.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailureToOpenFile);
  }
  NimboStatus status = kStatusSuccess;
  uint8_t id[16] = {};
  if (!GetFileJournalIdByHandle(h, id)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFileInformationByHandleEx FileIdInfo failed: %u for file: %S",
                GetLastError(), path.c_str());
    status = TK_UNIT_FAIL(kUnit, kStatusFailedToReadFile);
  } else {
    uint8_t expected[16] = {};
    std::memcpy(expected, entry.descriptor.FileId, entry.descriptor.Type == FileIdType ? 8 : 16);
    if (std::memcmp(id, expected, entry.descriptor.Type == FileIdType ? 8 : 16) != 0) {
      uint64_t low = 0, expected_low = 0;
      std::memcpy(&low, id, 8);
      std::memcpy(&expected_low, expected, 8);
      TK_UNIT_LOG(kUnit, kLogDebug, "Id changed: %llx != %llx for file: %S",
                  static_cast<unsigned long long>(low),
                  static_cast<unsigned long long>(expected_low), path.c_str());
      status = TK_UNIT_FAIL(kUnit, kStatusThreadingErrorEncountered);
    } else {
      status = ByHandle_DeleteFile(h);
    }
  }
  if (!CloseHandle(h)) {
    TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for file: %S", GetLastError(),
                path.c_str());
  }
  return status;
}

NimboStatus GetHardLinks(HANDLE /*volume*/, HANDLE file, const WString& path,
                         std::set<WString>& names) {
  std::vector<WString> found;
  if (!GetFileNamesByHandle(file, &found)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "NtQueryInformationFile FileHardLinkInformation failed for file: %S", path.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToReadFile);
  }
  names.insert(found.begin(), found.end());
  return kStatusSuccess;
}

NimboStatus GetStreamNames(HANDLE file, const WString& path, std::set<WString>& names) {
  std::vector<WString> found;
  if (!GetFileStreamNamesByHandle(file, &found)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return kStatusSuccess;
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFileInformationByHandleEx failed: %u for file: %S",
                GetLastError(), path.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToReadFile);
  }
  names.insert(found.begin(), found.end());
  return kStatusSuccess;
}

NimboStatus AddHardLink(const WString& new_path, HANDLE file, const WString& path) {
  const size_t colon = new_path.find(u':');
  if (colon == WString::npos || colon == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Wrong path passed: %S", new_path.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const WString nt_name = u"\\??\\" + new_path.substr(colon - 1);
  if (!CreateHardLinkByHandle(file, nt_name)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "NtSetInformationFile FileLinkInformation failed: %08x for files: %S and %S",
                GetLastError(), path.c_str(), nt_name.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFileWriteFailed);
  }
  return kStatusSuccess;
}

}  // namespace RollbackUtils
