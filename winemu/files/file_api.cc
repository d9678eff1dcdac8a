/*
 * Emulates Windows file handles on Linux descriptors. CreateFileW turns its arguments into those
 * of NtCreateFile, which resolves the name, checks volume and security, lets OpenObject open or
 * create the object and ends in FinishOpen, where NtOpenFile and NtCreateFileAt arrive as well.
 * Later calls turn the handle back into its FileObject, which keeps the granted rights beside the
 * descriptor, and those that move data test both. Sharing between opens rests on OFD locks: marks
 * at the top of the offset range and callers' byte ranges below them. Such a lock belongs to an
 * open file description, so it matters which descriptor takes it. The NT functions return a
 * status; the Win32 ones set the last error.
 */
#include "winemu/files/file_api.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/access_time.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/device_io.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"
#include "winemu/security/process_trust.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace winemu {
namespace file_internal {

// The order matters: the deletion needs fd still open, because HoldingFolderOf compares the name
// in the folder with the object behind fd. Lease and locks go next, and the descriptors themselves
// last.
FileObject::~FileObject() {
  CancelOplockRequests(this);
  if (delete_on_close && !linux_path.empty()) {
    // By its name in the folder that holds it now, and only while that name
    // is still this object's: whatever took the path meanwhile (a folder on
    // the way swapped for a link) is left alone.
    std::string name;
    std::string path = linux_path;
    const int folder = fd >= 0 ? HoldingFolderOf(*this, &name, &path) : -1;
    if (folder >= 0) {
      // AT_REMOVEDIR removes a folder only when it is empty, so one with entries simply stays. A
      // file's streams go only after its name is really gone; a failed unlink leaves them in
      // place.
      if (unlinkat(folder, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0 && !directory) {
        RemoveStreamsOf(path);
      }
      close(folder);
    }
  }
  if (parent_fd >= 0) close(parent_fd);
  // The descriptions' OFD locks (share marks and byte ranges) and lease are
  // released before they are closed: a child forked meanwhile by another
  // thread holds the same descriptions until it execs or ends, and with them
  // the locks, which would refuse the next open of this file for that long.
  if (fd >= 0) ReleaseLease(*this);
  // lock_fd, when LockDescription opened it, is a description of its own with its own locks, so
  // unlocking through fd alone would leave those behind.
  for (const int held : {lock_fd, fd}) {
    if (held < 0) continue;
    struct flock all = {};
    all.l_type = F_UNLCK;
    all.l_whence = SEEK_SET;
    all.l_start = 0;
    // A length of zero means up to the largest offset, so this one request covers the callers'
    // ranges as well as the share marks.
    all.l_len = 0;
    while (fcntl(held, F_OFD_SETLK, &all) != 0 && errno == EINTR) {
    }
  }
  if (lock_fd >= 0) close(lock_fd);
  if (fd >= 0) close(fd);
}

// The object can outlive its handle while a running call still holds a shared pointer, so pending
// oplock requests are cancelled now and not only in the destructor.
void FileObject::OnHandleClosed() { CancelOplockRequests(this); }

// Returns the object behind a handle, or null with ERROR_INVALID_HANDLE as the last error. A
// handle that stands for a bare descriptor gets a FileObject made for this one call: it owns a
// duplicate, and what is stored in its fields is gone when the caller drops it.
std::shared_ptr<FileObject> FileOf(HANDLE handle) {
  auto f = ReferenceHandle<FileObject>(handle);
  if (!f) {
    // A descriptor taken from another process (DuplicateHandle): a file
    // view of a copy of it.
    const int own = DescriptorFromHandleValue(reinterpret_cast<uintptr_t>(handle));
    if (own >= 0) {
      // One of this process's descriptors by its descriptor handle (the
      // standard handles): a file view of a copy of it.
      const int flags = fcntl(own, F_GETFL);
      // The duplicate shares the description, and so the file position, with the original; reads
      // through it move on from where the last call stopped. Closing it leaves the original
      // descriptor open.
      const int copy = flags < 0 ? -1 : fcntl(own, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        f = std::make_shared<FileObject>();
        f->fd = copy;
        // The access mode is a two-bit number and not a set of flags (O_RDONLY is 0, O_WRONLY 1,
        // O_RDWR 2), so each direction is found by ruling out the opposite one.
        f->readable = (flags & O_ACCMODE) != O_WRONLY;
        f->writable = (flags & O_ACCMODE) != O_RDONLY;
        f->access = (f->readable ? FILE_GENERIC_READ : 0) | (f->writable ? FILE_GENERIC_WRITE : 0);
        return f;
      }
    } else if (auto d = ReferenceHandle<internal::DescriptorObject>(handle)) {
      const int copy = fcntl(d->fd(), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        f = std::make_shared<FileObject>();
        f->fd = copy;
        f->readable = (d->access() & FILE_READ_DATA) != 0;
        f->writable = (d->access() & FILE_WRITE_DATA) != 0;
        f->access = d->access();
        return f;
      }
    }
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return f;
}

// Turns errno into the status an open reports. ENOENT always becomes a missing name here;
// OpenObject and PrepareStream ask MissingStatus instead where the cause may lie elsewhere on the
// path. EWOULDBLOCK has no case, so callers that can meet a lease must test for it first or it
// ends as STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return STATUS_ACCESS_DENIED;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    case ENOSPC:
    case EDQUOT:
      return STATUS_DISK_FULL;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    // Out of descriptors: the open reports what Windows says when a process
    // has too many files open.
    case EMFILE:
    case ENFILE:
      return STATUS_TOO_MANY_OPENED_FILES;
    // A running program cannot be opened for writing: Windows reports the
    // same case as a sharing violation.
    case ETXTBSY:
      return STATUS_SHARING_VIOLATION;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Counts in units of 100 ns: a second is 10,000,000 of them, and a rest below 100 ns is cut off. A
// time of 2 s and 350 ns gives the epoch offset plus 20,000,003.
int64_t FileTimeOf(const struct timespec& ts) {
  return static_cast<int64_t>(kFileTimeUnixEpoch) + static_cast<int64_t>(ts.tv_sec) * 10000000 +
         ts.tv_nsec / 100;
}

// Repeats an open that a signal interrupted. On failure errno is that of the last attempt, which
// callers read directly afterwards; mode counts only when flags hold O_CREAT.
int RetryOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Asks the kernel for the path behind the descriptor, so an object renamed since its open is
// reported under its present name. The path stored at the open serves only when the link cannot be
// read.
bool FinalWindowsNameOf(const FileObject& f, WString* name) {
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  const ssize_t n = readlink(self.c_str(), target, sizeof(target) - 1);
  std::string linux_path = n > 0 ? std::string(target, static_cast<size_t>(n)) : f.linux_path;
  // A file removed while open keeps the name it had.
  static constexpr char kDeleted[] = " (deleted)";
  // The suffix has 10 characters without its terminating zero: "/a/b (deleted)" of 14 characters
  // is cut to the 4 of "/a/b". The size test comes first because the subtraction in the comparison
  // would wrap for a shorter path.
  if (linux_path.size() > sizeof(kDeleted) - 1 &&
      linux_path.compare(linux_path.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) ==
          0) {
    linux_path.resize(linux_path.size() - (sizeof(kDeleted) - 1));
  }
  return LinuxToWindowsName(linux_path, name);
}

}  // namespace file_internal

int OpenKeepingAccessTime(const char* linux_path, int flags) {
  return OpenAtKeepingAccessTime(AT_FDCWD, linux_path, flags);
}

// Linux allows O_NOATIME only to the file's owner or a process with the matching capability and
// refuses others with EPERM. The flag is therefore tried first and dropped once.
int OpenAtKeepingAccessTime(int directory, const char* name, int flags) {
  int asked = flags | O_NOATIME;
  for (;;) {
    const int fd = openat(directory, name, asked);
    if (fd >= 0) return fd;
    // After the flag is dropped, asked equals flags, so a second EPERM is a real refusal and falls
    // through to the return. This keeps the loop from repeating forever.
    if (errno == EPERM && asked != flags) {
      asked = flags;
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

namespace {

using namespace file_internal;

// An injected failure of a call (winemu/base/api_faults.h), with its code
// as the last error.
bool Faulted(const char* call, const char* subject) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, subject, &code)) return false;
  SetLastError(static_cast<DWORD>(code));
  return true;
}

// Supplies the subject under which Faulted asks for an injected failure of
// GetFileInformationByHandleEx, so a failure can be aimed at one information class. A value
// outside the list gives an empty string.
const char* InfoClassName(FILE_INFO_BY_HANDLE_CLASS info_class) {
  switch (info_class) {
    case FileBasicInfo:
      return "FileBasicInfo";
    case FileStandardInfo:
      return "FileStandardInfo";
    case FileNameInfo:
      return "FileNameInfo";
    case FileAttributeTagInfo:
      return "FileAttributeTagInfo";
    case FileIdInfo:
      return "FileIdInfo";
    case FileIdBothDirectoryInfo:
      return "FileIdBothDirectoryInfo";
    case FileIdBothDirectoryRestartInfo:
      return "FileIdBothDirectoryRestartInfo";
    case FileIdExtdDirectoryInfo:
      return "FileIdExtdDirectoryInfo";
    case FileIdExtdDirectoryRestartInfo:
      return "FileIdExtdDirectoryRestartInfo";
    case FileCaseSensitiveInfo:
      return "FileCaseSensitiveInfo";
  }
  return "";
}

// Share-mode bookkeeping lives on six bytes at the top of the positive
// offset range, where no file has data and no caller's lock may reach.
constexpr uint64_t kShareBase = static_cast<uint64_t>(INT64_MAX) - 63;
// Byte-range locks of callers end below the bookkeeping bytes.
constexpr uint64_t kLockLimit = kShareBase;
// Offsets from kShareBase. The order read, write, delete is relied on: TakeShareAccess adds an
// index to kHoldsRead and kDeniesRead and shifts 1 by the same index for the share bit. Index 1
// gives kHoldsWrite (1), kDeniesWrite (4) and the share bit 2, FILE_SHARE_WRITE.
enum ShareByte : uint64_t {
  kHoldsRead = 0,
  kHoldsWrite = 1,
  kHoldsDelete = 2,
  kDeniesRead = 3,
  kDeniesWrite = 4,
  kDeniesDelete = 5,
};

// The attribute bits a new file may be given.
constexpr DWORD kCreationBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Replaces the generic bits by the file rights they stand for, so that later tests on
// FileObject::access need to know only the specific bits. MAXIMUM_ALLOWED is answered with full
// access, as GENERIC_ALL is.
ACCESS_MASK MapGenericRights(ACCESS_MASK access) {
  ACCESS_MASK out =
      access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= FILE_ALL_ACCESS;
  return out;
}

// How an open met another holder's lease: it waits for the break (the
// holder lets the lease go when it sees it) unless the caller asked not to.
enum class LeaseWait { kWait, kDoNotWait };

// Opens an existing object with the Linux access its rights need. Reading
// rights open for reading; writing rights open for reading and writing (so
// that the description can take part in share checks), or for writing alone
// when the file cannot be read. A file opened for neither is opened for
// reading, or as a bare path when even that is refused. What is read
// through the description leaves the object's access time where the
// caller may ask that (access_time.h). A regular file is
// opened without blocking first: an open for writing that meets a lease
// fails with EWOULDBLOCK and starts the lease's break; the open is then
// repeated waiting for the break to end, or reported (errno EWOULDBLOCK)
// when the caller must not wait.
int OpenExisting(FileObject& f, const std::string& path, ACCESS_MASK access, bool is_dir,
                 bool is_regular, int extra_flags, LeaseWait lease_wait) {
  // O_NONBLOCK also keeps the open of a pipe without a partner from hanging, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Callers take O_NONBLOCK off again with
  // ClearNonBlocking.
  const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags;
  const bool need_read = (access & kReadClass) != 0;
  const bool need_write = (access & kWriteClass) != 0;
  int fd;
  // Linux opens no directory for writing, so a directory is opened for reading whatever rights
  // were asked.
  if (is_dir) {
    fd = OpenKeepingAccessTime(path.c_str(), base | O_RDONLY | O_DIRECTORY);
    f.readable = fd >= 0;
    return fd;
  }
  auto open_with = [&](int mode) {
    int result = OpenKeepingAccessTime(path.c_str(), base | mode);
    // Only a regular file is tried again without O_NONBLOCK. For a pipe or device the blocking
    // open could sleep for reasons that have nothing to do with a lease.
    if (result < 0 && errno == EWOULDBLOCK && is_regular && lease_wait == LeaseWait::kWait) {
      // The lease's holder lets it go as soon as it sees the break; a
      // holder that never does is overruled by the kernel after
      // /proc/sys/fs/lease-break-time.
      result = OpenKeepingAccessTime(path.c_str(), (base & ~O_NONBLOCK) | mode);
    }
    return result;
  };
  if (need_write) {
    fd = open_with(O_RDWR);
    if (fd >= 0) {
      f.readable = f.writable = true;
      return fd;
    }
    // Write-only is the way out only when reading was refused and not asked for. Such an object
    // keeps readable false, so TakeShareAccess leaves it out of the share checks.
    if (errno != EACCES || need_read) return -1;
    fd = open_with(O_WRONLY);
    f.writable = fd >= 0;
    return fd;
  }
  fd = OpenKeepingAccessTime(path.c_str(), base | O_RDONLY);
  if (fd >= 0) {
    f.readable = true;
    return fd;
  }
  if (errno != EACCES || need_read) return -1;
  // An O_PATH descriptor carries no data access but still serves fstat and the path lookup under
  // /proc. Both readable and writable stay false, which makes ReadFile and WriteFile refuse it.
  return RetryOpen(path.c_str(), O_CLOEXEC | O_PATH);
}

// The flag was wanted only while opening. Left on, a read from an empty pipe would fail with
// EAGAIN instead of waiting for data.
void ClearNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Superseding and overwriting discard the old contents, so they count as writing even when the
// access mask asks only to read. A read-only file is thus refused for GENERIC_READ with
// FILE_OVERWRITE_IF too.
bool WantsWrite(ACCESS_MASK access, DWORD disposition) {
  return (access & kWriteClass) != 0 || disposition == FILE_SUPERSEDE ||
         disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
}

// Finds or creates the object and fills f and info, but never truncates: for the overwriting
// dispositions FinishOpen does that once the share check has passed, so a refused open leaves the
// contents as they were. When a name changes under it, the loop starts over with a fresh look.
NTSTATUS OpenObject(FileObject& f, const std::string& path, ACCESS_MASK access, DWORD disposition,
                    DWORD options, DWORD attributes, uint32_t* info) {
  // O_DSYNC makes each write wait until its data has reached the storage, which is how
  // write-through is carried out.
  const int extra = (options & FILE_WRITE_THROUGH) && (access & kWriteClass) ? O_DSYNC : 0;
  const LeaseWait lease_wait =
      (options & FILE_COMPLETE_IF_OPLOCKED) ? LeaseWait::kDoNotWait : LeaseWait::kWait;
  // A few rounds cover a name that appears or vanishes between the checks.
  for (int round = 0; round < 4; ++round) {
    struct stat lst;
    // lstat looks at the name itself, so a link counts as an existing object: FILE_CREATE collides
    // with it even when its target is missing.
    if (lstat(path.c_str(), &lst) == 0) {
      if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
      if (S_ISLNK(lst.st_mode) && (options & FILE_OPEN_REPARSE_POINT)) {
        // The link itself, as NTFS opens a reparse point.
        int fd = RetryOpen(path.c_str(), O_CLOEXEC | O_PATH | O_NOFOLLOW);
        if (fd < 0) return NtStatusFromErrno(errno);
        f.fd = fd;
        f.reparse_point = true;
        *info = FILE_OPENED;
        return STATUS_SUCCESS;
      }
      struct stat st;
      // From here the link is followed. A link without a target fails with ENOENT and the open
      // ends there; nothing is created at the place it points to.
      if (stat(path.c_str(), &st) != 0) return NtStatusFromErrno(errno);
      const bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir) {
        if (options & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
        if (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
            disposition == FILE_OVERWRITE_IF) {
          return STATUS_FILE_IS_A_DIRECTORY;
        }
      } else if (options & FILE_DIRECTORY_FILE) {
        return STATUS_NOT_A_DIRECTORY;
      }
      // Tested by attribute before the open, because the Linux permission check alone does not
      // stop a privileged process from writing to a read-only file.
      if (!is_dir && IsReadOnly(path, st)) {
        if (WantsWrite(access, disposition)) return STATUS_ACCESS_DENIED;
        if (options & FILE_DELETE_ON_CLOSE) return STATUS_CANNOT_DELETE;
      }
      int fd = OpenExisting(f, path, access, is_dir, S_ISREG(st.st_mode), extra, lease_wait);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        // This status lies in the success range, so NT_SUCCESS accepts it although no descriptor
        // was opened. Callers have to compare with it explicitly before they use f.
        if (errno == EWOULDBLOCK) return STATUS_OPLOCK_BREAK_IN_PROGRESS;
        return NtStatusFromErrno(errno);
      }
      ClearNonBlocking(fd);
      f.fd = fd;
      f.directory = is_dir;
      f.regular = S_ISREG(st.st_mode);
      *info = FILE_OPENED;
      return STATUS_SUCCESS;
    }
    if (errno != ENOENT) return NtStatusFromErrno(errno);
    if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) return MissingStatus(path);
    if (options & FILE_DIRECTORY_FILE) {
      if (mkdir(path.c_str(), 0777) != 0) {
        // Someone else made the name since the lstat. The next round then treats it as existing,
        // so FILE_OPEN_IF opens it and FILE_CREATE reports the collision.
        if (errno == EEXIST) continue;
        return errno == ENOENT ? MissingStatus(path) : NtStatusFromErrno(errno);
      }
      int fd = RetryOpen(path.c_str(), O_CLOEXEC | O_RDONLY | O_DIRECTORY);
      if (fd < 0) return NtStatusFromErrno(errno);
      ApplyInheritedMode(path, fd);
      f.fd = fd;
      f.readable = true;
      f.directory = true;
      *info = FILE_CREATED;
      return STATUS_SUCCESS;
    }
    // The mode governs later opens only. The creating open still gets a writable descriptor for a
    // file made with 0444, so a read-only file can be filled by the one who creates it.
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    const bool need_write = (access & kWriteClass) != 0;
    // O_EXCL: a name planted between the check above and this call (a file
    // or a link) is never opened by a create; the next round finds it.
    int fd = RetryOpen(
        path.c_str(),
        O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL | extra | (need_write ? O_RDWR : O_RDONLY), mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // created meanwhile
      return errno == ENOENT ? MissingStatus(path) : NtStatusFromErrno(errno);
    }
    ApplyInheritedMode(path, fd);
    f.fd = fd;
    // A new file is opened for reading at least, even when only writing was asked, so its
    // description can hold the shared locks that mark its share mode.
    f.readable = true;
    f.writable = need_write;
    f.regular = true;
    *info = FILE_CREATED;
    DWORD bits = attributes & kCreationBits;
    // A file created in a compressed directory is compressed as well.
    const EmulatedAttributes parent = ReadEmulatedAttributes(ParentOf(path));
    if (parent.present && (parent.bits & FILE_ATTRIBUTE_COMPRESSED))
      bits |= FILE_ATTRIBUTE_COMPRESSED;
    // With no bits to keep, nothing is stored. Otherwise the archive bit joins them: a file
    // created hidden (0x2) is stored as 0x22.
    if (bits != 0) {
      EmulatedAttributes a;
      a.present = true;
      a.bits = bits | FILE_ATTRIBUTE_ARCHIVE;
      WriteEmulatedAttributes(path, a);
    }
    return STATUS_SUCCESS;
  }
  // Reached only when the name appeared or vanished in all four rounds; giving up keeps a busy
  // folder from holding the caller forever.
  return STATUS_UNSUCCESSFUL;
}

// A read lock is shared, so opens with the same right can all hold the same byte and setting a
// mark does not reveal a conflict; HeldElsewhere finds that out. The descriptor must be open for
// reading. On failure errno is left for the caller.
bool SetShareLock(int fd, uint64_t byte) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kShareBase + byte);
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// The 64 bytes run from kShareBase, which is INT64_MAX - 63, up to INT64_MAX itself. Callers' byte
// ranges end below kShareBase and stay locked.
void file_internal::ReleaseShareMarks(int fd) {
  struct flock marks = {};
  marks.l_type = F_UNLCK;
  marks.l_whence = SEEK_SET;
  marks.l_start = static_cast<off_t>(kShareBase);
  marks.l_len = 64;
  while (fcntl(fd, F_OFD_SETLK, &marks) != 0 && errno == EINTR) {
  }
}

namespace {

// True when another description holds the byte.
bool HeldElsewhere(int fd, uint64_t byte) {
  // A write lock would clash with any read lock, so asking whether one could be placed reveals the
  // marks of other opens. The query takes no lock, and marks of the same description never count
  // as a conflict.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kShareBase + byte);
  fl.l_len = 1;
  // The kernel requires zero here for OFD requests and otherwise refuses them as invalid.
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Enters the open's rights and share mode and checks them against every
// other open of the file. The marks are taken before the check, so of two
// conflicting opens racing each other at least one sees the other.
NTSTATUS TakeShareAccess(FileObject& f, ACCESS_MASK access, DWORD share, bool mark = true) {
  // An open for reading that shares only reading marks kHoldsRead, kDeniesWrite and kDeniesDelete.
  // A second open for writing then finds kDeniesWrite held elsewhere and gets
  // STATUS_SHARING_VIOLATION. Marks already set when this fails are not taken back one by one;
  // they go when the caller drops f.
  const bool wants[3] = {(access & kReadClass) != 0, (access & kWriteClass) != 0,
                         (access & kDeleteClass) != 0};
  if (!(wants[0] || wants[1] || wants[2])) return STATUS_SUCCESS;  // attributes only
  // Directories and descriptions that cannot hold a shared lock take no part.
  if (f.directory || !f.readable || f.reparse_point) return STATUS_SUCCESS;
  // With mark false this loop does nothing and only the check below runs, so the open is measured
  // against others without being visible to them.
  for (uint64_t i = 0; mark && i < 3; ++i) {
    if (wants[i] && !SetShareLock(f.fd, kHoldsRead + i)) return NtStatusFromErrno(errno);
    if (!(share & (1u << i)) && !SetShareLock(f.fd, kDeniesRead + i)) {
      return NtStatusFromErrno(errno);
    }
  }
  // Both directions are needed: what this open wants against what others deny, and what it denies
  // against what others already hold.
  for (uint64_t i = 0; i < 3; ++i) {
    if (wants[i] && HeldElsewhere(f.fd, kDeniesRead + i)) return STATUS_SHARING_VIOLATION;
    if (!(share & (1u << i)) && HeldElsewhere(f.fd, kHoldsRead + i)) {
      return STATUS_SHARING_VIOLATION;
    }
  }
  return STATUS_SUCCESS;
}

// Ranges are half open, so neighbours do not overlap: 0 to 10 and 10 to 15 fail the test 10 < 10.
// An empty range overlaps nothing. The sums cannot wrap because LockFileEx cuts its ranges off at
// kLockLimit.
bool Overlaps(uint64_t a_start, uint64_t a_len, uint64_t b_start, uint64_t b_len) {
  return a_len > 0 && b_len > 0 && a_start < b_start + b_len && b_start < a_start + a_len;
}

// The description that can hold a lock of this kind; -1 when none can.
// Caller holds f.mutex.
int LockDescription(FileObject& f, bool exclusive) {
  // The kernel grants an exclusive lock only through a descriptor open for writing and a shared
  // one only through a descriptor open for reading.
  if (exclusive ? f.writable : f.readable) return f.fd;
  if (f.lock_fd < 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
    // Opening through /proc yields a second description of the same file with both rights, even
    // after a rename. It is kept for later requests and closed by the destructor; after a failure
    // the field stays negative and the next request tries again.
    f.lock_fd = RetryOpen(self.c_str(), O_CLOEXEC | O_NOCTTY | O_RDWR);
  }
  return f.lock_fd;
}

// The length must not be zero, because the kernel would take that as "to the end" and lock or free
// everything after start. Both callers skip empty ranges beforehand.
bool SetRangeLock(int fd, short type, uint64_t start, uint64_t length, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes sure the file that carries a stream exists (creating it empty when
// the disposition may create) and that the streams' directory exists.
NTSTATUS PrepareStream(const LinuxName& name, DWORD disposition) {
  struct stat st;
  // FILE_OPEN and FILE_OVERWRITE are the two dispositions that require the object to exist
  // already.
  const bool may_create = disposition != FILE_OPEN && disposition != FILE_OVERWRITE;
  if (lstat(name.main_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return NtStatusFromErrno(errno);
    if (!may_create) return MissingStatus(name.main_path);
    // Opening a stream of a missing file creates the file first. The descriptor is closed at once,
    // since the stream is opened later by its own path.
    const int fd = RetryOpen(name.main_path.c_str(), O_CLOEXEC | O_CREAT | O_WRONLY, 0666);
    if (fd < 0) return errno == ENOENT ? MissingStatus(name.main_path) : NtStatusFromErrno(errno);
    close(fd);
  } else if (S_ISLNK(st.st_mode)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  // EEXIST is the ordinary case of a file that already has streams.
  if (may_create && mkdir(StreamDirOf(name.main_path).c_str(), 0777) != 0 && errno != EEXIST) {
    return NtStatusFromErrno(errno);
  }
  // When nothing may be created, the stream must be there already. It is looked up here, where a
  // missing stream can be told from a missing file, which was reported above.
  if (!may_create && lstat(name.path.c_str(), &st) != 0) {
    return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : NtStatusFromErrno(errno);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CheckCreateArguments(DWORD create_disposition, DWORD share_access, DWORD create_options) {
  // FILE_OVERWRITE_IF is the largest disposition, and the share bits are 1, 2 and 4, so a value
  // outside the mask 7 is no valid combination.
  if (create_disposition > FILE_OVERWRITE_IF || (share_access & ~7u) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((create_options & FILE_DIRECTORY_FILE) && (create_options & FILE_NON_DIRECTORY_FILE)) {
    return STATUS_INVALID_PARAMETER;
  }
  // A directory has no contents to replace, so only opening and creating dispositions go together
  // with FILE_DIRECTORY_FILE.
  if ((create_options & FILE_DIRECTORY_FILE) && create_disposition != FILE_CREATE &&
      create_disposition != FILE_OPEN && create_disposition != FILE_OPEN_IF) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The part of every open after the object is found: share check,
// truncation, delete-on-close and the handle.
NTSTATUS FinishOpen(std::shared_ptr<FileObject> f, ACCESS_MASK access, DWORD share_access,
                    DWORD create_disposition, DWORD create_options, uint32_t info, HANDLE* handle,
                    uint32_t* information) {
  // An open that requires an oplock but can get no lease (the file is open
  // for writing elsewhere) is checked against the other opens but marks
  // nothing: its oplock request is refused next, and the handle closed.
  const bool marks = (create_options & FILE_OPEN_REQUIRING_OPLOCK) == 0 || LeaseForOpen(*f);
  NTSTATUS status = TakeShareAccess(*f, access, share_access, marks);
  if (!NT_SUCCESS(status)) return status;  // f closes its description
  // The truncation waits until the share check has passed, so a file in use by a conflicting open
  // keeps its data. An object created by this very open is empty already and keeps its
  // FILE_CREATED result.
  if (info == FILE_OPENED && !f->directory &&
      (create_disposition == FILE_SUPERSEDE || create_disposition == FILE_OVERWRITE ||
       create_disposition == FILE_OVERWRITE_IF)) {
    if (!f->writable) return STATUS_ACCESS_DENIED;
    if (ftruncate(f->fd, 0) != 0) return NtStatusFromErrno(errno);
    info = create_disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
  }
  // Set only after the checks that can refuse the open. Were it set earlier, a sharing violation
  // would delete the existing file as f is destroyed.
  f->delete_on_close = (create_options & FILE_DELETE_ON_CLOSE) != 0;
  // An open that names neither synchronous option is an asynchronous one.
  f->asynchronous =
      (create_options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0;
  *handle = InsertHandle(std::move(f));
  if (information) *information = info;
  return STATUS_SUCCESS;
}

// Follows the Win32 length convention: on success the result leaves out the terminating zero, and
// for a buffer that is too small it is the size needed with it. For the 11 characters of
// "C:\Windows\" a buffer of 11 gives 12 and stays untouched; one of 12 is filled and gives 11.
DWORD ReturnPath(const WString& text, char16_t* buffer, DWORD chars) {
  if (buffer == nullptr || chars <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace

// Arguments and name come first, then the volume and security checks, and only then is the object
// touched. A stream is the exception: PrepareStream may create its carrier file ahead of those
// checks.
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK desired_access, WStringView object_name,
                      uint32_t* information, DWORD file_attributes, DWORD share_access,
                      DWORD create_disposition, DWORD create_options) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckCreateArguments(create_disposition, share_access, create_options);
  if (!NT_SUCCESS(status)) return status;
  LinuxName name;
  status = ResolveName(object_name, &name);
  if (!NT_SUCCESS(status)) return status;
  if (name.is_stream) {
    if (create_options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    status = PrepareStream(name, create_disposition);
    if (!NT_SUCCESS(status)) return status;
  }
  const ACCESS_MASK access = MapGenericRights(desired_access);
  bool marked_read_only = false;
  // A read-only file system (not marked so) matters only to an open that
  // requires an oplock, so only such an open probes it.
  if (IsOnReadOnlyVolume(name.path, &marked_read_only,
                         (create_options & FILE_OPEN_REQUIRING_OPLOCK) != 0)) {
    if (create_options & FILE_OPEN_REQUIRING_OPLOCK) return STATUS_INVALID_PARAMETER;
    // On a marked volume just a plain FILE_OPEN without modifying rights passes. FILE_OPEN_IF is
    // refused even when the file exists, because the disposition alone would allow creating it.
    if (marked_read_only &&
        ((access & (kWriteClass | DELETE | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA)) != 0 ||
         create_disposition != FILE_OPEN || (create_options & FILE_DELETE_ON_CLOSE))) {
      return STATUS_MEDIA_WRITE_PROTECTED;
    }
  }
  // The object's security (when the access check is on). An open with
  // backup intent by a holder of the backup and restore privileges (an
  // administrator) passes it, as on Windows.
  status = CheckFileOpenAccess(name.is_stream ? name.main_path : name.path, access,
                               create_disposition, create_options);
  // Backup intent by itself changes nothing: the refusal is lifted only when the caller is an
  // administrator as well, and a status other than access denied stays as it is.
  if (status == STATUS_ACCESS_DENIED && (create_options & FILE_OPEN_FOR_BACKUP_INTENT) &&
      CurrentProcessIdentity().IsAdministrator()) {
    status = STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) return status;
  auto f = std::make_shared<FileObject>();
  f->access = access;
  uint32_t info = FILE_OPENED;
  status =
      OpenObject(*f, name.path, access, create_disposition, create_options, file_attributes, &info);
  // The oplock status counts as a success for NT_SUCCESS but comes without a descriptor, so it
  // must leave before FinishOpen.
  if (!NT_SUCCESS(status) || status == STATUS_OPLOCK_BREAK_IN_PROGRESS) return status;
  f->linux_path = name.path;
  return FinishOpen(std::move(f), access, share_access, create_disposition, create_options, info,
                    handle, information);
}

// Runs the plain form and then applies the descriptor, only to an object that this call created;
// an existing one keeps its own security. The caller's handle is written once everything has
// succeeded.
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK desired_access, WStringView object_name,
                      void* security_descriptor, uint32_t* information, DWORD file_attributes,
                      DWORD share_access, DWORD create_disposition, DWORD create_options) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  HANDLE made = nullptr;
  uint32_t info = 0;
  const NTSTATUS status = NtCreateFile(&made, desired_access, object_name, &info, file_attributes,
                                       share_access, create_disposition, create_options);
  if (!NT_SUCCESS(status) || status == STATUS_OPLOCK_BREAK_IN_PROGRESS) return status;
  if (info == FILE_CREATED && security_descriptor != nullptr) {
    SECURITY_ATTRIBUTES attributes;
    attributes.lpSecurityDescriptor = security_descriptor;
    // For a handle of this kind FileOf returns the object behind it and not a copy, so the flag
    // set below takes effect at its destruction.
    auto f = FileOf(made);
    const DWORD applied =
        f ? ApplyCreationSecurity(f->linux_path, &attributes) : ERROR_INVALID_HANDLE;
    if (applied != ERROR_SUCCESS) {
      if (f) f->delete_on_close = true;  // no object with the wrong security stays
      // The object lives on until f goes at the return; its destructor then removes the new file.
      CloseHandle(made);
      return applied == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    }
  }
  *handle = made;
  if (information != nullptr) *information = info;
  return status;
}

// Takes one of three ways: without a root the name is opened as it stands, with a root and a name
// the two are joined into a full path, and with an empty name the root's own object is opened once
// more with new rights.
NTSTATUS NtOpenFile(HANDLE* handle, ACCESS_MASK desired_access, HANDLE root_directory,
                    WStringView object_name, DWORD share_access, DWORD open_options) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  if (root_directory == nullptr) {
    return NtCreateFile(handle, desired_access, object_name, nullptr, 0, share_access, FILE_OPEN,
                        open_options);
  }
  auto root = ReferenceHandle<FileObject>(root_directory);
  if (!root) return STATUS_INVALID_HANDLE;
  NTSTATUS status = CheckCreateArguments(FILE_OPEN, share_access, open_options);
  if (!NT_SUCCESS(status)) return status;
  if (!object_name.empty()) {
    if (!root->directory) return STATUS_OBJECT_PATH_NOT_FOUND;
    WString root_name;
    if (!LinuxToWindowsName(root->linux_path, &root_name)) return STATUS_OBJECT_PATH_NOT_FOUND;
    // The root of a drive already ends in a backslash, "C:\" for instance, while other folders do
    // not; the test avoids doubling it.
    if (root_name.back() != u'\\') root_name.push_back(u'\\');
    return NtCreateFile(handle, desired_access, root_name + WString(object_name), nullptr, 0,
                        share_access, FILE_OPEN, open_options);
  }
  // The same object once more, through the root handle's description.
  if (root->reparse_point) return STATUS_INVALID_PARAMETER;
  // The type is taken from the open object and not from the stored path, whose name may since
  // belong to something else.
  struct stat st;
  if (fstat(root->fd, &st) != 0) return NtStatusFromErrno(errno);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir && (open_options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
  if (!is_dir && (open_options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;
  const ACCESS_MASK access = MapGenericRights(desired_access);
  if (!is_dir && WantsWrite(access, FILE_OPEN) && IsReadOnly(root->linux_path, st)) {
    return STATUS_ACCESS_DENIED;
  }
  auto f = std::make_shared<FileObject>();
  f->access = access;
  // Opening through /proc makes a new description, with its own position, rights and locks. A
  // duplicate of the root's descriptor would share all three, and its share marks could not be
  // told from the root's.
  const std::string self = "/proc/self/fd/" + std::to_string(root->fd);
  const LeaseWait lease_wait =
      (open_options & FILE_COMPLETE_IF_OPLOCKED) ? LeaseWait::kDoNotWait : LeaseWait::kWait;
  const int fd = OpenExisting(*f, self, access, is_dir, S_ISREG(st.st_mode), 0, lease_wait);
  if (fd < 0) {
    return errno == EWOULDBLOCK ? STATUS_OPLOCK_BREAK_IN_PROGRESS : NtStatusFromErrno(errno);
  }
  ClearNonBlocking(fd);
  f->fd = fd;
  f->directory = is_dir;
  f->regular = S_ISREG(st.st_mode);
  f->linux_path = root->linux_path;
  return FinishOpen(std::move(f), access, share_access, FILE_OPEN, open_options, FILE_OPENED,
                    handle, nullptr);
}

namespace {

// openat2 with the no-link resolution; -1 with errno. An existing object
// is opened to leave its access time where the caller may ask that, as
// OpenKeepingAccessTime opens it.
int OpenBeneath(int dir_fd, const std::string& name, uint64_t flags, mode_t mode) {
  // Zeroed as a whole, because openat2 refuses a structure with unknown fields set.
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC | O_NOCTTY | ((flags & O_CREAT) ? 0 : O_NOATIME);
  // openat2 rejects a mode given without O_CREAT, unlike open, which ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Resolution fails with ELOOP on a link anywhere in the name and with EXDEV when the name would
  // leave dir_fd.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // The refusal of O_NOATIME is answered by one more try without it. With the flag gone, a
    // second EPERM ends the loop.
    if (errno == EPERM && (how.flags & O_NOATIME) != 0) {
      how.flags &= ~static_cast<uint64_t>(O_NOATIME);
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

// Gives the path the kernel holds for the descriptor at this moment. For a removed object the
// kernel adds " (deleted)", so a caller that acts on the path has to check that it still names the
// object, as HoldingFolderOf does.
bool CurrentLinuxPath(int fd, std::string* path) {
  char buffer[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), buffer, sizeof buffer);
  // readlink neither ends the text with a zero nor reports that it was cut, so a completely filled
  // buffer is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  path->assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

// Opens the folder as an O_PATH descriptor that the caller must close, or returns -1 with errno
// set. The volume's own root is opened as the system finds it; links are refused only in the part
// below it.
int file_internal::OpenDirectoryWithoutLinks(const std::string& linux_dir) {
  if (linux_dir.empty() || linux_dir[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  // The deepest volume root the directory lies under.
  std::string root = "/";
  for (const Volume& v : ListVolumes()) {
    const std::string& r = v.linux_root;
    if (r.size() <= 1 || r.size() <= root.size() || linux_dir.compare(0, r.size(), r) != 0)
      continue;
    // The common prefix alone is not enough: a root "/data" is also the start of "/database/x".
    // Only an equal length or a slash right after the prefix makes it a parent, and the size test
    // above lets the longest such root win.
    if (linux_dir.size() == r.size() || linux_dir[r.size()] == '/') root = r;
  }
  const int top = RetryOpen(root.c_str(), O_CLOEXEC | O_PATH | O_DIRECTORY);
  if (top < 0) return -1;
  size_t start = root.size();
  while (start < linux_dir.size() && linux_dir[start] == '/') ++start;
  // The folder is the volume root itself, so the descriptor just opened is the answer and passes
  // to the caller.
  if (start >= linux_dir.size()) return top;
  const std::string rest = linux_dir.substr(start);
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // openat2 takes no other flag beside O_PATH
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = syscall(SYS_openat2, top, rest.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) {
    // A kernel without openat2: one component at a time, none a link.
    fd = dup(top);
    // Each step opens one component relative to the folder before it and then closes that folder.
    // The walk starts from a duplicate, so that top is still open for the common close at the end.
    for (size_t at = 0; fd >= 0 && at < rest.size();) {
      size_t end = rest.find('/', at);
      if (end == std::string::npos) end = rest.size();
      const std::string component = rest.substr(at, end - at);
      at = end + 1;
      if (component.empty() || component == ".") continue;
      int next = -1;
      if (component == "..") {
        // No step upwards is taken here. The error is the one openat2 gives for leaving its
        // starting folder, and the negative descriptor ends the loop.
        errno = EXDEV;
      } else {
        next = openat(static_cast<int>(fd), component.c_str(),
                      O_CLOEXEC | O_PATH | O_DIRECTORY | O_NOFOLLOW);
      }
      // close may overwrite errno, which callers still need for the reason of the failure.
      const int err = errno;
      close(static_cast<int>(fd));
      fd = next;
      errno = err;
    }
  }
  const int err = errno;
  close(top);
  errno = err;
  return static_cast<int>(fd);
}

// Returns a folder descriptor that the caller must close, with the object's name in that folder,
// or -1. The remembered folder is tried first because it survives a rename of the folders above;
// failing that, the object's present path is taken apart and checked.
int file_internal::HoldingFolderOf(FileObject& f, std::string* name, std::string* path) {
  struct stat held {};
  if (f.fd < 0 || fstat(f.fd, &held) != 0) return -1;
  // Device and inode together identify the object, and links are not followed, so a link put in
  // its place does not pass as the object.
  auto same = [&](int folder, const std::string& base) {
    struct stat named {};
    return fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  };
  {
    // The mutex keeps RememberHoldingFolder from closing or replacing the folder during the
    // comparison. The caller gets a duplicate, so its later close leaves the remembered descriptor
    // open.
    std::lock_guard<std::mutex> hold(f.mutex);
    if (f.parent_fd >= 0 && same(f.parent_fd, f.name_in_parent)) {
      const int copy = fcntl(f.parent_fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        *name = f.name_in_parent;
        if (path != nullptr) {
          std::string folder_path;
          // When the folder's path cannot be read, path stays as the caller set it; the destructor
          // relies on that and passes in the path stored at the open.
          if (CurrentLinuxPath(copy, &folder_path)) {
            *path = folder_path == "/" ? "/" + *name : folder_path + "/" + *name;
          }
        }
        return copy;
      }
    }
  }
  std::string current;
  if (!CurrentLinuxPath(f.fd, &current) || current.empty() || current[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  const int folder = OpenDirectoryWithoutLinks(ParentOf(current));
  if (folder < 0) return -1;
  const std::string base = BaseNameOf(current);
  // The path was read a moment ago and may be out of date, or may end in the kernel's mark for
  // removed files. Without this test the caller could remove a different object of that name.
  if (!same(folder, base)) {
    close(folder);
    errno = ENOENT;
    return -1;
  }
  *name = base;
  if (path != nullptr) *path = current;
  return folder;
}

// Keeps a duplicate, so the caller's descriptor stays its own. A negative folder, or a failed
// duplicate, forgets the old folder and clears the name with it, so the two fields always belong
// together.
void file_internal::RememberHoldingFolder(FileObject& f, int folder, const std::string& name) {
  const int copy = folder < 0 ? -1 : fcntl(folder, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> hold(f.mutex);
  if (f.parent_fd >= 0) close(f.parent_fd);
  f.parent_fd = copy;
  f.name_in_parent = copy < 0 ? std::string() : name;
}

// Opens or creates one entry directly in the folder of an open handle. No full path is looked up,
// so renaming the folders above does not change which entry is meant, and a link in the entry's
// place is refused.
NTSTATUS NtCreateFileAt(HANDLE* handle, ACCESS_MASK desired_access, HANDLE root_directory,
                        WStringView name, uint32_t* information, DWORD file_attributes,
                        DWORD share_access, DWORD create_disposition, DWORD create_options) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  // The two overwriting dispositions are not accepted; replacing contents is possible only by
  // FILE_SUPERSEDE.
  if (create_disposition != FILE_OPEN && create_disposition != FILE_CREATE &&
      create_disposition != FILE_OPEN_IF && create_disposition != FILE_SUPERSEDE) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = CheckCreateArguments(create_disposition, share_access, create_options);
  if (!NT_SUCCESS(status)) return status;
  auto root = ReferenceHandle<FileObject>(root_directory);
  if (!root || !root->directory || root->fd < 0) return STATUS_INVALID_HANDLE;
  // The name has to be a single component. The colon is excluded as well, so a stream cannot be
  // named this way.
  if (name.empty() || name == u"." || name == u".." ||
      name.find_first_of(u"\\/:*?\"<>|") != WStringView::npos) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::string component;
  // Strict conversion refuses unpaired surrogates instead of replacing them, which could make two
  // names equal. A zero inside the name would cut it short in the system calls, and the folder
  // that holds streams is not to be opened under its own name.
  if (!Utf16ToUtf8(name, UtfMode::kStrict, &component) || component.empty() ||
      component.find('\0') != std::string::npos || IsStreamDirName(component)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  const ACCESS_MASK access = MapGenericRights(desired_access);
  const bool want_dir = (create_options & FILE_DIRECTORY_FILE) != 0;
  auto f = std::make_shared<FileObject>();
  f->access = access;
  uint32_t info = FILE_OPENED;
  // The loop ends when a descriptor is set. Each continue means that the entry came or went
  // between the look and the open, and leads to a fresh look, four at most.
  for (int round = 0; round < 4 && f->fd < 0; ++round) {
    struct stat st;
    if (fstatat(root->fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (create_disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
      if (S_ISLNK(st.st_mode)) return STATUS_REPARSE_POINT_NOT_RESOLVED;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir && (create_options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
      if (is_dir && create_disposition == FILE_SUPERSEDE) return STATUS_FILE_IS_A_DIRECTORY;
      if (!is_dir && want_dir) return STATUS_NOT_A_DIRECTORY;
      int mode = O_RDONLY;
      if (is_dir) {
        mode = O_RDONLY | O_DIRECTORY;
      } else if (WantsWrite(access, create_disposition)) {
        mode = O_RDWR;
      }
      const int fd = OpenBeneath(root->fd, component, static_cast<uint64_t>(mode), 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        // The look above saw no link, so ELOOP here means that one has taken the name since.
        return errno == ELOOP ? STATUS_REPARSE_POINT_NOT_RESOLVED : NtStatusFromErrno(errno);
      }
      f->fd = fd;
      f->readable = true;
      f->writable = mode == O_RDWR;
      f->directory = is_dir;
      f->regular = S_ISREG(st.st_mode);
      break;
    }
    if (errno != ENOENT) return NtStatusFromErrno(errno);
    if (create_disposition == FILE_OPEN) return STATUS_OBJECT_NAME_NOT_FOUND;
    int fd = -1;
    if (want_dir) {
      if (mkdirat(root->fd, component.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        return NtStatusFromErrno(errno);
      }
      fd = OpenBeneath(root->fd, component, O_RDONLY | O_DIRECTORY, 0);
    } else {
      // O_EXCL: a name planted meanwhile is never opened by the create.
      fd = OpenBeneath(root->fd, component, O_CREAT | O_EXCL | O_RDWR,
                       (file_attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
      // The creation collided with a name made in the meantime; the next round opens it or reports
      // the collision, depending on the disposition.
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0)
      return errno == ELOOP ? STATUS_REPARSE_POINT_NOT_RESOLVED : NtStatusFromErrno(errno);
    f->fd = fd;
    f->readable = true;
    // A new file's descriptor can always write, whatever rights were asked. What the handle may do
    // is limited by f->access, which ReadFile and WriteFile test next to this flag.
    f->writable = !want_dir;
    f->directory = want_dir;
    f->regular = !want_dir;
    info = FILE_CREATED;
  }
  if (f->fd < 0) return STATUS_UNSUCCESSFUL;
  // Only the folder handle and the component are known so far, so the full path is taken from the
  // descriptor.
  if (!CurrentLinuxPath(f->fd, &f->linux_path)) return STATUS_OBJECT_PATH_NOT_FOUND;
  // A handle that may rename or delete its object does so relative to the
  // folder it was opened in, never by a path looked up again.
  if ((access & DELETE) != 0) RememberHoldingFolder(*f, root->fd, component);
  if (info == FILE_CREATED) {
    const DWORD bits = file_attributes & kCreationBits;
    if (bits != 0) {
      EmulatedAttributes a;
      a.present = true;
      // A new folder gets just the bits asked for, without the archive bit that a file receives.
      a.bits = bits | (f->directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
      WriteEmulatedAttributesOf(f->fd, a);
    }
  }
  return FinishOpen(std::move(f), access, share_access, create_disposition, create_options, info,
                    handle, information);
}

// Removes the name at once, while the handle stays open and usable, unlike delete-on-close, which
// waits for the destructor. The entry is compared with the open object before it is unlinked; if
// it now belongs to something else, the call reports the file as not found.
bool DeleteFileByHandle(HANDLE file) {
  const auto f = ReferenceHandle<FileObject>(file);
  if (!f || f->fd < 0) return Fail(ERROR_INVALID_HANDLE);
  struct stat own;
  if (fstat(f->fd, &own) != 0) return FailErrno(errno);
  // By its name in the folder that holds it, checked to be this object.
  std::string path;
  std::string base;
  const int parent = HoldingFolderOf(*f, &base, &path);
  if (parent < 0) return Fail(ERROR_FILE_NOT_FOUND);
  struct stat now;
  bool same = fstatat(parent, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
              now.st_dev == own.st_dev && now.st_ino == own.st_ino;
  int err = ERROR_SUCCESS;
  bool removed = false;
  if (same) {
    removed = unlinkat(parent, base.c_str(), S_ISDIR(own.st_mode) ? AT_REMOVEDIR : 0) == 0;
    // Saved before close, which may change errno.
    err = errno;
  }
  close(parent);
  if (!same) return Fail(ERROR_FILE_NOT_FOUND);
  // Linux may report a folder that still has entries as EEXIST or as ENOTEMPTY; both are brought
  // to the one error.
  if (!removed) return FailErrno(err == EEXIST ? ENOTEMPTY : err);
  if (!S_ISDIR(own.st_mode)) RemoveStreamsOf(path);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The number stays owned by the file object: it must not be closed by the receiver and means
// nothing once the handle is closed. Zero stands for an unusable handle.
uint64_t KernelFileHandle(HANDLE file) {
  const auto f = ReferenceHandle<FileObject>(file);
  return f && f->fd >= 0 ? static_cast<uint64_t>(f->fd) : 0;
}

namespace {

// "\\?\C:" (no root directory) and a device path without
// a file ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1") name a
// volume itself.
bool IsVolumePath(WStringView path) {
  // With "\\?\C:" two characters remain after the prefix and the path names the volume. "\\?\C:\"
  // leaves three, so it is the root folder and takes the ordinary way.
  if (path.size() < 4 || path[0] != u'\\' || path[1] != u'\\' || path[2] != u'?' ||
      path[3] != u'\\') {
    return false;
  }
  const WStringView rest = path.substr(4);
  if (rest.size() == 2 && rest[1] == u':' &&
      ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'))) {
    return true;
  }
  constexpr WStringView kDevice = u"GLOBALROOT\\Device\\";
  // There has to be a device name after the prefix; the prefix alone names nothing.
  if (rest.size() <= kDevice.size()) return false;
  for (size_t i = 0; i < kDevice.size(); ++i) {
    if (std::towupper(rest[i]) != std::towupper(kDevice[i])) return false;
  }
  // A further backslash starts a path on the device, which makes it a file or folder and not the
  // volume.
  return rest.find(u'\\', kDevice.size()) == WStringView::npos;
}

}  // namespace

// Translates the Win32 arguments, lets NtCreateFile do the open, and translates the status back.
// Failure is INVALID_HANDLE_VALUE and not null, with the reason as the last error.
HANDLE CreateFileW(const char16_t* path, DWORD desired_access, DWORD share_mode,
                   const void* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE /*template_file*/) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Control devices are answered before the disposition is looked at, so they never reach the file
  // system.
  if (IsControlDevicePath(path)) return OpenControlDevice(path);
  DWORD disposition;
  switch (creation_disposition) {
    case CREATE_NEW:
      disposition = FILE_CREATE;
      break;
    case CREATE_ALWAYS:
      disposition = FILE_OVERWRITE_IF;
      break;
    case OPEN_EXISTING:
      disposition = FILE_OPEN;
      break;
    case OPEN_ALWAYS:
      disposition = FILE_OPEN_IF;
      break;
    case TRUNCATE_EXISTING:
      disposition = FILE_OVERWRITE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  DWORD flags = flags_and_attributes;
  if (IsVolumePath(path)) {
    // A volume handle carries the volume's controls; on Linux it is its
    // root directory, opened for attributes whatever data access was asked.
    if (disposition != FILE_OPEN) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Without backup semantics the options below would demand a non-directory, and the volume's
    // root folder would be refused.
    flags |= FILE_FLAG_BACKUP_SEMANTICS;
    desired_access = FILE_READ_ATTRIBUTES;
  }
  DWORD options = 0;
  // An open without FILE_FLAG_OVERLAPPED becomes a synchronous one; FinishOpen sets asynchronous
  // only when this option is missing.
  if (!(flags & FILE_FLAG_OVERLAPPED)) options |= FILE_SYNCHRONOUS_IO_NONALERT;
  if (flags & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
  if (flags & FILE_FLAG_SEQUENTIAL_SCAN) options |= FILE_SEQUENTIAL_ONLY;
  if (flags & FILE_FLAG_RANDOM_ACCESS) options |= FILE_RANDOM_ACCESS;
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) options |= FILE_OPEN_REPARSE_POINT;
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) options |= FILE_DELETE_ON_CLOSE;
  if (flags & FILE_FLAG_BACKUP_SEMANTICS) {
    options |= FILE_OPEN_FOR_BACKUP_INTENT;
  } else {
    // This is what makes a plain CreateFileW on a folder fail: OpenObject answers
    // STATUS_FILE_IS_A_DIRECTORY, which turns into ERROR_ACCESS_DENIED below.
    options |= FILE_NON_DIRECTORY_FILE;
  }
  HANDLE handle = nullptr;
  uint32_t info = 0;
  // The low 16 bits carry the file attributes, and the FILE_FLAG_ values lie above them. The two
  // added rights let even an open that asks for no access wait on the handle and query it.
  NTSTATUS status = NtCreateFile(&handle, desired_access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, path,
                                 &info, flags & 0xFFFF, share_mode, disposition, options);
  if (!NT_SUCCESS(status)) {
    DWORD code;
    // These statuses need a Win32 code that depends on the call: an existing file under CREATE_NEW
    // is ERROR_FILE_EXISTS, for example. The others go through the general translation.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
      code = ERROR_FILE_EXISTS;
    } else if (status == STATUS_FILE_IS_A_DIRECTORY || status == STATUS_CANNOT_DELETE) {
      code = ERROR_ACCESS_DENIED;
    } else if (status == STATUS_MEDIA_WRITE_PROTECTED) {
      code = ERROR_WRITE_PROTECT;
    } else {
      code = Win32ErrorFromNtStatus(status);
    }
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  const bool found = info != FILE_CREATED;
  // Security attributes apply to an object made by this call only; one that was found keeps what
  // it has.
  if (!found && security_attributes != nullptr) {
    auto f = FileOf(handle);
    const DWORD applied =
        f ? ApplyCreationSecurity(f->linux_path,
                                  static_cast<const SECURITY_ATTRIBUTES*>(security_attributes))
          : ERROR_INVALID_HANDLE;
    if (applied != ERROR_SUCCESS) {
      if (f) f->delete_on_close = true;  // no object with the wrong security stays
      CloseHandle(handle);
      SetLastError(applied);
      return INVALID_HANDLE_VALUE;
    }
  }
  // The last error carries information even on success: with CREATE_ALWAYS and OPEN_ALWAYS it is
  // the caller's only way to learn that the file was there before.
  SetLastError((creation_disposition == CREATE_ALWAYS || creation_disposition == OPEN_ALWAYS) &&
                       found
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return handle;
}

// With an OVERLAPPED the read starts at its offset, otherwise at the file position. The call
// finishes before it returns in both cases. Reaching the end is a success with fewer bytes,
// possibly zero.
bool ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read,
              OVERLAPPED* overlapped) {
  if (bytes_read) *bytes_read = 0;
  auto f = FileOf(file);
  if (!f) return false;
  if (f->directory) return Fail(ERROR_INVALID_FUNCTION);
  // Both tests are needed: the handle may lack a right that its descriptor has, and a descriptor
  // may have been opened with less than the handle was granted.
  if (!(f->access & FILE_READ_DATA) || !f->readable) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && bytes_to_read > 0) return Fail(ERROR_NOACCESS);
  auto* out = static_cast<uint8_t*>(buffer);
  off_t offset = 0;
  if (overlapped) {
    // The two halves form one 64-bit offset: OffsetHigh 1 and Offset 16 give 4,294,967,312.
    offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                                overlapped->Offset);
  }
  size_t done = 0;
  while (done < bytes_to_read) {
    ssize_t n = overlapped ? pread(f->fd, out + done, bytes_to_read - done, offset + done)
                           : read(f->fd, out + done, bytes_to_read - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error counts only when nothing was read yet. After some bytes the call succeeds with
      // those, and the error shows again, if it lasts, at the next read.
      if (done == 0) return FailErrno(errno);
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (!f->regular) break;  // pipes and devices answer with what they have
  }
  // pread does not move the position, so it is set behind the bytes read, as a synchronous Windows
  // handle leaves it. On a pipe the seek fails without effect.
  if (overlapped) lseek(f->fd, offset + static_cast<off_t>(done), SEEK_SET);
  if (bytes_read) *bytes_read = static_cast<DWORD>(done);
  return true;
}

// Works like ReadFile, except that an error after part of the data fails the call; bytes_written
// then still tells how much went out.
bool WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               OVERLAPPED* overlapped) {
  if (bytes_written) *bytes_written = 0;
  auto f = FileOf(file);
  if (!f) return false;
  if (f->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!(f->access & kWriteClass) || !f->writable) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && bytes_to_write > 0) return Fail(ERROR_NOACCESS);
  const auto* in = static_cast<const uint8_t*>(buffer);
  off_t offset = 0;
  bool positioned = overlapped != nullptr;
  if (overlapped) {
    // Both halves all ones is the Windows convention for appending and not an offset. The end is
    // looked up once, before the first byte is written.
    if (overlapped->Offset == 0xFFFFFFFF && overlapped->OffsetHigh == 0xFFFFFFFF) {
      // Write at the end of the file.
      offset = lseek(f->fd, 0, SEEK_END);
      if (offset < 0) return FailErrno(errno);
    } else {
      offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                                  overlapped->Offset);
    }
  }
  size_t done = 0;
  while (done < bytes_to_write) {
    ssize_t n = positioned ? pwrite(f->fd, in + done, bytes_to_write - done, offset + done)
                           : write(f->fd, in + done, bytes_to_write - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytes_written) *bytes_written = static_cast<DWORD>(done);
      return FailErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (positioned) lseek(f->fd, offset + static_cast<off_t>(done), SEEK_SET);
  if (bytes_written) *bytes_written = static_cast<DWORD>(done);
  return true;
}

// Works out an absolute target and seeks there, so that a bad target is refused before the
// position changes. Positions beyond the end are allowed; new_position is written only on success.
bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* new_position, DWORD move_method) {
  auto f = FileOf(file);
  if (!f) return false;
  if (move_method > FILE_END) return Fail(ERROR_INVALID_PARAMETER);
  int64_t base = 0;
  if (move_method == FILE_CURRENT) {
    base = lseek(f->fd, 0, SEEK_CUR);
    if (base < 0) return FailErrno(errno);
  } else if (move_method == FILE_END) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) return FailErrno(errno);
    base = st.st_size;
  }
  // Written as a subtraction because base + distance could itself overflow. With base 100 and
  // distance INT64_MAX - 50 the limit is 50, so the call is refused. A negative distance cannot
  // overflow, since base is never below zero.
  if ((distance > 0 && base > INT64_MAX - distance)) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t target = base + distance;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (lseek(f->fd, static_cast<off_t>(target), SEEK_SET) < 0) return FailErrno(errno);
  if (new_position) *new_position = target;
  return true;
}

bool GetFileSizeEx(HANDLE file, int64_t* size) {
  auto f = FileOf(file);
  if (!f) return false;
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return FailErrno(errno);
  *size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  return true;
}

// Needs a handle that can write, as on Windows. fsync returns only after the kernel has passed the
// file's data and metadata to the storage.
bool FlushFileBuffers(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return false;
  if (!(f->access & kWriteClass) || !f->writable) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(f->fd) != 0) return FailErrno(errno);
  return true;
}

// Cuts or extends the file at its current position, so a caller normally moves there with
// SetFilePointerEx first. An extended part reads as zeros.
bool SetEndOfFile(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return false;
  if (f->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!(f->access & kWriteClass) || !f->writable) return Fail(ERROR_ACCESS_DENIED);
  const off_t position = lseek(f->fd, 0, SEEK_CUR);
  if (position < 0) return FailErrno(errno);
  if (ftruncate(f->fd, position) != 0) return FailErrno(errno);
  return true;
}

// FILE_TYPE_UNKNOWN is both a valid answer and the failure value; the last error, cleared on
// success, tells the two apart.
DWORD GetFileType(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  // A link is seen here only when it was opened as a reparse point, since other opens go through
  // to the target.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

// The size of info is checked per class, before the class writes to it, so a short buffer fails
// with ERROR_BAD_LENGTH. Injected failures come after the handle and pointer checks and before the
// file is queried.
bool GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, void* info,
                                  DWORD info_size) {
  auto f = FileOf(file);
  if (!f) return false;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Faulted("GetFileInformationByHandleEx", InfoClassName(info_class))) return false;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return FailErrno(errno);
  switch (info_class) {
    case FileBasicInfo: {
      if (info_size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
      auto* basic = static_cast<FILE_BASIC_INFO*>(info);
      // stat carries no creation time, so the time of the last write takes its place.
      basic->CreationTime = FileTimeOf(st.st_mtim);
      basic->LastAccessTime = FileTimeOf(st.st_atim);
      basic->LastWriteTime = FileTimeOf(st.st_mtim);
      basic->ChangeTime = FileTimeOf(st.st_ctim);
      basic->FileAttributes = AttributesOfHandle(*f, st);
      return true;
    }
    case FileStandardInfo: {
      if (info_size < sizeof(FILE_STANDARD_INFO)) return Fail(ERROR_BAD_LENGTH);
      auto* standard = static_cast<FILE_STANDARD_INFO*>(info);
      const bool dir = S_ISDIR(st.st_mode);
      // st_blocks counts units of 512 bytes whatever the file system's block size: 8 of them are
      // 4096 bytes. For a sparse file this is less than EndOfFile.
      standard->AllocationSize = static_cast<int64_t>(st.st_blocks) * 512;
      standard->EndOfFile = dir ? 0 : static_cast<int64_t>(st.st_size);
      // NTFS counts a directory's one name; Linux adds "." and every "..".
      standard->NumberOfLinks = dir ? 1 : static_cast<DWORD>(st.st_nlink);
      standard->DeletePending = 0;
      standard->Directory = dir ? 1 : 0;
      return true;
    }
    case FileAttributeTagInfo: {
      if (info_size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return Fail(ERROR_BAD_LENGTH);
      auto* tag_info = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
      DWORD tag = 0;
      tag_info->FileAttributes = AttributesOfHandle(*f, st, &tag);
      tag_info->ReparseTag = tag;
      return true;
    }
    case FileIdInfo: {
      if (info_size < sizeof(FILE_ID_INFO)) return Fail(ERROR_BAD_LENGTH);
      auto* id = static_cast<FILE_ID_INFO*>(info);
      *id = FILE_ID_INFO{};
      id->VolumeSerialNumber = static_cast<uint64_t>(st.st_dev);
      const uint64_t inode = static_cast<uint64_t>(st.st_ino);
      // The identifier is wider than the inode number. The inode fills its first 8 bytes and the
      // reset above leaves the rest zero, so equal files give equal identifiers.
      std::memcpy(id->FileId.Identifier, &inode, sizeof(inode));
      return true;
    }
    case FileNameInfo: {
      if (info_size < sizeof(FILE_NAME_INFO)) return Fail(ERROR_BAD_LENGTH);
      WString dos;
      if (!FinalWindowsNameOf(*f, &dos)) return Fail(ERROR_PATH_NOT_FOUND);
      // The name from the volume's root: the drive letter and colon go.
      const WString name = dos.size() >= 2 && dos[1] == u':' ? dos.substr(2) : dos;
      auto* name_info = static_cast<FILE_NAME_INFO*>(info);
      // The name is copied as far as it fits, but FileNameLength gives the whole length in bytes.
      // For "\a.txt" with room for 4 units the length is 12, four units are copied and the call
      // ends in ERROR_MORE_DATA, which lets the caller size a second try. No terminating zero is
      // added.
      const size_t room = (info_size - offsetof(FILE_NAME_INFO, FileName)) / sizeof(char16_t);
      name_info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(char16_t));
      std::memcpy(name_info->FileName, name.data(), std::min(room, name.size()) * sizeof(char16_t));
      if (room < name.size()) return Fail(ERROR_MORE_DATA);
      return true;
    }
    case FileCaseSensitiveInfo: {
      if (info_size < sizeof(FILE_CASE_SENSITIVE_INFO)) return Fail(ERROR_BAD_LENGTH);
      auto* cs = static_cast<FILE_CASE_SENSITIVE_INFO*>(info);
      // Linux folders tell names apart by case, so a folder is reported as case-sensitive; files
      // and unfollowed links are not.
      cs->Flags = S_ISDIR(st.st_mode) && !f->reparse_point ? FILE_CS_FLAG_CASE_SENSITIVE_DIR : 0;
      return true;
    }
    case FileIdBothDirectoryInfo:
    case FileIdBothDirectoryRestartInfo:
    case FileIdExtdDirectoryInfo:
    case FileIdExtdDirectoryRestartInfo:
      return QueryDirectoryByHandle(*f, info_class, info, info_size);
  }
  // Reached only by a value that no case above names.
  return Fail(ERROR_INVALID_PARAMETER);
}

bool GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  auto f = FileOf(file);
  if (!f) return false;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (Faulted("GetFileInformationByHandle", "")) return false;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return FailErrno(errno);
  info->dwFileAttributes = AttributesOfHandle(*f, st);
  info->ftCreationTime = FILETIME::From(FileTimeOf(st.st_mtim));
  info->ftLastAccessTime = FILETIME::From(FileTimeOf(st.st_atim));
  info->ftLastWriteTime = FILETIME::From(FileTimeOf(st.st_mtim));
  // Volume number and file index together tell whether two handles mean the same file, so device
  // and inode must come from the same fstat.
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // The size is split into halves: 4,294,967,301 bytes give 1 in the high part and 5 in the low
  // one.
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = S_ISDIR(st.st_mode) ? 1 : static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return true;
}

// Only the default form, flags 0, is provided: the normalized name with a drive letter. Zero means
// failure, while a result larger than chars asks for a bigger buffer.
DWORD GetFinalPathNameByHandleW(HANDLE file, char16_t* path, DWORD chars, DWORD flags) {
  auto f = FileOf(file);
  if (!f) return 0;
  if (flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WString dos;
  if (!FinalWindowsNameOf(*f, &dos)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  // The prefix counts in the length: "C:\a" becomes 8 characters and needs a buffer of 9.
  return ReturnPath(u"\\\\?\\" + dos, path, chars);
}

bool GetVolumeInformationByHandleW(HANDLE file, char16_t* volume_name, DWORD volume_name_chars,
                                   DWORD* serial_number, DWORD* max_component_length,
                                   DWORD* file_system_flags, char16_t* file_system_name,
                                   DWORD file_system_name_chars) {
  auto f = FileOf(file);
  if (!f) return false;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return FailErrno(errno);
  bool marked = false;
  const bool read_only = IsOnReadOnlyVolume(f->linux_path, &marked);
  const WString fs_name = u"NTFS";
  // The name needs 5 units with its zero. Both buffer sizes are tested before the numeric results
  // are written.
  if (file_system_name != nullptr && file_system_name_chars <= fs_name.size()) {
    return Fail(ERROR_BAD_LENGTH);
  }
  if (volume_name != nullptr) {
    if (volume_name_chars < 1) return Fail(ERROR_BAD_LENGTH);
    volume_name[0] = u'\0';
  }
  if (serial_number) *serial_number = static_cast<DWORD>(st.st_dev);
  if (max_component_length) *max_component_length = 255;
  if (file_system_flags) {
    *file_system_flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                         FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS | FILE_FILE_COMPRESSION |
                         FILE_SUPPORTS_REPARSE_POINTS | FILE_NAMED_STREAMS |
                         FILE_SUPPORTS_HARD_LINKS | (read_only ? FILE_READ_ONLY_VOLUME : 0);
  }
  if (file_system_name != nullptr) ReturnPath(fs_name, file_system_name, file_system_name_chars);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// The request passes two checks: the list in the file object for conflicts within this handle,
// then the kernel's OFD locks for conflicts with other descriptions. The range enters the list
// only once the kernel has granted it.
bool LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                OVERLAPPED* overlapped) {
  auto f = FileOf(file);
  if (!f) return false;
  if (overlapped == nullptr || reserved != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (f->directory || f->reparse_point || !(f->access & (FILE_READ_DATA | kWriteClass))) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  const uint64_t offset =
      (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t length = (static_cast<uint64_t>(bytes_high) << 32) | bytes_low;
  if (offset >= kLockLimit) return Fail(ERROR_INVALID_PARAMETER);
  // The part that would reach the share marks is cut off. A lock of 100 bytes that starts 10 below
  // the limit takes 10 from the kernel, while the full 100 are remembered, because UnlockFileEx
  // must be called with the same length.
  const uint64_t os_length = std::min(length, kLockLimit - offset);
  const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
  int fd;
  {
    std::lock_guard<std::mutex> hold(f->mutex);
    // The kernel never sees a conflict within one description; a second lock there would silently
    // convert the first. Clashes between locks of this handle must therefore be found here.
    for (const LockRange& r : f->locks) {
      if ((exclusive || r.exclusive) && Overlaps(r.offset, r.os_length, offset, os_length)) {
        return Fail(ERROR_LOCK_VIOLATION);
      }
    }
    fd = LockDescription(*f, exclusive);
    if (fd < 0) return Fail(ERROR_ACCESS_DENIED);
  }
  // A waiting request sleeps without the handle's own lock.
  if (os_length > 0 && !SetRangeLock(fd, exclusive ? F_WRLCK : F_RDLCK, offset, os_length,
                                     !(flags & LOCKFILE_FAIL_IMMEDIATELY))) {
    const int err = errno;
    // Both codes mean that another description holds a conflicting lock, and they appear only for
    // a request that does not wait.
    return err == EAGAIN || err == EACCES ? Fail(ERROR_LOCK_VIOLATION) : FailErrno(err);
  }
  std::lock_guard<std::mutex> hold(f->mutex);
  // The descriptor is kept with the range because the kernel lock has to be released through the
  // same description that took it.
  f->locks.push_back({offset, length, os_length, exclusive, fd});
  return true;
}

bool UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                  OVERLAPPED* overlapped) {
  auto f = FileOf(file);
  if (!f) return false;
  if (overlapped == nullptr || reserved != 0) return Fail(ERROR_INVALID_PARAMETER);
  const uint64_t offset =
      (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t length = (static_cast<uint64_t>(bytes_high) << 32) | bytes_low;
  std::lock_guard<std::mutex> hold(f->mutex);
  // Offset and length must match a lock exactly; part of a range cannot be unlocked. The search
  // runs from the newest entry back, so of several equal locks the latest goes first.
  auto it = std::find_if(f->locks.rbegin(), f->locks.rend(), [&](const LockRange& r) {
    return r.offset == offset && r.length == length;
  });
  if (it == f->locks.rend()) return Fail(ERROR_NOT_LOCKED);
  const LockRange range = *it;
  // The base of a reverse iterator lies one element further on, so the step by one gives the
  // element that was found.
  f->locks.erase(std::next(it).base());
  // An empty range never reached the kernel, and a length of zero in the request would free
  // everything after its start.
  if (range.os_length == 0) return true;
  // Release only the bytes that no other range of this description still
  // covers (overlapping ranges of one handle are all shared).
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  const uint64_t start = range.offset;
  const uint64_t end = range.offset + range.os_length;
  for (const LockRange& r : f->locks) {
    // Locks taken through the other descriptor belong to another description and are not touched
    // by this release. The overlap is trimmed to the released range.
    if (r.fd == range.fd && Overlaps(r.offset, r.os_length, start, range.os_length)) {
      kept.emplace_back(std::max(r.offset, start), std::min(r.offset + r.os_length, end));
    }
  }
  std::sort(kept.begin(), kept.end());
  uint64_t cursor = start;
  bool ok = true;
  // Frees the gaps between the kept parts. If 0 to 100 is released while 20 to 30 and 50 to 60
  // stay locked, the requests are 0 to 20, 30 to 50 and, after the loop, 60 to 100.
  for (const auto& [kept_start, kept_end] : kept) {
    if (kept_start > cursor)
      ok &= SetRangeLock(range.fd, F_UNLCK, cursor, kept_start - cursor, false);
    // The maximum matters when kept parts lie inside each other: after 20 to 60, a part from 30 to
    // 40 must not pull the cursor back and free bytes still in use.
    cursor = std::max(cursor, kept_end);
  }
  if (cursor < end) ok &= SetRangeLock(range.fd, F_UNLCK, cursor, end - cursor, false);
  return ok ? true : FailErrno(errno);
}

// Takes the first variable that is set and not empty, and the Windows folder when none is. Whether
// the folder exists is not checked. The result follows ReturnPath's length convention.
DWORD GetTempPathW(DWORD chars, char16_t* path) {
  WString dir;
  for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE", u"SystemRoot"}) {
    if (GetEnvironmentVariableW(name, &dir) && !dir.empty()) break;
    // Drops whatever an unsuccessful lookup left behind, so that the test after the loop can rely
    // on an empty string.
    dir.clear();
  }
  if (dir.empty()) dir = u"C:\\Windows";
  if (dir.back() != u'\\') dir.push_back(u'\\');
  SetLastError(ERROR_SUCCESS);
  return ReturnPath(dir, path, chars);
}

}  // namespace winemu
