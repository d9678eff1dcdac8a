// DeleteFileW, CopyFileW, MoveFileExW, CreateDirectoryW and
// RemoveDirectoryW over Linux files, with the Windows rules of read-only
// files, share modes and alternate streams.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace winemu {
namespace {

using namespace file_internal;

// Carries out whole-file operations by turning Windows names into Linux paths and judging the
// entry before anything is changed. Delete and move also take an open for deletion as a probe and
// keep that handle until the unlink or rename is over, so share modes of other handles can refuse
// the call. Streams are dealt with after the main file, so a refused operation leaves them as they
// were. Status codes pass through the mapping below, and each public call ends with a last error,
// ERROR_SUCCESS included.
DWORD Win32OfStatus(NTSTATUS status) {
  if (status == STATUS_OBJECT_NAME_INVALID) return ERROR_INVALID_NAME;
  // Tested ahead of the general conversion, so a file that may not be deleted and a directory
  // opened as a file both come out as access denied.
  if (status == STATUS_CANNOT_DELETE || status == STATUS_FILE_IS_A_DIRECTORY) {
    return ERROR_ACCESS_DENIED;
  }
  if (status == STATUS_MEDIA_WRITE_PROTECTED) return ERROR_WRITE_PROTECT;
  return Win32ErrorFromNtStatus(status);
}

// Resolves a path and reads its lstat record. false with the last error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME).
bool Lookup(const char16_t* path, LinuxName* name, struct stat* st) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const NTSTATUS resolved = ResolveName(WStringView(path), name);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfStatus(resolved));
  // lstat, not stat: a link is described as itself, which is how DeleteFileW and RemoveDirectoryW
  // come to remove the link and leave its target.
  if (lstat(name->path.c_str(), st) != 0) {
    if (errno != ENOENT) return FailErrno(errno);
    // For a stream the question is whether its main file exists. With "C:\f:s" and f present, only
    // the stream is missing and the answer is ERROR_FILE_NOT_FOUND at once; with f missing as
    // well, MissingStatus judges the main path as it would for a plain name.
    const std::string& missing = name->is_stream ? name->main_path : name->path;
    if (name->is_stream && access(missing.c_str(), F_OK) == 0) return Fail(ERROR_FILE_NOT_FOUND);
    return Fail(MissingStatus(missing) == STATUS_OBJECT_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                                                       : ERROR_FILE_NOT_FOUND);
  }
  return true;
}

// Opens the path for deletion only to take part in the share check: fails
// with ERROR_SHARING_VIOLATION when another handle does not share deleting.
bool CheckDeleteSharing(const char16_t* path, bool directory, HANDLE* handle) {
  // This open shares everything itself, so a sharing violation comes from what the other handle
  // refuses. FILE_OPEN_REPARSE_POINT keeps it on a link instead of the link's target, and
  // FILE_NON_DIRECTORY_FILE is left out for directories because it would refuse them. On success
  // the caller owns the handle and closes it after its own step.
  const NTSTATUS status =
      NtCreateFile(handle, DELETE | FILE_READ_ATTRIBUTES, path, nullptr, 0,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT | (directory ? 0 : FILE_NON_DIRECTORY_FILE));
  if (!NT_SUCCESS(status)) {
    *handle = nullptr;
    return Fail(Win32OfStatus(status));
  }
  return true;
}

// A descriptor closed with its scope; -1 when the open failed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would give one descriptor two owners: the second close could hit an unrelated file that
  // has since been given the same number.
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Lets one cleanup path serve handles that may never have been opened, such as the target handle
// of a move that replaces nothing.
void CloseIfOpen(HANDLE handle) {
  if (IsValidHandleValue(handle)) CloseHandle(handle);
}

// Removes a directory's leftover stream directory (the streams of entries
// that are gone) so that an otherwise empty directory can go.
bool OnlyStreamDirectoryLeft(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  // The listing just answers the question; RemoveDirectoryW does the removing through RemoveTree.
  // Two flags are needed because an empty directory also has no other entries: it ends with `only`
  // true but `found` false, and the result is false.
  bool only = true;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (IsStreamDirName(n)) {
      found = true;
    } else {
      only = false;
    }
  }
  closedir(d);
  return only && found;
}

// Best effort: results of the single removals are not reported, and RemoveDirectoryW learns of
// leftovers from its second rmdir. lstat makes a link go by unlink, so the walk does not descend
// into what it points at.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      // Names are gathered and the directory closed before the recursion, so nothing is removed
      // under a running readdir and deep trees do not hold one open directory per level.
      std::vector<std::string> names;
      while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
      for (const std::string& n : names) RemoveTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Works on descriptors, so both files are the ones already open, whatever their names lead to by
// now. Access and modification time are carried over.
bool CopyTimes(int from_fd, int to_fd) {
  struct stat st;
  if (fstat(from_fd, &st) != 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return futimens(to_fd, times) == 0;
}

}  // namespace

bool DeleteFileW(const char16_t* path) {
  LinuxName name;
  struct stat st;
  if (!Lookup(path, &name, &st)) return false;
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // A link skips the read-only test, since the entry to be removed is the link and not the file it
  // leads to.
  if (!S_ISLNK(st.st_mode) && IsReadOnly(name.path, st)) return Fail(ERROR_ACCESS_DENIED);
  HANDLE h = nullptr;
  if (!CheckDeleteSharing(path, false, &h)) return false;
  const bool removed = unlink(name.path.c_str()) == 0;
  // Saved before the handle is closed, because closing may change errno and FailErrno must report
  // why unlink failed.
  const int err = errno;
  CloseIfOpen(h);
  if (!removed) return FailErrno(err);
  // Deleting "f" takes its streams along, but deleting "f:s" removes that one stream and leaves
  // the main file and its other streams.
  if (!name.is_stream) RemoveStreamsOf(name.path);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CopyFileW(const char16_t* from, const char16_t* to, bool fail_if_exists) {
  LinuxName source;
  LinuxName target;
  struct stat st;
  if (!Lookup(from, &source, &st)) return false;
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (to == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const NTSTATUS resolved = ResolveName(WStringView(to), &target);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfStatus(resolved));

  HANDLE in = nullptr;
  // Opened before the target is touched, so a locked source cannot cost the target its content.
  // Writing is not shared: for a copy onto itself the target's open for writing below then meets a
  // sharing violation before it can overwrite the file.
  NTSTATUS status =
      NtCreateFile(&in, FILE_GENERIC_READ, from, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_DELETE,
                   FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(status)) return Fail(Win32OfStatus(status));
  struct stat target_st;
  // An early look that gives the exact error while nothing has been changed. A target that appears
  // after it is still caught with fail_if_exists, since FILE_CREATE then answers with a name
  // collision, reported as ERROR_FILE_EXISTS too.
  if (lstat(target.path.c_str(), &target_st) == 0) {
    if (fail_if_exists) {
      CloseHandle(in);
      return Fail(ERROR_FILE_EXISTS);
    }
    if (S_ISDIR(target_st.st_mode)) {
      CloseHandle(in);
      return Fail(ERROR_ACCESS_DENIED);
    }
  }
  HANDLE out = nullptr;
  // Share mode 0 keeps other opens away from the target while it is only partly written.
  status = NtCreateFile(&out, FILE_GENERIC_WRITE | DELETE, to, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                        fail_if_exists ? FILE_CREATE : FILE_OVERWRITE_IF,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(status)) {
    CloseHandle(in);
    return Fail(status == STATUS_OBJECT_NAME_COLLISION ? ERROR_FILE_EXISTS : Win32OfStatus(status));
  }
  bool ok = true;
  DWORD code = ERROR_SUCCESS;
  // 65536 bytes a round. With full reads a file of 150000 bytes goes over as 65536, 65536 and
  // 18928, and a read of 0 bytes ends the loop; an empty file ends it at once.
  std::vector<uint8_t> buffer(1 << 16);
  while (true) {
    DWORD n = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      ok = false;
      code = GetLastError();
      break;
    }
    if (n == 0) break;
    DWORD written = 0;
    if (!WriteFile(out, buffer.data(), n, &written, nullptr) || written != n) {
      ok = false;
      // A short write can leave no error behind, so ERROR_WRITE_FAULT stands in and the failed
      // copy never reports ERROR_SUCCESS.
      code = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
      break;
    }
  }
  auto in_file = FileOf(in);
  auto out_file = FileOf(out);
  if (ok && in_file && out_file) {
    // Has to follow the last write, since writing sets the modification time anew.
    CopyTimes(in_file->fd, out_file->fd);
    const EmulatedAttributes a = ReadEmulatedAttributes(source.path);
    // Just the bits are taken over, with 0 in the last field; the cross-device move below passes
    // the whole record instead.
    if (a.present) WriteEmulatedAttributes(target.path, EmulatedAttributes{true, a.bits, 0});
    if (!source.is_stream && !target.is_stream) {
      // The target's old streams go first, or an overwritten file would keep streams the source
      // does not have. A copy from or to a single stream leaves this out.
      RemoveStreamsOf(target.path);
      ok = CopyStreams(source.path, target.path);
      if (!ok) code = Win32ErrorFromErrno(errno);
    }
  }
  if (!ok && out_file) out_file->delete_on_close = true;  // no half copy stays behind
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) return Fail(code);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  // A test's injected failure, by the target path.
  int64_t fault = 0;
  // AnyApiFaults comes first so that the path is converted to UTF-8 only when some fault is set.
  if (AnyApiFaults() && to != nullptr &&
      TakeApiFault("MoveFileEx", Utf16ToUtf8(std::u16string_view(to)), &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  LinuxName source;
  LinuxName target;
  struct stat st;
  if (!Lookup(from, &source, &st)) return false;
  if (to == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const NTSTATUS resolved = ResolveName(WStringView(to), &target);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfStatus(resolved));
  if (source.is_stream || target.is_stream) return Fail(ERROR_NOT_SUPPORTED);
  // Both folders are opened with no link followed below their volume's
  // root, and everything after works by name inside those descriptors: a
  // folder a user swapped for a link on the way is refused, and one swapped
  // after these opens moves nothing else.
  const ScopedFd source_dir(OpenDirectoryWithoutLinks(ParentOf(source.path)));
  if (source_dir.get() < 0) return Fail(ERROR_PATH_NOT_FOUND);
  const ScopedFd target_dir(OpenDirectoryWithoutLinks(ParentOf(target.path)));
  if (target_dir.get() < 0) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string source_name = BaseNameOf(source.path);
  const std::string target_name = BaseNameOf(target.path);
  // Replaces the record from Lookup with one read inside the opened folder, so the type and
  // identity used from here on belong to the name that renameat2 is given.
  if (fstatat(source_dir.get(), source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Fail(ERROR_FILE_NOT_FOUND) : FailErrno(errno);
  }
  const bool source_is_dir = S_ISDIR(st.st_mode);
  HANDLE source_handle = nullptr;
  if (!CheckDeleteSharing(from, source_is_dir, &source_handle)) return false;
  HANDLE target_handle = nullptr;
  // Common exit once the source handle is held. The error code is an argument, so it is read
  // before the handles are closed and set after, and closing cannot overwrite it.
  auto finish = [&](bool ok, DWORD code) {
    CloseIfOpen(source_handle);
    CloseIfOpen(target_handle);
    if (!ok) return Fail(code);
    SetLastError(ERROR_SUCCESS);
    return true;
  };
  struct stat target_st;
  const bool target_exists =
      fstatat(target_dir.get(), target_name.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) == 0;
  // Same device and inode: the target name already leads to the object being moved. It is then no
  // file to be replaced, so the checks below are skipped and its streams are neither removed nor
  // moved.
  const bool same_object =
      target_exists && target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino;
  if (target_exists && !same_object) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return finish(false, ERROR_ALREADY_EXISTS);
    // Replacing works between non-directories only; even with MOVEFILE_REPLACE_EXISTING a
    // directory on either side is refused.
    if (S_ISDIR(target_st.st_mode) || source_is_dir) return finish(false, ERROR_ACCESS_DENIED);
    if (!S_ISLNK(target_st.st_mode) && IsReadOnly(target.path, target_st)) {
      return finish(false, ERROR_ACCESS_DENIED);
    }
    if (!CheckDeleteSharing(to, false, &target_handle)) return finish(false, GetLastError());
  }
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // RENAME_NOREPLACE has the kernel repeat the existence check as part of the rename, so a target
  // created after the look above gives EEXIST and is not overwritten.
  int rc = renameat2(source_dir.get(), source_name.c_str(), target_dir.get(), target_name.c_str(),
                     replace ? 0u : RENAME_NOREPLACE);
  if (rc != 0 && errno == EXDEV) {
    // Regular files alone can be moved by copying; a link or a directory stays where it is with
    // ERROR_NOT_SAME_DEVICE, whatever the flags say.
    if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(st.st_mode)) {
      return finish(false, ERROR_NOT_SAME_DEVICE);
    }
    if (!CopyLinuxFileAt(source_dir.get(), source_name, target_dir.get(), target_name,
                         replace ? O_TRUNC : O_EXCL)) {
      return finish(false, Win32ErrorFromErrno(errno));
    }
    // The attributes travel separately from the copy above. O_NOFOLLOW makes these opens fail if
    // the name has become a link, and the attributes are then not carried over.
    const ScopedFd copied(
        openat(target_dir.get(), target_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const ScopedFd original(
        openat(source_dir.get(), source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const EmulatedAttributes a =
        original.get() < 0 ? EmulatedAttributes{} : ReadEmulatedAttributesOf(original.get());
    if (a.present && copied.get() >= 0) WriteEmulatedAttributesOf(copied.get(), a);
    // The source goes last, so a failed copy leaves it in place. The result lands in `rc` to share
    // the error check with the plain rename.
    rc = unlinkat(source_dir.get(), source_name.c_str(), 0);
  }
  if (rc != 0) {
    const int err = errno;
    return finish(false, err == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(err));
  }
  if (!same_object) {
    // Removing the replaced file's streams first keeps them from mixing with those that arrive
    // with the source.
    if (target_exists) RemoveStreamsAt(target_dir.get(), target_name);
    if (!MoveStreamsAt(source_dir.get(), source_name, target_dir.get(), target_name)) {
      return finish(false, Win32ErrorFromErrno(errno));
    }
  }
  return finish(true, ERROR_SUCCESS);
}

bool CreateDirectoryW(const char16_t* path, const void* security_attributes) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  LinuxName name;
  const NTSTATUS resolved = ResolveName(WStringView(path), &name);
  if (!NT_SUCCESS(resolved)) return Fail(Win32OfStatus(resolved));
  if (name.is_stream) return Fail(ERROR_INVALID_NAME);
  const NTSTATUS allowed =
      CheckFileOpenAccess(name.path, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE);
  if (!NT_SUCCESS(allowed)) return Fail(Win32OfStatus(allowed));
  // Makes one level only: for "C:\x\y" without x, mkdir gives ENOENT, reported as
  // ERROR_PATH_NOT_FOUND.
  if (mkdir(name.path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == ENOENT || err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno(err);
  }
  ApplyInheritedMode(name.path, -1);
  if (security_attributes != nullptr) {
    const DWORD applied = ApplyCreationSecurity(
        name.path, static_cast<const SECURITY_ATTRIBUTES*>(security_attributes));
    if (applied != ERROR_SUCCESS) {
      // A directory whose requested security could not be applied must not stay behind; the error
      // is already held in `applied`, so rmdir cannot disturb it.
      rmdir(name.path.c_str());
      return Fail(applied);
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool RemoveDirectoryW(const char16_t* path) {
  LinuxName name;
  struct stat st;
  if (!Lookup(path, &name, &st)) return false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // A link counts as a directory if it leads to one, and then the link alone is unlinked. A
    // dangling link or one to a file gives ERROR_DIRECTORY.
    if (stat(name.path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return Fail(ERROR_DIRECTORY);
    }
    if (unlink(name.path.c_str()) != 0) return FailErrno(errno);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (rmdir(name.path.c_str()) != 0) {
    int err = errno;
    // The scan runs only after rmdir refused. Either errno may mean a directory with entries, and
    // the second rmdir decides again, so an entry added meanwhile still ends in
    // ERROR_DIR_NOT_EMPTY.
    if ((err == ENOTEMPTY || err == EEXIST) && OnlyStreamDirectoryLeft(name.path)) {
      RemoveTree(name.path + "/" + kStreamDirName);
      err = rmdir(name.path.c_str()) == 0 ? 0 : errno;
    }
    if (err == ENOTEMPTY || err == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    if (err != 0) return FailErrno(err);
  }
  RemoveStreamsOf(name.path);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace winemu
