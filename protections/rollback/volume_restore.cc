// The restore of a volume's files from a snapshot.
#include "protections/rollback/volume_restore.h"

#include <algorithm>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "protections/rollback/file_entry_merger.h"
#include "protections/rollback/rollback_file_utils.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_by_id.h"
#include "winemu/files/file_set_information.h"
#include "winemu/processes/processes.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"
#include "winemu/security/tokens.h"

using namespace winemu;

namespace {

// Puts files named by change-journal records back to their state in a snapshot.
// RollbackVolumeFiles enables the privileges, opens both volumes, reads the journal range and
// passes the entries to RevertFiles. RevertFiles opens each merged entry by file id on both sides,
// hands the pair to a FileRevertAction and counts the result. The diagnostic action only records
// what it finds. The production action repairs names, streams, contents and attributes through the
// helpers at the end. An invalid handle on one side means that the file is absent there, and that
// choice steers the whole revert.
constexpr char kUnit[] = "RollbackVolume";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Backup semantics are needed to open a directory handle. The reparse flag opens a link itself, so
// a revert does not land on the link's target.
constexpr DWORD kByIdFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Gives the first eight bytes of the file id, for log messages only. Files are opened with the
// whole descriptor, so two ids that share these bytes are still told apart.
uint64_t LowId(const Rollback::SUsnFileEntry& entry) {
  uint64_t low = 0;
  std::memcpy(&low, entry.descriptor.FileId, 8);
  return low;
}

// Closes a file's handle on one side; `snapshot` names the side in the
// warning (the snapshot's with its volume).
void CloseSlot(HANDLE& slot, bool snapshot, const Rollback::SUsnFileEntry& entry,
               const WString& volume) {
  // An empty slot is normal here: the file may be absent on this side, or the action may have
  // closed it and returned before a reopen.
  if (slot == INVALID_HANDLE_VALUE) return;
  if (!CloseHandle(slot)) {
    const unsigned long long id = LowId(entry);
    if (snapshot) {
      TK_UNIT_LOG(kUnit, kLogWarning,
                  "CloseHandle failed: %u for source file with id: %llx on volume: %S",
                  GetLastError(), id, volume.c_str());
    } else {
      TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for file with id: %llx",
                  GetLastError(), id);
    }
  }
  // Emptied even when the close failed, so that the same handle value is not closed a second time.
  slot = INVALID_HANDLE_VALUE;
}

// Closes the handle the action is done with before it opens the file
// again; `path` names the file in the warning.
void CloseForReopen(HANDLE& slot, const WString& path) {
  if (slot == INVALID_HANDLE_VALUE) return;
  if (!CloseHandle(slot)) {
    TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for file: %S and handle: %p",
                GetLastError(), path.c_str(), slot);
  }
  // The slot must not keep the old value: an action that returns before the reopen leaves it to
  // CloseSlot, which would close a stale handle.
  slot = INVALID_HANDLE_VALUE;
}

bool ReadBasic(HANDLE h, FILE_BASIC_INFO* info) {
  return GetFileInformationByHandleEx(h, FileBasicInfo, info, sizeof(*info));
}

// Cuts at the last backslash, so "\dir\a.txt" gives "\dir". A path without a backslash gives an
// empty string, which callers treat as an error.
WString ParentOf(const WString& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == WString::npos ? WString() : path.substr(0, slash);
}

}  // namespace

namespace Rollback {

// Expects a path without its volume, so one set of rules serves the snapshot and the live side
// alike.
bool FileRevertAction::Allowed(const WString& relative) const {
  return RollbackUtils::IsPathAllowed(relative, blockList_, allowList_);
}

// Changes nothing on either volume. It notes the path and attributes from each side that has the
// file and appends one record to results_, even when some of the reads failed.
FileRevertResult DiagnosticFileRevert::Revert(const SUsnFileEntry& entry, SVolumeSide& snapshot,
                                              SVolumeSide& live) {
  if (snapshot.file == INVALID_HANDLE_VALUE && live.file == INVALID_HANDLE_VALUE) {
    return FileRevertResult::kSkipped;
  }
  SRevertedFile record;
  record.reason = entry.reason;
  bool failed = false;
  // Returns false only for a path that is not allowed, which drops the whole record. A failed read
  // sets `failed` and still returns true, so the other side is examined and the partial record is
  // kept.
  const auto side = [&](SVolumeSide& s, const char* path_message, const char* info_message,
                        WString& path, int32_t& attributes) {
    // A missing side is not an error: a file created or deleted since the snapshot has only one,
    // and the other's fields stay as they were.
    if (s.file == INVALID_HANDLE_VALUE) return true;
    const WString relative = ByHandle_GetFilePath(s.file, VOLUME_NAME_NONE);
    if (relative.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "%s: %llx", path_message,
                  static_cast<unsigned long long>(LowId(entry)));
      failed = true;
    } else {
      if (!Allowed(relative)) return false;
      path = s.volumePath + relative;
    }
    FILE_BASIC_INFO info;
    if (!ReadBasic(s.file, &info)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "%s: %u for file: %S", info_message, GetLastError(),
                  path.c_str());
      failed = true;
      attributes = 0;
    } else {
      attributes = static_cast<int32_t>(info.FileAttributes);
    }
    return true;
  };
  // The snapshot side goes first. If its path is not allowed, the live side is not looked at.
  if (!side(snapshot, "GetFilePathByHandle failed for source file id",
            "GetFileInformationByHandle failed", record.sourcePath, record.sourceAttributes) ||
      !side(live, "GetFilePathByHandle failed for file id", "GetFileInformationByHandle failed",
            record.path, record.attributes)) {
    return FileRevertResult::kSkipped;
  }
  results_->push_back(std::move(record));
  return failed ? FileRevertResult::kFailed : FileRevertResult::kReverted;
}

// Works by which sides exist. Only live: its allowed names are deleted. Only snapshot: the file is
// created again. Both: names and streams are matched first. Unless the file was only to be
// deleted, contents and basic information follow. A record is appended only on success, and
// handles left in the two slots are closed by RevertFiles after each return.
FileRevertResult ProductionFileRevert::Revert(const SUsnFileEntry& entry, SVolumeSide& snapshot,
                                              SVolumeSide& live) {
  using R = FileRevertResult;
  if (snapshot.file == INVALID_HANDLE_VALUE && live.file == INVALID_HANDLE_VALUE)
    return R::kSkipped;
  const unsigned long long low_id = LowId(entry);
  SRevertedFile record;
  record.reason = entry.reason;
  std::set<WString> snapshot_names;
  std::set<WString> live_names;
  FILE_BASIC_INFO snapshot_info;
  WString snapshot_path;
  WString live_path;
  const bool in_snapshot = snapshot.file != INVALID_HANDLE_VALUE;

  // B: the snapshot's file, reopened for its contents and security.
  if (in_snapshot) {
    // Read before the close because the messages for a failed close or reopen need a name. The
    // path used for the work is read again from the new handle.
    WString relative = ByHandle_GetFilePath(snapshot.file, VOLUME_NAME_NONE);
    CloseForReopen(snapshot.file, snapshot.volumePath + relative);
    // The handle from RevertFiles can read attributes only. ACCESS_SYSTEM_SECURITY needs
    // SeSecurityPrivilege, which EnableBackupPrivileges has turned on for this thread.
    snapshot.file =
        OpenFileById(snapshot.volume, &entry.descriptor, GENERIC_READ | ACCESS_SYSTEM_SECURITY,
                     FILE_SHARE_READ, nullptr, kByIdFlags);
    if (snapshot.file == INVALID_HANDLE_VALUE) {
      TK_UNIT_LOG(kUnit, kLogDebug, "OpenFileById failed: %u for file: %S%S", GetLastError(),
                  snapshot.volumePath.c_str(), relative.c_str());
      return R::kFailed;
    }
    relative = ByHandle_GetFilePath(snapshot.file, VOLUME_NAME_NONE);
    if (relative.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "ByHandle_GetFilePath failed for source file id: %llx", low_id);
      return R::kFailed;
    }
    snapshot_path = snapshot.volumePath + relative;
    if (!ReadBasic(snapshot.file, &snapshot_info)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "GetFileInformationByHandleEx failed: %u for file: %S",
                  GetLastError(), snapshot_path.c_str());
      return R::kFailed;
    }
    // Where the file would lie on the live volume if it still had its snapshot name. It is used
    // when the live file is gone, and replaced by the actual path otherwise.
    live_path = live.volumePath + relative;
    // Encrypted files are left out before anything on the live volume has been changed.
    if (snapshot_info.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) return R::kSkipped;
    if (RollbackUtils::GetHardLinks(snapshot.volume, snapshot.file, snapshot_path,
                                    snapshot_names) != kStatusSuccess) {
      return R::kFailed;
    }
    // All hard links share one set of contents, so a write through an allowed name would also
    // change the file under a blocked one. One blocked name therefore skips the whole file.
    for (const WString& name : snapshot_names) {
      if (!Allowed(name)) return R::kSkipped;
    }
    record.sourcePath = snapshot_path;
    record.sourceAttributes = static_cast<int32_t>(snapshot_info.FileAttributes);
  }

  if (live.file == INVALID_HANDLE_VALUE) {
    // C: deleted since the snapshot: made again under its locked parent.
    const size_t colon = live_path.find(u':');
    // A colon at index 0 would make `colon - 1` wrap around in the next step.
    if (colon == WString::npos || colon == 0) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Path does not contain disk: %S", live_path.c_str());
      return R::kFailed;
    }
    const WString nt_path = u"\\??\\" + live_path.substr(colon - 1);
    const WString parent = ParentOf(live_path);
    if (parent.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Cannot extract parent from path: %S", live_path.c_str());
      return R::kFailed;
    }
    // The lock is held from here until NtCreateFile has returned. Each exit in between must
    // release it, including the one where locking did not succeed.
    RollbackUtils::SReparseLock lock;
    RollbackUtils::LockReparseData(lock, parent);
    if (!lock.locked) {
      RollbackUtils::UnlockReparseDataNoThrow(lock);
      return R::kFailed;
    }
    // The file comes back with the snapshot's owner, group and DACL from
    // its first moment, not with what its parent would pass down.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The system allocates the descriptor, so it is released with LocalFree, and only after
    // NtCreateFile has used it.
    const DWORD read = GetSecurityInfo(
        snapshot.file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
      RollbackUtils::UnlockReparseDataNoThrow(lock);
      TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusExternalFailure, read);
      return R::kFailed;
    }
    // The kind of object is fixed at creation, so a directory needs its own create options.
    const bool directory = (snapshot_info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const DWORD options = directory ? 0x204021 : 0x204060;
    // FILE_CREATE fails if the name is already taken, so another file that now has this path is
    // not overwritten.
    const NTSTATUS created = NtCreateFile(&live.file, 0xC11D0000, nt_path, descriptor, nullptr,
                                          FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE, options);
    RollbackUtils::UnlockReparseDataNoThrow(lock);
    LocalFree(descriptor);
    if (created != STATUS_SUCCESS) {
      // CloseSlot takes any other value for an open handle, so the slot is set back after a failed
      // create.
      live.file = INVALID_HANDLE_VALUE;
      TK_UNIT_LOG(kUnit, kLogDebug, "NtCreateFile failed: %08x for destination file: %S",
                  static_cast<unsigned>(created), live_path.c_str());
      return R::kFailed;
    }
    const WString partial = RollbackUtils::GetPartialPath(live_path);
    if (partial.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Cannot get partial path: %S", live_path.c_str());
      return R::kFailed;
    }
    // The name just created counts as present, so RestoreHardLinks adds only the file's other
    // names.
    live_names.insert(partial);
    if (RollbackVolume::RestoreHardLinks(snapshot_names, live_names, live.volumePath, live_path) !=
        kStatusSuccess) {
      return R::kFailed;
    }
  } else {
    // D: the live file.
    WString relative = ByHandle_GetFilePath(live.file, VOLUME_NAME_NONE);
    if (relative.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "GetFilePathByHandle failed for file id: %llx", low_id);
      return R::kFailed;
    }
    // The live file may have been renamed or moved since the snapshot, so its present path is
    // checked apart from the snapshot's names.
    if (!Allowed(relative)) return R::kSkipped;
    live_path = live.volumePath + relative;
    FILE_BASIC_INFO live_info;
    if (!ReadBasic(live.file, &live_info)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "GetFileInformationByHandleEx failed: %u for file: %S",
                  GetLastError(), live_path.c_str());
      return R::kFailed;
    }
    // Set only for a file that exists on the live volume, so the record of a recreated file
    // carries just the source path.
    record.path = live_path;
    record.attributes = static_cast<int32_t>(live_info.FileAttributes);
    // A read-only file would refuse the deletion of its names and the later open for writing. For
    // a file kept to the end, the final step writes the snapshot's attributes over this change.
    if (live_info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO writable = live_info;
      writable.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
      // Zero attributes mean "leave unchanged" to this call. A file whose only attribute is
      // read-only would come to 0 and stay read-only, so it gets the normal attribute instead.
      if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (!SetFileInformationByHandle(live.file, FileBasicInfo, &writable, sizeof(writable))) {
        TK_UNIT_LOG(kUnit, kLogDebug,
                    "SetFileInformationByHandle -RO failed: %u for destination file: %S",
                    GetLastError(), live_path.c_str());
        return R::kFailed;
      }
    }
    if (RollbackUtils::GetHardLinks(live.volume, live.file, live_path, live_names) !=
        kStatusSuccess) {
      return R::kFailed;
    }
    // Missing names are added before extra ones are deleted, so the file keeps at least one name
    // and its id. For a file renamed from a to b, a is linked first and b is deleted afterwards.
    if (in_snapshot && RollbackVolume::RestoreHardLinks(snapshot_names, live_names, live.volumePath,
                                                        live_path) != kStatusSuccess) {
      return R::kFailed;
    }
    // A deleted file lingers while a handle to it is open, so this one is closed before its names
    // are removed.
    CloseForReopen(live.file, live_path);
    bool delete_failed = false;
    for (const WString& name : live_names) {
      // live_names was collected before the links were added, so it holds only names found on the
      // live file. Those that the snapshot also has stay, and so do blocked ones.
      if (snapshot_names.count(name) || !Allowed(name)) continue;
      if (RollbackUtils::DeleteFileIfSameId(live.volumePath + name, entry) != kStatusSuccess) {
        // One failure does not stop the loop: the remaining names are still tried, and the file is
        // then reported as failed.
        delete_failed = true;
      }
    }
    if (delete_failed) return R::kFailed;
    // With no snapshot copy the file is newer than the snapshot, so removing its names is the
    // whole revert.
    if (!in_snapshot) {
      results_->push_back(std::move(record));
      return R::kReverted;
    }
    live.file = OpenFileById(live.volume, &entry.descriptor, 0xC10C0000, FILE_SHARE_READ, nullptr,
                             kByIdFlags);
    if (live.file == INVALID_HANDLE_VALUE) {
      TK_UNIT_LOG(kUnit, kLogDebug, "OpenFileById failed: %u for file: %S", GetLastError(),
                  live_path.c_str());
      return R::kFailed;
    }
    // The earlier path may be one of the names just deleted, as b is after a rename from a to b,
    // so the path is taken again from the new handle.
    relative = ByHandle_GetFilePath(live.file, VOLUME_NAME_NONE);
    if (relative.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "ByHandle_GetFilePath failed for file id: %llx", low_id);
      return R::kFailed;
    }
    if (!Allowed(relative)) return R::kSkipped;
    live_path = live.volumePath + relative;
    // The copy writes the streams that the snapshot has and does not remove others, so extra ones
    // must go beforehand.
    if (RollbackVolume::RemoveExtraStreams(snapshot.file, snapshot_path, live.file, live_path) !=
        kStatusSuccess) {
      return R::kFailed;
    }
  }

  // E: contents, streams, security and basic information.
  FILE_BASIC_INFO live_info;
  // Read afresh for both branches: a recreated file has not been queried yet, and an existing one
  // may have had its read-only attribute cleared.
  if (!ReadBasic(live.file, &live_info)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFileInformationByHandleEx failed: %u for file: %S",
                GetLastError(), live_path.c_str());
    return R::kFailed;
  }
  if (live_info.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) return R::kSkipped;
  if (RollbackVolume::CopyFileContents(snapshot.file, snapshot_info, snapshot_path, live.file,
                                       live_info, live_path) != kStatusSuccess) {
    return R::kFailed;
  }
  // Comes after the copy because writing changes the file's times, and setting read-only earlier
  // could get in the way of the work.
  if (!SetFileBasicInfoByHandle(live.file, snapshot_info)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "SetFileInformationByHandle failed: %u for destination file: %S",
                GetLastError(), live_path.c_str());
    return R::kFailed;
  }
  results_->push_back(std::move(record));
  return R::kReverted;
}

}  // namespace Rollback

namespace RollbackVolume {

// On success the thread stays impersonated, and the caller must end that with RevertToSelf. On
// failure the impersonation is undone here.
NimboStatus EnableBackupPrivileges() {
  // The thread takes on its own process's identity, so what it enables
  // stays with this thread.
  if (!ImpersonateSelf(SecurityImpersonation)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusExternalFailure, GetLastError());
    return kStatusExternalFailure;
  }
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, true, &token)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusExternalFailure, GetLastError());
    if (!RevertToSelf()) TK_UNIT_LOG(kUnit, kLogDebug, "RevertToSelf failed: %u", GetLastError());
    return kStatusExternalFailure;
  }
  NimboStatus status = kStatusSuccess;
  for (const char16_t* name :
       {u"SeBackupPrivilege", u"SeRestorePrivilege", u"SeSecurityPrivilege"}) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
      TK_UNIT_LOG("RollbackUtils", kLogDebug, "LookupPrivilegeValue failed: %u for privilege: %S",
                  GetLastError(), name);
      status = kStatusExternalFailure;
      break;
    }
    // AdjustTokenPrivileges returns true even when the token lacks the privilege. Only the last
    // error tells, so both are checked.
    if (!AdjustTokenPrivileges(token, false, &privileges, sizeof(privileges), nullptr, nullptr) ||
        GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      TK_UNIT_LOG("RollbackUtils", kLogDebug, "AdjustTokenPrivileges failed: %u for privilege: %S",
                  GetLastError(), name);
      status = kStatusExternalFailure;
      break;
    }
  }
  if (!CloseHandle(token)) {
    TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for current thread token",
                GetLastError());
  }
  if (status != kStatusSuccess && !RevertToSelf()) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RevertToSelf failed: %u", GetLastError());
  }
  return status;
}

void RollbackVolumeFiles(const WString& snapshot_device, const WString& live_volume,
                         uint64_t journal_id, int64_t start_usn, int64_t end_usn,
                         Rollback::FileRevertAction& action,
                         Rollback::SRollbackResultSummary& summary) {
  // Nothing is open at this point and the summary is left untouched. From here on there is no
  // early return, so the handles are closed and the impersonation ends on every path.
  if (EnableBackupPrivileges() != kStatusSuccess) return;
  // Both volumes are opened for reading and writing: the journal is read
  // and the files are reopened by id through these handles.
  HANDLE snapshot = CreateFileW(snapshot_device.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (snapshot == INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateFileW failed: %u for source volume: %S", GetLastError(),
                snapshot_device.c_str());
  }
  HANDLE live = INVALID_HANDLE_VALUE;
  if (snapshot != INVALID_HANDLE_VALUE) {
    live = CreateFileW(live_volume.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (live == INVALID_HANDLE_VALUE) {
      TK_UNIT_LOG(kUnit, kLogDebug, "CreateFileW failed: %u for destination volume: %S",
                  GetLastError(), live_volume.c_str());
    }
  }
  if (snapshot != INVALID_HANDLE_VALUE && live != INVALID_HANDLE_VALUE) {
    // The records come from the live volume's journal, as that is where the changes took place.
    // The snapshot volume only supplies the old files.
    const std::vector<Rollback::SUsnFileEntry> entries =
        ReadUsnRecords(live, journal_id, start_usn, end_usn, summary);
    if (!entries.empty()) {
      RevertFiles(snapshot, snapshot_device, live, live_volume, entries, action, summary);
    }
  }
  if (live != INVALID_HANDLE_VALUE && !CloseHandle(live)) {
    TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for destination volume: %S",
                GetLastError(), live_volume.c_str());
  }
  if (snapshot != INVALID_HANDLE_VALUE && !CloseHandle(snapshot)) {
    TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for source volume: %S", GetLastError(),
                snapshot_device.c_str());
  }
  if (!RevertToSelf()) {
    TK_UNIT_LOG(kUnit, kLogWarning, "RevertToSelf failed: %u", GetLastError());
  }
}

void RevertFiles(HANDLE snapshot_volume, const WString& snapshot_path, HANDLE live_volume,
                 const WString& live_path, const std::vector<Rollback::SUsnFileEntry>& entries,
                 Rollback::FileRevertAction& action, Rollback::SRollbackResultSummary& summary) {
  using R = Rollback::FileRevertResult;
  // Merges the records first, then walks the result from its last entry to its first. Each entry
  // gets fresh slots, so no handle carries over from one file to the next.
  const std::vector<Rollback::SUsnFileEntry> files = MergeFileEntries(entries, summary);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const Rollback::SUsnFileEntry& entry = *it;
    Rollback::SVolumeSide snapshot{snapshot_path, snapshot_volume, INVALID_HANDLE_VALUE};
    Rollback::SVolumeSide live{live_path, live_volume, INVALID_HANDLE_VALUE};
    bool open_failed = false;
    live.file =
        OpenFileById(live_volume, &entry.descriptor, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                     kShareAll, nullptr, kByIdFlags);
    // OpenFileById reports ERROR_INVALID_PARAMETER for an id that does not exist on the volume.
    // That means "no such file here" and the revert goes on. Other errors say nothing about the
    // file's presence and count as a failure.
    if (live.file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_INVALID_PARAMETER) {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "OpenFileById failed: %u for file on destination volume with id: %llx",
                  GetLastError(), static_cast<unsigned long long>(LowId(entry)));
      open_failed = true;
    }
    if (!open_failed) {
      snapshot.file = OpenFileById(snapshot_volume, &entry.descriptor, FILE_READ_ATTRIBUTES,
                                   kShareAll, nullptr, FILE_FLAG_SEQUENTIAL_SCAN | kByIdFlags);
      if (snapshot.file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_INVALID_PARAMETER) {
        TK_UNIT_LOG(kUnit, kLogDebug,
                    "OpenFileById failed: %u for file on source volume with id: %llx",
                    GetLastError(), static_cast<unsigned long long>(LowId(entry)));
        open_failed = true;
      }
    }
    // A file that could not be opened keeps this value, so it is counted as failed without calling
    // the action.
    R result = R::kFailed;
    if (!open_failed) result = action.Revert(entry, snapshot, live);
    // Closes whatever the action left in the slots, which lets it return early at any point
    // without a cleanup of its own.
    CloseSlot(snapshot.file, true, entry, snapshot_path);
    CloseSlot(live.file, false, entry, live_path);
    switch (result) {
      case R::kReverted:
        ++summary.RevertSuccessCount;
        break;
      case R::kSkipped:
        ++summary.RevertSkippedCount;
        break;
      default:
        ++summary.RevertFailureCount;
        break;
    }
    // Follows the latest file, so it is true at the end unless the action aborted. An abort also
    // counts as a failure through the default case.
    summary.RevertEndReached = result != R::kAbort;
    if (result == R::kAbort) break;
  }
}

// Moves the data as a backup stream from BackupRead to BackupWrite, which carries alternate
// streams and, with the security argument true, the access control data as well. The live handle
// keeps its place between calls through write_context.
NimboStatus CopyFileContents(HANDLE snapshot_file, const FILE_BASIC_INFO& snapshot_info,
                             const WString& snapshot_path, HANDLE live_file,
                             const FILE_BASIC_INFO& live_info, const WString& live_path) {
  // The XOR leaves the compressed bit set only when the two sides differ. A failure is just
  // logged, since the contents can be copied either way.
  if ((snapshot_info.FileAttributes ^ live_info.FileAttributes) & FILE_ATTRIBUTE_COMPRESSED) {
    uint16_t format = (snapshot_info.FileAttributes & FILE_ATTRIBUTE_COMPRESSED)
                          ? COMPRESSION_FORMAT_DEFAULT
                          : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    if (!DeviceIoControl(live_file, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0,
                         &returned, nullptr)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Setting compression to: %u failed: %u for file: %S", format,
                  GetLastError(), live_path.c_str());
    }
  }
  int64_t size = 0;
  if (!GetFileSizeEx(snapshot_file, &size)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetFileSizeEx failed: %u for file: %S", GetLastError(),
                snapshot_path.c_str());
    // The size only picks the buffer length, so a failed query falls back to the minimum instead
    // of ending the copy.
    size = 4096;
  }
  // An empty file still gets 4096 bytes for the stream headers, a 100000-byte file gets 100000,
  // and a 10 MB file is copied in pieces of 1048576.
  const size_t buffer_size = static_cast<size_t>(std::clamp<int64_t>(size, 4096, 1048576));
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[buffer_size]);
  if (!buffer) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Cannot allocate buffer with size: %u",
                static_cast<unsigned>(buffer_size));
    return TK_UNIT_FAIL(kUnit, kStatusOutOfMemory);
  }
  void* read_context = nullptr;
  void* write_context = nullptr;
  NimboStatus status = kStatusSuccess;
  for (;;) {
    DWORD read = 0;
    if (!BackupRead(snapshot_file, buffer.get(), static_cast<DWORD>(buffer_size), &read, false,
                    true, &read_context)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "BackupRead failed: %u for file: %S", GetLastError(),
                  snapshot_path.c_str());
      status = TK_UNIT_FAIL(kUnit, kStatusFailedToReadFile);
      break;
    }
    // A successful read of zero bytes marks the end of the backup stream.
    if (read == 0) break;
    DWORD written = 0;
    if (!BackupWrite(live_file, buffer.get(), read, &written, false, true, &write_context)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "BackupWrite failed: %u for file: %S", GetLastError(),
                  live_path.c_str());
      status = TK_UNIT_FAIL(kUnit, kStatusFileWriteFailed);
      break;
    }
  }
  // The abort call frees the context that the system allocated, and it is needed after a failed
  // copy as well. A null context means that no call has set one up.
  if (write_context != nullptr &&
      !BackupWrite(live_file, nullptr, 0, nullptr, true, true, &write_context)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "BackupWrite release failed: %u", GetLastError());
  }
  if (read_context != nullptr &&
      !BackupRead(snapshot_file, nullptr, 0, nullptr, true, true, &read_context)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "BackupRead release failed: %u", GetLastError());
  }
  return status;
}

NimboStatus RemoveExtraStreams(HANDLE snapshot_file, const WString& snapshot_path, HANDLE live_file,
                               const WString& live_path) {
  std::set<WString> live_streams;
  std::set<WString> snapshot_streams;
  // Both lists must be complete before anything is deleted. With a failed snapshot list, every
  // named stream would look like an extra one.
  TK_RETURN_IF_ERROR(RollbackUtils::GetStreamNames(live_file, live_path, live_streams));
  TK_RETURN_IF_ERROR(RollbackUtils::GetStreamNames(snapshot_file, snapshot_path, snapshot_streams));
  NimboStatus status = kStatusSuccess;
  for (const WString& stream : live_streams) {
    // "::$DATA" is the file's unnamed main stream, whose contents are overwritten by the copy
    // later.
    if (snapshot_streams.count(stream) || stream == u"::$DATA") continue;
    WString name = stream;
    constexpr WStringView kType = u":$DATA";
    // Drops the type suffix, so ":notes:$DATA" becomes ":notes" and the path to delete is the file
    // path followed by ":notes".
    if (name.size() > kType.size() &&
        name.compare(name.size() - kType.size(), kType.size(), kType) == 0) {
      name.resize(name.size() - kType.size());
    }
    const NimboStatus deleted = RollbackUtils::DeleteFileByPath(live_path + name);
    // Later streams are still tried after a failure, and a later success does not clear the error.
    if (deleted != kStatusSuccess) status = deleted;
  }
  return status;
}

// Adds each snapshot name that the live file lacks. `live_path` must be a name the file has now,
// because the handle for linking is opened through it. Failures do not stop the loop, and the last
// one is returned.
NimboStatus RestoreHardLinks(const std::set<WString>& snapshot_names,
                             const std::set<WString>& live_names, const WString& live_volume,
                             const WString& live_path) {
  NimboStatus status = kStatusSuccess;
  for (const WString& name : snapshot_names) {
    if (live_names.count(name)) continue;
    const WString new_path = live_volume + name;
    const WString parent = ParentOf(new_path);
    if (parent.empty()) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Cannot extract parent from path: %S", new_path.c_str());
      status = kStatusInvalidParameter;
      continue;
    }
    // Each new name can lie in a different directory, so the lock is taken per name and held until
    // the link has been added.
    RollbackUtils::SReparseLock lock;
    RollbackUtils::LockReparseData(lock, parent);
    if (!lock.locked) {
      RollbackUtils::UnlockReparseDataNoThrow(lock);
      status = kStatusUndefinedError;
      continue;
    }
    HANDLE file = CreateFileW(live_path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, kByIdFlags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      TK_UNIT_LOG("RollbackUtils", kLogDebug,
                  "CreateFileW for add hardlink failed: %u for file: %S", GetLastError(),
                  live_path.c_str());
      status = kStatusFailureToOpenFile;
    } else {
      const NimboStatus linked = RollbackUtils::AddHardLink(new_path, file, live_path);
      if (linked != kStatusSuccess) status = linked;
      if (!CloseHandle(file)) {
        TK_UNIT_LOG(kUnit, kLogWarning, "CloseHandle failed: %u for file: %S", GetLastError(),
                    new_path.c_str());
      }
    }
    RollbackUtils::UnlockReparseDataNoThrow(lock);
  }
  return status;
}

}  // namespace RollbackVolume
