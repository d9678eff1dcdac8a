#include "platform/files/file_lock.h"

#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "platform/paths/path_type.h"
#include "winemu/files/file_api.h"

namespace Mutex {
namespace {

// The locked byte: one byte at offset 0 of the lock file.
winemu::OVERLAPPED LockedByte() { return winemu::OVERLAPPED{}; }

}  // namespace

void FileLock::Create(Ptr& out, const WString& path) {
  out.reset();
  out.reset(new FileLock(path));
}

// Lock and Release hold the in-process lock across calls, from a
// successful Lock to its Unlock, in a mode chosen at run time: the
// thread-safety analysis cannot follow that, so both are outside it
// (file_lock_test's threads cover the pairing).
void FileLock::Release() TK_NO_THREAD_SAFETY_ANALYSIS {
  file_.Close();
  file_open_.store(false, std::memory_order_release);
  in_process_lock_.Unlock();
}

NimboStatus FileLock::Lock(bool exclusive, bool wait) TK_NO_THREAD_SAFETY_ANALYSIS {
  if (file_open_.load(std::memory_order_acquire)) return kStatusRequestedResourceIsAlreadyLocked;
  if (exclusive) {
    in_process_lock_.LockExclusive();
  } else {
    in_process_lock_.LockShared();
  }
  NimboStatus status = kStatusSuccess;
  if (path_.empty()) {
    status = kStatusInvalidFile;
  } else {
    const GenericUtils::PathType type = GenericUtils::GetPathType(path_);
    if (type != GenericUtils::PathType::Missing && type != GenericUtils::PathType::RegularFile) {
      status = kStatusInvalidType;
    }
  }
  if (status == kStatusSuccess) {
    status = PlatformFile::Open(file_, true, path_, FileAccessKind::ReadNoOplock, false,
                                PlatformFile::DefaultShareMode, false);
    file_open_.store(file_.IsOpen(), std::memory_order_release);
  }
  if (status == kStatusSuccess) {
    winemu::FILE_STANDARD_INFO standard;
    if (!winemu::GetFileInformationByHandleEx(file_.handle, winemu::FileStandardInfo, &standard,
                                              sizeof(standard))) {
      status = kStatusInvalidType;
      (void)Logging::SetThreadSystemStatus(winemu::GetLastError());
    } else if (standard.Directory) {
      status = kStatusInvalidType;
    }
  }
  if (status == kStatusSuccess) {
    const winemu::DWORD flags = (exclusive ? winemu::LOCKFILE_EXCLUSIVE_LOCK : 0) |
                                (wait ? 0 : winemu::LOCKFILE_FAIL_IMMEDIATELY);
    winemu::OVERLAPPED at = LockedByte();
    if (winemu::LockFileEx(file_.handle, flags, 0, 1, 0, &at)) return kStatusSuccess;
    const winemu::DWORD code = winemu::GetLastError();
    if (code == winemu::ERROR_LOCK_VIOLATION) {
      status = kStatusRequestedResourceIsAlreadyLocked;
    } else {
      status = kStatusExternalFailure;
      (void)Logging::SetThreadSystemStatus(code);
    }
  }
  Release();
  TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus FileLock::Unlock() {
  if (!file_open_.load(std::memory_order_acquire)) return kStatusSuccess;
  winemu::OVERLAPPED at = LockedByte();
  NimboStatus status = kStatusSuccess;
  if (!winemu::UnlockFileEx(file_.handle, 0, 1, 0, &at)) {
    const winemu::DWORD code = winemu::GetLastError();
    (void)Logging::SetThreadSystemStatus(code);
    if (code == winemu::ERROR_NOT_LOCKED) {
      status = kStatusRequestedResourceIsNotLocked;
      TK_TRACE_CLEANUP(status);
    } else {
      status = kStatusExternalFailure;
      TK_TRACE_SET(status);
    }
  }
  // The object goes back to unlocked whatever the system said, so that it
  // can be locked again.
  Release();
  return status;
}

void FileLock::Destroy(FileLock* lock) {
  if (lock == nullptr) return;
  (void)lock->Unlock();
  lock->file_.Close();
  delete lock;
}

}  // namespace Mutex
