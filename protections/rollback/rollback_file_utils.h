// The file routines of the restore: the path of an open handle, delete by
// handle (the name goes at once, other handles may stay open) and by path
// (a reparse point itself, never its target), delete of a name only while it
// still names the journal's file, the names and streams of a file, a new
// name for a file (never replacing), and the directory lock that keeps a
// parent from becoming a reparse point while the restore creates something
// in it (driver commands 0x35 and 0x36; one directory at a time in the
// process, as the driver keeps one). Failures are logged under the unit
// "RollbackUtils".
// Thread-safety: stateless but for the lock: a thread that holds it must
// release it before another directory can be locked; another thread waits.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "core/status.h"
#include "protections/rollback/usn_reader.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

// The path of the open object: with flags 0 the normalised path
// ("\\?\C:\dir\file"); with VOLUME_NAME_NONE the volume-relative one
// ("\dir\file", "\" for the root). Empty on failure.
WString ByHandle_GetFilePath(winemu::HANDLE handle, uint32_t flags);

// Deletes the object of a handle opened with DELETE, its name gone at once:
// 0, or kStatusFailedToDeleteFile.
[[nodiscard]] NimboStatus ByHandle_DeleteFile(winemu::HANDLE handle);

namespace RollbackUtils {

// The state of one directory lock.
struct SReparseLock {
  bool locked = false;
  winemu::HANDLE directory = winemu::INVALID_HANDLE_VALUE;
  winemu::FILE_ID_INFO id;
  bool held = false;  // the process-wide lock is held for this record
};

// Where the directory lock's commands go: the driver's commands 0x35 and
// 0x36 unless a test or benchmark that runs without the driver puts its own
// in place. Called with the process-wide lock held, from the restoring
// thread.
class ReparseLockCommands {
 public:
  virtual ~ReparseLockCommands() = default;
  // Locks the directory of `id`: the command's status.
  [[nodiscard]] virtual NimboStatus Lock(const winemu::FILE_ID_INFO& id) = 0;
  // Releases the lock held: the command's status.
  [[nodiscard]] virtual NimboStatus Unlock() = 0;
};
// Replaces the commands in use (null: the driver's); returns the previous
// ones (null for the driver's). A seam only tests and benchmarks that run
// without the driver need: the agent always sends the driver's commands.
std::shared_ptr<ReparseLockCommands> UseReparseLockCommands(
    std::shared_ptr<ReparseLockCommands> commands);

// Locks `directory` ("\\?\C:\dir", exactly as the names on disk): on
// return `lock.locked` tells whether the lock is held. A lock not taken is
// already released.
void LockReparseData(SReparseLock& lock, const WString& directory);
// Releases a lock (also one not taken): the status of the release command.
NimboStatus UnlockReparseData(SReparseLock& lock);
void UnlockReparseDataNoThrow(SReparseLock& lock) noexcept;

// 0, kStatusFailureToOpenFile or kStatusFailedToDeleteFile.
[[nodiscard]] NimboStatus DeleteFileByPath(const WString& path);

// Deletes `path` only while it names the file of `entry`: 0,
// kStatusFailureToOpenFile, kStatusFailedToReadFile, kStatusThreadingErrorEncountered
// (another file has the name now) or the delete's status.
[[nodiscard]] NimboStatus DeleteFileIfSameId(const WString& path,
                                             const Rollback::SUsnFileEntry& entry);

// The volume-relative names of the file into `names`: 0, or
// kStatusFailedToReadFile.
[[nodiscard]] NimboStatus GetHardLinks(winemu::HANDLE volume, winemu::HANDLE file,
                                       const WString& path, std::set<WString>& names);

// Every stream of the file ("::$DATA", ":name:$DATA"); a directory without
// streams gives none: 0, or kStatusFailedToReadFile.
[[nodiscard]] NimboStatus GetStreamNames(winemu::HANDLE file, const WString& path,
                                         std::set<WString>& names);

// Gives the file of `file` the further name `new_path` ("\\?\C:\x"): 0,
// kStatusInvalidParameter for a path without a drive, kStatusFileWriteFailed
// (also for an existing name, which stays).
[[nodiscard]] NimboStatus AddHardLink(const WString& new_path, winemu::HANDLE file,
                                      const WString& path);

}  // namespace RollbackUtils
