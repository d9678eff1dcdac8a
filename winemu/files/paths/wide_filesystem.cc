#include "winemu/files/paths/wide_filesystem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu::wide_fs {
namespace {

using namespace file_internal;

bool Resolve(WStringView path, LinuxName* name, DWORD* error) {
  const NTSTATUS status = ResolveName(path, name);
  if (NT_SUCCESS(status)) return true;
  if (error)
    *error = status == STATUS_OBJECT_NAME_INVALID ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND;
  return false;
}

FileType TypeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileType::kRegular;
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileType::kSymlink;
  return FileType::kOther;
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// An injected failure of a directory's removal (api_faults.h:
// "RemoveDirectory", the subject the path as the caller gave it).
bool TakeRemovalFault(WStringView path, DWORD* error) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault("RemoveDirectory", Utf16ToUtf8(path), &code)) return false;
  if (error) *error = static_cast<DWORD>(code);
  return true;
}

// Removes a Linux tree; counts what it removed. false with errno set.
bool RemoveLinuxTree(const std::string& path, uint64_t* count) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return IsMissing(errno);
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
      if (!RemoveLinuxTree(path + "/" + n, count)) return false;
    }
    if (rmdir(path.c_str()) != 0) return false;
  } else if (unlink(path.c_str()) != 0) {
    return false;
  }
  // Only Windows-visible objects count (not the streams' directory).
  if (!IsStreamDirName(BaseNameOf(path)) && !IsStreamDirName(BaseNameOf(ParentOf(path)))) {
    ++*count;
  }
  return true;
}

}  // namespace

bool GetStatus(WStringView path, bool follow_links, PathStatus* status, DWORD* error) {
  LinuxName name;
  if (!Resolve(path, &name, error)) return false;
  struct stat st;
  const int rc = follow_links ? stat(name.path.c_str(), &st) : lstat(name.path.c_str(), &st);
  if (rc != 0) {
    if (IsMissing(errno) || errno == ELOOP) {
      *status = PathStatus{};
      if (error) *error = ERROR_SUCCESS;
      return true;
    }
    if (error) *error = Win32ErrorFromErrno(errno);
    return false;
  }
  status->type = TypeOf(st);
  status->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  status->attributes = AttributesOf(name.path, st, S_ISLNK(st.st_mode));
  if (error) *error = ERROR_SUCCESS;
  return true;
}

bool Exists(WStringView path) {
  PathStatus status;
  DWORD error = 0;
  return GetStatus(path, true, &status, &error) && status.type != FileType::kNotFound;
}

bool Equivalent(WStringView a, WStringView b, bool* same, DWORD* error) {
  LinuxName na;
  LinuxName nb;
  if (!Resolve(a, &na, error) || !Resolve(b, &nb, error)) return false;
  struct stat sa;
  struct stat sb;
  if (stat(na.path.c_str(), &sa) != 0 || stat(nb.path.c_str(), &sb) != 0) {
    if (error) *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  *same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (error) *error = ERROR_SUCCESS;
  return true;
}

bool ReadSymlink(WStringView path, WString* target, DWORD* error) {
  LinuxName name;
  if (!Resolve(path, &name, error)) return false;
  char buffer[4096];
  const ssize_t n = readlink(name.path.c_str(), buffer, sizeof(buffer) - 1);
  if (n < 0) {
    if (error) *error = errno == EINVAL ? ERROR_NOT_A_REPARSE_POINT : Win32ErrorFromErrno(errno);
    return false;
  }
  std::string linux_target(buffer, static_cast<size_t>(n));
  if (linux_target.empty() || linux_target[0] != '/') {
    linux_target = ParentOf(name.path) + "/" + linux_target;
  }
  if (!LinuxToWindowsName(linux_target, target)) {
    if (error) *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (error) *error = ERROR_SUCCESS;
  return true;
}

bool Remove(WStringView path, bool* removed, DWORD* error) {
  LinuxName name;
  *removed = false;
  if (!Resolve(path, &name, error)) return false;
  struct stat st;
  if (lstat(name.path.c_str(), &st) != 0) {
    if (IsMissing(errno)) {
      if (error) *error = ERROR_SUCCESS;
      return true;
    }
    if (error) *error = Win32ErrorFromErrno(errno);
    return false;
  }
  int rc;
  if (S_ISDIR(st.st_mode)) {
    if (TakeRemovalFault(path, error)) return false;
    rc = rmdir(name.path.c_str());
    if (rc != 0 && (errno == ENOTEMPTY || errno == EEXIST)) {
      // A directory whose only entry is the streams' directory is empty.
      const std::string streams = name.path + "/" + kStreamDirName;
      DIR* d = opendir(name.path.c_str());
      size_t others = 0;
      if (d != nullptr) {
        while (struct dirent* e = readdir(d)) {
          const std::string n = e->d_name;
          if (n != "." && n != ".." && !IsStreamDirName(n)) ++others;
        }
        closedir(d);
      }
      uint64_t ignored = 0;
      if (others == 0 && RemoveLinuxTree(streams, &ignored)) {
        rc = rmdir(name.path.c_str());
      } else {
        errno = ENOTEMPTY;
      }
    }
  } else {
    rc = unlink(name.path.c_str());
  }
  if (rc != 0) {
    const int err = errno;
    if (error)
      *error = err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(err);
    return false;
  }
  if (!name.is_stream) RemoveStreamsOf(name.path);
  *removed = true;
  if (error) *error = ERROR_SUCCESS;
  return true;
}

bool RemoveAll(WStringView path, uint64_t* count, DWORD* error) {
  LinuxName name;
  uint64_t removed = 0;
  if (count) *count = 0;
  if (!Resolve(path, &name, error)) return false;
  if (TakeRemovalFault(path, error)) return false;
  if (!RemoveLinuxTree(name.path, &removed)) {
    if (error) *error = Win32ErrorFromErrno(errno);
    if (count) *count = removed;
    return false;
  }
  if (!name.is_stream) RemoveStreamsOf(name.path);
  if (count) *count = removed;
  if (error) *error = ERROR_SUCCESS;
  return true;
}

}  // namespace winemu::wide_fs
