/*
 * Answers questions about Linux objects through file descriptors taken from Windows handles, and
 * changes names relative to an open folder's descriptor. Both fact calls end in one statx helper.
 * The mount calls parse the kernel's mount table, and a path is tied to its table entry by mount
 * ID. Failures of the handle calls go to the last error, while the path calls report only through
 * their results.
 */
#include "winemu/files/host_objects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"

namespace winemu {
namespace {

// Gives -1 for a handle without a file, and for a number too large for an int; descriptor 0 also
// counts as no file.
int DescriptorOf(HANDLE handle) {
  const uint64_t fd = KernelFileHandle(handle);
  return fd == 0 || fd > 0x7fffffff ? -1 : static_cast<int>(fd);
}

// With an empty name and AT_EMPTY_PATH the facts are those of `dir` itself; otherwise `name` is
// looked up inside it.
bool FactsOf(int dir, const char* name, int flags, HostFacts* facts) {
  struct statx sx {};
  if (statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  facts->directory = S_ISDIR(sx.stx_mode);
  facts->link = S_ISLNK(sx.stx_mode);
  // Drops the file type bits: 0100644 becomes 0644.
  facts->mode = sx.stx_mode & 07777;
  facts->uid = sx.stx_uid;
  facts->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // The kernel marks in stx_mask what it filled in. A mountId of 0 means nothing unless mountKnown
  // is true.
  facts->mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
  facts->mountId = facts->mountKnown ? sx.stx_mnt_id : 0;
  return true;
}

// The kernel writes spaces and the like as a backslash and three octal digits: "a\040b" gives 32,
// a space, so the result is "a b".
std::string UnescapeMountField(const std::string& field) {
  std::string plain;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      plain.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      plain.push_back(field[i]);
    }
  }
  return plain;
}

}  // namespace

bool HostFactsOfHandle(HANDLE file, HostFacts* facts) {
  const int fd = DescriptorOf(file);
  if (fd < 0 || facts == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return FactsOf(fd, "", AT_EMPTY_PATH, facts);
}

bool HostFactsInFolder(HANDLE folder, const std::string& name, HostFacts* facts) {
  const int fd = DescriptorOf(folder);
  if (fd < 0 || facts == nullptr || name.empty()) {
    SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  return FactsOf(fd, name.c_str(), 0, facts);
}

bool RenameInFolder(HANDLE folder, const std::string& from, const std::string& to) {
  const int fd = DescriptorOf(folder);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The kernel checks the target and renames in one step, so no other process can create `to` in
  // between.
  if (renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool RemoveEmptyFolderIn(HANDLE folder, const std::string& name) {
  const int fd = DescriptorOf(folder);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // AT_REMOVEDIR makes this fail on a file, a link or a folder that still has entries.
  if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::vector<HostMount> ListHostMounts() {
  std::vector<HostMount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    HostMount mount;
    std::string parent, device, root, point;
    if (!(fields >> mount.id >> parent >> device >> root >> point)) continue;
    // The number of optional fields before " - " varies, so the type is found by this separator
    // and not by its position.
    const size_t separator = line.find(" - ");
    if (separator != std::string::npos) {
      std::istringstream rest(line.substr(separator + 3));
      rest >> mount.type;
    }
    mount.point = UnescapeMountField(point);
    out.push_back(std::move(mount));
  }
  return out;
}

bool IsKernelFileSystem(const std::string& type) {
  static const std::set<std::string> kinds = {
      "proc",    "sysfs",      "cgroup",      "cgroup2", "devpts",   "devtmpfs",  "tracefs",
      "debugfs", "securityfs", "pstore",      "bpf",     "autofs",   "mqueue",    "hugetlbfs",
      "fusectl", "configfs",   "binfmt_misc", "nsfs",    "efivarfs", "rpc_pipefs"};
  // Exact match on the type, so "tmpfs" and unlisted types count as ordinary file systems.
  return kinds.count(type) != 0;
}

bool MountOfLinuxPath(const std::string& linux_path, bool follow, HostMount* mount) {
  struct statx sx {};
  if (statx(AT_FDCWD, linux_path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) !=
          0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  // The table is read after the statx, so a mount that went away in between is not found and
  // `mount` stays untouched.
  for (HostMount& listed : ListHostMounts()) {
    if (listed.id == sx.stx_mnt_id) {
      *mount = std::move(listed);
      return true;
    }
  }
  return false;
}

bool LinuxPathExists(const std::string& linux_path) {
  struct stat st {};
  // A dangling link counts as absent, and so does a path that stat may not reach.
  return stat(linux_path.c_str(), &st) == 0;
}

bool IsReadOnlyFileSystem(const std::string& linux_path, bool* read_only, std::string* error) {
  struct statvfs volume {};
  if (statvfs(linux_path.c_str(), &volume) != 0) {
    // On failure `read_only` is left unwritten, so callers must check the result first.
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  *read_only = (volume.f_flag & ST_RDONLY) != 0;
  return true;
}

}  // namespace winemu
