#include "winemu/files/file_set_information.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

using file_internal::Fail;
using file_internal::FailErrno;
using file_internal::FileObject;

// The Linux name of what the description refers to now.
bool CurrentLinuxPath(int fd, std::string* path) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  path->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* ClassName(FILE_INFO_BY_HANDLE_CLASS info_class) {
  if (info_class == FileRenameInfo) return "FileRenameInfo";
  if (info_class == FileDispositionInfo) return "FileDispositionInfo";
  if (info_class == FileBasicInfo) return "FileBasicInfo";
  return "";
}

bool Rename(FileObject& f, const FILE_RENAME_INFO& info, DWORD info_size) {
  if ((f.access & DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
  const size_t header = offsetof(FILE_RENAME_INFO, FileName);
  if (info.FileNameLength == 0 || info.FileNameLength % 2 != 0 ||
      info_size < header + info.FileNameLength) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const WString name(info.FileName, info.FileNameLength / 2);
  std::string current;
  if (!CurrentLinuxPath(f.fd, &current)) return Fail(ERROR_INVALID_HANDLE);
  if (current.find(std::string("/") + file_internal::kStreamDirName + "/") != std::string::npos) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  int directory_fd = AT_FDCWD;
  std::string target;
  if (info.RootDirectory != nullptr) {
    const std::shared_ptr<FileObject> root = file_internal::FileOf(info.RootDirectory);
    if (root == nullptr || root->fd < 0 || !root->directory) return Fail(ERROR_INVALID_HANDLE);
    if (name.find(u'\\') != WString::npos || name.find(u'/') != WString::npos ||
        name.find(u':') != WString::npos) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    directory_fd = root->fd;
    for (char16_t c : name) {
      if (c > 0x7f) {
        // Names beyond ASCII go through the drive form of the directory.
        directory_fd = AT_FDCWD;
        break;
      }
    }
    if (directory_fd == AT_FDCWD) {
      WString full;
      std::string root_path;
      if (!CurrentLinuxPath(root->fd, &root_path) || !LinuxPathToDos(root_path, &full)) {
        return Fail(ERROR_PATH_NOT_FOUND);
      }
      full += u"\\" + name;
      if (!DosPathToLinux(full, &target)) return Fail(ERROR_PATH_NOT_FOUND);
    } else {
      target.assign(name.begin(), name.end());
    }
  } else {
    if (name.find(u':', 2) != WString::npos) return Fail(ERROR_NOT_SUPPORTED);
    if (!DosPathToLinux(name, &target)) return Fail(ERROR_PATH_NOT_FOUND);
  }
  struct stat held {};
  struct stat named {};
  if (fstat(f.fd, &held) != 0) return FailErrno(errno);
  if (lstat(current.c_str(), &named) != 0 || !SameObject(held, named)) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  const unsigned int flags = info.ReplaceIfExists ? 0u : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, current.c_str(), directory_fd, target.c_str(), flags) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
    return FailErrno(err);
  }
  struct stat landed {};
  if (fstatat(directory_fd, target.c_str(), &landed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameObject(held, landed)) {
    // Another object took the name between the check and the rename: it
    // goes back where it was and the handle's file stays unmoved.
    (void)renameat2(directory_fd, target.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE);
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  std::string moved;
  if (CurrentLinuxPath(f.fd, &moved)) {
    (void)file_internal::MoveStreams(current, moved);
    std::lock_guard<std::mutex> hold(f.mutex);
    f.linux_path = moved;
  }
  SetLastError(0);
  return true;
}

}  // namespace

bool SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, const void* info,
                                DWORD info_size) {
  const std::shared_ptr<FileObject> f = file_internal::FileOf(file);
  if (f == nullptr || f->fd < 0) return Fail(ERROR_INVALID_HANDLE);
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  int64_t code = 0;
  if (TakeApiFault("SetFileInformationByHandle", ClassName(info_class), &code)) {
    return Fail(code != 0 ? static_cast<DWORD>(code) : ERROR_GEN_FAILURE);
  }
  if (info_class == FileRenameInfo) {
    if (info_size < sizeof(FILE_RENAME_INFO)) return Fail(ERROR_BAD_LENGTH);
    return Rename(*f, *static_cast<const FILE_RENAME_INFO*>(info), info_size);
  }
  if (info_class == FileDispositionInfo) {
    if (info_size < sizeof(FILE_DISPOSITION_INFO)) return Fail(ERROR_BAD_LENGTH);
    if ((f->access & DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
    const bool remove = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile;
    if (remove) {
      WString name;
      if (!file_internal::FinalWindowsNameOf(*f, &name)) return Fail(ERROR_INVALID_HANDLE);
      const DWORD attributes = GetFileAttributesW(name.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return Fail(ERROR_ACCESS_DENIED);
      }
    }
    std::lock_guard<std::mutex> hold(f->mutex);
    f->delete_on_close = remove;
    SetLastError(0);
    return true;
  }
  if (info_class == FileBasicInfo) {
    if (info_size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
    if ((f->access & FILE_WRITE_ATTRIBUTES) == 0) return Fail(ERROR_ACCESS_DENIED);
    const DWORD attributes = static_cast<const FILE_BASIC_INFO*>(info)->FileAttributes;
    if (attributes == 0) {
      SetLastError(0);
      return true;
    }
    WString name;
    if (!file_internal::FinalWindowsNameOf(*f, &name)) return Fail(ERROR_INVALID_HANDLE);
    return SetFileAttributesW(name.c_str(), attributes);
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

}  // namespace winemu
