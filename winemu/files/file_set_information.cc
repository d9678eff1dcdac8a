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
  if (info_class == FileDispositionInfoEx) return "FileDispositionInfoEx";
  if (info_class == FileBasicInfo) return "FileBasicInfo";
  return "";
}

// A directory descriptor the rename works relative to; closed with it.
class DirectoryFd {
 public:
  explicit DirectoryFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~DirectoryFd() {
    if (owned_ && fd_ >= 0) close(fd_);
  }
  DirectoryFd(const DirectoryFd&) = delete;
  DirectoryFd& operator=(const DirectoryFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// The folder a rename's target goes to (opened with no link followed below
// its volume's root) and the name in it; false with the last error set.
bool TargetOf(const FILE_RENAME_INFO& info, const WString& name, int* directory_fd, bool* owned,
              std::string* target_name) {
  *owned = false;
  if (info.RootDirectory != nullptr) {
    const std::shared_ptr<FileObject> root = file_internal::FileOf(info.RootDirectory);
    if (root == nullptr || root->fd < 0 || !root->directory) return Fail(ERROR_INVALID_HANDLE);
    if (name.find(u'\\') != WString::npos || name.find(u'/') != WString::npos ||
        name.find(u':') != WString::npos) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    *directory_fd = root->fd;
    bool ascii = true;
    for (char16_t c : name) ascii = ascii && c <= 0x7f;
    if (ascii) {
      target_name->assign(name.begin(), name.end());
      return true;
    }
    // Names beyond ASCII take their Linux form from the drive form of the
    // directory; the rename still goes into the directory the handle holds.
    WString full;
    std::string root_path;
    std::string target;
    if (!CurrentLinuxPath(root->fd, &root_path) || !LinuxPathToDos(root_path, &full) ||
        !DosPathToLinux(full + u"\\" + name, &target)) {
      return Fail(ERROR_PATH_NOT_FOUND);
    }
    *target_name = file_internal::BaseNameOf(target);
    return true;
  }
  if (name.find(u':', 2) != WString::npos) return Fail(ERROR_NOT_SUPPORTED);
  std::string target;
  if (!DosPathToLinux(name, &target)) return Fail(ERROR_PATH_NOT_FOUND);
  const int fd = file_internal::OpenDirectoryWithoutLinks(file_internal::ParentOf(target));
  if (fd < 0) {
    // A folder on the way that is a link (or was swapped for one) is no
    // path the target can take.
    return errno == ENOENT || errno == ENOTDIR ? FailErrno(errno) : Fail(ERROR_PATH_NOT_FOUND);
  }
  *directory_fd = fd;
  *owned = true;
  *target_name = file_internal::BaseNameOf(target);
  return true;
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
  int target_fd = -1;
  bool owned = false;
  std::string target_name;
  if (!TargetOf(info, name, &target_fd, &owned, &target_name)) return false;
  const DirectoryFd target_dir(target_fd, owned);
  // The folder that holds the file (the one it was opened in, or its
  // folder now opened with no link followed) and the name the file has in
  // it: the rename works relative to that descriptor, so a folder swapped
  // on the way moves nothing else.
  struct stat held {};
  if (fstat(f.fd, &held) != 0) return FailErrno(errno);
  std::string source_name;
  const DirectoryFd source_dir(file_internal::HoldingFolderOf(f, &source_name), true);
  if (source_dir.get() < 0) return Fail(ERROR_FILE_NOT_FOUND);
  const unsigned int flags = info.ReplaceIfExists ? 0u : RENAME_NOREPLACE;
  if (renameat2(source_dir.get(), source_name.c_str(), target_dir.get(), target_name.c_str(),
                flags) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (err == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
    return FailErrno(err);
  }
  struct stat landed {};
  if (fstatat(target_dir.get(), target_name.c_str(), &landed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameObject(held, landed)) {
    // Another object took the name between the check and the rename: it
    // goes back where it was and the handle's file stays unmoved.
    (void)renameat2(target_dir.get(), target_name.c_str(), source_dir.get(), source_name.c_str(),
                    RENAME_NOREPLACE);
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  (void)file_internal::MoveStreamsAt(source_dir.get(), source_name, target_dir.get(), target_name);
  file_internal::RememberHoldingFolder(f, target_dir.get(), target_name);
  std::string moved;
  if (CurrentLinuxPath(f.fd, &moved)) {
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
  if (info_class == FileDispositionInfo || info_class == FileDispositionInfoEx) {
    const bool extended = info_class == FileDispositionInfoEx;
    if (info_size < (extended ? sizeof(FILE_DISPOSITION_INFO_EX) : sizeof(FILE_DISPOSITION_INFO))) {
      return Fail(ERROR_BAD_LENGTH);
    }
    if ((f->access & DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
    const bool remove = extended ? (static_cast<const FILE_DISPOSITION_INFO_EX*>(info)->Flags &
                                    FILE_DISPOSITION_FLAG_DELETE) != 0
                                 : static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile;
    struct stat st {};
    if (remove && fstat(f->fd, &st) == 0 && !f->reparse_point &&
        (file_internal::AttributesOfHandle(*f, st) & FILE_ATTRIBUTE_READONLY) != 0) {
      return Fail(ERROR_ACCESS_DENIED);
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
    return file_internal::SetAttributesOfHandle(*f, attributes);
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

}  // namespace winemu
