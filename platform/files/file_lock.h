// Mutex::FileLock: serialises access to a file among processes and among
// threads of one process at once. It holds a byte-range lock on one byte at
// offset 0 of a lock file and, inside the process, a reader/writer lock
// taken in the same mode. The sealed configuration vault uses it around
// every read and write of its files, so that the service and a
// command-line instance of the same program never interleave. The lock file
// is created on first use and never deleted.
// Thread-safety: an object is used by one thread at a time (a second Lock
// on a locked object answers kStatusRequestedResourceIsAlreadyLocked at once, and Unlock must run
// on the thread that locked); different objects on the same path serialise through the byte-range
// lock, in one process or in several.
#pragma once

#include <atomic>
#include <memory>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

namespace Mutex {

class FileLock {
 public:
  struct Deleter {
    void operator()(FileLock* lock) const { FileLock::Destroy(lock); }
  };
  // The single owner of a lock object; releasing it unlocks and closes.
  using Ptr = std::unique_ptr<FileLock, Deleter>;

  // Builds a new, unlocked object for `path` into `out`, destroying the
  // object `out` held before.
  static void Create(Ptr& out, const WString& path);

  // Takes the lock, exclusive or shared; without `wait` it fails at once
  // when another holder's lock conflicts, with `wait` it blocks until
  // granted (indefinitely while another process holds the byte). Results:
  //   0: locked: the file stays open and both locks held until Unlock;
  //   kStatusRequestedResourceIsAlreadyLocked: the object is already
  //       locked (at once, nothing touched), or the byte is held elsewhere;
  //   kStatusInvalidFile: empty path;
  //   kStatusInvalidType: the path names something other than a regular
  //       file (directory, link, device);
  //   the open's status (kStatusNotFound, kStatusDenied,
  //       kStatusSharingViolationEncountered, kStatusExternalFailure, ...);
  //   kStatusExternalFailure: any other failure.
  // Every failure leaves the object unlocked and is traced.
  [[nodiscard]] NimboStatus Lock(bool exclusive, bool wait);

  // Releases the lock: 0, also when nothing is locked. kStatusRequestedResourceIsNotLocked when the
  // system reports the byte as not locked, kStatusExternalFailure on another failure; in every case
  // the file is closed and the in-process lock released.
  NimboStatus Unlock();

  // Unlocks, closes any remaining file and frees the object (null is
  // ignored).
  static void Destroy(FileLock* lock);

  bool IsLocked() const { return file_open_.load(std::memory_order_acquire); }
  const WString& path() const { return path_; }

 private:
  explicit FileLock(const WString& path) : path_(path) {}
  ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Closes the file and releases the in-process lock.
  void Release();

  const WString path_;
  // No handle while no lock is held; a valid handle exactly while it is.
  Vantrell::File file_;
  SrwLock in_process_lock_;
  // Mirrors "a file is open on this object" for the check of another thread.
  std::atomic<bool> file_open_{false};
};

}  // namespace Mutex
