// Open facts, their comparison, entry check results and snapshot opens.
#include "responseactions/getfile/snapshot_read.h"

#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "platform/paths/handle_info.h"
#include "platform/paths/path_text.h"
#include "responseactions/feature_state.h"
#include "responseactions/getfile/getfile_transaction.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"

namespace ResponseActions::GetFile {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string LockedReason(uint32_t error) {
  return error == 0 ? "locked by another process"
                    : "locked by another process: " + EntryOpener::GetWin32ErrorText(error);
}

// -31 for a cancel or a check while the program goes on; -243 at a stop.
NimboStatus InterruptionOf(const Transaction* transaction) {
  if ((transaction != nullptr && transaction->IsCanceled()) || !IsStopping()) {
    return kStatusCanceled;
  }
  return kStatusShuttingDown;
}

// The file id of what the path names now, read through an attributes-only
// open that a share-mode lock does not refuse; 0 when it cannot be read.
// The snapshot's own copy is not asked: a volume copy need not keep ids.
uint64_t LiveFileId(const WString& long_path) {
  winemu::HANDLE handle = winemu::CreateFileW(
      long_path.c_str(), winemu::FILE_READ_ATTRIBUTES,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!winemu::IsValidHandleValue(handle)) return 0;
  EntryOpener::HandleInfo info;
  const bool read = EntryOpener::GetBasicAndStandardInfo(handle, info) == 0 && info.hasIds;
  (void)winemu::CloseHandle(handle);
  return read ? info.fileId : 0;
}

}  // namespace

void SetEntryCheckResult(CheckKind kind, uint32_t win32_error, FileRecord& record) {
  record.systemError = win32_error;
  switch (kind) {
    case CheckKind::Removed:
      record.status = EntryStatus::SkippedChanged;
      record.reason = "removed after enumeration";
      break;
    case CheckKind::Replaced:
      record.status = EntryStatus::SkippedChanged;
      record.reason = "replaced after enumeration";
      break;
    case CheckKind::PseudoFilesystem:
      record.status = EntryStatus::SkippedType;
      record.reason = "pseudo-filesystem";
      break;
    case CheckKind::PermissionDenied:
      record.status = EntryStatus::SkippedPermission;
      record.reason = EntryOpener::GetWin32ErrorText(win32_error);
      break;
    case CheckKind::Locked:
      record.status = EntryStatus::SkippedLocked;
      record.reason = LockedReason(win32_error);
      break;
    case CheckKind::Opened:
    case CheckKind::Error:
      record.status = EntryStatus::SkippedError;
      record.reason =
          win32_error == 0 ? "open failed" : EntryOpener::GetWin32ErrorText(win32_error);
      break;
  }
}

NimboStatus ReadOpenFacts(const Vantrell::File& file, OpenFacts& facts) {
  facts = OpenFacts{};
  if (!file.IsOpen()) return TK_FAIL(kStatusInvalidFile);
  EntryOpener::HandleInfo info;
  if (EntryOpener::GetBasicAndStandardInfo(file.handle, info) != 0) {
    return TK_FAIL(kStatusInvalidFile);
  }
  const FileEnum::StatInfo stat = EntryOpener::ToStatInfo(info);
  facts.valid = true;
  facts.size = info.size;
  facts.mode = stat.mode;
  facts.linkCount = info.linkCount;
  facts.modifyTime = stat.modifyTime;
  facts.changeTime = stat.changeTime;
  facts.accessTime = stat.accessTime;
  facts.creationTime = stat.creationTime;
  facts.attributes = info.attributes;
  facts.hasIdentity = info.hasIds;
  facts.volumeSerial = info.volumeSerial;
  facts.fileId = info.fileId;
  return kStatusSuccess;
}

std::string CompareOpenFacts(const OpenFacts& before, const OpenFacts& after, uint64_t bytes_read,
                             bool remote) {
  if (!before.valid || !after.valid) return "metadata unavailable after read";
  if (bytes_read != before.size || before.size != after.size) return "size changed during read";
  if (!SameTime(before.modifyTime, after.modifyTime)) return "modified during read";
  if (!SameTime(before.changeTime, after.changeTime) || before.mode != after.mode ||
      before.linkCount != after.linkCount) {
    return "metadata changed during read";
  }
  return remote ? "network or FUSE filesystem" : "";
}

NimboStatus OpenFromSnapshot(SnapshotContext& context, const FileEnum::Request& request,
                             const FileEnum::Entry& entry, uint32_t open_error,
                             Vantrell::File& file, WString& snapshot_path, FileRecord& record,
                             bool& opened) {
  opened = false;
  if (!context.set) {
    const Transaction* owner = context.transaction;
    Vss::CreateSnapshotSet(context.set,
                           [owner] { return owner != nullptr && owner->IsCanceled(); });
  }
  NimboStatus failure = kStatusSuccess;
  WString long_path;
  const std::string full_path = FileEnum::ResolveEntryPath(request, entry.path);
  if (!EntryOpener::ToLongPath(full_path, long_path)) {
    failure = kStatusInvalidInput;
  } else {
    winemu::SetLastError(0);
    const NimboStatus mapped = Vss::GetSnapshotPath(context.set, long_path, &snapshot_path);
    const winemu::DWORD error = winemu::GetLastError();
    if (mapped == kStatusNotFound &&
        (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND)) {
      SetEntryCheckResult(CheckKind::Removed, 0, record);
      return kStatusSuccess;
    }
    if (mapped == kStatusCanceled) return InterruptionOf(context.transaction);
    if (mapped == kStatusShuttingDown) return kStatusShuttingDown;
    failure = mapped;
    if (mapped == kStatusSuccess) {
      const NimboStatus open =
          PlatformFile::Open(file, false, snapshot_path, FileAccessKind::ReadNoOplock, false,
                             PlatformFile::DefaultShareMode, true);
      if (open == kStatusNotFound) {
        SetEntryCheckResult(CheckKind::Removed, 0, record);
        return kStatusSuccess;
      }
      if (open == kStatusCanceled || open == kStatusShuttingDown) {
        return InterruptionOf(context.transaction);
      }
      failure = open;
      if (open == kStatusSuccess) {
        if (entry.fileId != 0 && LiveFileId(long_path) != 0 &&
            LiveFileId(long_path) != entry.fileId) {
          file.Close();
          record.status = EntryStatus::SkippedChanged;
          record.reason = "replaced after enumeration";
          record.systemError = 0;
          return kStatusSuccess;
        }
        opened = true;
        return kStatusSuccess;
      }
    }
  }
  record.systemError = open_error;
  record.status = EntryStatus::SkippedLocked;
  record.reason =
      LockedReason(open_error) + "; not readable from a snapshot: " + NimboStatusToString(failure);
  return kStatusSuccess;
}

}  // namespace ResponseActions::GetFile
